// The reader against arbitrary utility output in arbitrary chunks, with an arbitrary
// prompt and limit: every unit must fit the caller's buffer, be terminated where the result
// says, and the output must run out after a bounded number of calls.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "fuzz/pipe_feeder.h"
#include "nicmaint/coreutil/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  const uint8_t limit_choice = in.byte();
  const int max = limit_choice < 128 ? 2048 : 1 + (limit_choice - 128) % 64;
  std::string prompt = in.text(7);
  if (prompt.empty())
    prompt = "0:>";
  const uint8_t chunk_seed = in.byte();

  reset_reply_reader();
  pipe_feeder feeder(in.rest(), in.rest_size(), chunk_seed);
  if (feeder.read_fd() < 0)
    return 0;

  // The caller's buffer holds max + 1 bytes and at least the prompt and its terminator.
  const size_t dest_size = std::max<size_t>(static_cast<size_t>(max), prompt.size()) + 1;
  std::unique_ptr<char[]> dest(new char[dest_size]);
  size_t delivered = 0;
  for (;;) {
    int n = read_reply(feeder.read_fd(), dest.get(), max, prompt.c_str());
    if (n < 0 || static_cast<size_t>(n) >= dest_size)
      abort();
    if (n == 0)
      break;
    if (dest[static_cast<size_t>(n)] != '\0')
      abort();
    delivered += static_cast<size_t>(n);
    if (delivered > in.rest_size())
      abort();  // more delivered than was ever written
  }
  if (delivered != in.rest_size())
    abort();  // every byte is delivered exactly once
  if (read_reply(feeder.read_fd(), dest.get(), max, prompt.c_str()) != 0)
    abort();
  return 0;
}
