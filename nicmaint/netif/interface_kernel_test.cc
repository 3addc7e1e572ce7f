// Snapshots, write-back, driver queries and the interface scan on real tap devices inside
// the simulated machine.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nicmaint/netif/interface.h"
#include "nicmaint/testing/kernel_test_machine.h"

namespace {

// Each test starts with no simulated drivers and removes its own devices at the end, so names such
// as eth0 can be used again by the next test. A line in the drivers file gives an interface name,
// its driver and a version.
class KernelInterfaces : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_MACHINE();
    set_machine_file("drivers", "");
  }
  // GoogleTest runs TearDown even after SetUp has skipped or failed, hence the check of the
  // machine before its file is written. The redirection hides only the text of a failed deletion;
  // the exit status is still asserted, so made_ must not name a device that is already gone.
  void TearDown() override {
    for (const std::string& name : made_)
      run("ip link del dev " + name + " 2>/dev/null");
    if (machine_missing().empty())
      set_machine_file("drivers", "");
  }

  // A failed assertion leaves only this function. The test is marked as failed, but its caller
  // carries on with the next step.
  static void run(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }
  // options: "up", "addr A/N", "brd B", "hw MAC", as the scenario format spells them.
  void make_tap(const std::string& name, bool up, const std::string& addr = "",
                const std::string& brd = "+", const std::string& hw = "") {
    run("ip tuntap add dev " + name + " mode tap");
    // Recorded straight after creation, so that the device is deleted even if a later step fails.
    made_.push_back(name);
    if (!hw.empty())
      run("ip link set dev " + name + " address " + hw);
    if (!addr.empty())
      run("ip addr add " + addr + " broadcast " + brd + " dev " + name);
    if (up)
      run("ip link set dev " + name + " up");
  }

  std::vector<std::string> made_;
};

// The bytes are copied into a sockaddr_in instead of being read through a cast pointer, which
// would break the aliasing rules.
std::string ipv4_of(const struct sockaddr& address) {
  struct sockaddr_in in;
  memcpy(&in, &address, sizeof in);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return text;
}

TEST_F(KernelInterfaces, SnapshotTakesFlagsAndEveryAddress) {
  make_tap("eth0", true, "10.1.2.3/24", "10.1.2.127", "02:00:00:00:00:01");
  if_record record;
  // The filler makes a field that the snapshot forgets to write stand out. The link is set apart
  // because snapshot_interface preserves it.
  memset(&record, 0xEE, sizeof record);
  record.next = nullptr;
  ASSERT_EQ(snapshot_interface("eth0", &record), 0);
  EXPECT_STREQ(record.name, "eth0");
  EXPECT_NE(record.flags & IFF_UP, 0);
  EXPECT_NE(record.flags & IFF_BROADCAST, 0);
  EXPECT_EQ(record.has_addr, 1);
  EXPECT_EQ(record.has_broadaddr, 1);
  EXPECT_EQ(record.has_netmask, 1);
  EXPECT_EQ(record.has_hwaddr, 1);
  EXPECT_EQ(ipv4_of(record.addr), "10.1.2.3");
  EXPECT_EQ(ipv4_of(record.broadaddr), "10.1.2.127");
  EXPECT_EQ(ipv4_of(record.netmask), "255.255.255.0");
  EXPECT_EQ(record.hwaddr.sa_family, ARPHRD_ETHER);
  const unsigned char mac[] = {0x02, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(memcmp(record.hwaddr.sa_data, mac, sizeof mac), 0);
}

TEST_F(KernelInterfaces, ApplyPutsBackWhatTheSnapshotTook) {
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    make_tap("eth0", up, "172.16.5.9/12", "172.31.0.255", "02:00:00:00:00:07");
    const std::string link = link_view("eth0");
    const std::string addr = addr_view("eth0");
    if_record record = {};
    ASSERT_EQ(snapshot_interface("eth0", &record), 0);

    // Everything the snapshot holds is changed behind its back.
    run("ip addr flush dev eth0");
    // The link goes to the opposite state, so the two rounds prove that apply_interface can both
    // raise and lower it.
    run(std::string("ip link set dev eth0 ") + (up ? "down" : "up"));
    run("ip link set dev eth0 address 02:00:00:00:00:ff");
    // Without this check the test could pass although nothing had been changed.
    ASSERT_NE(link_view("eth0"), link);

    EXPECT_EQ(apply_interface(&record), 0);
    EXPECT_EQ(link_view("eth0"), link);
    EXPECT_EQ(addr_view("eth0"), addr);
    // The second round creates eth0 again, so the device has to go now, and made_ is emptied to
    // keep TearDown from deleting it twice.
    run("ip link del dev eth0");
    made_.clear();
  }
}

