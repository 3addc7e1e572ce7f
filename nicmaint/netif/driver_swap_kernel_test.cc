// swap_driver and restart_network called directly inside the simulated machine, for the
// rows the whole program cannot reach (its checks refuse a missing module file first).
#include <net/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "nicmaint/netif/driver_swap.h"
#include "nicmaint/testing/kernel_test_machine.h"

namespace {

class KernelDriverSwap : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_MACHINE();
    reset();
  }
  void TearDown() override {
    if (machine_missing().empty())
      reset();
  }
  static void reset() {
    // What a test left behind may or may not be there, so the outcome does not matter.
    const int links = system("for i in eth0 eth1; do ip link del dev $i 2>/dev/null; done");
    const int scripts = system("rm -f /etc/init.d/* /etc/rc.d/init.d/* 2>/dev/null");
    (void)links;
    (void)scripts;
    for (const char* name : {"drivers", "modules", "orphans", "tools.log", "init.log"})
      set_machine_file(name, "");
  }
  static std::string read(const std::string& path) {
    // Through rdbuf: gcc's optimizer takes istreambuf_iterator for a null dereference.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // An adapter served by tg3, as the machine's scenario would have made it.
  static void adapter(const std::string& name, bool up) {
    const std::string command = "ip tuntap add dev " + name + " mode tap" +
                                (up ? " && ip link set dev " + name + " up" : "") + " && echo '" +
                                name + " tg3 3.10' >> " + machine_file("drivers");
    ASSERT_EQ(system(command.c_str()), 0);
    set_machine_file("modules", "tg3 3.10\n");
  }
  static void init_script(const std::string& path, int code) {
    std::ofstream(path) << "#!/bin/sh\necho \"" << path << " $*\" >> " << machine_file("init.log")
                        << "\nexit " << code << "\n";
    chmod(path.c_str(), 0755);
  }
};

TEST_F(KernelDriverSwap, AMissingModuleChangesNothing) {
  adapter("eth0", true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(swap_driver("tg3", "/opt/nothing/vel7100.ko"), -5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vel7100 device driver /opt/nothing/vel7100.ko does not exist. Install vel7100 "
            "driver first.\n");
  EXPECT_EQ(read(machine_file("tools.log")), "");
  EXPECT_NE(link_view("eth0").find(",UP>"), std::string::npos);
}

TEST_F(KernelDriverSwap, WithoutAModuleOnlyTheUnloadRuns) {
  struct {
    bool up;
    int result;
  } const cases[] = {{false, 1}, {true, 2}};
  for (const auto& c : cases) {
    reset();
    adapter("eth0", c.up);
    adapter("eth1", false);
    EXPECT_EQ(swap_driver("tg3", nullptr), c.result);
    EXPECT_EQ(read(machine_file("tools.log")), "rmmod tg3\n");
    EXPECT_EQ(link_view("eth0"), "");  // gone with its driver
  }
}

// A driver name or module path is one argument to the tool, never shell text.
TEST_F(KernelDriverSwap, NamesReachTheToolsAsSingleArguments) {
  adapter("eth0", false);
  const std::string odd = "/opt/odd dir/vel 7100;false.ko";
  ASSERT_EQ(system("mkdir -p '/opt/odd dir'"), 0);
  std::ofstream(odd) << "vel7100 7.1.12\n";
  EXPECT_EQ(swap_driver("tg3", odd.c_str()), 1);
  EXPECT_EQ(read(machine_file("tools.log")), "rmmod tg3\ninsmod " + odd + "\n");
  EXPECT_NE(link_view("eth0"), "");
}

TEST_F(KernelDriverSwap, RestartNetworkRunsTheScriptsThatExist) {
  struct {
    const char* title;
    int coldplug;      // -1: absent, else its exit code
    int network;       // -1: absent
    int rc_d_network;  // -1: absent
    int result;
    const char* err;
    const char* log;
  } const cases[] = {
      {"coldplug and network", 0, 0, -1, 0, "",
       "/etc/init.d/coldplug restart\n/etc/init.d/network restart\n"},
      {"init.d before rc.d", -1, 0, 0, 0, "", "/etc/init.d/network restart\n"},
      {"rc.d alone", -1, -1, 0, 0, "", "/etc/rc.d/init.d/network restart\n"},
      {"a failing coldplug does not stop the network", 3, 0, -1, 0, "Failed restarting coldplug\n",
       "/etc/init.d/coldplug restart\n/etc/init.d/network restart\n"},
      {"a failing network script", -1, 1, -1, -1, "Failed restarting network\n",
       "/etc/init.d/network restart\n"},
      {"no network script", 0, -1, -1, -1, "", "/etc/init.d/coldplug restart\n"},
      {"nothing at all", -1, -1, -1, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    ASSERT_EQ(system("mkdir -p /etc/rc.d/init.d"), 0);
    if (c.coldplug >= 0)
      init_script("/etc/init.d/coldplug", c.coldplug);
    if (c.network >= 0)
      init_script("/etc/init.d/network", c.network);
    if (c.rc_d_network >= 0)
      init_script("/etc/rc.d/init.d/network", c.rc_d_network);
    testing::internal::CaptureStderr();
    EXPECT_EQ(restart_network(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(read(machine_file("init.log")), c.log);
  }
}

// A module tool or script that a signal ended did not do its work: it has failed, with the
// message and the result of its failure, and the script's message names the signal.
TEST_F(KernelDriverSwap, AToolEndedBySignalHasFailed) {
  struct {
    const char* title;
    const char* tool;  // the tool or script that a signal ends
    bool load;         // swap_driver is given a module to load
    int result;
    const char* err;
  } const cases[] = {
      {"rmmod", "/opt/signal-tools/rmmod", false, -3,
       "Failed unloading Velantis device driver tg3.\n"},
      {"rmmod before a load", "/opt/signal-tools/rmmod", true, -3,
       "Failed unloading Velantis device driver tg3.\n"},
      {"insmod", "/opt/signal-tools/insmod", true, -5,
       "Failed loading Velantis device driver /opt/signal-tools/vel7100.ko.\n"},
      {"the network script", "/etc/init.d/network", false, -1,
       "Failed restarting network: /etc/init.d/network was ended by SIGTERM.\n"},
      {"the coldplug script", "/etc/init.d/coldplug", false, 0,
       "Failed restarting coldplug: /etc/init.d/coldplug was ended by SIGTERM.\n"},
  };
  const std::string path = getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    adapter("eth0", false);
    ASSERT_EQ(system("rm -rf /opt/signal-tools && mkdir -p /opt/signal-tools"), 0);
    std::ofstream("/opt/signal-tools/vel7100.ko") << "vel7100 7.1.12\n";
    const bool script = std::string(c.tool).find("/etc/") == 0;
    if (script) {
      init_script("/etc/init.d/coldplug", 0);
      init_script("/etc/init.d/network", 0);
    }
    std::ofstream(c.tool) << "#!/bin/sh\nkill -TERM $$\nexit 0\n";
    chmod(c.tool, 0755);
    setenv("PATH", ("/opt/signal-tools:" + path).c_str(), 1);
    testing::internal::CaptureStderr();
    const int result = script
                           ? restart_network()
                           : swap_driver("tg3", c.load ? "/opt/signal-tools/vel7100.ko" : nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace

int main(int argc, char** argv) {
  enter_machine(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
