// evtrelay with a notification command failing in each way a command can: whatever the
// command did, the relay reports it once, waits for it, and the next command still gets
// the whole event.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

struct command_cell {
  const char* name;
  // The command's script, with LOG for the shared log; none for a command that is missing.
  const char* script;
  bool executable;
  std::string args;
  // Standard error, with @ for the command's path.
  std::string err;
  // What the command left in the shared log before the next command ran.
  std::string logged;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

TEST_F(Relay, EachWayANotificationCommandFails) {
  // Larger than any line a command might read before it gives up, and the whole event
  // buffer: 4095 characters.
  const std::string event = std::string(4094, 'e') + "\n";
  const command_cell cells[] = {
      {"missing", nullptr, true, "", "The Serviceable Event Notification \"@\" does not exist\n",
       ""},
      {"not executable", "cat > /dev/null\n", false, "",
       "sh: 1: @: Permission denied\n@ exited with a non-zero status (exit status: 126)\n", ""},
      {"fails", "cat > /dev/null\nexit 7\n", true, "",
       "@ exited with a non-zero status (exit status: 7)\n", ""},
      // The shell that runs the command sees the signal and ends with 128 + 15.
      {"killed by a signal", "cat > /dev/null\necho killed >> 'LOG'\nkill -TERM $$\nexit 0\n", true,
       "", "Terminated\n@ exited with a non-zero status (exit status: 143)\n", "killed\n"},
      {"the shell running it is killed", "cat > /dev/null\n", true, "; kill -KILL $$", "", ""},
      {"closes its input at once and goes on", "exec 0<&-\nsleep 0.3\necho late >> 'LOG'\n", true,
       "", "", "late\n"},
      {"reads a little, then closes its input and fails",
       "dd bs=1 count=10 status=none > /dev/null\nexec 0<&-\nsleep 0.2\nexit 3\n", true, "",
       "@ exited with a non-zero status (exit status: 3)\n", ""},
  };
  for (const command_cell& c : cells) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(log_path(), "");
    const std::string command = c.script == nullptr
                                    ? std::string("/nonexistent/notify")
                                    : script(std::string("cmd-") + std::to_string(&c - cells),
                                             replaced(c.script, "LOG", log_path()));
    if (!c.executable)
      chmod(command.c_str(), 0644);
    configure(sen_block(command, c.args) + sen_block(recorder("next")));

    const program_result r = relay(event);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, replaced(c.err, "@", command));
    EXPECT_EQ(r.out, "");
    // Waited for, and then the next command got the whole event.
    EXPECT_EQ(runs(), c.logged + "<next>" + event + "\n");
    EXPECT_EQ(processes_left(), "");
  }
}

}  // namespace
}  // namespace evtrelay::testing
