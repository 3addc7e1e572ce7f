// The firmware dialogue against a scripted core utility over real pipes.
#include "nicmaint/coreutil/flash.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nicmaint/coreutil/reader.h"
#include "nicmaint/new_image.h"
#include "nicmaint/settings.h"
#include "nicmaint/testing/scripted_utility.h"
#include "tests/support/process.h"

namespace {

using scripted::answer;
using scripted::await;
using scripted::hang_up;
using scripted::say;
using scripted::script;

constexpr char listing_ended[] =
    "An unexpected error encountered when running the core flash utility.\n";
constexpr char backup_ended[] = "An unexpected error encountered when getting firmware info.\n";
constexpr char programming_ended[] = "An unexpected error encountered when updateing firmware.\n";
constexpr char completion_ended[] =
    "An unexpected error encountered when waiting for firmware update to complete.\n";
constexpr char upgraded_line[] =
    "Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n";
// Most rows follow the dialogue with --no-verify; the read-back has rows of its own.
const std::string success_line =
    std::string("\nThe flash was not read back (--no-verify).\n") + upgraded_line;
constexpr int test_settle_ms = 100;
constexpr char recover_advice[] =
    "The flash may hold a partial image: do not reboot the machine; program the image again "
    "with -n first.\n";
constexpr char marker_line[] = "Restoring original Serial Number: 00A0C9\n";

std::string not_saved(const std::string& path, bool program) {
  return "No firmware was saved to file " + path + (program ? "; nothing is programmed.\n" : ".\n");
}

std::string padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// A directory entry as the utility lays it out: the name at columns 6 to 14, start and
// length from column 30, the version text from column 60.
std::string entry(const std::string& name, unsigned start, unsigned length,
                  const std::string& version) {
  char numbers[32];
  snprintf(numbers, sizeof numbers, "%08x %08x", start, length);
  return padded("  1", 6) + padded(name, 9) + padded("", 15) + padded(numbers, 30) + version + "\n";
}

// What the column form makes of such an entry.
std::string shown_entry(const std::string& name, const std::string& version) {
  return "    " + padded(name, 9) + version + "\n";
}

const std::string title = "Flash directory of device 1\n";
const std::string heading =
    "Idx   Name                    Start    Length                Version\n";

// The directory output: the echo's own newline is the first unit, then two lines, then
// the entries.
std::string dir_reply(const std::string& entries) {
  return "\n" + title + heading + entries;
}

std::string shown_listing(const std::string& shown_entries) {
  char columns[256];
  std::string out = "\nFirmware versions:\n\n";
  snprintf(columns, sizeof columns, "    %9.9s%s", title.c_str() + 6, "");
  out += columns;
  snprintf(columns, sizeof columns, "    %9.9s%s", heading.c_str() + 6, heading.c_str() + 60);
  out += columns;
  return out + shown_entries;
}

script listing(const std::string& entries) {
  return {await("dir\n"), say("dir" + dir_reply(entries) + "1:>")};
}

class flash : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tool_settings();
    reset_reply_reader();
    tool_settings.no_verify = 1;
    // The scripted utility writes each output whole: a prompt stands alone at once.
    prompt_settle_ms = test_settle_ms;
    // Rows name the image "new.img" as a user would, relative to the working directory: a
    // one-byte image there fits any flash.
    if (saved_cwd_.empty()) {
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      saved_cwd_ = cwd;
      ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }  // once per test: the rows of a table call SetUp again
    testing_support::write_file(dir_.file("new.img"), "N");
    take_new_image();
    // A file or a folder a row left at the backup path.
    remove(saved_path().c_str());
    dump_size_ = -1;
  }
  void TearDown() override {
    reset_tool_settings();
    prompt_settle_ms = default_prompt_settle_ms;
    if (!saved_cwd_.empty()) {
      EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
  }

  // The scripted utility writes no files of its own: a test whose backup is to succeed has
  // it leave the file at this path, right after the dump command came, of the size the dump
  // asked for (sparse, so that a 2 GB image costs nothing).
  std::string saved_path() const { return dir_.file("saved.img"); }
  void make_saved_file(off_t size) { make_file_of(saved_path(), size); }
  void make_file_of(const std::string& path, off_t size) {
    dump_path_ = path;
    dump_size_ = size;
  }
  // A path of exactly the given length in the test's folder, through nested directories
  // (made here) whose names keep within the 255 characters a name may have.
  std::string nested_path(size_t length, char fill) const {
    std::string path = dir_.path();
    while (length - path.size() - 1 > 255) {
      path += "/" + std::string(200, fill);
      EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    }
    return path + "/" + std::string(length - path.size() - 1, fill);
  }

  static void set_path(char* field, const std::string& path) {
    ASSERT_LT(path.size(), static_cast<size_t>(text_buffer_size));
    memcpy(field, path.c_str(), path.size() + 1);
  }

  scripted::outcome run(const script& steps,
                        const std::function<void(const scripted::live_view&)>& watcher = {}) {
    script played;
    for (const scripted::action& step : steps) {
      played.push_back(step);
      if (dump_size_ >= 0 && step.what == scripted::action::kind::await &&
          step.text.rfind("sedump", 0) == 0)
        played.push_back(scripted::dump(dump_path_, dump_size_));
    }
    return scripted::run_dialogue(played, run_flash, "1:>", watcher);
  }

 private:
  testing_support::temp_dir dir_;
  std::string dump_path_;
  long long dump_size_ = -1;
  std::string saved_cwd_;
};

// Listing ------------------------------------------------------------------------------

TEST_F(flash, lists_the_directory_and_writes_nothing_else) {
  const std::string entries =
      entry("BOOTCODE", 0x0, 0x4000, "bc 5.2.1") + entry("APE", 0x4000, 0x8000, "ape %s 1.3");
  const scripted::outcome got = run(listing(entries));

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "dir\n");
  EXPECT_EQ(got.out,
            shown_listing(shown_entry("BOOTCODE", "bc 5.2.1") + shown_entry("APE", "ape %s 1.3")));
  EXPECT_EQ(got.err, "");
}

TEST_F(flash, prints_the_first_unit_unchanged) {
  // An echo followed by text on its own line: what is left of that line is the first unit.
  const script steps = {await("dir\n"), say("dir: NVRAM %d\n" + title + heading + "1:>")};
  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.out.rfind(": NVRAM %d\nFirmware versions:\n\n    ", 0), 0u) << got.out;
}

