#include "nicmaint/coreutil/core_utility.h"

// Placeholder until the conversation lands.
int run_core_utility(int) {
  return -1;
}
