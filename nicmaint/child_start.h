// The one place where nicmaint prepares a child between fork and exec: its process group and
// signals, its environment and its descriptors. Each caller says only what differs.
#pragma once

#include <string>
#include <vector>

// What a child's environment is made from.
enum class child_environment {
  // As service(8) gives init scripts: the locale variables and TERM of nicmaint's
  // environment, and PATH with only the folders that root can trust. For the module tools
  // and the init scripts.
  reset,
  // nicmaint's own, without what makes a program run code it was not asked to: the shell
  // start-up files (BASH_ENV, ENV) and the dynamic loader's variables (LD_*, GCONV_PATH).
  // For the core utility.
  cleaned,
};

// Made before the fork, since the child may only make async-signal-safe calls.
class child_env {
 public:
  explicit child_env(child_environment kind);
  char* const* envp() const { return pointers_.data(); }
  // The PATH the child gets (reset) or nicmaint's own (cleaned); "" when none.
  const char* path_list() const { return path_.c_str(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  std::string path_;
};

// Signals of the child.
enum class child_signals {
  shielded,  // shield_child: a group of its own, SIGTTIN and SIGTTOU ignored
  lasting,   // shield_lasting_child: for programs that may outlive nicmaint
  // shielded, and the four interruptions ignored for the program it runs (the core utility,
  // which a flash write must not lose to a supervisor's signal): only nicmaint ends it
  uninterruptible,
};

// A descriptor to place on one of the standard ones in the child.
inline constexpr int keep_descriptor = -1;  // left as inherited
inline constexpr int null_descriptor = -2;  // /dev/null

struct child_plan {
  child_signals signals = child_signals::shielded;
  int standard[3] = {keep_descriptor, keep_descriptor, keep_descriptor};
  const char* working_folder = nullptr;  // changed to when given (result ignored)
};

// nicmaint, a root process that SIGQUIT's re-raise may end, leaves no core file: it makes
// itself undumpable and sets its own core limit to 0 (an emulator writes a guest's core by
// the limit alone). Each child gets back the limit nicmaint was given (prepare_child), so no
// daemon that a network restart starts keeps nicmaint's for its life. Called first in main.
void forgo_core_files();

// In the child, right after fork: the plan's group and signals, its standard descriptors,
// the core limit nicmaint was started with, and every descriptor above 2 closed at exec
// (nicmaint's own still open until then, so a failed exec can still be reported in the
// log). Only async-signal-safe calls.
void prepare_child(const child_plan& plan);
