// Scripted firmware for the simulated machine, put in front of the firmware library with
// LD_PRELOAD. SIM_FIRMWARE_DIR names a directory where
//   <n>      holds the text of system parameter n, handed back as the firmware does:
//            its length in two bytes, high byte first, then the text;
//   <n>.raw  holds bytes handed back as they are, for layouts no firmware would give;
//   calls    receives one line "<parameter> <length>" per call, in call order.
// Programs started by the preloaded one do not inherit the preload.
// A parameter without a file fails the call and leaves the buffer alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/librtas/sysparm.h"

namespace {

constexpr int no_answer = -1;

void record_call(const char* dir, unsigned int parameter, unsigned int length) {
  char path[4096];
  char line[64];
  std::snprintf(path, sizeof path, "%s/calls", dir);
  int n = std::snprintf(line, sizeof line, "%u %u\n", parameter, length);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (write(fd, line, static_cast<std::size_t>(n)) < 0) {
    // A lost record shows up in the test that reads it.
  }
  close(fd);
}

// Reads at most size bytes of the file into out; the count, or -1 without the file.
long read_answer(const char* path, char* out, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

// The firmware answers belong to the program under test, not to the commands it starts;
// an emulated program may even start commands of another architecture.
__attribute__((constructor)) void keep_preload_to_this_program() {
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int rtas_get_sysparm(unsigned int parameter, unsigned int length, char* data) {
  const char* dir = std::getenv("SIM_FIRMWARE_DIR");
  if (dir == nullptr)
    return no_answer;
  record_call(dir, parameter, length);

  char path[4096];
  std::snprintf(path, sizeof path, "%s/%u.raw", dir, parameter);
  if (read_answer(path, data, length) >= 0)
    return 0;

  if (length < 2)
    return no_answer;
  std::snprintf(path, sizeof path, "%s/%u", dir, parameter);
  long text = read_answer(path, data + 2, length - 2);
  if (text < 0)
    return no_answer;
  data[0] = static_cast<char>((static_cast<unsigned long>(text) >> 8) & 0xffU);
  data[1] = static_cast<char>(static_cast<unsigned long>(text) & 0xffU);
  return 0;
}
