/*
 * Runs the option parser on whole command lines and compares its result, the stored settings and
 * the exact text on standard error. A helper resets the global tool_settings, builds argv and
 * captures descriptor 2 around one parse, so the settings must be looked at before the next parse
 * replaces them. The fixture lets go of the log and resets the settings after each of its tests,
 * because both outlive a test. Log tests call start_log_file themselves, since parsing alone
 * leaves an existing file's contents in place. The other tests cover the search for --help and
 * --version, the message writer and the usage text.
 */
#include "nicmaint/options.h"
#include "nicmaint/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nicmaint/settings.h"
#include "tests/support/process.h"

namespace {

using testing_support::capture_fd;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::temp_dir;

// One parse of a command line; argv stays alive so device_name can be checked.
struct parse_run {
  // Owns the text that argv points into, so it must not change once argv is built.
  std::vector<std::string> storage;
  // Ends with a null, as main's argv does. getopt_long may reorder the pointers during the parse.
  std::vector<char*> argv;
  int result = 0;
  std::string err;
};

// Each call starts from reset settings, so nothing stored by an earlier line counts as a repeat.
// Pass a fresh run every time: storage is replaced, but argv is only appended to, and old pointers
// would stay in front.
void parse(parse_run& run, const std::vector<std::string>& args, int diag_enabled = 1) {
  reset_tool_settings();
  run.storage = {"nicmaint"};
  run.storage.insert(run.storage.end(), args.begin(), args.end());
  // The pointers are taken after the last insert, because a vector that grows moves its strings,
  // and a short string keeps its characters inside itself.
  for (auto& s : run.storage)
    run.argv.push_back(s.data());
  run.argv.push_back(nullptr);
  capture_fd err(2);
  // The count comes from storage because argv also holds the closing null: for {"eth0"} argc is 2
  // while argv has 3 entries.
  run.result = parse_options(static_cast<int>(run.storage.size()), run.argv.data(), diag_enabled);
  run.err = err.finish();
}

// Cleans up after the tests that parse, whether or not they opened a log.
class ParseOptions : public ::testing::Test {
 protected:
  void TearDown() override {
    // A log still kept in memory (no lock was taken) is let go of with its file.
    drop_log_file();
    // Closed before the reset below, while the settings still hold the pointer.
    if (tool_settings.log_stream != nullptr)
      fclose(tool_settings.log_stream);
    reset_tool_settings();
  }
};

// A command line without the program name, the result it must give and the exact text it must
// print. An empty err means that nothing may be printed.
struct message_case {
  int result;
  std::vector<std::string> args;
  std::string err;
};

// Numbers are read with base 0, so "010" is octal 8 and out of range, while "09" stops at the 9
// and is no integer. An empty text converts to 0, which -b takes and -l refuses. After "--" the
// word -b is an operand and becomes the interface name. In the last row the missing name is
// reported before the conflict, since the parser makes those two checks in that order after its
// option loop.
const message_case message_cases[] = {
    {0, {"eth0"}, ""},
    {0, {"-o", "old.img", "-n", "new.img", "-d", "m.ko", "-p", "/x", "-h", "eth0"}, ""},
    {0, {"-b", "1", "-l", "3", "-t", "memtest", "-t", "nictest", "eth0"}, ""},
    {0, {"eth0", "-b", "2"}, ""},
    {0, {"--", "-b"}, ""},
    // Repeated options.
    {-1, {"-b", "1", "-b", "2", "eth0"}, "\"-b\" option specified multiple times.\n"},
    {-1, {"-d", "a", "-d", "b", "eth0"}, "\"-d\" option specified multiple times.\n"},
    {-1, {"-h", "-h", "eth0"}, "\"-h\" option specified multiple times.\n"},
    {-1, {"-n", "a", "-n", "b", "eth0"}, "\"-n\" option specified multiple times.\n"},
    {-1, {"-o", "a", "-o", "b", "eth0"}, "\"-o\" option specified multiple times.\n"},
    {-1, {"-p", "a", "-p", "b", "eth0"}, "\"-p\" option specified multiple times.\n"},
    {-1,
     {"-l", "3", "-l", "4", "eth0"},
     "\"-l\" option specified multiple times. Previous value ignored.\n"},
    {-1,
     {"-b", "1", "-b", "1", "-b", "9", "eth0"},
     "\"-b\" option specified multiple times.\n\"-b\" option specified multiple times.\n"},
    // An empty path leaves the field unset, so a later one is taken without a message.
    {0,
     {"-d", "", "-d", "m.ko", "-n", "", "-n", "b", "-o", "", "-o", "c", "-p", "", "-p", "d",
      "eth0"},
     ""},
    // A rejected -b leaves it unset: the next -b is not a repeat.
    {-1, {"-b", "7", "-b", "1", "eth0"}, "Invalid batch mode number 7. Valid modes are 0, 1, 2.\n"},
    // The integer rule.
    {0, {"-b", "0x2", "eth0"}, ""},
    {0, {"-b", "0X1", "eth0"}, ""},
    {0, {"-b", "", "eth0"}, ""},
    {0, {"-b", " \t2", "eth0"}, ""},
    {0, {"-b", "+1", "eth0"}, ""},
    {-1, {"-b", "010", "eth0"}, "Invalid batch mode number 8. Valid modes are 0, 1, 2.\n"},
    {-1, {"-b", "09", "eth0"}, "\"09\" is not a valid integer\n"},
    {-1, {"-b", "1x", "eth0"}, "\"1x\" is not a valid integer\n"},
    {-1, {"-b", "1 ", "eth0"}, "\"1 \" is not a valid integer\n"},
    {-1, {"-b", " ", "eth0"}, "\" \" is not a valid integer\n"},
    {-1, {"-b", "-", "eth0"}, "\"-\" is not a valid integer\n"},
    {-1, {"-b", "0x", "eth0"}, "\"0x\" is not a valid integer\n"},
    {-1, {"-b", "-1", "eth0"}, "Invalid batch mode number -1. Valid modes are 0, 1, 2.\n"},
    {-1, {"-b", "3", "eth0"}, "Invalid batch mode number 3. Valid modes are 0, 1, 2.\n"},
    {-1,
     {"-b", "2147483647", "eth0"},
     "Invalid batch mode number 2147483647. Valid modes are 0, 1, 2.\n"},
    {-1,
     {"-b", "-2147483648", "eth0"},
     "Invalid batch mode number -2147483648. Valid modes are 0, 1, 2.\n"},
    {-1, {"-b", "2147483648", "eth0"}, "\"2147483648\" is not a valid integer\n"},
    {-1, {"-b", "-2147483649", "eth0"}, "\"-2147483649\" is not a valid integer\n"},
    {-1, {"-b", "0x100000001", "eth0"}, "\"0x100000001\" is not a valid integer\n"},
    {-1, {"-b", "4294967298", "eth0"}, "\"4294967298\" is not a valid integer\n"},
    {-1,
     {"-b", "99999999999999999999999", "eth0"},
     "\"99999999999999999999999\" is not a valid integer\n"},
    {0, {"-l", "2147483646", "eth0"}, ""},
    {0, {"-l", "0x7ffffffe", "eth0"}, ""},
    {-1, {"-l", "0", "eth0"}, "Invalid loop number 0. Valid loop numbers are [1..2147483646]\n"},
    {-1, {"-l", "", "eth0"}, "Invalid loop number 0. Valid loop numbers are [1..2147483646]\n"},
    {-1,
     {"-l", "2147483647", "eth0"},
     "Invalid loop number 2147483647. Valid loop numbers are [1..2147483646]\n"},
    {-1, {"-l", "-5", "eth0"}, "Invalid loop number -5. Valid loop numbers are [1..2147483646]\n"},
    {-1, {"-l", "2147483648", "eth0"}, "\"2147483648\" is not a valid integer\n"},
    {-1, {"-l", "3x", "eth0"}, "\"3x\" is not a valid integer\n"},
    // Tests.
    {-1, {"-t", "memtest", "-t", "memtest", "eth0"}, "Test memtest specified multiple times."},
    {-1, {"-t", "memtest,pkttest", "eth0"}, "Unknown test memtest,pkttest\n"},
    {-1, {"-t", "MEMTEST", "eth0"}, "Unknown test MEMTEST\n"},
    {-1, {"-t", "", "eth0"}, "Unknown test \n"},
    {-1, {"-t", "memtes", "eth0"}, "Unknown test memtes\n"},
    // Unknown options and missing arguments.
    {-1, {"-x", "eth0"}, "Unknown option -x.\n"},
    {-1, {"-?", "eth0"}, "Unknown option -?.\n"},
    {-1, {"-:", "eth0"}, "Unknown option -:.\n"},
    {-1, {"eth0", "-b"}, "A parameter is required for option -b.\n"},
    {-1, {"eth0", "-o"}, "A parameter is required for option -o.\n"},
    {-1,
     {"-x", "-t", "foo"},
     "Unknown option -x.\nUnknown test foo\nMissing target network interface name.\n"},
    {-1, {"-hx", "eth0"}, "Unknown option -x.\n"},
    // Operands.
    {-1, {}, "Missing target network interface name.\n"},
    {-1, {"-h"}, "Missing target network interface name.\n"},
    {0, {"eth0", "eth1"}, "Extra parameter \"eth1\" ignored.\n"},
    {0,
     {"eth0", "eth1", "-b", "1", "%s%n"},
     "Extra parameter \"eth1\" ignored.\nExtra parameter \"%s%n\" ignored.\n"},
    // Flash work and diagnostics together; only stored values count.
    {-1,
     {"-o", "f", "-t", "memtest", "eth0"},
     "Flash memory and diagnosis options can not be used at the same time\n"},
    {-1,
     {"-n", "f", "-l", "3", "eth0"},
     "Flash memory and diagnosis options can not be used at the same time\n"},
    {-1,
     {"-b", "0", "-n", "f", "eth0"},
     "Flash memory and diagnosis options can not be used at the same time\n"},
    {-1, {"-o", "f", "-b", "5", "eth0"}, "Invalid batch mode number 5. Valid modes are 0, 1, 2.\n"},
    {-1,
     {"-n", "f", "-l", "0", "eth0"},
     "Invalid loop number 0. Valid loop numbers are [1..2147483646]\n"},
    {-1, {"-o", "f", "-t", "bogus", "eth0"}, "Unknown test bogus\n"},
    {0, {"-o", "", "-n", "", "-t", "memtest", "eth0"}, ""},
    {-1,
     {"-x", "-o", "f", "-t", "memtest"},
     "Unknown option -x.\nMissing target network interface name.\n"
     "Flash memory and diagnosis options can not be used at the same time\n"},
};

// Expectations do not end the test, so one failing row leaves the others to run. A row with -g
// would not fit here: each parse resets the settings, but the fixture lets go of a log only once,
// after the last row.
TEST_F(ParseOptions, MessagesAndResultForEachCommandLine) {
  for (const auto& c : message_cases) {
    // The brackets make empty and blank arguments visible in a failure: {"-b", " "} is shown as
    // [-b] [ ].
    std::string line;
    for (const auto& a : c.args)
      line += "[" + a + "] ";
    parse_run run;
    parse(run, c.args);
    EXPECT_EQ(run.result, c.result) << line;
    EXPECT_EQ(run.err, c.err) << line;
  }
}

// The three letters stay in the option string even when diagnostics are off, so getopt still
// consumes their arguments. Otherwise "1" would become the interface name and eth0 an extra
// parameter, with a second message. The last row shows that the flash options do not depend on the
// flag.
TEST_F(ParseOptions, DiagnosticsOptionsAreUnknownWhenDisabled) {
  const message_case cases[] = {
      {-1, {"-b", "1", "eth0"}, "Unknown option -b.\n"},
      {-1, {"-l", "3", "eth0"}, "Unknown option -l.\n"},
      {-1, {"-t", "memtest", "eth0"}, "Unknown option -t.\n"},
      {0, {"-o", "f", "-n", "g", "eth0"}, ""},
  };
  for (const auto& c : cases) {
    parse_run run;
    parse(run, c.args, 0);
    EXPECT_EQ(run.result, c.result) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    // These are the unset values: the option is refused before its argument is converted or looked
    // up.
    EXPECT_EQ(tool_settings.batch_mode, -1);
    EXPECT_EQ(tool_settings.loop_count, -1);
    EXPECT_EQ(tool_settings.test_mask, 0u);
  }
}

// Parsing goes on after an error, so the line fails for its repeated -l, -d and -b and still
// stores every valid first value, including those that stand after the first mistake.
TEST_F(ParseOptions, StoresValuesAndKeepsTheFirstOfRepeats) {
  parse_run run;
  parse(run, {"-b", "0x2", "-l", "7", "-l", "9", "-d", "a.ko", "-d", "b.ko", "-t", "asftest", "-t",
              "nictest", "-h", "eth3", "-b", "1"});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(tool_settings.batch_mode, 2);
  EXPECT_EQ(tool_settings.loop_count, 7);
  EXPECT_STREQ(tool_settings.driver_path, "a.ko");
  // The two names hold slots 0 and 7, and their bits 0x01 and 0x80 make 0x81.
  EXPECT_EQ(tool_settings.test_mask, 0x81u);
  EXPECT_EQ(tool_settings.help_requested, 1);
  // The interface name refers to the argument itself, not a copy.
  ASSERT_NE(tool_settings.device_name, nullptr);
  EXPECT_STREQ(tool_settings.device_name, "eth3");
  // Compares pointers, not text. All entries are searched because eth3 stands before -b 1, and
  // getopt_long moves such an operand behind the options. The closing null cannot match, as the
  // name was just asserted to be non-null.
  bool refers_to_argv = false;
  for (char* a : run.argv)
    refers_to_argv = refers_to_argv || a == tool_settings.device_name;
  EXPECT_TRUE(refers_to_argv);
}

// --no-verify stands anywhere an option may; only the whole word counts.
TEST_F(ParseOptions, NoVerifyIsTakenOnlyAsTheWholeWord) {
  struct row {
    std::vector<std::string> args;
    int result;
    int32_t no_verify;
  };
  // --no-ver is an abbreviation that getopt_long itself accepts, so the refusal comes from the
  // parser's own comparison with the full word. In the last row --no-verify is the argument of -o
  // and sets nothing.
  const row rows[] = {
      {{"-n", "new.img", "eth0"}, 0, 0},     {{"-n", "new.img", "--no-verify", "eth0"}, 0, 1},
      {{"eth0", "--no-verify"}, 0, 1},       {{"--no-ver", "eth0"}, -1, 0},
      {{"-o", "--no-verify", "eth0"}, 0, 0},
  };
  for (const row& r : rows) {
    reset_tool_settings();
    parse_run run;
    parse(run, r.args);
    EXPECT_EQ(run.result, r.result) << r.args[0];
    EXPECT_EQ(tool_settings.no_verify, r.no_verify) << r.args[0];
  }
}

TEST_F(ParseOptions, EachTestNameSetsItsOwnBit) {
  // The names come from the table the parser searches, so this checks the link between slot and
  // bit, not the spelling. Slot 3 must give exactly 8, which also shows that no other bit was set.
  for (int slot = 0; slot < 8; ++slot) {
    parse_run run;
    parse(run, {"-t", test_table[slot], "eth0"});
    EXPECT_EQ(run.result, 0) << test_table[slot];
    EXPECT_EQ(tool_settings.test_mask, 1u << slot) << test_table[slot];
  }
}

// A refused value must leave its setting unset. If it were stored, a later valid option would be
// called a repeat, and the value would count as diagnostics in the conflict check.
TEST_F(ParseOptions, RejectedValuesAreNotStored) {
  parse_run run;
  parse(run, {"-b", "3", "-l", "0", "-t", "bogus", "eth0"});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(tool_settings.batch_mode, -1);
  EXPECT_EQ(tool_settings.loop_count, -1);
  EXPECT_EQ(tool_settings.test_mask, 0u);
}

// A path field keeps one character less than its buffer size, for the terminator. The cut is
// silent, hence result 0 and no message. The path of exactly 2047 characters is the longest that
// is kept whole.
TEST_F(ParseOptions, LongPathsAreCutTo2047Characters) {
  const std::string long_path(3000, 'p');
  const std::string exact(2047, 'q');
  parse_run run;
  parse(run, {"-d", long_path, "-n", long_path, "-o", exact, "-p", long_path, "eth0"});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::string(tool_settings.driver_path), long_path.substr(0, 2047));
  EXPECT_EQ(std::string(tool_settings.new_fw_path), long_path.substr(0, 2047));
  EXPECT_EQ(std::string(tool_settings.old_fw_path), exact);
  EXPECT_EQ(std::string(tool_settings.install_dir), long_path.substr(0, 2047));
}

