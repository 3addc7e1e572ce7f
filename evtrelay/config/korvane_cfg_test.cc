// korvane_cfg reads only its fixed path, so these tests run in a private mount namespace
// with an overlay over /etc that holds the configuration file under test.
#include "evtrelay/config/korvane_config.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "evtrelay/testing/captured_messages.h"
#include "evtrelay/testing/fake_nvram.h"
#include "evtrelay/testing/private_mounts.h"
#include "tests/support/process.h"

namespace evtrelay {
namespace {

using testing::capture_msg;
using testing::captured;

// korvane_cfg takes no path argument, so this has to name the same file as the path fixed in the
// reader.
const std::string path = "/etc/korvane/korvane.config";

// The strings are copies, so a list stays usable after another korvane_cfg call has rebuilt the
// chain.
std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (const sen* s = d_cfg.sen_chain; s != nullptr; s = s->next)
    out.emplace_back(s->cmd);
  return out;
}

// korvane_cfg returns 0 for a file it cannot use as well, so the tests tell a refused file from
// one that was read by these settings and by the messages.
void expect_defaults() {
  EXPECT_EQ(d_cfg.min_processors, 1);
  EXPECT_EQ(d_cfg.min_entitled_capacity, 10);
  EXPECT_STREQ(d_cfg.scanlog_dump_path, "/var/log/");
  EXPECT_STREQ(d_cfg.platform_dump_path, "/var/log/dump/");
  EXPECT_EQ(d_cfg.restart_policy, -1);
  EXPECT_EQ(d_cfg.sen_chain, nullptr);
}

// Gives each test an /etc it can write to, with no configuration file in it. The tests change
// system paths, so the private namespace and the overlay must both be in place before the first
// write.
class KorvaneCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::enter_private_mount_namespace();
    if (why.empty())
      why = testing::overlay_writable("/etc", scratch_.path());
    // Skipping in SetUp keeps the test body from running, but TearDown still runs. mounted_ is
    // false at that point, so TearDown leaves /etc alone.
    if (!why.empty())
      GTEST_SKIP() << "needs a private mount namespace to place " << path << ": " << why;
    mounted_ = true;
    // The result is not checked, because the directory may already exist below the overlay.
    mkdir("/etc/korvane", 0755);
    // A configuration file installed on the host would show through the overlay, so it is removed
    // from view here.
    unlink(path.c_str());
    captured.clear();
  }
  void TearDown() override {
    init_d_cfg(capture_msg);
    if (mounted_) {
      // The overlay goes first, because it keeps its changes on the file system mounted at
      // scratch_. MNT_DETACH works even while something there is still in use. Both mounts are
      // taken down before the scratch_ member is destroyed, which happens after TearDown.
      umount2("/etc", MNT_DETACH);
      umount2(scratch_.path().c_str(), MNT_DETACH);
    }
  }

  testing_support::temp_dir scratch_;
  bool mounted_ = false;
};

TEST_F(KorvaneCfg, MissingFileLeavesDefaults) {
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  EXPECT_EQ(captured, std::vector<std::string>{"Could not open the korvane configuration file \"" +
                                               path + "\", No such file or directory"});
  // The message function given to korvane_cfg stays in d_cfg even when no file was read.
  EXPECT_EQ(d_cfg.log_msg, &capture_msg);
}

TEST_F(KorvaneCfg, UnopenableFileLeavesDefaults) {
  // A link to itself makes open fail with ELOOP for root too, whereas root would get past a file
  // mode that forbids reading.
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  EXPECT_EQ(captured, std::vector<std::string>{"Could not open the korvane configuration file \"" +
                                               path + "\", " + std::strerror(ELOOP)});
}

