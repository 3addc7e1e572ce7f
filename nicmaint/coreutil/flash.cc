#include "nicmaint/coreutil/flash.h"

// Placeholder until the firmware dialogue lands.
int run_flash(int, int, const char*) {
  return -1;
}
