// The prompt-aware reader: the only reader of the core utility's output.
#pragma once

inline constexpr int carry_size = 2048;

// Output read from the pipe and not yet delivered: the carry_len bytes from carry_start
// on. Bytes outside them are stale and never take part in recognising a prompt. A unit
// delivered only moves the start; the buffer is filled from its beginning once it is
// empty, or behind a beginning of the prompt moved there.
extern unsigned char carry_buf[carry_size];
extern int carry_start;
extern int carry_len;

// Delivers the next reply unit into dest (max + 1 bytes, and at least the prompt's
// length + 1): the prompt exactly, or one line cut at max characters. Returns the number
// of characters delivered; 0 when the output has ended.
int read_reply(int fd, char* dest, int max, const char* prompt);

// Forgets everything buffered. One conversation per process needs no reset; tests and
// fuzzers that run many conversations in one process do.
void reset_reply_reader();
