#include "nicmaint/coreutil/diagnostics.h"

// Placeholder until the diagnostics dialogue lands.
int run_diagnostics(int, int, const char*) {
  return -1;
}
