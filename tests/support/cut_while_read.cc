// Preloaded into a program under test to rewrite a file in place while the program reads
// it, as "cat new > file" does when it runs at the wrong moment, at a fixed point instead
// of by chance:
//   VEL_CUT_FILE  the file, as the program opened it
//   VEL_CUT_AT    the first read of the file delivers at most this many bytes
//   VEL_CUT_TO    then the file is cut to this length (default: VEL_CUT_AT)
//   VEL_CUT_THEN  and this text is appended (default: nothing)
// A program that maps the file instead has it cut right after the mapping is made. A file
// that already has the length to cut to and gets nothing appended is left alone.
// Or, at that same point, leave the text alone and
//   VEL_RENAME_IN rename this file over VEL_CUT_FILE, as an administrator replaces it
//   VEL_CHMOD_TO  change the file's mode to this octal number
// (then it is cut only when VEL_CUT_TO or VEL_CUT_THEN is given as well).
// And to swap another file in between a program's look at a path and its open of it:
//   VEL_SWAP_IN   renamed over VEL_CUT_FILE right after the first status query or open
//                 of VEL_CUT_FILE by that path
// The library removes LD_PRELOAD from its own process, so what the program starts never
// loads it (under emulation the host's shells could not).

// The mapping calls are hooked under both of their names, so their declarations must not
// be redirected to the 64-bit offset ones.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "sim/machine/next_symbol.h"

namespace {

bool cut_done = false;

// True once for the descriptor that refers to the file to cut.
bool is_file_to_cut(int fd) {
  const char* const file = getenv("VEL_CUT_FILE");
  if (cut_done || file == nullptr || fd < 0)
    return false;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0)
    return false;
  target[length] = '\0';
  return strcmp(target, file) == 0;
}

size_t number_from(const char* name, size_t otherwise) {
  const char* const text = getenv(name);
  return text != nullptr && text[0] != '\0' ? strtoul(text, nullptr, 10) : otherwise;
}

bool given(const char* name) {
  const char* const text = getenv(name);
  return text != nullptr && text[0] != '\0';
}

void cut() {
  cut_done = true;
  if (given("VEL_CHMOD_TO"))
    chmod(getenv("VEL_CUT_FILE"), static_cast<mode_t>(strtoul(getenv("VEL_CHMOD_TO"), nullptr, 8)));
  if (given("VEL_RENAME_IN"))
    rename(getenv("VEL_RENAME_IN"), getenv("VEL_CUT_FILE"));
  if (!given("VEL_CUT_AT") || ((given("VEL_CHMOD_TO") || given("VEL_RENAME_IN")) &&
                               !given("VEL_CUT_TO") && !given("VEL_CUT_THEN")))
    return;
  const int fd = open(getenv("VEL_CUT_FILE"), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  const auto length = static_cast<off_t>(number_from("VEL_CUT_TO", number_from("VEL_CUT_AT", 0)));
  const char* const then = getenv("VEL_CUT_THEN");
  struct stat st;
  if (then == nullptr && fstat(fd, &st) == 0 && st.st_size == length) {
    close(fd);
    return;
  }
  if (ftruncate(fd, length) == 0 && then != nullptr) {
    const ssize_t ignored = pwrite(fd, then, strlen(then), length);
    (void)ignored;
  }
  close(fd);
}

bool swap_done = false;

// After the first look-up of the file by its path.
void swap_after(const char* path) {
  const char* const file = getenv("VEL_CUT_FILE");
  const char* const swap_in = getenv("VEL_SWAP_IN");
  if (swap_done || file == nullptr || swap_in == nullptr || path == nullptr ||
      strcmp(path, file) != 0)
    return;
  swap_done = true;
  rename(swap_in, file);
}

__attribute__((constructor)) void keep_to_this_program() {
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using read_function = ssize_t (*)(int, void*, size_t);
  static const read_function real_read = next_symbol<read_function>("read");
  if (!is_file_to_cut(fd))
    return real_read(fd, buf, count);
  const size_t at = number_from("VEL_CUT_AT", count);
  const ssize_t got = real_read(fd, buf, count < at ? count : at);
  cut();
  return got;
}

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  using mmap_function = void* (*)(void*, size_t, int, int, int, off_t);
  static const mmap_function real_mmap = next_symbol<mmap_function>("mmap");
  void* const mapped = real_mmap(addr, length, prot, flags, fd, offset);
  if (mapped != MAP_FAILED && is_file_to_cut(fd))
    cut();
  return mapped;
}

extern "C" void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  using mmap64_function = void* (*)(void*, size_t, int, int, int, off64_t);
  static const mmap64_function real_mmap64 = next_symbol<mmap64_function>("mmap64");
  void* const mapped = real_mmap64(addr, length, prot, flags, fd, offset);
  if (mapped != MAP_FAILED && is_file_to_cut(fd))
    cut();
  return mapped;
}

// The mode argument of open exists only where a file may be made.
static bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The status queries and opens by path, under the names a program may reach them by.
extern "C" int stat(const char* path, struct stat* st) {
  using stat_function = int (*)(const char*, struct stat*);
  static const stat_function real_stat = next_symbol<stat_function>("stat");
  const int result = real_stat(path, st);
  swap_after(path);
  return result;
}

extern "C" int stat64(const char* path, struct stat64* st) {
  using stat64_function = int (*)(const char*, struct stat64*);
  static const stat64_function real_stat64 = next_symbol<stat64_function>("stat64");
  const int result = real_stat64(path, st);
  swap_after(path);
  return result;
}

extern "C" int open(const char* path, int flags, ...) {
  using open_function = int (*)(const char*, int, ...);
  static const open_function real_open = next_symbol<open_function>("open");
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const int fd = real_open(path, flags, mode);
  swap_after(path);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  using open_function = int (*)(const char*, int, ...);
  static const open_function real_open64 = next_symbol<open_function>("open64");
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const int fd = real_open64(path, flags, mode);
  swap_after(path);
  return fd;
}
