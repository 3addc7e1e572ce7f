// The ordered interface list: shorter names first, equal lengths in byte order, so that
// eth2 comes before eth10 as the core utility counts its devices.
#include <net/if.h>

#include <cstring>
#include <new>

#include "nicmaint/netif/interface.h"
#include "nicmaint/netif/ip_socket.h"
#include "nicmaint/settings.h"

int compare_if_names(const char* a, const char* b) {
  const size_t length_a = strlen(a);
  const size_t length_b = strlen(b);
  if (length_a != length_b)
    return length_a < length_b ? -1 : 1;
  return strcmp(a, b);
}

if_record* insert_if_record(if_list* list, const char* name, const if_record* payload) {
  if_record* passed = nullptr;
  if_record* current = *list;
  while (current != nullptr && compare_if_names(name, current->name) > 0) {
    passed = current;
    current = current->next;
  }
  if (current != nullptr && strcmp(current->name, name) == 0)
    return nullptr;

  if_record* const record = new (std::nothrow) if_record(*payload);
  if (record == nullptr) {
    emit_msg("Out of memory. Network interface %s is left out.\n", name);
    return nullptr;
  }
  // Filed under the name the walk used, so the order holds whatever the payload says.
  copy_if_name(record->name, name);
  if (passed == nullptr) {
    record->next = *list;
    *list = record;
  } else {
    record->next = passed->next;
    passed->next = record;
  }
  return record;
}

int find_interface(if_list list, const char* name, if_record** found) {
  int up_before = 0;
  if_record* current = list;
  while (current != nullptr && compare_if_names(name, current->name) > 0) {
    if ((current->flags & IFF_UP) != 0)
      ++up_before;
    current = current->next;
  }
  if (current == nullptr || strcmp(current->name, name) != 0)
    return -1;
  *found = current;
  return up_before;
}

void free_if_list(if_list* list) {
  if_record* current = *list;
  while (current != nullptr) {
    if_record* const next = current->next;
    delete current;
    current = next;
  }
  *list = nullptr;
}
