// evtrelay runs as root, so a notification command that users other than root can change,
// or replace in one of its folders, is not run: it is reported (also without -d), and the
// next command still gets the event. Run as root, which can give files to another owner.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

struct command_row {
  const char* name;
  // Makes the command to run and returns its path as the configuration names it.
  std::function<std::string()> make;
  std::string reason;  // empty: the command runs
};

TEST_F(Relay, ACommandOthersCanChangeIsNotRun) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files and folders to another owner";
  const std::string open_folder = command_file("open");
  const std::string users_folder = command_file("users");
  const std::string link_folder = command_file("links");
  ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(users_folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(users_folder.c_str(), 1000, 1000), 0);
  ASSERT_EQ(mkdir(link_folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(link_folder.c_str(), 0755), 0);
  // A command of root's that keeps its input; the rows place it or point at it.
  auto hook = [this](const std::string& path) {
    testing_support::write_file(path, "#!/bin/sh\ncat > '" + work_.file("hook.in") + "'\n", 0755);
    chmod(path.c_str(), 0755);
    return path;
  };

  const command_row rows[] = {
      {"mode 0777",
       [&] {
         const std::string path = hook(command_file("hook"));
         chmod(path.c_str(), 0777);
         return path;
       },
       "it can be written by users other than root (mode 0777)"},
      {"mode 0775",
       [&] {
         const std::string path = hook(command_file("hook"));
         chmod(path.c_str(), 0775);
         return path;
       },
       "it can be written by users other than root (mode 0775)"},
      {"owned by nobody",
       [&] {
         const std::string path = hook(command_file("hook"));
         EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       "it is owned by uid 65534, not by root"},
      {"in a folder everybody can write", [&] { return hook(open_folder + "/hook"); },
       "its folder " + open_folder + " can be written by users other than root (mode 0777)"},
      {"in a folder of another user", [&] { return hook(users_folder + "/hook"); },
       "its folder " + users_folder + " is owned by uid 1000, not by root"},
      {"a link of root's to a command in a folder everybody can write",
       [&] {
         hook(open_folder + "/hook");
         EXPECT_EQ(symlink((open_folder + "/hook").c_str(), (link_folder + "/hook").c_str()), 0);
         return link_folder + "/hook";
       },
       "its folder " + open_folder + " can be written by users other than root (mode 0777)"},
      // The user can point the link anywhere: at any command of root's.
      {"a folder reached through a link in a folder of another user",
       [&] {
         EXPECT_EQ(symlink(link_folder.c_str(), (users_folder + "/to-root").c_str()), 0);
         hook(link_folder + "/hook");
         return users_folder + "/to-root/hook";
       },
       "its folder " + users_folder + " is owned by uid 1000, not by root"},
      {"root's, mode 0755, in root's folders", [&] { return hook(command_file("hook")); }, ""},
      {"a link of root's to root's command",
       [&] {
         hook(command_file("hook"));
         EXPECT_EQ(symlink(command_file("hook").c_str(), (link_folder + "/hook").c_str()), 0);
         return link_folder + "/hook";
       },
       ""},
  };
  for (const command_row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& path :
         {command_file("hook"), open_folder + "/hook", users_folder + "/hook",
          link_folder + "/hook", users_folder + "/to-root"})
      unlink(path.c_str());
    unlink(work_.file("hook.in").c_str());
    testing_support::write_file(log_path(), "");
    const std::string command = row.make();
    configure(sen_block(command) + sen_block(recorder("next")));
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "with -d" : "without -d");
      testing_support::write_file(log_path(), "");
      const program_result r =
          relay("event\n", debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
      EXPECT_EQ(r.exit_code, 0);
      const std::string configured =
          debug ? "Configuring Serviceable Event Notification \"" + command +
                      " \"Configuring Serviceable Event Notification \"" + command_file("next") +
                      " \""
                : "";
      if (row.reason.empty()) {
        EXPECT_EQ(r.err, configured);
        EXPECT_EQ(testing_support::read_file(work_.file("hook.in")), "event\n");
      } else {
        EXPECT_EQ(r.err, configured + "The Serviceable Event Notification \"" + command +
                             "\" is not run: " + row.reason + "\n");
        EXPECT_FALSE(testing_support::file_exists(work_.file("hook.in")));
      }
      EXPECT_EQ(runs(), "<next>event\n\n");
    }
  }
}

}  // namespace
}  // namespace evtrelay::testing