TEST_F(KorvaneCfg, UnmappableFileLeavesDefaults) {
  // A directory opens for reading but cannot be read as a file.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // An entry inside the directory makes a nonzero size more likely on file systems that count
  // entries. With size 0 the reader would take the path for an empty file, hence the skip below.
  testing_support::write_file(path + "/entry", "MinProcessors = 4\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (st.st_size == 0)
    GTEST_SKIP() << "directories here report size 0, so the file reads as empty";
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  ASSERT_EQ(captured.size(), 1U);
  // rfind with position 0 can match only at the start, so this checks a prefix. The system's
  // reason, which follows it, is left open.
  EXPECT_EQ(captured[0].rfind("Could not map korvane configuration file \"" + path + "\", ", 0), 0U)
      << captured[0];
  EXPECT_NE(
      captured[0].find(". No configuration data has been read, using default korvane settings"),
      std::string::npos);
}

// Unlike a missing file, a file of size 0 gives no message at all.
TEST_F(KorvaneCfg, EmptyFileIsSilent) {
  testing_support::write_file(path, "");
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  EXPECT_TRUE(captured.empty());
}

TEST_F(KorvaneCfg, ReadsEveryEntryOfTheFile) {
  testing_support::write_file(path,
                              "# settings\n"
                              "MinProcessors = 2\n"
                              "MinEntitledCapacity = 30\n"
                              "ScanlogDumpPath = /srv/scan\n"
                              "PlatformDumpPath = /srv/dump/\n"
                              "SENotification {\n  cmd = /bin/cat\n  args = -u\n}\n");
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  EXPECT_EQ(d_cfg.min_processors, 2);
  EXPECT_EQ(d_cfg.min_entitled_capacity, 30);
  EXPECT_STREQ(d_cfg.scanlog_dump_path, "/srv/scan/");
  EXPECT_STREQ(d_cfg.platform_dump_path, "/srv/dump/");
  EXPECT_EQ(commands(), std::vector<std::string>{"/bin/cat"});
  // One message for each of the five entries; the comment line gives none.
  EXPECT_EQ(captured.size(), 5U);
}

TEST_F(KorvaneCfg, ErrorInTheLastEntryEmptiesTheChain) {
  testing_support::write_file(path,
                              "MinProcessors = 2\n"
                              "SENotification {\n cmd = /bin/a\n}\n"
                              "SENotification {\n cmd = /bin/b\n}\n"
                              "SENotification {\n cmd = /bin/c\n");
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  EXPECT_EQ(captured, (std::vector<std::string>{
                          "Configuring Minimum Processors to 2",
                          "Configuring Serviceable Event Notification \"/bin/a \"",
                          "Configuring Serviceable Event Notification \"/bin/b \"",
                          "Parsing error for configuration file entry \"SENotification\", line 8",
                          "Due to an error parsing the korvane configuration file, The default "
                          "configuration settings will be used"}));
}

TEST_F(KorvaneCfg, SecondCallStartsOverAndReleasesTheFirstChain) {
  testing_support::write_file(
      path, "SENotification {\ncmd = /bin/a\n}\nSENotification {\ncmd = /bin/b\n}\n");
  korvane_cfg(0, capture_msg);
  ASSERT_EQ(commands(), (std::vector<std::string>{"/bin/a", "/bin/b"}));
  sen* first = d_cfg.sen_chain;
  // Marks the old entry, so that the check for flags 0 below shows the new entry was made afresh.
  // first must not be used after the next korvane_cfg call, which releases the chain it points
  // into.
  first->flags |= sen_missing_reported;

  testing_support::write_file(path, "MinProcessors = 3\nSENotification {\ncmd = /bin/c\n}\n");
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  EXPECT_EQ(commands(), std::vector<std::string>{"/bin/c"});
  EXPECT_EQ(d_cfg.sen_chain->flags, 0U);
  EXPECT_EQ(d_cfg.min_processors, 3);

  // The defaults come back too: a value of the first file must not linger.
  testing_support::write_file(path, "SENotification {\ncmd = /bin/d\n}\n");
  korvane_cfg(0, capture_msg);
  EXPECT_EQ(d_cfg.min_processors, 1);
  EXPECT_EQ(commands(), std::vector<std::string>{"/bin/d"});
}

// The first argument of korvane_cfg decides whether the policy is applied. With 0 the value is
// only stored in d_cfg and the nvram program is not run, so its log does not exist yet. With 1 the
// program is run twice, first to print the current setting and then to update it.
TEST_F(KorvaneCfg, ApplyingSettingsWritesThePolicyToNvram) {
  std::string why = testing::shadow_with_tmpfs("/usr/sbin");
  if (!why.empty())
    GTEST_SKIP() << why;
  std::string log = scratch_.path() + "/nvram.log";  // under the overlay's scratch tmpfs
  testing::write_fake_nvram("/usr/sbin/nvram", log, 0, 0);
  testing_support::write_file(path, "AutoRestartPolicy = 1\n");

  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  EXPECT_EQ(d_cfg.restart_policy, 1);
  EXPECT_FALSE(testing_support::file_exists(log));

  EXPECT_EQ(korvane_cfg(1, capture_msg), 0);
  EXPECT_EQ(d_cfg.restart_policy, 1);
  EXPECT_EQ(testing_support::read_file(log),
            "/usr/sbin/nvram --print-config=azo,os-auto-restart\n"
            "/usr/sbin/nvram -p common --update-config azo,os-restart-policy=1\n");
  EXPECT_EQ(captured.back(), "Configuring the Auto Restart Policy to 1");
  // TearDown undoes only the mounts on /etc and scratch_, so this one is removed here.
  umount2("/usr/sbin", MNT_DETACH);
}

TEST_F(KorvaneCfg, AFileOthersCanWriteIsRefusedAndTheRefusalKept) {
  testing_support::write_file(path, "MinProcessors = 2\n", 0666);
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  expect_defaults();
  const std::string refusal =
      "Could not map korvane configuration file \"" + path +
      "\", it can be written by users other than root (mode 0666). No configuration data has "
      "been read, using default korvane settings";
  EXPECT_EQ(captured, std::vector<std::string>{refusal});
  // The text that was logged is also kept in config_refusal, where it can be read after the call.
  EXPECT_EQ(std::string(config_refusal), refusal);

  // A later read of a safe file forgets the refusal.
  chmod(path.c_str(), 0644);
  captured.clear();
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  EXPECT_EQ(d_cfg.min_processors, 2);
  EXPECT_STREQ(config_refusal, "");
}

// Large files are read into a buffer made differently (huge pages where the system has
// them); the bytes at its start and at its very end must be read all the same.
TEST_F(KorvaneCfg, ALargeFileIsReadToItsLastByte) {
  for (const std::size_t size : {std::size_t{70000}, std::size_t{2 * 1024 * 1024 - 1},
                                 std::size_t{2 * 1024 * 1024}, std::size_t{3000000}}) {
    SCOPED_TRACE(size);
    std::string text = "MinEntitledCapacity = 7\n";
    const std::string last = "MinProcessors = 9";
    // Blanks fill the middle so that the text has exactly the wanted size. For 70000 the first
    // line takes 24 bytes and the last entry 17, with one more for the line feed before it, which
    // leaves 69958 blanks. Nothing follows the 9, so losing even the last byte would leave
    // MinProcessors without its number.
    text.append(size - last.size() - text.size() - 1, ' ');
    text += "\n" + last;
    ASSERT_EQ(text.size(), size);
    testing_support::write_file(path, text);
    captured.clear();
    EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
    EXPECT_EQ(d_cfg.min_entitled_capacity, 7);
    EXPECT_EQ(d_cfg.min_processors, 9);
    EXPECT_EQ(captured.size(), 2U);
  }
}

// Without /proc the located file cannot be opened through its descriptor: the path is
// opened again, and must still give the file that was looked at and checked.
TEST_F(KorvaneCfg, WithoutProcTheFileIsOpenedByItsPathAgain) {
  testing_support::write_file(path, "MinProcessors = 3\n");
  std::string why = testing::shadow_with_tmpfs("/proc");
  if (!why.empty())
    GTEST_SKIP() << why;
  EXPECT_EQ(korvane_cfg(0, capture_msg), 0);
  // Copied now, because the second korvane_cfg call resets d_cfg before the value is checked.
  const int min_processors = d_cfg.min_processors;
  // The second round shows that the check of the file's mode holds on this way of opening too,
  // with the same message as when /proc is there.
  chmod(path.c_str(), 0666);
  captured.clear();
  korvane_cfg(0, capture_msg);
  umount2("/proc", MNT_DETACH);
  EXPECT_EQ(min_processors, 3);
  EXPECT_EQ(captured, std::vector<std::string>{
                          "Could not map korvane configuration file \"" + path +
                          "\", it can be written by users other than root (mode 0666). No "
                          "configuration data has been read, using default korvane settings"});
}

}  // namespace
}  // namespace evtrelay
