// evtrelay with a standard output or error that nobody reads, as when whoever started it
// has gone: the first message or trace must not end it by SIGPIPE, every command still
// gets the event, and the commands start with SIGPIPE at its default all the same.
#include <gtest/gtest.h>

#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

struct broken_row {
  const char* name;
  bool unread_out;
  bool unread_err;
  bool debug;
};

TEST_F(Relay, AnOutputNobodyReadsEndsNoRelay) {
  // Notes its event and whether it ignores SIGPIPE (bit 12 of the ignored signals' mask).
  const std::string next = script("next",
                                  "ign=$(grep '^SigIgn:' /proc/$$/status | cut -f2)\n"
                                  "if [ $((0x$ign & 0x1000)) -eq 0 ]; then p=default; "
                                  "else p=ignored; fi\n"
                                  "{ printf '<next|%s>' $p; cat; } >> '" +
                                      log_path() + "'\n");
  // The first entry is missing, so a message goes to standard error before any command.
  configure(sen_block("/nonexistent/notify") + sen_block(next));
  const broken_row rows[] = {
      {"standard error", false, true, false},
      {"standard error, with -d", false, true, true},
      {"standard output, with -d", true, false, true},
      {"both, with -d", true, true, true},
  };
  for (const broken_row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    bounded_run run;
    run.unread_out = row.unread_out;
    run.unread_err = row.unread_err;
    if (row.debug)
      run.args = {"-d"};
    run.bound_seconds = 60;
    const bounded_result r = run_bounded(run);
    EXPECT_TRUE(r.within_bound);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(runs(), "<next|default>event\n");
    if (!row.unread_err) {
      EXPECT_NE(
          r.err.find("The Serviceable Event Notification \"/nonexistent/notify\" does not exist\n"),
          std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace evtrelay::testing
