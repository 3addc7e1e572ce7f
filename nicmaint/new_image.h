// The image named by -n, read once before anything is changed: what is programmed is
// compared with these bytes, never with what the path may hold later.
#pragma once

#include <cstddef>
#include <vector>

// The largest -n image the pre-flight checks read; a flash image is a few megabytes.
inline constexpr size_t largest_new_image = size_t{64} << 20;

// Reads the -n image (a regular file, at most 2 GB and one byte) into memory; called by the
// pre-flight checks. Returns false, having said why, when it cannot be read.
bool take_new_image();

// The -n image as read at pre-flight, through the descriptor that was checked.
const std::vector<unsigned char>& new_image_bytes();

// Keeps bytes that the pre-flight checks read through the descriptor they checked, as the
// image of the present -n path.
void keep_new_image_bytes(std::vector<unsigned char> bytes);
