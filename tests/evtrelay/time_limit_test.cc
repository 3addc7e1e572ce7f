// A notification command that does not end in time is stopped with everything it started,
// and the next command still gets the event; evtrelay asked to end stops the command it
// waits for the same way. The limit is set to one second here; the bounds of the runs are
// only there so that a regression fails instead of hanging.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

const std::string event = std::string(4000, 'e') + "\n";

struct limit_row {
  const char* name;
  // The command's script, with @ for its own path; it keeps its input in @.in.
  const char* script;
  // Standard error, with @ for the command's path.
  const char* err;
};

TEST_F(Relay, ACommandThatDoesNotEndInTimeIsStoppedWithItsGroup) {
  const char* const stopped = "@ did not end within 1 seconds; it was stopped.\n";
  const limit_row rows[] = {
      {"sleeps", "cat > '@.in'\nsleep 1000\n", stopped},
      // Its shell and its sleep ignore SIGTERM: only SIGKILL ends them.
      {"ignores SIGTERM", "trap '' TERM\ncat > '@.in'\nsleep 1000\n", stopped},
      // The shell ends on SIGTERM, a background child that ignores it holds the command's
      // input, output and error.
      {"leaves a background child holding the pipe",
       "exec 3<&0\n(trap '' TERM; exec sleep 1000) &\ncat > '@.in'\nsleep 1000\n", stopped},
      {"exits 3 in time", "cat > '@.in'\nexit 3\n",
       "@ exited with a non-zero status (exit status: 3)\n"},
  };
  for (const limit_row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    const std::string command = command_file("cmd-" + std::to_string(&row - rows));
    script(command.substr(command.rfind('/') + 1), replaced(row.script, "@", command));
    configure(sen_block(command) + sen_block(recorder("next")));

    bounded_run run;
    run.input = event;
    run.env = {"EVTRELAY_COMMAND_TIMEOUT=1"};
    run.bound_seconds = 60;
    const bounded_result r = run_bounded(run);
    EXPECT_TRUE(r.within_bound) << "still running after " << r.seconds << " s";
    // One second, the grace of five after SIGTERM, and room for a loaded machine.
    EXPECT_LT(r.seconds, 30.0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, replaced(row.err, "@", command));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing_support::read_file(command + ".in"), event);
    EXPECT_EQ(runs(), "<next>" + event + "\n");
    EXPECT_EQ(kill_processes_left(), "");
  }
}

// A command whose main thread has exited while another runs on, and that ignores SIGTERM:
// its process is still there, so SIGKILL must follow the grace, also where evtrelay runs in
// a process namespace of its own that sees the host's /proc (and is that namespace's first
// process, to which the command's orphans pass).
TEST_F(Relay, ACommandWhoseMainThreadHasExitedIsKilled) {
  const std::string helper = testing_support::build_path("bin/leader_exits");
  // The helper must have read the event and let its main thread end before the limit;
  // under emulation a threaded program takes seconds to start.
  const std::string limit = std::getenv("QEMU_LD_PREFIX") != nullptr ? "5" : "1";
  const struct {
    const char* name;
    std::string line;  // how the script starts the helper, @ for its own path
    bool in_pid_namespace;
  } rows[] = {
      {"run in place of the shell", "exec '" + helper + "' '@.in'\n", false},
      {"a child of the shell", "'" + helper + "' '@.in'\nexit 0\n", false},
      {"a child of the shell, evtrelay in a PID namespace", "'" + helper + "' '@.in'\nexit 0\n",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.in_pid_namespace && std::system("unshare --pid --fork true 2> /dev/null") != 0) {
      std::printf("skipped: no PID namespace can be made here\n");
      continue;
    }
    testing_support::write_file(log_path(), "");
    const std::string command = command_file("threads-" + std::to_string(&row - rows));
    script(command.substr(command.rfind('/') + 1), replaced(row.line, "@", command));
    configure(sen_block(command) + sen_block(recorder("next")));

    bounded_run run;
    run.input = event;
    run.env = {"EVTRELAY_COMMAND_TIMEOUT=" + limit};
    if (row.in_pid_namespace)
      run.wrapper = {"/usr/bin/unshare", "--pid", "--fork"};
    run.bound_seconds = 60;
    const bounded_result r = run_bounded(run);
    EXPECT_TRUE(r.within_bound) << "still running after " << r.seconds << " s";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, command + " did not end within " + limit + " seconds; it was stopped.\n");
    EXPECT_EQ(testing_support::read_file(command + ".in"), event);
    EXPECT_EQ(runs(), "<next>" + event + "\n");
    // Nothing of the command is left for the test to kill.
    EXPECT_EQ(kill_processes_left(), "");
  }
}

TEST_F(Relay, EvtrelayAskedToEndStopsTheCommandItWaitsFor) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    testing_support::write_file(log_path(), "");
    const std::string command = command_file("waits");
    unlink((command + ".started").c_str());
    script("waits", "cat > '" + command + ".in'\necho > '" + command + ".started'\nsleep 1000\n");
    configure(sen_block(command) + sen_block(recorder("next")));

    bounded_run run;
    run.input = event;
    run.bound_seconds = 60;
    run.while_running = [&](pid_t relay) {
      // The command has read the whole event: evtrelay now waits for it.
      for (int i = 0; i < 3000 && !testing_support::file_exists(command + ".started"); ++i)
        usleep(10000);
      kill(relay, sig);
    };
    const bounded_result r = run_bounded(run);
    EXPECT_TRUE(r.within_bound) << "still running after " << r.seconds << " s";
    EXPECT_EQ(r.exit_code, 128 + sig);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testing_support::read_file(command + ".in"), event);
    EXPECT_EQ(runs(), "");  // evtrelay ended before the next command
    EXPECT_EQ(kill_processes_left(), "");
  }
}

TEST_F(Relay, AnUnusableTimeLimitIsReportedAndTheDefaultHolds) {
  configure(sen_block(recorder("next")));
  for (const std::string value : {"0", "-5", "86401", "ten", "5s"}) {
    SCOPED_TRACE(value);
    testing_support::write_file(log_path(), "");
    bounded_run run;
    run.env = {"EVTRELAY_COMMAND_TIMEOUT=" + value};
    const bounded_result r = run_bounded(run);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "EVTRELAY_COMMAND_TIMEOUT=" + value +
                         " is not a number of seconds from 1 to 86400; each notification "
                         "command may run 180 seconds\n");
    EXPECT_EQ(runs(), "<next>event\n\n");
  }
}

}  // namespace
}  // namespace evtrelay::testing
