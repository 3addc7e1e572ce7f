// The restart policy reaches the fixed path of the nvram command, so these tests run in a
// private mount namespace with a tmpfs over /usr/sbin, holding a fake nvram or nothing.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/korvane_config.h"
#include "evtrelay/testing/captured_messages.h"
#include "evtrelay/testing/fake_nvram.h"
#include "evtrelay/testing/guarded_text.h"
#include "evtrelay/testing/private_mounts.h"
#include "tests/support/process.h"

namespace evtrelay {
namespace {

using testing::capture_msg;
using testing::captured;
using testing::guarded_text;

constexpr char nvram[] = "/usr/sbin/nvram";
constexpr char probe_line[] = "/usr/sbin/nvram --print-config=azo,os-auto-restart";
constexpr char missing_message[] =
    "Could not configure the Auto Restart Policy due to a missing requisite (nvram command)";

// Has to match the message of config_restart_policy to the letter, including the two spaces before
// "The", since the tests compare whole strings.
std::string invalid_message(int value, int line) {
  return "Invalid parameter (" + std::to_string(value) +
         ") specified for the AutoRestartPolicy (line " + std::to_string(line) +
         "), expecting a zero or a one.  The Auto Restart Policy has not been configured";
}

std::string update_line(int value) {
  return "/usr/sbin/nvram -p common --update-config azo,os-restart-policy=" + std::to_string(value);
}

// Gives each test an empty /usr/sbin of its own, default settings and no captured messages. A test
// that needs the command calls install_nvram; one that does not sees it as missing.
class RestartPolicy : public ::testing::Test {
 protected:
  // The namespace must be private before the tmpfs is mounted, or the mount would not be confined
  // to this test. The skip leaves SetUp at once, so shadowed_ stays false and TearDown, which runs
  // even then, unmounts nothing.
  void SetUp() override {
    std::string why = testing::enter_private_mount_namespace();
    if (why.empty())
      why = testing::shadow_with_tmpfs("/usr/sbin");
    if (!why.empty())
      GTEST_SKIP() << "needs a private mount namespace to shadow /usr/sbin: " << why;
    shadowed_ = true;
    init_d_cfg(capture_msg);
    captured.clear();
  }
  void TearDown() override {
    // Releases the entries a test may have read and puts the defaults back, as d_cfg outlives the
    // fixture.
    init_d_cfg(capture_msg);
    if (shadowed_)
      umount2("/usr/sbin", MNT_DETACH);
  }

  void install_nvram(int probe_status, int update_status) {
    testing::write_fake_nvram(nvram, log_path(), probe_status, update_status);
  }
  std::string log_path() const { return scratch_.file("nvram.log"); }
  // The command lines the fake nvram was run with, one per line.
  std::vector<std::string> nvram_runs() const {
    std::vector<std::string> runs;
    std::string log = testing_support::read_file(log_path());
    // Only text ended by a line feed counts as a run: "a\nb\n" gives a and b, and the search from
    // the end of the text then finds nothing and stops the loop.
    for (std::size_t at = 0, lf; (lf = log.find('\n', at)) != std::string::npos; at = lf + 1)
      runs.push_back(log.substr(at, lf - at));
    return runs;
  }
  // Goes through the parser of all entries, so the tests also see the line numbers it counts and
  // whether a refusal stops it. A non-zero update lets nvram be run.
  int parse(const std::string& text, int update) {
    guarded_text input(text);
    return parse_config_entries(input.begin(), input.end(), update);
  }

