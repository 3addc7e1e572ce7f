// The two dialogues against arbitrary utility output that then ends. The commands go to
// /dev/null; the first bytes choose the dialogue and its settings.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/dialogue_settings.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/pipe_feeder.h"
#include "nicmaint/coreutil/diagnostics.h"
#include "nicmaint/coreutil/flash.h"
#include "nicmaint/coreutil/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t tests = in.byte();
  const uint8_t chunk_seed = in.byte();

  reset_reply_reader();
  const bool diagnostics = choose_dialogue_settings(mode, tests, "backup.img");

  int cmd_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (cmd_fd < 0)
    abort();
  {
    pipe_feeder feeder(in.rest(), in.rest_size(), chunk_seed);
    if (feeder.read_fd() >= 0) {
      int result = diagnostics ? run_diagnostics(cmd_fd, feeder.read_fd(), "0:>")
                               : run_flash(cmd_fd, feeder.read_fd(), "0:>");
      if (result != 0 && result != -1)
        abort();
    }
  }
  close(cmd_fd);
  fflush(stdout);
  return 0;
}
