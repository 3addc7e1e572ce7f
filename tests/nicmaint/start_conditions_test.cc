// nicmaint in the simulated machine, started the way scripts start it: with standard
// descriptors closed, and from a working directory that a relative -p is resolved against.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// The listing the recording utility gives for "dir", as nicmaint shows it.
const std::string listing =
    "\nFirmware versions:\n\n    directory    Name      Version\n    bootcode v2.1\n";

const std::string swap_messages =
    "The current Velantis device driver tg3 version 3.10 does not support the functions "
    "required by this program. This program will unload the current Velantis driver and load "
    "a newer vel7100 driver.\n"
    "Temperarily change Velantis driver to " +
    module_ko + "\nUnloading the temporary vel7100 driver.\n";

machine_run run_started(const std::string& machine_lines, const std::vector<std::string>& args,
                        const std::string& before_run, const std::string& redirections,
                        const temp_dir& dir) {
  const std::string scenario = dir.file("scenario");
  write_file(scenario, std::string("release ") + release + "\n" + machine_lines);
  return run_in_machine(scenario, dir.file("state"), args, "", {"SSH_CLIENT", "SSH_CONNECTION"},
                        before_run, redirections);
}

// Whatever of descriptors 0, 1 and 2 is closed, the utility gets exactly its two pipes:
// it receives the commands and nothing else, and nicmaint hears its answers.
TEST(StartConditions, ClosedStandardDescriptorsNeverReachTheUtility) {
  SKIP_WITHOUT_MACHINE();
  const std::string recorder = "velcli " + source_path("sim/machine/fakes/velcli-recorder") + "\n";
  const std::string plain = recorder + "iface eth0 vel7100 7.1.12 up addr 10.1.2.3/24\n";
  const std::string swapped = recorder + "iface eth0 tg3 3.10 down addr 10.1.2.3/24\n" + "module " +
                              module_ko + " vel7100 7.1.12\n";
  struct {
    const char* closed;
    const std::string& machine;
    bool log;         // with -g: the messages reach the log once, and nothing else does
    std::string out;  // when standard output stays open
    std::string err;  // when standard error stays open
  } const rows[] = {
      {"<&-", plain, false, listing, ""},        {">&-", plain, false, "", ""},
      {"2>&-", plain, false, listing, ""},       {"<&- >&-", plain, false, "", ""},
      {">&- 2>&-", plain, false, "", ""},        {"<&- 2>&-", plain, false, listing, ""},
      {"<&- >&- 2>&-", plain, false, "", ""},    {"2>&-", swapped, true, listing, ""},
      {">&-", swapped, true, "", swap_messages}, {"<&- >&- 2>&-", swapped, true, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.closed) + (row.log ? " with a log" : ""));
    temp_dir dir;
    const std::string log = dir.file("nicmaint.log");
    std::vector<std::string> args = {"eth0"};
    if (row.log)
      args.insert(args.begin(), {"-g", log});
    const machine_run got = run_started(row.machine, args, "", row.closed, dir);
    EXPECT_EQ(got.velcli, "dir\nquit\n");
    EXPECT_EQ(got.result.out, row.out);
    EXPECT_EQ(got.result.err, row.err);
    EXPECT_EQ(got.result.exit_code, 0);
    if (row.log) {
      EXPECT_EQ(read_file(log), swap_messages);
    }
  }
}

// The utility is found by a path relative to the directory nicmaint was started in; for
// the tests it then runs in the installation directory, where it finds its test images.
TEST(StartConditions, ARelativeInstallationDirectoryRunsTheUtilityThatWasChecked) {
  SKIP_WITHOUT_MACHINE();
  const std::string machine =
      "velcli\n"
      "file /opt/velnicutil/cpu05.bin cpu05\n"
      "file /opt/velnicutil/cpu.bin cpu\n"
      "iface eth0 tg3 3.10 up addr 10.1.2.3/24\n"
      "module " +
      module_ko + " vel7100 7.1.12\nscript /etc/init.d/network\n";
  struct {
    const char* start_in;
    const char* install_dir;
  } const rows[] = {
      {"/", "opt/velnicutil"},
      {"/opt", "velnicutil"},
      {"/opt/velnicutil", "."},
      {"/etc/init.d", "../../opt/./velnicutil/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("cd ") + row.start_in + "; -p " + row.install_dir);
    temp_dir dir;
    const machine_run got =
        run_started(machine, {"-p", row.install_dir, "-t", "cputest", "-b", "0", "eth0"},
                    std::string("cd ") + row.start_in + " &&", "", dir);
    EXPECT_EQ(got.result.exit_code, 0) << got.result.err;
    EXPECT_EQ(got.result.err.find("execl error"), std::string::npos) << got.result.err;
    EXPECT_NE(got.result.out.find("Test cputest passed."), std::string::npos) << got.result.out;
    EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + module_ko + "\nrmmod vel7100\n");
  }
}

// A SIGQUIT ends nicmaint by its own re-raise, whose default action writes a core file:
// nicmaint, a root process, leaves none, even started with cores allowed. What it starts
// keeps the core limits nicmaint was given, which every daemon that a network restart
// starts would otherwise keep for its life.
TEST(StartConditions, AQuitLeavesNoCoreFileAndTheChildrenKeepTheirCoreLimits) {
  SKIP_WITHOUT_MACHINE();
  const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core files are not written in the working directory here: " << pattern;
  temp_dir dir;
  const std::string work = dir.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  // The utility notes its core limits, then quits nicmaint, as a person's Ctrl-\ would.
  const std::string velcli = dir.file("velcli");
  write_file(velcli,
             "#!/bin/sh\n"
             "echo \"$(ulimit -c) $(ulimit -H -c)\" > '" +
                 dir.file("child-limits") +
                 "'\n"
                 "kill -QUIT $PPID\n"
                 "exec '" +
                 source_path("sim/machine/fakes/velcli-recorder") + "'\n",
             0755);
  // (A sanitizer's run-time would set the soft limit to 0 itself, before main.)
  const std::string given = dir.file("given-limits");
  const machine_run got = run_started(
      "velcli " + velcli + "\niface eth0 vel7100 7.1.12 up addr 10.1.2.3/24\n", {"eth0"},
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0\" && "
      "ulimit -c \"$(ulimit -H -c)\" && echo \"$(ulimit -c) $(ulimit -H -c)\" > '" +
          given + "' && cd '" + work + "' &&",
      "", dir);
  EXPECT_EQ(got.result.exit_code, 128 + SIGQUIT) << got.result.out << got.result.err;
  EXPECT_NE(got.result.err.find("SIGQUIT"), std::string::npos) << got.result.err;
  ASSERT_TRUE(file_exists(dir.file("child-limits"))) << got.result.err;
  EXPECT_EQ(read_file(dir.file("child-limits")), read_file(given));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(work))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