// getopt keeps its position in globals, and the first line leaves them at its end. The second line
// is read from its start only because the parser sets optind to 0. The stored -b 1 must be gone
// too, or -b 2 would be refused as a repeat.
TEST_F(ParseOptions, ParsesAgainFromAFreshStart) {
  parse_run first;
  parse(first, {"-b", "1", "-x", "eth0", "-t", "memtest"});
  EXPECT_EQ(first.result, -1);
  parse_run second;
  parse(second, {"-b", "2", "eth1"});
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(tool_settings.batch_mode, 2);
  EXPECT_STREQ(tool_settings.device_name, "eth1");
}

// Options are handled from left to right, so the complaint about -x comes before any log exists
// and reaches standard error only. The one about -y and the extra parameter reach both.
TEST_F(ParseOptions, LogReceivesOnlyMessagesToTheRightOfG) {
  temp_dir dir;
  const std::string log = dir.file("run.log");
  parse_run run;
  parse(run, {"-x", "-g", log, "-y", "eth0", "extra"});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.err,
            "Unknown option -x.\nUnknown option -y.\nExtra parameter \"extra\" ignored.\n");
  ASSERT_NE(tool_settings.log_stream, nullptr);
  EXPECT_EQ(std::string(tool_settings.log_path), log);
  // Written once the run holds its lock, then flushed after every message: the file holds
  // them while the stream is still open.
  start_log_file();
  EXPECT_EQ(read_file(log), "Unknown option -y.\nExtra parameter \"extra\" ignored.\n");
  emit_msg("later\n");
  EXPECT_EQ(read_file(log), "Unknown option -y.\nExtra parameter \"extra\" ignored.\nlater\n");
}

