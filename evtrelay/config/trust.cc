#include "evtrelay/config/trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace evtrelay {

namespace {

// Root, or the user evtrelay runs as (so that an unprivileged run can use files of its own).
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

void name_owner(char (&name)[32], uid_t uid) {
  if (uid == 0)
    std::snprintf(name, sizeof name, "root");
  else
    std::snprintf(name, sizeof name, "uid %ju", static_cast<std::uintmax_t>(uid));
}

// The rule for the file (folder null) or one of its folders.
void check_owner_and_mode(const struct stat& st, const char* folder,
                          char (&reason)[trust_reason_size]) {
  char owner[32];
  const unsigned int mode = st.st_mode & 07777U;
  if (!trusted_owner(st.st_uid)) {
    name_owner(owner, st.st_uid);
    if (folder == nullptr)
      std::snprintf(reason, sizeof reason, "it is owned by %s, not by root", owner);
    else
      std::snprintf(reason, sizeof reason, "its folder %s is owned by %s, not by root", folder,
                    owner);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    name_owner(owner, st.st_uid);
    if (folder == nullptr)
      std::snprintf(reason, sizeof reason, "it can be written by users other than %s (mode %04o)",
                    owner, mode);
    else
      std::snprintf(reason, sizeof reason,
                    "its folder %s can be written by users other than %s (mode %04o)", folder,
                    owner, mode);
  }
}

// As many links as the kernel follows in one look-up.
constexpr int most_links = 40;

// The path's components are taken one at a time from the front of rest; a symbolic link
// puts its target in front of what is left, so the walk visits every folder the kernel
// goes through. folder is the real path of the folder reached so far (no links in it).
// The first failure found in the deepest folder wins, so the reason names the folder
// nearest the file.
struct path_walk {
  std::string folder = "/";
  std::string rest;
  int links = 0;
  char deepest[trust_reason_size] = "";
  std::size_t deepest_depth = 0;
};

void note_folder(path_walk& walk, const struct stat& st) {
  char reason[trust_reason_size] = "";
  check_owner_and_mode(st, walk.folder.c_str(), reason);
  // The depth is the number of slashes: a folder on a longer real path lies deeper.
  std::size_t depth = 0;
  for (const char c : walk.folder)
    depth += c == '/' ? 1 : 0;
  if (walk.folder == "/")
    depth = 0;
  if (reason[0] != '\0' && (walk.deepest[0] == '\0' || depth >= walk.deepest_depth)) {
    std::memcpy(walk.deepest, reason, sizeof reason);
    walk.deepest_depth = depth;
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void check_trusted_file(const struct stat& st, char (&reason)[trust_reason_size]) {
  reason[0] = '\0';
  check_owner_and_mode(st, nullptr, reason);
}

void check_trusted_path(const char* path, char (&reason)[trust_reason_size]) {
  reason[0] = '\0';
  path_walk walk;
  walk.rest = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      std::snprintf(reason, sizeof reason, "its folders cannot be checked (%s)",
                    std::strerror(errno));
      return;
    }
    walk.rest = std::string(cwd) + "/" + walk.rest;
  }
  struct stat st;
  if (lstat("/", &st) != 0) {
    std::snprintf(reason, sizeof reason, "its folder / cannot be checked (%s)",
                  std::strerror(errno));
    return;
  }
  note_folder(walk, st);
  for (;;) {
    const std::size_t start = walk.rest.find_first_not_of('/');
    if (start == std::string::npos) {
      // The path named a folder: it was checked as one.
      break;
    }
    const std::size_t end = walk.rest.find('/', start);
    const std::string name = walk.rest.substr(start, end - start);
    walk.rest = end == std::string::npos ? "" : walk.rest.substr(end);
    const bool last = walk.rest.find_first_not_of('/') == std::string::npos;
    if (name == ".")
      continue;
    if (name == "..") {
      const std::size_t slash = walk.folder.rfind('/');
      walk.folder.resize(slash == 0 ? 1 : slash);
      continue;
    }
    const std::string next = joined(walk.folder, name);
    if (next.size() >= PATH_MAX) {
      std::snprintf(reason, sizeof reason, "its path is too long to be checked");
      return;
    }
    if (lstat(next.c_str(), &st) != 0) {
      if (last)
        std::snprintf(reason, sizeof reason, "it cannot be checked (%s)", std::strerror(errno));
      else
        std::snprintf(reason, sizeof reason, "its folder %s cannot be checked (%s)", next.c_str(),
                      std::strerror(errno));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++walk.links > most_links) {
        std::snprintf(reason, sizeof reason, "its path has too many symbolic links to be checked");
        return;
      }
      char target[PATH_MAX];
      const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
      if (length <= 0) {
        std::snprintf(reason, sizeof reason, "its link %s cannot be read (%s)", next.c_str(),
                      length < 0 ? std::strerror(errno) : "empty");
        return;
      }
      target[length] = '\0';
      // The folder that holds the link has been checked; the target goes on from there,
      // or from "/".
      if (target[0] == '/')
        walk.folder.resize(1);  // "/": every real path starts with it
      walk.rest = std::string(target) + "/" + walk.rest;
      if (walk.rest.size() >= 2 * PATH_MAX) {
        std::snprintf(reason, sizeof reason, "its path is too long to be checked");
        return;
      }
      continue;
    }
    walk.folder = next;
    if (last && !S_ISDIR(st.st_mode)) {
      // The file itself first, then the folder nearest to it that fails.
      check_owner_and_mode(st, nullptr, reason);
      if (reason[0] == '\0')
        std::memcpy(reason, walk.deepest, sizeof reason);
      return;
    }
    note_folder(walk, st);
  }
  std::memcpy(reason, walk.deepest, sizeof reason);
}

}  // namespace evtrelay
