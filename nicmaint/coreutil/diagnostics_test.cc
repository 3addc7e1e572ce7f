// The diagnostics dialogue against a scripted core utility over real pipes.
#include "nicmaint/coreutil/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "nicmaint/coreutil/reader.h"
#include "nicmaint/settings.h"
#include "nicmaint/testing/scripted_utility.h"

namespace {

using scripted::bit_of;

using scripted::answer;
using scripted::hang_up;
using scripted::script;

// run_diagnostics emits this text once for each wait that meets the end of the output, so the
// tests below compare or count it in got.err. The wording must stay equal to the one in
// report_output_ended.
constexpr char ended_msg[] =
    "An unexpected error encountered when running the core diag utility.\n";

// The opening exchange of every dialogue that gets an answer. arg has to be the letter
// run_diagnostics sends for the batch mode under test: "a" for 0, "c" for the others.
script errctrl(const std::string& arg) {
  return answer("errctrl " + arg + "\n", "1:>");
}

// One test: the echo (its newline is the first unit the dialogue sees), the output, the prompt.
script test_run(int loops, const std::string& name, const std::string& output) {
  // The prompt is joined directly to output, so output brings its own final newline unless a test
  // wants the prompt on the same line as the last text.
  return answer("loop " + std::to_string(loops) + " " + name + "\n", output + "1:>");
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". ended_msg cannot overlap itself, so its count is the number of whole messages.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// tool_settings is global and run_diagnostics writes its defaults back into it, so each test
// starts from reset settings and leaves none behind for the next one.
class diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tool_settings();
    reset_reply_reader();
  }
  void TearDown() override { reset_tool_settings(); }

  scripted::outcome run(const script& steps) {
    return scripted::run_dialogue(steps, run_diagnostics);
  }
};

