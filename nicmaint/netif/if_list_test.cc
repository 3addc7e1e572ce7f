/*
 * Checks the sorted interface list through its public functions, on records built in memory and
 * without touching the kernel. The tests that need a filled list build it in an owned_list, whose
 * destructor frees it, and feed it payloads from payload_for. The expected numbers of
 * find_interface rest on the order that insert_if_record keeps, so a broken comparison shows up in
 * the later tests too.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "nicmaint/netif/interface.h"

namespace {

// The record starts as zeros, so next is null and the sixteenth byte of the name stays a
// terminator even when strncpy fills the other fifteen.
if_record payload_for(const char* name, bool up) {
  if_record payload;
  memset(&payload, 0, sizeof payload);
  strncpy(payload.name, name, if_name_size - 1);
  payload.flags = up ? IFF_UP : 0;
  return payload;
}

std::vector<std::string> names_of(if_list list) {
  std::vector<std::string> names;
  for (const if_record* record = list; record != nullptr; record = record->next)
    names.emplace_back(record->name);
  return names;
}

// Frees the list at the end of each test, whatever the test found.
struct owned_list {
  if_list head = nullptr;
  ~owned_list() { free_if_list(&head); }
  // The payload dies on return, which works because the insertion copies it. The result is
  // dropped, so a refused duplicate passes silently here.
  void add(const char* name, bool up = false) {
    const if_record payload = payload_for(name, up);
    insert_if_record(&head, name, &payload);
  }
};

// strcmp promises only the sign of its result, so the tests compare signs and not values.
int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(CompareIfNames, ShorterFirstThenByteOrder) {
  struct {
    const char* a;
    const char* b;
    int order;
  } const cases[] = {
      {"eth2", "eth10", -1}, {"eth10", "eth9", 1},   {"eth0", "eth1", -1}, {"eth1", "eth1", 0},
      {"eth1", "eth0", 1},   {"", "eth0", -1},       {"", "", 0},          {"lo", "eth0", -1},
      {"ethA", "etha", -1},  {"eth\xe9", "eth1", 1},  // bytes above 127 sort high, whatever char's
                                                      // signedness
  };
  // eth10 against eth9 gives 1 because five characters lose to four, although '1' sorts before
  // '9'. Each pair is also tried swapped, since an order that disagreed with itself would misplace
  // records.
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_if_names(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_if_names(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(InsertIfRecord, KeepsTheOrderWhateverTheInsertionOrder) {
  owned_list list;
  // This sequence inserts into an empty list, before the head, between two records and after the
  // tail.
  for (const char* name : {"eth10", "eth2", "eth9", "eth0", "eth11", "eth1"})
    list.add(name);
  EXPECT_EQ(names_of(list.head),
            (std::vector<std::string>{"eth0", "eth1", "eth2", "eth9", "eth10", "eth11"}));
}

TEST(InsertIfRecord, RefusesADuplicateAndKeepsTheFirst) {
  owned_list list;
  list.add("eth0");
  list.add("eth1", true);
  list.add("eth2");

  // The duplicates hit the head, the middle and the tail. All are down, so a replaced eth1 would
  // lose its up bit.
  for (const char* name : {"eth0", "eth1", "eth2"}) {
    const if_record other = payload_for(name, false);
    EXPECT_EQ(insert_if_record(&list.head, name, &other), nullptr) << name;
  }
  EXPECT_EQ(names_of(list.head), (std::vector<std::string>{"eth0", "eth1", "eth2"}));
  EXPECT_EQ(list.head->next->flags, IFF_UP);  // the first record of eth1 stays
}

TEST(InsertIfRecord, CopiesTheWholePayload) {
  owned_list list;
  if_record payload = payload_for("eth3", true);
  payload.has_netmask = 1;
  payload.netmask.sa_family = AF_INET;
  memset(payload.netmask.sa_data, 0xA5, sizeof payload.netmask.sa_data);
  payload.next = &payload;  // a stale link in the payload must not leak into the list

  const if_record* const record = insert_if_record(&list.head, "eth3", &payload);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, &payload);
  EXPECT_EQ(record->next, nullptr);
  EXPECT_EQ(record->has_netmask, 1);
  EXPECT_EQ(memcmp(&record->netmask, &payload.netmask, sizeof payload.netmask), 0);
  EXPECT_EQ(record->flags, IFF_UP);
}

TEST(FindInterface, EmptyListFindsNothing) {
  // Only the address of this record matters: a miss must leave the caller's pointer as it was.
  if_record sentinel;
  if_record* found = &sentinel;
  EXPECT_EQ(find_interface(nullptr, "eth0", &found), -1);
  EXPECT_EQ(found, &sentinel);
}

TEST(FindInterface, CountsOnlyUpInterfacesThatSortBefore) {
  owned_list list;
  list.add("eth0", false);
  list.add("eth1", true);
  list.add("eth2", false);
  list.add("eth3", true);
  list.add("eth10", true);

  struct {
    const char* name;
    int number;
  } const cases[] = {
      {"eth0", 0},                 // first, down
      {"eth1", 0},                 // its own up bit does not count
      {"eth2", 1},                 // eth0 down, eth1 up
      {"eth3", 1},  {"eth10", 2},  // sorts after eth3
      {"eth4", -1}, {"eth", -1},  {"eth100", -1}, {"lo", -1},
  };
  // The search for eth4 passes four names and counts two up interfaces before it stops at eth10,
  // yet the result must be -1 and not that count.
  for (const auto& c : cases) {
    if_record* found = nullptr;
    EXPECT_EQ(find_interface(list.head, c.name, &found), c.number) << c.name;
    if (c.number >= 0) {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_STREQ(found->name, c.name);
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
  }
}

TEST(FindInterface, FirstIsZeroWhetherUpOrNot) {
  for (const bool up : {false, true}) {
    owned_list list;
    list.add("eth5", up);
    list.add("eth6", true);
    if_record* found = nullptr;
    EXPECT_EQ(find_interface(list.head, "eth5", &found), 0);
    EXPECT_EQ(found, list.head);
  }
}

// Run under the address sanitizer this also shows that every record is released.
TEST(FreeIfList, ReleasesEveryRecordAndEmptiesTheList) {
  // An empty list may be freed, and the head is null again afterwards.
  if_list list = nullptr;
  free_if_list(&list);
  EXPECT_EQ(list, nullptr);
  for (const char* name : {"eth1", "eth0", "eth2"}) {
    const if_record payload = payload_for(name, true);
    ASSERT_NE(insert_if_record(&list, name, &payload), nullptr);
  }
  free_if_list(&list);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
