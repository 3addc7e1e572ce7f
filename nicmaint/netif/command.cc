#include "nicmaint/netif/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "nicmaint/interruption.h"

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_tool(const char* const* argv, bool discard_output) {
  shield_child();
  if (discard_output) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO)
        close(null_fd);
    }
  }
  // execvp takes char* const[] for historical reasons; it never writes through it.
  execvp(argv[0], const_cast<char* const*>(argv));
  _exit(127);  // what a shell reports for a command it cannot run
}

// Waits for a started child; its wait status, or -1.
int wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}

}  // namespace

int run_tool(const char* const* argv, bool discard_output) {
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0)
    exec_tool(argv, discard_output);
  keep_child_shielded(child);
  return wait_for(child);
}

// What system() does, but with the shell shielded like the module tools; system() itself
// would also ignore SIGINT and SIGQUIT in nicmaint while the command runs, and so lose them.
int run_shell(const char* command_line) {
  const char* const argv[] = {"/bin/sh", "sh", "-c", command_line, nullptr};
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    // The scripts start daemons that outlive nicmaint: they get the signal settings nicmaint
    // started with, and no terminal input to stop at as a background job.
    shield_lasting_child();
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd > STDIN_FILENO) {
      dup2(null_fd, STDIN_FILENO);
      close(null_fd);
    }
    execv(argv[0], const_cast<char* const*>(argv + 1));
    _exit(127);
  }
  keep_child_shielded(child);
  return wait_for(child);
}

const char* ending_signal(int status, bool through_shell, char (&buffer)[32]) {
  if (status == -1)
    return nullptr;
  int signal_number = 0;
  if (WIFSIGNALED(status))
    signal_number = WTERMSIG(status);
  else if (through_shell && WIFEXITED(status) && WEXITSTATUS(status) > 128 &&
           WEXITSTATUS(status) - 128 < NSIG)
    signal_number = WEXITSTATUS(status) - 128;
  else
    return nullptr;
  switch (signal_number) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    default:
      snprintf(buffer, sizeof buffer, "signal %d", signal_number);
      return buffer;
  }
}
