// Shutdown and sleep held off while the adapter's flash is read or written, where logind
// can hold them: systemd-inhibit in block mode runs a command that ends when nicmaint's end
// of a pipe closes, so the hold ends with nicmaint however nicmaint ends, SIGKILL included.
#pragma once

#include <sys/types.h>

// Holds are taken only once the program has turned them on, so that tests of the dialogues
// never touch the logind of the machine they run on.
void enable_shutdown_holds();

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
