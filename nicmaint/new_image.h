// The image named by -n, read once before anything is changed: what is programmed is
// compared with these bytes, never with what the path may hold later.
#pragma once

#include <vector>

// Reads the -n image (a regular file, at most 2 GB and one byte) into memory; called by the
// pre-flight checks. Returns false, having said why, when it cannot be read.
bool take_new_image();

// The -n image as read at pre-flight, through the descriptor that was checked.
const std::vector<unsigned char>& new_image_bytes();
