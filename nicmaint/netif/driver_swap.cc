#include "nicmaint/netif/driver_swap.h"

// Placeholders until the driver swap lands.
int32_t driver_version_code(const char*) {
  return 0;
}
int prepare_driver() {
  return -1;
}
int swap_driver(const char*, const char*) {
  return -1;
}
int restart_network() {
  return -1;
}
