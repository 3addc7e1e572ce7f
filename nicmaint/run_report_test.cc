/*
 * Checks the run report from three sides: the outcome chosen for each listed way to end, the
 * removal of --json from a command line, and whole documents parsed back after a series of report_
 * calls. The facts live in state shared by the process, so the fixture clears it before and after
 * each of its tests. A test notes its facts first and asks for the document afterwards. Most
 * checks build the document as a string; the backup test also lets finish_run_report write it to a
 * file and compares the bytes.
 */
#include "nicmaint/run_report.h"

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "nicmaint/options.h"
#include "nicmaint/settings.h"
#include "tests/support/json_reader.h"
#include "tests/support/process.h"

namespace {

using testing_support::json_value;
using testing_support::parse_json;

// What a caller is told, for every way a run can end.
TEST(RunOutcome, Table) {
  struct row {
    const char* name;
    outcome_facts facts;
    const char* outcome;
  };
  // The arguments stand in the order of outcome_facts' members, so a row can be read against the
  // struct. For verified, -1 means not known, 0 that the flash differs and 1 that it matches.
  const auto facts = [](int exit_status, int signal_number, bool driver, bool started,
                        bool completed, int verified, bool test_errors) {
    outcome_facts f;
    f.exit_status = exit_status;
    f.signal_number = signal_number;
    f.driver_stage_reached = driver;
    f.programming_started = started;
    f.programming_completed = completed;
    f.verified = verified;
    f.test_errors = test_errors;
    return f;
  };
  // The exit status alone does not decide: 5 appears with refused, failed-unchanged, test-failed
  // and flash-may-be-partial, told apart by the other facts. A signal outweighs test errors, as
  // the SIGTERM row with test_errors set shows, but it does not take done away from a programming
  // that completed with exit status 0.
  const row rows[] = {
      {"a listing or a backup", facts(0, 0, true, false, false, -1, false), "done"},
      {"-h after the checks", facts(0, 0, false, false, false, -1, false), "done"},
      {"the command line", facts(1, 0, false, false, false, -1, false), "refused"},
      {"a pre-flight check", facts(2, 0, false, false, false, -1, false), "refused"},
      {"the run lock", facts(5, 0, false, false, false, -1, false), "refused"},
      {"the driver stage", facts(4, 0, true, false, false, -1, false), "failed-unchanged"},
      {"the listing ended", facts(5, 0, true, false, false, -1, false), "failed-unchanged"},
      {"a test found errors", facts(5, 0, true, false, false, -1, true), "test-failed"},
      {"a programming that completed, not verified", facts(0, 0, true, true, true, -1, false),
       "done"},
      {"a programming verified", facts(0, 0, true, true, true, 1, false), "done"},
      {"a programming whose flash differs", facts(5, 0, true, true, true, 0, false),
       "flash-may-be-partial"},
      {"a programming that did not complete", facts(5, 0, true, true, false, -1, false),
       "flash-may-be-partial"},
      {"a programming that completed in a failed run", facts(5, 0, true, true, true, -1, false),
       "flash-may-be-partial"},
      {"interrupted during the checks", facts(2, SIGINT, false, false, false, -1, false),
       "interrupted-unchanged"},
      {"interrupted in a test", facts(5, SIGTERM, true, false, false, -1, true),
       "interrupted-unchanged"},
      {"interrupted during a programming that completed",
       facts(0, SIGTERM, true, true, true, -1, false), "done"},
      {"interrupted during a programming that did not complete",
       facts(5, SIGHUP, true, true, false, -1, false), "flash-may-be-partial"},
  };
  for (const row& r : rows)
    EXPECT_STREQ(outcome_name(classify_outcome(r.facts)), r.outcome) << r.name;
}

// --json is taken only as a whole word where an option may stand; the rest of the command
// line is left as it reads without it.
TEST(JsonOption, TakenOnlyWhereAnOptionStands) {
  struct row {
    std::vector<std::string> words;
    bool taken;
    std::vector<std::string> rest;
  };
  const row rows[] = {
      {{"nicmaint", "--json", "eth0"}, true, {"nicmaint", "eth0"}},
      {{"nicmaint", "eth0", "--json"}, true, {"nicmaint", "eth0"}},
      {{"nicmaint", "-o", "b.img", "--json", "-n", "n.img", "eth0", "--json"},
       true,
       {"nicmaint", "-o", "b.img", "-n", "n.img", "eth0"}},
      // An option's argument, a word after "--", an abbreviation, a value: not the option.
      {{"nicmaint", "-o", "--json", "eth0"}, false, {"nicmaint", "-o", "--json", "eth0"}},
      {{"nicmaint", "--", "--json"}, false, {"nicmaint", "--", "--json"}},
      {{"nicmaint", "--js", "eth0"}, false, {"nicmaint", "--js", "eth0"}},
      {{"nicmaint", "--json=yes", "eth0"}, false, {"nicmaint", "--json=yes", "eth0"}},
      {{"nicmaint", "-json", "eth0"}, false, {"nicmaint", "-json", "eth0"}},
  };
  for (const row& r : rows) {
    // The option parser works on writable char pointers, so the words are copied. The copy must
    // keep its size while argv points into its strings, or the pointers would dangle.
    std::vector<std::string> storage = r.words;
    std::vector<char*> argv;
    for (std::string& word : storage)
      argv.push_back(word.data());
    // The list ends with a null pointer as main's does; argc below does not count it.
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    EXPECT_EQ(take_json_request(argc, argv.data()), r.taken) << r.words[1];
    // The call lowers argc by the words it takes out. In the third row eight words become six,
    // because both --json words go, and the others must keep their order.
    std::vector<std::string> rest(argv.data(), argv.data() + argc);
    EXPECT_EQ(rest, r.rest) << r.words[1];
    // The terminator has to move down with the words: for eight words cut to six, argv[6] must be
    // null, since later parsing may rely on it.
    EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
  }
}

// Builds the document from the facts noted so far and parses it, so each test that uses this also
// proves the text is well-formed JSON. A parse failure is reported with the text, and the test
// goes on with whatever was parsed.
json_value document(int exit_status, int signal_number) {
  json_value doc;
  std::string error;
  const std::string text = run_report_document(exit_status, signal_number);
  EXPECT_TRUE(parse_json(text, doc, error)) << error << "\n" << text;
  return doc;
}

class RunReport : public ::testing::Test {
 protected:
  // The reset comes before send_run_report_to because it also drops the request for a document;
  // the other way round nothing would be noted.
  void SetUp() override {
    reset_tool_settings();
    reset_run_report();
    // A run with --json: its facts are noted.
    send_run_report_to(open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  void TearDown() override {
    reset_tool_settings();
    reset_run_report();
  }
};

// Every member is there in every document, in this order, null where it does not apply.
TEST_F(RunReport, RefusedRunHasEveryMember) {
  // Exit status 1 with no driver stage reached and no signal is the command line case of the
  // outcome table, hence refused.
  const json_value doc = document(1, 0);
  // The keys are compared as an ordered vector, so a member that is moved, added or left out fails
  // here.
  EXPECT_EQ(doc.keys(), (std::vector<std::string>{
                            "schema", "interface", "device", "driver", "listing", "backup", "image",
                            "verified", "listing_after", "tests", "outcome", "exit_status",
                            "signal", "message", "messages", "reboot_required"}));
  EXPECT_EQ(doc["schema"].integer, 1);
  for (const char* name : {"interface", "device", "driver", "listing", "backup", "image",
                           "verified", "listing_after", "tests", "signal", "message"})
    EXPECT_TRUE(doc[name].is_null()) << name;
  EXPECT_EQ(doc["outcome"].text, "refused");
  EXPECT_EQ(doc["exit_status"].integer, 1);
  // With no messages this member is an empty array, not null, unlike tests, which is null when no
  // test ran.
  EXPECT_EQ(doc["messages"].kind, json_value::array);
  EXPECT_TRUE(doc["messages"].elements.empty());
  EXPECT_EQ(doc["reboot_required"].kind, json_value::boolean);
  EXPECT_FALSE(doc["reboot_required"].flag);
}

// Turns variable arguments into the va_list that report_message takes. The format attribute lets
// the compiler check the tests' arguments against their formats.
__attribute__((format(printf, 1, 2))) void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_message(format, args);
  va_end(args);
}

// An entry line as the utility lists it: the name at column 6, the numbers at 30, the
// version at 60.
std::string entry_line(int index, const char* name, unsigned start, unsigned length,
                       const char* version) {
  // The widths add up to the columns: 4 + 2 puts the name at 6, 9 + 15 more the numbers at 30, and
  // 17 for two 8-digit numbers and a space, then 13, the version at 60. A name longer than nine
  // bytes is cut, so the tests use shorter ones.
  char line[256];
  snprintf(line, sizeof line, "%4d  %-9.9s%15s%08x %08x%13s%s\n", index, name, "", start, length,
           "", version);
  return line;
}

// A listing whose entries hold quotes, control characters and bytes that are not UTF-8:
// the names and versions come back byte for byte; an entry without numbers has null ones.
TEST_F(RunReport, ListingEntriesKeepTheirBytes) {
  report_driver_found("tg3", "3.10");
  // Result 2, with a different driver name from the one found before, is the case that must show
  // swapped as true.
  report_driver_stage(2, "vel7100", "7.1.12");
  report_device(1);
  report_listing_begun();
  report_listing_entry(entry_line(1, "dirtable", 0, 0x200, "1.0.0").c_str());
  // The name and the version are seven bytes each, so the nine-byte name field cuts nothing and
  // any lost byte comes from the report.
  report_listing_entry(
      entry_line(2, "a\"b\\c\x01\xe9", 0x1c000, 0x1200, "v\t\"7\"\xff\x1b").c_str());
  // This line ends before column 30, so there is nothing to read as numbers; start and length
  // become null while the version is an empty string.
  report_listing_entry("   3  short\n");
  report_image_size(131072);
  message("First, without a line end.");
  // Longer than text_buffer_size (2048): the message comes to 3008 characters and must come back
  // uncut, so it cannot pass through a buffer of that size.
  const std::string long_path(3000, 'p');
  message("A path %s.\n", long_path.c_str());
  message("Last %s.\n", "words");
  const json_value doc = document(0, 0);
  EXPECT_EQ(doc["device"].integer, 1);
  EXPECT_EQ(doc["driver"]["before"]["name"].text, "tg3");
  EXPECT_EQ(doc["driver"]["before"]["version"].text, "3.10");
  EXPECT_EQ(doc["driver"]["during"]["name"].text, "vel7100");
  EXPECT_EQ(doc["driver"]["during"]["version"].text, "7.1.12");
  EXPECT_TRUE(doc["driver"]["swapped"].flag);
  const json_value& entries = doc["listing"]["entries"];
  // An assertion that stops the test, because the lines below index the three entries.
  ASSERT_EQ(entries.elements.size(), 3u);
  EXPECT_EQ(entries[0]["name"].text, "dirtable");
  EXPECT_EQ(entries[0]["start"].integer, 0);
  EXPECT_EQ(entries[0]["length"].integer, 0x200);
  EXPECT_EQ(entries[0]["version"].text, "1.0.0");
  EXPECT_EQ(entries[1]["name"].text, "a\"b\\c\x01\xe9");
  EXPECT_EQ(entries[1]["start"].integer, 0x1c000);
  EXPECT_EQ(entries[1]["length"].integer, 0x1200);
  EXPECT_EQ(entries[1]["version"].text, "v\t\"7\"\xff\x1b");
  EXPECT_EQ(entries[2]["name"].text, "short");
  EXPECT_TRUE(entries[2]["start"].is_null());
  EXPECT_TRUE(entries[2]["length"].is_null());
  EXPECT_EQ(entries[2]["version"].text, "");
  EXPECT_EQ(doc["listing"]["image_size"].integer, 131072);
  // Only one listing was begun, so there is no second one to show.
  EXPECT_TRUE(doc["listing_after"].is_null());
  // The line end of a message is dropped, and a message that came without one is kept as it is.
  EXPECT_EQ(doc["message"].text, "Last words.");
  ASSERT_EQ(doc["messages"].elements.size(), 3u);
  EXPECT_EQ(doc["messages"][0].text, "First, without a line end.");
  EXPECT_EQ(doc["messages"][1].text, "A path " + long_path + ".");
  EXPECT_EQ(doc["messages"][2].text, "Last words.");
  EXPECT_EQ(doc["outcome"].text, "done");
}

// A backup and a programming: sizes and digests of the files, the earlier backup's place,
// the second listing, and the end by a signal after the programming completed.
TEST_F(RunReport, BackupAndProgramming) {
  testing_support::temp_dir dir;
  testing_support::write_file(dir.file("backup.img"), "abc");
  testing_support::write_file(dir.file("new.img"), "");
  // No report call names the image: its path comes from this setting, which reset_run_report
  // leaves in place.
  snprintf(tool_settings.new_fw_path, sizeof tool_settings.new_fw_path, "%s",
           dir.file("new.img").c_str());
  const std::string written = dir.file("document.json");
  // Replaces the fixture's /dev/null with a real file, so that the written bytes can be read back
  // at the end.
  reset_run_report();
  send_run_report_to(open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  report_previous_backup(dir.file("backup.img.bak").c_str());
  report_driver_stage(0, "vel7100", "7.1.12");
  report_listing_begun();
  report_backup_saved(dir.file("backup.img").c_str());
  report_programming_started();
  report_programming_ended(true);
  // Begun after the programming, this listing must fill listing_after and leave the first
  // listing's entries empty.
  report_listing_begun();
  report_listing_entry(entry_line(1, "pxe", 0, 0x10, "2").c_str());
  // When a signal ends the run, the exit status passed along is not shown: exit_status is null and
  // signal holds the name.
  const json_value doc = document(0, SIGTERM);
  EXPECT_EQ(doc["backup"]["path"].text, dir.file("backup.img"));
  EXPECT_EQ(doc["backup"]["bytes"].integer, 3);
  EXPECT_EQ(doc["backup"]["sha256"].text,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(doc["backup"]["previous"].text, dir.file("backup.img.bak"));
  EXPECT_EQ(doc["image"]["path"].text, dir.file("new.img"));
  EXPECT_EQ(doc["image"]["bytes"].integer, 0);
  // The digest of no bytes at all: an empty image still gets a length of 0 and a digest, not null.
  EXPECT_EQ(doc["image"]["sha256"].text,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(doc["image"].has("previous"));
  // report_verified was not called, so the result is unknown, which does not keep a completed
  // programming from being done.
  EXPECT_TRUE(doc["verified"].is_null());
  EXPECT_TRUE(doc["listing"]["entries"].elements.empty());
  EXPECT_TRUE(doc["listing"]["image_size"].is_null());
  EXPECT_EQ(doc["listing_after"]["entries"][0]["name"].text, "pxe");
  EXPECT_EQ(doc["outcome"].text, "done");
  EXPECT_TRUE(doc["exit_status"].is_null());
  EXPECT_EQ(doc["signal"].text, "SIGTERM");
  EXPECT_TRUE(doc["reboot_required"].flag);
  // Written once, at the first end; a later end writes nothing more.
  finish_run_report(-1, SIGTERM);
  // The arguments differ from the first call's, so a second write would show up in the comparison
  // below.
  finish_run_report(0, 0);
  // Finishing does not use up the facts: the same document can still be built from them
  // afterwards.
  EXPECT_EQ(testing_support::read_file(written), run_report_document(-1, SIGTERM));
}

// Without --json nothing is noted: no file is read a second time, nothing grows.
TEST_F(RunReport, NothingNotedWithoutTheDocument) {
  // Undoes the request made in SetUp; from here on the report calls must return without noting
  // anything.
  reset_run_report();
  testing_support::temp_dir dir;
  testing_support::write_file(dir.file("backup.img"), "abc");
  report_driver_found("tg3", "3.10");
  report_listing_begun();
  report_listing_entry(entry_line(1, "pxe", 0, 0x10, "2").c_str());
  report_backup_saved(dir.file("backup.img").c_str());
  message("A message.\n");
  // A document can still be built, but it holds only what its two arguments tell.
  const json_value doc = document(0, 0);
  EXPECT_TRUE(doc["driver"].is_null());
  EXPECT_TRUE(doc["listing"].is_null());
  EXPECT_TRUE(doc["backup"].is_null());
  EXPECT_TRUE(doc["messages"].elements.empty());
}

// The same completed programming gets two verdicts: a flash that differs gives
// flash-may-be-partial and asks for no reboot, one that matches gives done and asks for a reboot.
TEST_F(RunReport, VerificationDecidesTheOutcome) {
  report_driver_stage(0, "vel7100", "7.1.12");
  report_programming_started();
  report_programming_ended(true);
  report_verified(false);
  json_value doc = document(5, 0);
  EXPECT_FALSE(doc["verified"].flag);
  // The kind is checked too, because false (the flash differs) and null (not known) mean different
  // things to a caller.
  EXPECT_EQ(doc["verified"].kind, json_value::boolean);
  EXPECT_EQ(doc["outcome"].text, "flash-may-be-partial");
  EXPECT_FALSE(doc["reboot_required"].flag);
  // A later verdict replaces the earlier one, and the document is built anew from the current
  // facts.
  report_verified(true);
  doc = document(0, 0);
  EXPECT_TRUE(doc["verified"].flag);
  EXPECT_EQ(doc["outcome"].text, "done");
  EXPECT_TRUE(doc["reboot_required"].flag);
}

// Loops and errors carry no test name: they belong to the test started last, so the order of the
// calls decides where they land.
TEST_F(RunReport, TestsWithTheirLoopsAndErrors) {
  report_driver_stage(0, "vel7100", "7.1.12");
  report_test_started("asftest", 3);
  report_test_loop(1);
  // Loop 2 is left out on purpose of the check: last_loop is the last number reported, not a count
  // of the calls.
  report_test_loop(3);
  report_test_started("memtest", 3);
  report_test_loop(1);
  report_test_error(17, 1);
  // Error numbers may be negative and must keep their sign; two errors in one loop stay two
  // entries.
  report_test_error(-2, 1);
  const json_value doc = document(5, 0);
  const json_value& tests = doc["tests"];
  ASSERT_EQ(tests.elements.size(), 2u);
  EXPECT_EQ(tests[0]["name"].text, "asftest");
  EXPECT_EQ(tests[0]["loops"].integer, 3);
  EXPECT_EQ(tests[0]["last_loop"].integer, 3);
  EXPECT_TRUE(tests[0]["errors"].elements.empty());
  EXPECT_EQ(tests[1]["name"].text, "memtest");
  EXPECT_EQ(tests[1]["last_loop"].integer, 1);
  ASSERT_EQ(tests[1]["errors"].elements.size(), 2u);
  EXPECT_EQ(tests[1]["errors"][0]["number"].integer, 17);
  EXPECT_EQ(tests[1]["errors"][0]["loop"].integer, 1);
  EXPECT_EQ(tests[1]["errors"][1]["number"].integer, -2);
  EXPECT_EQ(doc["outcome"].text, "test-failed");
}

}  // namespace
