// Interruptions of a run that holds the run lock: SIGINT, SIGQUIT, SIGTERM and SIGHUP are
// only recorded when they arrive, in the order they arrive; the flow looks at what came at
// its own points, so it never acts on one between a check and the step that follows it.
// SIGTERM and SIGHUP (a program or a lost connection asking) stop the conversation with the
// utility at once; a first SIGINT or SIGQUIT (a person) lets the step in progress end at its
// prompt, a second one stops it now. The programming of the flash is never cut short: there
// every interruption is only noted. The first signal that arrived is the one the run ends
// by. A signal ignored when nicmaint started stays ignored and is never recorded. The
// programs nicmaint starts are shielded from the signals aimed at nicmaint's own group, and
// no signal sent to that group before a child had a group of its own reaches the child.
#pragma once

#include <sys/types.h>

// From now on the four signals are recorded instead of ending the process (a signal that
// was ignored when nicmaint started stays ignored), a write to a standard output or error
// that has gone away fails instead of ending it, and standard output no longer blocks a run
// that was interrupted.
void note_interruptions();

// The first signal that arrived, or 0 while none came. Signals that arrived since the last
// look are noted first (and announced, see wait_for_output), so a step checked with it cannot
// follow an interruption that came before.
int interruption_noted();

// Whether the conversation with the core utility is to stop at once: after SIGTERM or
// SIGHUP, or a second interruption, outside the programming.
bool stopping();

// What the one wait for the utility's output found.
enum class wait_outcome { output_ready, interrupted, timed_out };

// Waits until fd has output (or has ended), an interruption arrives or the time is up. An
// interruption is noted, and told at once: during the programming that the update is being
// completed, else, for a first SIGINT or SIGQUIT, how to stop now. The same lines come wherever a
// signal is first noted during the conversation with the utility. timeout_ms bounds the wait (-1:
// no bound).
wait_outcome wait_for_output(int fd, int timeout_ms = -1);

// The conversation with the core utility, from its start to its end: a first SIGINT or
// SIGQUIT noted within it is answered with how to stop now.
void begin_conversation();
void end_conversation();

// The programming runs from the write of "seprg" to the prompt after it: interruptions
// there are only noted. shown is output just shown on standard output, so that the
// announcement (and any message) starts a line of its own.
void begin_programming();
void programming_output_shown(const char* shown);
void end_programming();
// Ends the line that programming output left open on standard output, if any, so that a
// message that follows stands on a line of its own.
void end_output_line();

// Waits for a child to end by itself for at most within_ms, hearing the signals: unless
// told otherwise, a stop (see stopping) ends the wait early. Returns whether the child has
// ended and been reaped; status receives its wait status when not null.
bool wait_for_child(pid_t child, int within_ms, int* status, bool stop_cuts_short = true);

// Ends a child's process group that has not ended by itself: SIGTERM, then SIGKILL when the
// group leader has not ended after the grace; reaped either way.
constexpr int termination_grace_ms = 3000;
void end_child(pid_t child);

// "SIGTERM" and the like for the four interruptions; nullptr for any other signal.
const char* interruption_name(int signal_number);

// The message that the run was interrupted, then the end by that signal: its default
// action restored and the signal raised, so that a calling shell sees the death by it.
[[noreturn]] void end_by_signal(int signal_number);

// In a child between fork and exec: a process group of its own, so that neither a
// terminal's signals nor a signal sent to nicmaint's group reach it; any of the four signals
// sent to nicmaint's group before that is discarded; then the signal mask and dispositions
// nicmaint started with; SIGTTIN and SIGTTOU ignored, so that a background group can write
// to the terminal (not for programs that may outlive nicmaint).
void shield_child();
void shield_lasting_child();

// In a child after shield_child: the four signals ignored for the program it runs, so that a
// supervisor that signals every process of nicmaint's control group (a service stop, a
// logout) cannot end it; exec keeps an ignore. Only SIGKILL ends it then.
void ignore_interruptions_in_child();

// In the parent right after fork: the same group change, so that it holds before the
// parent goes on, whichever of the two runs first.
void keep_child_shielded(int child_pid);
