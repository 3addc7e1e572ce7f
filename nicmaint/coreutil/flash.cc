#include "nicmaint/coreutil/flash.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nicmaint/coreutil/conversation.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/interruption.h"
#include "nicmaint/new_image.h"
#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"
#include "nicmaint/shutdown_inhibit.h"

namespace {

// Columns of a directory entry: name, the two hexadecimal numbers, the version text.
constexpr size_t name_column = 6;
constexpr size_t numbers_column = 30;
constexpr size_t text_column = 60;

// The image size doubles in 32 bits, so an image of 2 GB is the largest it can reach.
constexpr uint64_t largest_image = uint64_t{1} << 31;

// The utility ends the output of "seprg" with characters after this text, on its line and
// after it.
constexpr char serial_marker[] = "Restoring original Serial Number:";
constexpr int marker_length = sizeof serial_marker - 1;

// A backup of the wrong size is kept under its name with this added.
constexpr char partial_suffix[] = ".partial";

// From the write of "sedump" until the utility is back at its prompt after it.
bool backup_under_way = false;

// The backup file that this run made, exclusively, right before "sedump"; -1 when none.
int backup_fd = -1;

bool is_backup_file(const struct stat& status) {
  struct stat own {};
  return backup_fd >= 0 && fstat(backup_fd, &own) == 0 && own.st_dev == status.st_dev &&
         own.st_ino == status.st_ino;
}

// Whether the path stands for the file this run made, not a link or another file put there.
bool path_is_backup_file(const char* path) {
  struct stat status {};
  return lstat(path, &status) == 0 && S_ISREG(status.st_mode) && is_backup_file(status);
}

// A file that only root can read or write, made where nothing stood: whoever could put a
// link or a file of their own at the path can neither have the flash written through it
// nor read the backup.
bool make_backup_file(const char* path) {
  backup_fd =
      open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (backup_fd >= 0) {
    fchmod(backup_fd, 0600);
    return true;
  }
  if (is_set(tool_settings.new_fw_path))
    emit_msg("The backup file %s cannot be made (%s); nothing is saved or programmed.\n", path,
             strerror(errno));
  else
    emit_msg("The backup file %s cannot be made (%s); nothing is saved.\n", path, strerror(errno));
  return false;
}

void close_backup_file() {
  if (backup_fd >= 0)
    close(backup_fd);
  backup_fd = -1;
}

// The utility's text as the terminal is to show it: a control character (an escape
// sequence could retitle or clear the terminal) is shown as a backslash and three octal
// digits, as ls -b shows it; only the newline that ends the unit is passed on.
void show_text(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool line_end = byte == '\n' && i + 1 == length;
    if ((byte < 0x20 || byte == 0x7f) && !line_end)
      printf("\\%03o", byte);
    else
      putchar(byte);
  }
}

void show_text(const char* text) {
  show_text(text, strlen(text));
}
flash_outcome outcome;

// The name at columns 6 to 14 in a field of 9, then the text from column 60; a column at or
// beyond the end of the unit counts as empty.
void print_columns(const char* unit) {
  const size_t length = strlen(unit);
  const size_t name_length = length > name_column ? std::min<size_t>(length - name_column, 9) : 0;
  printf("    %*s", static_cast<int>(9 - name_length), "");
  show_text(unit + std::min(length, name_column), name_length);
  show_text(length > text_column ? unit + text_column : "");
}

// The end of the entry's area, computed without wrapping so that an end beyond 32 bits
// cannot pass for a small one.
uint64_t entry_end(const char* unit) {
  if (strlen(unit) <= numbers_column)
    return 0;
  uint64_t start = 0;
  uint64_t length = 0;
  if (!read_two_hex(unit + numbers_column, start, length))
    return 0;
  const uint64_t end = start + length;
  return end < start ? UINT64_MAX : end;
}

