#include "nicmaint/preflight.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nicmaint/interruption.h"
#include "nicmaint/log_file.h"
#include "nicmaint/new_image.h"
#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"
#include "nicmaint/trust.h"

namespace {

constexpr const char default_install_dir[] = "/opt/velnicutil";
constexpr const char core_utility_name[] = "velcli";

// Present in the environment counts, an empty value included.
bool is_in_environment(const char* name) {
  return getenv(name) != nullptr;
}

// Opened for reading and closed again at once. Non-blocking so that a FIFO cannot stall
// the checks; a directory opens but can never be read as a file, so it does not count.
bool can_read_file(const char* path, bool regular_only = false) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat status {};
  const bool usable = fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode) &&
                      (!regular_only || S_ISREG(status.st_mode));
  close(fd);
  return usable;
}

// Each core utility command is one line: a line feed in a path would start another
// command, and other control characters have no business there either.
bool has_control_character(const char* path) {
  for (const char* p = path; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7f)
      return true;
  }
  return false;
}

// The utility splits a command at blanks, so a name with a space would reach it as two
// words: the dump would go elsewhere, or nowhere. A tab counts as a control character.
bool has_blank(const char* path) {
  return strchr(path, ' ') != nullptr;
}

// A path that goes into a core utility command: no control character, no blank and short
// enough for the longest command it travels in. Returns false after reporting the problem.
bool is_command_safe(const char* path, int max_length) {
  if (has_control_character(path)) {
    emit_msg("File path %s contains a control character, which the core utility can not take.\n",
             path);
    return false;
  }
  if (has_blank(path)) {
    emit_msg("File path %s contains a blank, which the core utility can not take.\n", path);
    return false;
  }
  if (strlen(path) > static_cast<size_t>(max_length)) {
    emit_msg("File path %s is longer than %d characters, which the core utility can not take.\n",
             path, max_length);
    return false;
  }
  return true;
}

// A file that nicmaint runs or loads as root.
bool is_trusted_file(const char* path) {
  const trust_verdict verdict = check_trusted_file(path);
  if (!verdict.trusted())
    emit_msg("File %s cannot be trusted: %s.\n", path, verdict.reason);
  return verdict.trusted();
}

// A file that is written, or read once, in a folder where another user could put a link or
// a file of their own in its place. Sticky folders (/tmp) pass: there nobody else can
// rename or remove what root made.
bool is_in_trusted_folder(const char* path) {
  // A folder that is not there holds nothing yet; what needs the file reports it.
  char folder[text_buffer_size];
  snprintf(folder, sizeof folder, "%s", path);
  struct stat status {};
  if (stat(dirname(folder), &status) != 0 && errno == ENOENT)
    return true;
  const trust_verdict verdict = check_trusted_folder_of(path);
  if (!verdict.trusted())
    emit_msg("File %s is in a folder that root cannot trust: %s.\n", path, verdict.reason);
  return verdict.trusted();
}

struct file_id {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
};

file_id id_of(const struct stat& status) {
  return {true, status.st_dev, status.st_ino};
}

// What a name stands for now, links followed.
file_id id_of(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 ? id_of(status) : file_id{};
}

bool same_file(const file_id& a, const file_id& b) {
  return a.present && b.present && a.device == b.device && a.inode == b.inode;
}

