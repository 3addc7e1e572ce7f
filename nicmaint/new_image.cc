#include "nicmaint/new_image.h"

#include <utility>

namespace {

std::vector<unsigned char>& kept_bytes() {
  static std::vector<unsigned char> bytes;
  return bytes;
}

}  // namespace

const std::vector<unsigned char>& new_image_bytes() {
  return kept_bytes();
}

void keep_new_image_bytes(std::vector<unsigned char> bytes) {
  kept_bytes() = std::move(bytes);
}
