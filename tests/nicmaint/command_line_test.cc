// The whole program against command lines: its messages on standard error and in the -g
// log, the usage text on standard output, and exit code 1 for a bad command line.

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/nicmaint/texts.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

using nicmaint_texts::usage_text;

// Runs the program through in_private_run, with args appended last so that they reach the program
// as its own arguments. POSIXLY_CORRECT is removed because it makes getopt-style parsing stop at
// the first operand, and rows such as eth0 --version place options after the interface name.
program_result run_nicmaint(const std::vector<std::string>& args) {
  program_run run;
  run.argv = in_private_run({build_path("bin/nicmaint")});
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "POSIXLY_CORRECT"};
  return run_program(run);
}

struct bad_line {
  std::vector<std::string> args;
  std::string err;
};

TEST(CommandLine, ErrorsGiveTheirMessagesTheUsageAndExitCode1) {
  // Parsing goes on after a mistake: -x -t foo yields three messages, ending with the missing
  // interface. The numbers sit on edges: 2147483648 is one more than a 32-bit int holds, and
  // 4294967297 would wrap to the valid mode 1 if cut to 32 bits. 010 is read as octal, so it
  // passes as an integer and fails as mode 8. For -l, 2147483647 still parses but lies one above
  // the limit. In -o --help the second word is the value of -o, so the run goes on to the conflict
  // with -t.
  const bad_line cases[] = {
      {{}, "Missing target network interface name.\n"},
      {{"-h"}, "Missing target network interface name.\n"},
      {{"-b", "1", "-b", "2", "eth0"}, "\"-b\" option specified multiple times.\n"},
      {{"-d", "a", "-d", "b", "eth0"}, "\"-d\" option specified multiple times.\n"},
      {{"-h", "-h", "eth0"}, "\"-h\" option specified multiple times.\n"},
      {{"-n", "a", "-n", "b", "eth0"}, "\"-n\" option specified multiple times.\n"},
      {{"-o", "a", "-o", "b", "eth0"}, "\"-o\" option specified multiple times.\n"},
      {{"-p", "a", "-p", "b", "eth0"}, "\"-p\" option specified multiple times.\n"},
      {{"-l", "3", "-l", "4", "eth0"},
       "\"-l\" option specified multiple times. Previous value ignored.\n"},
      {{"-b", "1x", "eth0"}, "\"1x\" is not a valid integer\n"},
      {{"-b", "2147483648", "eth0"}, "\"2147483648\" is not a valid integer\n"},
      {{"-b", "4294967297", "eth0"}, "\"4294967297\" is not a valid integer\n"},
      {{"-b", "010", "eth0"}, "Invalid batch mode number 8. Valid modes are 0, 1, 2.\n"},
      {{"-l", "0", "eth0"}, "Invalid loop number 0. Valid loop numbers are [1..2147483646]\n"},
      {{"-l", "2147483647", "eth0"},
       "Invalid loop number 2147483647. Valid loop numbers are [1..2147483646]\n"},
      {{"-t", "memtest", "-t", "memtest", "eth0"}, "Test memtest specified multiple times."},
      {{"-t", "MEMTEST", "eth0"}, "Unknown test MEMTEST\n"},
      {{"-t", "memtest,pkttest", "eth0"}, "Unknown test memtest,pkttest\n"},
      {{"-t", "", "eth0"}, "Unknown test \n"},
      {{"-x", "eth0"}, "Unknown option -x.\n"},
      {{"eth0", "-b"}, "A parameter is required for option -b.\n"},
      {{"-x", "-t", "foo"},
       "Unknown option -x.\nUnknown test foo\nMissing target network interface name.\n"},
      {{"-o", "f", "-t", "memtest", "eth0"},
       "Flash memory and diagnosis options can not be used at the same time\n"},
      {{"-o", "f", "-b", "5", "eth0"}, "Invalid batch mode number 5. Valid modes are 0, 1, 2.\n"},
      {{"-x", "eth0", "eth1"}, "Unknown option -x.\nExtra parameter \"eth1\" ignored.\n"},
      {{"-g", "/nonexistent-dir/nicmaint.log", "eth0"},
       "Can not open log file /nonexistent-dir/nicmaint.log for writing.\n"},
      // Only the whole words --help and --version, where an option stands, are requests.
      {{"--he", "eth0"}, "Unknown option --he.\n"},
      {{"--no-v", "eth0"}, "Unknown option --no-v.\n"},
      {{"--no-verify=yes", "eth0"}, "Unknown option --no-verify=yes.\n"},
      {{"--vers", "eth0"}, "Unknown option --vers.\n"},
      {{"-o", "--help", "-t", "memtest", "eth0"},
       "Flash memory and diagnosis options can not be used at the same time\n"},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument visible in a failure report: -t with an empty name prints as
    // [-t] [] [eth0].
    std::string line;
    for (const auto& a : c.args)
      line += "[" + a + "] ";
    const program_result r = run_nicmaint(c.args);
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, usage_text) << line;
  }
}

