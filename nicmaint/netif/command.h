// Running the module tools and the init scripts, and judging their outcome.
#pragma once

// Both run the child in a process group of its own, out of reach of the signals aimed at
// nicmaint (see shield_child), with the environment service(8) gives init scripts (the
// locale, TERM and the trusted part of PATH) and no descriptor of nicmaint's above 2.
//
// Runs a tool found through PATH with the given arguments (argv[0] is the tool's name,
// the list ends with nullptr), never through a shell, and waits for it. Only a tool that
// root can trust is taken, in a folder of PATH that root can trust (see trust.h); when
// there is none, a message says so and the result is -1. With
// discard_output its standard output and error go to /dev/null. Returns the wait status,
// or -1 when the tool could not be started or waited for.
int run_tool(const char* const* argv, bool discard_output);

// Runs one command line through the system shell, /bin/sh -c, as system() does; returns
// the wait status as system() would.
int run_shell(const char* command_line);

// A command failed unless it ended by itself with exit status 0: one that could not be
// started or waited for, one that exited with another status, and one that a signal ended
// (whatever is left in bits 8 to 15 of its wait status then) have all failed.
inline bool command_failed(int status) {
  return status == -1 || (status & 0x7f) != 0 || ((status >> 8) & 0xff) != 0;
}

// The signal that ended a command, by name ("SIGTERM", or "signal 7" for one without a
// common name), or null when no signal ended it. A command run through the shell by run_shell
// is seen as the shell reports it: exit status 128 + N for a command that signal N ended.
const char* ending_signal(int status, bool through_shell, char (&buffer)[32]);
