// Throughput of the two readers of outside input: the configuration tokenizer over a
// 1 MB configuration (MB/s), and the core utility reader over a pipe that a second thread
// keeps full of output lines (units/s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "evtrelay/config/tokenizer.h"
#include "nicmaint/coreutil/reader.h"

namespace {

// The configuration scripts/bench gives evtrelay: entries, comments and blank lines.
std::string megabyte_config() {
  const std::string block =
      "# Partition limits and dump paths\n"
      "MinProcessors = 2\n"
      "MinEntitledCapacity = 5\n"
      "\n"
      "ScanlogDumpPath = \"/var/log/scanlog\"\n"
      "PlatformDumpPath = /var/log/dump   # where dumps land\n";
  std::string text;
  while (text.size() < (1u << 20))
    text += block;
  return text;
}

void tokenizer(benchmark::State& state) {
  const std::string text = megabyte_config();
  std::array<char, evtrelay::token_size> tok{};
  std::int64_t tokens = 0;
  for (auto _ : state) {
    std::int32_t line_no = 1;
    evtrelay::scan_pos pos = evtrelay::scan_pos::at(text.data());
    for (;;) {
      pos = evtrelay::get_token(pos, text.data() + text.size(), tok, line_no);
      if (!pos.is_position())
        break;
      ++tokens;
    }
    benchmark::DoNotOptimize(tok.data());
    if (pos.is_null())
      state.SkipWithError("the tokenizer refused the configuration");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["tokens"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(tokenizer)->Unit(benchmark::kMillisecond);

// Reference: counting the words of the same text as wc -w does, in one pass.
void word_count(benchmark::State& state) {
  const std::string text = megabyte_config();
  std::int64_t words = 0;
  for (auto _ : state) {
    bool in_word = false;
    for (const char c : text) {
      const bool blank = c == ' ' || c == '\n' || c == '\t';
      words += !blank && !in_word;
      in_word = !blank;
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(word_count)->Unit(benchmark::kMillisecond);

// A pipe that a second thread keeps full of 100-byte output lines until its read end is
// closed.
class line_feeder {
 public:
  line_feeder() {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
      return;
    read_fd_ = fds[0];
    while (chunk_.size() < 65536 - 101)
      chunk_ += std::string(100, 'F') + "\n";
    writer_ = std::thread([this, fd = fds[1]] {
      while (write(fd, chunk_.data(), chunk_.size()) > 0) {
      }
      close(fd);
    });
  }
  ~line_feeder() {
    // Closing the read end makes the writer's next write fail, so it ends.
    if (read_fd_ >= 0)
      close(read_fd_);
    if (writer_.joinable())
      writer_.join();
  }
  line_feeder(const line_feeder&) = delete;
  line_feeder& operator=(const line_feeder&) = delete;

  int read_fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::string chunk_;
  std::thread writer_;
};

// One reply unit per iteration, read with the given max from a pipe that a second thread
// fills with 100-byte lines as fast as the reader takes them.
void reader(benchmark::State& state) {
  const int max = static_cast<int>(state.range(0));
  line_feeder feeder;
  if (feeder.read_fd() < 0) {
    state.SkipWithError("no pipe");
    return;
  }

  reset_reply_reader();
  char unit[2049];
  std::int64_t bytes = 0;
  for (auto _ : state)
    bytes += read_reply(feeder.read_fd(), unit, max, "0:>");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(reader)->Arg(2048)->Arg(1);

// Reference: the least a line reader must do over the same pipe, 2048-byte reads and a
// search for each line end, with nothing copied.
void line_split(benchmark::State& state) {
  line_feeder feeder;
  if (feeder.read_fd() < 0) {
    state.SkipWithError("no pipe");
    return;
  }
  char buf[2048];
  ssize_t len = 0, at = 0;
  for (auto _ : state) {
    const void* end = nullptr;
    while ((end = at < len ? memchr(buf + at, '\n', static_cast<size_t>(len - at)) : nullptr) ==
           nullptr) {
      len = read(feeder.read_fd(), buf, sizeof buf);
      at = 0;
    }
    at = static_cast<const char*>(end) - buf + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(line_split);

}  // namespace

BENCHMARK_MAIN();
