// Interruptions of a run that has begun to change the machine: SIGINT, SIGQUIT, SIGTERM
// and SIGHUP are only recorded, and the flow acts on them where stopping is safe. The
// programs nicmaint starts are shielded from the signals aimed at nicmaint's own group.
#pragma once

// From now on the four signals are recorded instead of ending the process, and a write to
// a standard output or error that has gone away fails instead of ending it.
void note_interruptions();

// The first signal recorded, or 0 while none came.
int interruption_noted();

// Once per run, when an interruption came while the flash is being programmed: tells
// that the update goes on to its end.
void announce_update_completion();

// The message that the run was interrupted, then the end by that signal: its default
// action restored and the signal raised, so that a calling shell sees the death by it.
[[noreturn]] void end_by_signal(int signal_number);

// In a child between fork and exec: a process group of its own, so that neither a
// terminal's signals nor a signal sent to nicmaint's group reach it, and the signal
// settings that nicmaint made for itself taken back.
void shield_child();

// In the parent right after fork: the same group change, so that it holds before the
// parent goes on, whichever of the two runs first.
void keep_child_shielded(int child_pid);
