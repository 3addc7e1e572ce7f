// Shutdown and sleep held off while the adapter's flash is read or written, where logind
// can hold them: systemd-inhibit in block mode runs a command that ends when nicmaint's end
// of a pipe closes, so the hold ends with nicmaint however nicmaint ends, SIGKILL included.
#pragma once

#include <linux/limits.h>
#include <sys/types.h>

// Holds are taken only once the program has turned them on, so that tests of the dialogues
// never touch the logind of the machine they run on.
void enable_shutdown_holds();

// Looks for name in the absolute folders of path_list (PATH's form; relative and empty
// entries are skipped) and takes the first that root can trust: a regular executable file
// which, with every folder above it once links are resolved, belongs to root (or to the
// effective user) and cannot be written by group or others; a sticky folder (/tmp) counts,
// since nobody else can rename or remove what root has in it. Fills found with the resolved
// path; false when there is none.
bool find_trusted_program(const char* name, const char* path_list, char (&found)[PATH_MAX]);

// A hold from construction to destruction. Without systemd-inhibit or a running logind
// the run goes on silently; when systemd-inhibit takes no hold, it goes on after a note.
class shutdown_hold {
 public:
  explicit shutdown_hold(bool wanted);
  ~shutdown_hold();
  shutdown_hold(const shutdown_hold&) = delete;
  shutdown_hold& operator=(const shutdown_hold&) = delete;

 private:
  void start(const char* program);
  void end();

  int hold_fd_ = -1;  // nicmaint's end of the pipe; closing it ends the hold
  pid_t child_ = -1;  // systemd-inhibit
};
