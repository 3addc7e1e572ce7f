// The -n image, taken once by the pre-flight checks through the descriptor they checked, so
// that what is later compared with the flash is the image that was checked, whatever
// happens to the file afterwards.
#pragma once

#include <cstddef>
#include <vector>

// The largest image read; a flash image is a few megabytes at most.
inline constexpr size_t largest_new_image = size_t{64} << 20;

// The -n image as read at pre-flight, through the descriptor that was checked.
const std::vector<unsigned char>& new_image_bytes();

// Replaces the bytes kept (the pre-flight checks; tests).
void keep_new_image_bytes(std::vector<unsigned char> bytes);
