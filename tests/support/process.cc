/*
 * Runs programs as child processes and collects what they print, and manages the temporary
 * directories, files and redirected descriptors that tests need around them. run_program prepares
 * arguments and environment, forks, moves data through three pipes in one poll loop, and reaps the
 * child last. in_private_run only builds a longer command line, which can serve as the argv of
 * such a run.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Inherited A=1 and B=2 with unset {B} and env {A=3} give just A=3. Entries of run.env are
// appended unfiltered, so a name in both lists ends up set.
std::vector<std::string> child_environment(const program_run& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : run.unset)
      drop = drop || u == name;
    for (const auto& s : run.env)
      drop = drop || s.substr(0, s.find('=')) == name;
    if (!drop)
      env.push_back(entry);
  }
  env.insert(env.end(), run.env.begin(), run.env.end());
  return env;
}

// The pointers lead into v's own strings, so v must outlive the result unchanged. execve needs the
// closing null.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

program_result run_program(const program_run& run) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = run.argv;
  std::vector<std::string> env = child_environment(run);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 lack close-on-exec, so they survive execve while the original pipe
    // ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0)
      _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // If the parent kept its write ends, the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input while draining both outputs, so no side blocks on a full pipe.
  program_result result;
  size_t written = 0;
  int in_fd = in[1];
  // With no input the child sees end of file at once; poll skips an entry whose descriptor is -1.
  if (run.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  int open_outputs = 2;
  // A child may exit without reading its input; write must then fail with EPIPE instead of killing
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  while (open_outputs > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char chunk[65536];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_outputs;
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(fds[2].fd, run.input.data() + written, run.input.size() - written);
      if (n > 0)
        written += static_cast<size_t>(n);
      // An error ends the feeding too and drops the remaining input.
      if (n <= 0 || written == run.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> in_private_run(const std::vector<std::string>& argv) {
  // Probed once per process, and not at all without root.
  static const bool possible =
      geteuid() == 0 && system("unshare --mount true > /dev/null 2>&1") == 0;
  if (!possible)
    return argv;
  // The last "sh" becomes $0, so argv arrives intact as "$@". exec replaces the shell, so the exit
  // status is the program's own.
  std::vector<std::string> wrapped = {"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$@\"",
                                      "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vel.XXXXXX";
  // mkdtemp fills in the X's in place, so path_ can be set only afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes symbolic links without following them.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

capture_fd::capture_fd(int fd) : fd_(fd), file_(tmpfile()) {
  if (file_ == nullptr)
    throw std::runtime_error("tmpfile failed");
  // Text buffered earlier must still reach the original descriptor.
  fflush(nullptr);
  saved_ = dup(fd_);
  dup2(fileno(file_), fd_);
}

capture_fd::~capture_fd() {
  finish();
  fclose(file_);
}

// saved_ is -1 once the descriptor is back, so a later call, such as the destructor's, only
// rereads the file.
std::string capture_fd::finish() {
  if (saved_ >= 0) {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  std::string text;
  rewind(file_);
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0)
    text.append(chunk, n);
  return text;
}

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
      throw std::runtime_error("cannot write " + path);
    f << content;
  }
  // Runs after the stream has closed, and sets the mode regardless of the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat also counts a dangling symbolic link as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string build_path(const std::string& relative) {
  const char* dir = getenv("VEL_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/" + relative;
}

std::string source_path(const std::string& relative) {
  const char* dir = getenv("VEL_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

}  // namespace testing_support