// Another run may still be writing to the file: it is left as it is until the run lock is
// held, then emptied. A new one is root's alone, and a link is never followed.
TEST_F(ParseOptions, LogIsEmptiedOnlyOnceTheLockIsHeld) {
  temp_dir dir;
  const std::string log = dir.file("run.log");
  testing_support::write_file(log, "old contents\n");
  parse_run run;
  parse(run, {"-g", log, "eth0"});
  EXPECT_EQ(run.result, 0);
  ASSERT_NE(tool_settings.log_stream, nullptr);
  EXPECT_EQ(read_file(log), "old contents\n");
  start_log_file();
  // The parse produced no message, so an empty file here means that the old contents went and
  // nothing was added.
  EXPECT_EQ(read_file(log), "");
}

// A link and a FIFO must both be refused with the ordinary message, leaving no stream, and the
// file behind the link must keep its contents. The second half checks the mode of a newly made
// log.
TEST_F(ParseOptions, LogIsNeverALinkNorAFifoAndIsMadePrivate) {
  temp_dir dir;
  const std::string target = dir.file("target");
  testing_support::write_file(target, "kept\n");
  const std::string link = dir.file("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo.log");
  // Nobody reads from this FIFO, so a plain blocking open for writing would hang the test instead
  // of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    reset_tool_settings();
    parse_run run;
    parse(run, {"-g", path, "eth0"});
    EXPECT_EQ(run.err, "Can not open log file " + path + " for writing.\n");
    EXPECT_EQ(tool_settings.log_stream, nullptr);
  }
  EXPECT_EQ(read_file(target), "kept\n");

  reset_tool_settings();
  // With an empty mask the file gets exactly the mode that was asked for. Under a mask of 077 even
  // a request for 0666 would end as 0600, and the check would prove nothing.
  const mode_t saved_mask = umask(0);
  parse_run made;
  parse(made, {"-g", dir.file("new.log"), "eth0"});
  // The mask belongs to the whole process, so it is put back before the assertion below can leave
  // the test.
  umask(saved_mask);
  struct stat status {};
  ASSERT_EQ(stat(dir.file("new.log").c_str(), &status), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also carries.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The directory "missing" is never created, so the open fails. The parser prints the path first
// and then empties log_path, which is what lets a later -g be tried.
TEST_F(ParseOptions, LogThatCannotBeOpenedLeavesNoLogAndAnEmptyPath) {
  temp_dir dir;
  const std::string bad = dir.file("missing/run.log");
  parse_run run;
  parse(run, {"-g", bad, "eth0"});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.err, "Can not open log file " + bad + " for writing.\n");
  EXPECT_EQ(tool_settings.log_stream, nullptr);
  EXPECT_STREQ(tool_settings.log_path, "");

  // Unlike an empty -d or -o, which is accepted silently, an empty -g is still opened and fails.
  // The two spaces in the message surround the empty path.
  parse_run empty;
  parse(empty, {"-g", "", "eth0"});
  EXPECT_EQ(empty.result, -1);
  EXPECT_EQ(empty.err, "Can not open log file  for writing.\n");
  EXPECT_EQ(tool_settings.log_stream, nullptr);
}

