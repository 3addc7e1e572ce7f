// Interruptions of a run that holds the run lock: SIGINT, SIGQUIT, SIGTERM and SIGHUP are
// blocked everywhere and only let in by the one wait for the core utility's output, so the
// flow learns of them there at once, or at its own points, and never between a check and
// the step that follows it. SIGTERM and SIGHUP (a program or a lost connection asking) stop
// the conversation with the utility at once; a first SIGINT or SIGQUIT (a person) lets the
// step in progress end at its prompt, a second one stops it now. The programming of the
// flash is never cut short: there every interruption is only noted. The programs nicmaint
// starts are shielded from the signals aimed at nicmaint's own group.
#pragma once

// From now on the four signals are noted instead of ending the process (a signal that was
// ignored when nicmaint started stays ignored), and a write to a standard output or error
// that has gone away fails instead of ending it.
void note_interruptions();

// The first signal noted, or 0 while none came. Signals that arrived since the last look are
// noted first, so a step checked with it cannot follow an interruption that came before.
int interruption_noted();

// Whether the conversation with the core utility is to stop at once: after SIGTERM or
// SIGHUP, or a second interruption, outside the programming.
bool stopping();

// What the one wait for the utility's output found.
enum class wait_outcome { output_ready, interrupted, timed_out };

// Waits until fd has output (or has ended) or an interruption arrives, or timeout_ms have
// passed (-1: no bound); the only place where the four signals are let in. An interruption
// is noted, and told at once: during the programming that the update is being completed,
// else, for a first SIGINT or SIGQUIT, how to stop now.
wait_outcome wait_for_output(int fd, int timeout_ms = -1);

// The programming runs from the write of "seprg" to the prompt after it: interruptions
// there are only noted. shown is output just shown on standard output, so that the
// announcement starts a line of its own.
void begin_programming();
void programming_output_shown(const char* shown);
void end_programming();

// The message that the run was interrupted, then the end by that signal: its default
// action restored and the signal raised, so that a calling shell sees the death by it.
[[noreturn]] void end_by_signal(int signal_number);

// In a child between fork and exec: a process group of its own, so that neither a
// terminal's signals nor a signal sent to nicmaint's group reach it; the signal mask and
// dispositions nicmaint started with; SIGTTIN and SIGTTOU ignored, so that a background
// group can write to the terminal (not for programs that may outlive nicmaint).
void shield_child();
void shield_lasting_child();

// In the parent right after fork: the same group change, so that it holds before the
// parent goes on, whichever of the two runs first.
void keep_child_shielded(int child_pid);
