// SHA-256 of a byte string, written out in lower-case hexadecimal: the fingerprint the run
// report gives of a backup and of an image, comparable with sha256sum's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class sha256 {
 public:
  sha256();
  void add(const unsigned char* data, size_t length);
  // The 64 hexadecimal digits of everything added; the object is spent afterwards.
  std::string hex_digest();

 private:
  void compress(const unsigned char* block);

  uint32_t state_[8];
  unsigned char block_[64];
  size_t filled_ = 0;
  uint64_t total_ = 0;  // bytes added
};

// The digest of the file at path and its length; false when it cannot be read whole.
bool sha256_of_file(const char* path, std::string& digest, uint64_t& length);
