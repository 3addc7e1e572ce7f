// A request to end that evtrelay was started with ignored (nohup, a script's background
// job) or blocked never ends it: the command it waits for runs on and the next command
// still gets the event. One at its default stops the command and ends evtrelay by the
// signal. The bounds of the runs are only there so that a regression fails instead of
// hanging.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

enum class at_start { default_action, ignored, blocked, blocked_and_pending };

struct start_row {
  const char* name;
  at_start state;
  bool sent_during_command;  // else only what is pending at start
};

TEST_F(Relay, SignalsIgnoredOrBlockedAtStartDoNotEndIt) {
  const start_row rows[] = {
      {"at its default, sent while a command runs", at_start::default_action, true},
      {"ignored, sent while a command runs", at_start::ignored, true},
      {"blocked, sent while a command runs", at_start::blocked, true},
      {"blocked and pending before evtrelay started", at_start::blocked_and_pending, false},
  };
  const std::string waits = command_file("waits");
  const std::string started = work_.file("waits.started");
  const std::string release = work_.file("waits.release");
  // Keeps the event, says so, and ends once the test releases it.
  script("waits", "cat > '" + work_.file("waits.in") + "'\necho > '" + started +
                      "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\n");
  configure(sen_block(waits) + sen_block(recorder("next")));

  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    for (const start_row& row : rows) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + row.name);
      testing_support::write_file(log_path(), "");
      unlink(started.c_str());
      unlink(release.c_str());
      bounded_run run;
      run.bound_seconds = 60;
      if (row.state == at_start::ignored)
        run.ignored_at_start = {sig};
      if (row.state == at_start::blocked)
        run.blocked_at_start = {sig};
      if (row.state == at_start::blocked_and_pending)
        run.pending_at_start = {sig};
      run.while_running = [&](pid_t relay) {
        for (int i = 0; i < 3000 && !testing_support::file_exists(started); ++i)
          usleep(10000);
        ASSERT_TRUE(testing_support::file_exists(started)) << "the command never started";
        if (row.sent_during_command)
          kill(relay, sig);
        // The signal has been dropped or is pending once kill returns; whatever evtrelay
        // makes of it, it does so with the command still running.
        if (row.state != at_start::default_action)
          testing_support::write_file(release, "");
      };
      const bounded_result r = run_bounded(run);
      EXPECT_TRUE(r.within_bound) << "still running after " << r.seconds << " s";
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testing_support::read_file(work_.file("waits.in")), "event\n");
      if (row.state == at_start::default_action) {
        EXPECT_EQ(r.exit_code, 128 + sig);
        EXPECT_EQ(runs(), "");  // ended before the next command
      } else {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(runs(), "<next>event\n\n");
      }
      EXPECT_EQ(kill_processes_left(), "");
    }
  }
}

}  // namespace
}  // namespace evtrelay::testing