// The smallest power of two that is at least the largest end, and at least 1. Bounded for
// any end; only ends up to the largest image give the size itself.
uint32_t image_size_for(uint64_t largest_end) {
  uint64_t size = 1;
  while (size < largest_end && size < largest_image)
    size *= 2;
  return static_cast<uint32_t>(size);
}

// The utility is back at its prompt where the listing's headings were to come.
bool listing_cut_short() {
  fflush(stdout);
  emit_msg(
      "The core flash utility came back to its prompt without listing the firmware directory.\n");
  return false;
}

// Lists the flash directory and gives the greatest end of its entries. Returns false when the
// utility came back to its prompt before both headings, so that no listing follows.
bool list_firmware(int cmd_fd, int reply_fd, const char* prompt, char* unit, bool& ended,
                   uint64_t& largest_end) {
  send_command(cmd_fd, "dir\n");
  drop_echo(reply_fd, "dir\n");

  read_reply(reply_fd, unit, reply_max, prompt);
  if (strcmp(unit, prompt) == 0)
    return listing_cut_short();
  show_text(unit);
  // The headings are shown once both have come: an answer too short for a listing, such as
  // one error line and the prompt, is then shown as the utility wrote it.
  char first_heading[reply_buffer_size];
  read_reply(reply_fd, first_heading, reply_max, prompt);
  if (strcmp(first_heading, prompt) == 0)
    return listing_cut_short();
  read_reply(reply_fd, unit, reply_max, prompt);
  if (strcmp(unit, prompt) == 0) {
    show_text(first_heading);
    return listing_cut_short();
  }
  fputs("Firmware versions:\n\n", stdout);
  report_listing_begun();
  print_columns(first_heading);
  print_columns(unit);

  largest_end = 0;
  read_reply(reply_fd, unit, reply_max, prompt);
  while (strcmp(unit, prompt) != 0) {
    print_columns(unit);
    report_listing_entry(unit);
    const uint64_t end = entry_end(unit);
    if (end > largest_end)
      largest_end = end;
    if (read_reply(reply_fd, unit, reply_max, prompt) < 1) {
      // A run that stops now says so once, at its end.
      if (!stopping())
        emit_msg("An unexpected error encountered when running the core flash utility.\n");
      ended = true;
      break;
    }
  }
  fflush(stdout);
  return true;
}

// A utility that met a read error halfway may still come back to its prompt: only a file of
// exactly the size asked for is a backup. Anything else is kept for a look under a name that
// says it is partial, so that it is never taken for a backup (the earlier one is at .bak).
// Puts a backup that is not whole aside under its name with ".partial" added, so that the
// next run with the same -o never moves it over the earlier backup. Returns the name it is
// kept under.
const char* put_aside(const char* path, char (&partial)[text_buffer_size + sizeof partial_suffix]) {
  snprintf(partial, sizeof partial, "%s%s", path, partial_suffix);
  return rename(path, partial) == 0 ? partial : path;
}

// Says where the backup made before this run is, when there is one.
void tell_earlier_backup(const char* path) {
  char earlier[text_buffer_size + sizeof ".bak"];
  snprintf(earlier, sizeof earlier, "%s.bak", path);
  struct stat status {};
  if (lstat(earlier, &status) == 0)
    emit_msg("The backup made before this run is still at %s.\n", earlier);
}

bool backup_is_whole(const char* path, const struct stat& saved, uint32_t image_size) {
  if (static_cast<uint64_t>(saved.st_size) == image_size)
    return true;
  char partial[text_buffer_size + sizeof partial_suffix];
  const char* kept_as = put_aside(path, partial);
  const auto size = static_cast<unsigned long long>(saved.st_size);
  const auto asked = static_cast<unsigned>(image_size);
  if (is_set(tool_settings.new_fw_path))
    emit_msg(
        "The firmware saved to file %s has %llu bytes instead of the %u asked for; it is kept "
        "as %s and nothing is programmed.\n",
        path, size, asked, kept_as);
  else
    emit_msg(
        "The firmware saved to file %s has %llu bytes instead of the %u asked for; it is kept "
        "as %s.\n",
        path, size, asked, kept_as);
  return false;
}

