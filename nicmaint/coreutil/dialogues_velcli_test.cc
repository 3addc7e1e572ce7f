// Both dialogues through the whole conversation with the simulated core utility, told by
// its scenario to misbehave in each phase.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nicmaint/coreutil/core_utility.h"
#include "nicmaint/coreutil/flash.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/settings.h"
#include "nicmaint/testing/scripted_utility.h"
#include "tests/support/process.h"

namespace {

using scripted::bit_of;

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::write_file;

constexpr char success_line[] =
    "Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n";
constexpr char recover_advice[] =
    "The flash may hold a partial image: do not reboot the machine; program the image again "
    "with -n first.\n";
// The read-back of a 4096-byte image, its private path shown as READ_BACK.
constexpr char read_back_command[] = "sedump -l4096 READ_BACK\n";

// What follows the programming's output when the flash holds the image.
std::string verified_end(const std::string& image) {
  return "\nReading the flash back to compare it with " + image +
         ".\nThe flash was read back and holds the image " + image + ".\n" + success_line;
}

class with_velcli : public ::testing::Test {
 protected:
  void SetUp() override {
    // nicmaint changes the utility's mode, so it gets a copy of its own.
    ASSERT_EQ(mkdir(install_dir().c_str(), 0755), 0);
    write_file(install_dir() + "/velcli", read_file(VELCLI_PATH), 0440);
    reset();
  }
  // Settings, reader and files as at the start of a run; programming changes the flash.
  void reset() {
    reset_tool_settings();
    reset_reply_reader();
    // The simulated utility pauses a few milliseconds at most between its writes.
    prompt_settle_ms = 100;
    set_path(tool_settings.install_dir, install_dir());
    for (const char* name : {"flash", "saved.img", "transcript"})
      unlink(file(name).c_str());
  }
  void TearDown() override {
    unsetenv("VELCLI_SCENARIO");
    reset_tool_settings();
    prompt_settle_ms = default_prompt_settle_ms;
  }

