#include "nicmaint/interruption.h"

#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "nicmaint/settings.h"

namespace {

constexpr int noted_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile sig_atomic_t first_signal = 0;
bool update_announced = false;

void record_signal(int signal_number) {
  if (first_signal == 0)
    first_signal = signal_number;
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Reads and waits go on after the handler: the flow looks at the record at its own points.
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

void note_interruptions() {
  for (const int signal_number : noted_signals)
    set_action(signal_number, record_signal);
  // After a hangup standard output and error may be a pipe nobody reads any more.
  set_action(SIGPIPE, SIG_IGN);
}

int interruption_noted() {
  return first_signal;
}

void announce_update_completion() {
  if (first_signal == 0 || update_announced)
    return;
  update_announced = true;
  emit_msg("The firmware update is being completed; it cannot be interrupted safely.\n");
}

void end_by_signal(int signal_number) {
  emit_msg("nicmaint was interrupted by %s.\n", signal_name(signal_number));
  if (tool_settings.log_stream != nullptr) {
    fclose(tool_settings.log_stream);
    tool_settings.log_stream = nullptr;
  }
  // What is still buffered for standard output would be lost with the process.
  fflush(nullptr);
  set_action(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Not reached for these signals; a caller still never sees success.
  _exit(128 + signal_number);
}

void shield_child() {
  setpgid(0, 0);
  // A group of its own is a background job on the terminal: writing there under
  // "stty tostop" or reading from it would stop the child, and nicmaint with it.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  // An ignored signal stays ignored across exec; the child's programs expect the default.
  signal(SIGPIPE, SIG_DFL);
}

void keep_child_shielded(int child_pid) {
  setpgid(child_pid, child_pid);
}
