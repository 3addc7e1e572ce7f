/*
 * Carries the conversation over standard input and output and applies the scenario's disturbances
 * at named points. Prompts and floods go out through say, which ends the process once output
 * fails. Commands come in through read_line, one byte at a time, so the transcript holds exactly
 * what was consumed. The methods are const and keep their lasting effects in files, output or the
 * process itself.
 */
#include "sim/velcli/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velcli {

void session::say(std::string_view text) const {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0)
      _exit(0);  // nobody reads any more
    done += static_cast<size_t>(n);
  }
}

void session::prompt() const {
  const std::string text = std::to_string(device) + ":>";
  if (!plan.prompt_bytewise) {
    say(text);
    return;
  }
  for (const char c : text) {
    // Device 12 gives "12:>", so four writes with 5 ms after each.
    say(std::string_view(&c, 1));
    usleep(5000);
  }
}

void session::end_if(std::string_view point) const {
  if (plan.end_at == point)
    _exit(0);
}

void session::hang_if(std::string_view point) const {
  if (plan.hang_at != point)
    return;
  // Logged before the endless wait; a pace for this step must be named "hang", since that is the
  // point passed on.
  reach("hang", point);
  for (;;)
    pause();
}

void session::reach(std::string_view point, std::string_view detail) const {
  if (!plan.phase_log.empty()) {
    std::string line(point);
    if (!detail.empty()) {
      line += ' ';
      line += detail;
    }
    line += "\n";
    // Written and closed before the wait below, so a watcher of the log can react while the point
    // is still being held.
    const int fd = open(plan.phase_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      const ssize_t ignored = write(fd, line.data(), line.size());
      (void)ignored;
      close(fd);
    }
  }
  for (const paced_point& p : plan.paces) {
    if (p.point != point)
      continue;
    struct stat st;
    // Steps of 10 ms round up: 25 takes three sleeps. The resume file is checked before each, so
    // one already there means no wait.
    for (int waited = 0; waited < p.milliseconds; waited += 10) {
      if (!plan.resume_file.empty() && stat(plan.resume_file.c_str(), &st) == 0)
        break;
      usleep(10000);
    }
  }
  // As a real utility reports on standard error, ignoring whether anyone reads it.
  if (plan.stderr_at == point) {
    const std::string note = "velcli: passed " + std::string(point) + "\n";
    const ssize_t ignored = write(STDERR_FILENO, note.data(), note.size());
    (void)ignored;
  }
}

void session::flood_if(std::string_view point) const {
  if (plan.flood_at != point)
    return;
  for (int i = 0; i < plan.flood_lines; ++i)
    say(std::string(static_cast<size_t>(plan.flood_length), 'F') + "\n");
}

int session::read_byte() const {
  // Unsigned, so byte 0xFF returns 255 and can't be mistaken for the -1 at the end.
  unsigned char c = 0;
  if (read(STDIN_FILENO, &c, 1) != 1)
    return -1;
  if (!plan.transcript_path.empty()) {
    const int fd = open(plan.transcript_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      const ssize_t ignored = write(fd, &c, 1);
      (void)ignored;
      close(fd);
    }
  }
  return c;
}

bool session::read_line(std::string& line) const {
  line.clear();
  for (;;) {
    const int c = read_byte();
    // An unfinished last line stays in the caller's string although the result is false.
    if (c < 0)
      return false;
    if (c == '\n')
      return true;
    line += static_cast<char>(c);
  }
}

}  // namespace velcli
