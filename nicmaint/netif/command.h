// Running the module tools and the init scripts, and judging their outcome.
#pragma once

// Runs a tool found through PATH with the given arguments (argv[0] is the tool's name,
// the list ends with nullptr), never through a shell, and waits for it. With
// discard_output its standard output and error go to /dev/null. Returns the wait status,
// or -1 when the tool could not be started or waited for.
int run_tool(const char* const* argv, bool discard_output);

// Runs one command line through the system shell; returns what system() returns.
int run_shell(const char* command_line);

// A command failed when it could not be started or waited for, or when its exit status
// (bits 8 to 15 of the wait status) is not zero. A death by signal is not a failure.
inline bool command_failed(int status) {
  return status == -1 || ((status >> 8) & 0xff) != 0;
}