// The -n image, opened once: a regular file that neither group nor others can write (its
// owner is the administrator's choice), read whole through the descriptor that was checked.
// Later steps compare the flash with these bytes, whatever becomes of the file.
bool take_new_image(const char* path, file_id& id) {
  keep_new_image_bytes({});
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0)
      close(fd);
    emit_msg("File %s is not readable.\n", path);
    return false;
  }
  id = id_of(status);
  bool taken = false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    emit_msg("File %s can be written by group or others; it is not programmed.\n", path);
  } else if (static_cast<unsigned long long>(status.st_size) > largest_new_image) {
    emit_msg("File %s has %llu bytes, more than the %llu of any firmware image.\n", path,
             static_cast<unsigned long long>(status.st_size),
             static_cast<unsigned long long>(largest_new_image));
  } else {
    // Read to its end, one byte beyond the bound at most: a file that grows meanwhile is
    // taken as far as it was read, or refused when it passes the bound.
    std::vector<unsigned char> bytes(static_cast<size_t>(status.st_size) + 1);
    size_t got = 0;
    for (;;) {
      if (got == bytes.size()) {
        if (bytes.size() > largest_new_image)
          break;
        bytes.resize(std::min(bytes.size() * 2, largest_new_image + 1));
      }
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        taken = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got > largest_new_image) {
      taken = false;
      emit_msg("File %s has more than the %llu bytes of any firmware image.\n", path,
               static_cast<unsigned long long>(largest_new_image));
    } else if (!taken) {
      emit_msg("File %s is not readable.\n", path);
    } else {
      bytes.resize(got);
      keep_new_image_bytes(std::move(bytes));
    }
  }
  close(fd);
  return taken;
}

// Files the -o path must not stand for: the image to program, directly or as the ".bak"
// that the old backup is about to replace, and the core utility. Compared as files, not as
// spellings.
bool is_old_firmware_apart(const char* path, const file_id& image, const char* utility_path) {
  const file_id old_file = id_of(path);
  char backup[text_buffer_size + sizeof ".bak"];
  snprintf(backup, sizeof backup, "%s.bak", path);
  if (same_file(old_file, image)) {
    emit_msg("The new firmware %s is the file %s that the flash is saved to.\n",
             tool_settings.new_fw_path, path);
    return false;
  }
  if (same_file(id_of(backup), image)) {
    emit_msg("The new firmware %s is the file %s that the old backup is moved to.\n",
             tool_settings.new_fw_path, backup);
    return false;
  }
  if (same_file(old_file, id_of(utility_path))) {
    emit_msg("File %s is the core flash/diag utility.\n", path);
    return false;
  }
  return true;
}

// The -o file is moved aside to "<path>.bak" (an older backup is replaced). Something at
// the path that cannot be read as a file is left exactly as it is.
bool save_old_firmware() {
  const char* path = tool_settings.old_fw_path;
  // Refused before anything at the path is looked at, let alone moved.
  if (has_control_character(path) || has_blank(path))
    return is_command_safe(path, max_old_fw_path_length);

  struct stat status {};
  if (lstat(path, &status) != 0)
    return is_command_safe(path, max_old_fw_path_length);

  if (!can_read_file(path, true)) {
    emit_msg("File %s exists but cannot be read; it is left untouched and no backup is made.\n",
             path);
    return false;
  }
  // The backup name is tested first, so a path of 2044 to 2047 characters gets the
  // message that names the real limit of a backup path.
  char backup[text_buffer_size];
  if (snprintf(backup, sizeof backup, "%s.bak", path) > text_buffer_size - 1) {
    emit_msg("Maximum file path exceeds %s characters.\n", "2043");
    return false;
  }
  if (!is_command_safe(path, max_old_fw_path_length))
    return false;
  if (rename(path, backup) != 0) {
    emit_msg("File %s cannot be saved to %s\n", path, backup);
    return false;
  }
  report_previous_backup(backup);
  return true;
}

// Proves the path creatable and leaves nothing behind; the firmware backup is written
// there later by the core utility. Only a file made here, never through a link, is made
// and removed: whatever else stands at the path is left as it is.
bool prove_old_firmware_writable() {
  const char* path = tool_settings.old_fw_path;
  const int fd =
      open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    emit_msg("File %s is not writable.\n", path);
    return false;
  }
  close(fd);
  unlink(path);
  return true;
}

// A composed path is used whole or not at all: one that did not fit is refused.
bool check_installed_file(const char* path, int composed_length) {
  if (composed_length < 0 || composed_length > text_buffer_size - 1) {
    emit_msg("Maximum file path exceeds %s characters.\n", "2047");
    return false;
  }
  if (!can_read_file(path)) {
    emit_msg("File %s is required for diagnosis.\n", path);
    return false;
  }
  return true;
}