// The programming may be cut by a power loss, the very case the backup is for: its data
// and its name in the folder reach the disk before the flash is touched.
bool backup_is_on_disk(const char* path) {
  char folder[text_buffer_size];
  const char* failed_at = path;
  bool flushed = fsync(backup_fd) == 0;
  int error = errno;
  int fd = -1;
  if (flushed) {
    snprintf(folder, sizeof folder, "%s", path);
    failed_at = dirname(folder);
    fd = open(failed_at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    flushed = fd >= 0 && fsync(fd) == 0;
    error = errno;
    if (fd >= 0)
      close(fd);
  }
  if (flushed)
    return true;
  if (is_set(tool_settings.new_fw_path))
    emit_msg(
        "The firmware saved to file %s cannot be flushed to disk (%s: %s); nothing is "
        "programmed.\n",
        path, failed_at, strerror(error));
  else
    emit_msg("The firmware saved to file %s cannot be flushed to disk (%s: %s).\n", path, failed_at,
             strerror(error));
  // What did not reach the disk is no backup: it must not keep the name that the next run
  // moves over the earlier backup.
  char partial[text_buffer_size + sizeof partial_suffix];
  const char* kept_as = put_aside(path, partial);
  if (kept_as != path)
    emit_msg("What was saved is kept as %s.\n", kept_as);
  tell_earlier_backup(path);
  return false;
}

// The rest of a "sedump" after its echo: the utility asks before overwriting a file, and
// waits after the question; "y" answers it. Returns whether the prompt came back.
bool finish_dump(int cmd_fd, int reply_fd, const char* prompt, const char* question, char* unit) {
  read_reply_or(reply_fd, unit, reply_max, prompt, question);
  if (strcmp(unit, question) == 0) {
    // Yes only for the file made here.
    send_command(cmd_fd, path_is_backup_file(tool_settings.old_fw_path) ? "y" : "n");
    unit[0] = '\0';
  }
  return wait_for_prompt(reply_fd, unit, prompt);
}

// Saves image_size bytes of flash into old_fw_path. Returns false when the command cannot
// be built whole, which leaves the utility untouched, or when no file was saved.
bool save_firmware(int cmd_fd, int reply_fd, const char* prompt, uint32_t image_size, char* unit,
                   bool& ended) {
  const char* path = tool_settings.old_fw_path;
  char command[text_buffer_size];
  char question[text_buffer_size];
  const int command_length = snprintf(command, sizeof command, "sedump -l%u %s\n",
                                      static_cast<unsigned>(image_size), path);
  const int question_length = snprintf(question, sizeof question, "%s exists, overwrite?", path);
  if (command_length < 0 || command_length >= text_buffer_size || question_length < 0 ||
      question_length >= text_buffer_size) {
    emit_msg(
        "The backup file name is too long for the core flash utility; nothing is saved or "
        "programmed.\n");
    return false;
  }

  // The check and the write are one step: the signals are blocked outside the reader's wait.
  if (interruption_noted() != 0)
    return false;
  if (!make_backup_file(path))
    return false;
  printf("\nSaving %u KB firmware to file %s.\n", static_cast<unsigned>(image_size / 1024), path);
  backup_under_way = true;
  send_command(cmd_fd, command);
  drop_echo(reply_fd, command);

  if (!finish_dump(cmd_fd, reply_fd, prompt, question, unit)) {
    // Stopped: what the utility wrote so far is put aside once it has been ended.
    if (stopping())
      return false;
    emit_msg("An unexpected error encountered when getting firmware info.\n");
    ended = true;
    // Nothing is sent to a utility whose output has ended, and what it may have saved is no
    // backup: it must not keep the name that the next run moves over the earlier backup.
    backup_under_way = false;
    // The file made for the backup that nothing was written into goes again.
    struct stat own {};
    if (path_is_backup_file(path) && fstat(backup_fd, &own) == 0 && own.st_size == 0)
      unlink(path);
    close_backup_file();
    struct stat left {};
    if (lstat(path, &left) == 0) {
      char partial[text_buffer_size + sizeof partial_suffix];
      const char* kept_as = put_aside(path, partial);
      if (kept_as != path)
        emit_msg("What was saved of the backup is kept as %s.\n", kept_as);
      tell_earlier_backup(path);
    }
    return false;
  }
  backup_under_way = false;

  // What the utility wrote is judged through the descriptor of the file made here, and only
  // when the path still stands for it. The utility runs in our working directory for
  // firmware work: a relative path means the same.
  struct stat saved {};
  if (!path_is_backup_file(path) || fstat(backup_fd, &saved) != 0 ||
      (saved.st_uid != 0 && saved.st_uid != geteuid())) {
    if (is_set(tool_settings.new_fw_path))
      emit_msg("File %s is no longer the backup file made by this run; nothing is programmed.\n",
               path);
    else
      emit_msg("File %s is no longer the backup file made by this run.\n", path);
    close_backup_file();
    return false;
  }
  if (saved.st_size == 0) {
    unlink(path);
    close_backup_file();
    if (is_set(tool_settings.new_fw_path))
      emit_msg("No firmware was saved to file %s; nothing is programmed.\n", path);
    else
      emit_msg("No firmware was saved to file %s.\n", path);
    return false;
  }
  const bool kept = backup_is_whole(path, saved, image_size) && backup_is_on_disk(path);
  close_backup_file();
  if (kept)
    report_backup_saved(path);
  return kept;
}

// The recovery advice for a flash that may not hold the whole image.
void tell_how_to_recover() {
  if (is_set(tool_settings.old_fw_path))
    emit_msg("The flash as it was before this run is saved in %s.\n", tool_settings.old_fw_path);
  emit_msg(
      "The flash may hold a partial image: do not reboot the machine; program the image again "
      "with -n first.\n");
}

// The utility wrote nothing for the programming time limit: it is stopped instead of quit.
void report_hung_programming() {
  outcome.programming_hung = true;
  outcome.flash_may_be_partial = true;
  fflush(stdout);
  emit_msg(
      "The core flash utility wrote nothing for %d seconds while programming the flash; it is "
      "taken to be hung and is stopped.\n",
      programming_limit_s);
  tell_how_to_recover();
}

// The programming's output, up to the prompt after it. Returns true only when the marker
// line came and the prompt followed.
bool follow_programming(int reply_fd, const char* prompt, char* unit) {
  // Only a line that begins with the marker counts: the first output after the echo, or
  // what follows a newline. At such a start a unit is read no longer than the marker, so the
  // marker is found whatever follows it on its line: progress there, even the prompt, belongs
  // to the completion wait. Within a line the output is taken one character at a time, so no
  // text there passes for the marker. The reader delivers the prompt only where it stands
  // alone at the end of the output, wherever it is on its line.
  bool line_start = true;
  for (;;) {
    const int n = read_reply(reply_fd, unit, line_start ? marker_length : 1, prompt);
    if (n < 1) {
      if (output_timed_out()) {
        report_hung_programming();
        return false;
      }
      // On a line of its own, also when the progress stands mid-line.
      end_output_line();
      emit_msg("An unexpected error encountered when updateing firmware.\n");
      outcome.flash_may_be_partial = true;
      break;
    }
    if (strcmp(unit, prompt) == 0) {
      emit_msg(
          "The core flash utility came back to its prompt without restoring the original "
          "serial number; the firmware update did not complete.\n");
      outcome.flash_may_be_partial = true;
      return false;
    }
    fputs(unit, stdout);
    programming_output_shown(unit);
    if (line_start && begins_with(unit, serial_marker))
      break;
    // A carriage return or a NUL starts no line: a redrawn progress line is still one line.
    line_start = unit[n - 1] == '\n';
  }
  // The output ended before the marker: nothing more can come, and nothing is confirmed.
  if (output_timed_out() || outcome.flash_may_be_partial)
    return false;

  // After the marker the utility shows its progress without line ends, so it is passed on
  // one character at a time as it arrives; the prompt itself is not shown.
  read_reply(reply_fd, unit, 1, prompt);
  for (;;) {
    if (strcmp(unit, prompt) == 0)
      return true;
    fputs(unit, stdout);
    fflush(stdout);
    programming_output_shown(unit);
    if (read_reply(reply_fd, unit, 1, prompt) < 1) {
      if (output_timed_out()) {
        report_hung_programming();
        return false;
      }
      end_output_line();
      emit_msg("An unexpected error encountered when waiting for firmware update to complete.\n");
      outcome.flash_may_be_partial = true;
      return false;
    }
  }
}

// Programs new_fw_path and follows it until the utility is back at its prompt. Returns true
// only when the marker line came and the prompt followed.
bool program_firmware(int cmd_fd, int reply_fd, const char* prompt, char* unit) {
  char command[text_buffer_size];
  const int command_length =
      snprintf(command, sizeof command, "seprg %s\n", tool_settings.new_fw_path);
  if (command_length < 0 || command_length >= text_buffer_size) {
    emit_msg(
        "The firmware image name is too long for the core flash utility; nothing is "
        "programmed.\n");
    return false;
  }

  if (interruption_noted() != 0)
    return false;
  fputs("\nStart programming Velantis firmware...", stdout);
  // From the write of "seprg" to the prompt after it, interruptions are only noted, and a
  // utility that writes nothing at all for the time limit is taken to be hung.
  begin_programming();
  set_output_time_limit(programming_limit_s * 1000);
  outcome.programming_started = true;
  send_command(cmd_fd, command);
  report_programming_started();
  // Output that does not start with the echo belongs to something before "seprg" (a utility
  // out of step with the dialogue): a marker in it proves nothing about this programming.
  const bool echoed = drop_echo(reply_fd, command);
  const bool completed = follow_programming(reply_fd, prompt, unit);
  set_output_time_limit(0);
  end_programming();
  if (completed && !echoed) {
    emit_msg(
        "The core flash utility's output did not begin with the echo of the programming "
        "command, so the firmware update cannot be confirmed.\n");
    outcome.flash_may_be_partial = true;
  }
  return completed && echoed;
}

// The read-back lives in a folder of its own that only root can enter, made for the run and
// removed with it: nobody else can put, change or replace the file that is compared.
struct read_back_place {
  char folder[32] = "/tmp/nicmaint-verify.XXXXXX";
  char file[64] = {};
  bool made = false;

  read_back_place() {
    made = mkdtemp(folder) != nullptr;
    if (made)
      snprintf(file, sizeof file, "%s/flash.img", folder);
  }
  ~read_back_place() {
    if (!made)
      return;
    unlink(file);
    rmdir(folder);
  }
  read_back_place(const read_back_place&) = delete;
  read_back_place& operator=(const read_back_place&) = delete;
};

// Compares the saved read-back with the image. Returns the offset of the first byte that
// differs, image.size() when the file holds the whole image, or -1 with why in `why` when the
// file cannot be read or is short (its size then in `held`).
long long compare_read_back(const char* path, const std::vector<unsigned char>& image,
                            const char*& why, unsigned long long& held) {
  held = 0;
  why = nullptr;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "no file was saved";
    if (fd >= 0)
      close(fd);
    return -1;
  }
  unsigned char chunk[65536];
  size_t at = 0;
  long long differs = -1;
  while (at < image.size() && differs < 0) {
    const size_t want = image.size() - at < sizeof chunk ? image.size() - at : sizeof chunk;
    const ssize_t n = read(fd, chunk, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != image[at + static_cast<size_t>(i)]) {
        differs = static_cast<long long>(at) + i;
        break;
      }
    }
    at += static_cast<size_t>(n);
  }
  close(fd);
  if (differs >= 0)
    return differs;
  if (at < image.size()) {
    why = "short";
    held = at;
    return -1;
  }
  return static_cast<long long>(image.size());
}

