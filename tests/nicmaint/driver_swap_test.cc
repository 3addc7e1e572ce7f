// nicmaint in the simulated machine: the driver swap around the core utility run.
#include <string>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;

const std::string swap_notice =
    "The current Velantis device driver tg3 version 3.10 does not support the functions "
    "required by this program. This program will unload the current Velantis driver and load "
    "a newer vel7100 driver.\n";

// Up and down interfaces with every kind of address, an adapter of another driver after
// them (before them, the reloaded adapters would be listed after it and look like a gap in
// the numbering), and init scripts to restart.
const std::string mixed_machine =
    "iface eth0 tg3 3.10 up addr 10.1.2.3/24 brd 10.1.2.127 hw 02:00:00:00:00:01\n"
    "iface eth1 tg3 3.10 down addr 172.16.5.9/12 hw 02:00:00:00:00:02\n"
    "iface eth2 tg3 3.10 up addr 192.168.7.70/26 hw 02:00:00:00:00:03 permaddr 02:99:00:00:00:03\n"
    "iface eth3 tg3 3.10 down\n"
    "iface eth4 e1000 7.3.21 up addr 10.200.0.1/16\n" +
    module_line +
    "script /etc/init.d/coldplug\n"
    "script /etc/init.d/network\n";

// eth1 belongs to another driver. The reloaded adapters are listed after it, so at the
// end of the run the numbering looks broken and the temporary driver is left loaded: the
// interfaces as the swap wrote them back outlive the run and can be compared whole.
TEST(DriverSwap, EveryInterfaceIsWrittenBackExactlyAsItWas) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint(
      "iface eth0 tg3 3.10 up addr 10.1.2.3/24 brd 10.1.2.127 hw 02:00:00:00:00:01\n"
      "iface eth1 e1000 7.3.21 up addr 10.200.0.1/16\n"
      "iface eth2 tg3 3.10 down addr 172.16.5.9/12 hw 02:00:00:00:00:02\n"
      "iface eth3 tg3 3.10 up addr 192.168.7.70/26 brd none hw 02:00:00:00:00:03 "
      "permaddr 02:99:00:00:00:03\n"
      "iface eth4 tg3 3.10 down\n" +
          module_line + "script /etc/init.d/network\n",
      {"eth3"});

  ASSERT_NE(line_of(got.before_addr, "eth3"), "") << got.result.err;
  EXPECT_EQ(got.after_link, got.before_link);
  EXPECT_EQ(got.after_addr, got.before_addr);
  EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + module_ko + "\n");
  EXPECT_EQ(got.init, "/etc/init.d/network restart\n");
  EXPECT_EQ(got.result.err, swap_notice + "Temperarily change Velantis driver to " + module_ko +
                                "\nUnloading the temporary vel7100 driver.\n"
                                "Changing Velantis driver may change Ethernet numbering.\n"
                                "Restoring network configuration.\n");
}

TEST(DriverSwap, TheCoreUtilityRunsOnTheSwappedMachine) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint(mixed_machine, {"eth0"});

  ASSERT_FALSE(got.during_link.empty()) << "the core utility was never started\n" << got.result.err;
  EXPECT_EQ(got.during_link, got.before_link);
  EXPECT_EQ(got.during_addr, got.before_addr);
  EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + module_ko + "\nrmmod vel7100\n");
  EXPECT_EQ(got.init, "/etc/init.d/coldplug restart\n/etc/init.d/network restart\n");
  // After the unload the adapters are gone until the network scripts bring them back.
  EXPECT_EQ(line_of(got.after_link, "eth0"), "");
  EXPECT_NE(line_of(got.after_link, "eth4"), "");
  EXPECT_EQ(got.result.exit_code, 0) << got.result.err;
}

// The utility starts on device 0; any other device is selected with "dev N" first.
TEST(DriverSwap, TheCoreUtilityIsToldTheNumberOfUpInterfacesBeforeTheTarget) {
  SKIP_WITHOUT_MACHINE();
  struct {
    const char* target;
    const char* first_command;
  } const cases[] = {
      {"eth0", "dir"},    // first: the utility's own start device
      {"eth1", "dev 1"},  // down itself; eth0 is up
      {"eth2", "dev 1"},  // eth1 is down and does not count
      {"eth3", "dev 2"},
  };
  for (const auto& c : cases) {
    const machine_run got = run_nicmaint(mixed_machine, {c.target});
    EXPECT_EQ(got.velcli.substr(0, got.velcli.find('\n')), c.first_command) << c.target << "\n"
                                                                            << got.result.err;
  }
}

