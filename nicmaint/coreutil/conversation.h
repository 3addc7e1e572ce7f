// Small pieces of the conversation with the core utility that every dialogue uses.
#pragma once

#include <string_view>

// The longest line the dialogues take as one unit, and their reply buffers: a unit of up to
// 2048 characters and its terminator.
inline constexpr int reply_max = 2048;
inline constexpr int reply_buffer_size = reply_max + 1;

// Writes one command with a single write of its full length. The result is ignored:
// a utility that has gone away shows up as end of data on the next read.
void send_command(int cmd_fd, std::string_view command);

// Drops the utility's echo of a command just written (the command text without its
// newline) when the output begins with it. The echo's newline is left as the next unit.
// Returns whether the echo came: otherwise the utility's output is not where the dialogue
// expects it, and that output is left to be read as units.
bool drop_echo(int reply_fd, std::string_view command);

// Reads units until the awaited prompt comes, starting with the unit last read, which may
// be the prompt already. Returns false when the output ended first.
bool wait_for_prompt(int reply_fd, char* unit, const char* prompt);

// Shows a unit as plain text and flushes standard output. n is what read_reply returned for
// it, so the unit is not measured again; a NUL that ended it is not shown.
void show_unit(const char* unit, int n);

// Whether a unit begins with the whole of a text.
bool begins_with(const char* unit, const char* text);
