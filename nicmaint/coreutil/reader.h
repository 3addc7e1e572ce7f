// The prompt-aware reader: the only reader of the core utility's output.
//
// The utility writes its prompt without a newline and then waits for a command, so the
// prompt is the text that stands at the end of its output while nothing more comes: prompt
// text followed by more output is plain text, wherever it stands (at the start of the output,
// after a newline, or after other text on the same line). Prompt text at the end of what has
// arrived is taken as the prompt only once nothing more has followed within the settle time.
// The units delivered are thus a function of the bytes alone, however they are cut into
// writes, as long as no pause between two writes of the utility reaches the settle time.
#pragma once

inline constexpr int carry_size = 2048;

// How long prompt text at the end of the output must stand alone before it counts as the
// prompt: one second after other text on its line, so that a utility that pauses in the
// middle of a line, after text that reads like its prompt, is not taken to be waiting; a
// quarter of that where the text starts a line (the start of the output, after a newline),
// where a utility that is not waiting has no reason to pause.
inline constexpr int default_prompt_settle_ms = 1000;
extern int prompt_settle_ms;

// Output read from the pipe and not yet delivered: the carry_len bytes from carry_start
// on. Bytes outside them are stale and never take part in recognising a prompt. A unit
// delivered only moves the start; the buffer is filled from its beginning once it is
// empty, or behind a tail that may be the prompt moved there.
extern unsigned char carry_buf[carry_size];
extern int carry_start;
extern int carry_len;

// Delivers the next reply unit into dest (max + 1 bytes, and at least the prompt's
// length + 1): the prompt exactly, or one line cut at max characters, or the text before
// the prompt on the prompt's line. Returns the number of characters delivered; 0 when the
// output has ended (or the output time limit passed, see below).
int read_reply(int fd, char* dest, int max, const char* prompt);

// The same, with a second text that the utility may wait after (a question it asks): either
// is delivered as a unit of its own once it stands alone at the end of the output.
int read_reply_or(int fd, char* dest, int max, const char* prompt, const char* other);

// Takes the echo of a command just written (its text without the newline) when the output
// begins with it, and returns true; otherwise leaves the output as it is, to be read as
// units, and returns false. The echo's newline stays behind as the next unit.
bool take_echo(int fd, const char* echo);

// While set (above 0), a wait for output that sees nothing at all for that many
// milliseconds gives up: the read ends as if the output had ended, and output_timed_out()
// says so until the limit is set again. 0 waits without limit.
void set_output_time_limit(int milliseconds);
bool output_timed_out();

// Forgets everything buffered. One conversation per process needs no reset; tests and
// fuzzers that run many conversations in one process do.
void reset_reply_reader();
