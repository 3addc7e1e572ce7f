// The event goes to every notification command of the configuration, through the real
// shell, one command after the other.
#include <gtest/gtest.h>

#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

std::string missing(const std::string& cmd) {
  return "The Serviceable Event Notification \"" + cmd + "\" does not exist\n";
}

TEST_F(Relay, EachCommandReadsTheEventInChainOrder) {
  std::string a = recorder("a"), b = recorder("b");
  configure(sen_block(a, "first") + sen_block(b) + sen_block(a, "again"));
  program_result r = relay("event text\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(runs(), "<a|first>event text\n\n<b>event text\n\n<a|again>event text\n\n");
}

TEST_F(Relay, TheShellSplitsAndQuotesTheArguments) {
  configure(sen_block(recorder("a"), "'two words' \"x  y\" plain  $((1+2))"));
  EXPECT_EQ(relay("e").exit_code, 0);
  EXPECT_EQ(runs(), "<a|two words|x  y|plain|3>e\n");
}

TEST_F(Relay, MissingCommandsAreReportedOncePerEntryAndSkipped) {
  std::string a = recorder("a");
  // Arguments inside cmd make a path that does not exist; an entry with only args has
  // an empty command.
  configure(sen_block("/nonexistent/notify") + sen_block(a + " -t event") + sen_block("", "-x") +
            sen_block("/nonexistent/notify") + sen_block(a, "ok"));
  program_result r = relay("e\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, missing("/nonexistent/notify") + missing(a + " -t event") + missing("") +
                       missing("/nonexistent/notify"));
  EXPECT_EQ(runs(), "<a|ok>e\n\n");
}

TEST_F(Relay, ExitStatusIsReportedAndTheChainGoesOn) {
  std::string three = script("three", "cat > /dev/null\nexit 3\n");
  // Ends without reading: a write to it may meet a closed pipe, which must not end the relay.
  std::string ignores = script("ignores", "exit 0\n");
  // The command itself ends by a signal: nothing to report.
  std::string killed = script("killed", "cat > /dev/null\n");
  configure(sen_block(three) + sen_block(ignores) + sen_block(killed, "; kill -KILL $$") +
            sen_block(recorder("a")));
  std::string event(4000, 'e');
  program_result r = relay(event);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, three + " exited with a non-zero status (exit status: 3)\n");
  EXPECT_EQ(runs(), "<a>" + event + "\n");
}

TEST_F(Relay, OverLongCommandLineIsNotRun) {
  std::string a = recorder("a");
  std::string fits(1023 - a.size() - 1, 'x');  // "%s %s" of 1023 characters
  std::string too_long = fits + "x";
  configure(sen_block(a, too_long) + sen_block(a, fits));
  program_result r = relay("e");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "The Serviceable Event Notification \"" + a +
                       "\" is not run: its command line is longer than 1023 characters\n");
  EXPECT_EQ(runs(), "<a|" + fits + ">e\n");

  // The traces of both entries are cut to 1023 characters, and nothing is lost besides.
  r = relay("e", {"-d"});
  EXPECT_EQ(r.out, ("Starting " + a + " " + too_long).substr(0, 1023) +
                       ("Starting " + a + " " + fits).substr(0, 1023));
}

struct input_case {
  const char* name;
  std::string input;
  std::string received;
};

TEST_F(Relay, InputIsReadOnceUpToItsLimit) {
  const std::string longest(4095, 'i');
  const input_case cases[] = {
      {"plain", "event text\n", "event text\n"},
      {"empty", "", ""},
      {"cut_at_4095", longest + "tail beyond the buffer", longest},
      {"exactly_4095", longest, longest},
      {"nul_ends_the_text", std::string("before\0after\n", 13), "before"},
      {"binary_bytes", "\xff\x80\x01\n", "\xff\x80\x01\n"},
  };
  configure(sen_block(keeper("keep")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = relay(c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kept("keep"), c.received);
  }
}

// Nothing forwarded is said, also without -d; so is the error that emptied the chain, with
// its line, while the exit status stays 0.
TEST_F(Relay, WithoutEntriesNothingIsForwarded) {
  const std::string unparsed =
      "The korvane configuration file \"/etc/korvane/korvane.config\" could not be parsed (";
  const std::string defaults = "); the default settings are used\n";
  const struct {
    std::string text;
    std::string err;
  } rows[] = {
      {"", not_forwarded},                     // empty file
      {"MinProcessors = 2\n", not_forwarded},  // no entries
      // An error empties the chain.
      {sen_block(recorder("a")) + "Bogus\n",
       unparsed + "Configuration error: \"Bogus\", line 4, is not a valid configuration name" +
           defaults + not_forwarded},
      {sen_block(recorder("a")) + "MinProcesors = 2\n",
       unparsed +
           "Configuration error: \"MinProcesors\", line 4, is not a valid configuration name" +
           defaults + not_forwarded},
      // A cut-off block.
      {sen_block(recorder("a")) + "SENotification {\n cmd = /bin/true\n",
       unparsed + "Parsing error for configuration file entry \"SENotification\", line 4" +
           defaults + not_forwarded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    configure(row.text);
    program_result r = relay("e\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_EQ(runs(), "");
}

TEST_F(Relay, MissingConfigurationFileForwardsNothing) {
  program_result r = relay("e\n", {"-d"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Could not open the korvane configuration file \"/etc/korvane/korvane.config\", No "
            "such file or directory" +
                not_forwarded);
}

TEST_F(Relay, DebugShowsTracesOnOutputAndReaderMessagesOnError) {
  std::string a = recorder("a");
  std::string quiet = script("quiet", "cat > /dev/null; echo said\n");
  configure("MinProcessors = 0\n" + sen_block(a, "-v") + sen_block(quiet) +
            sen_block("/nonexistent/x"));
  program_result r = relay("e\n", {"-d"});
  EXPECT_EQ(r.exit_code, 0);
  // Traces carry no line end; a command's own output comes after the trace before it.
  EXPECT_EQ(r.out, "Starting " + a + " -vStarting " + quiet + " said\nStarting /nonexistent/x ");
  EXPECT_EQ(r.err,
            "Configuring Minimum Processors to 1"
            "Configuring Serviceable Event Notification \"" +
                a +
                " -v\""
                "Configuring Serviceable Event Notification \"" +
                quiet +
                " \""
                "Configuring Serviceable Event Notification \"/nonexistent/x \"" +
                missing("/nonexistent/x"));
  EXPECT_EQ(runs(), "<a|-v>e\n\n");
}

TEST_F(Relay, DebugShowsWhyTheConfigurationWasDropped) {
  configure(sen_block(recorder("a")) + "\nminprocessors = 2\n");
  program_result r = relay("e\n", {"-d"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Configuring Serviceable Event Notification \"" + command_file("a") +
                " \""
                "Configuration error: \"minprocessors\", line 5, is not a valid configuration "
                "name"
                "Due to an error parsing the korvane configuration file, The default "
                "configuration settings will be used" +
                not_forwarded);
  EXPECT_EQ(runs(), "");
}

}  // namespace
}  // namespace evtrelay::testing
