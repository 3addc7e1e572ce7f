#include "nicmaint/shutdown_inhibit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nicmaint/child_start.h"
#include "nicmaint/interruption.h"
#include "nicmaint/settings.h"
#include "nicmaint/trust.h"

namespace {

bool holds_enabled = false;

// What systemd's own tools look at to tell that logind runs.
constexpr char logind_marker[] = "/run/systemd/seats/";
// Runs under the hold: copies back the byte nicmaint left in the pipe, which tells that the
// hold is in place, then waits for the pipe's end.
constexpr char hold_command[] = "/bin/cat";
// logind answers at once; should the bus hang, the work goes on without the hold.
constexpr long hold_start_ms = 15000;

long elapsed_ms(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Whether the byte comes back through the ready pipe in time: end of data means that
// systemd-inhibit ended without running the command, so without a hold.
bool hold_confirmed(int ready_fd) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    const long left = hold_start_ms - elapsed_ms(started);
    if (left <= 0)
      return false;
    pollfd ready = {ready_fd, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
  }
}

// Close-on-exec, so that no later child of nicmaint keeps the hold's pipe open. Set apart
// from pipe(): older kernels have no pipe2.
bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0)
    return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void report_no_hold(const char* program) {
  emit_msg("%s took no hold: shutdown and sleep are not held off during the firmware work.\n",
           program);
}

}  // namespace

void enable_shutdown_holds() {
  holds_enabled = true;
}

shutdown_hold::shutdown_hold(bool wanted) {
  if (!wanted || !holds_enabled || access(logind_marker, F_OK) != 0)
    return;
  const char* path_list = getenv("PATH");
  char program[PATH_MAX];
  if (find_trusted_program("systemd-inhibit", path_list != nullptr ? path_list : default_path_list,
                           program))
    start(program);
}

shutdown_hold::~shutdown_hold() {
  end();
}

void shutdown_hold::start(const char* program) {
  char why[text_buffer_size + 64];
  snprintf(why, sizeof why, "--why=Saving or programming the flash of the Velantis adapter of %s",
           tool_settings.device_name != nullptr ? tool_settings.device_name : "");
  const char* const argv[] = {program, "--what=shutdown:sleep", "--who=nicmaint",
                              why,     "--mode=block",          hold_command,
                              nullptr};
  int hold_pipe[2];
  int ready_pipe[2];
  if (!make_pipe(hold_pipe)) {
    report_no_hold(program);
    return;
  }
  if (!make_pipe(ready_pipe)) {
    close(hold_pipe[0]);
    close(hold_pipe[1]);
    report_no_hold(program);
    return;
  }
  // Waits in the pipe until the command runs, which is once the hold is in place; written
  // before the fork, so no write can meet a reader that is gone.
  const ssize_t ignored = write(hold_pipe[1], "h", 1);
  (void)ignored;
  // It needs the bus address and the locale of nicmaint's environment, nothing that makes it
  // load other code. The hold must keep none of nicmaint's descriptors (the utility's pipes
  // above all), or the utility would not see its input end with nicmaint.
  const child_env environment(child_environment::cleaned);
  child_plan plan;
  plan.standard[0] = hold_pipe[0];
  plan.standard[1] = ready_pipe[1];
  plan.standard[2] = null_descriptor;

  const pid_t child = fork();
  if (child == 0) {
    // Out of reach of the signals aimed at nicmaint's group: a Ctrl-C must not end the hold.
    prepare_child(plan);
    // Its output is a pipe whose reader goes once the hold is confirmed.
    signal(SIGPIPE, SIG_IGN);
    execve(program, const_cast<char* const*>(argv), environment.envp());
    _exit(127);
  }
  close(hold_pipe[0]);
  close(ready_pipe[1]);
  if (child < 0) {
    close(hold_pipe[1]);
    close(ready_pipe[0]);
    report_no_hold(program);
    return;
  }
  keep_child_shielded(child);
  child_ = child;
  hold_fd_ = hold_pipe[1];
  const bool held = hold_confirmed(ready_pipe[0]);
  close(ready_pipe[0]);
  if (!held) {
    report_no_hold(program);
    // One that hangs on the bus is not waited for.
    kill(-child_, SIGKILL);
    end();
  }
}

void shutdown_hold::end() {
  if (hold_fd_ >= 0) {
    close(hold_fd_);
    hold_fd_ = -1;
  }
  // With its command's input closed, the hold ends at once, also on a stop; one that hangs
  // (on the bus) is ended after the grace.
  if (child_ > 0) {
    if (!wait_for_child(child_, termination_grace_ms, nullptr, false))
      end_child(child_);
    child_ = -1;
  }
}
