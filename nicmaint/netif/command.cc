#include "nicmaint/netif/command.h"

#include <linux/limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "nicmaint/child_start.h"
#include "nicmaint/interruption.h"
#include "nicmaint/settings.h"
#include "nicmaint/trust.h"

namespace {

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
  const child_env environment(child_environment::reset);
  char program[PATH_MAX];
  if (!find_trusted_program(argv[0], environment.path_list(), program)) {
    emit_msg("No %s was found on PATH in a folder that only root can change.\n", argv[0]);
    return -1;
  }
  child_plan plan;
  if (discard_output) {
    plan.standard[1] = null_descriptor;
    plan.standard[2] = null_descriptor;
  }
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    prepare_child(plan);
    // execve takes char* const[] for historical reasons; it never writes through it.
    execve(program, const_cast<char* const*>(argv), environment.envp());
    _exit(127);  // what a shell reports for a command it cannot run
  }
  keep_child_shielded(child);
  return wait_for(child);
}

// What system() does, but with the shell shielded like the module tools; system() itself
// would also ignore SIGINT and SIGQUIT in nicmaint while the command runs, and so lose them.
int run_shell(const char* command_line) {
  const child_env environment(child_environment::reset);
  const char* const argv[] = {"sh", "-c", command_line, nullptr};
  // The scripts start daemons that outlive nicmaint: they get the signal settings nicmaint
  // started with, and no terminal input to stop at as a background job.
  child_plan plan;
  plan.signals = child_signals::lasting;
  plan.standard[0] = null_descriptor;
  const pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    prepare_child(plan);
    execve("/bin/sh", const_cast<char* const*>(argv), environment.envp());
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
  if (const char* name = interruption_name(signal_number))
    return name;
  if (const char* abbreviation = sigabbrev_np(signal_number))
    snprintf(buffer, sizeof buffer, "SIG%s", abbreviation);
  else
    snprintf(buffer, sizeof buffer, "signal %d", signal_number);
  return buffer;
}