  static void set_path(char* field, const std::string& path) {
    ASSERT_LT(path.size(), static_cast<size_t>(text_buffer_size));
    memcpy(field, path.c_str(), path.size() + 1);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string install_dir() const { return dir_.file("opt"); }

  // One conversation with device 1; commands holds what the utility read.
  scripted::outcome converse(const std::string& scenario) {
    const std::string path = file("scenario");
    write_file(path, "flash = " + file("flash") + "\nlock_file = " + file("lock") +
                         "\ntranscript = " + file("transcript") + "\n" + scenario);
    setenv("VELCLI_SCENARIO", path.c_str(), 1);
    scripted::outcome got = scripted::capture_output([] { return run_core_utility(1); });
    got.commands = file_exists(file("transcript")) ? read_file(file("transcript")) : "";
    // The read-back's folder is named anew for each run.
    const std::string folder = "/tmp/nicmaint-verify.";
    for (size_t at = got.commands.find(folder); at != std::string::npos;
         at = got.commands.find(folder, at)) {
      const size_t end = got.commands.find_first_of(" \n", at);
      got.commands.replace(at, end - at, "READ_BACK");
    }
    return got;
  }

 private:
  testing_support::temp_dir dir_;
};

// The backup file is nicmaint's own, made right before the dump: the utility asks whether
// to overwrite it and is told yes.
TEST_F(with_velcli, saves_and_programs_the_flash) {
  set_path(tool_settings.old_fw_path, file("saved.img"));
  set_path(tool_settings.new_fw_path, file("new.img"));
  write_file(file("new.img"), std::string(4096, 'N'));

  const scripted::outcome got = converse("");

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.err, "");
  // The largest end 0x1d200 of the simulated flash gives a 128 KB image.
  EXPECT_EQ(got.commands, "dev 1\ndir\nsedump -l131072 " + file("saved.img") + "\ny" + "seprg " +
                              file("new.img") + "\n" + read_back_command + "quit\n");
  EXPECT_EQ(read_file(file("saved.img")).size(), 131072u);
  struct stat saved {};
  ASSERT_EQ(stat(file("saved.img").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 07777, 0600u);
  EXPECT_NE(got.out.find("\nSaving 128 KB firmware to file " + file("saved.img") + ".\n"),
            std::string::npos)
      << got.out;
  const std::string end =
      "Restoring original Serial Number: VN0007100\nVerifying 20% 40% 60% 80% 100%\n" +
      verified_end(file("new.img"));
  ASSERT_GE(got.out.size(), end.size());
  EXPECT_EQ(got.out.substr(got.out.size() - end.size()), end);
}

// The pre-flight leaves nothing at the path: a file there by the time of the dump was put
// there by someone else, and is neither overwritten nor taken for the backup.
TEST_F(with_velcli, a_file_put_at_the_backup_path_is_left_alone) {
  set_path(tool_settings.old_fw_path, file("saved.img"));
  write_file(file("saved.img"), "someone else's");
  set_path(tool_settings.new_fw_path, file("new.img"));
  write_file(file("new.img"), std::string(4096, 'N'));

  const scripted::outcome got = converse("");

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.err, "The backup file " + file("saved.img") +
                         " cannot be made (File exists); nothing is saved or programmed.\n");
  EXPECT_EQ(got.commands, "dev 1\ndir\nquit\n");
  EXPECT_EQ(read_file(file("saved.img")), "someone else's");
}

TEST_F(with_velcli, a_firmware_run_that_misbehaves_fails_without_the_success_line) {
  struct row {
    const char* scenario;
    bool backup;
    std::string messages;
  };
  const std::string image = file("new.img");
  const std::string gave_up =
      "The core flash utility came back to its prompt without restoring the original serial "
      "number; the firmware update did not complete.\n";
  // No command follows output that ended; a programming cut short may have left part of the
  // image; only the flash read back confirms it.
  const row rows[] = {
      {"end_at = dir\n", true,
       "An unexpected error encountered when running the core flash utility.\n"},
      {"end_at = sedump\n", true, "An unexpected error encountered when getting firmware info.\n"},
      {"end_at = seprg\n", false,
       "An unexpected error encountered when updateing firmware.\n" + std::string(recover_advice)},
      {"end_at = seprg_marker\n", false,
       "An unexpected error encountered when waiting for firmware update to complete.\n" +
           std::string(recover_advice)},
      {"no_marker = yes\n", false, gave_up + recover_advice},
      {"entry = BIG 80000000 1 huge\n", true,
       "The firmware entries end at byte 2147483649, beyond the largest image of 2 GB; nothing "
       "is saved or programmed.\n"},
      {"after_progress = Error: flash verify failed\ncorrupt_at = 100\n", false,
       "The flash does not hold the image " + image + ": it differs from it at byte 100.\n" +
           recover_advice},
      {"corrupt_at = 4095\n", true,
       "The flash does not hold the image " + image + ": it differs from it at byte 4095.\n" +
           "The flash as it was before this run is saved in " + file("saved.img") + ".\n" +
           recover_advice},
      {"dump_bytes = 10\n", false,
       "The flash could not be read back (10 of 4096 bytes were saved), so it is not known to "
       "hold the image " +
           image + ".\n" + recover_advice},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scenario);
    reset();
    if (r.backup)
      set_path(tool_settings.old_fw_path, file("saved.img"));
    set_path(tool_settings.new_fw_path, file("new.img"));
    write_file(file("new.img"), std::string(4096, 'N'));

    const scripted::outcome got = converse(r.scenario);

    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.err, r.messages);
    EXPECT_EQ(got.out.find(success_line), std::string::npos) << got.out;
  }
}

// Every shape of the programming's end that the utility may write: the progress on a line
// of its own or on the serial number's line, ended by a newline or directly by the prompt.
TEST_F(with_velcli, programs_whatever_shape_the_progress_takes) {
  struct row {
    const char* scenario;
    const char* end;  // the output before the success line
  };
  const row rows[] = {
      {"", "Restoring original Serial Number: VN0007100\nVerifying 20% 40% 60% 80% 100%\n"},
      {"prompt_after_progress = yes\n",
       "Restoring original Serial Number: VN0007100\nVerifying 20% 40% 60% 80% 100%"},
      {"progress_on_marker_line = yes\n",
       "Restoring original Serial Number: VN0007100 20% 40% 60% 80% 100%\n"},
      {"progress_on_marker_line = yes\nprompt_after_progress = yes\n",
       "Restoring original Serial Number: VN0007100 20% 40% 60% 80% 100%"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scenario);
    reset();
    set_path(tool_settings.new_fw_path, file("new.img"));
    write_file(file("new.img"), std::string(4096, 'N'));

    const scripted::outcome got = converse(r.scenario);

    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.commands,
              "dev 1\ndir\nseprg " + file("new.img") + "\n" + read_back_command + "quit\n");
    const std::string end = r.end + verified_end(file("new.img"));
    ASSERT_GE(got.out.size(), end.size());
    EXPECT_EQ(got.out.substr(got.out.size() - end.size()), end);
  }
}

