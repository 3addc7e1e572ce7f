#include "evtrelay/notification.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "evtrelay/config/trust.h"
#include "evtrelay/messages.h"
#include "evtrelay/relay_signals.h"

extern char** environ;

namespace evtrelay {

namespace {

// The shell that runs one command line, leader of a process group of its own, and the
// write end of the pipe to its standard input.
struct command_run {
  pid_t pid;
  int input;
};

// Starts the command line as popen does ("sh -c", the pipe on standard input, through
// posix_spawn), but in a process group of its own, so that the command and everything it
// starts can be stopped together, and with the signal mask evtrelay was started with.
bool start_command(const char* line, command_run& run) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The read end is at least descriptor 3, since 0 to 2 are held open: dup2 clears its
  // close-on-exec flag on 0.
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  const sigset_t mask = command_signal_mask();
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(line), nullptr};
  const int failed = posix_spawn(&run.pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (failed != 0) {
    close(fds[1]);
    return false;
  }
  run.input = fds[1];
  return true;
}

// The whole event, at most 4095 bytes, fits the empty pipe, so the write never waits for the
// command. A command that closed its input leaves the rest unwritten (EPIPE).
void write_event(int fd, const char* text) {
  const std::size_t len = std::strlen(text);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
}

enum class ending { ended, late, asked_to_end };

// Waits for the shell until the deadline or a request to end evtrelay. status is what
// waitpid gave, or -1 when the wait failed (as pclose returns).
ending wait_command(pid_t pid, const timespec& deadline, int& status) {
  bool past = false;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return ending::ended;
    if (r < 0 && errno != EINTR) {
      status = -1;
      return ending::ended;
    }
    if (termination_signal() != 0)
      return ending::asked_to_end;
    if (past)
      return ending::late;
    past = r == 0 && wait_relay_signal(&deadline) == 0;
  }
}

// Whether anything of the group is left. The kernel tells for every member, whichever
// process namespace or /proc evtrelay sees: a process whose main thread has exited while
// its other threads run, and a member that has ended but not yet been reaped by its
// parent, still count. Members that are evtrelay's own children (the shell, and orphans
// handed to evtrelay where it is the namespace's first process) are reaped once they have
// ended, since they would count until then. The group's number stays taken as long as any
// member is left, so it cannot pass to another group while the signals may still go to it.
bool group_left(pid_t group, bool& shell_reaped) {
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(-group, &status, WNOHANG);
    if (reaped == group)
      shell_reaped = true;
    if (reaped <= 0 && !(reaped < 0 && errno == EINTR))
      break;
  }
  if (!shell_reaped)
    return true;
  return kill(-group, 0) == 0 || errno == EPERM;
}

// Waits until nothing of the group is left (true) or the deadline passes. The shell's end
// wakes the wait at once; the other members are looked for again every 50 ms.
bool wait_group_gone(pid_t shell, const timespec& deadline, bool& shell_reaped) {
  bool past = false;
  for (;;) {
    if (!group_left(shell, shell_reaped))
      return true;
    if (past)
      return false;
    timespec next = deadline_after(0);
    next.tv_nsec += 50000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    if (next.tv_sec > deadline.tv_sec ||
        (next.tv_sec == deadline.tv_sec && next.tv_nsec >= deadline.tv_nsec)) {
      next = deadline;
      past = wait_relay_signal(&next) == 0;
    } else {
      wait_relay_signal(&next);
    }
  }
}

