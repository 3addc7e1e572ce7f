// The command line of nicmaint: ":b:d:g:hl:n:o:p:t:" and one interface name.
#pragma once

// Reads the whole command line into tool_settings, writing one message per problem.
// Returns 0 when it was valid, -1 when it had at least one error. Never stops early.
int parse_options(int argc, char** argv, int diag_enabled);

// The usage text, on standard output only.
void print_usage(int diag_enabled, const char* program_name);

// What an administrator's first --help or --version asks for.
enum class long_request { none, help, version };

// Looks for an argument --help or --version where getopt would see an option (not an
// option's argument, nor after "--"), before anything else is read; the first one counts.
// argv is left as it is.
long_request find_long_request(int argc, char** argv);

// Takes every --json out of argv where getopt would see an option (the rules of
// find_long_request: a whole word, not an option's argument, not after "--"), so that the rest
// reads as it would without it; argc shrinks and argv[argc] stays null. Returns whether one
// was there.
bool take_json_request(int& argc, char** argv);

// "nicmaint (velnic-tools) 1.0.0" on standard output: the version the package carries.
void print_version();
