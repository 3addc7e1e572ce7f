// Test helper: a text placed so that its last byte is the last byte before a page that
// cannot be touched, so any read at or past its end faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace evtrelay::testing {

class guarded_text {
 public:
  explicit guarded_text(std::string_view text) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t pages = (text.size() + page_ - 1) / page_ + 1;
    size_ = pages * page_;
    base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED)
      throw std::runtime_error("mmap failed");
    char* guard = static_cast<char*>(base_) + size_ - page_;
    if (mprotect(guard, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
    begin_ = guard - text.size();
    if (!text.empty())
      std::memcpy(begin_, text.data(), text.size());
    end_ = guard;
  }
  ~guarded_text() { munmap(base_, size_); }
  guarded_text(const guarded_text&) = delete;
  guarded_text& operator=(const guarded_text&) = delete;

  const char* begin() const { return begin_; }
  const char* end() const { return end_; }

 private:
  std::size_t page_ = 0;
  std::size_t size_ = 0;
  void* base_ = nullptr;
  char* begin_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace evtrelay::testing
