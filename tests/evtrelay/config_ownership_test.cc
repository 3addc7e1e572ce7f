// A configuration that users other than root can write, or replace in one of its folders,
// would let them choose the commands evtrelay runs as root: it is refused, with a message
// shown with and without -d, and nothing is forwarded. Run as root, which can give files to
// another owner.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

const std::string config = "/etc/korvane/korvane.config";

std::string refused(const std::string& reason) {
  return "Could not map korvane configuration file \"" + config + "\", " + reason +
         ". No configuration data has been read, using default korvane settings";
}

struct ownership_row {
  const char* name;
  std::function<void()> place;  // after a safe file has been written in safe folders
  std::string reason;           // empty: the file configures the relay
};

TEST_F(Relay, AConfigurationOthersCanWriteIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files and folders to another owner";
  const std::string notify = recorder("notify");
  const std::string entries = sen_block(notify);
  const std::string unsafe = work_.file("unsafe");
  ASSERT_EQ(mkdir(unsafe.c_str(), 0755), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(unsafe.c_str(), resolved), nullptr);
  const std::string unsafe_resolved = resolved;

  const ownership_row rows[] = {
      {"another owner, 0644", [] { ASSERT_EQ(chown(config.c_str(), 1000, 1000), 0); },
       "it is owned by uid 1000, not by root"},
      {"root, 0664", [] { ASSERT_EQ(chmod(config.c_str(), 0664), 0); },
       "it can be written by users other than root (mode 0664)"},
      {"root, 0666", [] { ASSERT_EQ(chmod(config.c_str(), 0666), 0); },
       "it can be written by users other than root (mode 0666)"},
      {"its folder 0777", [] { ASSERT_EQ(chmod("/etc/korvane", 0777), 0); },
       "its folder /etc/korvane can be written by users other than root (mode 0777)"},
      {"its folder of another user", [] { ASSERT_EQ(chown("/etc/korvane", 1000, 1000), 0); },
       "its folder /etc/korvane is owned by uid 1000, not by root"},
      {"a symlink to a safe file in an unsafe folder",
       [&] {
         testing_support::write_file(unsafe + "/safe.config", entries, 0644);
         ASSERT_EQ(chmod(unsafe.c_str(), 0777), 0);
         ASSERT_EQ(unlink(config.c_str()), 0);
         ASSERT_EQ(symlink((unsafe + "/safe.config").c_str(), config.c_str()), 0);
       },
       "its folder " + unsafe_resolved + " can be written by users other than root (mode 0777)"},
      {"root, 0644 in 0755 folders", [] {}, ""},
  };
  for (const ownership_row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    unlink(config.c_str());
    ASSERT_EQ(chown("/etc/korvane", 0, 0), 0);
    ASSERT_EQ(chmod("/etc/korvane", 0755), 0);
    configure(entries);
    row.place();
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "with -d" : "without -d");
      const program_result r =
          relay("event\n", debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
      EXPECT_EQ(r.exit_code, 0);
      if (row.reason.empty()) {
        EXPECT_EQ(r.err,
                  debug ? "Configuring Serviceable Event Notification \"" + notify + " \"" : "");
        EXPECT_EQ(runs(), "<notify>event\n\n");
        testing_support::write_file(log_path(), "");
      } else {
        // The reader's messages carry no line end; the program's own copy of it does.
        EXPECT_EQ(r.err, refused(row.reason) + (debug ? "" : "\n") + not_forwarded);
        EXPECT_EQ(runs(), "");
      }
    }
  }
}

// The folder of the configuration reached through a link that lies in a folder of another
// user: that user could point the link at any other folder, so the file is refused even
// though it and the folder the link leads to are root's.
TEST_F(Relay, AConfigurationReachedThroughALinkInAUsersFolderIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give folders to another owner";
  const std::string notify = recorder("notify");
  const std::string real = "/etc/korvane-real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(chmod(real.c_str(), 0755), 0);
  testing_support::write_file(real + "/korvane.config", sen_block(notify), 0644);
  // The user's folder is root's own folder of links otherwise, so that only its owner
  // tells.
  const std::string users = "/etc/korvane-user";
  ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(chmod(users.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), (users + "/link").c_str()), 0);
  ASSERT_EQ(rmdir("/etc/korvane"), 0);
  ASSERT_EQ(symlink((users + "/link").c_str(), "/etc/korvane"), 0);
  for (const uid_t owner : {0, 1000}) {
    SCOPED_TRACE(owner);
    testing_support::write_file(log_path(), "");
    ASSERT_EQ(lchown(users.c_str(), owner, owner), 0);
    const program_result r = relay("event\n");
    EXPECT_EQ(r.exit_code, 0);
    if (owner == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(runs(), "<notify>event\n\n");
    } else {
      EXPECT_EQ(r.err, refused("its folder " + users + " is owned by uid 1000, not by root") +
                           "\n" + not_forwarded);
      EXPECT_EQ(runs(), "");
    }
  }
}

}  // namespace
}  // namespace evtrelay::testing
