// The firmware dialogue: listing, backup and programming of the adapter's flash.
#pragma once

#include <cstdint>

int run_flash(int cmd_fd, int reply_fd, const char* prompt);

// After a run stopped during the backup, once the utility has ended: what it saved is put
// aside under a name that says it is partial, and the run says where the earlier backup is.
void settle_stopped_backup();

// How long the programming may go without any output from the utility before it counts as
// hung: ten minutes, far beyond the longest pause of an erase or a write.
inline constexpr int default_programming_limit_s = 600;
extern int programming_limit_s;

// What the firmware dialogue found out about the flash, for whoever reports on the run.
struct flash_outcome {
  // "seprg" was written: from here on the flash may have been changed.
  bool programming_started = false;
  // The flash was read back after the programming: 1 it holds the image, 0 it does not (or
  // it could not be read back), -1 not checked (--no-verify, or no programming that came
  // back to its prompt).
  int verified = -1;
  // The programming was cut short (the utility hung or its output ended) or the flash does
  // not hold the image: it may hold part of one.
  bool flash_may_be_partial = false;
  // The utility wrote nothing for programming_limit_s during the programming; it is to be
  // ended, not quit.
  bool programming_hung = false;
};
const flash_outcome& last_flash_outcome();
// Back to "nothing programmed", at the start of each conversation.
void reset_flash_outcome();

// Two hexadecimal numbers of a listing entry, as "%x%x" reads them; false when either is
// missing. A number beyond 32 bits stays visible instead of wrapping.
bool read_two_hex(const char* text, uint64_t& start, uint64_t& length);