// The marker's text counts only at the start of a line: moved into the middle of a line,
// it leaves the update unconfirmed whatever follows the progress.
TEST_F(with_velcli, counts_only_a_line_that_begins_with_the_marker) {
  const std::string gave_up =
      "The core flash utility came back to its prompt without restoring the original serial "
      "number; the firmware update did not complete.\n" +
      std::string(recover_advice);
  const int columns[] = {0, 33, 2081};
  const char* const endings[] = {
      "",
      "progress_on_marker_line = yes\nprompt_after_progress = yes\n",
      "after_progress = Error: flash verify failed\n",
  };
  for (const int column : columns) {
    for (const char* ending : endings) {
      const std::string scenario = "marker_column = " + std::to_string(column) + "\n" + ending;
      SCOPED_TRACE(scenario);
      reset();
      set_path(tool_settings.new_fw_path, file("new.img"));
      write_file(file("new.img"), std::string(4096, 'N'));

      const scripted::outcome got = converse(scenario);

      const bool counts = column == 0;
      EXPECT_EQ(got.result, counts ? 0 : -1);
      EXPECT_EQ(got.err, counts ? "" : gave_up);
      EXPECT_EQ(got.commands, "dev 1\ndir\nseprg " + file("new.img") + "\n" +
                                  (counts ? read_back_command : "") + "quit\n");
      EXPECT_EQ(got.out.find(success_line) != std::string::npos, counts) << got.out;
    }
  }
}

// Only a backup of exactly the size asked for lets the programming start; a short or long
// one is kept as .partial and the flash is left alone.
TEST_F(with_velcli, programs_only_after_a_backup_of_the_size_asked_for) {
  struct row {
    const char* scenario;
    long size;
  };
  const row rows[] = {
      {"", 131072},
      {"dump_bytes = 65536\n", 65536},
      {"dump_bytes = 0\n", 0},
      {"dump_bytes = 131073\n", 131073},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scenario);
    reset();
    unlink(file("saved.img.partial").c_str());
    set_path(tool_settings.old_fw_path, file("saved.img"));
    set_path(tool_settings.new_fw_path, file("new.img"));
    write_file(file("new.img"), std::string(4096, 'N'));

    const scripted::outcome got = converse(r.scenario);

    const bool whole = r.size == 131072;
    const std::string dump = "dev 1\ndir\nsedump -l131072 " + file("saved.img") + "\ny";
    EXPECT_EQ(got.result, whole ? 0 : -1);
    EXPECT_EQ(
        got.commands,
        dump + (whole ? "seprg " + file("new.img") + "\n" + read_back_command : "") + "quit\n");
    EXPECT_EQ(got.out.find(success_line) != std::string::npos, whole) << got.out;
    if (r.size == 0) {
      // Nothing was written into the file the run made: it goes again.
      EXPECT_FALSE(file_exists(file("saved.img")));
      EXPECT_FALSE(file_exists(file("saved.img.partial")));
      EXPECT_EQ(got.err, "No firmware was saved to file " + file("saved.img") +
                             "; nothing is programmed.\n");
      continue;
    }
    const std::string kept = whole ? file("saved.img") : file("saved.img.partial");
    ASSERT_TRUE(file_exists(kept));
    EXPECT_EQ(read_file(kept).size(), static_cast<size_t>(r.size));
    if (whole) {
      EXPECT_EQ(got.err, "");
      EXPECT_FALSE(file_exists(file("saved.img.partial")));
    } else {
      EXPECT_FALSE(file_exists(file("saved.img")));
      EXPECT_EQ(got.err, "The firmware saved to file " + file("saved.img") + " has " +
                             std::to_string(r.size) +
                             " bytes instead of the 131072 asked for; it is kept as " +
                             file("saved.img.partial") + " and nothing is programmed.\n");
    }
  }
}

// A directory the utility cannot read: its one line is shown, nothing else is asked for, and
// the utility is still told to quit.
TEST_F(with_velcli, a_short_answer_to_dir_fails_the_run) {
  set_path(tool_settings.old_fw_path, file("saved.img"));
  set_path(tool_settings.new_fw_path, file("new.img"));
  write_file(file("new.img"), "image");

  const scripted::outcome got = converse("dir_answer = Cannot read flash directory\n");

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dev 1\ndir\nquit\n");
  EXPECT_EQ(got.out, "\nCannot read flash directory\n");
  EXPECT_EQ(got.err,
            "The core flash utility came back to its prompt without listing the firmware "
            "directory.\n");
  EXPECT_FALSE(file_exists(file("saved.img")));
}

