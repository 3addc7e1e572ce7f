/*
 * Runs preflight_checks against real files in a temporary folder and compares the exact text on
 * standard error, the return value and what is left on disk. The checks take their input from the
 * global tool_settings and from the environment, so the fixture clears both before a test and
 * restores or resets them afterwards. A test fills the settings, calls check() and then reads
 * result_, which holds the outcome of the latest run. Tests that loop over rows reset the settings
 * first, because a path left from the previous row would be checked again. Files that exist only
 * for a moment are observed through inotify, and limits are tested with paths built to an exact
 * length.
 */
#include "nicmaint/preflight.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nicmaint/new_image.h"
#include "nicmaint/settings.h"
#include "tests/support/process.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// The order matters: saved_env_ and the values array of the terminal test are matched to these
// names by index.
const char* const ssh_variables[] = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};

// Sends standard error into a temporary file while the checks run.
std::string run_with_captured_stderr(int* result, int diag_enabled) {
  // Must be in place before the checks run; otherwise their messages go to the real standard error
  // and the returned text lacks them.
  testing_support::capture_fd err(2);
  *result = preflight_checks(diag_enabled);
  return err.finish();
}

bool exists_at(const std::string& path) {
  // lstat rather than stat, so a dangling link counts as something that exists. With stat, the
  // tests that a link was left alone or moved could not tell it from a free path.
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// A path of exactly `length` characters below `base`, its directories made and its last
// component left free. Components stay well below the 255-byte name limit.
std::string make_long_path(const std::string& base, size_t length) {
  std::string path = base;
  // Each round adds 201 characters until at most 255 remain for the last name. With a base of 20
  // and a length of 2025, nine rounds reach 1829, and a slash and 195 letters complete 2025. The
  // base must be at least two characters shorter than the length, or the unsigned subtraction
  // wraps or leaves no name.
  while (length - path.size() - 1 > 255) {
    path += "/" + std::string(200, 'd');
    // The result is ignored on purpose: loops call this with several lengths below one base, and
    // the directories of an earlier call are simply used again.
    mkdir(path.c_str(), 0755);
  }
  return path + "/" + std::string(length - path.size() - 1, 'f');
}

// Watches a directory for files created at one name, to prove a file was made there
// even though nothing is left of it afterwards.
class create_watch {
 public:
  // Non-blocking, so that reading ends with an error once the queue is empty instead of waiting
  // for an event that may never come. Only what happens after construction is recorded, so a test
  // makes its own files first and the watch last.
  explicit create_watch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0)
      inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_DELETE);
  }
  ~create_watch() {
    if (fd_ >= 0)
      close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close the same number a second time.
  create_watch(const create_watch&) = delete;
  create_watch& operator=(const create_watch&) = delete;
  // False where inotify could not be started, for instance at the limit of instances per user.
  // Tests then skip or leave out the event comparison.
  bool usable() const { return fd_ >= 0; }

  // The events seen for `name`, as "create" and "delete" in order.
  std::vector<std::string> events_for(const std::string& name) const {
    // Reading takes the events out of the queue, so a second call returns only what happened since
    // the first. Events for other names in the directory are dropped here and cannot be asked for
    // later.
    std::vector<std::string> seen;
    alignas(struct inotify_event) char buffer[8192];
    ssize_t n = 0;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        struct inotify_event event;
        // Records follow one another at varying distances, so the fixed header is copied out to be
        // read, while the name is used in place behind it.
        memcpy(&event, buffer + at, sizeof event);
        const char* event_name = buffer + at + sizeof event;
        // Events without a name, such as a queue overflow, have a length of zero and are skipped.
        // Only creation and deletion are watched, so a named event that is not a creation is a
        // deletion. A rename belongs to neither and leaves no entry. The name is padded with NULs,
        // so it is compared as a C string and not by event.len.
        if (event.len > 0 && name == event_name)
          seen.push_back((event.mask & IN_CREATE) != 0 ? "create" : "delete");
        // The length includes the padding: "backup.img" has 10 characters but takes 16 bytes on
        // Linux, so with the 16-byte header the next record starts 32 bytes further on.
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// Gives a test a setup in which the checks pass: no SSH variables, default settings and an
// installation folder holding a readable velcli. A test then spoils or adds just what it is about.
// GoogleTest builds a new fixture for each test, so dir_ and its files are not shared between
// tests.
class PreflightChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : ssh_variables) {
      const char* value = getenv(name);
      // Unset and empty are kept apart, because the checks count a variable as present even when
      // it is empty, and TearDown has to restore exactly what was there.
      saved_env_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    reset_tool_settings();
    install_ = dir_.file("install");
    mkdir(install_.c_str(), 0755);
    // The mode gives group and others no write permission. A utility they can write is refused, as
    // the 0666 row further down shows, and then no test could expect an empty message.
    write_file(install_ + "/velcli", "#!/bin/sh\n", 0440);
    set(tool_settings.install_dir, install_);
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_env_.size(); ++i) {
      if (saved_env_[i])
        setenv(ssh_variables[i], saved_env_[i]->c_str(), 1);
      else
        unsetenv(ssh_variables[i]);
    }
    // The settings are global and would otherwise carry paths into this test's folder over to the
    // next test.
    reset_tool_settings();
  }

  static void set(char (&field)[text_buffer_size], const std::string& value) {
    // The value and its closing NUL must both fit. Taking the field as an array reference keeps
    // sizeof at the full buffer size. A failed ASSERT leaves only this helper, so the test itself
    // goes on with the field unchanged.
    ASSERT_LT(value.size(), sizeof field);
    memcpy(field, value.c_str(), value.size() + 1);
  }

  // Diagnosis is enabled by default, but the test images are looked for only when test_mask is
  // nonzero as well, so most tests need no cpu files.
  std::string check(int diag_enabled = 1) {
    return run_with_captured_stderr(&result_, diag_enabled);
  }

  temp_dir dir_;
  std::string install_;
  int result_ = 0;

 private:
  // One entry for each name in ssh_variables, in the same order; nullopt means the variable was
  // not set.
  std::vector<std::optional<std::string>> saved_env_;
};