// Asks the group to end, and kills whatever is left of it after the grace. A member that
// not even SIGKILL ends (stuck in the kernel) is left after a second grace, so that the
// next entries still run; the shell is reaped in any case.
void stop_group(pid_t shell) {
  bool shell_reaped = false;
  kill(-shell, SIGTERM);
  if (!wait_group_gone(shell, deadline_after(stop_grace_seconds), shell_reaped)) {
    kill(-shell, SIGKILL);
    wait_group_gone(shell, deadline_after(stop_grace_seconds), shell_reaped);
  }
  int status = 0;
  while (!shell_reaped && waitpid(shell, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

// The file that the shell runs for the command line's first word (up to the first blank or
// tab of cmd): the word itself where it holds a slash, else the first executable regular
// file of that name in the folders of PATH, as the shell looks it up. Empty when the shell
// would find none: it then cannot start anything.
std::string executed_file(const char* cmd) {
  const std::string word(cmd, std::strcspn(cmd, " \t"));
  if (word.find('/') != std::string::npos)
    return word;
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* folder = path;;) {
    const std::size_t length = std::strcspn(folder, ":");
    const std::string candidate =
        (length == 0 ? std::string(".") : std::string(folder, length)) + "/" + word;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (folder[length] == '\0')
      return "";
    folder += length + 1;
  }
}

// Whether the command may run as evtrelay's user: what the shell executes for it must pass
// the same rule as the configuration file, or whoever can change it chooses what runs.
// Reports a command that does not.
bool command_trusted(const sen& entry) {
  const std::string file = executed_file(entry.cmd);
  if (file.empty())
    return true;
  char reason[trust_reason_size];
  check_trusted_path(file.c_str(), reason);
  if (reason[0] == '\0')
    return true;
  if (file == entry.cmd)
    std::fprintf(stderr, "The Serviceable Event Notification \"%s\" is not run: %s\n", entry.cmd,
                 reason);
  else
    std::fprintf(stderr,
                 "The Serviceable Event Notification \"%s\" is not run: %s, which the shell "
                 "runs for it: %s\n",
                 entry.cmd, file.c_str(), reason);
  return false;
}

}  // namespace

int command_time_limit() {
  const char* const text = std::getenv("EVTRELAY_COMMAND_TIMEOUT");
  if (text == nullptr || text[0] == '\0')
    return default_time_limit;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || seconds < 1 || seconds > longest_time_limit) {
    std::fprintf(stderr,
                 "EVTRELAY_COMMAND_TIMEOUT=%s is not a number of seconds from 1 to %d; each "
                 "notification command may run %d seconds\n",
                 text, longest_time_limit, default_time_limit);
    return default_time_limit;
  }
  return static_cast<int>(seconds);
}

bool run_notification(sen& entry, const char* text, int time_limit) {
  dbg("Starting %s %s", entry.cmd, entry.args);

  struct stat st;
  if (stat(entry.cmd, &st) != 0) {
    if ((entry.flags & sen_missing_reported) == 0) {
      std::fprintf(stderr, "The Serviceable Event Notification \"%s\" does not exist\n", entry.cmd);
      entry.flags |= sen_missing_reported;
    }
    return false;
  }
  entry.flags &= ~sen_missing_reported;
  if (!command_trusted(entry))
    return false;

  // A cut command line could run something else than what was configured.
  char line[1024];
  int len = std::snprintf(line, sizeof line, "%s %s", entry.cmd, entry.args);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof line) {
    std::fprintf(stderr,
                 "The Serviceable Event Notification \"%s\" is not run: its command line "
                 "is longer than %zu characters\n",
                 entry.cmd, sizeof line - 1);
    return false;
  }

  // Traces already printed go out before anything the command prints.
  std::fflush(stdout);
  command_run run{};
  if (!start_command(line, run)) {
    std::fprintf(stderr, "Could not open a pipe with %s\n", entry.cmd);
    return false;
  }
  const timespec deadline = deadline_after(time_limit);
  write_event(run.input, text);
  close(run.input);

  int closed = 0;
  switch (wait_command(run.pid, deadline, closed)) {
    case ending::ended:
      break;
    case ending::late:
      stop_group(run.pid);
      std::fprintf(stderr, "%s did not end within %d seconds; it was stopped.\n", entry.cmd,
                   time_limit);
      return true;
    case ending::asked_to_end:
      stop_group(run.pid);
      return true;
  }
  // Bits 8 to 15; a death by signal leaves them 0, a failed wait (-1) gives 255.
  unsigned int status = (static_cast<unsigned int>(closed) >> 8) & 0xffU;
  if (status != 0)
    std::fprintf(stderr, "%s exited with a non-zero status (exit status: %u)\n", entry.cmd, status);
  return true;
}

}  // namespace evtrelay