TEST_F(flash, shows_every_line_in_the_column_form) {
  struct row {
    const char* name;
    std::string line;
    std::string shown;
  };
  const std::string sixty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
  ASSERT_EQ(sixty.size(), 60u);
  const row rows[] = {
      {"ends before column 6", "abc\n", std::string(13, ' ')},
      {"newline at column 6", "012345\n", "    " + std::string(8, ' ') + "\n"},
      {"newline within 6 to 14", "0123456\n", "    " + std::string(7, ' ') + "6\n"},
      {"newline at column 14", "0123456789ABCD\n", "    6789ABCD\n"},
      {"newline at column 15", "0123456789ABCDE\n", "    6789ABCDE"},
      {"ends before column 30", sixty.substr(0, 29) + "\n", "    6789ABCDE"},
      {"ends before column 60", sixty.substr(0, 59) + "\n", "    6789ABCDE"},
      {"newline at column 60", sixty + "\n", "    6789ABCDE\n"},
      {"longer", sixty + "v 1.2 %n%s\n", "    6789ABCDEv 1.2 %n%s\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    const scripted::outcome got = run(listing(r.line));

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, shown_listing(r.shown));
  }
}

// The utility's text reaches an administrator's terminal, where an escape sequence could
// retitle or clear it: a control character in an entry is shown as a backslash and three
// octal digits, as ls -b shows it, and every other byte as it came.
TEST_F(flash, shows_control_characters_in_entries_as_octal_escapes) {
  struct row {
    const char* name;
    std::string entry_name;
    std::string version;
    std::string shown;
  };
  const row rows[] = {
      {"a terminal title in the version", "APE", "\x1b]0;owned\x07 1.3",
       "    APE      \\033]0;owned\\007 1.3\n"},
      {"a screen clearing in the name", "A\x1b[2J", "1.0", "    A\\033[2J    1.0\n"},
      {"tab, carriage return, delete", "CPU", "a\tb\rc\x7f", "    CPU      a\\011b\\015c\\177\n"},
      {"bytes above 127 and a backslash", "CPU", "v\xc3\xa9 \\n", "    CPU      v\xc3\xa9 \\n\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    const scripted::outcome got = run(listing(entry(r.entry_name, 0x0, 0x4000, r.version)));

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, shown_listing(r.shown));
  }
}

// The prompt may come anywhere in the listing, also where the headings are expected: the
// listing ends there, the answer is shown as the utility wrote it, and nothing else is asked.
TEST_F(flash, a_short_answer_to_dir_ends_the_run) {
  struct row {
    const char* name;
    std::string reply;
    std::string shown;
  };
  const row rows[] = {
      {"one error line", "dir\nCannot read flash directory\n1:>",
       "\nCannot read flash directory\n"},
      {"the prompt right after the echo", "dir\n1:>", "\n"},
      {"the prompt on the echo's line", "dir1:>", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    set_path(tool_settings.old_fw_path, saved_path());
    set_path(tool_settings.new_fw_path, "new.img");

    const scripted::outcome got = run({await("dir\n"), say(r.reply)});

    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.commands, "dir\n");
    EXPECT_EQ(got.out, r.shown);
    EXPECT_EQ(got.err,
              "The core flash utility came back to its prompt without listing the firmware "
              "directory.\n");
  }
}

// Backup and the image size ------------------------------------------------------------

// A backup with no overwrite question; the units of the dump are not shown.
script backup_of(const std::string& entries, const std::string& dump_command) {
  script steps = listing(entries);
  scripted::append(steps, answer(dump_command, "Reading flash\n100%\n1:>"));
  return steps;
}

TEST_F(flash, works_out_the_image_size_from_the_largest_entry_end) {
  struct row {
    const char* name;
    std::string entries;
    int kilobytes;
    const char* bytes;
  };
  const row rows[] = {
      {"no entries", "", 0, "1"},
      {"one small entry", entry("A", 0, 0x10, "v"), 0, "16"},
      {"exactly 64 KB", entry("A", 0x4000, 0xC000, "v"), 64, "65536"},
      {"one byte more", entry("A", 0x4000, 0xC001, "v"), 128, "131072"},
      {"largest in the middle",
       entry("A", 0, 0x3000, "v") + entry("B", 0x10000, 0x10000, "v") +
           entry("C", 0x3000, 0x100, "v"),
       128, "131072"},
      {"lines without two numbers are left out",
       entry("A", 0, 0x800, "v") + padded("  2   SHORT", 29) + "\n" + padded("  3   ONE", 30) +
           "00100000\n" + padded("  4   HEXLESS", 30) + "zz 00100000\n" + heading,
       2, "2048"},
      {"exactly 2 GB", entry("A", 0x7FFFFFFF, 1, "v"), 2097152, "2147483648"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    set_path(tool_settings.old_fw_path, saved_path());
    make_saved_file(static_cast<off_t>(std::stoull(r.bytes)));
    const std::string dump = std::string("sedump -l") + r.bytes + " " + saved_path() + "\n";

    const scripted::outcome got = run(backup_of(r.entries, dump));

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.commands, "dir\n" + dump);
    const std::string saving =
        "\nSaving " + std::to_string(r.kilobytes) + " KB firmware to file " + saved_path() + ".\n";
    ASSERT_GE(got.out.size(), saving.size());
    // Nothing of the dump is shown: the saving line ends the output.
    EXPECT_EQ(got.out.substr(got.out.size() - saving.size()), saving);
    EXPECT_EQ(got.err, "");
  }
}