// After the programming: the utility saves the image's size of flash into the private folder
// and the bytes are compared with the image as read at the start. Returns whether the flash
// holds the image; says why not, and how to recover, when it does not.
bool verify_flash(int cmd_fd, int reply_fd, const char* prompt, char* unit, bool& ended) {
  const std::vector<unsigned char>& image = new_image_bytes();
  const char* path = tool_settings.new_fw_path;
  outcome.verified = 0;
  const read_back_place place;
  if (!place.made) {
    emit_msg("The flash cannot be read back: no private folder can be made in /tmp (%s).\n",
             strerror(errno));
    outcome.flash_may_be_partial = true;
    tell_how_to_recover();
    return false;
  }
  char command[text_buffer_size];
  char question[text_buffer_size];
  snprintf(command, sizeof command, "sedump -l%zu %s\n", image.size(), place.file);
  snprintf(question, sizeof question, "%s exists, overwrite?", place.file);

  printf("\nReading the flash back to compare it with %s.\n", path);
  fflush(stdout);
  send_command(cmd_fd, command);
  drop_echo(reply_fd, command);
  if (!finish_dump(cmd_fd, reply_fd, prompt, question, unit)) {
    if (!stopping())
      emit_msg("An unexpected error encountered when reading the flash back.\n");
    ended = true;
    emit_msg("The flash could not be read back, so it is not known to hold the image %s.\n", path);
    outcome.flash_may_be_partial = true;
    tell_how_to_recover();
    return false;
  }

  const char* why = nullptr;
  unsigned long long held = 0;
  const long long result = compare_read_back(place.file, image, why, held);
  if (result < 0) {
    if (strcmp(why, "short") == 0)
      emit_msg(
          "The flash could not be read back (%llu of %zu bytes were saved), so it is not known "
          "to hold the image %s.\n",
          held, image.size(), path);
    else
      emit_msg("The flash could not be read back (%s), so it is not known to hold the image %s.\n",
               why, path);
  } else if (static_cast<size_t>(result) < image.size()) {
    emit_msg("The flash does not hold the image %s: it differs from it at byte %llu.\n", path,
             static_cast<unsigned long long>(result));
  } else {
    outcome.verified = 1;
    printf("The flash was read back and holds the image %s.\n", path);
    return true;
  }
  outcome.flash_may_be_partial = true;
  tell_how_to_recover();
  return false;
}