// The way a driver swap and a down target use a record: flip the up bit, apply, put it
// back; a later apply restores the state the snapshot took.
TEST_F(KernelInterfaces, ATemporaryFlagChangeIsUndoneByTheNextApply) {
  make_tap("eth1", false, "10.9.0.1/16", "+", "02:00:00:00:00:02");
  const std::string link = link_view("eth1");
  const std::string addr = addr_view("eth1");
  if_record record = {};
  ASSERT_EQ(snapshot_interface("eth1", &record), 0);

  record.flags |= IFF_UP;
  ASSERT_EQ(apply_interface(&record), 0);
  // Only the record changes here. The kernel still has the interface up, as the next check shows,
  // until the second apply.
  record.flags &= static_cast<uint16_t>(~IFF_UP);
  EXPECT_NE(link_view("eth1").find(",UP>"), std::string::npos);
  EXPECT_EQ(addr_view("eth1"), addr);

  ASSERT_EQ(apply_interface(&record), 0);
  EXPECT_EQ(link_view("eth1"), link);
  EXPECT_EQ(addr_view("eth1"), addr);
}

// A failed address query only leaves its has_ field at 0 and does not fail the snapshot. The
// write-back then skips those three items and sends just the flags and the hardware address.
TEST_F(KernelInterfaces, AnInterfaceWithoutAddressesHasOnlyItsHardwareAddress) {
  make_tap("eth0", false);
  if_record record = {};
  ASSERT_EQ(snapshot_interface("eth0", &record), 0);
  EXPECT_EQ(record.has_addr, 0);
  EXPECT_EQ(record.has_broadaddr, 0);
  EXPECT_EQ(record.has_netmask, 0);
  EXPECT_EQ(record.has_hwaddr, 1);
  EXPECT_EQ(apply_interface(&record), 0);
}

