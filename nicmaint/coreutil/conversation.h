// Small pieces of the conversation with the core utility that every dialogue uses.
#pragma once

#include <string_view>

// Size of the reply buffers: a unit of up to 2048 characters and its terminator.
inline constexpr int reply_buffer_size = 2048 + 1;

// Writes one command with a single write of its full length. The result is ignored:
// a utility that has gone away shows up as end of data on the next read.
void send_command(int cmd_fd, std::string_view command);

// Reads the utility's echo of a command just written (the command text without its
// newline, taken as the awaited prompt) and drops it.
void drop_echo(int reply_fd, std::string_view command);
