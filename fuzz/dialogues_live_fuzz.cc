// The two dialogues against a utility that never ends its output: it answers every command
// line with its echo, fuzzer-chosen output and its prompt, then waits at that prompt. Both
// dialogues must come back for "quit" whatever the output said, within a bounded number of
// reads.
//
// The fake utility keeps the one promise of its contract that the reader depends on: the
// prompt starts an output line, except after the programming's marker line, where it may
// follow the progress characters directly. It may put the marker's text anywhere in a line
// and save a backup of the size asked for or one byte short; the firmware dialogue may call a
// programming successful only when a line of its output began with the marker, and a backup
// good only when it holds every byte asked for. It runs inside the dialogue's own reads (the
// binary is linked with --wrap=read and --wrap=ppoll): a wait for or a read of an empty
// reply pipe first lets the utility take the commands written so far and write the next
// chunk of its answers. When it has nothing to write and no command to take, it waits at its
// prompt while the dialogue waits for output without a bound: that wait would never end, so
// the input is a failure found at once. A wait bounded by the settle time, with nothing more
// to write, ends at once as the settle time would: the utility writes every chunk well within
// it. The flash read back after a programming is the image (or one byte short).
//
// Each input runs twice, with the fuzzer's cutting of the output into writes and with every
// answer in one write; the printed output, the messages and the result must be the same,
// and the two runs must leave no descriptor open.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/dialogue_settings.h"
#include "fuzz/fuzz_input.h"
#include "nicmaint/coreutil/diagnostics.h"
#include "nicmaint/coreutil/flash.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/new_image.h"
#include "nicmaint/settings.h"

extern "C" ssize_t __real_read(int fd, void* buf, size_t n);
extern "C" int __real_ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                            const sigset_t* mask);

namespace {

constexpr char prompt[] = "1:>";
constexpr char marker[] = "Restoring original Serial Number:";
// More than either dialogue ever writes: "dir", "sedump", "seprg", or "errctrl" and a
// "loop" for each of the eight tests, and "quit".
constexpr int most_commands = 16;

// Where a failure is told: standard error, or while a run's output is captured, the
// standard error it replaced.
int failure_fd = 2;

[[noreturn]] void fail(const char* why) {
  dprintf(failure_fd, "dialogues_live: %s\n", why);
  abort();
}

size_t unread(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0)
    fail("FIONREAD failed");
  return static_cast<size_t>(n);
}

// Whether some line of the output (at its start or after a newline) begins with the marker.
bool has_marker_line(const std::string& output) {
  for (size_t at = 0; at < output.size(); ++at) {
    if ((at == 0 || output[at - 1] == '\n') && output.compare(at, sizeof marker - 1, marker) == 0)
      return true;
  }
  return false;
}

class live_utility {
 public:
  live_utility(fuzz_input& in, int command_fd, int reply_fd, int reply_out, bool whole)
      : in_(in), command_fd_(command_fd), reply_fd_(reply_fd), reply_out_(reply_out) {
    chunk_seed_ = in_.byte();
    if (whole)
      chunk_seed_ = 0;
  }
  ~live_utility() {
    if (reply_out_ >= 0)
      close(reply_out_);
  }
  live_utility(const live_utility&) = delete;
  live_utility& operator=(const live_utility&) = delete;

  int reply_fd() const { return reply_fd_; }
  int reads() const { return reads_; }
  bool programmed_with_marker_line() const { return programmed_with_marker_line_; }
  long backup_size_asked() const { return backup_size_asked_; }

  // Called before every read of the reply pipe, and before every wait for it: the output
  // the dialogue waits for is written then.
  void before_read() {
    ++reads_;
    if (reads_ > read_bound_)
      fail("more reads than the output has bytes");
    before_wait();
  }

  // Returns false when a wait bounded by the settle time is to end at once: nothing is
  // there and nothing more comes.
  bool before_wait(bool settling = false) {
    if (unread(reply_fd_) > 0)
      return true;
    if (pending_.empty())
      take_commands();
    if (pending_.empty()) {
      if (ended_) {
        // After "quit" the utility ends: the read meets the end of the output.
        if (reply_out_ >= 0)
          close(reply_out_);
        reply_out_ = -1;
        return true;
      }
      if (settling)
        return false;
      fail("the dialogue waits for output while the utility waits at its prompt");
    }
    write_chunk();
    return true;
  }
  bool read_back_whole() const { return read_back_whole_; }

 private:
  void take_commands() {
    const size_t n = unread(command_fd_);
    if (n > 0) {
      std::string bytes(n, '\0');
      if (__real_read(command_fd_, bytes.data(), n) != static_cast<ssize_t>(n))
        fail("short read of the command pipe");
      commands_ += bytes;
    }
    size_t end;
    while (!ended_ && (end = commands_.find('\n')) != std::string::npos) {
      std::string line = commands_.substr(0, end);
      commands_.erase(0, end + 1);
      // The answer to an overwrite question comes before the next command line.
      if (after_dump_ && !line.empty() && line[0] == 'y')
        line.erase(0, 1);
      answer(line);
    }
  }

