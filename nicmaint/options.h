// The command line of nicmaint: ":b:d:g:hl:n:o:p:t:" and one interface name.
#pragma once

// Reads the whole command line into tool_settings, writing one message per problem.
// Returns 0 when it was valid, -1 when it had at least one error. Never stops early.
int parse_options(int argc, char** argv, int diag_enabled);

// The usage text, on standard output only.
void print_usage(int diag_enabled, const char* program_name);
