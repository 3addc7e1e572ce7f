// Preloaded into the programs that run inside the simulated machine. It answers the
// ethtool driver query for the machine's adapters from the machine's driver table, and
// can report another kernel release; every other request goes to the real kernel.
//
// The driver table ($VEL_MACHINE_STATE/drivers) has one line per adapter interface:
//   <interface> <driver> <version>
// and is rewritten by the simulated module tools. $VEL_MACHINE_STATE/refuse-down lists
// interfaces (one a line) that refuse to be taken down. $VEL_MACHINE_RELEASE, when set,
// is the kernel release that uname reports.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "sim/machine/next_symbol.h"

namespace {

using ioctl_function = int (*)(int, unsigned long, ...);
using uname_function = int (*)(struct utsname*);

// Reads a small state file whole; empty when it is missing. No allocation, so that the
// hook is safe in any program, sanitized ones included.
struct state_text {
  char text[8192];
  bool found;
};

void read_state(const char* file_name, state_text* state) {
  state->text[0] = '\0';
  state->found = false;
  const char* const dir = getenv("VEL_MACHINE_STATE");
  if (dir == nullptr)
    return;
  char path[4096];
  if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", dir, file_name)) >= sizeof path)
    return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, state->text + used, sizeof state->text - 1 - used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  state->text[used] = '\0';
  state->found = true;
}

// Splits the next line into up to three blank-separated words, in place.
char* next_line(char* cursor, char* words[3]) {
  char* end = strchr(cursor, '\n');
  if (end != nullptr)
    *end = '\0';
  for (int i = 0; i < 3; ++i) {
    while (*cursor == ' ' || *cursor == '\t')
      ++cursor;
    words[i] = cursor;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\t')
      ++cursor;
    if (*cursor != '\0')
      *cursor++ = '\0';
  }
  return end == nullptr ? nullptr : end + 1;
}

void copy_field(char* field, size_t size, const char* value) {
  memset(field, 0, size);
  memcpy(field, value, strnlen(value, size - 1));
}

// Answers the driver query for an interface in the driver table. Returns true when
// the interface is one of the machine's adapters.
bool answer_drvinfo(const struct ifreq* ifr, struct ethtool_drvinfo* info) {
  state_text state;
  read_state("drivers", &state);
  // The kernel's name field need not end in a NUL when the name fills it.
  char name[IFNAMSIZ + 1] = {};
  memcpy(name, ifr->ifr_name, IFNAMSIZ);
  char* words[3];
  for (char* line = state.text; line != nullptr;) {
    line = next_line(line, words);
    if (strcmp(words[0], name) != 0)
      continue;
    copy_field(info->driver, sizeof info->driver, words[1]);
    copy_field(info->version, sizeof info->version, words[2]);
    copy_field(info->bus_info, sizeof info->bus_info, "vel-machine");
    return true;
  }
  return false;
}

bool refuses_down(const struct ifreq* ifr) {
  if ((ifr->ifr_flags & IFF_UP) != 0)
    return false;
  state_text state;
  read_state("refuse-down", &state);
  char* words[3];
  for (char* line = state.text; line != nullptr;) {
    line = next_line(line, words);
    if (words[0][0] != '\0' && strncmp(words[0], ifr->ifr_name, IFNAMSIZ) == 0)
      return true;
  }
  return false;
}

#if defined(VEL_MACHINE_EMULATED)
// Under emulation the runner has the emulator put this target library in the environment
// of each target program; the host's shells and tools that such a program starts cannot
// load it, so it stays with this process. Target programs started from here get it again
// from the emulator.
__attribute__((constructor)) void keep_preload_to_this_program() {
  unsetenv("LD_PRELOAD");
}
#endif

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* const argument = va_arg(args, void*);
  va_end(args);

  if (request == SIOCETHTOOL && argument != nullptr) {
    const auto* ifr = static_cast<const struct ifreq*>(argument);
    auto* info = reinterpret_cast<struct ethtool_drvinfo*>(ifr->ifr_data);
    if (info != nullptr && info->cmd == ETHTOOL_GDRVINFO && answer_drvinfo(ifr, info))
      return 0;
  }
  if (request == SIOCSIFFLAGS && argument != nullptr &&
      refuses_down(static_cast<const struct ifreq*>(argument))) {
    errno = EBUSY;
    return -1;
  }
  static const ioctl_function real_ioctl = next_symbol<ioctl_function>("ioctl");
  return real_ioctl(fd, request, argument);
}

extern "C" int uname(struct utsname* name) noexcept {
  static const uname_function real_uname = next_symbol<uname_function>("uname");
  const int result = real_uname(name);
  const char* const release = getenv("VEL_MACHINE_RELEASE");
  if (result == 0 && release != nullptr && release[0] != '\0')
    copy_field(name->release, sizeof name->release, release);
  return result;
}
