// The signals of the forwarder: broken standard outputs never end it, and while the
// notification commands run, their ends and a request to end evtrelay itself are taken one
// at a time by the one wait for a command (no handler runs then).
#pragma once

#include <csignal>
#include <ctime>

namespace evtrelay {

// A standard output or error that nobody reads gives write errors instead of SIGPIPE. A
// handler rather than an ignore, so that every command still starts with the default.
void survive_broken_outputs();

// From here on SIGCHLD, and those of SIGTERM, SIGHUP and SIGINT that were neither ignored
// nor blocked when evtrelay started, wait to be taken by wait_relay_signal. The others keep
// their start state for the whole run: an ignored one stays ignored, a blocked one stays
// blocked, and neither ends evtrelay.
void hold_relay_signals();

// The signal mask evtrelay was started with, for the commands it starts.
sigset_t command_signal_mask();

// The next held signal, or 0 when none came before the deadline (CLOCK_MONOTONIC; none
// waits without end). A request to end is remembered for termination_signal.
int wait_relay_signal(const timespec* deadline);

// SIGTERM, SIGHUP or SIGINT when evtrelay has been asked to end by one it heeds, else 0.
int termination_signal();

// Ends evtrelay by that signal, as it would have ended without holding it.
[[noreturn]] void end_by_signal(int sig);

// The monotonic time seconds from now.
timespec deadline_after(int seconds);

}  // namespace evtrelay
