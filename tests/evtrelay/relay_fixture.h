// Runs the installed-path evtrelay with a configuration file of the test's making: the
// test process moves into a private mount namespace with an overlay over /etc, so the
// fixed path /etc/korvane/korvane.config holds the file only for this test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "evtrelay/testing/private_mounts.h"
#include "tests/support/process.h"

namespace evtrelay::testing {

using testing_support::program_result;
using testing_support::program_run;

// A run of evtrelay that may go wrong by hanging: whatever happens, the test goes on after
// the bound, with evtrelay and everything left in the test's namespace killed.
struct bounded_run {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string input = "event\n";
  bool unread_out = false;  // standard output a pipe without a reader
  bool unread_err = false;  // standard error likewise
  int bound_seconds = 120;
  // Called once evtrelay runs, with its process number.
  std::function<void(pid_t)> while_running;
  // Signals evtrelay starts with ignored, with blocked, and with blocked and already
  // pending (as nohup, a script's background job, or a caller that blocks them leave them).
  std::vector<int> ignored_at_start;
  std::vector<int> blocked_at_start;
  std::vector<int> pending_at_start;
  // A command line that starts evtrelay, given as its first words (a namespace tool).
  std::vector<std::string> wrapper;
};

struct bounded_result {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended evtrelay
  std::string out;
  std::string err;
  bool within_bound = false;  // evtrelay ended and its outputs closed before the bound
  double seconds = 0;         // from the start until then
};

// What evtrelay says, with or without -d, when no command was given the event.
inline const std::string not_forwarded =
    "The event was not forwarded: no notification command received it\n";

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
    // Whatever the umask: evtrelay refuses a configuration in a folder others can write.
    chmod("/etc/korvane", 0755);
    // And a command likewise, so the test's commands live in a folder of root's, not in
    // the temporary folder (under /tmp, which everybody can write).
    mkdir(commands_dir, 0755);
    chmod(commands_dir, 0755);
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

  // Where the test's notification commands live.
  static constexpr const char* commands_dir = "/etc/evtrelay-test";
  static std::string command_file(const std::string& name) {
    return std::string(commands_dir) + "/" + name;
  }

  // A notification command that appends "<name|arg|arg...>" and then its input, and a
  // line feed, to the shared log.
  std::string recorder(const std::string& name) {
    std::string path = command_file(name);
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
    std::string path = command_file(name);
    testing_support::write_file(path, "#!/bin/sh\ncat > '" + work_.file(name) + ".in'\n", 0755);
    return path;
  }
  std::string kept(const std::string& name) {
    return testing_support::read_file(work_.file(name) + ".in");
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = command_file(name);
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

// Every process besides this one in the test's private mount namespace: whatever the relay
// started and did not wait for.
inline std::string processes_left() {
  struct stat own;
  if (stat("/proc/self/ns/mnt", &own) != 0)
    return "cannot see the mount namespace";
  std::string left;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return "cannot list /proc";
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(pid.c_str()) == getpid())
      continue;
    struct stat ns;
    if (stat(("/proc/" + pid + "/ns/mnt").c_str(), &ns) == 0 && ns.st_ino == own.st_ino &&
        ns.st_dev == own.st_dev)
      left += pid + " ";
  }
  closedir(proc);
  return left;
}

// Standard output and error, when read, are pipes read to their end, as a reporter that
// waits for the relay reads them: a process left holding them keeps the run from ending.
inline bounded_result run_bounded(const bounded_run& run) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto bound = start + std::chrono::seconds(run.bound_seconds);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return {};
  std::vector<std::string> argv = run.wrapper;
  argv.push_back(relay_path());
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A reporter starts it with SIGPIPE at its default, where a broken output kills.
    signal(SIGPIPE, SIG_DFL);
    for (const int sig : run.ignored_at_start)
      signal(sig, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : run.blocked_at_start)
      sigaddset(&blocked, sig);
    for (const int sig : run.pending_at_start)
      sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Still pending after the exec.
    for (const int sig : run.pending_at_start)
      kill(getpid(), sig);
    unsetenv("SIM_FIRMWARE_DIR");
    unsetenv("LD_PRELOAD");
    for (const std::string& e : run.env)
      putenv(const_cast<char*>(e.c_str()));
    dup2(in[0], 0);
    if (run.unread_out || run.unread_err) {
      int unread[2];
      if (pipe(unread) != 0)
        _exit(126);
      close(unread[0]);
      if (run.unread_out)
        dup2(unread[1], 1);
      if (run.unread_err)
        dup2(unread[1], 2);
      close(unread[1]);
    }
    if (!run.unread_out)
      dup2(out[1], 1);
    if (!run.unread_err)
      dup2(err[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  bounded_result result;
  if (pid < 0)
    return result;
  // The event fits the pipe, so this does not wait for evtrelay.
  signal(SIGPIPE, SIG_IGN);
  if (write(in[1], run.input.data(), run.input.size()) < 0) {
  }
  close(in[1]);
  if (run.while_running)
    run.while_running(pid);

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_outputs = 2;
  int status = 0;
  bool reaped = false;
  while (clock::now() < bound && (open_outputs > 0 || !reaped)) {
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid)
      reaped = true;
    if (poll(fds, 2, 50) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char chunk[4096];
        const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_outputs;
        }
      }
    }
  }
  result.seconds = std::chrono::duration<double>(clock::now() - start).count();
  result.within_bound = reaped && open_outputs == 0;
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  for (pollfd& p : fds)
    if (p.fd >= 0)
      close(p.fd);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Kills whatever a run left in the test's namespace, so that one failing row cannot stall
// the next; returns what was there.
inline std::string kill_processes_left() {
  const std::string left = processes_left();
  for (std::size_t at = 0; at < left.size();) {
    const std::size_t blank = left.find(' ', at);
    kill(std::atoi(left.substr(at, blank - at).c_str()), SIGKILL);
    at = blank + 1;
  }
  return left;
}

inline std::string sen_block(const std::string& cmd, const std::string& args = "") {
  std::string block = "SENotification {\n";
  if (!cmd.empty())
    block += "  cmd = " + cmd + "\n";
  if (!args.empty())
    block += "  args = " + args + "\n";
  return block + "}\n";
}

}  // namespace evtrelay::testing
