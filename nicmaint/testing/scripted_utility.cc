/*
 * Forks a child that plays a script over two pipes while the parent runs the dialogue under test
 * with its standard output and error sent to files. A third pipe lets a watcher thread release a
 * script that stands at a hold. The child keeps its record in memory and writes it to a file only
 * at its end, so run_dialogue first closes its pipe ends, then waits for the child, then reads
 * that file. capture_output uses the same redirection without a child.
 */
#include "nicmaint/testing/scripted_utility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "nicmaint/coreutil/reader.h"
#include "nicmaint/settings.h"
#include "tests/support/process.h"

namespace scripted {

// The slot in test_table is the bit number: a name in slot 3 gives 1u << 3 = 8. An unknown name
// fails the test and gives 0, no bit at all.
uint32_t bit_of(const std::string& test_name) {
  for (int slot = 0; slot < test_slots; ++slot) {
    if (test_name == test_table[slot])
      return 1u << slot;
  }
  ADD_FAILURE() << "no test " << test_name;
  return 0;
}

namespace {

// A pipe may take only part of a long text, so the loop goes on from done. An error ends it
// without a report, also when the reader is gone, since run_dialogue ignores SIGPIPE before the
// fork.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Reads up to count bytes (fewer only at end of file) and adds them to the record.
void read_into(int fd, size_t count, std::string& record) {
  char buffer[4096];
  while (count > 0) {
    const ssize_t n = read(fd, buffer, count < sizeof buffer ? count : sizeof buffer);
    if (n <= 0)
      return;
    record.append(buffer, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
}

// The utility's side; never returns.
[[noreturn]] void play(const script& steps, int command_in, int reply_out, int release_in,
                       const std::string& record_path) {
  // A dialogue that waits for something the script never sends must not hang the test.
  alarm(30);
  std::string record;
  for (const action& step : steps) {
    switch (step.what) {
      case action::kind::await:
        read_into(command_in, step.text.size(), record);
        break;
      case action::kind::say:
        if (reply_out >= 0)
          write_all(reply_out, step.text);
        break;
      case action::kind::hold: {
        char byte;
        // The parent's closing of the release pipe ends this wait too, so a script that was never
        // released still goes on once the dialogue has returned.
        ssize_t ignored = read(release_in, &byte, 1);
        (void)ignored;
        break;
      }
      case action::kind::quiet: {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // FIONREAD counts the bytes without taking them, so a later step still records them after
        // the note.
        int unread = 0;
        if (ioctl(command_in, FIONREAD, &unread) == 0 && unread > 0)
          record += "<early: " + std::to_string(unread) + " bytes>";
        break;
      }
      case action::kind::dump: {
        const int fd = open(step.text.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
          const int ignored = ftruncate(fd, static_cast<off_t>(step.size));
          (void)ignored;
          close(fd);
        }
        break;
      }
      case action::kind::hang_up:
        if (reply_out >= 0)
          close(reply_out);
        reply_out = -1;
        break;
      case action::kind::pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
        break;
      // Splits the line at its last space: "sedump -l4 /tmp/d/f" is recorded as "sedump -l4
      // READ_BACK" and step.text is saved in /tmp/d/f. The echo goes out without its newline, so
      // step.more has to begin with one where the reply needs it.
      case action::kind::read_back: {
        std::string line;
        char byte = 0;
        while (read(command_in, &byte, 1) == 1 && byte != '\n')
          line += byte;
        const size_t blank = line.rfind(' ');
        const std::string path = blank == std::string::npos ? "" : line.substr(blank + 1);
        record +=
            line.substr(0, blank == std::string::npos ? line.size() : blank + 1) + "READ_BACK\n";
        if (!path.empty()) {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (fd >= 0) {
            write_all(fd, step.text);
            close(fd);
          }
        }
        std::string output = step.more;
        // The search resumes behind the inserted path, so a path that holds READ_BACK itself is
        // not replaced again.
        for (size_t at = output.find("READ_BACK"); at != std::string::npos;
             at = output.find("READ_BACK", at + path.size()))
          output.replace(at, 9, path);
        if (reply_out >= 0)
          write_all(reply_out, line + output);
        break;
      }
    }
  }
  // Waiting at the prompt: whatever else comes is recorded until the dialogue closes.
  read_into(command_in, static_cast<size_t>(-1), record);
  // Written only here, so a script that the alarm kills leaves no file, and run_dialogue reports
  // it as unfinished.
  const int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    write_all(fd, record);
    close(fd);
  }
  _exit(0);
}

// Points a standard descriptor at a file for the length of the dialogue.
class redirect {
 public:
  // Changes the descriptor underneath stdio, so callers flush before it is made and again before
  // it is destroyed, or text ends up on the wrong side.
  redirect(int target, const std::string& path) : target_(target), saved_(dup(target)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, target_);
    close(fd);
  }
  ~redirect() {
    dup2(saved_, target_);
    close(saved_);
  }
  redirect(const redirect&) = delete;
  redirect& operator=(const redirect&) = delete;

 private:
  int target_;
  int saved_;
};

}  // namespace

std::string live_view::output_so_far() const {
  return testing_support::read_file(out_path);
}

bool live_view::wait_for_output(const std::string& text) const {
  for (int i = 0; i < 500; ++i) {
    if (output_so_far().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int live_view::unread_reply_bytes() const {
  int n = -1;
  ioctl(reply_fd, FIONREAD, &n);
  return n;
}

// A byte written before the script reaches its hold waits in the pipe, so either may come first.
void live_view::release() const {
  ssize_t ignored = write(release_fd, "r", 1);
  (void)ignored;
}

outcome run_dialogue(const script& steps, dialogue_fn dialogue, const char* prompt,
                     const std::function<void(const live_view&)>& watcher) {
  // Writes to a utility that has gone away must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  reset_reply_reader();
  testing_support::temp_dir dir;
  outcome got;

  int command_pipe[2];
  int reply_pipe[2];
  int release_pipe[2];
  if (pipe(command_pipe) != 0 || pipe(reply_pipe) != 0 || pipe(release_pipe) != 0) {
    got.result = 99;
    return got;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    // A copy of the write end left open here would keep the child from ever meeting the end of the
    // commands.
    close(command_pipe[1]);
    close(reply_pipe[0]);
    close(release_pipe[1]);
    play(steps, command_pipe[0], reply_pipe[1], release_pipe[0], dir.file("commands"));
  }
  // With the parent's copies closed, hang_up gives the dialogue end of data, and writing to a
  // utility that has ended fails.
  close(command_pipe[0]);
  close(reply_pipe[1]);
  close(release_pipe[0]);

  live_view view{dir.file("out"), reply_pipe[0], release_pipe[1]};
  {
    redirect out(1, view.out_path);
    redirect err(2, dir.file("err"));
    std::thread watching;
    if (watcher)
      watching = std::thread(watcher, std::cref(view));
    got.result = dialogue(command_pipe[1], reply_pipe[0], prompt);
    fflush(stdout);
    fflush(stderr);
    // Joined inside the block, because the watcher uses view and its descriptors, which are closed
    // below.
    if (watching.joinable())
      watching.join();
  }
  close(command_pipe[1]);
  close(release_pipe[1]);
  close(reply_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);

  got.out = testing_support::read_file(view.out_path);
  got.err = testing_support::read_file(dir.file("err"));
  if (testing_support::file_exists(dir.file("commands")))
    got.commands = testing_support::read_file(dir.file("commands"));
  else
    got.commands = "<the scripted utility did not finish>";
  return got;
}

outcome capture_output(const std::function<int()>& call) {
  testing_support::temp_dir dir;
  outcome got;
  fflush(stdout);
  fflush(stderr);
  {
    redirect out(1, dir.file("out"));
    redirect err(2, dir.file("err"));
    got.result = call();
    fflush(stdout);
    fflush(stderr);
  }
  // Read after the block, when the output is flushed and both descriptors are back in place.
  got.out = testing_support::read_file(dir.file("out"));
  got.err = testing_support::read_file(dir.file("err"));
  return got;
}

}  // namespace scripted
