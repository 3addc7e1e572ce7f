// The command line: no argument or -d run the program, anything else prints the usage line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

// A plain TEST without the Relay fixture: it configures no notification command, since the
// argument check alone must decide the result.
TEST(Usage, WrongCommandLinesPrintTheUsageLineAndFail) {
  // Near misses are listed on purpose: "--he" would pass as --help under getopt_long's prefix
  // matching, and "--" would be skipped as an end-of-options mark. Each row needs at least one
  // string, because the trace below calls front().
  const std::vector<std::vector<std::string>> wrong = {{"-x"},
                                                       {"-d", "-d"},
                                                       {"-d", "extra"},
                                                       {"d"},
                                                       {"-dd"},
                                                       {"--"},
                                                       {""},
                                                       {"--he"},
                                                       {"-help"},
                                                       {"--help", "-d"},
                                                       {"--HELP"},
                                                       {"--version", "x"},
                                                       {"-d", "--help"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args.front() + " (" + std::to_string(args.size()) + " arguments)");
    program_run run;
    run.argv = {relay_path()};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.input = "event\n";
    program_result r = testing_support::run_program(run);
    // --help prints this same text to standard output, so only the status tells a wrong command
    // line (1) from a request for help (0).
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Usage: '" + relay_path() + " [-d]'\n");
    EXPECT_EQ(r.err, "");
  }
}

// --help and --version answer alone on the line, with status 0, and relay nothing.
TEST_F(Relay, HelpAndVersionAnswerWithStatus0AndRelayNothing) {
  // A command that would take the event is configured, so the empty kept("keep") below shows that
  // nothing was relayed.
  configure(sen_block(keeper("keep")));
  const struct {
    std::string arg;
    std::string out;
  } cases[] = {
      {"--help", "Usage: '" + relay_path() + " [-d]'\n"},
      {"--version", std::string("evtrelay (velnic-tools) ") + VEL_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    program_result r = relay("event\n", {c.arg});
    EXPECT_EQ(r.exit_code, 0) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_EQ(kept("keep"), "") << c.arg;
  }
}

// The list below spells out its element type because a bare {} gives the range-for nothing to
// deduce.
TEST_F(Relay, NoArgumentAndDebugRunTheProgram) {
  configure(sen_block(keeper("keep")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-d"}}) {
    program_result r = relay("event\n", args);
    EXPECT_EQ(r.exit_code, 0);
    // With -d standard output carries traces such as "Starting <command>", so it can't be expected
    // to be empty.
    EXPECT_EQ(r.out.find("Usage"), std::string::npos);
    EXPECT_EQ(kept("keep"), "event\n");
  }
}

}  // namespace
}  // namespace evtrelay::testing
