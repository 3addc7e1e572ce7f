#include "nicmaint/coreutil/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "nicmaint/interruption.h"

unsigned char carry_buf[carry_size];
int carry_start = 0;
int carry_len = 0;
int prompt_settle_ms = default_prompt_settle_ms;

namespace {

// The buffered bytes have stood for the settle time with nothing after them, or the output
// has ended behind them: prompt text at their end is the prompt.
bool carry_quiet = false;
bool carry_ended = false;

// Whether the next byte to deliver starts a line: the start of the output, or after a
// newline. The answer to a command (after the prompt) starts one too.
bool at_line_start = true;

int output_limit_ms = 0;
bool limit_passed = false;

long long now_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What a wait for more output found when nothing came in time.
constexpr int output_quiet = -1;

// Takes whatever the utility has written so far, up to the room given; a burst of output
// thus costs one read. Returns the number of bytes; 0 when the output has ended or the read
// failed, and when the run is to stop at once (the utility is then ended, and nothing it
// writes is waited for); output_quiet when nothing came within timeout_ms (-1: no bound).
// The wait lets interruptions in (see interruption.h); one that does not stop the run goes
// on waiting, for the time that is left.
int read_output(int fd, unsigned char* into, int room, int timeout_ms) {
  const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    if (stopping())
      return 0;
    int left = -1;
    if (timeout_ms >= 0) {
      const long long remaining = deadline - now_ms();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
    const wait_outcome waited = wait_for_output(fd, left);
    if (waited == wait_outcome::interrupted)
      continue;
    if (waited == wait_outcome::timed_out)
      return output_quiet;
    ssize_t n;
    do {
      n = read(fd, into, static_cast<size_t>(room));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
      continue;
    return n > 0 ? static_cast<int>(n) : 0;
  }
}

// Waits for output with nothing buffered, as long as the output time limit allows, and
// fills the buffer from its start. Returns false when the output has ended (or the limit
// passed).
bool refill(int fd) {
  carry_start = 0;
  carry_len = 0;
  if (carry_ended)
    return false;
  const int n = read_output(fd, carry_buf, carry_size, output_limit_ms > 0 ? output_limit_ms : -1);
  if (n == output_quiet)
    limit_passed = true;
  if (n <= 0) {
    carry_ended = true;
    return false;
  }
  carry_len = n;
  carry_quiet = false;
  return true;
}

// Waits up to the settle time for output behind what is buffered, and adds it there. The
// bytes kept are moved to the front first when the room behind them has run out. Returns
// whether more came; when none came (or the output ended) the buffer is quiet.
bool settle(int fd, int timeout_ms) {
  if (carry_quiet || carry_ended)
    return false;
  if (carry_start + carry_len == carry_size) {
    memmove(carry_buf, carry_buf + carry_start, static_cast<size_t>(carry_len));
    carry_start = 0;
  }
  const int end = carry_start + carry_len;
  const int n = read_output(fd, carry_buf + end, carry_size - end, timeout_ms);
  if (n > 0) {
    carry_len += n;
    return true;
  }
  if (n == 0)
    carry_ended = true;
  carry_quiet = true;
  return false;
}

// The first offset from which the rest of the buffer could be the awaited text, whole or
// begun: the buffer's tail equals the text or a beginning of it. carry_len when there is none.
int awaited_tail(const char* text, int text_len) {
  const unsigned char* from = carry_buf + carry_start;
  for (int at = carry_len > text_len ? carry_len - text_len : 0; at < carry_len; ++at) {
    if (memcmp(from + at, text, static_cast<size_t>(carry_len - at)) == 0)
      return at;
  }
  return carry_len;
}

void consume(int count) {
  carry_start += count;
  carry_len -= count;
}

}  // namespace

int read_reply(int fd, char* dest, int max, const char* prompt) {
  return read_reply_or(fd, dest, max, prompt, nullptr);
}

int read_reply_or(int fd, char* dest, int max, const char* prompt, const char* other) {
  const char* const awaited[2] = {prompt, other};
  int lengths[2] = {static_cast<int>(strlen(prompt)), 0};
  if (other != nullptr)
    lengths[1] = static_cast<int>(strlen(other));
  int copied = 0;

  while (copied < max) {
    if (carry_len == 0 && !refill(fd))
      break;
    const unsigned char* from = carry_buf + carry_start;
    int tail = carry_len;
    for (int i = 0; i < 2; ++i) {
      if (lengths[i] > 0) {
        const int at = awaited_tail(awaited[i], lengths[i]);
        if (at < tail)
          tail = at;
      }
    }
    const int span = carry_len < max - copied ? carry_len : max - copied;

    // A line ends at its newline or NUL, within the limit and before any tail that may be
    // an awaited text (which holds neither).
    int length = span < tail ? span : tail;
    bool line_end = false;
    if (const void* newline = memchr(from, '\n', static_cast<size_t>(length))) {
      length = static_cast<int>(static_cast<const unsigned char*>(newline) - from);
      line_end = true;
    }
    if (const void* nul = memchr(from, '\0', static_cast<size_t>(length))) {
      length = static_cast<int>(static_cast<const unsigned char*>(nul) - from);
      line_end = true;
    }
    memcpy(dest + copied, from, static_cast<size_t>(length));
    copied += length;
    consume(length);
    if (line_end) {
      // The newline or NUL that ends the line belongs to the unit.
      dest[copied++] = static_cast<char>(carry_buf[carry_start]);
      consume(1);
      break;
    }
    if (copied == max || carry_len == 0)
      continue;

    // What is left is a tail that may be awaited: it is only once nothing more follows.
    // At the start of a line that is a shorter wait: a utility pauses in the middle of a
    // line, after text that reads like its prompt, rather than right after a newline.
    const bool line_start = copied == 0 && at_line_start;
    if (settle(fd, line_start ? prompt_settle_ms / 4 : prompt_settle_ms))
      continue;
    int whole = -1;
    for (int i = 0; i < 2; ++i) {
      if (lengths[i] == carry_len &&
          memcmp(carry_buf + carry_start, awaited[i], static_cast<size_t>(carry_len)) == 0)
        whole = i;
    }
    if (whole >= 0) {
      // Text before it on its line is a unit of its own, delivered first.
      if (copied == 0) {
        memcpy(dest, awaited[whole], static_cast<size_t>(lengths[whole]));
        copied = lengths[whole];
        consume(lengths[whole]);
        if (carry_len == 0)
          carry_start = 0;
        dest[copied] = '\0';
        at_line_start = true;
        return copied;
      }
      break;
    }
    // A beginning of an awaited text with nothing after it is text, and ends the unit; what
    // does not fit the caller's limit is left for the next unit.
    const int rest = carry_len < max - copied ? carry_len : max - copied;
    memcpy(dest + copied, carry_buf + carry_start, static_cast<size_t>(rest));
    copied += rest;
    consume(rest);
    break;
  }
  dest[copied] = '\0';
  if (carry_len == 0)
    carry_start = 0;
  if (copied > 0)
    at_line_start = dest[copied - 1] == '\n';
  return copied;
}

bool take_echo(int fd, const char* echo) {
  const int echo_len = static_cast<int>(strlen(echo));
  // The echo may arrive in pieces: while the buffer holds no more than a beginning of it,
  // wait for the rest.
  for (;;) {
    const int n = carry_len < echo_len ? carry_len : echo_len;
    if (memcmp(carry_buf + carry_start, echo, static_cast<size_t>(n)) != 0)
      return false;
    if (carry_len >= echo_len)
      break;
    if (carry_ended)
      return false;
    if (carry_len == 0) {
      if (!refill(fd))
        return false;
      continue;
    }
    if (carry_start > 0) {
      memmove(carry_buf, carry_buf + carry_start, static_cast<size_t>(carry_len));
      carry_start = 0;
    }
    const int got = read_output(fd, carry_buf + carry_len, carry_size - carry_len,
                                output_limit_ms > 0 ? output_limit_ms : -1);
    if (got == output_quiet)
      limit_passed = true;
    if (got <= 0) {
      carry_ended = true;
      return false;
    }
    carry_len += got;
    carry_quiet = false;
  }
  consume(echo_len);
  if (carry_len == 0)
    carry_start = 0;
  at_line_start = false;
  return true;
}

void set_output_time_limit(int milliseconds) {
  output_limit_ms = milliseconds;
  limit_passed = false;
}

bool output_timed_out() {
  return limit_passed;
}

void reset_reply_reader() {
  memset(carry_buf, 0, sizeof carry_buf);
  carry_start = 0;
  carry_len = 0;
  carry_quiet = false;
  carry_ended = false;
  at_line_start = true;
  output_limit_ms = 0;
  limit_passed = false;
}