// Only the backup needs the image size: a listing and a programming go on whatever the
// entries say, a backup of an image beyond 2 GB is refused before anything is written.
TEST_F(flash, refuses_only_a_backup_beyond_2_gb) {
  struct entries_row {
    const char* name;
    std::string entries;
    const char* end;
  };
  const entries_row entry_rows[] = {
      {"one byte beyond", entry("A", 0x80000000u, 1, "v"), "2147483649"},
      {"wraps around in 32 bits", entry("A", 0xFFFFFFFFu, 2, "v"), "4294967297"},
      {"after smaller ones", entry("A", 0, 0x100, "v") + entry("B", 0xC0000000u, 0x10, "v"),
       "3221225488"},
  };
  struct options_row {
    const char* name;
    bool backup;
    bool program;
  };
  const options_row option_rows[] = {
      {"listing", false, false},
      {"-n", false, true},
      {"-o", true, false},
      {"-o and -n", true, true},
  };
  const std::string program = "seprg new.img\n";
  for (const entries_row& e : entry_rows) {
    for (const options_row& o : option_rows) {
      SCOPED_TRACE(std::string(e.name) + ", " + o.name);
      SetUp();
      if (o.backup)
        set_path(tool_settings.old_fw_path, "saved.img");
      if (o.program)
        set_path(tool_settings.new_fw_path, "new.img");
      script steps = listing(e.entries);
      // Answered when it comes, so that a dialogue that programs anyway does not wait.
      scripted::append(steps, answer(program, marker_line + std::string("1:>")));

      const scripted::outcome got = run(steps);

      EXPECT_EQ(got.out.find("Saving"), std::string::npos);
      if (o.backup) {
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.commands, "dir\n");
        EXPECT_EQ(got.out.find("programming"), std::string::npos);
        EXPECT_EQ(got.err, std::string("The firmware entries end at byte ") + e.end +
                               ", beyond the largest image of 2 GB; nothing is saved or "
                               "programmed.\n");
      } else {
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.commands, o.program ? "dir\n" + program : "dir\n");
        EXPECT_EQ(got.out.find(success_line) != std::string::npos, o.program) << got.out;
        EXPECT_EQ(got.err, "");
      }
    }
  }
}

TEST_F(flash, answers_the_overwrite_question_only_right_after_the_echo) {
  const std::string question = saved_path() + " exists, overwrite?";
  const std::string dump = "sedump -l1 " + saved_path() + "\n";
  // The echo is the command's text; the question follows it on the same line.
  const std::string echo = "sedump -l1 " + saved_path();
  struct row {
    const char* name;
    script after_echo;
    std::string commands;
  };
  const row rows[] = {
      {"question right after the echo",
       {say(echo + question), await("y"), say("y\nReading flash\n1:>")},
       "dir\n" + dump + "y"},
      {"no question", {say(dump + "Reading flash\n1:>")}, "dir\n" + dump},
      {"question after another line",
       {say(dump + "Reading flash\n" + question + "\n1:>")},
       "dir\n" + dump},
      {"another file's question",
       {say(echo + "other.img exists, overwrite?\n1:>")},
       "dir\n" + dump},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    set_path(tool_settings.old_fw_path, saved_path());
    make_saved_file(1);
    script steps = listing("");
    steps.push_back(await(dump));
    scripted::append(steps, r.after_echo);

    const scripted::outcome got = run(steps);

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.commands, r.commands);
    EXPECT_EQ(got.out,
              shown_listing("") + "\nSaving 0 KB firmware to file " + saved_path() + ".\n");
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(flash, the_backup_reaches_the_prompt_before_programming_starts) {
  set_path(tool_settings.old_fw_path, saved_path());
  make_saved_file(65536);
  set_path(tool_settings.new_fw_path, "new.img");
  const std::string dump = "sedump -l65536 " + saved_path() + "\n";
  script steps = listing(entry("A", 0, 0x10000, "v"));
  steps.push_back(await(dump));
  steps.push_back(say(dump + "Reading flash\n"));
  // A dialogue that moved on before the prompt would have written "seprg" by now.
  steps.push_back(scripted::quiet());
  steps.push_back(say("100%\n1:>"));
  scripted::append(steps, answer("seprg new.img\n", marker_line + std::string("1:>")));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "dir\n" + dump + "seprg new.img\n");
  EXPECT_EQ(got.out, shown_listing(shown_entry("A", "v")) + "\nSaving 64 KB firmware to file " +
                         saved_path() + ".\n\nStart programming Velantis firmware...\n" +
                         marker_line + success_line);
  EXPECT_EQ(got.err, "");
}