TEST(DriverSwap, ADownTargetIsUpForTheRunAndDownAgainAfterwards) {
  SKIP_WITHOUT_MACHINE();
  // A sufficient driver: nothing is swapped, so the interfaces outlive the run.
  const machine_run got = run_nicmaint(
      "iface eth0 vel7100 7.1.11 up addr 10.1.2.3/24\n"
      "iface eth1 vel7100 7.1.11 down addr 172.16.5.9/12 brd 172.31.0.255 hw 02:00:00:00:00:02\n"
      "script /etc/init.d/network\n",
      {"eth1"});

  const std::string before = line_of(got.before_link, "eth1");
  ASSERT_NE(before.find("<BROADCAST,MULTICAST>"), std::string::npos) << before;
  const std::string during = line_of(got.during_link, "eth1");
  EXPECT_NE(during.find(",UP>"), std::string::npos) << during;
  EXPECT_EQ(line_of(got.during_addr, "eth1"), line_of(got.before_addr, "eth1"));
  EXPECT_EQ(got.after_link, got.before_link);
  EXPECT_EQ(got.after_addr, got.before_addr);
  EXPECT_EQ(got.velcli.substr(0, got.velcli.find('\n')), "dev 1");
  EXPECT_EQ(got.tools, "");
  EXPECT_EQ(got.init, "");
  EXPECT_EQ(got.result.err, "");
  EXPECT_EQ(got.result.exit_code, 0);
}

TEST(DriverSwap, AnUpTargetIsLeftAlone) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint("iface eth0 vel7100 8.0.1 up addr 10.1.2.3/24\n", {"eth0"});
  EXPECT_EQ(got.during_link, got.before_link);
  EXPECT_EQ(got.after_link, got.before_link);
  EXPECT_EQ(got.tools, "");
  EXPECT_EQ(got.result.err, "");
}

TEST(DriverSwap, WithNoInterfaceUpTheNetworkIsNotRestarted) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint(
      "iface eth0 tg3 3.10 down addr 10.1.2.3/24\n"
      "iface eth1 tg3 3.10 down\n" +
          module_line + "script /etc/init.d/network\n",
      {"eth0"});
  EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + module_ko + "\nrmmod vel7100\n");
  EXPECT_EQ(got.init, "");
  EXPECT_EQ(got.result.err, swap_notice + "Temperarily change Velantis driver to " + module_ko +
                                "\nUnloading the temporary vel7100 driver.\n");
  // Down before the swap, up for the run with its address.
  EXPECT_NE(line_of(got.during_link, "eth0").find(",UP>"), std::string::npos);
  EXPECT_EQ(line_of(got.during_addr, "eth0"), line_of(got.before_addr, "eth0"));
  EXPECT_EQ(line_of(got.during_link, "eth1"), line_of(got.before_link, "eth1"));
}

TEST(DriverSwap, AnOlderVel7100IsReplaced) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got =
      run_nicmaint("iface eth0 vel7100 7.1.10 up addr 10.1.2.3/24\n" + module_line, {"eth0"});
  EXPECT_EQ(got.tools, "rmmod vel7100\ninsmod " + module_ko + "\nrmmod vel7100\n");
  EXPECT_EQ(got.during_addr, got.before_addr);
  EXPECT_EQ(got.result.err.rfind(
                "The current Velantis device driver vel7100 version 7.1.10 does not support", 0),
            0u)
      << got.result.err;
}

// The clean-up runs whatever became of the target: unload and restart, then exit 5.
TEST(DriverSwap, ATargetOutsideTheListExitsFiveAfterTheCleanUp) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint(
      "iface eth0 tg3 3.10 up addr 10.1.2.3/24\n"
      "iface vel0 tg3 3.10 up\n" +
          module_line + "script /etc/rc.d/init.d/network\n",
      {"vel0"});
  EXPECT_EQ(got.result.exit_code, 5);
  EXPECT_EQ(got.velcli, "");
  EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + module_ko + "\nrmmod vel7100\n");
  EXPECT_EQ(got.init, "/etc/rc.d/init.d/network restart\n");
  EXPECT_EQ(got.result.err,
            "The current Velantis device driver tg3 version 3.10 does not support the functions "
            "required by this program. This program will unload the current Velantis driver and "
            "load a newer vel7100 driver.\nTemperarily change Velantis driver to " +
                module_ko +
                "\nUnloading the temporary vel7100 driver.\nRestoring network configuration.\n");
}

}  // namespace