  testing_support::temp_dir scratch_;
  bool shadowed_ = false;
};

struct policy_case {
  const char* text;
  int policy;
  std::vector<std::string> messages;
};

// The fake nvram is installed and would succeed, so its empty log shows that no command was run at
// all, not that one failed.
TEST_F(RestartPolicy, ReadOnlyChecksTheValueAndRunsNothing) {
  install_nvram(0, 0);
  const policy_case cases[] = {
      {"AutoRestartPolicy = 0\n", 0, {}},
      {"AutoRestartPolicy=1", 1, {}},
      {"AutoRestartPolicy = 1 # on\n", 1, {}},
      {"\nAutoRestartPolicy = 2\n", -1, {invalid_message(2, 2)}},
      {"AutoRestartPolicy = -1\n", -1, {invalid_message(-1, 1)}},
      {"AutoRestartPolicy = abc\n", 0, {}},
      {"AutoRestartPolicy =\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share d_cfg and captured, so both are reset, or a policy or message of the case
    // before would show up in this one.
    init_d_cfg(capture_msg);
    captured.clear();
    EXPECT_EQ(parse(c.text, 0), 0);
    EXPECT_EQ(d_cfg.restart_policy, c.policy);
    EXPECT_EQ(captured, c.messages);
  }
  EXPECT_TRUE(nvram_runs().empty());
}

// The default minimum is 1, so a 3 proves that the entry after the refused one was still read and
// applied.
TEST_F(RestartPolicy, RefusedValueDoesNotStopTheParse) {
  install_nvram(0, 0);
  EXPECT_EQ(parse("AutoRestartPolicy = 7\nMinProcessors = 3\n", 0), 0);
  EXPECT_EQ(d_cfg.restart_policy, -1);
  EXPECT_EQ(d_cfg.min_processors, 3);
  EXPECT_EQ(captured, (std::vector<std::string>{invalid_message(7, 1),
                                                "Configuring Minimum Processors to 3"}));
}

// No fake is installed here, so the look for the command fails first: the value 2 gets the same
// message as 0 and 1, with or without update.
TEST_F(RestartPolicy, WithoutNvramEveryValueIsRefused) {
  for (const char* text :
       {"AutoRestartPolicy = 1\n", "AutoRestartPolicy = 0\n", "AutoRestartPolicy = 2\n"}) {
    SCOPED_TRACE(text);
    for (int update : {0, 1}) {
      init_d_cfg(capture_msg);
      captured.clear();
      EXPECT_EQ(parse(text, update), 0);
      EXPECT_EQ(d_cfg.restart_policy, -1);
      EXPECT_EQ(captured, std::vector<std::string>{missing_message});
    }
  }
}

// Without the equals sign no number can be read, which fails the whole parse with -1, while a
// number out of range leaves the result at 0.
TEST_F(RestartPolicy, EntryWithoutEqualsIsAParsingError) {
  install_nvram(0, 0);
  EXPECT_EQ(parse("\nAutoRestartPolicy 1\n", 0), -1);
  EXPECT_EQ(captured,
            std::vector<std::string>{
                "Parsing error for configuration file entry \"AutoRestartPolicy\", line 2"});
}

// The exit statuses are those the fake nvram gives for the probe and for the update; stored is the
// policy expected in d_cfg afterwards, -1 where the update failed.
struct update_case {
  int policy;
  int probe_status;
  int update_status;
  int stored;
  std::string message;
};

TEST_F(RestartPolicy, UpdateProbesThenWritesThePolicy) {
  const update_case cases[] = {
      {1, 0, 0, 1, "Configuring the Auto Restart Policy to 1"},
      {0, 0, 0, 0, "Configuring the Auto Restart Policy to 0"},
      // The probe's own exit status tells nothing; only the update's does.
      {1, 3, 0, 1, "Configuring the Auto Restart Policy to 1"},
      {1, 0, 4, -1,
       "The Auto Restart Policy could not be configured to 1 due a failure in running the nvram "
       "command"},
  };
  for (const auto& c : cases) {
    // Packs the case into one number for the failure output: policy 1, probe 0 and update 4 show
    // as 104.
    SCOPED_TRACE(c.policy * 100 + c.probe_status * 10 + c.update_status);
    install_nvram(c.probe_status, c.update_status);
    // Empties the log of the case before, so that exactly two runs are expected each time, the
    // probe ahead of the update.
    testing_support::write_file(log_path(), "");
    init_d_cfg(capture_msg);
    captured.clear();
    EXPECT_EQ(parse("AutoRestartPolicy = " + std::to_string(c.policy) + "\n", 1), 0);
    EXPECT_EQ(d_cfg.restart_policy, c.stored);
    EXPECT_EQ(captured, std::vector<std::string>{c.message});
    EXPECT_EQ(nvram_runs(), (std::vector<std::string>{probe_line, update_line(c.policy)}));
  }
}

// The range check comes before the probe, so even with update asked for, the log stays empty.
TEST_F(RestartPolicy, UpdateRunsNothingForARefusedValue) {
  install_nvram(0, 0);
  EXPECT_EQ(parse("AutoRestartPolicy = 2\n", 1), 0);
  EXPECT_EQ(d_cfg.restart_policy, -1);
  EXPECT_EQ(captured, std::vector<std::string>{invalid_message(2, 1)});
  EXPECT_TRUE(nvram_runs().empty());
}

// Calls the reader directly, with the text starting just after the entry's name. The 5 is refused,
// yet the position returned lies past the number and the space behind it, so the next entry can be
// read from there.
TEST_F(RestartPolicy, ReturnsThePositionAfterTheNumber) {
  install_nvram(0, 0);
  guarded_text input(" = 5 MinProcessors");
  std::int32_t line_no = 1;
  scan_pos r = config_restart_policy(scan_pos::at(input.begin()), input.end(), line_no, 0);
  ASSERT_TRUE(r.is_position());
  EXPECT_EQ(std::string(r.pos(), input.end()), "MinProcessors");
  EXPECT_EQ(d_cfg.restart_policy, -1);
}

}  // namespace
}  // namespace evtrelay
