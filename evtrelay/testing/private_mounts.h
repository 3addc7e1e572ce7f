// Test helper: moves the test process into a private mount namespace, where the fixed
// paths of the programs can be shadowed without touching the machine.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace evtrelay::testing {

// Empty on success, else why the namespace cannot be had (the caller skips).
inline std::string enter_private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("no private mount namespace (unshare: ") + std::strerror(errno) + ")";
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  return "";
}

// An empty tmpfs over dir: the directory looks empty and writable, in this namespace only.
inline std::string shadow_with_tmpfs(const std::string& dir) {
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return "cannot mount a tmpfs over " + dir + ": " + std::strerror(errno);
  return "";
}

// An overlay over dir whose changes land in a tmpfs at scratch: files can be added to dir
// while the rest of it stays visible.
inline std::string overlay_writable(const std::string& dir, const std::string& scratch) {
  std::string err = shadow_with_tmpfs(scratch);
  if (!err.empty())
    return err;
  std::string upper = scratch + "/upper", work = scratch + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
    return "cannot make overlay directories in " + scratch;
  // The overlay's root takes the upper folder's mode, whatever the umask made it.
  chmod(upper.c_str(), 0755);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
    return "cannot mount an overlay over " + dir + ": " + std::strerror(errno);
  return "";
}

}  // namespace evtrelay::testing
