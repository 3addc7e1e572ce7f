#include "nicmaint/interruption.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"

namespace {

constexpr int noted_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int noted_count = sizeof noted_signals / sizeof noted_signals[0];

// What the handler saw, in the order it came; read and noted by the flow, never acted on in
// the handler. The handler runs with the four blocked, so it never interrupts itself, and the
// flow blocks them while it takes the log. Arrivals beyond its room only count.
constexpr int log_room = 64;
volatile sig_atomic_t arrival_log[log_room] = {};
volatile sig_atomic_t arrival_count = 0;
volatile sig_atomic_t late_signal = 0;
volatile sig_atomic_t late_count = 0;

// Signal state as nicmaint started: what its children get back.
sigset_t start_mask;
struct sigaction start_actions[noted_count] = {};
struct sigaction start_sigpipe = {};
bool noting = false;

// The four signals that are recorded: those not ignored at start. Ignored ones are never
// blocked, since a blocked signal stays pending even when it is ignored.
sigset_t recorded_set;
// The mask of the run and of its waits: the start mask with the recorded signals let in.
sigset_t run_mask;

int first_signal = 0;
int interruptions = 0;
bool stop_requested = false;
bool conversing = false;
bool programming = false;
bool cursor_mid_line = false;
bool update_announced = false;
bool stop_told = false;
// Set while standard output itself is written: announcements then wait for the next look.
bool writing_output = false;
bool announcement_due = false;

void record_signal(int signal_number) {
  const int count = arrival_count;
  if (count < log_room) {
    arrival_log[count] = signal_number;
    arrival_count = count + 1;
  } else {
    late_signal = signal_number;
    late_count = late_count + 1;
  }
}

void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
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

void announce_update_completion() {
  if (update_announced)
    return;
  update_announced = true;
  end_output_line();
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

void announce() {
  if (writing_output) {
    announcement_due = true;
    return;
  }
  announcement_due = false;
  if (programming)
    announce_update_completion();
  else if (conversing)
    tell_how_to_stop();
}

// Notes what the handler recorded since the last look, in arrival order, and announces it.
// Returns whether anything new came.
bool take_arrivals() {
  if (!noting)
    return false;
  int taken[log_room];
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &recorded_set, &saved);
  const int count = arrival_count;
  for (int i = 0; i < count; ++i)
    taken[i] = arrival_log[i];
  arrival_count = 0;
  const int late = late_count;
  const int late_number = late_signal;
  late_count = 0;
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  for (int i = 0; i < count; ++i)
    note_signal(taken[i]);
  for (int i = 0; i < late; ++i)
    note_signal(late_number);
  const bool any = count > 0 || late > 0;
  if (any || announcement_due)
    announce();
  return any;
}

void restore_start_signals() {
  for (int i = 0; i < noted_count; ++i)
    sigaction(noted_signals[i], &start_actions[i], nullptr);
  sigaction(SIGPIPE, &start_sigpipe, nullptr);
  sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

long elapsed_ms(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void pause_ms(long ms) {
  const timespec step = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&step, nullptr);
}

// Reaps the child if it has ended; true once it is gone.
bool reaped(pid_t child, int* status) {
  int got = 0;
  const pid_t ended = waitpid(child, &got, WNOHANG);
  if (ended == child) {
    if (status != nullptr)
      *status = got;
    return true;
  }
  // Not a child (any more): nothing is left to wait for.
  if (ended < 0 && errno == ECHILD) {
    if (status != nullptr)
      *status = -1;
    return true;
  }
  return false;
}

// Standard output, written so that a run that was interrupted never waits on a reader that
// does not read (a pipe to a program that has stopped reading, a terminal held by Ctrl-S):
// until then a write waits for room with the signals let in; after it, what finds no room is
// dropped. A chunk written is at most what a pipe takes at once when it has any room.
ssize_t write_standard_output(void*, const char* data, size_t size) {
  size_t done = 0;
  writing_output = true;
  while (done < size) {
    struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &recorded_set, &saved);
    const bool interrupted = interruption_noted() != 0;
    const timespec no_wait = {0, 0};
    const int ready = ppoll(&out, 1, interrupted ? &no_wait : nullptr, &run_mask);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0)
      break;
    const size_t room = size - done < PIPE_BUF ? size - done : PIPE_BUF;
    const ssize_t n = write(STDOUT_FILENO, data + done, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  writing_output = false;
  if (done == 0 && size > 0)
    return -1;
  return static_cast<ssize_t>(done);
}

void take_over_standard_output() {
  fflush(stdout);
  cookie_io_functions_t io = {};
  io.write = write_standard_output;
  FILE* const stream = fopencookie(nullptr, "w", io);
  if (stream == nullptr)
    return;
  // Line by line on a terminal, as before.
  setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = stream;
}

}  // namespace

void note_interruptions() {
  sigprocmask(SIG_SETMASK, nullptr, &start_mask);
  sigemptyset(&recorded_set);
  for (int i = 0; i < noted_count; ++i) {
    sigaction(noted_signals[i], nullptr, &start_actions[i]);
    // Ignored at start (nohup, a background job of a script): stays ignored, and unrecorded.
    if (start_actions[i].sa_handler != SIG_IGN)
      sigaddset(&recorded_set, noted_signals[i]);
  }
  run_mask = start_mask;
  for (const int signal_number : noted_signals) {
    if (sigismember(&recorded_set, signal_number) == 0)
      continue;
    sigdelset(&run_mask, signal_number);
    // Taken in the order they come: the handler runs with the four held off, and a call it
    // interrupts goes on where it was (a read, a write, a wait for a module tool).
    struct sigaction action = {};
    action.sa_handler = record_signal;
    action.sa_mask = recorded_set;
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
  // After a hangup standard output and error may be a pipe nobody reads any more.
  sigaction(SIGPIPE, nullptr, &start_sigpipe);
  set_action(SIGPIPE, SIG_IGN);
  noting = true;
  sigprocmask(SIG_SETMASK, &run_mask, nullptr);
  take_over_standard_output();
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
  // The signals are held off from the look at what arrived to the start of the wait, and let
  // in only inside ppoll, so one can never slip in between.
  sigset_t saved;
  sigemptyset(&saved);
  if (noting)
    sigprocmask(SIG_BLOCK, &recorded_set, &saved);
  if (take_arrivals()) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return wait_outcome::interrupted;
  }
  const struct timespec bound = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  const int ready =
      ppoll(&output, 1, timeout_ms < 0 ? nullptr : &bound, noting ? &run_mask : nullptr);
  const bool cut_short = ready < 0 && errno == EINTR;
  if (noting)
    sigprocmask(SIG_SETMASK, &saved, nullptr);
  // A normal return still looks for signals that came meanwhile, so that a stop is not held
  // up by output that keeps coming. A wait cut short by some other signal is made again.
  if (take_arrivals() || cut_short)
    return wait_outcome::interrupted;
  return ready == 0 ? wait_outcome::timed_out : wait_outcome::output_ready;
}

void begin_conversation() {
  conversing = true;
}

void end_conversation() {
  conversing = false;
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

void end_output_line() {
  // On a line of its own, also when the progress stands mid-line on the same terminal.
  if (cursor_mid_line) {
    fputc('\n', stdout);
    cursor_mid_line = false;
  }
  fflush(stdout);
}

bool wait_for_child(pid_t child, int within_ms, int* status, bool stop_cuts_short) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    if (reaped(child, status))
      return true;
    const long left = within_ms - elapsed_ms(started);
    if (left <= 0 || (stopping() && stop_cuts_short))
      return false;
    // Cut short by a signal, which is then looked at.
    pause_ms(left < 10 ? left : 10);
  }
}