// The first -g fails and clears its path, so the second is no repeat and is opened. The third
// finds a path stored and is refused before its file is touched, which is why second.log must not
// exist.
TEST_F(ParseOptions, LogAfterAFailedOneIsTakenAndARepeatIsRefused) {
  temp_dir dir;
  const std::string bad = dir.file("missing/run.log");
  const std::string good = dir.file("run.log");
  const std::string second = dir.file("second.log");
  parse_run run;
  parse(run, {"-g", bad, "-g", good, "-g", second, "eth0"});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.err, "Can not open log file " + bad +
                         " for writing.\n\"-g\" option specified multiple times.\n");
  ASSERT_NE(tool_settings.log_stream, nullptr);
  EXPECT_EQ(std::string(tool_settings.log_path), good);
  start_log_file();
  // Only the refusal is logged: the failure of the first -g was reported before any log was open.
  EXPECT_EQ(read_file(good), "\"-g\" option specified multiple times.\n");
  EXPECT_FALSE(file_exists(second));
}

// What the search must find in a command line given without its program name. Lines the parser
// would reject belong here too, since the search does not judge them.
struct long_request_case {
  long_request found;
  std::vector<std::string> args;
};

// Only the whole words count, and only where getopt sees an option.
const long_request_case long_request_cases[] = {
    {long_request::none, {"eth0"}},
    {long_request::none, {}},
    {long_request::help, {"--help"}},
    {long_request::version, {"--version"}},
    {long_request::help, {"-x", "-g", "/nonexistent/log", "--help", "eth0"}},
    {long_request::help, {"eth0", "eth1", "--help"}},
    {long_request::version, {"-t", "memtest", "eth0", "--version", "--help"}},
    {long_request::help, {"--help", "--version"}},
    // An option's argument, or an operand after "--".
    {long_request::none, {"-o", "--help", "eth0"}},
    {long_request::none, {"-g--version", "eth0"}},
    {long_request::none, {"--", "--help"}},
    {long_request::none, {"eth0", "--", "--version"}},
    {long_request::none, {"eth0", "-b"}},
    // Abbreviations, other spellings and other long words read as they always did.
    {long_request::none, {"--he", "eth0"}},
    {long_request::none, {"--vers", "eth0"}},
    {long_request::none, {"--help=all", "eth0"}},
    {long_request::none, {"--HELP", "eth0"}},
    {long_request::none, {"-help", "eth0"}},
    {long_request::none, {"--helpx", "eth0"}},
    {long_request::none, {"--verbose", "eth0"}},
};

