// The diagnostics dialogue: runs the selected tests and reports their errors.
#pragma once

// Returns 0 when no test reported an error, -1 otherwise.
int run_diagnostics(int cmd_fd, int reply_fd, const char* prompt);
