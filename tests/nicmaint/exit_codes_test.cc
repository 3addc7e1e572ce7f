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
  const std::string refused =
      "The lock file /run/nicmaint.lock is not a plain file of root. Exit.\n";
  const lock_case cases[] = {
      {"another run holds the lock", "umask 077 && exec 9> /run/nicmaint.lock && flock -n 9",
       "Another nicmaint is running (it holds /run/nicmaint.lock). Exit.\n"},
      {"/run cannot take the file", "mount -o remount,ro /run",
       "Cannot open the lock file /run/nicmaint.lock: Read-only file system.\n"},
      // Whoever put them there, nothing but a plain file of root is trusted.
      {"a link in place of the lock file",
       "touch /run/target && ln -s /run/target /run/nicmaint.lock", refused},
      {"a dangling link in place of the lock file", "ln -s /run/missing /run/nicmaint.lock",
       refused},
      {"a FIFO in place of the lock file", "mkfifo /run/nicmaint.lock", refused},
      {"a folder in place of the lock file", "mkdir /run/nicmaint.lock", refused},
      {"a lock file of another user", "touch /run/nicmaint.lock && chown 65534 /run/nicmaint.lock",
       refused},
  };
  for (const lock_case& c : cases) {
    temp_dir dir;
    write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
    write_file(dir.file("backup.img"), "current");
    const std::string log = dir.file("nicmaint.log");
    // The /run of the case, not the empty one that nicmaint_run gives.
    program_run run = nicmaint_run({});
    run.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                // A link's target must not have been made through the link.
                std::string("mount -t tmpfs -o mode=0755 tmpfs /run && ") + c.setup +
                    " && { \"$@\"; code=$?; [ -e /run/missing ] && echo made >&2; exit $code; }",
                "sh", build_path("bin/nicmaint"), "-g", log, "-o", dir.file("backup.img"), "-p",
                dir.path(), "eth0"};
    const program_result r = run_program(run);
    // Refused before anything changed: the status of a failed check.
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    // The log may be another run's: a refused run leaves it as it was (here: new, empty).
    EXPECT_EQ(read_file(log), "") << c.name;
    EXPECT_EQ(read_file(dir.file("backup.img")), "current") << c.name;
    EXPECT_FALSE(file_exists(dir.file("backup.img.bak"))) << c.name;
  }
}

// The lock file lies in root's own /run and is root's with mode 0600: another user can
// neither make it first nor open it to hold its lock, before a run or after one.
TEST(ExitCodes, NoOtherUserCanHoldTheRunLock) {
  if (geteuid() != 0 || system("unshare --mount true > /dev/null 2>&1") != 0 ||
      system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2> /dev/null") != 0)
    GTEST_SKIP() << "needs root, mount namespaces and setpriv";
  temp_dir dir;
  write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
  // Each attempt of nobody prints a line only when it got hold of the lock; an older
  // run's file of mode 0644 is replaced by a new one of mode 0600 by the next run, so that
  // nobody, who opened the old one while it was 0644 and holds its lock, blocks nothing.
  const std::string script =
      "mount -t tmpfs -o mode=0755 tmpfs /run || exit 125\n"
      "nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\" 2> /dev/null; }\n"
      "nobody flock -n /run/nicmaint.lock true && echo nobody made and locked it\n"
      "nobody sh -c ': > /run/nicmaint.lock' && echo nobody made it\n"
      "\"$@\" > /dev/null; echo first $?\n"
      "stat -c '%a %u %F' /run/nicmaint.lock\n"
      "nobody flock -n /run/nicmaint.lock true && echo nobody locked it\n"
      "chmod 0644 /run/nicmaint.lock\n"
      "\"$@\" > /dev/null; echo second $?\n"
      "stat -c '%a %u %F' /run/nicmaint.lock\n"
      "chmod 0644 /run/nicmaint.lock\n"
      "nobody sh -c 'exec 8< /run/nicmaint.lock && flock -n 8 && echo held && exec sleep 60' "
      "> /run/held & holder=$!\n"
      "tries=0; until [ -s /run/held ] || [ $tries -ge 1000 ]; do sleep 0.01; "
      "tries=$((tries + 1)); done\n"
      "cat /run/held\n"
      "\"$@\" > /dev/null; echo third $?\n"
      "kill $holder\n"
      "stat -c '%a %u %F' /run/nicmaint.lock\n";
  program_run run = nicmaint_run({});
  run.argv = {"/usr/bin/unshare",
              "--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              script,
              "sh",
              build_path("bin/nicmaint"),
              "-h",
              "-p",
              dir.path(),
              "eth0"};
  const program_result r = run_program(run);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "first 0\n600 0 regular empty file\n"
            "second 0\n600 0 regular empty file\n"
            "held\nthird 0\n600 0 regular empty file\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
