// The reader over real pipes. A writer thread sends the utility's output in chosen chunks
// and waits until each chunk has been taken from the pipe, so every chunk is one read.

#include "nicmaint/coreutil/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

// The test binary is linked with --wrap=read, so every read the reader makes is counted.
std::atomic<int> read_calls{0};
extern "C" ssize_t __real_read(int fd, void* buf, size_t n);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  ++read_calls;
  return __real_read(fd, buf, n);
}

namespace {

constexpr int test_settle_ms = 200;

class output_pipe {
 public:
  output_pipe() {
    EXPECT_EQ(pipe(fds_), 0);
    reset_reply_reader();
    read_calls = 0;
    // The writer's chunks follow each other within a few milliseconds; a prompt that stands
    // alone is taken after this settle time.
    prompt_settle_ms = test_settle_ms;
  }
  ~output_pipe() {
    prompt_settle_ms = default_prompt_settle_ms;
    if (writer_.joinable())
      writer_.join();
    end_output();
    close(fds_[0]);
  }
  int reply_fd() const { return fds_[0]; }

  // Writes the chunk with one write; the reader finds it in the pipe when it next reads.
  void put_chunk(const std::string& chunk) {
    EXPECT_EQ(write(fds_[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  // Writes the chunk and waits until a reader has taken it from the pipe.
  void write_chunk(const std::string& chunk) {
    put_chunk(chunk);
    int pending = 1;
    while (ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void end_output() {
    if (fds_[1] >= 0)
      close(fds_[1]);
    fds_[1] = -1;
  }
  void write_in_background(std::vector<std::string> chunks, bool then_end) {
    writer_ = std::thread([this, chunks = std::move(chunks), then_end] {
      for (const auto& chunk : chunks)
        write_chunk(chunk);
      if (then_end)
        end_output();
    });
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

struct expected_unit {
  int max;
  std::string prompt;
  std::string text;  // the delivered text up to its terminator
  int result;
};

struct reader_case {
  const char* name;
  std::vector<std::string> chunks;
  bool output_ends;  // the writer closes its end after the last chunk
  std::vector<expected_unit> units;
  int reads;  // read calls for all the units; -1 when not counted
};

std::string nul_line() {
  return std::string("ab\0cd\n0:>", 9);
}

const std::string long_line(2048, 'x');

const std::vector<reader_case> reader_cases = {
    {"prompt one byte per write", {"0", ":", ">"}, false, {{2048, "0:>", "0:>", 3}}, 3},
    {"line and prompt in one write",
     {"Flash directory\n0:>"},
     false,
     {{2048, "0:>", "Flash directory\n", 16}, {2048, "0:>", "0:>", 3}},
     1},
    {"a line starting 10 while 1:> is awaited",
     {"1", "0 loops done\n1:>"},
     false,
     {{2048, "1:>", "10 loops done\n", 14}, {2048, "1:>", "1:>", 3}},
     2},
    {"a beginning of the prompt that turns into a line",
     {"0:", "x\n0:>"},
     false,
     {{2048, "0:>", "0:x\n", 4}, {2048, "0:>", "0:>", 3}},
     2},
    {"the prompt text inside a line is no prompt",
     {"x0:>\n0:>"},
     false,
     {{2048, "0:>", "x0:>\n", 5}, {2048, "0:>", "0:>", 3}},
     1},
    {"a line of 2048 characters with max 2048",
     {long_line + "\n0:>"},
     false,
     {{2048, "0:>", long_line, 2048}, {2048, "0:>", "\n", 1}, {2048, "0:>", "0:>", 3}},
     2},
    {"a line waited for across chunks",
     {"Loop ", "1", "2\n"},
     false,
     {{2048, "0:>", "Loop 12\n", 8}},
     3},
    {"max 1 delivers bytes and the prompt whole, served from one read",
     {"ab\n0:>"},
     false,
     {{1, "0:>", "a", 1}, {1, "0:>", "b", 1}, {1, "0:>", "\n", 1}, {1, "0:>", "0:>", 3}},
     1},
    {"a NUL byte ends a unit and counts",
     {nul_line()},
     false,
     {{2048, "0:>", "ab", 3}, {2048, "0:>", "cd\n", 3}, {2048, "0:>", "0:>", 3}},
     1},
    {"a partial last line, then end of data again and again",
     {"partial"},
     true,
     {{2048, "0:>", "partial", 7}, {2048, "0:>", "", 0}, {2048, "0:>", "", 0}},
     -1},
    {"no output at all", {}, true, {{2048, "0:>", "", 0}, {1, "0:>", "", 0}}, -1},
    {"a prompt cut short by the end of data",
     {"0:"},
     true,
     {{2048, "0:>", "0:", 2}, {2048, "0:>", "", 0}},
     -1},
    // An awaited text is the prompt only where nothing follows it.
    {"the text of a command followed by more is a line",
     {"dev 3\n3:>"},
     false,
     {{2048, "dev 3", "dev 3\n", 6}, {2048, "3:>", "3:>", 3}},
     1},
    {"the prompt after text on its line",
     {"Erase error 5", "0:>"},
     false,
     {{2048, "0:>", "Erase error 5", 13}, {2048, "0:>", "0:>", 3}},
     2},
    {"the prompt after text on its line, in one write",
     {"Cannot read flash directory0:>"},
     false,
     {{2048, "0:>", "Cannot read flash directory", 27}, {2048, "0:>", "0:>", 3}},
     1},
    {"prompt text followed by more on its line is text",
     {"sector 12, status 0:>", " ok\n0:>"},
     false,
     {{2048, "0:>", "sector 12, status 0:> ok\n", 25}, {2048, "0:>", "0:>", 3}},
     2},
    {"prompt text at a line start followed by more is text",
     {"0:>", "seprg new.img\n0:>"},
     false,
     {{2048, "0:>", "0:>seprg new.img\n", 17}, {2048, "0:>", "0:>", 3}},
     2},
    {"prompt text inside a line and more in the same write is text",
     {"Verifying sector 0:>7f failed\nError: bad\n0:>"},
     false,
     {{2048, "0:>", "Verifying sector 0:>7f failed\n", 30},
      {2048, "0:>", "Error: bad\n", 11},
      {2048, "0:>", "0:>", 3}},
     1},
    {"a long line cut at max, then the prompt on its line",
     {std::string(3000, 'x') + "0:>"},
     false,
     {{2048, "0:>", std::string(2048, 'x'), 2048},
      {2048, "0:>", std::string(952, 'x'), 952},
      {2048, "0:>", "0:>", 3}},
     2},
    {"max 1 after text: the prompt is whole once it stands alone",
     {"ab0:", ">"},
     false,
     {{1, "0:>", "a", 1}, {1, "0:>", "b", 1}, {1, "0:>", "0:>", 3}},
     2},
    // The '>' of the first read stays in the buffer behind the "0:" of the second: a stale
    // byte must not complete the prompt.
    {"a stale byte never completes a prompt",
     {"1234>\n", "x\n0:", "y\n"},
     false,
     {{2048, "0:>", "1234>\n", 6}, {2048, "0:>", "x\n", 2}, {2048, "0:>", "0:y\n", 4}},
     3},
    {"a prompt begun behind a line waits at the front of the buffer",
     {std::string(2046, 'a') + "\n0", ":>"},
     false,
     {{2048, "0:>", std::string(2046, 'a') + "\n", 2047}, {2048, "0:>", "0:>", 3}},
     2},
    {"a burst of output costs one read",
     {"Test memtest\nLoop 1\nLoop 2\n** Error 7 at 0x100\nLoop 3\ndone\n0:>"},
     false,
     {{2048, "0:>", "Test memtest\n", 13},
      {2048, "0:>", "Loop 1\n", 7},
      {2048, "0:>", "Loop 2\n", 7},
      {2048, "0:>", "** Error 7 at 0x100\n", 20},
      {2048, "0:>", "Loop 3\n", 7},
      {2048, "0:>", "done\n", 5},
      {2048, "0:>", "0:>", 3}},
     1},
};

class reader_table : public ::testing::TestWithParam<reader_case> {};

TEST_P(reader_table, delivers_units) {
  const reader_case& c = GetParam();
  output_pipe output;
  output.write_in_background(c.chunks, c.output_ends);
  for (size_t i = 0; i < c.units.size(); ++i) {
    const expected_unit& u = c.units[i];
    char dest[2048 + 1];
    const int result = read_reply(output.reply_fd(), dest, u.max, u.prompt.c_str());
    EXPECT_EQ(result, u.result) << "unit " << i;
    EXPECT_EQ(std::string(dest), u.text) << "unit " << i;
    // Whatever was not delivered lies within the buffer.
    ASSERT_GE(carry_start, 0);
    ASSERT_GE(carry_len, 0);
    ASSERT_LE(carry_start + carry_len, carry_size);
  }
  if (c.reads >= 0) {
    EXPECT_EQ(read_calls, c.reads);
  }
}

std::string case_name(const ::testing::TestParamInfo<reader_case>& param) {
  std::string name;
  for (const char* p = param.param.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(units, reader_table, ::testing::ValuesIn(reader_cases), case_name);

// With max 1 a unit is complete after one byte, so the last byte of a chunk is delivered at
// once instead of waiting for the next chunk. The pipe does not block here: a read the
// reader should not make shows in the count (and as a failed read) instead of hanging.
TEST(reader, last_byte_of_a_chunk_is_delivered_without_waiting) {
  struct step {
    const char* chunk;  // written before the units are read; nullptr ends the output
    std::vector<std::string> units;
    int reads;  // read calls so far
  };
  const step steps[] = {
      {"ab", {"a", "b"}, 1},
      {" 20%", {" ", "2", "0", "%"}, 2},
      {"c\n0:>", {"c", "\n", "0:>"}, 3},
      {"xy", {"x", "y"}, 4},
      {nullptr, {""}, 5},
  };
  output_pipe output;
  ASSERT_EQ(fcntl(output.reply_fd(), F_SETFL, O_NONBLOCK), 0);
  for (const step& s : steps) {
    SCOPED_TRACE(s.chunk == nullptr ? "end of output" : s.chunk);
    if (s.chunk != nullptr)
      output.put_chunk(s.chunk);
    else
      output.end_output();
    for (const std::string& expected : s.units) {
      char dest[4];
      EXPECT_EQ(read_reply(output.reply_fd(), dest, 1, "0:>"), static_cast<int>(expected.size()));
      EXPECT_EQ(std::string(dest), expected);
    }
    EXPECT_EQ(read_calls, s.reads);
  }
}

// The buffer keeps what a read brought beyond the unit delivered: the echo taken leaves the
// rest for the next call.
TEST(reader, undelivered_output_stays_for_the_next_call) {
  output_pipe output;
  output.put_chunk("dir\nFlash directory\n");
  char dest[2048 + 1];
  EXPECT_TRUE(take_echo(output.reply_fd(), "dir"));
  EXPECT_EQ(carry_len, 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(carry_buf + carry_start), 17),
            "\nFlash directory\n");
  EXPECT_EQ(read_reply(output.reply_fd(), dest, 2048, "0:>"), 1);
  EXPECT_EQ(read_reply(output.reply_fd(), dest, 2048, "0:>"), 16);
  EXPECT_STREQ(dest, "Flash directory\n");
  EXPECT_EQ(read_calls, 1);
}

// Output that does not begin with the echo is left whole, to be read (and shown) as units.
TEST(reader, output_without_the_echo_is_left_as_it_is) {
  struct row {
    std::vector<std::string> chunks;
    bool taken;
    std::string next_unit;
  };
  const row rows[] = {
      {{"seprg new.img\nErasing\n"}, true, "\n"},
      {{"se", "prg new.img\n"}, true, "\n"},
      {{"Erasing flash\n"}, false, "Erasing flash\n"},
      {{"se", "nd error\n"}, false, "send error\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.chunks[0]);
    output_pipe output;
    output.write_in_background(r.chunks, false);
    EXPECT_EQ(take_echo(output.reply_fd(), "seprg new.img"), r.taken);
    char dest[2048 + 1];
    read_reply(output.reply_fd(), dest, 2048, "0:>");
    EXPECT_EQ(std::string(dest), r.next_unit);
  }
}

// A question the utility waits after is a unit of its own, like the prompt; the prompt still
// is one when the question does not come.
TEST(reader, a_second_awaited_text) {
  const char question[] = "b.img exists, overwrite?";
  struct row {
    std::string chunk;
    std::string unit;
  };
  const row rows[] = {
      {"b.img exists, overwrite?", question},
      {"1:>", "1:>"},
      {"b.img exists, overwrite? (y/n)\n1:>", "b.img exists, overwrite? (y/n)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.chunk);
    output_pipe output;
    output.put_chunk(r.chunk);
    char dest[2048 + 1];
    read_reply_or(output.reply_fd(), dest, 2048, "1:>", question);
    EXPECT_EQ(std::string(dest), r.unit);
  }
}

// While the output time limit is set, a utility that writes nothing at all is given up on:
// the read ends as the output would, and says why. Output that comes in time resets nothing
// but the wait.
TEST(reader, a_silent_utility_is_given_up_on_after_the_time_limit) {
  output_pipe output;
  output.put_chunk("Writing flash\n");
  set_output_time_limit(300);
  char dest[2048 + 1];
  EXPECT_EQ(read_reply(output.reply_fd(), dest, 1, "0:>"), 1);
  EXPECT_FALSE(output_timed_out());
  // The rest of the line is there; then nothing more comes.
  for (int i = 1; i < 14; ++i)
    ASSERT_EQ(read_reply(output.reply_fd(), dest, 1, "0:>"), 1);
  EXPECT_EQ(read_reply(output.reply_fd(), dest, 1, "0:>"), 0);
  EXPECT_TRUE(output_timed_out());
  set_output_time_limit(0);
  EXPECT_FALSE(output_timed_out());
}

// A signal that interrupts the reader's wait is no end of the output, and no interruption
// of the run either: nothing is told.
TEST(reader, interrupted_read_goes_on_waiting) {
  struct sigaction interrupt = {};
  interrupt.sa_handler = [](int) {};
  interrupt.sa_flags = 0;  // no SA_RESTART: the blocked wait returns EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &interrupt, &previous), 0);

  output_pipe output;
  std::thread writer([&output] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    output.put_chunk("after the signal\n");
  });
  struct itimerval once = {{0, 0}, {0, 50 * 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
  char dest[2048 + 1];
  testing::internal::CaptureStderr();
  const int n = read_reply(output.reply_fd(), dest, 2048, "0:>");
  const std::string told = testing::internal::GetCapturedStderr();
  writer.join();
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(n, 17);
  EXPECT_STREQ(dest, "after the signal\n");
  EXPECT_EQ(told, "");
  // The wait took the signal; the read came only once the output was there.
  EXPECT_EQ(read_calls, 1);
}

}  // namespace
