// Runs nicmaint inside the simulated machine and collects what the machine saw: the
// module tool calls, the init script restarts, the core utility's transcript and the
// kernel's view of the interfaces before, during and after the run.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace machine_testing {

using testing_support::build_path;
using testing_support::read_file;
using testing_support::source_path;

inline constexpr char release[] = "2.6.5-7.244-pseries64";
inline const std::string module_ko = std::string("/opt/vel7100/") + release + "/vel7100.ko";
inline const std::string module_line = "module " + module_ko + " vel7100 7.1.12\n";

// The two machines of the fault and interruption matrices. On the swapped one the target's
// driver is tg3, so a vel7100 module is loaded for the run, unloaded afterwards and the
// network scripts restarted. On the ready one vel7100 already serves, and the down target is
// up only for the run.
inline const std::string tg3_adapters =
    "iface eth0 tg3 3.10 up addr 10.1.2.3/24 hw 02:00:00:00:00:01\n"
    "iface eth1 tg3 3.10 up addr 10.9.0.1/16 brd 10.9.0.127 hw 02:00:00:00:00:02\n" +
    module_line;
inline const std::string network_script = "script /etc/init.d/network\n";
inline const std::string swapped_machine = tg3_adapters + network_script;
inline const std::string ready_machine =
    "iface eth0 vel7100 7.1.12 up addr 10.1.2.3/24\n"
    "iface eth1 vel7100 7.1.12 down addr 172.16.5.9/12 hw 02:00:00:00:00:02\n";

// What a run on the swapped machine says and does around its work.
inline const std::string swap_start =
    "The current Velantis device driver tg3 version 3.10 does not support the functions "
    "required by this program. This program will unload the current Velantis driver and load "
    "a newer vel7100 driver.\nTemperarily change Velantis driver to " +
    module_ko + "\n";
inline const std::string unloading = "Unloading the temporary vel7100 driver.\n";
inline const std::string restoring = "Restoring network configuration.\n";
inline const std::string restarted = "/etc/init.d/network restart\n";
inline const std::string swap_tools = "rmmod tg3\ninsmod " + module_ko + "\nrmmod vel7100\n";

// Empty when the machine can be built here, else why not.
inline std::string machine_unavailable() {
  if (geteuid() != 0)
    return "the simulated machine needs root for its network and mount namespaces";
  if (system("unshare --net --mount true > /dev/null 2>&1") != 0)
    return "unshare cannot make network and mount namespaces here";
  return "";
}

// The kernel's view of the interfaces that the view function below wrote to the state folder.
struct interface_views {
  std::string before_link, before_addr;  // before nicmaint started
  std::string during_link, during_addr;  // as the core utility found it
  std::string after_link, after_addr;    // after nicmaint ended
};

struct machine_run : interface_views {
  testing_support::program_result result;
  std::string tools;   // module tool calls, one a line
  std::string init;    // init script runs, one a line
  std::string velcli;  // command lines sent to the core utility; empty when never started
};

inline std::string file_or_empty(const std::string& path) {
  return testing_support::file_exists(path) ? read_file(path) : std::string();
}

inline void read_interface_views(const std::string& state, interface_views& views) {
  views.before_link = file_or_empty(state + "/before-link");
  views.before_addr = file_or_empty(state + "/before-addr");
  views.during_link = file_or_empty(state + "/velcli-link");
  views.during_addr = file_or_empty(state + "/velcli-addr");
  views.after_link = file_or_empty(state + "/after-link");
  views.after_addr = file_or_empty(state + "/after-addr");
}

// The kernel's view of the interfaces, written to the state folder: every link and IPv4
// address line, without the index, the queueing discipline (given at a tap's first start)
// and the carrier state (which the kernel settles a moment later): none of them is a
// setting the program writes.
inline constexpr char view_function[] =
    "view() { ip -o link | sed 's/^[0-9]*: //; s/ qdisc [^ ]*//; s/NO-CARRIER,//; "
    "s/,LOWER_UP//; s/ state [A-Z]*//' | sort > \"$VEL_MACHINE_STATE/$1-link\";"
    " ip -o -4 addr | sed 's/^[0-9]*: //' | sort > \"$VEL_MACHINE_STATE/$1-addr\"; };";

