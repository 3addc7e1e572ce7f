#include "nicmaint/netif/interface.h"

// Placeholders until the interface handling lands.
struct ethtool_drvinfo cur_drvinfo;

int get_driver_info(const char*, struct ethtool_drvinfo*) {
  return -1;
}
int snapshot_interface(const char*, if_record*) {
  return -1;
}
int apply_interface(const if_record*) {
  return -1;
}
int scan_interfaces(if_list*) {
  return -1;
}
if_record* insert_if_record(if_list*, const char*, const if_record*) {
  return nullptr;
}
int compare_if_names(const char*, const char*) {
  return 0;
}
int find_interface(if_list, const char*, if_record**) {
  return -1;
}
void free_if_list(if_list* list) {
  *list = nullptr;
}
