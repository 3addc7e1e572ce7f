// Feeds bytes into a real pipe from a second thread, in chunks of sizes the fuzzer chose,
// so that the reader sees the same partial reads a slow utility causes.
#pragma once

#include <unistd.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class pipe_feeder {
 public:
  // chunk_seed picks the chunk sizes; the write end is closed after the last byte.
  pipe_feeder(const uint8_t* data, size_t size, uint8_t chunk_seed) : bytes_(data, data + size) {
    // A dialogue may stop reading before the last byte (no test after one with an error);
    // the writer's next write must then fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
      return;
    read_fd_ = fds[0];
    int write_fd = fds[1];
    writer_ = std::thread([this, write_fd, chunk_seed] {
      size_t pos = 0;
      unsigned state = chunk_seed;
      while (pos < bytes_.size()) {
        state = state * 1103515245u + 12345u;
        size_t chunk =
            chunk_seed == 0 ? bytes_.size() - pos : 1 + (state >> 16) % (chunk_seed * 8u);
        if (chunk > bytes_.size() - pos)
          chunk = bytes_.size() - pos;
        ssize_t n = write(write_fd, bytes_.data() + pos, chunk);
        if (n <= 0)
          break;
        pos += static_cast<size_t>(n);
      }
      close(write_fd);
    });
  }
  ~pipe_feeder() {
    // Closing the read end first lets a writer blocked on a full pipe finish.
    if (read_fd_ >= 0)
      close(read_fd_);
    if (writer_.joinable())
      writer_.join();
  }
  pipe_feeder(const pipe_feeder&) = delete;
  pipe_feeder& operator=(const pipe_feeder&) = delete;

  int read_fd() const { return read_fd_; }

 private:
  std::vector<uint8_t> bytes_;
  int read_fd_ = -1;
  std::thread writer_;
};
