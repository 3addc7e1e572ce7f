// Takes a fuzzer's bytes apart: small numbers and texts from the front, the rest as a
// payload. Never reads past the end; an exhausted input yields zeros and empty texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class fuzz_input {
 public:
  fuzz_input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A text of at most max_len bytes, ended early by a NUL byte in the input.
  std::string text(size_t max_len) {
    std::string out;
    while (pos_ < size_ && out.size() < max_len) {
      uint8_t c = data_[pos_++];
      if (c == 0)
        break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }

  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};
