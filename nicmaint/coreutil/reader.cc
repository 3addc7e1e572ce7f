#include "nicmaint/coreutil/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nicmaint/interruption.h"

unsigned char carry_buf[carry_size];
int carry_start = 0;
int carry_len = 0;

namespace {

// Takes whatever the utility has written so far, up to the room given; a burst of output
// thus costs one read. Returns 0 when the output has ended or the read failed, and when the
// run is to stop at once: the utility is then ended, and nothing it writes is waited for.
// The wait lets interruptions in (see interruption.h); one that does not stop the run goes
// on waiting.
int read_output(int fd, unsigned char* into, int room) {
  for (;;) {
    if (stopping())
      return 0;
    if (wait_for_output(fd) == wait_outcome::interrupted)
      continue;
    ssize_t n;
    do {
      n = read(fd, into, static_cast<size_t>(room));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
      continue;
    return n > 0 ? static_cast<int>(n) : 0;
  }
}

// Compares only valid bytes: whatever lies beyond them is stale and never completes a prompt.
bool starts_with_prompt_so_far(const char* prompt, int prompt_len) {
  const int n = carry_len < prompt_len ? carry_len : prompt_len;
  return memcmp(carry_buf + carry_start, prompt, static_cast<size_t>(n)) == 0;
}

void consume(int count) {
  carry_start += count;
  carry_len -= count;
}

}  // namespace

int read_reply(int fd, char* dest, int max, const char* prompt) {
  const int prompt_len = static_cast<int>(strlen(prompt));

  // The prompt comes without a newline and may arrive in pieces: while the buffer holds
  // no more than a beginning of it, wait for the rest. That beginning is moved to the front
  // first (a few bytes, and rarely), so the read may fill the whole rest of the buffer.
  while (carry_len < prompt_len && carry_len < carry_size &&
         starts_with_prompt_so_far(prompt, prompt_len)) {
    if (carry_start > 0) {
      memmove(carry_buf, carry_buf + carry_start, static_cast<size_t>(carry_len));
      carry_start = 0;
    }
    const int n = read_output(fd, carry_buf + carry_len, carry_size - carry_len);
    if (n == 0)
      break;
    carry_len += n;
  }

  int result = 0;
  if (carry_len >= prompt_len &&
      memcmp(carry_buf + carry_start, prompt, static_cast<size_t>(prompt_len)) == 0) {
    // The prompt is delivered whole, whatever max is.
    memcpy(dest, prompt, static_cast<size_t>(prompt_len));
    dest[prompt_len] = '\0';
    consume(prompt_len);
    result = prompt_len;
  } else {
    // One line: up to its newline or NUL, at most max bytes. A line without its end yet
    // is waited for by refilling the buffer once all of it has been copied out, but only
    // while the limit leaves room: a unit that has reached it is delivered at once, so the
    // last character of a chunk is not held back until the utility writes again.
    int copied = 0;
    while (copied < max && carry_len > 0) {
      const unsigned char* from = carry_buf + carry_start;
      const int span = carry_len < max - copied ? carry_len : max - copied;
      int length = span;
      if (const void* newline = memchr(from, '\n', static_cast<size_t>(span)))
        length = static_cast<int>(static_cast<const unsigned char*>(newline) - from);
      if (const void* nul = memchr(from, '\0', static_cast<size_t>(length)))
        length = static_cast<int>(static_cast<const unsigned char*>(nul) - from);
      memcpy(dest + copied, from, static_cast<size_t>(length));
      copied += length;
      consume(length);
      if (length < span) {
        // Stopped at the newline or NUL that ends the line, within the limit: it belongs
        // to the unit.
        dest[copied++] = static_cast<char>(carry_buf[carry_start]);
        consume(1);
        break;
      }
      if (carry_len == 0 && copied < max) {
        carry_start = 0;
        carry_len = read_output(fd, carry_buf, carry_size);
      }
    }
    dest[copied] = '\0';
    result = copied;
  }

  // What was not delivered stays where it is for the next call; an empty buffer is filled
  // from its start again.
  if (carry_len == 0)
    carry_start = 0;
  return result;
}

void reset_reply_reader() {
  memset(carry_buf, 0, sizeof carry_buf);
  carry_start = 0;
  carry_len = 0;
}