const char pseudo_tty_message[] =
    "This program requires a pseudo-tty. Use ssh -t option if this program is run by ssh "
    "remotely.\n";

// ---- Terminal -----------------------------------------------------------------------

struct ssh_case {
  const char* client;  // nullptr: not in the environment
  const char* connection;
  const char* tty;
  bool refused;
};

// Either of the first two variables without SSH_TTY is enough for a refusal. Presence alone
// decides, so empty values stand in the table next to real ones: an empty SSH_CLIENT is refused,
// and an empty SSH_TTY lifts the refusal.
TEST_F(PreflightChecks, SshWithoutPseudoTerminalIsRefused) {
  const ssh_case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"10.0.0.1 5000 22", nullptr, nullptr, true},
      {nullptr, "10.0.0.1 5000 10.0.0.2 22", nullptr, true},
      {"", nullptr, nullptr, true},
      {nullptr, "", nullptr, true},
      {"10.0.0.1 5000 22", "10.0.0.1 5000 10.0.0.2 22", "/dev/pts/3", false},
      {"", "", "", false},
      {nullptr, nullptr, "/dev/pts/3", false},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.client, c.connection, c.tty};
    // Variables a row leaves out must be removed explicitly, since the previous row's values are
    // still in the environment.
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr)
        setenv(ssh_variables[i], values[i], 1);
      else
        unsetenv(ssh_variables[i]);
    }
    const std::string err = check();
    const std::string label = std::string("client=") + (c.client ? c.client : "(unset)") +
                              " connection=" + (c.connection ? c.connection : "(unset)") +
                              " tty=" + (c.tty ? c.tty : "(unset)");
    EXPECT_EQ(err, c.refused ? pseudo_tty_message : "") << label;
    EXPECT_EQ(result_, c.refused ? -1 : 0) << label;
  }
}

// ---- Driver module and new image ----------------------------------------------------

TEST_F(PreflightChecks, UnreadableDriverAndImageAreReported) {
  const std::string missing = dir_.file("missing.ko");
  const std::string directory = dir_.path();
  const std::string readable = dir_.file("ok.bin");
  write_file(readable, "x");
  struct row {
    std::string driver, image, err;
  };
  // One readable file may serve as both module and image, since the checks do not compare these
  // two. The last row fails twice and fixes the order of the messages: the module first, then the
  // image.
  const row rows[] = {
      {readable, readable, ""},
      {missing, "", "File " + missing + " is not readable.\n"},
      {"", missing, "File " + missing + " is not readable.\n"},
      {directory, "", "File " + directory + " is not readable.\n"},
      {"", directory, "File " + directory + " is not readable.\n"},
      {missing, directory,
       "File " + missing + " is not readable.\nFile " + directory + " is not readable.\n"},
  };
  for (const auto& r : rows) {
    // Clears the previous row's paths. This empties install_dir too, so it has to be set again or
    // the default directory would be checked.
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.driver_path, r.driver);
    set(tool_settings.new_fw_path, r.image);
    EXPECT_EQ(check(), r.err) << r.driver << " " << r.image;
    EXPECT_EQ(result_, r.err.empty() ? 0 : -1) << r.driver << " " << r.image;
  }
}

