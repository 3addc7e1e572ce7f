// evtrelay: passes one serviceable event, read from standard input, to every notification
// command of the configuration file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "evtrelay/config/korvane_config.h"
#include "evtrelay/console_probe.h"
#include "evtrelay/messages.h"
#include "evtrelay/notification.h"

namespace {

constexpr char console_prefix[] = "HMC_Attached:\n";

// Reads standard input once into the rest of buf, keeping room for the terminator; a read
// error ends the text like the end of the input.
void read_event(char (&buf)[4096], std::size_t len) {
  while (len < sizeof buf - 1) {
    ssize_t n = read(STDIN_FILENO, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    len += static_cast<std::size_t>(n);
  }
  buf[len] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace evtrelay;
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "-d") != 0)) {
    std::printf("Usage: '%s [-d]'\n", argv[0]);
    return 1;
  }
  if (argc == 2)
    debug = 1;

  if (korvane_cfg(0, log_msg) != 0) {
    std::fprintf(stderr, "Could not parse configuration file %s\n", config_file);
    return 1;
  }

  static char buf[4096];
  std::size_t len = 0;
  if (check_hmc() != 0) {
    std::memcpy(buf, console_prefix, sizeof console_prefix - 1);
    len = sizeof console_prefix - 1;
  }
  read_event(buf, len);

  for (sen* entry = d_cfg.sen_chain; entry != nullptr; entry = entry->next)
    run_notification(*entry, buf);
  return 0;
}