  // The echo, the chosen output, then the prompt at the start of a line, or right after the
  // progress when the programming's output has its marker line.
  void answer(const std::string& line) {
    if (++commands_seen_ > most_commands)
      fail("the dialogue writes commands without end");
    after_dump_ = line.compare(0, 6, "sedump") == 0;
    if (line == "quit") {
      pending_ += line + "\n";
      ended_ = true;
      return;
    }
    const uint8_t flags = in_.byte();
    const size_t length = (static_cast<size_t>(in_.byte()) << 8 | in_.byte()) % 4096;
    std::string output;
    while (output.size() < length && in_.rest_size() > 0)
      output += static_cast<char>(in_.byte());
    // The marker's text at a chosen place: the start of a line or anywhere inside one.
    if ((flags & 8) != 0) {
      const size_t at = output.empty() ? 0 : in_.byte() % (output.size() + 1);
      output.insert(at, marker);
    }
    // Asked for a backup, the utility may save one, so that the programming follows it: of
    // the size asked for, or one byte short as after a read error.
    if (after_dump_ && (flags & 2) != 0)
      save_backup(line, (flags & 4) != 0);
    if (line.compare(0, 5, "seprg") == 0)
      read_back_whole_ = false;
    pending_ += line + "\n" + output;
    const bool programming = line.compare(0, 5, "seprg") == 0;
    if (programming)
      programmed_with_marker_line_ = has_marker_line(output);
    const bool may_follow = programming && programmed_with_marker_line_;
    if (!output.empty() && output.back() != '\n' && !((flags & 1) != 0 && may_follow))
      pending_ += "\n";
    pending_ += prompt;
    read_bound_ += static_cast<int>(line.size() + output.size()) + 8;
  }

  // "sedump -lSIZE PATH": the backup, or after a programming the read-back, which holds
  // the image.
  void save_backup(const std::string& line, bool short_by_one) {
    const long size = strtol(line.c_str() + 9, nullptr, 10);
    const std::string path = line.substr(line.rfind(' ') + 1);
    const bool read_back = path != tool_settings.old_fw_path;
    if (!read_back)
      backup_size_asked_ = size;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return;
    const long length = short_by_one && size > 0 ? size - 1 : size;
    if (read_back) {
      const std::vector<unsigned char>& image = new_image_bytes();
      const size_t n =
          static_cast<size_t>(length) < image.size() ? static_cast<size_t>(length) : image.size();
      if (write(fd, image.data(), n) != static_cast<ssize_t>(n))
        fail("cannot write the read-back");
      read_back_whole_ = n == image.size();
    } else if (ftruncate(fd, length) != 0) {
      fail("cannot size the backup");
    }
    close(fd);
  }

  void write_chunk() {
    state_ = state_ * 1103515245u + 12345u;
    size_t chunk = chunk_seed_ == 0 ? pending_.size() : 1 + (state_ >> 16) % (chunk_seed_ * 8u);
    if (chunk > pending_.size())
      chunk = pending_.size();
    // The pipe is empty and a chunk is far below its capacity: the write is whole.
    if (write(reply_out_, pending_.data(), chunk) != static_cast<ssize_t>(chunk))
      fail("short write to the reply pipe");
    pending_.erase(0, chunk);
  }

  fuzz_input& in_;
  int command_fd_;
  int reply_fd_;
  int reply_out_;
  uint8_t chunk_seed_ = 0;
  unsigned state_ = 0;
  std::string commands_;
  std::string pending_;
  int commands_seen_ = 0;
  bool after_dump_ = false;
  bool programmed_with_marker_line_ = false;
  bool read_back_whole_ = false;
  long backup_size_asked_ = -1;
  bool ended_ = false;
  int reads_ = 0;
  // Every read returns at least one byte, so there can be no more reads than bytes written.
  int read_bound_ = 8;
};

live_utility* current = nullptr;

}  // namespace

extern "C" int __wrap_ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                            const sigset_t* mask) {
  if (current != nullptr && n == 1 && fds[0].fd == current->reply_fd()) {
    // A wait no longer than the settle time is the reader making sure nothing follows.
    const bool settling = timeout != nullptr &&
                          timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000 <= prompt_settle_ms;
    if (!current->before_wait(settling))
      return 0;
  }
  return __real_ppoll(fds, n, timeout, mask);
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (current != nullptr && fd == current->reply_fd())
    current->before_read();
  return __real_read(fd, buf, n);
}

// A folder of its own for the backup file, made once per process and removed at its exit.
char backup_folder[] = "/tmp/dialogues_live.XXXXXX";

void remove_backup_folder() {
  unlink((std::string(backup_folder) + "/new.img").c_str());
  unlink((std::string(backup_folder) + "/backup.img").c_str());
  unlink((std::string(backup_folder) + "/backup.img.partial").c_str());
  rmdir(backup_folder);
}