TEST_F(diagnostics, runs_the_tests_in_table_order_whatever_the_command_line_order) {
  // As if "-t memtest -t asftest" had been given.
  tool_settings.test_mask = bit_of("memtest") | bit_of("asftest");
  // The script answers asftest first although memtest is named first in the mask: the dialogue
  // walks test_table slot by slot and only checks each slot's bit, so the order of selection is
  // lost.
  script steps = errctrl("a");
  scripted::append(steps, test_run(1, "asftest", "Loop 1\nasf ok\n"));
  scripted::append(steps, test_run(1, "memtest", "Loop 1\nmem ok\n"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "errctrl a\nloop 1 asftest\nloop 1 memtest\n");
  // The empty line before each "Loop 1" is the newline left over from the echo of the loop
  // command, which batch mode 0 shows like other output. The errctrl exchange shows nothing,
  // because its answer is consumed while waiting for the prompt.
  EXPECT_EQ(got.out, "\nLoop 1\nasf ok\n\nLoop 1\nmem ok\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(diagnostics, sets_error_control_and_loop_count_from_the_settings_and_stores_defaults) {
  struct row {
    int loop_count;
    int batch_mode;
    const char* commands;
    int stored_loop_count;
    int stored_batch_mode;
  };
  // A setting of -1 means not given: it is replaced by 1 loop or batch mode 0, and the replacement
  // stays in tool_settings. The last row sends a ten-digit count to show that it reaches the
  // command uncut.
  const row rows[] = {
      {-1, -1, "errctrl a\nloop 1 regtest\n", 1, 0},
      {-1, 0, "errctrl a\nloop 1 regtest\n", 1, 0},
      {5, -1, "errctrl a\nloop 5 regtest\n", 5, 0},
      {2, 1, "errctrl c\nloop 2 regtest\n", 2, 1},
      {2147483646, 2, "errctrl c\nloop 2147483646 regtest\n", 2147483646, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.commands);
    reset_tool_settings();
    tool_settings.test_mask = bit_of("regtest");
    tool_settings.loop_count = r.loop_count;
    tool_settings.batch_mode = r.batch_mode;
    const std::string arg = r.batch_mode <= 0 ? "a" : "c";
    // The command carries the count after the default is applied, so the script has to expect the
    // stored value: a row with -1 is answered as "loop 1 regtest".
    const int loops = r.stored_loop_count;
    script steps = errctrl(arg);
    scripted::append(steps, test_run(loops, "regtest", "Loop 1\n"));

    const scripted::outcome got = run(steps);

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.commands, r.commands);
    EXPECT_EQ(tool_settings.loop_count, r.stored_loop_count);
    EXPECT_EQ(tool_settings.batch_mode, r.stored_batch_mode);
  }
}

// The utility's output of one test, with every kind of line the batch mode filters.
const char mixed_output[] =
    "Loop 1\n"
    "Testing registers %s%n\n"
    "** Error 42: register mismatch\n"
    "** Error: not a report\n"
    "Looping is not a loop line\n"
    "Loop\n"
    "Loop 2\n"
    "** Error 43\n"
    "done\n";

TEST_F(diagnostics, filters_the_output_by_batch_mode) {
  struct row {
    int batch_mode;
    const char* arg;
    const char* out;
  };
  // Loop lines pass in every mode. Mode 0 drops the error lines silently, mode 1 puts a "Test ..."
  // line in their place, and mode 2 also drops all other lines, the echo's newline included, so
  // its output starts at "Loop 1". "** Error 42: register mismatch" gives 42 since the number ends
  // at the colon, and loop 1 since "Loop 2" has not come yet. The "%s%n" must come out literally,
  // so a unit may never serve as a format string.
  const row rows[] = {
      {0, "a",
       "\n"
       "Loop 1\n"
       "Testing registers %s%n\n"
       "** Error: not a report\n"
       "Looping is not a loop line\n"
       "Loop\n"
       "Loop 2\n"
       "done\n"},
      {1, "c",
       "\n"
       "Loop 1\n"
       "Testing registers %s%n\n"
       "Test regtest found an error 42 at loop 1.\n"
       "** Error: not a report\n"
       "Looping is not a loop line\n"
       "Loop\n"
       "Loop 2\n"
       "Test regtest found an error 43 at loop 2.\n"
       "done\n"},
      {2, "c",
       "Loop 1\n"
       "Test regtest found an error 42 at loop 1.\n"
       "Loop 2\n"
       "Test regtest found an error 43 at loop 2.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.batch_mode);
    reset_tool_settings();
    tool_settings.test_mask = bit_of("regtest");
    tool_settings.batch_mode = r.batch_mode;
    script steps = errctrl(r.arg);
    scripted::append(steps, test_run(1, "regtest", mixed_output));

    const scripted::outcome got = run(steps);

    // Batch mode 0 reports nothing, but an error still fails the run.
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
  }
}

// A NUL byte ends a unit like a newline; what came before it is shown, the NUL is not, and a
// line after it is a line of its own, a loop line too.
TEST_F(diagnostics, shows_a_unit_ended_by_a_nul_without_the_nul) {
  tool_settings.test_mask = bit_of("regtest");
  const char with_nuls[] = "Loop 1\npart\0Loop 2\n\0\0after\n";
  // The length is passed because a string made from the bare array would stop at the first NUL,
  // after "part". The 1 taken off is the terminator the literal adds itself.
  const std::string output(with_nuls, sizeof with_nuls - 1);
  script steps = errctrl("a");
  scripted::append(steps, test_run(1, "regtest", output));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  // "part" ended with a NUL and not a newline, so "Loop 2" follows on the same output line. The
  // two NULs before "after" end empty units, which add nothing.
  EXPECT_EQ(got.out, std::string("\nLoop 1\npartLoop 2\nafter\n"));
  EXPECT_EQ(got.out.find('\0'), std::string::npos);
  EXPECT_EQ(got.err, "");
}

TEST_F(diagnostics, reads_error_and_loop_numbers_as_decimal_numbers) {
  struct row {
    const char* output;
    const char* report;
  };
  // Base 10 is fixed: "0x10" stops at the x and gives 0, and "0012" is 12, not octal. Leading
  // blanks and a minus sign are accepted, text after the digits is ignored, and no digits give 0.
  const row rows[] = {
      {"Loop 7\n** Error 12\n", "Test miitest found an error 12 at loop 7.\n"},
      {"Loop 7\n** Error \n", "Test miitest found an error 0 at loop 7.\n"},
      {"Loop 7\n** Error none\n", "Test miitest found an error 0 at loop 7.\n"},
      {"Loop 7\n** Error   -3 x\n", "Test miitest found an error -3 at loop 7.\n"},
      {"Loop 0012\n** Error 0x10\n", "Test miitest found an error 0 at loop 12.\n"},
      {"Loop 3 of 9\n** Error 5", "Test miitest found an error 5 at loop 3.\n"},
      // No loop line at all: the loop number is 0.
      {"** Error 8\n", "Test miitest found an error 8 at loop 0.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.output);
    reset_tool_settings();
    tool_settings.test_mask = bit_of("miitest");
    tool_settings.batch_mode = 2;
    script steps = errctrl("c");
    // The added newline ends the row "** Error 5", where the prompt "1:>" would otherwise follow
    // the 5 directly. For the other rows it makes an empty line, which batch mode 2 hides.
    scripted::append(steps, test_run(1, "miitest", std::string(r.output) + "\n"));

    const scripted::outcome got = run(steps);

    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(count_of(got.out, "found an error"), 1);
    EXPECT_NE(got.out.find(r.report), std::string::npos) << got.out;
  }
}

TEST_F(diagnostics, a_test_with_an_error_runs_to_its_prompt_and_no_later_test_runs) {
  tool_settings.test_mask = bit_of("intrtest") | bit_of("pkttest") | bit_of("nictest");
  tool_settings.batch_mode = 1;
  script steps = errctrl("c");
  scripted::append(steps, test_run(1, "intrtest", "Loop 1\n"));
  // The error only sets the result, which is looked at once the prompt is back, so "Loop 2" and
  // "packets sent" are still read and shown. nictest is selected but has no script, as its command
  // must not be sent.
  scripted::append(steps, test_run(1, "pkttest", "Loop 1\n** Error 3\nLoop 2\npackets sent\n"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "errctrl c\nloop 1 intrtest\nloop 1 pkttest\n");
  EXPECT_EQ(got.out,
            "\nLoop 1\n"
            "\nLoop 1\nTest pkttest found an error 3 at loop 1.\nLoop 2\npackets sent\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(diagnostics, the_loop_number_carries_over_from_the_test_before) {
  tool_settings.test_mask = bit_of("asftest") | bit_of("memtest");
  tool_settings.batch_mode = 2;
  script steps = errctrl("c");
  scripted::append(steps, test_run(1, "asftest", "Loop 5\n"));
  // The error comes before memtest's own first loop line, so it is reported with the 5 that
  // asftest left in last_loop. Clearing that variable for each test would turn the report into
  // loop 0.
  scripted::append(steps, test_run(1, "memtest", "** Error 9\nLoop 1\n"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.out, "Loop 5\nTest memtest found an error 9 at loop 5.\nLoop 1\n");
}

// The utility's output ends: each wait that meets it says so once, the selected tests are
// still tried, and the run fails even though no test reported an error.
TEST_F(diagnostics, output_that_ends_fails_the_run_and_the_tests_are_still_tried) {
  struct row {
    const char* name;
    script steps;
    const char* out;
    int messages;
  };
  // The messages count the waits that meet the end: the errctrl wait and two tests give 3, an end
  // inside the first test gives 2, and one inside the second gives 1.
  const row rows[] = {
      {"after the errctrl echo",
       {scripted::await("errctrl a\n"), scripted::say("errctrl a\n"), hang_up()},
       "",
       3},
      {"before the errctrl echo", {hang_up()}, "", 3},
      {"during the first test",
       [] {
         script s = errctrl("a");
         s.push_back(scripted::await("loop 1 asftest\n"));
         // The last unit has neither newline nor prompt behind it, and is still expected in the
         // output before the end is reported.
         s.push_back(scripted::say("loop 1 asftest\nLoop 1\npartial line"));
         s.push_back(hang_up());
         return s;
       }(),
       "\nLoop 1\npartial line", 2},
      {"during the second test",
       [] {
         script s = errctrl("a");
         scripted::append(s, test_run(1, "asftest", "Loop 1\n"));
         s.push_back(scripted::await("loop 1 nictest\n"));
         s.push_back(scripted::say("loop 1 nictest\nLoop 1\n"));
         s.push_back(hang_up());
         return s;
       }(),
       "\nLoop 1\n\nLoop 1\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset_tool_settings();
    tool_settings.test_mask = bit_of("asftest") | bit_of("nictest");

    const scripted::outcome got = run(r.steps);

    EXPECT_EQ(got.result, -1);
    // Ended output does not stop the commands: all three are sent in each row, since only a
    // reported error or an interruption breaks off the tests.
    EXPECT_EQ(got.commands, "errctrl a\nloop 1 asftest\nloop 1 nictest\n");
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(count_of(got.err, ended_msg), r.messages) << got.err;
    // The count alone would let other text through; the total length shows that the messages are
    // all there is.
    EXPECT_EQ(got.err.size(), r.messages * std::string(ended_msg).size()) << got.err;
  }
}

// Here the reported error decides: it makes the result -1, so nictest is not tried, unlike after
// an end of output alone. The message therefore appears just once, from the asftest wait.
TEST_F(diagnostics, an_error_and_output_that_ends_in_the_same_test_stop_the_tests) {
  tool_settings.test_mask = bit_of("asftest") | bit_of("nictest");
  tool_settings.batch_mode = 1;
  script steps = errctrl("c");
  steps.push_back(scripted::await("loop 1 asftest\n"));
  steps.push_back(scripted::say("loop 1 asftest\nLoop 4\n** Error 2\n"));
  steps.push_back(hang_up());

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "errctrl c\nloop 1 asftest\n");
  EXPECT_EQ(got.out, "\nLoop 4\nTest asftest found an error 2 at loop 4.\n");
  EXPECT_EQ(got.err, ended_msg);
}

}  // namespace