void end_child(pid_t child) {
  kill(-child, SIGTERM);
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  while (elapsed_ms(started) < termination_grace_ms) {
    if (reaped(child, nullptr))
      return;
    pause_ms(10);
  }
  kill(-child, SIGKILL);
  // One held in the kernel (a driver that does not let go) may outlive even SIGKILL for a
  // while: it is left after a second grace rather than waited for.
  clock_gettime(CLOCK_MONOTONIC, &started);
  while (!reaped(child, nullptr) && elapsed_ms(started) < termination_grace_ms)
    pause_ms(10);
}

const char* interruption_name(int signal_number) {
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
      return nullptr;
  }
}

void end_by_signal(int signal_number) {
  const char* name = interruption_name(signal_number);
  emit_msg("nicmaint was interrupted by %s.\n", name != nullptr ? name : "a signal");
  finish_run_report(-1, signal_number);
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
  // Held off while the group changes: a signal sent to nicmaint's group until then is
  // pending here, and is dropped by the ignore below instead of reaching the child with its
  // default action once the start signals are back.
  sigset_t four;
  sigset_t before;
  sigemptyset(&four);
  for (const int signal_number : noted_signals)
    sigaddset(&four, signal_number);
  sigprocmask(SIG_BLOCK, &four, &before);
  setpgid(0, 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous[noted_count];
  for (int i = 0; i < noted_count; ++i)
    sigaction(noted_signals[i], &ignore, &previous[i]);
  if (noting) {
    restore_start_signals();
  } else {
    for (int i = 0; i < noted_count; ++i)
      sigaction(noted_signals[i], &previous[i], nullptr);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
}

void ignore_interruptions_in_child() {
  for (const int signal_number : noted_signals)
    signal(signal_number, SIG_IGN);
}

void keep_child_shielded(int child_pid) {
  setpgid(child_pid, child_pid);
}