const std::string& backup_path() {
  static const std::string path = [] {
    if (mkdtemp(backup_folder) == nullptr)
      abort();
    atexit(remove_backup_folder);
    // The image that a programming names: small enough for any flash of a listing with
    // entries, too big for one without.
    const std::string image = std::string(backup_folder) + "/new.img";
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "IMAGE", 5) != 5)
      abort();
    close(fd);
    return std::string(backup_folder) + "/backup.img";
  }();
  return path;
}

static std::string image_path() {
  return std::string(backup_folder) + "/new.img";
}

// The number of descriptors open in this process, as /proc/self/fd lists them (less the
// one that reads the listing).
int open_descriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr)
    fail("cannot list /proc/self/fd");
  int count = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(folder);
  return count - 1;
}

// Standard output and error of one run, kept in memory files.
class captured_output {
 public:
  captured_output() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      saved_[i] = dup(i + 1);
      files_[i] = memfd_create("dialogue", MFD_CLOEXEC);
      if (saved_[i] < 0 || files_[i] < 0 || dup2(files_[i], i + 1) < 0)
        fail("cannot capture the output");
    }
    failure_fd = saved_[1];
  }
  ~captured_output() {
    restore();
    for (const int fd : files_)
      close(fd);
  }
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;

  // Ends the capture; returns what was written to standard output and error, in one text.
  std::string taken() {
    restore();
    std::string all;
    for (int i = 0; i < 2; ++i) {
      char chunk[4096];
      ssize_t n;
      lseek(files_[i], 0, SEEK_SET);
      while ((n = read(files_[i], chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(n));
      all += i == 0 ? "\n--- messages ---\n" : "";
    }
    return all;
  }

 private:
  void restore() {
    if (restored_)
      return;
    restored_ = true;
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
    }
    failure_fd = 2;
  }
  int saved_[2] = {-1, -1};
  int files_[2] = {-1, -1};
  bool restored_ = false;
};

// One run of the dialogue against the input's utility. Returns the printed output and the
// messages, with the result.
static std::string run_once(const uint8_t* data, size_t size, bool whole) {
  fuzz_input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t tests = in.byte();

  reset_reply_reader();
  // A backup left by the input before would be taken for this one's.
  unlink(backup_path().c_str());
  unlink((backup_path() + ".partial").c_str());
  const bool diagnostics =
      choose_dialogue_settings(mode, tests, backup_path().c_str(), image_path().c_str());

  signal(SIGPIPE, SIG_IGN);
  int command_pipe[2];
  int reply_pipe[2];
  if (pipe2(command_pipe, O_CLOEXEC) != 0 || pipe2(reply_pipe, O_CLOEXEC) != 0)
    abort();
  std::string shown;
  int result = 0;
  {
    live_utility utility(in, command_pipe[0], reply_pipe[0], reply_pipe[1], whole);
    captured_output output;
    current = &utility;
    result = diagnostics ? run_diagnostics(command_pipe[1], reply_pipe[0], prompt)
                         : run_flash(command_pipe[1], reply_pipe[0], prompt);
    shown = output.taken();
    if (result != 0 && result != -1)
      abort();
    if (!diagnostics && result == 0 && is_set(tool_settings.new_fw_path) &&
        !utility.programmed_with_marker_line())
      fail("a programming was called successful without a line that began with the marker");
    if (!diagnostics && result == 0 && is_set(tool_settings.new_fw_path) &&
        !utility.read_back_whole())
      fail("a programming was called successful without a read-back that holds the image");
    if (!diagnostics && result == 0 && is_set(tool_settings.old_fw_path)) {
      struct stat saved {};
      if (stat(backup_path().c_str(), &saved) != 0 || saved.st_size != utility.backup_size_asked())
        fail("a backup that is not the whole image was taken for one");
    }
    // What run_core_utility does next: "quit", and one more unit.
    if (write(command_pipe[1], "quit\n", 5) != 5)
      abort();
    char unit[2048 + 1];
    read_reply(reply_pipe[0], unit, 2048, prompt);
    current = nullptr;
  }
  for (const int fd : {command_pipe[0], command_pipe[1], reply_pipe[0]})
    close(fd);
  return shown + "\n--- result " + std::to_string(result) + " ---\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A descriptor left open by a run, the dialogue's or this harness's, is found at the input
  // that leaves it, not thousands of inputs later when an open fails for want of one.
  const int open_before = open_descriptors();
  const std::string cut = run_once(data, size, false);
  const std::string whole = run_once(data, size, true);
  if (open_descriptors() != open_before)
    fail("a run left descriptors open");
  if (cut != whole) {
    fprintf(stderr, "--- cut into writes ---\n%s--- in one write each ---\n%s", cut.c_str(),
            whole.c_str());
    fail("the output or the result depends on how the utility's output was cut into writes");
  }
  return 0;
}