// An entry beyond 2 GB only stops a backup: the listing and a programming go on.
TEST_F(with_velcli, an_entry_beyond_2_gb_leaves_the_programming_alone) {
  set_path(tool_settings.new_fw_path, file("new.img"));
  write_file(file("new.img"), std::string(4096, 'N'));

  const scripted::outcome got = converse("entry = BIG 80000000 1 huge\n");

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.commands,
            "dev 1\ndir\nseprg " + file("new.img") + "\n" + read_back_command + "quit\n");
  EXPECT_NE(got.out.find("    BIG      huge\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(success_line), std::string::npos) << got.out;
}

// An image that cannot be read is refused after the listing: nothing is saved or programmed.
TEST_F(with_velcli, a_missing_image_is_refused_before_anything_is_written) {
  set_path(tool_settings.old_fw_path, file("saved.img"));
  set_path(tool_settings.new_fw_path, file("missing.img"));

  const scripted::outcome got = converse("");

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dev 1\ndir\nquit\n");
  EXPECT_EQ(got.err, "File " + file("missing.img") +
                         " is not a regular file that can be read as an image.\nThe image " +
                         file("missing.img") +
                         " has 0 bytes; the adapter's flash holds 131072. Nothing is saved or "
                         "programmed.\n");
  EXPECT_FALSE(file_exists(file("saved.img")));
}

// A utility that stops writing during the programming is given up on after the time limit
// and ended, SIGKILL if SIGTERM does not do it; the conversation still returns.
TEST_F(with_velcli, a_utility_that_hangs_while_programming_is_ended) {
  set_path(tool_settings.new_fw_path, file("new.img"));
  write_file(file("new.img"), std::string(4096, 'N'));
  programming_limit_s = 1;

  const scripted::outcome got = converse("hang_at = seprg\nignore_term = yes\n");
  programming_limit_s = default_programming_limit_s;

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.commands, "dev 1\ndir\nseprg " + file("new.img") + "\n");
  EXPECT_EQ(got.err,
            "The core flash utility wrote nothing for 1 seconds while programming the flash; it "
            "is taken to be hung and is stopped.\n" +
                std::string(recover_advice));
  EXPECT_EQ(got.out.find(success_line), std::string::npos);
}

TEST_F(with_velcli, runs_the_diagnostics_and_stops_after_the_test_with_an_error) {
  tool_settings.test_mask = bit_of("nictest") | bit_of("memtest") | bit_of("asftest");
  tool_settings.batch_mode = 2;
  tool_settings.loop_count = 3;

  const scripted::outcome got = converse("error = memtest 2 17\n");

  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.commands, "dev 1\nerrctrl c\nloop 3 asftest\nloop 3 memtest\nquit\n");
  EXPECT_EQ(got.out,
            "Loop 1\nLoop 2\nLoop 3\n"
            "Loop 1\nLoop 2\nTest memtest found an error 17 at loop 2.\nLoop 3\n");
}

TEST_F(with_velcli, diagnostics_whose_output_ends_fail) {
  struct row {
    const char* scenario;
    int messages;
  };
  const row rows[] = {
      // The errctrl wait, then each of the two tests.
      {"end_at = errctrl\n", 3},
      // Only the second test's wait.
      {"end_at = loop\nend_test = memtest\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scenario);
    reset();
    tool_settings.test_mask = bit_of("asftest") | bit_of("memtest");

    const scripted::outcome got = converse(r.scenario);

    EXPECT_EQ(got.result, -1);
    std::string messages;
    for (int i = 0; i < r.messages; ++i)
      messages += "An unexpected error encountered when running the core diag utility.\n";
    EXPECT_EQ(got.err, messages);
  }
}

TEST_F(with_velcli, diagnostics_without_errors_pass) {
  tool_settings.test_mask = bit_of("regtest");

  const scripted::outcome got = converse("");

  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.commands, "dev 1\nerrctrl a\nloop 1 regtest\nquit\n");
  EXPECT_NE(got.out.find("Loop 1\n"), std::string::npos);
  EXPECT_EQ(tool_settings.loop_count, 1);
  EXPECT_EQ(tool_settings.batch_mode, 0);
}

}  // namespace
