// A notification command whose main thread ends while another thread runs on: it keeps its
// standard input in the file named by its argument, ignores SIGTERM, and then only its
// second thread is left, so that nothing but SIGKILL ends it. Its process stays in the
// process table with its first thread a zombie.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

void* run_on(void*) {
  for (;;)
    pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  std::signal(SIGTERM, SIG_IGN);
  std::FILE* const kept = std::fopen(argv[1], "w");
  if (kept == nullptr)
    return 1;
  char chunk[4096];
  for (ssize_t n; (n = read(0, chunk, sizeof chunk)) > 0;)
    std::fwrite(chunk, 1, static_cast<std::size_t>(n), kept);
  std::fclose(kept);
  pthread_t other;
  if (pthread_create(&other, nullptr, run_on, nullptr) != 0)
    return 1;
  pthread_exit(nullptr);
}
