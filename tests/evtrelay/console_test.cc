// The console probe end to end: scripted firmware answers are preloaded in front of the
// firmware library, and the commands show whether the event got the console line.
#include <gtest/gtest.h>

#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

constexpr char prefix[] = "HMC_Attached:\n";

class Console : public Relay {
 protected:
  void SetUp() override {
    Relay::SetUp();
    if (IsSkipped())
      return;
    mkdir(firmware_.path().c_str(), 0755);
    configure(sen_block(keeper("keep")) + sen_block(keeper("again")));
  }

  // Parameter n answers with text, laid out as the firmware does (length first).
  void answer(unsigned int n, const std::string& text) {
    testing_support::write_file(firmware_.file(std::to_string(n)), text);
  }
  // Parameter n answers with bytes laid out as given.
  void answer_raw(unsigned int n, const std::string& bytes) {
    testing_support::write_file(firmware_.file(std::to_string(n) + ".raw"), bytes);
  }
  std::string asked() { return testing_support::read_file(firmware_.file("calls")); }

  program_result relay_with_firmware(const std::string& input) {
    return relay(input, {},
                 {"LD_PRELOAD=" + testing_support::build_path("lib/libsim-firmware.so"),
                  "SIM_FIRMWARE_DIR=" + firmware_.path(),
                  // The preloaded firmware comes before a sanitizer runtime in the load order.
                  "ASAN_OPTIONS=verify_asan_link_order=0"});
  }

  testing_support::temp_dir firmware_;
};

std::string asked_up_to(unsigned int last) {
  std::string calls;
  for (unsigned int n = 0; n <= last; ++n)
    calls += std::to_string(n) + " 1024\n";
  return calls;
}

TEST_F(Console, NoConsoleAsksParametersZeroToFifteen) {
  answer(3, "HmcStat=0");
  program_result r = relay_with_firmware("event text\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(asked(), asked_up_to(15));
  EXPECT_EQ(kept("keep"), "event text\n");
  EXPECT_EQ(kept("again"), "event text\n");
}

TEST_F(Console, AttachedConsolePrefixesTheEventForEveryCommand) {
  answer(15, "HscStat=0,HmcStat=1");
  program_result r = relay_with_firmware("event text\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(asked(), asked_up_to(15));
  EXPECT_EQ(kept("keep"), std::string(prefix) + "event text\n");
  EXPECT_EQ(kept("again"), std::string(prefix) + "event text\n");
}

TEST_F(Console, ProbeStopsAtTheFirstParameterThatNamesTheConsole) {
  answer(4, "HmcStat=1");
  answer(9, "HmcStat=1");
  relay_with_firmware("e");
  EXPECT_EQ(asked(), asked_up_to(4));
  EXPECT_EQ(kept("keep"), std::string(prefix) + "e");
}

TEST_F(Console, EmptyInputGivesThePrefixAlone) {
  answer(0, "HmcStat=1");
  relay_with_firmware("");
  EXPECT_EQ(kept("keep"), prefix);
}

TEST_F(Console, PrefixLeavesRoomFor4081InputCharacters) {
  answer(1, "HmcStat=1");
  std::string input(5000, 'i');
  relay_with_firmware(input);
  EXPECT_EQ(kept("keep"), prefix + input.substr(0, 4081));
}

struct answer_case {
  const char* name;
  std::string raw;
  bool attached;
};

TEST_F(Console, ConsoleIsFoundOnlyWithinTheBuffersText) {
  const std::string fill(1024 - 9, 'x');
  const answer_case cases[] = {
      {"text_from_first_byte", "HmcStat=1", true},
      {"text_after_length_of_300", "\x01\x2c" + std::string(290, 'a') + "HmcStat=1", true},
      {"after_the_terminator",
       std::string("\x00\x0c"
                   "ab\0HmcStat=1",
                   14),
       false},
      {"after_the_first_bytes_terminator", std::string("ab\0\0xHmcStat=1", 14), false},
      {"ends_at_the_last_byte", fill + "HmcStat=1", true},
      {"would_end_past_the_buffer", fill + "xHmcStat=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_raw(7, c.raw);
    program_result r = relay_with_firmware("e");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kept("keep"), (c.attached ? std::string(prefix) : "") + "e");
  }
}

TEST_F(Console, WithoutFirmwareAnswersTheStandInReportsNoConsole) {
  // No preload: the program's own firmware library answers, as a machine without it.
  program_result r = relay("e");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(kept("keep"), "e");
  EXPECT_FALSE(testing_support::file_exists(firmware_.file("calls")));
}

}  // namespace
}  // namespace evtrelay::testing
