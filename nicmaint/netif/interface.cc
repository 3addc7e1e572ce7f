// Kernel side of the interface handling: driver queries, snapshots, write-back and the
// scan of the kernel's interface list.
#include "nicmaint/netif/interface.h"

#include <linux/sockios.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nicmaint/netif/ip_socket.h"
#include "nicmaint/settings.h"

struct ethtool_drvinfo cur_drvinfo;

namespace {

// Holds the kernel's interface list open for the scan and closes it on every path.
class proc_file {
 public:
  explicit proc_file(const char* path) : file_(fopen(path, "r")) {}
  ~proc_file() {
    if (file_ != nullptr)
      fclose(file_);
  }
  proc_file(const proc_file&) = delete;
  proc_file& operator=(const proc_file&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// The address items of a snapshot, in the order they are read and written back.
struct address_item {
  unsigned long get_command;
  unsigned long set_command;
  int32_t if_record::*present;
  struct sockaddr if_record::*value;
};

constexpr address_item address_items[] = {
    {SIOCGIFADDR, SIOCSIFADDR, &if_record::has_addr, &if_record::addr},
    {SIOCGIFBRDADDR, SIOCSIFBRDADDR, &if_record::has_broadaddr, &if_record::broadaddr},
    {SIOCGIFNETMASK, SIOCSIFNETMASK, &if_record::has_netmask, &if_record::netmask},
    {SIOCGIFHWADDR, SIOCSIFHWADDR, &if_record::has_hwaddr, &if_record::hwaddr},
};

bool is_candidate_driver(const struct ethtool_drvinfo& info) {
  return strncmp(info.driver, "vel7100", sizeof info.driver) == 0 ||
         strncmp(info.driver, "tg3", sizeof info.driver) == 0;
}

}  // namespace

int get_driver_info(const char* name, struct ethtool_drvinfo* info) {
  const ip_socket sock;
  if (!sock.is_open()) {
    emit_msg("Opening IP socket failed. Cannot get %s status.\n", name);
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  set_request_name(&ifr, name);
  ifr.ifr_data = reinterpret_cast<char*>(info);
  info->cmd = ETHTOOL_GDRVINFO;
  if (!sock.request(SIOCETHTOOL, &ifr)) {
    emit_msg("Network interface %s does not exist.\n", name);
    return -1;
  }
  return 0;
}

int snapshot_interface(const char* name, if_record* record) {
  const ip_socket sock;
  if (!sock.is_open()) {
    emit_msg("Opening IP socket failed. Cannot get %s status.\n", name);
    return -1;
  }
  if_record* const keep_next = record->next;
  memset(record, 0, sizeof *record);
  record->next = keep_next;  // the link is not part of the payload
  copy_if_name(record->name, name);

  int result = 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  set_request_name(&ifr, record->name);
  if (sock.request(SIOCGIFFLAGS, &ifr)) {
    record->flags = static_cast<uint16_t>(ifr.ifr_flags);
  } else {
    emit_msg("Network interface %s does not exist.\n", record->name);
    result = -1;
  }
  for (const address_item& item : address_items) {
    set_request_name(&ifr, record->name);
    if (sock.request(item.get_command, &ifr)) {
      memcpy(&(record->*item.value), &ifr.ifr_addr, sizeof(struct sockaddr));
      record->*item.present = 1;
    } else {
      record->*item.present = 0;
    }
  }
  return result;
}

int apply_interface(const if_record* record) {
  const ip_socket sock;
  if (!sock.is_open()) {
    emit_msg("Opening IP socket failed.\n");
    return -1;
  }
  int result = 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  set_request_name(&ifr, record->name);
  ifr.ifr_flags = static_cast<short>(record->flags);
  if (!sock.request(SIOCSIFFLAGS, &ifr)) {
    emit_msg("Network interface %s does not exist.\n", record->name);
    result = -1;
  }
  // Flags go first: a down record takes the interface down before its addresses return.
  for (const address_item& item : address_items) {
    if (record->*item.present != 1)
      continue;
    set_request_name(&ifr, record->name);
    memcpy(&ifr.ifr_addr, &(record->*item.value), sizeof(struct sockaddr));
    if (!sock.request(item.set_command, &ifr))
      result = -1;
  }
  return result;
}

int scan_interfaces(if_list* list) {
  const proc_file dev("/proc/net/dev");
  if (dev.get() == nullptr) {
    emit_msg("Open /proc/net/dev failed. Cannot get network state.\n");
    return -1;
  }
  {
    const ip_socket probe;
    if (!probe.is_open()) {
      emit_msg("Opening IP socket failed.\n");
      return -1;
    }
  }

  char line[text_buffer_size];
  // The first two lines are the table's headings.
  for (int heading = 0; heading < 2; ++heading) {
    if (fgets(line, sizeof line, dev.get()) == nullptr)
      return 1;
  }

  long contiguous_top = -1;
  long last_number = -1;
  struct ethtool_drvinfo info;
  if_record payload;
  while (fgets(line, sizeof line, dev.get()) != nullptr) {
    const char* cursor = line;
    while (*cursor == ' ')
      ++cursor;
    char name[if_name_size] = {};
    for (int i = 0; i < if_name_size - 1 && cursor[i] != '\0' && cursor[i] != ':'; ++i)
      name[i] = cursor[i];
    if (strncmp(name, "eth", 3) != 0)
      continue;

    const long number = strtol(name + 3, nullptr, 10);
    // The numbering is followed for every eth interface, whatever drives it.
    if (number == contiguous_top + 1)
      contiguous_top = number;

    memset(&info, 0, sizeof info);
    if (get_driver_info(name, &info) < 0)
      continue;
    if (!is_candidate_driver(info))
      continue;

    memset(&payload, 0, sizeof payload);
    // A snapshot that cannot open its socket still files the interface under its name.
    copy_if_name(payload.name, name);
    snapshot_interface(name, &payload);
    insert_if_record(list, name, &payload);
    last_number = number;
  }
  return contiguous_top >= last_number ? 1 : 0;
}
