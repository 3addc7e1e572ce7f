// evtrelay: passes one serviceable event, read from standard input, to every notification
// command of the configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "evtrelay/config/korvane_config.h"
#include "evtrelay/console_probe.h"
#include "evtrelay/messages.h"
#include "evtrelay/notification.h"
#include "evtrelay/relay_signals.h"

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

// A standard descriptor closed at start would be handed out by the next open or pipe, and
// each notification command would start with it free, for its own next file to take.
// /dev/null takes each free one (the root directory, which reads and writes nothing, where
// /dev/null cannot be opened).
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1)
      continue;
    int held = open("/dev/null", O_RDWR);
    if (held < 0)
      held = open("/", O_RDONLY | O_DIRECTORY);
    // The lowest free descriptor is fd itself.
    if (held > fd)
      close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace evtrelay;
  hold_standard_descriptors();
  survive_broken_outputs();
  // What an administrator types first: answered with status 0 and nothing else done.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: '%s [-d]'\n", argv[0]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("evtrelay (%s) %s\n", VEL_PACKAGE, VEL_VERSION);
    return 0;
  }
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
  if (config_refusal[0] != '\0' && debug == 0)
    std::fprintf(stderr, "%s\n", config_refusal);

  static char buf[4096];
  std::size_t len = 0;
  if (check_hmc() != 0) {
    std::memcpy(buf, console_prefix, sizeof console_prefix - 1);
    len = sizeof console_prefix - 1;
  }
  read_event(buf, len);

  const int time_limit = command_time_limit();
  hold_relay_signals();
  int received = 0;
  for (sen* entry = d_cfg.sen_chain; entry != nullptr && termination_signal() == 0;
       entry = entry->next)
    received += run_notification(*entry, buf, time_limit) ? 1 : 0;
  if (termination_signal() != 0)
    end_by_signal(termination_signal());
  // The exit status stays 0, but an event that went nowhere must not pass unnoticed.
  if (received == 0)
    std::fprintf(stderr, "The event was not forwarded: no notification command received it\n");
  return 0;
}
