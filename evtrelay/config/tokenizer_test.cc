/*
 * Checks get_token in two ways. A table of texts is scanned from start to finish, and each must
 * give the expected list of tokens and the expected final line count. Single calls then pin down
 * the returned position, and what stays untouched at the end of the input or after a failure. The
 * inputs end right at memory that must not be read, so a scan that runs too far shows up as a
 * fault and not as a token that happens to look right.
 */
#include "evtrelay/config/tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "evtrelay/testing/guarded_text.h"

namespace evtrelay {
namespace {

using testing::guarded_text;

// Takes the place of a token in the list, so a failure is compared like any other entry. A text
// holding this very word would look the same, so no case may use it.
constexpr char failed[] = "<null>";

struct scan_outcome {
  std::vector<std::string> tokens;  // "<null>" last when the tokenizer failed
  // Starts at 1, so the final count is 1 plus the lines consumed. A comment without a line feed
  // counts too: "a #c" ends at 2.
  std::int32_t line_no = 1;
};

// Scans the whole text with the input ending right before an inaccessible page.
scan_outcome scan_all(const std::string& text) {
  guarded_text input(text);
  scan_outcome out;
  char tok[token_size];
  scan_pos pos = scan_pos::at(input.begin());
  for (;;) {
    pos = get_token(pos, input.end(), tok, out.line_no);
    // Tested before tok is read: the end marker leaves tok as it was, so going on would list the
    // last token twice.
    if (pos.is_end())
      break;
    if (pos.is_null()) {
      out.tokens.push_back(failed);
      break;
    }
    // Copies up to the first NUL only. The word "a\0b" is stored whole by the tokenizer but is
    // listed as "a", which is what the nul_is_word_character case expects.
    out.tokens.emplace_back(tok);
  }
  return out;
}

struct token_case {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
  std::int32_t line_no;
};

class TokenizerTable : public ::testing::TestWithParam<token_case> {};

TEST_P(TokenizerTable, YieldsTokensAndCountsLines) {
  const token_case& c = GetParam();
  scan_outcome out = scan_all(c.text);
  EXPECT_EQ(out.tokens, c.tokens);
  EXPECT_EQ(out.line_no, c.line_no);
}

// One character more than a token can hold; the next string is the longest that still fits beside
// its terminator. Quotes count towards the length, so the longest quoted case has 1021 characters
// between its two quotes.
const std::string over_long(1024, 'w');
const std::string longest(1023, 'w');

// Comments and continuations swallow their line feed without giving a line-end token. In "a #
// note\nb\n" the skip after "a" raises the count to 2, "b" follows directly, and only the last
// line feed becomes a token, giving 3. Inside quotes a backslash has no special meaning, so the
// quote after it closes the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTable,
    ::testing::Values(
        token_case{"equals_without_blanks", "MinProcessors=4", {"MinProcessors", "=", "4"}, 1},
        token_case{
            "equals_with_blanks", "MinProcessors = 4\n", {"MinProcessors", "=", "4", "\n"}, 2},
        token_case{"blanks_and_tabs", "a\tb  \t c", {"a", "b", "c"}, 1},
        token_case{
            "braces_without_blanks", "SENotification{cmd}", {"SENotification", "{", "cmd", "}"}, 1},
        token_case{"blank_lines", "\n\n", {"\n", "\n"}, 3},
        token_case{"comment_eats_line_end", "a # note\nb\n", {"a", "b", "\n"}, 3},
        token_case{"comment_right_after_word", "4#x\ny", {"4", "y"}, 2},
        token_case{"comment_only_lines", "# one\n# two\n", {}, 3},
        token_case{"comment_at_end_without_line_feed", "a #c", {"a"}, 2},
        token_case{
            "continuation_joins_lines", "args = -a \\\n-b\n", {"args", "=", "-a", "-b", "\n"}, 3},
        token_case{"continuation_drops_rest_of_line",
                   "args = -a \\ -x\n-b\n",
                   {"args", "=", "-a", "-b", "\n"},
                   3},
        token_case{"continuation_right_after_word", "a\\\nb", {"a", "b"}, 2},
        token_case{"carriage_return_is_word_character", "x = 4\r\n", {"x", "=", "4\r", "\n"}, 2},
        token_case{"quoted_keeps_quotes_and_text",
                   "say \"a  b # = {} \\\" c",
                   {"say", "\"a  b # = {} \\\"", "c"},
                   1},
        token_case{"quote_ends_word", "ab\"c d\"e", {"ab", "\"c d\"", "e"}, 1},
        token_case{"line_feed_inside_quotes", "x \"ab\ncd\"\n", {"x", failed}, 1},
        token_case{"quote_never_closed", "x \"ab c", {"x", "\"ab c"}, 1},
        token_case{"no_final_line_feed", "a\nlast", {"a", "\n", "last"}, 2},
        token_case{"empty_input", "", {}, 1},
        token_case{"bytes_from_0x80_are_word_characters",
                   "\xc3\xa9t\xe9 \xff",
                   {"\xc3\xa9t\xe9", "\xff"},
                   1},
        token_case{"nul_is_word_character", std::string("a\0b c", 5), {"a", "c"}, 1},
        token_case{"three_lines_of_each_kind",
                   "x = 1\n# comment\nargs \\\n",
                   {"x", "=", "1", "\n", "args"},
                   4},
        token_case{"longest_word", longest + " x", {longest, "x"}, 1},
        token_case{"over_long_word", "x " + over_long + " y", {"x", failed}, 1},
        token_case{"over_long_word_at_end", over_long, {failed}, 1},
        token_case{"over_long_word_before_comment", over_long + "#c\n", {failed}, 1},
        token_case{"longest_quoted",
                   "\"" + longest.substr(2) + "\"",
                   {"\"" + longest.substr(2) + "\""},
                   1},
        token_case{"over_long_quoted", "\"" + longest.substr(1) + "\"", {failed}, 1},
        token_case{"over_long_unclosed_quote", "\"" + longest, {failed}, 1}),
    [](const ::testing::TestParamInfo<token_case>& param_info) {
      // gtest builds the test's name from this, so a new case needs a name of its own made of
      // letters, digits and underscores.
      return std::string(param_info.param.name);
    });

struct position_case {
  const char* text;
  std::ptrdiff_t next;  // offset of the returned position
  std::int32_t line_no;
  const char* token;
};

TEST(Tokenizer, ReturnsWhereTheNextTokenBegins) {
  const position_case cases[] = {
      {"ab\ncd", 2, 1, "ab"},     // the line feed is left for the next call to count
      {"\ncd", 1, 2, "\n"},       // a line-end token counts its line
      {"ab=c", 2, 1, "ab"},       // the "=" is left for the next call
      {"=c", 1, 1, "="},          //
      {"ab cd", 3, 1, "ab"},      // the separator is consumed
      {"ab", 2, 1, "ab"},         // the end position, not yet the end marker
      {"\"q\"x", 3, 1, "\"q\""},  // after the closing quote
      {"ab\"q\"", 2, 1, "ab"},    // the quote is left for the next call
      {"ab#c\nd", 5, 2, "ab"},    // after the comment's line feed
      {"  \\ x\n  ab", 10, 2, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    guarded_text input(c.text);
    char tok[token_size];
    std::int32_t line_no = 1;
    scan_pos pos = get_token(scan_pos::at(input.begin()), input.end(), tok, line_no);
    // Ends the test here on failure, because the subtraction below has no meaning for a result
    // that carries no position.
    ASSERT_TRUE(pos.is_position());
    EXPECT_EQ(pos.pos() - input.begin(), c.next);
    EXPECT_EQ(line_no, c.line_no);
    EXPECT_STREQ(tok, c.token);
  }
}

TEST(Tokenizer, EndMarkerLeavesTokenAndCounterAndRepeats) {
  guarded_text input("  \t ");
  char tok[token_size] = "previous";
  std::int32_t line_no = 7;
  scan_pos pos = get_token(scan_pos::at(input.begin()), input.end(), tok, line_no);
  EXPECT_TRUE(pos.is_end());
  EXPECT_TRUE(pos.reached(input.end()));
  EXPECT_FALSE(pos.is_null());
  // A result that is not a position is handed straight back, so calling again after the end is
  // harmless and changes nothing.
  EXPECT_TRUE(get_token(pos, input.end(), tok, line_no).is_end());
  EXPECT_STREQ(tok, "previous");
  EXPECT_EQ(line_no, 7);
}

TEST(Tokenizer, FailureInQuotesLeavesTokenAndCounter) {
  guarded_text input("\"open\nclose\"");
  char tok[token_size] = "previous";
  std::int32_t line_no = 3;
  scan_pos pos = get_token(scan_pos::at(input.begin()), input.end(), tok, line_no);
  EXPECT_TRUE(pos.is_null());
  // A failure does not count as having reached the end. A loop that tests only reached() would
  // therefore not stop on one, as get_token returns the same failure each time.
  EXPECT_FALSE(pos.reached(input.end()));
  EXPECT_STREQ(tok, "previous");
  EXPECT_EQ(line_no, 3);
}

TEST(Tokenizer, NeverReadsPastAnExactSizeHeapBuffer) {
  // Each text ends in the middle of a construct; under ASan a read past the allocation fails.
  const std::string texts[] = {"word", "\"unclosed", "# comment", "a \\", "a=", "  "};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Copied without the terminator that std::string keeps behind its text, which would otherwise
    // hide a read one byte too far.
    std::vector<char> heap(text.begin(), text.end());
    char tok[token_size];
    std::int32_t line_no = 1;
    scan_pos pos = scan_pos::at(heap.data());
    int tokens = 0;
    while ((pos = get_token(pos, heap.data() + heap.size(), tok, line_no)).is_position())
      ++tokens;
    // The loop also stops on a failure, so the end has to be told apart from it here.
    EXPECT_TRUE(pos.is_end());
    // "a=" gives the most tokens, two; the comment and the blanks give none.
    EXPECT_LE(tokens, 2);
  }
}

}  // namespace
}  // namespace evtrelay
