#include "nicmaint/child_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "nicmaint/interruption.h"
#include "nicmaint/trust.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace {

// The core limit nicmaint was started with, once forgo_core_files has set its own.
struct rlimit start_core_limit;
bool core_limit_changed = false;

bool starts_with(const char* text, const char* start) {
  return strncmp(text, start, strlen(start)) == 0;
}

bool is_named(const char* entry, const char* name) {
  const size_t length = strlen(name);
  return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The locale and the terminal: what service(8) passes on to an init script.
bool kept_on_reset(const char* entry) {
  return starts_with(entry, "LC_") || is_named(entry, "LANG") || is_named(entry, "LANGUAGE") ||
         is_named(entry, "TERM");
}

// Variables that make a program read or load code chosen by whoever set them.
bool dropped_when_cleaned(const char* entry) {
  return starts_with(entry, "LD_") || is_named(entry, "BASH_ENV") || is_named(entry, "ENV") ||
         is_named(entry, "GCONV_PATH");
}

// Every descriptor above 2 closed at exec. close_range marks them all at once where the
// kernel has it; else each open one, as /proc/self/fd lists them (read with the raw
// system call, which allocates nothing), else every number up to the limit.
void close_on_exec_above_standard() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
#endif
  const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    alignas(8) char buffer[4096];
    long got = 0;
    while ((got = syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < got;) {
        struct entry_head {
          unsigned long long inode;
          long long offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const entry_head*>(buffer + at);
        const int fd = atoi(entry->name);
        if (fd > 2 && fd != folder)
          fcntl(fd, F_SETFD, FD_CLOEXEC);
        at += entry->length;
      }
    }
    close(folder);
    return;
  }
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; ++fd)
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace

child_env::child_env(child_environment kind) {
  const char* path = getenv("PATH");
  if (kind == child_environment::reset) {
    path_ = trusted_path_list(path);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (kept_on_reset(*entry))
        entries_.emplace_back(*entry);
    }
    entries_.push_back("PATH=" + path_);
  } else {
    path_ = path != nullptr ? path : "";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!dropped_when_cleaned(*entry))
        entries_.emplace_back(*entry);
    }
  }
  for (std::string& entry : entries_)
    pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

void forgo_core_files() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (getrlimit(RLIMIT_CORE, &start_core_limit) == 0) {
    struct rlimit none = start_core_limit;
    none.rlim_cur = 0;
    core_limit_changed = setrlimit(RLIMIT_CORE, &none) == 0;
  }
}

void prepare_child(const child_plan& plan) {
  if (core_limit_changed)
    setrlimit(RLIMIT_CORE, &start_core_limit);
  if (plan.signals == child_signals::lasting)
    shield_lasting_child();
  else
    shield_child();
  if (plan.signals == child_signals::uninterruptible)
    ignore_interruptions_in_child();
  for (int target = 0; target <= 2; ++target) {
    int source = plan.standard[target];
    if (source == keep_descriptor)
      continue;
    const bool from_null = source == null_descriptor;
    if (from_null)
      source = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (source >= 0 && source != target)
      dup2(source, target);
    if (from_null && source > 2)
      close(source);
  }
  if (plan.working_folder != nullptr) {
    const int ignored = chdir(plan.working_folder);
    (void)ignored;
  }
  close_on_exec_above_standard();
}
