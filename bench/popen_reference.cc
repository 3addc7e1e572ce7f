// Runs one command line COUNT times as evtrelay runs a notification command: through the
// shell with popen, the event written to its standard input, pclose to wait for it.
//
//   bench_popen COUNT COMMAND_LINE < event
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_popen COUNT COMMAND_LINE < event\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  std::string event;
  char chunk[4096];
  for (ssize_t n; (n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0;)
    event.append(chunk, static_cast<size_t>(n));
  for (long i = 0; i < count; ++i) {
    FILE* pipe = popen(argv[2], "w");
    if (pipe == nullptr)
      return 1;
    std::fwrite(event.data(), 1, event.size(), pipe);
    pclose(pipe);
  }
  return 0;
}
