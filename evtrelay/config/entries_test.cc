/*
 * Runs whole configuration texts through parse_config_entries and compares the result code, the
 * messages in order and the resulting d_cfg with what a table row expects. The rows are grouped
 * into numbers, paths and notification blocks but share one test body, so a row gives only its
 * text, its outcome and how the values depart from the defaults. d_cfg and captured are shared by
 * the whole process, which is why each test starts from init_d_cfg. Two separate tests cover
 * init_d_cfg itself and get_config_SEN called directly.
 */
#include "evtrelay/config/entries.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "evtrelay/config/korvane_config.h"
#include "evtrelay/testing/captured_messages.h"
#include "evtrelay/testing/guarded_text.h"

namespace evtrelay {
namespace {

using testing::capture_msg;
using testing::captured;
using testing::guarded_text;
using entry = std::pair<std::string, std::string>;  // cmd, args

// Copies the linked entries into plain strings, in chain order. Vectors compare as a whole, so a
// single EXPECT_EQ checks the number of entries, their order and both texts of each.
std::vector<entry> chain() {
  std::vector<entry> out;
  for (const sen* s = d_cfg.sen_chain; s != nullptr; s = s->next)
    out.emplace_back(s->cmd, s->args);
  return out;
}

// The settings d_cfg should hold after a parse. The initial values spell the defaults out by hand,
// so a default changed in init_d_cfg makes the tables fail until it is changed here too. The named
// methods return changed copies and can be chained: defaults.processors(3).capacity(25) expects 3
// and 25, with both paths at their defaults and no entries.
struct config_values {
  std::int32_t min_processors = 1;
  std::int32_t min_entitled_capacity = 10;
  std::string scanlog = "/var/log/";
  std::string platform = "/var/log/dump/";
  std::vector<entry> chain;

  config_values processors(std::int32_t v) const { return with(&config_values::min_processors, v); }
  config_values capacity(std::int32_t v) const {
    return with(&config_values::min_entitled_capacity, v);
  }
  config_values scan(std::string v) const { return with(&config_values::scanlog, std::move(v)); }
  config_values dump(std::string v) const { return with(&config_values::platform, std::move(v)); }
  config_values entries(std::vector<entry> v) const {
    return with(&config_values::chain, std::move(v));
  }

