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

#include "nicmaint/coreutil/conversation.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/interruption.h"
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

// The name at columns 6 to 14 in a field of 9, then the text from column 60; a column at or
// beyond the end of the unit counts as empty.
void print_columns(const char* unit) {
  const size_t length = strlen(unit);
  const size_t name_length = length > name_column ? std::min<size_t>(length - name_column, 9) : 0;
  printf("    %*s", static_cast<int>(9 - name_length), "");
  show_text(unit + std::min(length, name_column), name_length);
  show_text(length > text_column ? unit + text_column : "");
}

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
  print_columns(first_heading);
  print_columns(unit);

  largest_end = 0;
  read_reply(reply_fd, unit, reply_max, prompt);
  while (strcmp(unit, prompt) != 0) {
    print_columns(unit);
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
bool backup_is_whole(const char* path, const struct stat& saved, uint32_t image_size) {
  if (static_cast<uint64_t>(saved.st_size) == image_size)
    return true;
  char partial[text_buffer_size + sizeof partial_suffix];
  snprintf(partial, sizeof partial, "%s%s", path, partial_suffix);
  const char* kept_as = rename(path, partial) == 0 ? partial : path;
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
  if (!flushed && is_set(tool_settings.new_fw_path))
    emit_msg(
        "The firmware saved to file %s cannot be flushed to disk (%s: %s); nothing is "
        "programmed.\n",
        path, failed_at, strerror(error));
  else if (!flushed)
    emit_msg("The firmware saved to file %s cannot be flushed to disk (%s: %s).\n", path, failed_at,
             strerror(error));
  return flushed;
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

  // The utility asks before overwriting a file, and only right after the echo: yes only
  // for the file made here.
  read_reply(reply_fd, unit, reply_max, question);
  if (begins_with(unit, question))
    send_command(cmd_fd, path_is_backup_file(path) ? "y" : "n");
  if (!wait_for_prompt(reply_fd, unit, prompt)) {
    // Stopped: what the utility wrote so far is put aside once it has been ended.
    if (stopping())
      return false;
    emit_msg("An unexpected error encountered when getting firmware info.\n");
    ended = true;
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
  return kept;
}

// The programming's output, up to the prompt after it. Returns true only when the marker
// line came and the prompt followed.
bool follow_programming(int reply_fd, const char* prompt, char* unit) {
  // Only a line that begins with the marker counts: the first output after the echo, or
  // what follows a newline. At such a start a unit is read no longer than the marker, so the
  // marker is found whatever follows it on its line: progress there, even the prompt, belongs
  // to the completion wait. Within a line the output is taken one character at a time, so no
  // text there passes for the marker; the prompt text there counts only when nothing has
  // come after it (a utility that gave up mid-line waits there), so the wait never holds out
  // for a newline that does not come.
  bool marker_seen = false;
  bool line_start = true;
  for (;;) {
    const int n = read_reply(reply_fd, unit, line_start ? marker_length : 1, prompt);
    if (n < 1) {
      emit_msg("An unexpected error encountered when updateing firmware.\n");
      break;
    }
    if (strcmp(unit, prompt) == 0 && (line_start || carry_len == 0)) {
      emit_msg(
          "The core flash utility came back to its prompt without restoring the original "
          "serial number; the firmware update did not complete.\n");
      return false;
    }
    fputs(unit, stdout);
    programming_output_shown(unit);
    if (line_start && begins_with(unit, serial_marker)) {
      marker_seen = true;
      break;
    }
    // A carriage return or a NUL starts no line: a redrawn progress line is still one line.
    line_start = unit[n - 1] == '\n';
  }

  // After the marker the utility shows its progress without line ends, so it is passed on
  // one character at a time as it arrives; the prompt itself is not shown.
  bool completed = false;
  read_reply(reply_fd, unit, 1, prompt);
  for (;;) {
    if (strcmp(unit, prompt) == 0) {
      completed = true;
      break;
    }
    fputs(unit, stdout);
    fflush(stdout);
    programming_output_shown(unit);
    if (read_reply(reply_fd, unit, 1, prompt) < 1) {
      emit_msg("An unexpected error encountered when waiting for firmware update to complete.\n");
      break;
    }
  }
  return marker_seen && completed;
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
  // From the write of "seprg" to the prompt after it, interruptions are only noted.
  begin_programming();
  send_command(cmd_fd, command);
  // Output that does not start with the echo belongs to something before "seprg" (a utility
  // out of step with the dialogue): a marker in it proves nothing about this programming.
  const bool echoed = drop_echo(reply_fd, command);
  const bool completed = follow_programming(reply_fd, prompt, unit);
  end_programming();
  if (completed && !echoed)
    emit_msg(
        "The core flash utility's output did not begin with the echo of the programming "
        "command, so the firmware update cannot be confirmed.\n");
  return completed && echoed;
}

}  // namespace

int run_flash(int cmd_fd, int reply_fd, const char* prompt) {
  char unit[reply_buffer_size];
  // Output that ended early is reported where it is met; the later phases still run as
  // they would, but the run fails.
  bool ended = false;
  int result = 0;

  uint64_t largest_end = 0;
  if (!list_firmware(cmd_fd, reply_fd, prompt, unit, ended, largest_end))
    return -1;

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

  if (is_set(tool_settings.new_fw_path) && interruption_noted() == 0) {
    if (program_firmware(cmd_fd, reply_fd, prompt, unit)) {
      fputs(
          "Velantis firmware has been upgraded successfully. Reboot the machine to take "
          "effect.\n",
          stdout);
      fflush(stdout);
      // The terminal may be gone: the outcome goes to the log (and standard error) before
      // the run says that it was interrupted.
      if (interruption_noted() != 0)
        emit_msg(
            "Velantis firmware has been upgraded successfully. Reboot the machine to take "
            "effect.\n");
    } else {
      result = -1;
    }
  }
  return ended ? -1 : result;
}

void settle_stopped_backup() {
  if (!backup_under_way)
    return;
  backup_under_way = false;
  const char* path = tool_settings.old_fw_path;
  char partial[text_buffer_size + sizeof partial_suffix];
  snprintf(partial, sizeof partial, "%s%s", path, partial_suffix);
  struct stat status {};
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
  char earlier[text_buffer_size + sizeof ".bak"];
  snprintf(earlier, sizeof earlier, "%s.bak", path);
  if (lstat(earlier, &status) == 0)
    emit_msg("The backup made before this run is still at %s.\n", earlier);
}
