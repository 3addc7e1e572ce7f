// evtrelay started with standard descriptors closed, as a reporter may start it: each
// notification command still reads exactly the event from its own pipe, nothing that
// evtrelay prints (traces, messages) reaches a command's input, and no command starts with
// a free standard descriptor that the next file it opens would take.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

TEST_F(Relay, ClosedStandardDescriptorsNeverReachACommand) {
  // Notes which of its standard descriptors are open (with a test of the shell's own, which
  // opens nothing), then keeps its input in <name>.in.
  auto descriptor_keeper = [this](const std::string& name) {
    const std::string kept_in = work_.file(name);
    return script(name,
                  "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && set -- \"$@\" open ||"
                  " set -- \"$@\" closed; done\n"
                  "echo \"$*\" > '" +
                      kept_in + ".fds'\ncat > '" + kept_in + ".in'\n");
  };
  const std::string first = descriptor_keeper("first");
  const std::string second = descriptor_keeper("second");
  configure(sen_block(first, "a") + sen_block(second, "b"));
  const std::string messages = "Configuring Serviceable Event Notification \"" + first +
                               " a\"Configuring Serviceable Event Notification \"" + second +
                               " b\"";
  const std::string traces = "Starting " + first + " aStarting " + second + " b";

  // The emulator that runs the cross build keeps the program file open on the first free
  // descriptor, so a standard input closed by the shell is no longer closed there.
  const bool emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;
  for (const std::string closed :
       {"<&-", ">&-", "2>&-", "<&- >&-", "<&- 2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    for (const char* kept_file : {"first.in", "second.in", "first.fds", "second.fds"})
      unlink(work_.file(kept_file).c_str());
    const bool input = closed.find("<&-") == std::string::npos;
    const bool output = closed.find(" >&-") == std::string::npos && closed.rfind(">&-", 0) != 0;
    const bool error = closed.find("2>&-") == std::string::npos;
    program_run run;
    run.argv = {"/bin/sh", "-c", "exec \"$0\" -d " + closed, relay_path()};
    run.input = "event\n";
    run.unset = {"SIM_FIRMWARE_DIR", "LD_PRELOAD"};
    const program_result r = testing_support::run_program(run);
    EXPECT_EQ(r.exit_code, 0);
    if (input || !emulated) {
      EXPECT_EQ(kept("first"), input ? "event\n" : "");
      EXPECT_EQ(kept("second"), input ? "event\n" : "");
    }
    // Its arguments, then its descriptors 0, 1 and 2.
    EXPECT_EQ(testing_support::read_file(work_.file("first.fds")), "a open open open\n");
    EXPECT_EQ(testing_support::read_file(work_.file("second.fds")), "b open open open\n");
    EXPECT_EQ(r.out, output ? traces : "");
    EXPECT_EQ(r.err, error ? messages : "");
  }
}

}  // namespace
}  // namespace evtrelay::testing