 private:
  // T is deduced from the member pointer and from v, and the two must agree, so the public methods
  // take exactly the type of the field they set.
  template <typename T>
  config_values with(T config_values::*field, T v) const {
    // The change is made to a copy, since defaults is const and shared by the rows of all three
    // tables.
    config_values c = *this;
    c.*field = std::move(v);
    return c;
  }
};

// A row that expects untouched defaults writes {} and gets these same values; the other rows start
// their chain of changes here.
const config_values defaults{};

// One row of a table. The rows fill the fields by position, so a field added or moved here means a
// change to the rows as well.
struct entries_case {
  const char* name;
  std::string text;
  int result;
  std::vector<std::string> messages;
  config_values values;
};

// Gives each row a fresh d_cfg and an empty message list, whatever the test before it left behind.
class EntriesTable : public ::testing::TestWithParam<entries_case> {
 protected:
  void SetUp() override {
    init_d_cfg(capture_msg);
    // Emptied after init_d_cfg, so that only messages of the parse itself are compared.
    captured.clear();
  }
  // Releases the entries the row linked into the chain and leaves the defaults for the next test
  // in this process.
  void TearDown() override { init_d_cfg(capture_msg); }
};

// The values are checked for failing rows too, because parse_config_entries does not undo what it
// stored before an error: word_after_number_is_next_statement expects both -1 and a min_processors
// of 4.
TEST_P(EntriesTable, FillsTheRecordAndReports) {
  const entries_case& c = GetParam();
  guarded_text input(c.text);
  EXPECT_EQ(parse_config_entries(input.begin(), input.end(), 0), c.result);
  // The whole list must match, so an extra, missing or reordered message fails the row.
  EXPECT_EQ(captured, c.messages);
  EXPECT_EQ(d_cfg.min_processors, c.values.min_processors);
  EXPECT_EQ(d_cfg.min_entitled_capacity, c.values.min_entitled_capacity);
  // Comparing the char array with a std::string compares the text up to its terminating zero, not
  // addresses.
  EXPECT_EQ(d_cfg.scanlog_dump_path, c.values.scanlog);
  EXPECT_EQ(d_cfg.platform_dump_path, c.values.platform);
  EXPECT_EQ(chain(), c.values.chain);
  // No row holds an AutoRestartPolicy entry, so the policy must still be -1.
  EXPECT_EQ(d_cfg.restart_policy, -1);
}

// The two sides of the room check in read_dump_path: 1022 characters, the "/" and the terminating
// zero fill 1024 bytes exactly, while 1023 characters would need 1025.
const std::string path_1022 = "/" + std::string(1021, 'p');
const std::string path_1023 = "/" + std::string(1022, 'p');

const char sen_error_line_1[] =
    "Parsing error for configuration file entry \"SENotification\", line 1";

INSTANTIATE_TEST_SUITE_P(
    Numbers, EntriesTable,
    ::testing::Values(
        entries_case{"zero_becomes_one",
                     "MinProcessors = 0\n",
                     0,
                     {"Configuring Minimum Processors to 1"},
                     {}},
        entries_case{"no_blanks_no_final_line_feed",
                     "MinProcessors=4",
                     0,
                     {"Configuring Minimum Processors to 4"},
                     defaults.processors(4)},
        entries_case{
            "both_numbers_with_comment",
            "MinEntitledCapacity = 25\nMinProcessors = 3 # three\n",
            0,
            {"Configuring Minimum Entitled Capacity to 25", "Configuring Minimum Processors to 3"},
            defaults.processors(3).capacity(25)},
        entries_case{"last_value_wins",
                     "MinProcessors = 2\n\nMinProcessors = 5\n",
                     0,
                     {"Configuring Minimum Processors to 2", "Configuring Minimum Processors to 5"},
                     defaults.processors(5)},
        entries_case{"word_after_number_is_next_statement",
                     "MinProcessors = 4 extra\n",
                     -1,
                     {"Configuring Minimum Processors to 4",
                      "Configuration error: \"extra\", line 1, is not a valid configuration name"},
                     defaults.processors(4)},
        entries_case{
            "names_are_case_sensitive",
            "minprocessors = 2\n",
            -1,
            {"Configuration error: \"minprocessors\", line 1, is not a valid configuration name"},
            {}},
        entries_case{
            "carriage_return_spoils_a_name",
            "MinProcessors\r\n",
            -1,
            {"Configuration error: \"MinProcessors\r\", line 1, is not a valid configuration name"},
            {}},
        entries_case{"name_then_line_end_reports_next_line",
                     "\n\nMinProcessors\n= 3\n",
                     -1,
                     {"Parsing error for configuration file entry \"MinProcessors\", line 4"},
                     {}},
        entries_case{"number_without_equals",
                     "# c\nMinEntitledCapacity x\n",
                     -1,
                     {"Parsing error for configuration file entry \"MinEntitledCapacity\", line 2"},
                     {}},
        entries_case{"number_cut_by_end_of_file",
                     "MinProcessors",
                     -1,
                     {"Parsing error for configuration file entry \"MinProcessors\", line 1"},
                     {}}),
    [](const ::testing::TestParamInfo<entries_case>& param_info) {
      // GoogleTest makes this part of the test's name, so a row name may hold only letters, digits
      // and underscores and must be unique within its table.
      return std::string(param_info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Paths, EntriesTable,
    ::testing::Values(
        entries_case{"slash_appended_or_kept",
                     "ScanlogDumpPath = /srv/scan\nPlatformDumpPath = /srv/dump/\n",
                     0,
                     {"Configuring Scanlog Dump Path to \"/srv/scan/\"",
                      "Configuring Platform Dump Path to \"/srv/dump/\""},
                     defaults.scan("/srv/scan/").dump("/srv/dump/")},
        entries_case{"empty_path_becomes_slash",
                     "PlatformDumpPath =\n",
                     0,
                     {"Configuring Platform Dump Path to \"/\""},
                     defaults.dump("/")},
        entries_case{"comment_joins_next_line",
                     "ScanlogDumpPath = /tmp/x # scan logs\nPlatformDumpPath = /tmp/y\n",
                     0,
                     {"Configuring Scanlog Dump Path to \"/tmp/x PlatformDumpPath = /tmp/y/\""},
                     defaults.scan("/tmp/x PlatformDumpPath = /tmp/y/")},
        entries_case{"continuation_and_counted_lines",
                     "# a\n# b\nScanlogDumpPath = /a \\\n/b\nBad\n",
                     -1,
                     {"Configuring Scanlog Dump Path to \"/a /b/\"",
                      "Configuration error: \"Bad\", line 5, is not a valid configuration name"},
                     defaults.scan("/a /b/")},
        entries_case{"path_with_room_for_slash",
                     "ScanlogDumpPath = " + path_1022 + "\n",
                     0,
                     {"Configuring Scanlog Dump Path to \"" + path_1022 + "/\""},
                     defaults.scan(path_1022 + "/")},
        entries_case{"path_without_room_for_slash",
                     "ScanlogDumpPath = " + path_1023 + "\n",
                     -1,
                     {"Parsing error for configuration file entry \"ScanlogDumpPath\", line 1"},
                     {}},
        entries_case{"full_path_needs_no_slash",
                     "PlatformDumpPath = " + path_1022 + "/\n",
                     0,
                     {"Configuring Platform Dump Path to \"" + path_1022 + "/\""},
                     defaults.dump(path_1022 + "/")},
        entries_case{"path_without_equals",
                     "PlatformDumpPath /x\n",
                     -1,
                     {"Parsing error for configuration file entry \"PlatformDumpPath\", line 1"},
                     {}},
        entries_case{"line_feed_in_quotes_of_a_value",
                     "\nScanlogDumpPath = \"/a\nb\"\n",
                     -1,
                     {"Parsing error for configuration file entry \"ScanlogDumpPath\", line 2"},
                     {}},
        entries_case{"line_feed_in_quotes_of_a_name",
                     "\n\"open\nx\n",
                     -1,
                     {"Parsing error in configuration file near line 2"},
                     {}},
        entries_case{"empty_file", "", 0, {}, {}},
        entries_case{"blank_and_comment_lines", "\n  \n# only a comment\n\t\n", 0, {}, {}}),
    [](const ::testing::TestParamInfo<entries_case>& param_info) {
      return std::string(param_info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Notifications, EntriesTable,
    ::testing::Values(
        entries_case{"two_blocks_in_file_order_and_an_empty_one",
                     "SENotification {\n cmd = /bin/a\n}\n"
                     "SENotification {\n\n  args = -x\n  cmd = /bin/b\n\n}\n"
                     "SENotification {\n}\n",
                     0,
                     {"Configuring Serviceable Event Notification \"/bin/a \"",
                      "Configuring Serviceable Event Notification \"/bin/b -x\"",
                      "The \"SENotification\" entry on line 10 does not contain any valid data and "
                      "is being skipped"},
                     defaults.entries({{"/bin/a", ""}, {"/bin/b", "-x"}})},
        entries_case{"only_args",
                     "SENotification { args = -q\n}",
                     0,
                     {"Configuring Serviceable Event Notification \" -q\""},
                     defaults.entries({{"", "-q"}})},
        entries_case{"quotes_kept_in_values",
                     "SENotification {\n cmd = /bin/a \"x  y\"\n args = -v 'q'\n}",
                     0,
                     {"Configuring Serviceable Event Notification \"/bin/a \"x  y\" -v 'q'\""},
                     defaults.entries({{"/bin/a \"x  y\"", "-v 'q'"}})},
        entries_case{"brace_on_next_line",
                     "SENotification\n{\ncmd = /bin/a\n}\n",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"brace_on_continued_line",
                     "SENotification \\\n{ cmd = /bin/a\n}\n",
                     0,
                     {"Configuring Serviceable Event Notification \"/bin/a \""},
                     defaults.entries({{"/bin/a", ""}})},
        entries_case{"brace_inside_a_value",
                     "SENotification {\ncmd = /usr/bin/notify }\n}\n",
                     0,
                     {"Configuring Serviceable Event Notification \"/usr/bin/notify } \""},
                     defaults.entries({{"/usr/bin/notify }", ""}})},
        entries_case{"brace_on_the_value_line_leaves_block_open",
                     "SENotification {cmd=/bin/a}",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"cut_off_after_blank_lines",
                     "SENotification {\ncmd = /bin/a\n\n\n",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"cut_off_after_name",
                     "\nSENotification",
                     -1,
                     {"Parsing error for configuration file entry \"SENotification\", line 2"},
                     {}},
        entries_case{"no_brace", "SENotification cmd = /bin/a\n", -1, {sen_error_line_1}, {}},
        entries_case{
            "second_cmd",
            "SENotification {\ncmd = /bin/a\ncmd = /bin/b\n}\n",
            -1,
            {"A Serviceable Event Notification entry can only specify one 'cmd' value, line 1"},
            {}},
        entries_case{
            "second_args",
            "\nSENotification {\nargs = 1\nargs = 2\n}\n",
            -1,
            {"A Serviceable Event Notification entry can only specify one 'args' value, line 2"},
            {}},
        entries_case{"unknown_option",
                     "SENotification {\ncmd = /bin/a\nmode = x\n}\n",
                     -1,
                     {"Parsing error for configuration file entry \"SENotification\", line 1, "
                      "\"mode\" is not a valid option"},
                     {}},
        entries_case{"option_without_equals",
                     "SENotification { cmd /bin/a\n}\n",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"line_feed_in_quotes_of_an_option",
                     "SENotification {\ncmd = \"/bin/a\nb\"\n}\n",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"over_long_command",
                     "SENotification {\ncmd = /" + std::string(1023, 'c') + "\n}\n",
                     -1,
                     {sen_error_line_1},
                     {}},
        entries_case{"error_after_a_good_block",
                     "SENotification {\ncmd = /bin/a\n}\nBogus\n",
                     -1,
                     {"Configuring Serviceable Event Notification \"/bin/a \"",
                      "Configuration error: \"Bogus\", line 4, is not a valid configuration name"},
                     defaults.entries({{"/bin/a", ""}})}),
    [](const ::testing::TestParamInfo<entries_case>& param_info) {
      return std::string(param_info.param.name);
    });

// Two linked entries and a changed number give init_d_cfg something to undo. flags is the
// exception that has to survive the reset, so it is set to a value other than zero first.
TEST(InitDCfg, RestoresDefaultsReleasesTheChainAndKeepsFlags) {
  init_d_cfg(capture_msg);
  guarded_text input(
      "SENotification {\ncmd = /bin/a\n}\nSENotification {\ncmd = /bin/b\n}\nMinProcessors = 9\n");
  ASSERT_EQ(parse_config_entries(input.begin(), input.end(), 0), 0);
  // This has to stop the test: with nothing linked, the null chain checked below would prove
  // nothing.
  ASSERT_EQ(chain().size(), 2U);
  d_cfg.flags = 0x5a;
  init_d_cfg(capture_msg);
  EXPECT_EQ(d_cfg.sen_chain, nullptr);
  EXPECT_EQ(d_cfg.min_processors, 1);
  EXPECT_EQ(d_cfg.flags, 0x5aU);
  // init_d_cfg leaves flags alone, so the value is taken back by hand; otherwise later tests in
  // this process would see it.
  d_cfg.flags = 0;
}

// The text starts where parse_config_entries would call get_config_SEN, just after the name, and
// has another word behind the block to show where reading stops.
TEST(GetConfigSen, ReturnsThePositionAfterTheClosingBrace) {
  init_d_cfg(capture_msg);
  guarded_text input(" {\n cmd = /bin/a\n} MinProcessors");
  std::int32_t line_no = 1;
  scan_pos r = get_config_SEN(scan_pos::at(input.begin()), input.end(), line_no);
  ASSERT_TRUE(r.is_position());
  // The blank behind the brace is still unread, so the caller's next get_token goes on from there.
  EXPECT_EQ(std::string(r.pos(), input.end()), " MinProcessors");
  // The count starts at 1 and the block holds two line feeds.
  EXPECT_EQ(line_no, 3);
  // There is no fixture here to release the linked entry.
  init_d_cfg(capture_msg);
}

}  // namespace
}  // namespace evtrelay
