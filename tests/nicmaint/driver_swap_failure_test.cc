// nicmaint in the simulated machine: every way the driver preparation fails ends in exit 4
// with its messages, after exactly the module tool calls made so far.
#include <string>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;

// Standard error opens with this once a module file has been found. The row with no module
// anywhere spells out the first part itself, since the last line needs a path.
const std::string notice =
    "The current Velantis device driver tg3 version 3.10 does not support the functions "
    "required by this program. This program will unload the current Velantis driver and load "
    "a newer vel7100 driver.\nTemperarily change Velantis driver to " +
    module_ko + "\n";
// Both adapters are up and a current module is present, so the fault comes from the line a row
// appends or from the target it names.
const std::string two_adapters =
    "iface eth0 tg3 3.10 up addr 10.1.2.3/24\n"
    "iface eth1 tg3 3.10 up addr 10.9.0.1/16\n" +
    module_line;
const std::string not_found =
    "No Velantis network interface found. Check if Velantis device driver loaded.\n";

// One way to fail. An empty tools means the run stopped before it touched a driver; otherwise the
// last call listed is the furthest module step it reached.
struct failure_case {
  const char* name;
  std::string scenario;
  const char* target;
  std::string err;    // standard error, whole
  std::string tools;  // module tool calls, in order
};

TEST(DriverSwapFailure, EachFailureExitsFourWithItsMessages) {
  SKIP_WITHOUT_MACHINE();
  // An interface that refuses to go down does not prevent rmmod tg3, but the run ends before
  // insmod; if rmmod fails as well, both messages appear. In the last two rows insmod has
  // succeeded and the driver is judged by its name and version, not by its file name: vel7100
  // 7.1.10 is too old, where other tests accept 7.1.12, and tg3 3.99 is the wrong driver. Neither
  // is unloaded again.
  const failure_case cases[] = {
      {"another driver", "iface eth0 e1000 7.3.21 up\n" + module_line, "eth0", not_found, ""},
      {"no such interface", two_adapters, "eth7",
       "Network interface eth7 does not exist.\n" + not_found, ""},
      {"no module anywhere", "iface eth0 tg3 3.10 up\n", "eth0",
       "The current Velantis device driver tg3 version 3.10 does not support the functions "
       "required by this program. This program will unload the current Velantis driver and "
       "load a newer vel7100 driver.\nCannot find vel7100 in default locations.\n",
       ""},
      {"gap before the first adapter", "iface eth1 tg3 3.10 up\n" + module_line, "eth1",
       notice + "Changing Velantis driver may change Ethernet numbering.\n", ""},
      {"an interface refuses to go down", two_adapters + "refuse-down eth1\n", "eth0",
       notice + "Network interface eth1 does not exist.\nUnable to bring down eth1.\n",
       "rmmod tg3\n"},
      {"refuses to go down, then the unload fails", two_adapters + "refuse-down eth0\nfail rmmod\n",
       "eth0",
       notice + "Network interface eth0 does not exist.\nUnable to bring down eth0.\n"
                "Failed unloading Velantis device driver tg3.\n",
       "rmmod tg3\n"},
      {"the unload fails", two_adapters + "fail rmmod\n", "eth0",
       notice + "Failed unloading Velantis device driver tg3.\n", "rmmod tg3\n"},
      {"the load fails", two_adapters + "fail insmod\n", "eth0",
       // insmod's own complaint comes through: its output is not discarded.
       notice + "insmod: ERROR: could not insert module " + module_ko +
           ": Invalid module format\nFailed loading Velantis device driver " + module_ko + ".\n",
       "rmmod tg3\ninsmod " + module_ko + "\n"},
      {"an interface does not come back", two_adapters + "vanish eth1\n", "eth0",
       notice + "Network interface eth1 does not exist.\nUnable to restore network eth1.\n",
       "rmmod tg3\ninsmod " + module_ko + "\n"},
      {"the module is an old vel7100",
       "iface eth0 tg3 3.10 up\nmodule " + module_ko + " vel7100 7.1.10\n", "eth0",
       notice + "Velantis driver " + module_ko + " is not an uptodate vel7100 driver.\n",
       "rmmod tg3\ninsmod " + module_ko + "\n"},
      {"the module is another driver",
       "iface eth0 tg3 3.10 up\nmodule " + module_ko + " tg3 3.99\n", "eth0",
       notice + "Velantis driver " + module_ko + " is not an uptodate vel7100 driver.\n",
       "rmmod tg3\ninsmod " + module_ko + "\n"},
  };
  for (const failure_case& c : cases) {
    const machine_run got = run_nicmaint(c.scenario, {c.target});
    EXPECT_EQ(got.result.exit_code, 4) << c.name;
    EXPECT_EQ(got.result.err, c.err) << c.name;
    EXPECT_EQ(got.tools, c.tools) << c.name;
    // A failed preparation neither restarts the network scripts nor starts the core utility, so
    // both logs stay empty.
    EXPECT_EQ(got.init, "") << c.name;
    EXPECT_EQ(got.velcli, "") << c.name;
  }
}

// Nothing is undone after a failure: a refused unload leaves the adapters that went down
// down, with their addresses.
TEST(DriverSwapFailure, AFailedUnloadLeavesTheInterfacesDown) {
  SKIP_WITHOUT_MACHINE();
  const machine_run got = run_nicmaint(two_adapters + "fail rmmod\n", {"eth0"});
  ASSERT_EQ(got.result.exit_code, 4);
  for (const char* name : {"eth0", "eth1"}) {
    // The view strips LOWER_UP and NO-CARRIER from the flags, so an interface that is up has UP as
    // its last flag and its line contains ",UP>".
    EXPECT_NE(line_of(got.before_link, name).find(",UP>"), std::string::npos) << name;
    EXPECT_EQ(line_of(got.after_link, name).find(",UP>"), std::string::npos) << name;
    // line_of returns an empty string for an interface it cannot find, which would also pass the
    // check above; an unchanged address line shows that the interface is still there.
    EXPECT_EQ(line_of(got.after_addr, name), line_of(got.before_addr, name)) << name;
  }
}

}  // namespace
