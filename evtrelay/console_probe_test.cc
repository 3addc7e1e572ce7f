// The console probe against firmware answers given by this test itself, in place of the
// firmware library: every call is checked and every answer chosen byte by byte.
#include "evtrelay/console_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/librtas/sysparm.h"

namespace {

struct sysparm_call {
  unsigned int parameter;
  unsigned int length;
  bool cleared;  // whether the buffer was all zero when handed in
  bool operator==(const sysparm_call&) const = default;
};

std::map<unsigned int, std::string> answers;  // bytes written from the buffer's start
std::vector<sysparm_call> calls;

// The firmware's layout: the text's length in two bytes, high byte first, then the text.
std::string with_length(const std::string& text) {
  // Nine characters give the bytes 0 and 9, so a search from the first byte stops at once; 309
  // give 1 and 53, with no NUL before the text.
  return std::string{static_cast<char>((text.size() >> 8) & 0xff),
                     static_cast<char>(text.size() & 0xff)} +
         text;
}

std::vector<sysparm_call> asked_up_to(unsigned int last) {
  std::vector<sysparm_call> out;
  // last is included: 6 gives seven calls, 0 to 6.
  for (unsigned int n = 0; n <= last; ++n)
    out.push_back({n, 1024, true});
  return out;
}

class ConsoleProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both globals outlive a test, so leftovers would change the next one's answers and call list.
    answers.clear();
    calls.clear();
  }
};

TEST_F(ConsoleProbe, NoAnswerAsksAllSixteenParameters) {
  EXPECT_EQ(evtrelay::check_hmc(), 0);
  EXPECT_EQ(calls, asked_up_to(15));
}

TEST_F(ConsoleProbe, StopsAtTheParameterThatNamesTheConsole) {
  answers[6] = with_length("HscStat=0,HmcStat=1,Mode=x");
  EXPECT_EQ(evtrelay::check_hmc(), 1);
  EXPECT_EQ(calls, asked_up_to(6));
}

TEST_F(ConsoleProbe, EachCallGetsAClearedBuffer) {
  // 1024 bytes without a NUL fill the buffer; if it were not cleared, the next call would still
  // find x's in it.
  answers[0] = std::string(1024, 'x');
  answers[1] = with_length("HmcStat=0");
  EXPECT_EQ(evtrelay::check_hmc(), 0);
  EXPECT_EQ(calls, asked_up_to(15));
}

struct answer_case {
  const char* name;
  std::string bytes;
  int attached;
};

class ConsoleAnswers : public ConsoleProbe, public ::testing::WithParamInterface<answer_case> {};

TEST_P(ConsoleAnswers, FindsTheConsoleOnlyWithinTheText) {
  // Parameter 15 is the last one asked, so a match also needs the loop to get that far.
  answers[15] = GetParam().bytes;
  EXPECT_EQ(evtrelay::check_hmc(), GetParam().attached);
}

// Nine is the length of HmcStat=1. The filler with its first two bytes replaced by ab, still 1015
// bytes, plus those nine ends exactly at byte 1024; one more filler byte pushes the final 1 out of
// the buffer.
const std::string filler(1024 - 9, 'x');

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConsoleAnswers,
    ::testing::Values(
        answer_case{"text_after_length", with_length("HmcStat=1"), 1},
        answer_case{"long_text_after_length", with_length(std::string(300, 'a') + "HmcStat=1"), 1},
        answer_case{"text_from_first_byte", "HmcStat=1", 1},
        answer_case{"console_not_attached", with_length("HmcStat=0"), 0},
        answer_case{"after_the_terminator", with_length(std::string("ab\0HmcStat=1", 12)), 0},
        answer_case{"ends_at_the_last_byte", "ab" + filler.substr(2) + "HmcStat=1", 1},
        answer_case{"would_end_past_the_buffer", "ab" + filler.substr(1) + "HmcStat=", 0}),
    [](const ::testing::TestParamInfo<answer_case>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace

// Defined with C linkage outside the unnamed namespace, so that the call in check_hmc links to it.
extern "C" int rtas_get_sysparm(unsigned int parameter, unsigned int length, char* data) {
  bool cleared = true;
  // Has to look before the copy below changes the buffer.
  for (unsigned int i = 0; i < length; ++i)
    cleared = cleared && data[i] == '\0';
  calls.push_back({parameter, length, cleared});
  auto answer = answers.find(parameter);
  if (answer == answers.end())
    return -1;
  // Cutting to length keeps the copy inside the caller's buffer; copy adds no NUL.
  std::string bytes = answer->second.substr(0, length);
  bytes.copy(data, bytes.size());
  return 0;
}