// For the tests the utility runs in the installation directory, where a relative path would
// be looked up a second time from the wrong place; the directory is made absolute while it
// still names what the checks found. The utility's path must then still fit.
bool make_install_dir_absolute() {
  char* dir = tool_settings.install_dir;
  if (dir[0] == '/')
    return true;
  char cwd[text_buffer_size];
  char absolute[text_buffer_size];
  // Room for a slash and the utility's name behind the directory.
  const int room = text_buffer_size - 1 - static_cast<int>(sizeof core_utility_name);
  const bool found = getcwd(cwd, sizeof cwd) != nullptr;
  if (!found && errno != ERANGE) {
    emit_msg("The installation directory %s cannot be made absolute: %s.\n", dir, strerror(errno));
    return false;
  }
  if (!found || snprintf(absolute, sizeof absolute, "%s/%s", cwd, dir) > room) {
    emit_msg("Maximum file path exceeds %s characters.\n", "2047");
    return false;
  }
  strcpy(dir, absolute);
  return true;
}

}  // namespace

int preflight_checks(int diag_enabled) {
  int result = 0;
  auto note = [&result](bool passed) {
    if (!passed)
      result = -1;
  };

  if ((is_in_environment("SSH_CLIENT") || is_in_environment("SSH_CONNECTION")) &&
      !is_in_environment("SSH_TTY")) {
    emit_msg(
        "This program requires a pseudo-tty. Use ssh -t option if this program is run by ssh "
        "remotely.\n");
    note(false);
  }

  if (is_set(tool_settings.driver_path)) {
    if (!can_read_file(tool_settings.driver_path, true)) {
      emit_msg("File %s is not readable.\n", tool_settings.driver_path);
      note(false);
    } else {
      note(is_trusted_file(tool_settings.driver_path));
    }
  }

  file_id image;
  keep_new_image_bytes({});
  if (is_set(tool_settings.new_fw_path)) {
    if (!is_command_safe(tool_settings.new_fw_path, max_new_fw_path_length))
      note(false);
    else if (!is_in_trusted_folder(tool_settings.new_fw_path))
      note(false);
    else
      note(take_new_image(tool_settings.new_fw_path, image));
  }

  // The core utility as it will be started, so that -o cannot name it.
  char utility_path[text_buffer_size + sizeof core_utility_name + 1];
  snprintf(utility_path, sizeof utility_path, "%s/%s",
           is_set(tool_settings.install_dir) ? tool_settings.install_dir : default_install_dir,
           core_utility_name);

  // After an interruption nothing is renamed or probed any more; the run ends by it.
  const bool interrupted = interruption_noted() != 0;
  if (is_set(tool_settings.old_fw_path) && !interrupted) {
    const char* path = tool_settings.old_fw_path;
    // Nothing is moved or made where another user could have put something in its way.
    if (!has_control_character(path) && !has_blank(path) &&
        (!is_in_trusted_folder(path) || !is_old_firmware_apart(path, image, utility_path)))
      note(false);
    else
      note(save_old_firmware());
  }

  // Left out after any failure, so a refused path is never created or emptied.
  if (is_set(tool_settings.old_fw_path) && result == 0 && !interrupted)
    note(prove_old_firmware_writable());

  // The log is written only where nobody else can put a file of their own in its place.
  if (is_set(tool_settings.log_path) && !is_in_trusted_folder(tool_settings.log_path)) {
    drop_log_file();
    note(false);
  }

  if (!is_set(tool_settings.install_dir))
    strcpy(tool_settings.install_dir, default_install_dir);

  const char* dir = tool_settings.install_dir;
  char path[text_buffer_size];
  const bool utility_found =
      check_installed_file(path, snprintf(path, sizeof path, "%s/%s", dir, core_utility_name));
  note(utility_found && is_trusted_file(path));

  if (diag_enabled != 0 && tool_settings.test_mask != 0) {
    note(check_installed_file(path, snprintf(path, sizeof path, "%s/cpu05.bin", dir)));
    note(check_installed_file(path, snprintf(path, sizeof path, "%s/cpu.bin", dir)));
  }
  if (result == 0)
    note(make_install_dir_absolute());
  return result;
}
