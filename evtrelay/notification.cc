#include "evtrelay/notification.h"

#include <dirent.h>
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

// Whether a process of the group is alive, zombies not counted: 1 or 0, or -1 when /proc
// cannot tell. Only /proc shows the members that are not evtrelay's own children.
int group_alive(pid_t group) {
  DIR* const proc = opendir("/proc");
  if (proc == nullptr)
    return -1;
  int alive = 0;
  // A /proc that does not show evtrelay itself shows nothing to rely on.
  bool seen_self = false;
  const long self = getpid();
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
      continue;
    seen_self = seen_self || std::strtol(entry->d_name, nullptr, 10) == self;
    char path[sizeof entry->d_name + 16];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;  // ended meanwhile
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
      continue;
    text[n] = '\0';
    // The name in parentheses may hold anything; the state, parent and group follow it.
    const char* const name_end = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (name_end != nullptr &&
        std::sscanf(name_end + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X') {
      alive = 1;
      break;
    }
  }
  closedir(proc);
  return alive != 0 ? 1 : seen_self ? 0 : -1;
}

// Whether the shell has ended, without reaping it.
bool shell_ended(pid_t shell) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == shell;
}

// Waits until nothing of the group is alive (true) or the deadline passes. The shell's end
// wakes the wait at once; the other members are looked for again every 50 ms. Without /proc
// only the shell can be seen: after SIGKILL (killed) the rest is taken to be gone as well.
bool wait_group_gone(pid_t shell, const timespec& deadline, bool killed) {
  bool past = false;
  for (;;) {
    int alive = group_alive(shell);
    if (alive < 0)
      alive = !shell_ended(shell) || !killed ? 1 : 0;
    if (alive == 0)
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

// Asks the group to end, and kills what is left of it after the grace. The shell is reaped
// only at the end: until then its number, which names the group, cannot pass to another
// process, so the signals reach nothing but the group. A member that not even SIGKILL ends
// (stuck in the kernel) is left after a second grace, so that the next entries still run.
void stop_group(pid_t shell) {
  kill(-shell, SIGTERM);
  if (!wait_group_gone(shell, deadline_after(stop_grace_seconds), false)) {
    kill(-shell, SIGKILL);
    wait_group_gone(shell, deadline_after(stop_grace_seconds), true);
  }
  int status = 0;
  while (waitpid(shell, &status, WNOHANG) < 0 && errno == EINTR) {
  }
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
