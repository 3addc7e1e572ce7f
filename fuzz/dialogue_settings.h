// The settings of a dialogue as the fuzz targets choose them from two bytes of the input.
#pragma once

#include <cstdint>
#include <cstring>

#include "nicmaint/settings.h"

// Bit 0 of mode chooses the diagnostics (the other bits give their batch mode and loop
// count, tests their test mask) or the firmware dialogue (bit 1 asks for a backup to
// backup_path, bit 2 for programming image_path). Returns whether the diagnostics were
// chosen.
inline bool choose_dialogue_settings(uint8_t mode, uint8_t tests, const char* backup_path,
                                     const char* image_path = "new.img") {
  reset_tool_settings();
  const bool diagnostics = (mode & 1) != 0;
  if (diagnostics) {
    tool_settings.test_mask = tests == 0 ? 1u : tests;
    tool_settings.batch_mode = (mode >> 1) % 4 == 3 ? -1 : (mode >> 1) % 4;
    tool_settings.loop_count = (mode & 8) != 0 ? -1 : 1 + (mode >> 4);
  } else {
    if ((mode & 2) != 0)
      strcpy(tool_settings.old_fw_path, backup_path);
    if ((mode & 4) != 0)
      strcpy(tool_settings.new_fw_path, image_path);
  }
  return diagnostics;
}
