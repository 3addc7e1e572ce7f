// Preloaded into nicmaint by its tests to show the order of what reaches the disk and what
// reaches the core utility: each fsync (with the path of the descriptor) and each write that
// sends "seprg" is appended as a line to the file VEL_FLUSH_LOG names. With VEL_FLUSH_FAIL
// set, fsync of that path fails with EIO instead, as a failing disk would.
// Only the process named nicmaint records; the programs it starts inherit the library but
// write nothing.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sim/machine/next_symbol.h"

namespace {

using write_function = ssize_t (*)(int, const void*, size_t);

write_function real_write() {
  static const write_function function = next_symbol<write_function>("write");
  return function;
}

bool in_nicmaint() {
  char name[32] = "";
  const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  return n > 0 && strncmp(name, "nicmaint\n", static_cast<size_t>(n)) == 0;
}

void record(const char* what, const char* detail) {
  const char* const log = getenv("VEL_FLUSH_LOG");
  if (log == nullptr || !in_nicmaint())
    return;
  char line[4200];
  const int length = snprintf(line, sizeof line, "%s %s\n", what, detail);
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || length < 0)
    return;
  const ssize_t ignored = real_write()(fd, line, static_cast<size_t>(length));
  (void)ignored;
  close(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  using fsync_function = int (*)(int);
  static const fsync_function real_fsync = next_symbol<fsync_function>("fsync");
  char link[64];
  char target[4096] = "?";
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length >= 0)
    target[length] = '\0';
  record("fsync", target);
  const char* const fail = getenv("VEL_FLUSH_FAIL");
  if (fail != nullptr && strcmp(fail, target) == 0) {
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (count > 6 && memcmp(buf, "seprg ", 6) == 0)
    record("write", "seprg");
  return real_write()(fd, buf, count);
}