// The pre-flight leaves nothing at the backup path, so only a regular file there after the
// backup shows that the utility saved the flash, and only one of exactly the size asked for
// holds all of it. Without such a file the flash is not overwritten; a file of another size
// is kept under a name that says it is partial, and the earlier backup stays at .bak.
TEST_F(flash, programs_only_after_a_whole_backup) {
  constexpr off_t asked = 65536;
  enum class left { nothing, folder, whole, partial };
  struct row {
    const char* name;
    bool program;
    left at_path;
    off_t size;  // of the file left, when there is one
    std::string dump_output;
  };
  const std::string cannot = "Reading flash\nCannot create " + saved_path() + "\n1:>";
  const std::string read_error = "Reading flash\nRead error at 0x8000\n1:>";
  const row rows[] = {
      {"-o and -n, the dump answered but no file written", true, left::nothing, 0,
       "Reading flash\n1:>"},
      {"-o and -n, the utility cannot create the file", true, left::nothing, 0, cannot},
      {"-o alone, no file written", false, left::nothing, 0, "Reading flash\n1:>"},
      {"-o and -n, a folder at the path", true, left::folder, 0, "Reading flash\n1:>"},
      {"-o and -n, the file written whole", true, left::whole, asked, "Reading flash\n1:>"},
      {"-o alone, the file written whole", false, left::whole, asked, "Reading flash\n1:>"},
      // The file the run made stays empty: nothing was written into it.
      {"-o and -n, an empty file", true, left::nothing, 0, "Reading flash\n1:>"},
      {"-o and -n, half the flash, then the prompt", true, left::partial, asked / 2, read_error},
      {"-o and -n, one byte short", true, left::partial, asked - 1, "Reading flash\n1:>"},
      {"-o alone, one byte short", false, left::partial, asked - 1, read_error},
      {"-o and -n, one byte too many", true, left::partial, asked + 1, "Reading flash\n1:>"},
  };
  const std::string partial_path = saved_path() + ".partial";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    remove(partial_path.c_str());
    testing_support::write_file(saved_path() + ".bak", "earlier backup");
    set_path(tool_settings.old_fw_path, saved_path());
    if (r.program)
      set_path(tool_settings.new_fw_path, "new.img");
    if (r.at_path == left::whole || r.at_path == left::partial)
      make_saved_file(r.size);
    if (r.at_path == left::folder) {
      ASSERT_EQ(mkdir(saved_path().c_str(), 0755), 0);
    }
    const std::string dump = "sedump -l65536 " + saved_path() + "\n";
    const std::string program = "seprg new.img\n";
    script steps = listing(entry("A", 0, 0x10000, "v"));
    scripted::append(steps, answer(dump, r.dump_output));
    // Answered when it comes, so that a dialogue that programs anyway does not wait.
    if (r.program)
      scripted::append(steps, answer(program, marker_line + std::string("1:>")));

    const scripted::outcome got = run(steps);

    const std::string saving = shown_listing(shown_entry("A", "v")) +
                               "\nSaving 64 KB firmware to file " + saved_path() + ".\n";
    EXPECT_EQ(testing_support::read_file(saved_path() + ".bak"), "earlier backup");
    struct stat partial {};
    const bool partial_kept = stat(partial_path.c_str(), &partial) == 0;
    EXPECT_EQ(partial_kept, r.at_path == left::partial);
    if (r.at_path == left::whole) {
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.commands, "dir\n" + dump + (r.program ? program : ""));
      EXPECT_EQ(got.out, saving + (r.program ? "\nStart programming Velantis firmware...\n" +
                                                   std::string(marker_line) + success_line
                                             : ""));
      EXPECT_EQ(got.err, "");
      continue;
    }
    EXPECT_EQ(got.result, -1);
    if (r.at_path == left::folder) {
      // Something in the way of the backup file: the utility is not even asked.
      EXPECT_EQ(got.commands, "dir\n");
      EXPECT_EQ(got.out, shown_listing(shown_entry("A", "v")));
      EXPECT_EQ(got.err, "The backup file " + saved_path() +
                             " cannot be made (File exists); nothing is saved or programmed.\n");
      continue;
    }
    EXPECT_EQ(got.commands, "dir\n" + dump);
    EXPECT_EQ(got.out, saving);
    if (r.at_path == left::partial) {
      // Nothing under the -o name passes for a backup: the short file is only at .partial.
      EXPECT_FALSE(testing_support::file_exists(saved_path()));
      EXPECT_EQ(partial.st_size, r.size);
      EXPECT_EQ(got.err, "The firmware saved to file " + saved_path() + " has " +
                             std::to_string(r.size) +
                             " bytes instead of the 65536 asked for; it "
                             "is kept as " +
                             partial_path + (r.program ? " and nothing is programmed.\n" : ".\n"));
    } else {
      EXPECT_EQ(got.err, not_saved(saved_path(), r.program));
    }
  }
}

// Programming ----------------------------------------------------------------------------

script programming(const std::string& reply) {
  script steps = listing("");
  scripted::append(steps, answer("seprg new.img\n", reply));
  return steps;
}

TEST_F(flash, shows_the_programming_up_to_the_marker_then_characters_until_the_prompt) {
  set_path(tool_settings.new_fw_path, "new.img");
  const scripted::outcome got = run(programming(
      "Erasing flash\nWriting %s 100%\n" + std::string(marker_line) + "Verifying....done\n1:>"));

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
  EXPECT_EQ(got.out,
            shown_listing("") +
                "\nStart programming Velantis firmware...\nErasing flash\nWriting %s 100%\n" +
                marker_line + "Verifying....done\n" + success_line);
  EXPECT_EQ(got.err, "");
}

