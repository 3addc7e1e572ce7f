// Runs the installed-path evtrelay with a configuration file of the test's making: the
// test process moves into a private mount namespace with an overlay over /etc, so the
// fixed path /etc/korvane/korvane.config holds the file only for this test.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evtrelay/testing/private_mounts.h"
#include "tests/support/process.h"

namespace evtrelay::testing {

using testing_support::program_result;
using testing_support::program_run;

inline std::string relay_path() {
  return testing_support::build_path("bin/evtrelay");
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enter_private_mount_namespace();
    if (why.empty())
      why = overlay_writable("/etc", scratch_.path());
    if (!why.empty())
      GTEST_SKIP() << "needs a private mount namespace to place /etc/korvane/korvane.config: "
                   << why;
    mounted_ = true;
    mkdir("/etc/korvane", 0755);
  }
  void TearDown() override {
    if (mounted_) {
      umount2("/etc", MNT_DETACH);
      umount2(scratch_.path().c_str(), MNT_DETACH);
    }
  }

  void configure(const std::string& text) {
    testing_support::write_file("/etc/korvane/korvane.config", text);
  }

  // A notification command that appends "<name|arg|arg...>" and then its input, and a
  // line feed, to the shared log.
  std::string recorder(const std::string& name) {
    std::string path = work_.file(name);
    testing_support::write_file(path,
                                "#!/bin/sh\n"
                                "{ printf '<%s' \"${0##*/}\"\n"
                                "  for a in \"$@\"; do printf '|%s' \"$a\"; done\n"
                                "  printf '>'; cat; printf '\\n'; } >> '" +
                                    log_path() + "'\n",
                                0755);
    return path;
  }
  // A notification command that keeps its input, byte for byte, in the file <name>.in.
  std::string keeper(const std::string& name) {
    std::string path = work_.file(name);
    testing_support::write_file(path, "#!/bin/sh\ncat > '" + path + ".in'\n", 0755);
    return path;
  }
  std::string kept(const std::string& name) {
    return testing_support::read_file(work_.file(name) + ".in");
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = work_.file(name);
    testing_support::write_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  std::string log_path() const { return work_.file("runs.log"); }
  std::string runs() const { return testing_support::read_file(log_path()); }

  program_result relay(const std::string& input, std::vector<std::string> args = {},
                       std::vector<std::string> env = {}) {
    program_run run;
    run.argv = {relay_path()};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.input = input;
    run.env = std::move(env);
    run.unset = {"SIM_FIRMWARE_DIR", "LD_PRELOAD"};
    return testing_support::run_program(run);
  }

  testing_support::temp_dir scratch_;
  testing_support::temp_dir work_;
  bool mounted_ = false;
};

inline std::string sen_block(const std::string& cmd, const std::string& args = "") {
  std::string block = "SENotification {\n";
  if (!cmd.empty())
    block += "  cmd = " + cmd + "\n";
  if (!args.empty())
    block += "  args = " + args + "\n";
  return block + "}\n";
}

}  // namespace evtrelay::testing
