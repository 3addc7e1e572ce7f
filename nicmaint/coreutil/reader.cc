#include "nicmaint/coreutil/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

unsigned char carry_buf[carry_size];
int carry_len = 0;

namespace {

// Takes whatever the utility has written so far, up to the room given; a burst of output
// thus costs one read. Returns 0 when the output has ended or the read failed. A read cut
// short by a signal is no end of the output, so it is made again.
int read_output(int fd, unsigned char* into, int room) {
  ssize_t n;
  do {
    n = read(fd, into, static_cast<size_t>(room));
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<int>(n) : 0;
}

bool starts_with_prompt_so_far(const char* prompt, int prompt_len) {
  const int n = carry_len < prompt_len ? carry_len : prompt_len;
  return memcmp(carry_buf, prompt, static_cast<size_t>(n)) == 0;
}

}  // namespace

int read_reply(int fd, char* dest, int max, const char* prompt) {
  const int prompt_len = static_cast<int>(strlen(prompt));

  // The prompt comes without a newline and may arrive in pieces: while the buffer holds
  // no more than a beginning of it, wait for the rest.
  while (carry_len < prompt_len && carry_len < carry_size &&
         starts_with_prompt_so_far(prompt, prompt_len)) {
    const int n = read_output(fd, carry_buf + carry_len, carry_size - carry_len);
    if (n == 0)
      break;
    carry_len += n;
  }

  int consumed = 0;
  int result = 0;
  if (carry_len >= prompt_len && memcmp(carry_buf, prompt, static_cast<size_t>(prompt_len)) == 0) {
    // The prompt is delivered whole, whatever max is.
    memcpy(dest, prompt, static_cast<size_t>(prompt_len));
    dest[prompt_len] = '\0';
    consumed = prompt_len;
    result = prompt_len;
  } else {
    // One line: up to its newline or NUL, at most max bytes. A line without its end yet
    // is waited for by refilling the buffer once all of it has been copied out, but only
    // while the limit leaves room: a unit that has reached it is delivered at once, so the
    // last character of a chunk is not held back until the utility writes again.
    int copied = 0;
    while (consumed < carry_len && carry_buf[consumed] != '\n' && carry_buf[consumed] != '\0' &&
           copied < max) {
      dest[copied++] = static_cast<char>(carry_buf[consumed++]);
      if (consumed == carry_len && copied < max) {
        carry_len = read_output(fd, carry_buf, carry_size);
        consumed = 0;
      }
    }
    if (consumed < carry_len && copied < max) {
      // The loop stopped at the newline or NUL that ends the line: it belongs to the unit.
      dest[copied++] = static_cast<char>(carry_buf[consumed++]);
    }
    dest[copied] = '\0';
    result = copied;
  }

  // Keep what was not delivered at the start; the rest of the buffer can never match.
  memmove(carry_buf, carry_buf + consumed, static_cast<size_t>(carry_len - consumed));
  carry_len -= consumed;
  memset(carry_buf + carry_len, 0xFF, static_cast<size_t>(carry_size - carry_len));
  return result;
}

void reset_reply_reader() {
  memset(carry_buf, 0, sizeof carry_buf);
  carry_len = 0;
}
