// The prompt-aware reader: the only reader of the core utility's output.
#pragma once

inline constexpr int carry_size = 2048;

// Output read from the pipe and not yet delivered: bytes [0, carry_len) are valid,
// every byte after them holds 0xFF once the first call has returned.
extern unsigned char carry_buf[carry_size];
extern int carry_len;

// Delivers the next reply unit into dest (max + 1 bytes, and at least the prompt's
// length + 1): the prompt exactly, or one line cut at max characters. Returns the number
// of characters delivered; 0 when the output has ended.
int read_reply(int fd, char* dest, int max, const char* prompt);

// Forgets everything buffered. One conversation per process needs no reset; tests and
// fuzzers that run many conversations in one process do.
void reset_reply_reader();
