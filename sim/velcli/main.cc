// velcli (simulated): the interactive core flash/diag utility of the Velantis adapters, as
// far as nicmaint drives it. It keeps a flash image file and follows a scenario file.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>

#include "sim/velcli/scenario.h"
#include "sim/velcli/session.h"

namespace {

std::string program_dir(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// One instance per adapter set: a second one says so and waits to be terminated.
void take_lock(const velcli::session& s) {
  const int fd = open(s.plan.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    s.say("Cannot lock VLNIC - An instance is already running.\n");
    for (;;)
      pause();
  }
  // The descriptor stays open, and the lock held, until the process ends.
}

}  // namespace

int main(int, char** argv) {
  velcli::scenario plan = velcli::load_scenario(getenv("VELCLI_SCENARIO"), program_dir(argv[0]));
  if (plan.end_at == "start")
    return 0;
  // A utility stuck in the adapter's driver may not end by SIGTERM either.
  if (plan.ignore_term)
    signal(SIGTERM, SIG_IGN);
  velcli::session s(std::move(plan));
  take_lock(s);

  s.say("Velantis core flash/diag utility 7.1 (simulated)\n");
  s.flood_if("banner");
  s.end_if("banner");
  s.hang_if("first_prompt");
  s.prompt();
  s.end_if("first_prompt");

  std::string line;
  while (s.read_line(line)) {
    if (!velcli::run_command(s, line))
      break;
  }
  return 0;
}