// The marker is found where a unit begins with it, whatever follows on its line: that rest
// goes to the completion wait, the prompt included. A prompt with no marker line ends the
// wait for the marker.
TEST_F(flash, finds_the_marker_whatever_follows_it_on_its_line) {
  const std::string marker = "Restoring original Serial Number:";
  const std::string gave_up =
      "The core flash utility came back to its prompt without restoring the original serial "
      "number; the firmware update did not complete.\n" +
      std::string(recover_advice);
  struct row {
    const char* name;
    std::string reply;
    std::string shown;  // after "Start programming ..."
    bool completed;
  };
  const row rows[] = {
      {"a newline right after the serial number", marker + " VN1\n 20% 100%\n1:>",
       marker + " VN1\n 20% 100%\n", true},
      {"progress on the marker line, then a newline", marker + " VN1 20% 100%\n1:>",
       marker + " VN1 20% 100%\n", true},
      {"progress on the marker line, then the prompt", marker + " VN1 20% 100%1:>",
       marker + " VN1 20% 100%", true},
      {"the marker, then the prompt", marker + "1:>", marker, true},
      {"lines longer than the marker before it",
       std::string(40, 'w') + "\n" + std::string(33, 'x') + "1:>\n" + marker + " VN1 50%1:>",
       std::string(40, 'w') + "\n" + std::string(33, 'x') + "1:>\n" + marker + " VN1 50%", true},
      {"the prompt with no marker at all", "Erasing flash\n1:>", "Erasing flash\n", false},
      {"the marker's text later in a line", "Not yet " + marker + " VN1\n1:>",
       "Not yet " + marker + " VN1\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    set_path(tool_settings.new_fw_path, "new.img");

    const scripted::outcome got = run(programming(r.reply));

    EXPECT_EQ(got.result, r.completed ? 0 : -1);
    EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
    EXPECT_EQ(got.out, shown_listing("") + "\nStart programming Velantis firmware...\n" + r.shown +
                           (r.completed ? success_line : ""));
    EXPECT_EQ(got.err, r.completed ? "" : gave_up);
  }
}

// A utility out of step with the dialogue (a second prompt inside its listing, then a marker
// line): prompt text followed by more output is no prompt, so the listing goes on to the
// prompt that stands alone, and only the output of "seprg" itself can confirm it.
TEST_F(flash, a_marker_before_the_echo_of_seprg_confirms_nothing) {
  set_path(tool_settings.new_fw_path, "new.img");
  script steps = {await("dir\n"), say("dir" + dir_reply("") + "1:>\n" + marker_line + "1:>")};
  scripted::append(steps, answer("seprg new.img\n", "Erasing flash\n1:>"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
  EXPECT_EQ(got.out.find(success_line), std::string::npos) << got.out;
  EXPECT_EQ(got.err,
            "The core flash utility came back to its prompt without restoring the original "
            "serial number; the firmware update did not complete.\n" +
                std::string(recover_advice));
}

// Only a line that begins with the marker counts, however long the line before it and
// however the output is cut into writes: the marker's text at any other column of a line
// leaves the update unconfirmed, and the prompt that follows fails the run.
TEST_F(flash, only_a_line_that_begins_with_the_marker_counts) {
  const std::string marker = "Restoring original Serial Number:";
  const std::string gave_up =
      "The core flash utility came back to its prompt without restoring the original serial "
      "number; the firmware update did not complete.\n" +
      std::string(recover_advice);
  const size_t columns[] = {0, 1, 32, 33, 34, 2047, 2048, 2081};
  struct ending {
    const char* name;
    std::string text;  // after the progress
  };
  const ending endings[] = {
      {"a newline, then the prompt", "\n1:>"},
      {"the prompt right after the progress", "1:>"},
      {"an error line, then the prompt", "\nError: flash verify failed\n1:>"},
  };
  for (const size_t column : columns) {
    for (const ending& e : endings) {
      for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE("column " + std::to_string(column) + ", " + e.name +
                     (in_pieces ? ", in pieces" : ""));
        SetUp();
        set_path(tool_settings.new_fw_path, "new.img");
        const std::string before =
            column == 0 ? "" : "seprg: step 4 of 5 ---" + std::string(column, '-');
        const std::string line = before.substr(0, column) + marker + " VN1 20% 100%";
        script steps = listing("");
        steps.push_back(await("seprg new.img\n"));
        if (in_pieces) {
          // Cut right before the marker, inside it, and right after it.
          steps.push_back(say("seprg new.img\nErasing flash\n" + line.substr(0, column)));
          steps.push_back(say(line.substr(column, 10)));
          steps.push_back(say(line.substr(column + 10, marker.size() - 10)));
          steps.push_back(say(line.substr(column + marker.size()) + e.text));
        } else {
          steps.push_back(say("seprg new.img\nErasing flash\n" + line + e.text));
        }

        const scripted::outcome got = run(steps);

        const bool counts = column == 0;
        const std::string shown = "Erasing flash\n" + line + e.text.substr(0, e.text.size() - 3);
        EXPECT_EQ(got.result, counts ? 0 : -1);
        EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
        EXPECT_EQ(got.out, shown_listing("") + "\nStart programming Velantis firmware...\n" +
                               shown + (counts ? success_line : ""));
        EXPECT_EQ(got.err, counts ? "" : gave_up);
      }
    }
  }
}

// A progress line redrawn with carriage returns is still one line: a marker after a
// carriage return does not begin a line.
TEST_F(flash, a_carriage_return_begins_no_line) {
  set_path(tool_settings.new_fw_path, "new.img");
  script steps = listing("");
  scripted::append(steps, answer("seprg new.img\n",
                                 "Writing 50%\rWriting 100%\rRestoring original Serial Number: "
                                 "VN1\n1:>"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.out.find(success_line), std::string::npos);
  EXPECT_EQ(got.err,
            "The core flash utility came back to its prompt without restoring the original "
            "serial number; the firmware update did not complete.\n" +
                std::string(recover_advice));
}

// Progress on the marker's own line is shown while the utility is still working.
TEST_F(flash, shows_progress_on_the_marker_line_as_it_arrives) {
  set_path(tool_settings.new_fw_path, "new.img");
  const std::string so_far = "Restoring original Serial Number: VN1 20%";
  script steps = listing("");
  steps.push_back(await("seprg new.img\n"));
  steps.push_back(say("seprg new.img\n" + so_far));
  steps.push_back(scripted::hold());
  steps.push_back(say(" 100%1:>"));

  bool shown_while_working = false;
  const scripted::outcome got = run(steps, [&](const scripted::live_view& view) {
    shown_while_working = view.wait_for_output(so_far);
    view.release();
  });

  EXPECT_TRUE(shown_while_working);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.out, shown_listing("") + "\nStart programming Velantis firmware...\n" + so_far +
                         " 100%" + success_line);
}

TEST_F(flash, passes_progress_on_as_it_arrives_from_the_readers_buffer) {
  set_path(tool_settings.new_fw_path, "new.img");
  script steps = listing("");
  steps.push_back(await("seprg new.img\n"));
  steps.push_back(say("seprg new.img\n" + std::string(marker_line)));
  steps.push_back(say("0123456789"));
  steps.push_back(scripted::hold());
  steps.push_back(say("\n1:>"));

  bool shown_before_more = false;
  int unread_when_shown = -1;
  const scripted::outcome got = run(steps, [&](const scripted::live_view& view) {
    // The whole chunk shows at once, its last character too.
    if (view.wait_for_output(std::string(marker_line) + "0123456789")) {
      shown_before_more = true;
      // One read took the whole chunk: the characters come from the reader's buffer.
      unread_when_shown = view.unread_reply_bytes();
    }
    view.release();
  });

  EXPECT_TRUE(shown_before_more);
  EXPECT_EQ(unread_when_shown, 0);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.out, shown_listing("") + "\nStart programming Velantis firmware...\n" +
                         marker_line + "0123456789\n" + success_line);
}

// Output that ends, and a utility that gives up -------------------------------------------

// The listing, then the command answered by the reply, after which the output ends.
script ended_after(const std::string& entries, const std::string& command,
                   const std::string& reply) {
  script steps = listing(entries);
  steps.push_back(await(command));
  steps.push_back(say(reply));
  steps.push_back(hang_up());
  return steps;
}

TEST_F(flash, output_that_ends_fails_the_run_without_the_success_line) {
  struct row {
    const char* name;
    bool backup;
    bool saved;  // a backup file stands at the path afterwards
    bool program;
    script steps;
    std::vector<std::string> messages;
    std::string commands;
  };
  const std::string dump = "sedump -l65536 " + saved_path() + "\n";
  const std::string entries = entry("A", 0, 0x10000, "v");
  const row rows[] = {
      {"listing, nothing else asked for",
       false,
       false,
       false,
       {await("dir\n"), say("dir" + dir_reply(entries)), hang_up()},
       {listing_ended},
       "dir\n"},
      // The utility gone, no command follows.
      {"listing, then backup and programming",
       true,
       false,
       true,
       {await("dir\n"), say("dir" + dir_reply(entries)), hang_up()},
       {listing_ended},
       "dir\n"},
      {"backup",
       true,
       false,
       true,
       ended_after(entries, dump, dump + "Reading flash\n"),
       {backup_ended},
       "dir\n" + dump},
      // A file was saved before the output ended: it is no backup, and nothing follows.
      {"backup, after the file was written",
       true,
       true,
       true,
       ended_after(entries, dump, dump + "Reading flash\n"),
       {backup_ended, "What was saved of the backup is kept as " + saved_path() + ".partial.\n"},
       "dir\n" + dump},
      {"programming, before the marker",
       false,
       false,
       true,
       ended_after(entries, "seprg new.img\n", "seprg new.img\nErasing flash\n"),
       {programming_ended, recover_advice},
       "dir\nseprg new.img\n"},
      {"programming, in the middle of the marker",
       false,
       false,
       true,
       ended_after(entries, "seprg new.img\n", "seprg new.img\nRestoring original Serial"),
       {programming_ended, recover_advice},
       "dir\nseprg new.img\n"},
      {"completion wait",
       false,
       false,
       true,
       ended_after(entries, "seprg new.img\n",
                   "seprg new.img\n" + std::string(marker_line) + "Verifying.."),
       {completion_ended, recover_advice},
       "dir\nseprg new.img\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (r.backup)
      set_path(tool_settings.old_fw_path, saved_path());
    if (r.saved)
      make_saved_file(65536);
    if (r.program)
      set_path(tool_settings.new_fw_path, "new.img");

    const scripted::outcome got = run(r.steps);

    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.commands, r.commands);
    std::string messages;
    for (const std::string& m : r.messages)
      messages += m;
    EXPECT_EQ(got.err, messages);
    EXPECT_EQ(got.out.find(success_line), std::string::npos) << got.out;
    // What was listed before the end still gives the image size.
    if (r.commands.find("sedump") != std::string::npos) {
      EXPECT_NE(got.out.find("\nSaving 64 KB firmware to file " + saved_path() + ".\n"),
                std::string::npos);
    }
  }
}

TEST_F(flash, stops_at_a_prompt_that_comes_back_without_the_marker) {
  set_path(tool_settings.new_fw_path, "new.img");
  script steps = listing("");
  // The utility gives up and waits for its next command, its output still open.
  scripted::append(steps, answer("seprg new.img\n", "Cannot open new.img\n1:>"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
  EXPECT_EQ(got.out,
            shown_listing("") + "\nStart programming Velantis firmware...\nCannot open new.img\n");
  EXPECT_EQ(got.err,
            "The core flash utility came back to its prompt without restoring the original "
            "serial number; the firmware update did not complete.\n" +
                std::string(recover_advice));
}

// Commands that would not fit their buffers ------------------------------------------------

TEST_F(flash, refuses_paths_that_would_cut_a_command_or_the_question_short) {
  struct row {
    const char* name;
    size_t backup_length;  // 0: no backup
    size_t image_length;   // 0: no programming
    const char* message;
  };
  const char* backup_refused =
      "The backup file name is too long for the core flash utility; nothing is saved or "
      "programmed.\n";
  const row rows[] = {
      // "sedump -l1 " and the newline take 12, the question's tail 19 characters.
      {"question one byte too long", 2029, 7, backup_refused},
      {"both too long", 2040, 7, backup_refused},
      {"programming command one byte too long", 0, 2041,
       "The firmware image name is too long for the core flash utility; nothing is "
       "programmed.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (r.backup_length > 0)
      set_path(tool_settings.old_fw_path, "/" + std::string(r.backup_length - 1, 'b'));
    // An image that exists, so that only the length of its name is wrong.
    const std::string image = r.image_length == 7 ? "new.img" : nested_path(r.image_length, 'n');
    testing_support::write_file(image, "N");
    set_path(tool_settings.new_fw_path, image);

    const scripted::outcome got = run(listing(""));

    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.commands, "dir\n");
    EXPECT_EQ(got.err, r.message);
    EXPECT_EQ(got.out, shown_listing(""));
  }
}

TEST_F(flash, sends_the_longest_paths_that_fit_whole) {
  // The question is 2047 long. The backup is saved, so the path leads to a real file.
  const std::string backup = nested_path(2028, 'b');
  const std::string image = nested_path(2040, 'n');  // "seprg " + path + "\n" is 2047
  testing_support::write_file(image, "N");
  set_path(tool_settings.old_fw_path, backup);
  set_path(tool_settings.new_fw_path, image);
  const std::string question = backup + " exists, overwrite?";
  ASSERT_EQ(question.size(), 2047u);
  const std::string dump = "sedump -l1 " + backup + "\n";
  const std::string program = "seprg " + image + "\n";
  ASSERT_EQ(program.size(), 2047u);
  make_file_of(backup, 1);
  script steps = listing("");
  steps.push_back(await(dump));
  steps.push_back(say(dump.substr(0, dump.size() - 1)));
  steps.push_back(say(question));
  steps.push_back(await("y"));
  steps.push_back(say("\n1:>"));
  scripted::append(steps, answer(program, marker_line + std::string("1:>")));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "dir\n" + dump + "y" + program);
  EXPECT_EQ(got.err, "");
  EXPECT_NE(got.out.find(success_line), std::string::npos);
}

}  // namespace

namespace {

// Read-back verification, the image check and the programming's verdict -----------------

constexpr char image_bytes[] = "IMAGE-0123456789";  // 16 bytes
constexpr char read_back_line[] = "The flash was read back and holds the image new.img.\n";

class verified_flash : public flash {
 protected:
  void SetUp() override {
    flash::SetUp();
    tool_settings.no_verify = 0;
    testing_support::write_file("new.img", image_bytes);
    set_path(tool_settings.new_fw_path, "new.img");
  }
  // The listing of a flash of 256 bytes.
  static script flash_of_256() { return listing(entry("A", 0, 0x100, "v")); }
};

TEST_F(verified_flash, reads_the_flash_back_and_compares_it_with_the_image) {
  const std::string image = image_bytes;
  std::string differs = image;
  differs[5] ^= 0x20;
  struct row {
    const char* name;
    bool backup;
    script after_programming;  // the utility's side once "seprg" is back at its prompt
    int result;
    std::string err;
  };
  const std::string advice = recover_advice;
  const std::string kept =
      "The flash as it was before this run is saved in " + saved_path() + ".\n";
  const row rows[] = {
      {"the flash holds the image",
       false,
       {scripted::read_back(image, "\nSaved 16 bytes\n1:>")},
       0,
       ""},
      {"the flash holds the image, with the overwrite question",
       false,
       {scripted::read_back(image, "READ_BACK exists, overwrite?"), await("y"),
        say("y\nSaved\n1:>")},
       0,
       ""},
      {"a byte differs",
       false,
       {scripted::read_back(differs, "\nSaved 16 bytes\n1:>")},
       -1,
       "The flash does not hold the image new.img: it differs from it at byte 5.\n" + advice},
      {"a byte differs, with a backup",
       true,
       {scripted::read_back(differs, "\nSaved 16 bytes\n1:>")},
       -1,
       "The flash does not hold the image new.img: it differs from it at byte 5.\n" + kept +
           advice},
      {"the read-back is short",
       false,
       {scripted::read_back(image.substr(0, 10), "\nRead error at byte 10\n1:>")},
       -1,
       "The flash could not be read back (10 of 16 bytes were saved), so it is not known to "
       "hold the image new.img.\n" +
           advice},
      {"the output ends during the read-back",
       false,
       {scripted::read_back(image, "\nReading"), hang_up()},
       -1,
       "An unexpected error encountered when reading the flash back.\nThe flash could not be "
       "read back, so it is not known to hold the image new.img.\n" +
           advice},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    script steps = flash_of_256();
    if (r.backup) {
      set_path(tool_settings.old_fw_path, saved_path());
      make_saved_file(256);
      scripted::append(steps, answer("sedump -l256 " + saved_path() + "\n", "\nSaved\n1:>"));
    }
    scripted::append(steps, answer("seprg new.img\n", marker_line + std::string("1:>")));
    scripted::append(steps, r.after_programming);

    const scripted::outcome got = run(steps);

    EXPECT_EQ(got.result, r.result);
    EXPECT_EQ(got.err, r.err);
    EXPECT_NE(got.commands.find("seprg new.img\nsedump -l16 READ_BACK\n"), std::string::npos)
        << got.commands;
    const bool verified = r.result == 0;
    EXPECT_EQ(got.out.find(std::string(read_back_line) + upgraded_line) != std::string::npos,
              verified)
        << got.out;
    EXPECT_EQ(got.out.find(upgraded_line) != std::string::npos, verified) << got.out;
    EXPECT_EQ(last_flash_outcome().verified, verified ? 1 : 0);
    EXPECT_TRUE(last_flash_outcome().programming_started);
    EXPECT_EQ(last_flash_outcome().flash_may_be_partial, !verified);
    // The backup stays where it is.
    if (r.backup) {
      EXPECT_TRUE(testing_support::file_exists(saved_path()));
    }
  }
}

// The read-back lies in a folder of its own that only root can enter, removed afterwards.
TEST_F(verified_flash, reads_back_into_a_private_folder_that_is_removed) {
  struct stat folder {};
  std::string seen;
  script steps = flash_of_256();
  scripted::append(steps, answer("seprg new.img\n", marker_line + std::string("1:>")));
  steps.push_back(scripted::read_back(image_bytes, "\nSaved\n"));
  steps.push_back(scripted::hold());
  steps.push_back(say("1:>"));
  const scripted::outcome got = run(steps, [&](const scripted::live_view& view) {
    ASSERT_TRUE(view.wait_for_output("Reading the flash back"));
    // The folder is named in no output; it is the one nicmaint-verify folder in /tmp now.
    glob_t found{};
    if (glob("/tmp/nicmaint-verify.*", 0, nullptr, &found) == 0 && found.gl_pathc == 1) {
      seen = found.gl_pathv[0];
      EXPECT_EQ(stat(seen.c_str(), &folder), 0);
    }
    globfree(&found);
    view.release();
  });

  EXPECT_EQ(got.result, 0) << got.err;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, geteuid());
  EXPECT_FALSE(testing_support::file_exists(seen));
}

TEST_F(verified_flash, no_verify_leaves_the_flash_unread) {
  tool_settings.no_verify = 1;
  script steps = flash_of_256();
  scripted::append(steps, answer("seprg new.img\n", marker_line + std::string("1:>")));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
  EXPECT_NE(got.out.find(success_line), std::string::npos) << got.out;
  EXPECT_EQ(last_flash_outcome().verified, -1);
}

// The image must be one, and fit the flash the listing describes: else nothing is saved or
// programmed, and not even the backup is made.
TEST_F(verified_flash, checks_the_image_against_the_flash_before_anything_is_written) {
  struct row {
    const char* name;
    std::string image;
    bool programmed;
  };
  const row rows[] = {
      {"empty", "", false},
      {"one byte larger than the flash", std::string(257, 'i'), false},
      {"as large as the flash", std::string(256, 'i'), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    const std::string name = std::string("image-") + std::to_string(r.image.size()) + ".img";
    testing_support::write_file(name, r.image);
    set_path(tool_settings.new_fw_path, name);
    set_path(tool_settings.old_fw_path, saved_path());
    tool_settings.no_verify = 1;
    script steps = flash_of_256();
    if (r.programmed) {
      make_saved_file(256);
      scripted::append(steps, answer("sedump -l256 " + saved_path() + "\n", "\nSaved\n1:>"));
      scripted::append(steps, answer("seprg " + name + "\n", marker_line + std::string("1:>")));
    }

    const scripted::outcome got = run(steps);

    EXPECT_EQ(got.result, r.programmed ? 0 : -1);
    if (r.programmed) {
      EXPECT_EQ(got.err, "");
      EXPECT_NE(got.out.find(success_line), std::string::npos);
    } else {
      EXPECT_EQ(got.commands, "dir\n");
      EXPECT_EQ(got.err, "The image " + name + " has " + std::to_string(r.image.size()) +
                             " bytes; the adapter's flash holds 256. Nothing is saved or "
                             "programmed.\n");
      EXPECT_EQ(got.out.find("Saving"), std::string::npos);
      EXPECT_FALSE(last_flash_outcome().programming_started);
    }
  }
}

// How the utility's writes are cut: the bytes are the same, and so must be the verdict.
enum class cut { whole, bytewise, at_the_prompt, with_pauses };

script written(const std::string& output, cut how) {
  script steps;
  switch (how) {
    case cut::whole:
      steps.push_back(say(output));
      break;
    case cut::bytewise:
      for (const char c : output)
        steps.push_back(say(std::string(1, c)));
      break;
    case cut::at_the_prompt:
      steps.push_back(say(output.substr(0, output.size() - 3)));
      steps.push_back(say(output.substr(output.size() - 3)));
      break;
    case cut::with_pauses:
      for (size_t at = 0; at < output.size(); at += 5) {
        if (at > 0)
          steps.push_back(scripted::pause(5));
        steps.push_back(say(output.substr(at, 5)));
      }
      break;
  }
  return steps;
}

// The programming's verdict is a function of the bytes the utility wrote: prompt text
// counts only where it stands alone at the end of the output, wherever it is on its line,
// and only the flash read back confirms the update. Every row gives the same printed output
// and result however the output is cut into writes (pauses well below the settle time).
TEST_F(verified_flash, the_verdict_is_the_same_however_the_output_is_cut) {
  const std::string image = image_bytes;
  std::string differs = image;
  differs[0] = 'X';
  const std::string gave_up =
      "The core flash utility came back to its prompt without restoring the original serial "
      "number; the firmware update did not complete.\n" +
      std::string(recover_advice);
  struct row {
    const char* name;
    std::string output;  // after the echo of "seprg new.img"
    const char* flash;   // what the read-back saves; nullptr: no read-back is asked for
    std::string shown;   // standard output after the listing and the programming's start
    std::string err;
  };
  const std::string well_formed =
      "\nErasing flash\nWriting flash\n" + std::string(marker_line) + "Verifying 20% 100%\n1:>";
  const std::string verified_end = "\nReading the flash back to compare it with new.img.\n" +
                                   std::string(read_back_line) + upgraded_line;
  const row rows[] = {
      {"well formed", well_formed, image_bytes,
       "\nErasing flash\nWriting flash\n" + std::string(marker_line) + "Verifying 20% 100%\n" +
           verified_end,
       ""},
      {"an error line after the marker, the flash holds the image",
       "\n" + std::string(marker_line) + "Error: flash verify failed\n1:>", image_bytes,
       "\n" + std::string(marker_line) + "Error: flash verify failed\n" + verified_end, ""},
      {"an error line after the marker, the flash differs",
       "\n" + std::string(marker_line) + "Error: flash verify failed\n1:>", differs.c_str(),
       "\n" + std::string(marker_line) + "Error: flash verify failed\n" +
           "\nReading the flash back to compare it with new.img.\n",
       "The flash does not hold the image new.img: it differs from it at byte 0.\n" +
           std::string(recover_advice)},
      {"no marker, the prompt right after the progress", "\nWriting flash\nVerifying 20% 100%1:>",
       nullptr, "\nWriting flash\nVerifying 20% 100%", gave_up},
      {"an error, then the prompt on its line", "\nErase error 51:>", nullptr, "\nErase error 5",
       gave_up},
      {"prompt text inside a progress line that goes on",
       "\nWriting flash: sector 12 of 64, status 1:> ok\n" + std::string(marker_line) + "1:>",
       image_bytes,
       "\nWriting flash: sector 12 of 64, status 1:> ok\n" + std::string(marker_line) +
           verified_end,
       ""},
      {"prompt text after the marker with more output behind it",
       "\n" + std::string(marker_line) + "Verifying sector 1:>7f failed\nError: bad\n1:>",
       differs.c_str(),
       "\n" + std::string(marker_line) + "Verifying sector 1:>7f failed\nError: bad\n" +
           "\nReading the flash back to compare it with new.img.\n",
       "The flash does not hold the image new.img: it differs from it at byte 0.\n" +
           std::string(recover_advice)},
  };
  const cut cuts[] = {cut::whole, cut::bytewise, cut::at_the_prompt, cut::with_pauses};
  const char* const cut_names[] = {"whole", "byte by byte", "cut at the prompt", "with pauses"};
  for (const row& r : rows) {
    for (size_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(std::string(r.name) + ", " + cut_names[c]);
      SetUp();
      prompt_settle_ms = 200;
      script steps = flash_of_256();
      steps.push_back(await("seprg new.img\n"));
      scripted::append(steps, written("seprg new.img" + r.output, cuts[c]));
      if (r.flash != nullptr)
        steps.push_back(scripted::read_back(r.flash, "\nSaved\n1:>"));

      const scripted::outcome got = run(steps);

      EXPECT_EQ(got.result, r.err.empty() ? 0 : -1);
      EXPECT_EQ(got.out, shown_listing(shown_entry("A", "v")) +
                             "\nStart programming Velantis firmware..." + r.shown);
      EXPECT_EQ(got.err, r.err);
      EXPECT_EQ(got.commands, r.flash != nullptr ? "dir\nseprg new.img\nsedump -l16 READ_BACK\n"
                                                 : "dir\nseprg new.img\n");
    }
  }
}

// A programming whose utility writes nothing at all for the time limit is given up on: the
// flash may hold part of the image, and the utility is to be stopped, not quit.
TEST_F(verified_flash, a_silent_programming_is_reported_as_hung) {
  programming_limit_s = 1;
  script steps = flash_of_256();
  scripted::append(steps, answer("seprg new.img\n", "\nErasing flash\n"));

  const scripted::outcome got = run(steps);
  programming_limit_s = default_programming_limit_s;

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dir\nseprg new.img\n");
  EXPECT_EQ(got.err,
            "The core flash utility wrote nothing for 1 seconds while programming the flash; it "
            "is taken to be hung and is stopped.\n" +
                std::string(recover_advice));
  EXPECT_TRUE(last_flash_outcome().programming_hung);
  EXPECT_TRUE(last_flash_outcome().flash_may_be_partial);
}

// Output that does not begin with the echo is shown, not swallowed.
TEST_F(verified_flash, output_in_place_of_the_echo_is_shown) {
  tool_settings.no_verify = 1;
  script steps = flash_of_256();
  steps.push_back(await("seprg new.img\n"));
  steps.push_back(say("Erasing flash\n" + std::string(marker_line) + "1:>"));

  const scripted::outcome got = run(steps);

  EXPECT_EQ(got.result, -1);
  EXPECT_NE(got.out.find("...Erasing flash\n" + std::string(marker_line)), std::string::npos)
      << got.out;
}

}  // namespace
