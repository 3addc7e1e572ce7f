#include "evtrelay/relay_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace evtrelay {

namespace {

sigset_t started_mask;
int asked_to_end = 0;
// The requests to end that evtrelay heeds: those neither ignored nor blocked when it was
// started. Whoever ignored one (nohup, a script's background job) or blocked it asked that
// it not end the program; SIGCHLD is always taken.
sigset_t heeded;

void on_broken_pipe(int) {
  // Nothing to record: the write that met the broken pipe reports EPIPE itself.
}

constexpr int end_requests[] = {SIGTERM, SIGHUP, SIGINT};

sigset_t relay_signals() {
  return heeded;
}

bool asks_to_end(int sig) {
  return sig == SIGTERM || sig == SIGHUP || sig == SIGINT;
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

}  // namespace

void survive_broken_outputs() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void hold_relay_signals() {
  sigprocmask(SIG_BLOCK, nullptr, &started_mask);
  sigemptyset(&heeded);
  sigaddset(&heeded, SIGCHLD);
  for (const int sig : end_requests) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    if (action.sa_handler != SIG_IGN && sigismember(&started_mask, sig) != 1)
      sigaddset(&heeded, sig);
  }
  // An ignored signal that is blocked would be kept pending rather than dropped, so only
  // the heeded ones are blocked; the others keep what they had at start, as do the
  // commands, which start with the mask and the ignored signals evtrelay was started with.
  sigprocmask(SIG_BLOCK, &heeded, nullptr);
  // An ignored SIGCHLD would reap the commands before evtrelay could wait for them.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
}

sigset_t command_signal_mask() {
  return started_mask;
}

int wait_relay_signal(const timespec* deadline) {
  const sigset_t set = relay_signals();
  for (;;) {
    timespec left{};
    if (deadline != nullptr) {
      const timespec t = now();
      left.tv_sec = deadline->tv_sec - t.tv_sec;
      left.tv_nsec = deadline->tv_nsec - t.tv_nsec;
      if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
      }
      if (left.tv_sec < 0)
        return 0;
    }
    const int sig = sigtimedwait(&set, nullptr, deadline != nullptr ? &left : nullptr);
    if (sig < 0 && errno == EAGAIN)
      return 0;
    if (sig < 0)
      continue;  // EINTR: a stop and continue, or a signal evtrelay does not hold
    if (asks_to_end(sig) && asked_to_end == 0)
      asked_to_end = sig;
    return sig;
  }
}

int termination_signal() {
  // A request that came while no command was waited for is still pending.
  sigset_t pending;
  if (asked_to_end == 0 && sigpending(&pending) == 0) {
    for (const int sig : end_requests) {
      if (sigismember(&heeded, sig) == 1 && sigismember(&pending, sig) == 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec zero{};
        if (sigtimedwait(&one, nullptr, &zero) == sig) {
          asked_to_end = sig;
          break;
        }
      }
    }
  }
  return asked_to_end;
}

void end_by_signal(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  // Not reached: the signal ends the process as soon as it is unblocked.
  _exit(128 + sig);
}

timespec deadline_after(int seconds) {
  timespec t = now();
  t.tv_sec += seconds;
  return t;
}

}  // namespace evtrelay
