// The whole program's checks before any change: exit code 2 without usage, the -o backup
// already made when a help request is answered, and every problem of one run reported.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/nicmaint/texts.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

using nicmaint_texts::usage_text;

// Serves both as the whole of standard error in the ssh table and as the first line of the report
// when several checks fail, so a change of wording shows up in both tests.
const char pseudo_tty_message[] =
    "This program requires a pseudo-tty. Use ssh -t option if this program is run by ssh "
    "remotely.\n";

// Asks with lstat, which does not follow a symbolic link, so a dangling link counts as something
// at the path. Any lstat failure reads as absence.
bool exists_at(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// An installation directory holding a readable core utility, so the checks can pass.
class WholeProgramChecks : public ::testing::Test {
 protected:
  // Made anew for each test. The mode has no execute bit: being readable is enough for the checks
  // exercised here.
  void SetUp() override { write_file(dir_.file("velcli"), "#!/bin/sh\n", 0440); }

  // The test's arguments are appended after the wrapped command, so they reach nicmaint and not
  // the wrapper.
  program_result run(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    program_run r;
    r.argv = in_private_run({build_path("bin/nicmaint")});
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    // A developer may run the tests over ssh. Without this, the inherited variables would decide
    // the pseudo-terminal check, and tests that pass no env would change their result.
    r.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};
    r.env = env;
    return run_program(r);
  }

  temp_dir dir_;
};

// The old file must be gone from the -o path and its content found under .bak, although the run
// only prints the usage and exits 0.
TEST_F(WholeProgramChecks, HelpIsAnsweredAfterTheBackupWasMade) {
  const std::string backup = dir_.file("backup.img");
  write_file(backup, "current");
  const program_result r = run({"-h", "-p", dir_.path(), "-o", backup, "eth0"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists_at(backup));
  EXPECT_EQ(read_file(backup + ".bak"), "current");
}

// The image is never created, so its check fails. The failure outranks -h: standard output stays
// empty, where a passing run would print the usage.
TEST_F(WholeProgramChecks, HelpWithAFailingCheckExits2WithoutUsage) {
  const std::string image = dir_.file("missing.img");
  const program_result r = run({"-h", "-p", dir_.path(), "-n", image, "eth0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "File " + image + " is not readable.\n");
}

// One environment and the exit code it must give; the code also selects which texts are expected.
struct ssh_row {
  std::vector<std::string> env;
  int exit_code;
};

// Presence counts, not content: an empty SSH_CLIENT already fails the check, and an empty SSH_TTY
// is enough to satisfy it.
TEST_F(WholeProgramChecks, SshVariablesDecideThePseudoTerminalCheck) {
  const ssh_row rows[] = {
      {{}, 0},
      {{"SSH_CLIENT="}, 2},
      {{"SSH_CONNECTION=10.0.0.1 5000 10.0.0.2 22"}, 2},
      {{"SSH_CLIENT=10.0.0.1 5000 22", "SSH_TTY=/dev/pts/1"}, 0},
      {{"SSH_CONNECTION=", "SSH_TTY="}, 0},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message; it is empty for the row without variables.
    std::string label;
    for (const auto& e : row.env)
      label += e + " ";
    const program_result r = run({"-h", "-p", dir_.path(), "eth0"}, row.env);
    EXPECT_EQ(r.exit_code, row.exit_code) << label;
    EXPECT_EQ(r.err, row.exit_code == 2 ? pseudo_tty_message : "") << label;
    EXPECT_EQ(r.out, row.exit_code == 0 ? usage_text : "") << label;
  }
}

// Four checks fail in one run: terminal, driver, new image, core utility. The report follows that
// order, and the log must match standard error byte for byte.
TEST_F(WholeProgramChecks, EveryProblemIsReportedInCheckOrderAndLogged) {
  const std::string log = dir_.file("nicmaint.log");
  const std::string driver = dir_.file("missing.ko");
  const std::string image = dir_.file("missing.img");
  const std::string backup = dir_.file("backup.img");
  write_file(backup, "current");
  const std::string empty = dir_.file("empty");
  // A directory that exists but holds no velcli, so the last message is about the utility and not
  // about the directory.
  mkdir(empty.c_str(), 0755);
  const program_result r =
      run({"-g", log, "-d", driver, "-n", image, "-o", backup, "-p", empty, "eth0"},
          {"SSH_CONNECTION=10.0.0.1 5000 10.0.0.2 22"});
  const std::string expected = std::string(pseudo_tty_message) + "File " + driver +
                               " is not readable.\nFile " + image + " is not readable.\nFile " +
                               empty + "/velcli is required for diagnosis.\n";
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(read_file(log), expected);
  // The backup made on the way stays.
  EXPECT_FALSE(exists_at(backup));
  EXPECT_EQ(read_file(backup + ".bak"), "current");
}

// Both runs use the same directory, which lacks the test images. Only the one with -t fails, and
// it names both files that cputest needs.
TEST_F(WholeProgramChecks, TestImagesAreNeededOnlyForDiagnostics) {
  const program_result flash = run({"-h", "-p", dir_.path(), "eth0"});
  EXPECT_EQ(flash.exit_code, 0);
  const program_result diag = run({"-h", "-p", dir_.path(), "-t", "cputest", "eth0"});
  EXPECT_EQ(diag.exit_code, 2);
  EXPECT_EQ(diag.err, "File " + dir_.path() + "/cpu05.bin is required for diagnosis.\nFile " +
                          dir_.path() + "/cpu.bin is required for diagnosis.\n");
}

// A line feed in a path would smuggle a second command to the core utility.
TEST_F(WholeProgramChecks, PathWithLineFeedIsRefusedAndNothingIsCreated) {
  // A real line feed inside a single argument. The message is expected to repeat the path
  // unaltered, line feed included.
  const std::string backup = dir_.file("x\nquit");
  const program_result r = run({"-p", dir_.path(), "-o", backup, "eth0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "File path " + backup +
                       " contains a control character, which the core utility can not take.\n");
  EXPECT_FALSE(exists_at(backup));
  // "x" is what the path would become if it were cut at the line feed, so that name must be absent
  // too.
  EXPECT_FALSE(exists_at(dir_.file("x")));
}

// The utility would take "/var/backups/fw old.img" for the file "/var/backups/fw": such a
// run is refused before the driver swap, not after it.
TEST_F(WholeProgramChecks, PathsWithBlanksAreRefusedBeforeAnyChange) {
  const std::string log = dir_.file("nicmaint.log");
  const std::string backup = dir_.file("fw old.img");
  const std::string image = dir_.file("new image.bin");
  write_file(backup, "current");
  // The image exists and is readable, which leaves the blank in its path as the only thing to
  // report.
  write_file(image, "image");
  const program_result r = run({"-g", log, "-p", dir_.path(), "-o", backup, "-n", image, "eth0"});
  // The image is named first although -o precedes -n on the command line: the order is that of the
  // checks.
  const std::string expected =
      "File path " + image + " contains a blank, which the core utility can not take.\n" +
      "File path " + backup + " contains a blank, which the core utility can not take.\n";
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(read_file(log), expected);
  // Unlike an unreadable file, which is reported with the backup already moved, a refused path
  // leaves the old file in place and makes no .bak.
  EXPECT_EQ(read_file(backup), "current");
  EXPECT_FALSE(exists_at(backup + ".bak"));
}

}  // namespace