struct request_line {
  std::vector<std::string> args;
  std::string out;
};

// --help and --version answer at once on standard output with exit code 0, whatever else
// the line holds: nothing is checked, opened or renamed.
TEST(CommandLine, HelpAndVersionAnswerAtOnceWithExitCode0) {
  temp_dir dir;
  const std::string log = dir.file("nicmaint.log");
  const std::string backup = dir.file("backup.img");
  // The file named by -o exists beforehand, so a run that got as far as renaming it would be
  // caught by the two backup checks below.
  write_file(backup, "old flash\n");
  const std::string version = std::string("nicmaint (velnic-tools) ") + VEL_VERSION + "\n";
  // Elsewhere -x and -b 9 each end in exit code 1; here they give no message, even with -x
  // standing before --help. With both requests on one line the first wins, so --version --help
  // prints the version. -h --help names no interface and still succeeds, whereas -h alone is an
  // error.
  const request_line cases[] = {
      {{"--help"}, usage_text},
      {{"--version"}, version},
      {{"--help", "eth0"}, usage_text},
      {{"eth0", "--version"}, version},
      {{"-x", "-g", log, "-o", backup, "--help", "-b", "9"}, usage_text},
      {{"-g", log, "-o", backup, "eth0", "--version", "--help"}, version},
      {{"-h", "--help"}, usage_text},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += "[" + a + "] ";
    const program_result r = run_nicmaint(c.args);
    EXPECT_EQ(r.exit_code, 0) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, "") << line;
    EXPECT_FALSE(file_exists(log)) << line;
    EXPECT_EQ(read_file(backup), "old flash\n") << line;
    EXPECT_FALSE(file_exists(backup + ".bak")) << line;
  }
}

TEST(CommandLine, UsageNamesTheProgramAsItWasCalled) {
  temp_dir dir;
  const std::string link = dir.file("flashtool");
  ASSERT_EQ(symlink(build_path("bin/nicmaint").c_str(), link.c_str()), 0);
  program_run run;
  // The link is run directly, without run_nicmaint, so that the program is called by the link's
  // path; the usage text must show the last part of that path.
  run.argv = {link, "-x", "eth0"};
  const program_result r = run_program(run);
  std::string expected = usage_text;
  // The search resumes at the replaced spot, which ends because flashtool does not contain
  // nicmaint; a link name that did would loop forever.
  for (size_t at = 0; (at = expected.find("nicmaint", at)) != std::string::npos;)
    expected.replace(at, 8, "flashtool");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, expected);
}

// The log takes every message from -g rightwards, in full, and never the usage text.
TEST(CommandLine, LogReceivesOnlyMessagesToTheRightOfG) {
  temp_dir dir;
  const std::string log = dir.file("nicmaint.log");
  const program_result r =
      run_nicmaint({"-x", "-g", log, "-y", "-b", "9", "eth0", "eth1", "-t", "memtest"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Unknown option -x.\nUnknown option -y.\n"
            "Invalid batch mode number 9. Valid modes are 0, 1, 2.\n"
            "Extra parameter \"eth1\" ignored.\n");
  EXPECT_EQ(r.out, usage_text);
  // The message about -x is absent because that option was read before -g; the other three match
  // standard error line for line.
  EXPECT_EQ(read_file(log),
            "Unknown option -y.\nInvalid batch mode number 9. Valid modes are 0, 1, 2.\n"
            "Extra parameter \"eth1\" ignored.\n");
}

TEST(CommandLine, HelpWithAValidLineAnswersAfterTheChecksWithExitCode0) {
  temp_dir dir;
  write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
  const std::string log = dir.file("nicmaint.log");
  // Unlike --help, -h lets the rest of the line be processed: the log is opened and the extra eth9
  // is reported in both places. The utility in the -p folder has no execute bit, and the line
  // still counts as valid.
  const program_result r = run_nicmaint({"-g", log, "-h", "-p", dir.path(), "eth0", "eth9"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "Extra parameter \"eth9\" ignored.\n");
  EXPECT_EQ(read_file(log), "Extra parameter \"eth9\" ignored.\n");
}

}  // namespace
