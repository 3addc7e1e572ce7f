// Which systemd-inhibit a root program may run: found through PATH, but only where nobody
// but root can have put it. The holds themselves are tested on the simulated machine.
#include "nicmaint/shutdown_inhibit.h"
#include "nicmaint/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"

namespace {

using testing_support::temp_dir;
using testing_support::write_file;

struct path_row {
  const char* name;
  std::string path_list;  // "@" stands for the test's folder
  std::string found;      // below the test's folder; empty for none
};

// SetUp lays out folders around a program called prog that depart from the plain case in good by a
// mode, an owner or a link, so a failing row points at one rule. check_folder_chain climbs to "/",
// so the folders above the test's own have to pass as well.
class TrustedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved, so that expected paths compare equal to what realpath gives.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), resolved), nullptr);
    root_ = resolved;
    folder("good", 0755);
    program("good/prog", 0755);
    folder("open", 0777);
    program("open/prog", 0755);
    // The sticky bit keeps users from removing or renaming each other's files, so check_folder
    // lets the write bits pass.
    folder("sticky", 01777);
    program("sticky/prog", 0755);
    // Its own mode would pass; it is refused because the chain check goes on to open above it.
    folder("open/inner", 0755);
    program("open/inner/prog", 0755);
    folder("groupw", 0755);
    program("groupw/prog", 0775);
    folder("plain", 0755);
    program("plain/prog", 0644);
    folder("linked", 0755);
    ASSERT_EQ(symlink((root_ + "/good/prog").c_str(), (root_ + "/linked/prog").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/good").c_str(), (root_ + "/good-link").c_str()), 0);
    folder("theirs-link", 0755);
    ASSERT_EQ(symlink((root_ + "/good/prog").c_str(), (root_ + "/theirs-link/prog").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away good/prog, which other
    // rows need.
    ASSERT_EQ(lchown((root_ + "/theirs-link/prog").c_str(), 65534, 65534), 0);
    folder("open-link", 0755);
    ASSERT_EQ(symlink((root_ + "/open/prog").c_str(), (root_ + "/open-link/prog").c_str()), 0);
    folder("dir", 0755);
    // A folder has execute bits too, so it is the regular-file check that has to turn this one
    // down.
    folder("dir/prog", 0755);
    folder("empty", 0755);
  }

  // The mode is set by chmod because mkdir takes the umask off: with umask 022, 0777 would come
  // out as 0755 and open would pass.
  void folder(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
  void program(const std::string& name, mode_t mode) {
    write_file(root_ + "/" + name, "#!/bin/sh\n", mode);
    ASSERT_EQ(chmod((root_ + "/" + name).c_str(), mode), 0);
  }

  // Takes the text by value and puts root_ in place of each "@": with /tmp/x as root,
  // "@/empty:@/good" becomes "/tmp/x/empty:/tmp/x/good".
  std::string with_root(std::string text) const {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
      text.replace(at, 1, root_);
    return text;
  }

  temp_dir dir_;
  std::string root_;
};

TEST_F(TrustedProgram, OnlyAProgramThatOnlyRootCouldHavePutThereIsTaken) {
  const path_row rows[] = {
      {"a folder of root", "@/good", "good/prog"},
      {"the first folder that has it", "@/empty:@/good:@/sticky", "good/prog"},
      {"not in any folder", "@/empty:/nonexistent", ""},
      {"a folder everyone may write to", "@/open", ""},
      {"one that comes after an untrusted folder", "@/open:@/good", "good/prog"},
      {"a folder below one everyone may write to", "@/open/inner", ""},
      {"a sticky folder, as /tmp", "@/sticky", "sticky/prog"},
      {"a program its group may change", "@/groupw", ""},
      {"a file that is not executable", "@/plain", ""},
      {"a link of root's to a program root can trust", "@/linked", "linked/prog"},
      {"a link of another user's", "@/theirs-link", ""},
      {"a link of root's to a program others can change", "@/open-link", ""},
      {"a folder reached through a link", "@/good-link", "good/prog"},
      {"a folder by that name", "@/dir", ""},
      {"empty entries", "::@/good:", "good/prog"},
      {"an empty list", "", ""},
  };
  for (const path_row& row : rows) {
    // Starts with text in it so that a miss shows whether find_trusted_program empties the buffer.
    char found[PATH_MAX] = "stale";
    const bool got = find_trusted_program("prog", with_root(row.path_list).c_str(), found);
    EXPECT_EQ(got, !row.found.empty()) << row.name;
    // A linked folder comes back resolved, so @/good-link gives good/prog, while a linked program
    // keeps its own name, so @/linked gives linked/prog.
    EXPECT_EQ(std::string(found), row.found.empty() ? "" : root_ + "/" + row.found) << row.name;
  }
}

// "." or any relative entry names whatever folder the run was started in.
TEST_F(TrustedProgram, RelativeEntriesAreNeverSearched) {
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // prog lies right here, so a search of "." or of an empty entry would find it.
  ASSERT_EQ(chdir((root_ + "/good").c_str()), 0);
  char found[PATH_MAX];
  const bool dot = find_trusted_program("prog", ".", found);
  const bool empty = find_trusted_program("prog", ":", found);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const bool relative = find_trusted_program("prog", "good", found);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_FALSE(dot);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(relative);
}

// Another user's program, or a folder of another user, is never run as root.
TEST_F(TrustedProgram, AnotherUsersProgramOrFolderIsNotTaken) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving files to another user needs root";
  folder("theirs", 0755);
  program("theirs/prog", 0755);
  // Only the folder changes hands here; for mine below it is only the program.
  ASSERT_EQ(chown((root_ + "/theirs").c_str(), 65534, 65534), 0);
  folder("mine", 0755);
  program("mine/prog", 0755);
  ASSERT_EQ(chown((root_ + "/mine/prog").c_str(), 65534, 65534), 0);
  char found[PATH_MAX];
  // Both entries share one list, since accepting either would already return true.
  EXPECT_FALSE(find_trusted_program("prog", with_root("@/theirs:@/mine").c_str(), found));
}

}  // namespace
