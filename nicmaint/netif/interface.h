// Snapshots of the candidate network interfaces, their write-back, and the ordered
// interface list that gives the core utility's device numbers.
#pragma once

#include <linux/ethtool.h>
#include <sys/socket.h>

#include <cstdint>

inline constexpr int if_name_size = 16;

struct if_record {
  char name[if_name_size];  // at most 15 significant characters
  int32_t has_addr;
  int32_t has_broadaddr;
  int32_t has_netmask;
  int32_t has_hwaddr;
  struct sockaddr addr;  // opaque 16 bytes, as the kernel gave them
  struct sockaddr broadaddr;
  struct sockaddr netmask;
  struct sockaddr hwaddr;  // family = hardware type, data = station address
  uint16_t flags;          // ifr_flags; bit 0 is IFF_UP
  if_record* next;
};

// Head of the list, or nullptr when empty. Sorted by compare_if_names, names unique.
using if_list = if_record*;

// The driver information of the target interface, filled by prepare_driver.
extern struct ethtool_drvinfo cur_drvinfo;

int get_driver_info(const char* name, struct ethtool_drvinfo* info);
int snapshot_interface(const char* name, if_record* record);
int apply_interface(const if_record* record);
int scan_interfaces(if_list* list);
if_record* insert_if_record(if_list* list, const char* name, const if_record* payload);
int compare_if_names(const char* a, const char* b);
int find_interface(if_list list, const char* name, if_record** found);
void free_if_list(if_list* list);