// Only regular files: a FIFO is refused without waiting for a writer that never comes.
TEST_F(PreflightChecks, FifoAsImageOrModuleIsRefusedWithoutStalling) {
  const std::string fifo = dir_.file("image.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  set(tool_settings.new_fw_path, fifo);
  set(tool_settings.driver_path, fifo);
  // The first line comes from the module check and the second from reading the image. Both open
  // without blocking and then refuse whatever is not a regular file.
  EXPECT_EQ(check(), "File " + fifo + " is not readable.\nFile " + fifo + " is not readable.\n");
  EXPECT_EQ(result_, -1);
  EXPECT_TRUE(exists_at(fifo));
}

// ---- Old firmware backup ------------------------------------------------------------

TEST_F(PreflightChecks, ExistingBackupFileIsMovedAsideReplacingAnOlderOne) {
  const std::string path = dir_.file("backup.img");
  write_file(path, "current");
  write_file(path + ".bak", "older");
  set(tool_settings.old_fw_path, path);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
  // The path is free for two reasons: the file was renamed, and the writability probe that
  // followed removed the file it had made there.
  EXPECT_FALSE(exists_at(path));
  EXPECT_EQ(read_file(path + ".bak"), "current");
}

TEST_F(PreflightChecks, FreeBackupPathIsCreatedAndRemovedAgain) {
  const std::string path = dir_.file("backup.img");
  create_watch watch(dir_.path());
  if (!watch.usable())
    GTEST_SKIP() << "inotify is not available, so the brief file cannot be observed";
  set(tool_settings.old_fw_path, path);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
  EXPECT_FALSE(exists_at(path));
  EXPECT_FALSE(exists_at(path + ".bak"));
  // Exactly one creation and one deletion: the probe ran once and cleaned up after itself. The
  // final state alone would look the same if the probe had never run.
  EXPECT_EQ(watch.events_for("backup.img"), (std::vector<std::string>{"create", "delete"}));
}

TEST_F(PreflightChecks, BackupPathInMissingDirectoryIsNotWritable) {
  const std::string path = dir_.file("no/such/dir/backup.img");
  set(tool_settings.old_fw_path, path);
  // The folder check lets a missing folder pass and there is nothing to move aside, so the failure
  // first shows when the probe tries to create the file. That is why the message speaks of writing
  // and not of trust.
  EXPECT_EQ(check(), "File " + path + " is not writable.\n");
  EXPECT_EQ(result_, -1);
}

TEST_F(PreflightChecks, ExistingBackupFileIsMovedEvenWhenAnotherCheckFailed) {
  const std::string path = dir_.file("backup.img");
  write_file(path, "current");
  setenv("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22", 1);
  create_watch watch(dir_.path());
  set(tool_settings.old_fw_path, path);
  // Moving the old file aside does not depend on earlier results, while the probe does. So the
  // terminal message stands alone and the backup has still been made.
  EXPECT_EQ(check(), pseudo_tty_message);
  EXPECT_EQ(result_, -1);
  EXPECT_FALSE(exists_at(path));
  EXPECT_EQ(read_file(path + ".bak"), "current");
  // The writability probe is left out after a failure: no file was created at the path.
  if (watch.usable()) {
    // The rename itself is not among the watched events, so an empty list shows that the probe did
    // not run even though the file was moved.
    EXPECT_EQ(watch.events_for("backup.img"), std::vector<std::string>{});
  }
}

TEST_F(PreflightChecks, FreeBackupPathIsNotProbedAfterAFailure) {
  const std::string path = dir_.file("backup.img");
  set(tool_settings.driver_path, dir_.file("missing.ko"));
  // The path is free before and after the run, so only the events can show that nothing was made
  // there in between.
  create_watch watch(dir_.path());
  if (!watch.usable())
    GTEST_SKIP() << "inotify is not available, so the brief file cannot be observed";
  set(tool_settings.old_fw_path, path);
  check();
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(watch.events_for("backup.img"), std::vector<std::string>{});
}

TEST_F(PreflightChecks, BackupNameBeyond2047CharactersIsRefusedWithoutRename) {
  // With ".bak" added these become 2048 to 2051 characters, beyond the 2047 that fit. They also
  // exceed the command limit of 2025, but for an existing file the backup name is tested first, so
  // the message names 2043.
  for (size_t length : {2044u, 2045u, 2046u, 2047u}) {
    const std::string path = make_long_path(dir_.path(), length);
    ASSERT_EQ(path.size(), length);
    write_file(path, "current");
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.old_fw_path, path);
    EXPECT_EQ(check(), "Maximum file path exceeds 2043 characters.\n") << length;
    EXPECT_EQ(result_, -1) << length;
    EXPECT_EQ(read_file(path), "current") << length;
    EXPECT_FALSE(exists_at(path + ".bak")) << length;
    unlink(path.c_str());
  }
}