TEST_F(KernelInterfaces, AMissingInterfaceIsReported) {
  if_record record;
  memset(&record, 0xEE, sizeof record);
  // Every request fails for eth9, but only the flags request prints a message, so exactly one line
  // is expected.
  testing::internal::CaptureStderr();
  EXPECT_EQ(snapshot_interface("eth9", &record), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network interface eth9 does not exist.\n");
  EXPECT_STREQ(record.name, "eth9");
  EXPECT_EQ(record.flags, 0);
  // Each field is 0 or 1 after a snapshot, so a sum of 0 means that none is set.
  EXPECT_EQ(record.has_addr + record.has_broadaddr + record.has_netmask + record.has_hwaddr, 0);

  record.flags = IFF_UP;
  // Marking an address present makes apply_interface try that write as well. It fails without a
  // message of its own, so the output is still one line.
  record.has_addr = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply_interface(&record), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network interface eth9 does not exist.\n");
}

TEST_F(KernelInterfaces, ANameIsCutToFifteenCharacters) {
  // Fifteen characters are the longest interface name Linux accepts. The nineteen characters asked
  // for below must be cut to reach this device.
  make_tap("eth0123456789ab", true);
  if_record record = {};
  ASSERT_EQ(snapshot_interface("eth0123456789abcdef", &record), 0);
  EXPECT_STREQ(record.name, "eth0123456789ab");
  EXPECT_NE(record.flags & IFF_UP, 0);
}

TEST_F(KernelInterfaces, TheDriverQueryAsksTheKernel) {
  make_tap("eth0", false);
  // The device is really a tap, whose own driver answers "tun", so vel7100 can only come from this
  // entry.
  set_machine_file("drivers", "eth0 vel7100 7.1.12\n");

  struct ethtool_drvinfo info = {};
  ASSERT_EQ(get_driver_info("eth0", &info), 0);
  EXPECT_STREQ(info.driver, "vel7100");
  EXPECT_STREQ(info.version, "7.1.12");

  testing::internal::CaptureStderr();
  EXPECT_EQ(get_driver_info("eth5", &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Network interface eth5 does not exist.\n");
}

// Whether the ethtool request reaches the kernel at all: a user-mode emulator that does
// not translate it answers ENOSYS, which the kernel itself never gives for it.
bool ethtool_request_reaches_kernel(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known, so the answer is true: the test then runs and shows the
  // failure instead of being skipped.
  if (fd < 0)
    return true;
  struct ethtool_drvinfo info = {};
  info.cmd = ETHTOOL_GDRVINFO;
  struct ifreq ifr = {};
  memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  // errno counts only when ioctl has failed, and it is read before close can overwrite it.
  const bool reached = ioctl(fd, SIOCETHTOOL, &ifr) == 0 || errno != ENOSYS;
  close(fd);
  return reached;
}

TEST_F(KernelInterfaces, AnInterfaceTheMachineDoesNotSimulateIsAnsweredByTheKernel) {
  make_tap("eth0", false);
  make_tap("eth1", false);
  // eth1 is left out on purpose, so that its query has to go past the simulated entries.
  set_machine_file("drivers", "eth0 vel7100 7.1.12\n");
  if (!ethtool_request_reaches_kernel("eth1"))
    GTEST_SKIP() << "the ethtool driver query (SIOCETHTOOL) fails with ENOSYS before reaching "
                    "the kernel: this user-mode emulator does not translate it";

  struct ethtool_drvinfo info = {};
  ASSERT_EQ(get_driver_info("eth1", &info), 0);
  EXPECT_STREQ(info.driver, "tun");
}

struct tap_spec {
  const char* name;
  const char* driver;  // "-" for the kernel's own tun driver
  bool up;
};

// A result of 1 means that the numbers counted up from eth0 reach the candidate listed last, and 0
// that they do not. The list holds the expected names in sorted order, not in the order of taps.
struct scan_case {
  const char* title;
  std::vector<tap_spec> taps;  // in the order the kernel lists them
  int result;
  std::vector<std::string> list;
};

TEST_F(KernelInterfaces, TheScanFilesCandidatesAndChecksTheNumbering) {
  // With eth1 alone the count never leaves -1, which is below 1, so the result is 0. With eth1
  // before eth0, both candidates, eth1 is not counted, but eth0 then sets both the count and the
  // last number to 0, giving 1. Without a candidate the last number stays -1, so the result is 1.
  // The long name reads as 123456789, far above the count of 0.
  const scan_case cases[] = {
      {"two adapters", {{"eth0", "tg3", true}, {"eth1", "vel7100", false}}, 1, {"eth0", "eth1"}},
      {"another driver's eth0 counts for the numbering",
       {{"eth0", "e1000", true}, {"eth1", "vel7100", true}},
       1,
       {"eth1"}},
      {"no eth0", {{"eth1", "tg3", true}}, 0, {"eth1"}},
      {"eth1 listed before another driver's eth0",
       {{"eth1", "tg3", true}, {"eth0", "e1000", true}},
       0,
       {"eth1"}},
      // Only the number of the candidate listed last is held against the numbering.
      {"eth1 listed before eth0, both adapters",
       {{"eth1", "tg3", true}, {"eth0", "tg3", true}},
       1,
       {"eth0", "eth1"}},
      {"a gap", {{"eth0", "tg3", true}, {"eth2", "tg3", true}}, 0, {"eth0", "eth2"}},
      {"a gap filled by another driver",
       {{"eth0", "tg3", true}, {"eth1", "-", true}, {"eth2", "tg3", true}},
       1,
       {"eth0", "eth2"}},
      {"no candidate", {{"eth0", "-", true}, {"eth1", "e1000", false}}, 1, {}},
      {"names not starting with eth",
       {{"vel0", "vel7100", true}, {"Eth1", "tg3", true}, {"eth0", "tg3", false}},
       1,
       {"eth0"}},
      {"names sort by length",
       {{"eth0", "tg3", true},
        {"eth1", "tg3", true},
        {"eth2", "tg3", true},
        {"eth3", "tg3", true},
        {"eth4", "tg3", true},
        {"eth5", "tg3", true},
        {"eth6", "tg3", true},
        {"eth7", "tg3", true},
        {"eth8", "tg3", true},
        {"eth9", "tg3", true},
        {"eth10", "tg3", true}},
       1,
       {"eth0", "eth1", "eth2", "eth3", "eth4", "eth5", "eth6", "eth7", "eth8", "eth9", "eth10"}},
      {"a long name",
       {{"eth0", "tg3", true}, {"eth0123456789ab", "tg3", true}},
       0,
       {"eth0", "eth0123456789ab"}},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string drivers;
    for (const tap_spec& tap : c.taps) {
      make_tap(tap.name, tap.up);
      // A tap marked "-" gets no entry, so its query is answered with "tun" and the scan does not
      // file it.
      if (std::string(tap.driver) != "-")
        drivers += std::string(tap.name) + " " + tap.driver + " 1.0\n";
    }
    set_machine_file("drivers", drivers);

    // The scan adds to whatever list it is given, so each case starts from an empty one.
    if_list list = nullptr;
    EXPECT_EQ(scan_interfaces(&list), c.result);
    std::vector<std::string> names;
    for (const if_record* record = list; record != nullptr; record = record->next) {
      names.emplace_back(record->name);
      // The records are sorted and some taps are missing from them, so the expected up state is
      // looked up by name and not by position.
      for (const tap_spec& tap : c.taps) {
        if (tap.name == names.back()) {
          EXPECT_EQ((record->flags & IFF_UP) != 0, tap.up) << tap.name;
        }
      }
    }
    EXPECT_EQ(names, c.list);
    free_if_list(&list);
    // Devices left over from one case would be counted in the numbering of the next.
    for (const std::string& name : made_)
      run("ip link del dev " + name);
    made_.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest removes its own flags from argv, so enter_machine gets the complete arguments
  // only if it is called first.
  enter_machine(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
