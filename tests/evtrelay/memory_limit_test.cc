// evtrelay in a memory cgroup with a tight limit, as containers and services with a memory
// ceiling run it: the configuration is read with no more memory than its size (and a
// little), and where that cannot be had it says so and goes on with the defaults instead
// of being killed. Needs root and a memory cgroup it can make; skipped with the reason
// otherwise, and under emulation, whose own memory would fill the limit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A memory cgroup of its own below the test's, with limit bytes and no swap; the first
// hierarchy's memory controller, else the unified hierarchy.
class memory_cgroup {
 public:
  explicit memory_cgroup(std::size_t limit) {
    const std::string own = testing_support::read_file("/proc/self/cgroup");
    const std::string name = "/evtrelay-test." + std::to_string(getpid());
    std::string v1, v2;
    for (std::size_t at = 0; at < own.size();) {
      std::size_t end = own.find('\n', at);
      if (end == std::string::npos)
        end = own.size();
      const std::string line = own.substr(at, end - at);
      at = end + 1;
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos)
        continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      std::string where = line.substr(second + 1);
      if (where == "/")
        where = "";
      if (controllers == "memory")
        v1 = "/sys/fs/cgroup/memory" + where;
      else if (controllers.empty())
        v2 = "/sys/fs/cgroup" + where;
    }
    if (!v1.empty() && mkdir((v1 + name).c_str(), 0755) == 0) {
      dir_ = v1 + name;
      if (!write_text(dir_ + "/memory.limit_in_bytes", std::to_string(limit)) ||
          (testing_support::file_exists(dir_ + "/memory.memsw.limit_in_bytes") &&
           !write_text(dir_ + "/memory.memsw.limit_in_bytes", std::to_string(limit))))
        why_not_ = "cannot set the limit of " + dir_;
      return;
    }
    if (!v2.empty() && testing_support::file_exists(v2 + "/cgroup.subtree_control")) {
      write_text(v2 + "/cgroup.subtree_control", "+memory");
      if (mkdir((v2 + name).c_str(), 0755) == 0) {
        dir_ = v2 + name;
        if (!write_text(dir_ + "/memory.max", std::to_string(limit)))
          why_not_ = "cannot set memory.max in " + dir_;
        write_text(dir_ + "/memory.swap.max", "0");
        return;
      }
    }
    why_not_ = "cannot make a memory cgroup (" + std::string(std::strerror(errno)) + ")";
  }
  ~memory_cgroup() {
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }
  memory_cgroup(const memory_cgroup&) = delete;
  memory_cgroup& operator=(const memory_cgroup&) = delete;

  const std::string& why_not() const { return why_not_; }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
  std::string why_not_;
};

constexpr std::size_t megabyte = 1024 * 1024;

// The test is built as evtrelay is, so this tells whether evtrelay carries AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool built_with_address_sanitizer = true;
#else
constexpr bool built_with_address_sanitizer = false;
#endif
#else
constexpr bool built_with_address_sanitizer = false;
#endif

// A configuration of exactly size bytes: comment lines, then one notification block.
std::string config_of(std::size_t size, const std::string& block) {
  std::string text;
  const std::string line = "# A comment line that pads the configuration file to its size.\n";
  while (text.size() + line.size() + block.size() <= size)
    text += line;
  text += std::string(size - text.size() - block.size() - 1, '#') + "\n";
  return text + block;
}

TEST_F(Relay, AMemoryLimitNeverKillsIt) {
  if (std::getenv("QEMU_LD_PREFIX") != nullptr)
    GTEST_SKIP() << "the emulator's own memory would fill the limit";
  if (built_with_address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer's own memory (shadow, quarantine) would fill the limit";
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a memory cgroup";
  const std::string notify = recorder("notify");
  const std::string block = sen_block(notify);
  const struct {
    const char* name;
    std::size_t limit;
    std::size_t size;
    bool relayed;  // else refused for want of memory
  } rows[] = {
      // Once the size of a huge page (2 MB) that the read took at once, killed inside it.
      {"64 KB - 1 in 2 MB", 2 * megabyte, 65535, true},
      {"16 MB, the ceiling, in 17 MB", 17 * megabyte, 16 * megabyte, true},
      {"16 MB in 4 MB", 4 * megabyte, 16 * megabyte, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    configure(config_of(row.size, block));
    memory_cgroup cgroup(row.limit);
    if (!cgroup.why_not().empty())
      GTEST_SKIP() << cgroup.why_not();
    program_run run;
    run.argv = {"/bin/sh", "-c", "echo $$ > \"$1\" && exec \"$0\"", relay_path(), cgroup.procs()};
    run.input = "event\n";
    run.unset = {"SIM_FIRMWARE_DIR", "LD_PRELOAD"};
    const program_result r = testing_support::run_program(run);
    EXPECT_EQ(r.exit_code, 0) << "killed: " << r.err;
    if (row.relayed) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(runs(), "<notify>event\n\n");
    } else {
      const std::string start =
          "Could not map korvane configuration file "
          "\"/etc/korvane/korvane.config\", it needs 16640 KB of memory "
          "to be read, and its memory cgroup has room for ";
      EXPECT_EQ(r.err.substr(0, start.size()), start);
      EXPECT_NE(r.err.find(" KB. No configuration data has been read, using default korvane "
                           "settings\n" +
                           not_forwarded),
                std::string::npos)
          << r.err;
      EXPECT_EQ(runs(), "");
    }
  }
}

}  // namespace
}  // namespace evtrelay::testing