// After nicmaint: the utility's mode, and every process still in the machine's mount
// namespace besides this shell and the machine's runner.
inline constexpr char after_checks[] =
    "stat -c %a /opt/velnicutil/velcli > \"$VEL_MACHINE_STATE/mode\";"
    " for p in /proc/[0-9]*; do pid=${p#/proc/};"
    "  if [ \"$pid\" = $$ ] || [ \"$pid\" = $PPID ]; then continue; fi;"
    "  if [ $p/ns/mnt -ef /proc/$$/ns/mnt ]; then cat $p/comm 2>/dev/null; fi;"
    " done > \"$VEL_MACHINE_STATE/left\";";

// The installed utility is a wrapper around the simulated one: it records the interfaces
// as the utility finds them, runs it with the row's scenario, and notes its end only a
// moment after its output has closed, so that a nicmaint that does not wait for its child
// exits before the note is there.
inline std::string velcli_wrapper(const testing_support::temp_dir& dir,
                                  const std::string& velcli_scenario) {
  const std::string scenario = dir.file("velcli.scenario");
  testing_support::write_file(
      scenario, "flash = " + dir.file("flash") + "\nlock_file = " + dir.file("lock") +
                    "\ntranscript = " + dir.file("transcript") + "\n" + velcli_scenario);
  const std::string wrapper = dir.file("velcli");
  testing_support::write_file(wrapper,
                              std::string("#!/bin/sh\n") + view_function +
                                  "\nview velcli\n"
                                  "VELCLI_SCENARIO='" +
                                  scenario + "' '" + build_path("bin/velcli") +
                                  "'\n"
                                  "status=$?\n"
                                  "exec > /dev/null < /dev/null\n"
                                  "sleep 0.3\n"
                                  "echo \"$status\" >> \"$VEL_MACHINE_STATE/velcli-exits\"\n",
                              0755);
  return wrapper;
}

// The command line that runs the shell text script in the machine of the scenario file,
// with nicmaint and its args as the script's arguments ("$@").
inline std::vector<std::string> nicmaint_in_machine(const std::string& scenario,
                                                    const std::string& state,
                                                    const std::string& script,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {build_path("bin/vel-machine"),
                                   "--state",
                                   state,
                                   scenario,
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   build_path("bin/nicmaint")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs nicmaint with args in the machine of the scenario file, between two views of the
// interfaces; after_run is shell text run once nicmaint has ended. The shell text
// before_run comes first, and redirections apply to nicmaint alone (">&-" starts it with
// standard output closed).
inline machine_run run_in_machine(const std::string& scenario, const std::string& state,
                                  const std::vector<std::string>& args,
                                  const std::string& after_run = "",
                                  const std::vector<std::string>& unset = {},
                                  const std::string& before_run = "",
                                  const std::string& redirections = "") {
  const std::string script = std::string(view_function) + " view before; " + before_run +
                             " \"$@\" " + redirections + "; code=$?; view after; " + after_run +
                             " exit $code";
  testing_support::program_run run;
  run.argv = nicmaint_in_machine(scenario, state, script, args);
  run.unset = unset;
  machine_run got;
  got.result = testing_support::run_program(run);
  got.tools = file_or_empty(state + "/tools.log");
  got.init = file_or_empty(state + "/init.log");
  got.velcli = file_or_empty(state + "/velcli.log");
  read_interface_views(state, got);
  return got;
}

// The scenario always installs the recording core utility; lines add to it.
inline machine_run run_nicmaint(const std::string& scenario_lines,
                                const std::vector<std::string>& args) {
  testing_support::temp_dir dir;
  const std::string scenario = dir.file("scenario");
  testing_support::write_file(scenario, std::string("release ") + release + "\nvelcli " +
                                            source_path("sim/machine/fakes/velcli-recorder") +
                                            "\n" + scenario_lines);
  return run_in_machine(scenario, dir.file("state"), args);
}

// The line of the view that describes one interface.
inline std::string line_of(const std::string& view, const std::string& name) {
  const std::string key = name + (view.find(name + ": ") != std::string::npos ? ": " : " ");
  for (size_t at = 0; at < view.size();) {
    size_t end = view.find('\n', at);
    if (end == std::string::npos)
      end = view.size();
    if (view.compare(at, key.size(), key) == 0)
      return view.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

}  // namespace machine_testing

#define SKIP_WITHOUT_MACHINE()                                      \
  do {                                                              \
    const std::string why = machine_testing::machine_unavailable(); \
    if (!why.empty())                                               \
      GTEST_SKIP() << why;                                          \
  } while (false)