// The image must fit the flash that the listing describes, and be an image at all.
bool image_fits(uint64_t largest_end) {
  const std::vector<unsigned char>& image = new_image_bytes();
  const uint64_t flash_size =
      largest_end > largest_image ? largest_image : image_size_for(largest_end);
  if (!image.empty() && image.size() <= flash_size)
    return true;
  emit_msg(
      "The image %s has %llu bytes; the adapter's flash holds %llu. Nothing is saved or "
      "programmed.\n",
      tool_settings.new_fw_path, static_cast<unsigned long long>(image.size()),
      static_cast<unsigned long long>(flash_size));
  return false;
}

}  // namespace

// Two hexadecimal numbers as "%x%x" reads them. strtoull keeps a number too big for 32 bits
// visible (sscanf would be undefined there), so it can fail the size instead of wrapping.
bool read_two_hex(const char* text, uint64_t& start, uint64_t& length) {
  char* end = nullptr;
  start = strtoull(text, &end, 16);
  if (end == text)
    return false;
  const char* rest = end;
  length = strtoull(rest, &end, 16);
  return end != rest;
}

int programming_limit_s = default_programming_limit_s;

const flash_outcome& last_flash_outcome() {
  return outcome;
}

void reset_flash_outcome() {
  outcome = flash_outcome{};
}

