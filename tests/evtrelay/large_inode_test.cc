// A notification command on a file system whose inode numbers do not fit in 32 bits (an
// overlay with extended inode numbers, as container hosts use; XFS and Btrfs give them
// too) must still be found and run. A 32-bit program built without large file support gets
// EOVERFLOW from stat for such a file and would report the command missing.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

// Unmounts what the test mounted before its folders go.
class mounted {
 public:
  explicit mounted(std::string dir) : dir_(std::move(dir)) {}
  ~mounted() { umount2(dir_.c_str(), MNT_DETACH); }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;

 private:
  std::string dir_;
};

TEST_F(Relay, ACommandWithAnInodeNumberBeyond32BitsIsRun) {
  const std::string command = recorder("notify");
  testing_support::temp_dir layers;
  // The view lies in a folder of root's: a command that others could replace is not run.
  const std::string view = "/etc/evtrelay-view";
  ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
  if (mount("tmpfs", layers.path().c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  const mounted layers_mount(layers.path());
  ASSERT_EQ(mkdir(layers.file("upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(layers.file("work").c_str(), 0755), 0);
  // The lower layer is on another file system than the upper one, so the overlay marks
  // each inode number with the layer's number in its high bits.
  const std::string options = "lowerdir=" + command.substr(0, command.rfind('/')) +
                              ",upperdir=" + layers.file("upper") +
                              ",workdir=" + layers.file("work") + ",xino=on";
  if (mount("overlay", view.c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount an overlay with extended inode numbers: " << std::strerror(errno);
  const mounted view_mount(view);
  const std::string seen = view + "/notify";
  // stat64 whatever this test was built with, so that the check itself never overflows.
  struct stat64 st;
  ASSERT_EQ(stat64(seen.c_str(), &st), 0) << std::strerror(errno);
  if (static_cast<std::uint64_t>(st.st_ino) <= UINT32_MAX)
    GTEST_SKIP() << "this kernel's overlay gave the inode number " << st.st_ino
                 << ", which fits in 32 bits";

  configure(sen_block(seen, "big"));
  const program_result r = relay("event\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(runs(), "<notify|big>event\n\n");
}

}  // namespace
}  // namespace evtrelay::testing
