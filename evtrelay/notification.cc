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

// Reaps what of the group came to evtrelay (the shell, and the orphans of the group, since
// evtrelay is their subreaper) until nothing of it is left (true) or the deadline passes.
bool reap_group(pid_t group, const timespec* deadline) {
  bool past = false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-group, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR))
      continue;
    if (r < 0)
      return true;  // ECHILD: no member is left
    if (past)
      return false;
    past = wait_relay_signal(deadline) == 0 && deadline != nullptr;
  }
}

// Asks the group to end, and kills what is left of it after the grace. The shell is reaped
// only here, so its number, which names the group, cannot pass to another process before.
void stop_group(pid_t group) {
  kill(-group, SIGTERM);
  const timespec grace = deadline_after(stop_grace_seconds);
  if (reap_group(group, &grace))
    return;
  kill(-group, SIGKILL);
  reap_group(group, nullptr);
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

void run_notification(sen& entry, const char* text, int time_limit) {
  dbg("Starting %s %s", entry.cmd, entry.args);

  struct stat st;
  if (stat(entry.cmd, &st) != 0) {
    if ((entry.flags & sen_missing_reported) == 0) {
      std::fprintf(stderr, "The Serviceable Event Notification \"%s\" does not exist\n", entry.cmd);
      entry.flags |= sen_missing_reported;
    }
    return;
  }
  entry.flags &= ~sen_missing_reported;

  // A cut command line could run something else than what was configured.
  char line[1024];
  int len = std::snprintf(line, sizeof line, "%s %s", entry.cmd, entry.args);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof line) {
    std::fprintf(stderr,
                 "The Serviceable Event Notification \"%s\" is not run: its command line "
                 "is longer than %zu characters\n",
                 entry.cmd, sizeof line - 1);
    return;
  }

  // Traces already printed go out before anything the command prints.
  std::fflush(stdout);
  command_run run{};
  if (!start_command(line, run)) {
    std::fprintf(stderr, "Could not open a pipe with %s\n", entry.cmd);
    return;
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
      return;
    case ending::asked_to_end:
      stop_group(run.pid);
      return;
  }
  // Bits 8 to 15; a death by signal leaves them 0, a failed wait (-1) gives 255.
  unsigned int status = (static_cast<unsigned int>(closed) >> 8) & 0xffU;
  if (status != 0)
    std::fprintf(stderr, "%s exited with a non-zero status (exit status: %u)\n", entry.cmd, status);
}

}  // namespace evtrelay