int run_flash(int cmd_fd, int reply_fd, const char* prompt) {
  char unit[reply_buffer_size];
  outcome = flash_outcome{};
  // Output that ended early is reported where it is met, and no command follows it.
  bool ended = false;

  uint64_t largest_end = 0;
  if (!list_firmware(cmd_fd, reply_fd, prompt, unit, ended, largest_end) || ended)
    return -1;
  if (is_set(tool_settings.new_fw_path) && !image_fits(largest_end))
    return -1;
  report_image_size(image_size_for(largest_end));

  // Held off from before "sedump" or "seprg" to the prompt after the programming.
  const shutdown_hold hold(
      (is_set(tool_settings.old_fw_path) || is_set(tool_settings.new_fw_path)) &&
      interruption_noted() == 0);
  // An interruption lets a backup or a programming in progress finish; none starts after it.
  if (is_set(tool_settings.old_fw_path) && interruption_noted() == 0) {
    // Only the backup needs the image size: a listing or a programming goes on without it.
    if (largest_end > largest_image) {
      emit_msg(
          "The firmware entries end at byte %llu, beyond the largest image of 2 GB; nothing is "
          "saved or programmed.\n",
          static_cast<unsigned long long>(largest_end));
      return -1;
    }
    // Without the backup that was asked for, the flash is not overwritten either.
    if (!save_firmware(cmd_fd, reply_fd, prompt, image_size_for(largest_end), unit, ended))
      return -1;
  }

  if (!is_set(tool_settings.new_fw_path) || interruption_noted() != 0)
    return 0;
  const bool programmed = program_firmware(cmd_fd, reply_fd, prompt, unit);
  report_programming_ended(programmed);
  if (!programmed) {
    if (outcome.flash_may_be_partial && !outcome.programming_hung)
      tell_how_to_recover();
    return -1;
  }
  // The flash itself is the proof: the success line only once it has been read back.
  if (tool_settings.no_verify == 0) {
    const bool matches = verify_flash(cmd_fd, reply_fd, prompt, unit, ended);
    report_verified(matches);
    if (!matches)
      return -1;
  } else {
    fputs("\nThe flash was not read back (--no-verify).\n", stdout);
  }
  fputs("Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n",
        stdout);
  fflush(stdout);
  // The terminal may be gone: the outcome goes to the log (and standard error) before the run
  // says that it was interrupted.
  if (interruption_noted() != 0)
    emit_msg(
        "Velantis firmware has been upgraded successfully. Reboot the machine to take "
        "effect.\n");
  return 0;
}

void settle_stopped_backup() {
  if (!backup_under_way)
    return;
  backup_under_way = false;
  const char* path = tool_settings.old_fw_path;
  char partial[text_buffer_size + sizeof partial_suffix];
  snprintf(partial, sizeof partial, "%s%s", path, partial_suffix);
  // The empty file made for the backup goes again; only that file is ever renamed.
  struct stat own {};
  const bool nothing_saved = backup_fd >= 0 && fstat(backup_fd, &own) == 0 && own.st_size == 0;
  const bool is_ours = path_is_backup_file(path);
  if (is_ours && nothing_saved)
    unlink(path);
  close_backup_file();
  if (!is_ours || nothing_saved)
    emit_msg("The backup was stopped before anything was saved to %s.\n", path);
  else if (rename(path, partial) == 0)
    emit_msg("The backup was stopped; what was saved of it is kept as %s, not as %s.\n", partial,
             path);
  else
    emit_msg("The backup was stopped; what was saved of it at %s is not a whole backup.\n", path);
  tell_earlier_backup(path);
}