// The path goes into "sedump -l<size> <path>\n", at most 2047 characters: 2025 is the
// longest path that always fits.
TEST_F(PreflightChecks, BackupPathTooLongForTheDumpCommandIsRefused) {
  struct row {
    size_t length;
    bool file_there;
    bool accepted;
  };
  // The rows on both sides of 2025 are tried with and without a file. An existing file at 2043
  // still gets the 2025 message, because its backup name has exactly 2047 characters and fits. At
  // 2047 without a file no backup name is composed at all, so the command limit is again the one
  // reported.
  const row rows[] = {
      {2025, true, true},   {2025, false, true}, {2026, true, false},
      {2026, false, false}, {2043, true, false}, {2047, false, false},
  };
  for (const auto& r : rows) {
    const std::string path = make_long_path(dir_.path(), r.length);
    ASSERT_EQ(path.size(), r.length);
    if (r.file_there)
      write_file(path, "current");
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.old_fw_path, path);
    const std::string err = check();
    const std::string label = std::to_string(r.length) + (r.file_there ? " with file" : "");
    if (r.accepted) {
      EXPECT_EQ(err, "") << label;
      EXPECT_EQ(result_, 0) << label;
      EXPECT_FALSE(exists_at(path)) << label;
      if (r.file_there) {
        EXPECT_EQ(read_file(path + ".bak"), "current") << label;
      }
    } else {
      EXPECT_EQ(err, "File path " + path +
                         " is longer than 2025 characters, which the core utility can not take.\n")
          << label;
      EXPECT_EQ(result_, -1) << label;
      // A refusal changes nothing: a file that was there remains, and a free path stays free.
      EXPECT_EQ(exists_at(path), r.file_there) << label;
      EXPECT_FALSE(exists_at(path + ".bak")) << label;
    }
    // Either name may be missing, depending on the row. Both are removed because the next row can
    // have the same length, and thus the same path, and expects its own starting state.
    unlink(path.c_str());
    unlink((path + ".bak").c_str());
  }
}

TEST_F(PreflightChecks, ImagePathTooLongForTheProgramCommandIsRefused) {
  // "seprg ", 2040 characters and the line feed make 2047, the longest command that fits; 2041
  // would make 2048.
  for (size_t length : {2040u, 2041u, 2047u}) {
    const std::string path = make_long_path(dir_.path(), length);
    write_file(path, "image");
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.new_fw_path, path);
    const std::string err = check();
    if (length <= 2040) {
      EXPECT_EQ(err, "") << length;
      EXPECT_EQ(result_, 0) << length;
    } else {
      EXPECT_EQ(err, "File path " + path +
                         " is longer than 2040 characters, which the core utility can not take.\n")
          << length;
      EXPECT_EQ(result_, -1) << length;
    }
    unlink(path.c_str());
  }
}

// A line feed would start a second command in the core utility's one-line language.
// The utility splits its command lines at blanks and ends them at a line feed, so such a
// path would name another file or smuggle in a command.
TEST_F(PreflightChecks, ControlCharactersAndBlanksInCommandPathsAreRefusedBeforeAnyChange) {
  struct row {
    const char* name;  // below the test folder; a folder in it is made first
    const char* what;
  };
  // The last row has both a blank and a tab and expects the message about the control character,
  // because that test comes first. Two rows carry the character in the folder name, since the
  // whole path goes into the command and not just its last part.
  const row rows[] = {
      {"a\nquit", "a control character"}, {"tab\there", "a control character"},
      {"esc\x1b", "a control character"}, {"del\x7f", "a control character"},
      {"cr\r", "a control character"},    {"fw old.img", "a blank"},
      {" lead.img", "a blank"},           {"trail.img ", "a blank"},
      {"fw dir/old.img", "a blank"},      {"tab dir\t/old.img", "a control character"},
  };
  for (const row& r : rows) {
    const std::string path = dir_.file(r.name);
    const std::string folder = path.substr(0, path.rfind('/'));
    // For a name without a slash this is the test folder itself, and the call fails harmlessly
    // because it exists.
    mkdir(folder.c_str(), 0755);
    const std::string message =
        "File path " + path + " contains " + r.what + ", which the core utility can not take.\n";

    // An existing file: not moved aside.
    write_file(path, "current");
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.old_fw_path, path);
    EXPECT_EQ(check(), message);
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(read_file(path), "current");
    EXPECT_FALSE(exists_at(path + ".bak"));
    // Frees the path for the next part, which needs it to be absent at the start.
    unlink(path.c_str());

    // A free path: nothing created, not even for a moment.
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.old_fw_path, path);
    {
      // The watch is on the file's own folder, because inotify reports only direct entries of a
      // watched directory and not those of its subfolders.
      create_watch watch(folder);
      EXPECT_EQ(check(), message);
      EXPECT_EQ(result_, -1);
      EXPECT_FALSE(exists_at(path));
      if (watch.usable()) {
        EXPECT_EQ(watch.events_for(path.substr(folder.size() + 1)), std::vector<std::string>{});
      }
    }

    // The new image, even when the file is there and readable.
    write_file(path, "image");
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.new_fw_path, path);
    // The path is judged before the file is opened, so a readable image does not help.
    EXPECT_EQ(check(), message);
    EXPECT_EQ(result_, -1);
    unlink(path.c_str());
  }
}