// The search must leave no trace: no message even for an unknown option or a missing argument, and
// argv with the same pointers in the same order.
TEST_F(ParseOptions, FindsAWholeHelpOrVersionWhereAnOptionStands) {
  for (const auto& c : long_request_cases) {
    std::string line;
    for (const auto& a : c.args)
      line += "[" + a + "] ";
    std::vector<std::string> storage = {"nicmaint"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    // Copies the pointers, not the strings, so the comparison after the call notices any entry
    // that was moved.
    const std::vector<char*> before = argv;
    capture_fd err(2);
    EXPECT_EQ(find_long_request(static_cast<int>(storage.size()), argv.data()), c.found) << line;
    EXPECT_EQ(err.finish(), "") << line;
    // "eth0 -b" reordered would read as "-b eth0".
    EXPECT_EQ(argv, before) << line;
  }
}

// After the search the command line reads as it did without it.
TEST_F(ParseOptions, ALineWithoutHelpOrVersionParsesAsBefore) {
  // --he abbreviates --help for the search, which must pass over it, and is unknown to the parser.
  // --help is the argument of -o, eth1 is an extra operand, and the closing -l lacks its argument.
  // Both -b 1 and -o are stored, which adds the conflict message at the end.
  const std::vector<std::string> args = {"-x", "eth0",   "--he", "-b", "1",
                                         "-o", "--help", "eth1", "-l"};
  parse_run plain;
  parse(plain, args);
  const std::string plain_err = plain.err;
  // Taken out now, because the second run resets the settings that hold them.
  const int plain_batch = tool_settings.batch_mode;
  const std::string plain_old(tool_settings.old_fw_path);

  // Built here by the same steps as in parse, so that the search can run between building argv and
  // parsing it.
  parse_run searched;
  reset_tool_settings();
  searched.storage = {"nicmaint"};
  searched.storage.insert(searched.storage.end(), args.begin(), args.end());
  for (auto& s : searched.storage)
    searched.argv.push_back(s.data());
  searched.argv.push_back(nullptr);
  const int argc = static_cast<int>(searched.storage.size());
  // The search gets the very array that is parsed next, so any reordering by it would show up in
  // the results below.
  ASSERT_EQ(find_long_request(argc, searched.argv.data()), long_request::none);
  capture_fd err(2);
  searched.result = parse_options(argc, searched.argv.data(), 1);
  searched.err = err.finish();

  EXPECT_EQ(plain.result, -1);
  EXPECT_EQ(plain_err,
            "Unknown option -x.\nUnknown option --he.\n"
            "A parameter is required for option -l.\nExtra parameter \"eth1\" ignored.\n"
            "Flash memory and diagnosis options can not be used at the same time\n");
  EXPECT_EQ(searched.result, plain.result);
  EXPECT_EQ(searched.err, plain_err);
  EXPECT_EQ(tool_settings.batch_mode, plain_batch);
  EXPECT_EQ(std::string(tool_settings.old_fw_path), plain_old);
  EXPECT_STREQ(tool_settings.device_name, "eth0");
}

// Runs without the fixture, so it resets the settings and closes the stream itself. The stream is
// set directly, which leaves opening and starting a log out of this test.
TEST(EmitMsg, WritesTheLogCopyAndStandardError) {
  reset_tool_settings();
  temp_dir dir;
  const std::string log = dir.file("log");
  tool_settings.log_stream = fopen(log.c_str(), "w");
  ASSERT_NE(tool_settings.log_stream, nullptr);
  capture_fd err(2);
  // The argument contains a %s of its own, which must come out as plain text: the finished message
  // may not be used as a format again.
  emit_msg("File %s is not readable.\n", "a%sb");
  const std::string text = err.finish();
  // Read while the stream is still open, so the message must have been flushed by the time
  // emit_msg returned.
  EXPECT_EQ(read_file(log), "File a%sb is not readable.\n");
  EXPECT_EQ(text, "File a%sb is not readable.\n");
  fclose(tool_settings.log_stream);
  reset_tool_settings();
}

// The usage text goes to standard output, hence descriptor 1. It is compared whole, so a change of
// wording in print_usage needs the same change here.
TEST(PrintUsage, FullTextWithDiagnostics) {
  capture_fd out(1);
  print_usage(1, "nicmaint");
  EXPECT_EQ(out.finish(),
            "Usage:\n"
            "    nicmaint [-o old_firmware] [-n new_firmware] device\n"
            "    nicmaint [-b batchmode] [-t test] [-l loop] device\n"
            "        where test can be asftest, intrtest, memtest, miitest,\n"
            "              pkttest, regtest, cputest, or nictest\n"
            "              batchmode can be 0, 1, 2\n");
}

// Another program name shows that the text uses the name it is given. Without diagnostics only the
// heading and the flash line remain.
TEST(PrintUsage, FirstTwoLinesWithoutDiagnostics) {
  capture_fd out(1);
  print_usage(0, "tool");
  EXPECT_EQ(out.finish(), "Usage:\n    tool [-o old_firmware] [-n new_firmware] device\n");
}

}  // namespace
