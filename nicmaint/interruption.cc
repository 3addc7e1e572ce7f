#include "nicmaint/interruption.h"

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nicmaint/settings.h"

namespace {

constexpr int noted_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int noted_count = sizeof noted_signals / sizeof noted_signals[0];

// What the handler saw, one count per signal; read and noted by the flow, never acted on
// in the handler.
volatile sig_atomic_t arrived[noted_count] = {};

// Signal state as nicmaint started: what its children get back.
sigset_t start_mask;
struct sigaction start_actions[noted_count] = {};
struct sigaction start_sigpipe = {};
bool noting = false;

// The mask of the one wait: the start mask with the four signals let in.
sigset_t wait_mask;

int first_signal = 0;
int interruptions = 0;
bool stop_requested = false;
bool programming = false;
bool cursor_mid_line = false;
bool update_announced = false;
bool stop_told = false;

void record_signal(int signal_number) {
  for (int i = 0; i < noted_count; ++i) {
    if (noted_signals[i] == signal_number)
      arrived[i] = arrived[i] + 1;
  }
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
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

void note_signal(int signal_number) {
  if (first_signal == 0)
    first_signal = signal_number;
  ++interruptions;
  // A program or a lost connection asks at once; a person at the terminal asks twice. What
  // comes during the programming is only noted: the utility is then quit as usual.
  if (!programming && (signal_number == SIGTERM || signal_number == SIGHUP || interruptions > 1))
    stop_requested = true;
}

// Notes what the handler saw and what is still pending (blocked, outside the wait).
// Returns whether anything new came.
bool take_arrivals() {
  bool any = false;
  for (int i = 0; i < noted_count; ++i) {
    while (arrived[i] > 0) {
      arrived[i] = arrived[i] - 1;
      note_signal(noted_signals[i]);
      any = true;
    }
  }
  if (!noting)
    return any;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (const int signal_number : noted_signals) {
    if (sigismember(&pending, signal_number) == 0)
      continue;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    const struct timespec now = {0, 0};
    if (sigtimedwait(&only, nullptr, &now) == signal_number) {
      note_signal(signal_number);
      any = true;
    }
  }
  return any;
}

void announce_update_completion() {
  if (update_announced)
    return;
  update_announced = true;
  // On a line of its own, also when the progress stands mid-line on the same terminal.
  if (cursor_mid_line) {
    fputc('\n', stdout);
    cursor_mid_line = false;
  }
  fflush(stdout);
  emit_msg("The firmware update is being completed; it cannot be interrupted safely.\n");
}

// Told once, when a first SIGINT or SIGQUIT lets the step in progress end.
void tell_how_to_stop() {
  if (stop_told || stop_requested)
    return;
  stop_told = true;
  fflush(stdout);
  emit_msg(
      "nicmaint stops once the core utility has finished the step in progress; press Ctrl-C "
      "again to stop it now.\n");
}

void restore_start_signals() {
  for (int i = 0; i < noted_count; ++i)
    sigaction(noted_signals[i], &start_actions[i], nullptr);
  sigaction(SIGPIPE, &start_sigpipe, nullptr);
  sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

}  // namespace

void note_interruptions() {
  sigset_t noted;
  sigemptyset(&noted);
  for (const int signal_number : noted_signals)
    sigaddset(&noted, signal_number);
  // Blocked before the handlers are set, so that none arrives outside the wait.
  sigprocmask(SIG_BLOCK, &noted, &start_mask);
  wait_mask = start_mask;
  for (int i = 0; i < noted_count; ++i) {
    sigaction(noted_signals[i], nullptr, &start_actions[i]);
    sigdelset(&wait_mask, noted_signals[i]);
    // Ignored at start (nohup, a background job of a script): stays ignored.
    if (start_actions[i].sa_handler != SIG_IGN)
      set_action(noted_signals[i], record_signal);
  }
  // After a hangup standard output and error may be a pipe nobody reads any more.
  sigaction(SIGPIPE, nullptr, &start_sigpipe);
  set_action(SIGPIPE, SIG_IGN);
  noting = true;
}

int interruption_noted() {
  take_arrivals();
  return first_signal;
}

bool stopping() {
  take_arrivals();
  return stop_requested;
}

wait_outcome wait_for_output(int fd, int timeout_ms) {
  struct pollfd output = {fd, POLLIN, 0};
  const struct timespec bound = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  // The signals are let in only inside ppoll, so one can never slip in between the look
  // at what arrived and the start of the wait.
  const int ready =
      ppoll(&output, 1, timeout_ms < 0 ? nullptr : &bound, noting ? &wait_mask : nullptr);
  const bool cut_short = ready < 0 && errno == EINTR;
  // A normal return still looks for signals pending meanwhile, so that a stop is not held
  // up by output that keeps coming. A wait cut short by some other signal is made again.
  if (!take_arrivals()) {
    if (ready == 0)
      return wait_outcome::timed_out;
    return cut_short ? wait_outcome::interrupted : wait_outcome::output_ready;
  }
  if (programming)
    announce_update_completion();
  else
    tell_how_to_stop();
  return wait_outcome::interrupted;
}

void begin_programming() {
  programming = true;
  cursor_mid_line = true;
}

void programming_output_shown(const char* shown) {
  const size_t length = strlen(shown);
  if (length > 0)
    cursor_mid_line = shown[length - 1] != '\n';
}

void end_programming() {
  programming = false;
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
  shield_lasting_child();
  // A group of its own is a background job on the terminal: writing there under
  // "stty tostop" or reading from it would stop the child, and nicmaint with it.
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
}

void shield_lasting_child() {
  setpgid(0, 0);
  if (noting)
    restore_start_signals();
  else
    signal(SIGPIPE, SIG_DFL);
}

void keep_child_shielded(int child_pid) {
  setpgid(child_pid, child_pid);
}
