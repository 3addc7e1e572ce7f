// The simulated flash of the adapter: one image file. Its directory lies at the start of
// the image as fixed records, so programming a new image changes the listing too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velcli {

struct dir_entry {
  std::string name;  // at most 9 characters
  uint32_t start = 0;
  uint32_t length = 0;
  std::string version;  // at most 13 characters
};

// Record layout: name (10 bytes, NUL padded), start and length (4 bytes each, most
// significant first), version (14 bytes, NUL padded). A record whose name is empty ends it.
inline constexpr size_t record_size = 32;
inline constexpr size_t directory_records = 16;
inline constexpr uint32_t default_flash_size = 0x20000;

class flash_image {
 public:
  // Reads the image; a missing one is made with the default directory and contents.
  explicit flash_image(std::string path);

  std::vector<dir_entry> directory() const;
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  // The first n bytes; past the end of the flash, erased bytes (0xFF).
  std::string first_bytes(uint32_t n) const;
  // Replaces the contents by the image; the flash keeps its size. False when it cannot be
  // stored.
  bool program(const std::string& image);

 private:
  bool store() const;
  std::string path_;
  std::string bytes_;
};

std::string encode_directory(const std::vector<dir_entry>& entries);
std::vector<dir_entry> default_directory();

}  // namespace velcli
