/*
 * Checks the readers of the "= value" part of an entry against tables of texts. Each row gives the
 * returned position as an offset, the stored value and the line count. The targets are filled
 * beforehand with a recognisable value, so a failed read can be seen to have stored nothing. Both
 * number readers run over the same rows, which shows that they differ only in the lower bound.
 */
#include "evtrelay/config/value_readers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "evtrelay/testing/guarded_text.h"

namespace evtrelay {
namespace {

using testing::guarded_text;

// Both markers are negative, so neither can be mistaken for the offset of a real position, which
// is 0 or more.
constexpr std::ptrdiff_t end_marker = -1;
constexpr std::ptrdiff_t null = -2;

// The result as an offset into the input, or one of the two markers above.
std::ptrdiff_t outcome(scan_pos r, const guarded_text& input) {
  // The markers are sorted out first, since they carry a null pointer that must not enter the
  // subtraction.
  if (r.is_end())
    return end_marker;
  if (r.is_null())
    return null;
  return r.pos() - input.begin();
}

struct string_case {
  std::string text;  // what follows the entry's name
  std::ptrdiff_t result;
  std::string value;  // "untouched" stays when the reader fails
  std::int32_t line_no;
};

TEST(GetConfigString, ReadsTheRestOfTheLine) {
  // Two halves and the blank between them make 511 + 1 + 511 = 1023 characters, the most that fits
  // beside the terminator. The row with one more "b" reaches 1024 and fails.
  const std::string half(511, 'a');
  // Tokens are joined by single blanks however they were written, so "level=3" comes back as
  // "level = 3". A comment takes its line feed along, so the value runs on into the next line up
  // to that line's end. The line count is not rolled back on failure: a line end in place of "="
  // leaves it at 2.
  const string_case cases[] = {
      {" = /srv/scan\nnext", 13, "/srv/scan", 2},
      {" = -o  level=3\n", 15, "-o level = 3", 2},
      {"=\t/a\t\tb\n", 8, "/a b", 2},
      {" = /tmp/x # scan logs\nPlatformDumpPath = /tmp/y\n", 48, "/tmp/x PlatformDumpPath = /tmp/y",
       3},
      {" = -a \\\n-b\n", 11, "-a -b", 3},
      {" = -a \\ -x\n-b\n", 14, "-a -b", 3},
      {" = /usr/bin/notify }\n}", 21, "/usr/bin/notify }", 2},
      {" = v\r\n", 6, "v\r", 2},
      {" = \"a  b\" c\n", 12, "\"a  b\" c", 2},
      {" = last", end_marker, "last", 1},
      {" = last # note", end_marker, "last", 2},
      {" =\nnext", 3, "", 2},
      {" =", end_marker, "", 1},
      {" = " + half + " " + half + "\n", 3 + 1023 + 1, half + " " + half, 2},
      {" value\n", null, "untouched", 1},
      {"\n= value\n", null, "untouched", 2},
      {"", null, "untouched", 1},
      {" = \"ab\ncd\"\n", null, "untouched", 1},
      {" = a \"ab\ncd\"\n", null, "untouched", 1},
      {" = " + half + " " + half + "b\n", null, "untouched", 1},
      {" = " + std::string(1024, 'x') + "\n", null, "untouched", 1},
  };
  for (const auto& c : cases) {
    // Cut short because some rows hold over a thousand characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    guarded_text input(c.text);
    char buf[token_size] = "untouched";
    std::int32_t line_no = 1;
    scan_pos r = get_config_string(scan_pos::at(input.begin()), input.end(), buf, line_no);
    EXPECT_EQ(outcome(r, input), c.result);
    EXPECT_EQ(buf, c.value);
    EXPECT_EQ(line_no, c.line_no);
  }
}

struct number_case {
  const char* text;
  std::ptrdiff_t result;
  std::int32_t bounded;  // what get_config_num stores
  std::int32_t as_read;  // what read_config_number stores
  std::int32_t line_no;
};

constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
// No row converts to this number, so finding it afterwards proves that nothing was stored.
constexpr std::int32_t untouched = 12345;

TEST(GetConfigNum, ConvertsLikeStrtolWithALowerBound) {
  // Values are clamped to 32 bits first and raised to 1 afterwards: -2147483649 reads as int_min
  // and is bounded to 1. A blank after the number is consumed but a line feed is not, hence offset
  // 5 for " = 4 extra" and 4 for " = 4".
  const number_case cases[] = {
      {" = 4\n", 4, 4, 4, 1},  // the line end is left to the caller
      {"=4", 2, 4, 4, 1},
      {" = 4 extra\n", 5, 4, 4, 1},
      {" = 4 # four\n", 5, 4, 4, 1},
      {" = 0\n", 4, 1, 0, 1},
      {" = -3\n", 5, 1, -3, 1},
      {" = +7\n", 5, 7, 7, 1},
      {" = abc\n", 6, 1, 0, 1},
      {" = 12abc\n", 8, 12, 12, 1},
      {" = 2147483647\n", 13, int_max, int_max, 1},
      {" = 2147483648\n", 13, int_max, int_max, 1},
      {" = 99999999999999999999\n", 23, int_max, int_max, 1},
      {" = -2147483649\n", 14, 1, int_min, 1},
      {" =\n5", 3, 1, 0, 2},  // the line-end token reads as no number
      {" =", end_marker, 1, 0, 1},
      {" = 4", 4, 4, 4, 1},
      {" 4\n", null, untouched, untouched, 1},
      {" = \"4\n\"", null, untouched, untouched, 1},
      {"", null, untouched, untouched, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    guarded_text input(c.text);
    std::int32_t val = untouched;
    std::int32_t line_no = 1;
    scan_pos r = get_config_num(scan_pos::at(input.begin()), input.end(), val, line_no);
    EXPECT_EQ(outcome(r, input), c.result);
    EXPECT_EQ(val, c.bounded);
    EXPECT_EQ(line_no, c.line_no);

    std::int32_t raw = untouched;
    // The first reader may have counted a line, so the second starts afresh from the same state.
    line_no = 1;
    r = read_config_number(scan_pos::at(input.begin()), input.end(), raw, line_no);
    EXPECT_EQ(outcome(r, input), c.result);
    EXPECT_EQ(raw, c.as_read);
  }
}

TEST(ValueReaders, EndMarkerAsStartIsNoValue) {
  guarded_text input("");
  char buf[token_size] = "untouched";
  std::int32_t val = untouched;
  std::int32_t line_no = 1;
  // The missing "=" turns the end marker into a failure, so the caller sees null here and not the
  // end of the input.
  EXPECT_TRUE(get_config_string(scan_pos::end_marker(), input.end(), buf, line_no).is_null());
  EXPECT_TRUE(get_config_num(scan_pos::end_marker(), input.end(), val, line_no).is_null());
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(val, untouched);
}

}  // namespace
}  // namespace evtrelay