TEST_F(PreflightChecks, NonAsciiBytesAreNotControlCharacters) {
  // These are UTF-8 bytes above 0x7f. The check converts to unsigned char first; as signed values
  // they would be negative, hence below 0x20, and the name would be refused.
  const std::string path = dir_.file("fw-\xc3\xa9t\xc3\xa9.img");
  write_file(path, "image");
  set(tool_settings.new_fw_path, path);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
}

// Something at the -o path that cannot be read as a file is left exactly as it is.
TEST_F(PreflightChecks, UnreadableThingAtBackupPathIsLeftUntouched) {
  const std::string directory = dir_.file("a-directory");
  mkdir(directory.c_str(), 0755);
  write_file(directory + "/inside", "keep");
  const std::string fifo = dir_.file("a-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string dangling = dir_.file("a-dangling-link");
  ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), dangling.c_str()), 0);

  // All three exist for lstat but fail as readable regular files for different reasons: the
  // directory opens but is the wrong type, the FIFO opens without a writer but is not regular, and
  // the dangling link cannot be opened.
  for (const std::string& path : {directory, fifo, dangling}) {
    reset_tool_settings();
    set(tool_settings.install_dir, install_);
    set(tool_settings.old_fw_path, path);
    EXPECT_EQ(check(), "File " + path +
                           " exists but cannot be read; it is left untouched and no backup is "
                           "made.\n");
    EXPECT_EQ(result_, -1) << path;
    EXPECT_TRUE(exists_at(path)) << path;
    EXPECT_FALSE(exists_at(path + ".bak")) << path;
  }
  EXPECT_EQ(read_file(directory + "/inside"), "keep");
  // Nothing was created through the link. The run stops short of the probe here because the check
  // before it failed.
  EXPECT_FALSE(exists_at(dir_.file("nowhere")));
  struct stat status {};
  ASSERT_EQ(lstat(dangling.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(PreflightChecks, BackupThroughASymlinkMovesTheLink) {
  const std::string target = dir_.file("real.img");
  write_file(target, "current");
  const std::string link = dir_.file("link.img");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  set(tool_settings.old_fw_path, link);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
  EXPECT_FALSE(exists_at(link));
  // Readability is judged through the link, but rename moves the link itself. It holds an absolute
  // target, so it still leads to the same file under its new name.
  EXPECT_EQ(read_file(link + ".bak"), "current");
  EXPECT_EQ(read_file(target), "current");
}

// ---- Installation -------------------------------------------------------------------

TEST_F(PreflightChecks, DefaultInstallDirectoryIsFilledInAlsoAfterAFailure) {
  // Empties the directory that SetUp filled in, so that the checks have to supply the default.
  reset_tool_settings();
  setenv("SSH_CLIENT", "10.0.0.1 5000 22", 1);
  const std::string err = check();
  EXPECT_STREQ(tool_settings.install_dir, "/opt/velnicutil");
  EXPECT_EQ(result_, -1);
  // The default directory lies outside the test folder, so the expected text depends on whether
  // the machine running the test has the utility there.
  const bool installed = file_exists("/opt/velnicutil/velcli");
  EXPECT_EQ(err, std::string(pseudo_tty_message) +
                     (installed ? "" : "File /opt/velnicutil/velcli is required for diagnosis.\n"));
}

TEST_F(PreflightChecks, MissingCoreUtilityIsReportedAlsoForFirmwareWork) {
  const std::string empty_dir = dir_.file("empty");
  mkdir(empty_dir.c_str(), 0755);
  set(tool_settings.install_dir, empty_dir);
  set(tool_settings.old_fw_path, dir_.file("backup.img"));
  // The backup path passes without a message, which shows that the utility is required even when
  // only firmware work is asked for.
  EXPECT_EQ(check(), "File " + empty_dir + "/velcli is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);

  set(tool_settings.install_dir, dir_.file("no-such-dir"));
  EXPECT_EQ(check(), "File " + dir_.file("no-such-dir") + "/velcli is required for diagnosis.\n");

  mkdir((empty_dir + "/velcli").c_str(), 0755);  // a directory is no program
  set(tool_settings.install_dir, empty_dir);
  EXPECT_EQ(check(), "File " + empty_dir + "/velcli is required for diagnosis.\n");
}

TEST_F(PreflightChecks, CoreUtilityPathIsNeverCut) {
  // 2040 + "/velcli" is exactly 2047: checked whole.
  const std::string fits = make_long_path(dir_.path(), 2040);
  set(tool_settings.install_dir, fits);
  // The long directory was never made, so the utility is missing. Getting this message instead of
  // the one about length proves that the path was composed in full.
  EXPECT_EQ(check(), "File " + fits + "/velcli is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);

  // One more character and it cannot be composed.
  for (size_t length : {2041u, 2047u}) {
    set(tool_settings.install_dir, std::string(length, 'p'));
    // 2041 and the seven characters of "/velcli" make 2048, one too many. The length is judged
    // before anything is opened, so the directory need not exist.
    EXPECT_EQ(check(), "Maximum file path exceeds 2047 characters.\n") << length;
    EXPECT_EQ(result_, -1) << length;
  }
}

// Runs in another working directory for a while and comes back.
class working_directory {
 public:
  // The initializer runs before the body, so the descriptor refers to the directory that was
  // current before the change. Declared as a local in a test, the object leaves the temporary
  // folder before the fixture destroys it.
  explicit working_directory(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~working_directory() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }
  // A copy would change back twice and close the descriptor twice.
  working_directory(const working_directory&) = delete;
  working_directory& operator=(const working_directory&) = delete;

 private:
  int saved_;
};

// The utility later runs in the installation directory, so a relative one is made
// absolute once every check has passed; the messages name the directory as given.
TEST_F(PreflightChecks, RelativeInstallationDirectoryIsMadeAbsoluteAfterTheChecks) {
  const working_directory in(dir_.path());
  // The last part of the temporary folder's path, so that "../" followed by it leads back into the
  // same folder.
  const std::string base = dir_.path().substr(dir_.path().rfind('/') + 1);
  for (const std::string& given :
       {std::string("install"), std::string("./install/"), "../" + base + "/install"}) {
    set(tool_settings.install_dir, given);
    EXPECT_EQ(check(), "") << given;
    EXPECT_EQ(result_, 0) << given;
    // The directory is joined to the working directory as written, without tidying: "./install/"
    // keeps its dot and its final slash. The comparison relies on the temporary path having no
    // symbolic links, because getcwd returns the resolved path.
    EXPECT_EQ(tool_settings.install_dir, dir_.path() + "/" + given);
  }

  // After a failure it stays as given: nothing runs from it.
  set(tool_settings.install_dir, "install");
  // Selecting a test makes the two missing cpu files a failure, and the conversion to an absolute
  // path runs only when nothing has failed.
  tool_settings.test_mask = 1;
  EXPECT_EQ(check(),
            "File install/cpu05.bin is required for diagnosis.\n"
            "File install/cpu.bin is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);
  EXPECT_STREQ(tool_settings.install_dir, "install");
}

TEST_F(PreflightChecks, RelativeInstallationDirectoryMustStillFitWhenMadeAbsolute) {
  // 2035 characters of working directory, a slash, four characters and "/velcli" make
  // 2047: the longest utility path there is. One character more does not fit.
  const std::string deep = make_long_path(dir_.path(), 2035);
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // Both directories get a utility that passes, so length is the only thing that can separate
  // them.
  for (const std::string name : {"inst", "insta"}) {
    ASSERT_EQ(mkdir((deep + "/" + name).c_str(), 0755), 0);
    write_file(deep + "/" + name + "/velcli", "x", 0440);
  }
  const working_directory in(deep);

  set(tool_settings.install_dir, "inst");
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(tool_settings.install_dir, deep + "/inst");

  set(tool_settings.install_dir, "insta");
  // As the relative "insta/velcli" the utility is found and accepted. The failure comes
  // afterwards, when the absolute directory has 2035 + 1 + 5 = 2041 characters, while 2040 is the
  // most that leaves room for "/velcli".
  EXPECT_EQ(check(), "Maximum file path exceeds 2047 characters.\n");
  EXPECT_EQ(result_, -1);
  // The setting is overwritten only once the result is known to fit, so a refusal leaves the given
  // name in place.
  EXPECT_STREQ(tool_settings.install_dir, "insta");
}

TEST_F(PreflightChecks, TestImagesAreCheckedOnlyWithTestsSelected) {
  tool_settings.test_mask = 0;
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);

  tool_settings.test_mask = 4;
  // A selected test alone is not enough: with diagnosis off the missing images are not looked for.
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(result_, 0);

  EXPECT_EQ(check(), "File " + install_ + "/cpu05.bin is required for diagnosis.\nFile " +
                         install_ + "/cpu.bin is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);

  write_file(install_ + "/cpu.bin", "x", 0440);
  // The two images are checked independently, so supplying one silences only its own message.
  EXPECT_EQ(check(), "File " + install_ + "/cpu05.bin is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);

  write_file(install_ + "/cpu05.bin", "x", 0440);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
}

TEST_F(PreflightChecks, TestImagePathsAreComposedWholeOrRefused) {
  // 2039 + "/velcli" = 2046 and 2039 + "/cpu.bin" = 2047 fit; 2039 + "/cpu05.bin" does not.
  const std::string install = make_long_path(dir_.path(), 2039);
  ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
  write_file(install + "/velcli", "x", 0440);
  write_file(install + "/cpu.bin", "x", 0440);
  set(tool_settings.install_dir, install);
  tool_settings.test_mask = 1;
  // "/cpu05.bin" has ten characters and brings the path to 2049. The other image fits and is
  // present, so there is a single message.
  EXPECT_EQ(check(), "Maximum file path exceeds 2047 characters.\n");
  EXPECT_EQ(result_, -1);

  unlink((install + "/cpu.bin").c_str());
  // A path that could not be composed does not end the checks: the second image is still looked
  // for and reported missing by its full path.
  EXPECT_EQ(check(), "Maximum file path exceeds 2047 characters.\nFile " + install +
                         "/cpu.bin is required for diagnosis.\n");
}

// ---- Everything together ------------------------------------------------------------

TEST_F(PreflightChecks, SeveralProblemsAreAllReportedInCheckOrder) {
  setenv("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22", 1);
  const std::string driver = dir_.file("missing.ko");
  const std::string image = dir_.file("missing.img");
  const std::string backup = dir_.file("backup.img");
  // Present so that the move can be confirmed at the end, in spite of the failures reported before
  // and after it.
  write_file(backup, "current");
  const std::string empty_dir = dir_.file("empty");
  mkdir(empty_dir.c_str(), 0755);
  set(tool_settings.driver_path, driver);
  set(tool_settings.new_fw_path, image);
  set(tool_settings.old_fw_path, backup);
  set(tool_settings.install_dir, empty_dir);
  tool_settings.test_mask = 1;
  EXPECT_EQ(check(), std::string(pseudo_tty_message) + "File " + driver + " is not readable.\n" +
                         "File " + image + " is not readable.\n" + "File " + empty_dir +
                         "/velcli is required for diagnosis.\n" + "File " + empty_dir +
                         "/cpu05.bin is required for diagnosis.\n" + "File " + empty_dir +
                         "/cpu.bin is required for diagnosis.\n");
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(read_file(backup + ".bak"), "current");
}

TEST_F(PreflightChecks, MessagesAlsoReachTheLog) {
  const std::string log = dir_.file("log");
  // Only the stream is set and not log_path, so the check of the log's folder is not part of this
  // test.
  tool_settings.log_stream = fopen(log.c_str(), "w");
  ASSERT_NE(tool_settings.log_stream, nullptr);
  set(tool_settings.driver_path, dir_.file("missing.ko"));
  const std::string err = check();
  // Closing writes out buffered text, so the file is complete before it is read. The pointer is
  // then cleared so that the settings do not keep a closed stream.
  fclose(tool_settings.log_stream);
  tool_settings.log_stream = nullptr;
  EXPECT_EQ(err, "File " + dir_.file("missing.ko") + " is not readable.\n");
  EXPECT_EQ(read_file(log), err);
}

}  // namespace

// ---- What root may not trust ----------------------------------------------------------

// Each row one refusal of the rule of trust, with the files it names and its message; the
// files at -o are neither moved nor probed and nothing of -n is kept.
TEST_F(PreflightChecks, FilesRootCannotTrustAreRefused) {
  struct row {
    const char* name;
    std::function<void(const std::string& d)> setup;
    // Pointers to buffers inside tool_settings. They stay valid across the reset before each row
    // because the settings are one global object whose arrays do not move.
    std::vector<std::pair<char*, std::string>> paths;  // @/ stands for the row's folder
    std::string err;
  };
  const auto image = [](const std::string& path, mode_t mode) {
    write_file(path, "image", mode);
    // The permission bits given at creation are reduced by the umask, which could remove the very
    // write permission a row is about; chmod sets them exactly.
    chmod(path.c_str(), mode);
  };
  const row rows[] = {
      {"an image that others can write",
       [&](const std::string& f) { image(f + "/new.img", 0666); },
       {{tool_settings.new_fw_path, "@/new.img"}},
       "File @/new.img can be written by group or others; it is not programmed.\n"},
      {"an image larger than any flash",
       [&](const std::string& f) {
         image(f + "/new.img", 0644);
         // One byte more than 64 MiB, 67108864 + 1. Extending the file sets its size without
         // writing that much data, and the size is refused before any of it is read.
         ASSERT_EQ(truncate((f + "/new.img").c_str(), (64 << 20) + 1), 0);
       },
       {{tool_settings.new_fw_path, "@/new.img"}},
       "File @/new.img has 67108865 bytes, more than the 67108864 of any firmware image.\n"},
      {"an image in a folder others can write",
       [&](const std::string& f) {
         mkdir((f + "/open").c_str(), 0777);
         // A usual umask of 022 would turn the requested 0777 into 0755, and the folder would be
         // accepted.
         chmod((f + "/open").c_str(), 0777);
         image(f + "/open/new.img", 0644);
       },
       {{tool_settings.new_fw_path, "@/open/new.img"}},
       "File @/open/new.img is in a folder that root cannot trust: folder @/open can be written "
       "by group or others.\n"},
      {"-o in a folder others can write",
       [&](const std::string& f) {
         mkdir((f + "/open").c_str(), 0777);
         chmod((f + "/open").c_str(), 0777);
         write_file(f + "/open/old.img", "old");
       },
       {{tool_settings.old_fw_path, "@/open/old.img"}},
       "File @/open/old.img is in a folder that root cannot trust: folder @/open can be written "
       "by group or others.\n"},
      {"-o naming the core utility",
       [](const std::string&) {},
       {{tool_settings.old_fw_path, "@/install/velcli"}},
       "File @/install/velcli is the core flash/diag utility.\n"},
      {"-o and -n the same file through a link",
       [&](const std::string& f) {
         image(f + "/new.img", 0644);
         // The names differ but lead to the same device and inode, which is what the check
         // compares. The image is taken first, so its identity is known when the backup path is
         // examined.
         ASSERT_EQ(symlink((f + "/new.img").c_str(), (f + "/old.img").c_str()), 0);
       },
       {{tool_settings.new_fw_path, "@/new.img"}, {tool_settings.old_fw_path, "@/old.img"}},
       "The new firmware @/new.img is the file @/old.img that the flash is saved to.\n"},
      {"a core utility that others can write",
       [&](const std::string& f) { chmod((f + "/install/velcli").c_str(), 0666); },
       {},
       "File @/install/velcli cannot be trusted: file @/install/velcli can be written by group "
       "or others.\n"},
      {"a module that is a link",
       [&](const std::string& f) {
         // The target is readable and has acceptable permissions, so the test for readability
         // passes through the link and only the rule of trust can refuse it.
         image(f + "/real.ko", 0644);
         ASSERT_EQ(symlink((f + "/real.ko").c_str(), (f + "/vel7100.ko").c_str()), 0);
       },
       {{tool_settings.driver_path, "@/vel7100.ko"}},
       "File @/vel7100.ko cannot be trusted: file @/vel7100.ko is a symbolic link.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new folder for each row, so that changed permissions and leftover files cannot influence
    // the next one.
    temp_dir folder;
    const std::string f = folder.path();
    mkdir((f + "/install").c_str(), 0755);
    write_file(f + "/install/velcli", "#!/bin/sh\n", 0440);
    reset_tool_settings();
    set(tool_settings.install_dir, f + "/install");
    // Runs after the installation is made, because one row changes the permissions of the utility
    // in it.
    r.setup(f);
    for (const auto& [field, path] : r.paths) {
      // Drops the "@" and keeps the slash: "@/new.img" becomes the folder's path followed by
      // "/new.img".
      const std::string real = path.rfind("@/", 0) == 0 ? f + path.substr(1) : path;
      memcpy(field, real.c_str(), real.size() + 1);
    }
    std::string err = r.err;
    // Moves on past the inserted folder path, so that an "@" inside it would not be replaced again
    // without end.
    for (size_t at = 0; (at = err.find('@', at)) != std::string::npos; at += f.size())
      err.replace(at, 1, f);
    // The whole text is compared, so a refusal must produce its one message and no second
    // complaint from a later check.
    EXPECT_EQ(check(), err);
    EXPECT_EQ(result_, -1);
    EXPECT_FALSE(exists_at(f + "/open/old.img.bak"));
    EXPECT_FALSE(exists_at(f + "/install/velcli.bak"));
  }
}

// The image is read once, here: later steps compare the flash with these bytes.
TEST_F(PreflightChecks, TheImageIsKeptAsReadAtTheChecks) {
  const std::string path = dir_.file("new.img");
  std::string bytes(70000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating. The
  // data thus contains NULs, line feeds and high bytes, and a reader that stops at or alters one
  // of them is noticed.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);
  write_file(path, bytes, 0644);
  set(tool_settings.new_fw_path, path);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(std::string(new_image_bytes().begin(), new_image_bytes().end()), bytes);
  write_file(path, "changed afterwards", 0644);
  // The new content is only 18 bytes long, so an unchanged size of 70000 shows that the kept bytes
  // do not follow the file.
  EXPECT_EQ(new_image_bytes().size(), bytes.size());
}
