// One conversation with the simulated core utility (build/bin/velcli), copied into a private
// installation directory since the conversation changes its file mode. Its transcript shows
// every byte the conversation wrote to it; its scenario makes it misbehave.

#include "nicmaint/coreutil/core_utility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nicmaint/coreutil/reader.h"
#include "nicmaint/interruption.h"
#include "nicmaint/settings.h"
#include "tests/support/process.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const std::string involking_failed =
    "An unexpected error encountered when involking the core flash/diag utility.\n";
const std::string running_failed =
    "An unexpected error encountered when running the core flash/diag utility.\n";

struct outcome {
  int result = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  std::string log;  // the log file
  std::string transcript;
  int mode = 0;  // the utility's file mode afterwards
  double seconds = 0;
};

// Points file descriptor 1 or 2 at a file for the length of a call.
class redirected {
 public:
  redirected(int fd, const std::string& path) : fd_(fd), saved_(dup(fd)) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd_);
    close(file);
  }
  ~redirected() {
    dup2(saved_, fd_);
    close(saved_);
  }
  redirected(const redirected&) = delete;
  redirected& operator=(const redirected&) = delete;

 private:
  int fd_;
  int saved_;
};

class core_utility : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tool_settings();
    reset_reply_reader();
    install_ = dir_.file("install");
    ASSERT_EQ(mkdir(install_.c_str(), 0755), 0);
    utility_ = install_ + "/velcli";
    // Installed the way the package leaves it: readable, not executable.
    write_file(utility_, read_file(testing_support::build_path("bin/velcli")), 0440);
    set_install_dir(install_);
    scenario("");
  }
  void TearDown() override { unsetenv("VELCLI_SCENARIO"); }

  void set_install_dir(const std::string& dir) {
    snprintf(tool_settings.install_dir, sizeof tool_settings.install_dir, "%s", dir.c_str());
  }
  // The scenario always records the transcript; more keys come from the test.
  void scenario(const std::string& keys) {
    const std::string path = dir_.file("scenario");
    write_file(path, "transcript = " + dir_.file("transcript") + "\n" + keys);
    setenv("VELCLI_SCENARIO", path.c_str(), 1);
  }

  outcome run(int device_number) {
    outcome o;
    FILE* log = fopen(dir_.file("log").c_str(), "w");
    tool_settings.log_stream = log;
    const auto start = std::chrono::steady_clock::now();
    fflush(stdout);
    {
      redirected out(STDOUT_FILENO, dir_.file("stdout"));
      redirected err(STDERR_FILENO, dir_.file("stderr"));
      o.result = run_core_utility(device_number);
      fflush(stdout);
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tool_settings.log_stream = nullptr;
    fclose(log);
    o.out = read_file(dir_.file("stdout"));
    o.err = read_file(dir_.file("stderr"));
    o.log = read_file(dir_.file("log"));
    if (file_exists(dir_.file("transcript")))
      o.transcript = read_file(dir_.file("transcript"));
    struct stat st = {};
    stat(utility_.c_str(), &st);
    o.mode = static_cast<int>(st.st_mode & 07777);
    return o;
  }

  // Every child the conversation started has been reaped.
  static void expect_no_child_left() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  temp_dir dir_;
  std::string install_;
  std::string utility_;
};

