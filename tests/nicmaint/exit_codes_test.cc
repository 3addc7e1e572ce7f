// Exit codes 1, 2, 4 and 5 of the whole program: the command line, the checks before any
// change, the driver stage, and the run lock.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

program_run nicmaint_run(const std::vector<std::string>& args) {
  program_run run;
  run.argv = in_private_run({build_path("bin/nicmaint")});
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};
  return run;
}

TEST(ExitCodes, BadCommandLineIs1) {
  const program_result r = run_program(nicmaint_run({"-q", "eth0"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Unknown option -q.\n");
  EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u);
}

TEST(ExitCodes, FailedCheckIs2WithoutUsage) {
  temp_dir dir;
  const program_result r = run_program(nicmaint_run({"-p", dir.path(), "eth0"}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "File " + dir.path() + "/velcli is required for diagnosis.\n");
  EXPECT_EQ(r.out, "");
}

// A private network namespace has no adapter at all, so the driver of the target cannot
// be read and the driver stage fails.
TEST(ExitCodes, DriverStageFailureIs4) {
  program_run probe;
  probe.argv = {"/usr/bin/unshare", "-n", "/bin/true"};
  if (run_program(probe).exit_code != 0)
    GTEST_SKIP() << "cannot make a private network namespace here (unshare -n failed)";

  temp_dir dir;
  write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
  const std::string log = dir.file("nicmaint.log");
  program_run run = nicmaint_run({"-g", log, "-p", dir.path(), "eth0"});
  run.argv.insert(run.argv.begin(), {"/usr/bin/unshare", "-n"});
  const program_result r = run_program(run);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string last =
      "No Velantis network interface found. Check if Velantis device driver loaded.\n";
  EXPECT_TRUE(r.err.size() >= last.size() && r.err.substr(r.err.size() - last.size()) == last)
      << r.err;
  // Whatever the driver stage said went to the log as well, and nothing more.
  EXPECT_EQ(read_file(log), r.err);
  // Nothing of the core utility was touched.
  EXPECT_TRUE(file_exists(dir.file("velcli")));
}

// The lock is taken before the checks: a refused run has not even moved the -o file aside.
struct lock_case {
  const char* name;
  const char* setup;  // shell text run in the private /run before nicmaint
  std::string err;
};

TEST(ExitCodes, RunLockRefusalIs5BeforeAnyCheck) {
  if (geteuid() != 0 || system("unshare --mount true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "a private /run needs root and mount namespaces";
  const lock_case cases[] = {
      {"another run holds the lock",
       "mkdir /run/lock && exec 9> /run/lock/nicmaint.lock && flock -n 9",
       "Another nicmaint is running (it holds /run/lock/nicmaint.lock). Exit.\n"},
      {"no /run/lock", "true",
       "Cannot open the lock file /run/lock/nicmaint.lock: No such file or directory.\n"},
      // /run/lock is open to every user: what one of them left there is not trusted.
      {"a link in place of the lock file",
       "mkdir /run/lock && touch /run/target && ln -s /run/target /run/lock/nicmaint.lock",
       "Cannot open the lock file /run/lock/nicmaint.lock: Too many levels of symbolic "
       "links.\n"},
      {"a FIFO in place of the lock file", "mkdir /run/lock && mkfifo /run/lock/nicmaint.lock",
       "The lock file /run/lock/nicmaint.lock is not a plain file of root. Exit.\n"},
      {"a lock file of another user",
       "mkdir /run/lock && touch /run/lock/nicmaint.lock && chown 65534 /run/lock/nicmaint.lock",
       "The lock file /run/lock/nicmaint.lock is not a plain file of root. Exit.\n"},
  };
  for (const lock_case& c : cases) {
    temp_dir dir;
    write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
    write_file(dir.file("backup.img"), "current");
    const std::string log = dir.file("nicmaint.log");
    // The /run of the case, not the empty one that nicmaint_run gives.
    program_run run = nicmaint_run({});
    run.argv = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                std::string("mount -t tmpfs tmpfs /run && ") + c.setup + " && exec \"$@\"",
                "sh",
                build_path("bin/nicmaint"),
                "-g",
                log,
                "-o",
                dir.file("backup.img"),
                "-p",
                dir.path(),
                "eth0"};
    const program_result r = run_program(run);
    EXPECT_EQ(r.exit_code, 5) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_file(log), c.err) << c.name;
    EXPECT_EQ(read_file(dir.file("backup.img")), "current") << c.name;
    EXPECT_FALSE(file_exists(dir.file("backup.img.bak"))) << c.name;
  }
}

}  // namespace