bool begins_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// Device 0 is the one the utility selects at start: no "dev" is written.
TEST_F(core_utility, device_0_is_listed_without_selecting_it) {
  const outcome o = run(0);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.transcript, "dir\nquit\n");
  EXPECT_NE(o.out.find("    bootcode 3.12\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(o.mode, 0440);
  expect_no_child_left();
}

// "dev 3" is written and its prompt "3:>" awaited before the dialogue starts, also when the
// prompts trickle in one byte per write.
TEST_F(core_utility, another_device_is_selected_and_its_prompt_awaited) {
  for (const std::string keys : {"", "prompt_bytewise = yes\n"}) {
    SCOPED_TRACE(keys);
    reset_reply_reader();
    unlink(dir_.file("transcript").c_str());
    scenario(keys);
    const outcome o = run(3);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.transcript, "dev 3\ndir\nquit\n");
    EXPECT_NE(o.out.find("    bootcode 3.12\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.mode, 0440);
    expect_no_child_left();
  }
}

// The largest device number whose prompt fits is served; the next one is refused before
// anything starts, as is a negative one.
TEST_F(core_utility, device_numbers_beyond_the_prompt_are_refused) {
  scenario("devices = 10000\n");
  outcome o = run(9999);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.transcript, "dev 9999\ndir\nquit\n");

  for (const int device : {10000, -1}) {
    SCOPED_TRACE(device);
    unlink(dir_.file("transcript").c_str());
    chmod(utility_.c_str(), 0444);
    o = run(device);
    EXPECT_EQ(o.result, -1);
    const std::string message = "Device number " + std::to_string(device) +
                                " cannot be selected in the core flash/diag utility.\n";
    EXPECT_EQ(o.err, message);
    EXPECT_EQ(o.log, message);
    EXPECT_EQ(o.transcript, "");
    EXPECT_EQ(o.mode, 0444) << "the mode is not touched when nothing starts";
  }
  expect_no_child_left();
}

// A utility that never answers is stopped by SIGTERM to nicmaint wherever it hangs: it gets
// SIGTERM in its group, SIGKILL a few seconds later when it ignores that, and is reaped; no
// message says that its output ended. The conversation runs in a child of the test, which
// takes the signals as nicmaint does.
TEST_F(core_utility, sigterm_stops_a_utility_that_never_answers) {
  struct row {
    const char* hang_at;
    std::string transcript;
  };
  const row rows[] = {
      {"first_prompt", ""},
      {"dir", "dev 1\ndir\n"},
      {"loop", "dev 1\nerrctrl a\nloop 1 memtest\n"},
  };
  for (const row& r : rows) {
    for (const bool ignore_term : {false, true}) {
      SCOPED_TRACE(std::string(r.hang_at) + (ignore_term ? ", SIGTERM ignored" : ""));
      reset_tool_settings();
      reset_reply_reader();
      set_install_dir(install_);
      const std::string phases = dir_.file("phases");
      unlink(phases.c_str());
      unlink(dir_.file("transcript").c_str());
      scenario("phase_log = " + phases + "\nhang_at = " + r.hang_at +
               (ignore_term ? "\nignore_term = yes\n" : "\n"));
      if (std::string(r.hang_at) == "loop")
        tool_settings.test_mask = 1u << 2;  // memtest
      write_file(install_ + "/cpu05.bin", "cpu05");
      write_file(install_ + "/cpu.bin", "cpu");

      fflush(nullptr);
      const pid_t run = fork();
      ASSERT_GE(run, 0);
      if (run == 0) {
        note_interruptions();
        redirected out(STDOUT_FILENO, dir_.file("stdout"));
        redirected err(STDERR_FILENO, dir_.file("stderr"));
        const int result = run_core_utility(1);
        fflush(nullptr);
        _exit(result < 0 ? 5 : 0);
      }
      const std::string hung = std::string("hang ") + r.hang_at + "\n";
      bool hangs = false;
      for (int waited = 0; waited < 1000 && !hangs; ++waited) {
        hangs = file_exists(phases) && read_file(phases).find(hung) != std::string::npos;
        if (!hangs)
          usleep(10000);
      }
      EXPECT_TRUE(hangs);
      kill(run, SIGTERM);
      // Bounded, so that a run that cannot be stopped fails instead of hanging the suite.
      int status = 0;
      bool ended = false;
      for (int waited = 0; waited < 2000 && !ended; ++waited) {
        ended = waitpid(run, &status, WNOHANG) == run;
        if (!ended)
          usleep(10000);
      }
      if (!ended) {
        kill(run, SIGKILL);
        waitpid(run, &status, 0);
      }
      ASSERT_TRUE(ended) << "SIGTERM did not stop the run";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
      EXPECT_EQ(read_file(dir_.file("stderr")), "");
      EXPECT_EQ(file_exists(dir_.file("transcript")) ? read_file(dir_.file("transcript")) : "",
                r.transcript);
      struct stat st = {};
      stat(utility_.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0440u);
      // The utility holds its lock while it lives: free again, it has ended.
      const int lock = open((install_ + "/velcli.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(lock, 0);
      EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "the utility is still running";
      close(lock);
      tool_settings.test_mask = 0;
    }
  }
}

// Another instance holds the utility's lock: two messages, nothing written to it, SIGTERM
// after a second, reaped, and the result is a failure.
TEST_F(core_utility, a_second_instance_is_terminated) {
  const int lock = open((install_ + "/velcli.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const outcome o = run(3);
  close(lock);

  EXPECT_EQ(o.result, -1);
  const std::string messages =
      "An instance exists. Exit.\n"
      "If there is no other instance of this program running on the system, reboot the "
      "system.\n";
  EXPECT_EQ(o.err, messages);
  EXPECT_EQ(o.log, messages);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.transcript, "");
  EXPECT_EQ(o.mode, 0440);
  EXPECT_GE(o.seconds, 1.0);
  expect_no_child_left();
}

// A file that cannot be executed: the child says why and ends with status 5 without
// writing out what the parent had buffered; the parent meets end of data.
TEST_F(core_utility, a_utility_that_cannot_be_executed_fails_the_run) {
  write_file(utility_,
             "\x7f"
             "not a program\n",
             0440);
  for (const int device : {0, 2}) {
    SCOPED_TRACE(device);
    reset_reply_reader();
    FILE* out = fopen(dir_.file("buffered").c_str(), "w");
    fputs("buffered before the fork\n", out);  // not flushed yet
    const outcome o = run(device);
    fclose(out);

    EXPECT_EQ(o.result, -1);
    std::string expected =
        "execl error. errno=" + std::to_string(ENOEXEC) + ".\n" + involking_failed;
    if (device != 0)
      expected += running_failed;
    // The dialogue's own end-of-data messages follow.
    EXPECT_TRUE(begins_with(o.err, expected)) << o.err;
    EXPECT_TRUE(begins_with(o.log, expected)) << o.log;
    EXPECT_EQ(read_file(dir_.file("buffered")), "buffered before the fork\n");
    EXPECT_EQ(o.mode, 0440);
    expect_no_child_left();
  }
}

// Output that ends before the first prompt, or before the selected device's prompt: the
// message of that wait, the conversation still quits and reaps, and the run fails.
struct early_end_case {
  const char* end_at;
  int device;
  std::string messages;  // at the start of standard error
  std::string transcript;
};

class early_end : public core_utility, public ::testing::WithParamInterface<early_end_case> {};

TEST_P(early_end, fails_the_run) {
  const early_end_case& c = GetParam();
  scenario(std::string("end_at = ") + c.end_at + "\n");
  const outcome o = run(c.device);
  EXPECT_EQ(o.result, -1);
  EXPECT_TRUE(begins_with(o.err, c.messages)) << o.err;
  EXPECT_TRUE(begins_with(o.log, c.messages)) << o.log;
  EXPECT_EQ(o.transcript, c.transcript);
  EXPECT_EQ(o.mode, 0440);
  expect_no_child_left();
}

INSTANTIATE_TEST_SUITE_P(core_utility, early_end,
                         ::testing::Values(early_end_case{"start", 0, involking_failed, ""},
                                           early_end_case{"banner", 0, involking_failed, ""},
                                           early_end_case{"banner", 3,
                                                          involking_failed + running_failed, ""},
                                           early_end_case{"dev", 3, running_failed, "dev 3\n"}));

// The utility is gone when the commands are written: the writes fail, the process lives on,
// and the broken-pipe signal has its former disposition again afterwards.
TEST_F(core_utility, writes_to_an_ended_utility_do_not_end_the_process) {
  struct sigaction before = {};
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  scenario("end_at = first_prompt\n");
  const outcome o = run(3);
  EXPECT_EQ(o.result, -1);
  EXPECT_TRUE(begins_with(o.err, running_failed)) << o.err;
  expect_no_child_left();
  struct sigaction after = {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Diagnostics run in the installation directory, where the CPU test finds its files.
TEST_F(core_utility, diagnostics_run_in_the_installation_directory) {
  tool_settings.test_mask = 1u << 6;  // cputest
  outcome o = run(1);
  EXPECT_EQ(o.result, -1) << "without its files the CPU test reports an error";
  EXPECT_EQ(o.transcript, "dev 1\nerrctrl a\nloop 1 cputest\nquit\n");

  write_file(install_ + "/cpu05.bin", "code");
  write_file(install_ + "/cpu.bin", "code");
  unlink(dir_.file("transcript").c_str());
  reset_reply_reader();
  o = run(1);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.transcript, "dev 1\nerrctrl a\nloop 1 cputest\nquit\n");
  EXPECT_NE(o.out.find("Loop 1\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.mode, 0440);
  expect_no_child_left();
}

// The utility keeps nicmaint's environment but for what makes a program run code it was not
// asked to, and gets no descriptor of nicmaint's but its standard ones.
TEST_F(core_utility, the_utility_gets_a_cleaned_environment_and_no_stray_descriptor) {
  write_file(utility_,
             "#!/bin/sh\nenv > '" + dir_.file("env") +
                 "'\nif [ -e /proc/$$/fd/42 ]; then echo open; else echo closed; fi > '" +
                 dir_.file("fd42") + "'\n",
             0440);
  const int stray = open(dir_.file("victim").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(dup2(stray, 42), 42);  // inherited as a caller would leave it: not close-on-exec
  close(stray);
  setenv("BASH_ENV", "/tmp/bash_env", 1);
  setenv("ENV", "/tmp/env", 1);
  setenv("LD_AUDIT", "/tmp/audit.so", 1);
  setenv("KEPT_BY_THE_UTILITY", "yes", 1);
  run(0);
  for (const char* name : {"BASH_ENV", "ENV", "LD_AUDIT", "KEPT_BY_THE_UTILITY"})
    unsetenv(name);
  close(42);
  const std::string env = "\n" + read_file(dir_.file("env"));
  EXPECT_NE(env.find("\nKEPT_BY_THE_UTILITY=yes\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nVELCLI_SCENARIO="), std::string::npos) << env;
  for (const char* dropped : {"\nBASH_ENV=", "\nENV=", "\nLD_AUDIT="})
    EXPECT_EQ(env.find(dropped), std::string::npos) << dropped;
  EXPECT_EQ(read_file(dir_.file("fd42")), "closed\n");
  expect_no_child_left();
}

// A utility in another's hands is never started, nor is its mode changed.
TEST_F(core_utility, a_utility_root_cannot_trust_is_not_started) {
  chmod(utility_.c_str(), 0460);
  const outcome o = run(0);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "File " + utility_ + " cannot be trusted: file " + utility_ +
                       " can be written by group or others.\n");
  EXPECT_EQ(o.transcript, "");
  EXPECT_EQ(o.mode, 0460);
  expect_no_child_left();
}

// The utility's path must fit its buffer whole; it is never cut.
TEST_F(core_utility, a_utility_path_that_does_not_fit_is_refused) {
  const std::string dir = "/" + std::string(2040, 'd');  // 2041 + "/velcli" is 2048
  set_install_dir(dir);
  const outcome o = run(0);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.err, "The path of the core flash/diag utility in " + dir + " is too long.\n");
  EXPECT_EQ(o.transcript, "");
  expect_no_child_left();
}

}  // namespace
