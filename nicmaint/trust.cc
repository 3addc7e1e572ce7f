#include "nicmaint/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool trusted_owner(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == geteuid();
}

// Fills the verdict's reason; always returns false, so a check can end with it.
bool refuse(trust_verdict& verdict, const char* what, const char* path, const char* why) {
  snprintf(verdict.reason, sizeof verdict.reason, "%s %s %s", what, path, why);
  return false;
}

// Nobody but root (or the user running nicmaint) can change what lies in it.
bool check_folder(const char* path, trust_verdict& verdict) {
  struct stat status {};
  if (stat(path, &status) != 0)
    return refuse(verdict, "folder", path, "cannot be examined");
  if (!S_ISDIR(status.st_mode))
    return refuse(verdict, "folder", path, "is not a folder");
  if (!trusted_owner(status))
    return refuse(verdict, "folder", path, "does not belong to root");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
    return refuse(verdict, "folder", path, "can be written by group or others");
  return true;
}

// The folder and every folder above it, by their names: "/a/b" checks "/a/b", "/a" and "/".
bool check_folder_chain(const char* folder_path, trust_verdict& verdict) {
  char folder[PATH_MAX];
  if (snprintf(folder, sizeof folder, "%s", folder_path) >= static_cast<int>(sizeof folder))
    return refuse(verdict, "folder", folder_path, "has too long a name");
  for (;;) {
    if (!check_folder(folder[0] == '\0' ? "/" : folder, verdict))
      return false;
    char* slash = strrchr(folder, '/');
    if (slash == nullptr || folder[0] == '\0')
      return true;
    *slash = '\0';
  }
}

// The folder that holds path, absolute, as given (relative paths start at the working
// folder). Links along it are left as they are.
bool folder_as_given(const char* path, char (&folder)[PATH_MAX]) {
  char cwd[PATH_MAX] = "";
  if (path[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr)
    return false;
  const int length = path[0] == '/' ? snprintf(folder, sizeof folder, "%s", path)
                                    : snprintf(folder, sizeof folder, "%s/%s", cwd, path);
  if (length < 0 || length >= static_cast<int>(sizeof folder))
    return false;
  char* slash = strrchr(folder, '/');
  *slash = '\0';
  return true;
}

// Both the folders named on the way (a link lies in one of them, so only root made it) and
// the folders where the links lead.
bool check_folders_of(const char* path, trust_verdict& verdict) {
  char folder[PATH_MAX];
  char resolved[PATH_MAX];
  if (!folder_as_given(path, folder))
    return refuse(verdict, "the folder of", path, "cannot be found");
  if (!check_folder_chain(folder, verdict))
    return false;
  if (realpath(folder[0] == '\0' ? "/" : folder, resolved) == nullptr)
    return refuse(verdict, "folder", folder, "cannot be resolved");
  return check_folder_chain(strcmp(resolved, "/") == 0 ? "" : resolved, verdict);
}

bool check_file_itself(const char* path, trust_verdict& verdict) {
  struct stat status {};
  if (lstat(path, &status) != 0)
    return refuse(verdict, "file", path, "cannot be examined");
  if (S_ISLNK(status.st_mode))
    return refuse(verdict, "file", path, "is a symbolic link");
  if (!S_ISREG(status.st_mode))
    return refuse(verdict, "file", path, "is not a regular file");
  if (!trusted_owner(status))
    return refuse(verdict, "file", path, "does not belong to root");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refuse(verdict, "file", path, "can be written by group or others");
  return true;
}

// A link in a program's place counts only when root made it (in a folder that passed, only
// root could) and what it leads to passes the rule: /sbin/rmmod leads to kmod on many
// systems.
bool check_program_itself(const char* path, trust_verdict& verdict) {
  struct stat status {};
  if (lstat(path, &status) != 0)
    return refuse(verdict, "file", path, "cannot be examined");
  if (!S_ISLNK(status.st_mode))
    return check_file_itself(path, verdict);
  if (!trusted_owner(status))
    return refuse(verdict, "link", path, "does not belong to root");
  char target[PATH_MAX];
  if (realpath(path, target) == nullptr)
    return refuse(verdict, "link", path, "leads nowhere");
  return check_folders_of(target, verdict) && check_file_itself(target, verdict);
}

// The program in one absolute PATH folder of the given length. The folder may be reached
// through links (/bin on merged systems); a link in the program's place only as
// check_program_itself allows.
bool trusted_program_in(const char* entry, int length, const char* name, char (&found)[PATH_MAX]) {
  char folder[PATH_MAX];
  char resolved[PATH_MAX];
  if (length >= PATH_MAX)
    return false;
  snprintf(folder, sizeof folder, "%.*s", length, entry);
  trust_verdict verdict;
  if (!check_folder_chain(folder, verdict) || realpath(folder, resolved) == nullptr ||
      !check_folder_chain(strcmp(resolved, "/") == 0 ? "" : resolved, verdict))
    return false;
  const char* under = strcmp(resolved, "/") == 0 ? "" : resolved;
  if (snprintf(found, PATH_MAX, "%s/%s", under, name) >= PATH_MAX)
    return false;
  struct stat status {};
  return check_program_itself(found, verdict) && stat(found, &status) == 0 &&
         (status.st_mode & S_IXUSR) != 0;
}

// A PATH entry whose folders all pass.
bool trusted_entry(const char* entry, int length) {
  if (length == 0 || entry[0] != '/' || length >= PATH_MAX)
    return false;
  char folder[PATH_MAX];
  char resolved[PATH_MAX];
  snprintf(folder, sizeof folder, "%.*s", length, entry);
  trust_verdict verdict;
  return check_folder_chain(folder, verdict) && realpath(folder, resolved) != nullptr &&
         check_folder_chain(strcmp(resolved, "/") == 0 ? "" : resolved, verdict);
}

}  // namespace

trust_verdict check_trusted_file(const char* path) {
  trust_verdict verdict;
  if (check_folders_of(path, verdict))
    check_file_itself(path, verdict);
  return verdict;
}

trust_verdict check_trusted_folder_of(const char* path) {
  trust_verdict verdict;
  check_folders_of(path, verdict);
  return verdict;
}

bool find_trusted_program(const char* name, const char* path_list, char (&found)[PATH_MAX]) {
  for (const char* entry = path_list;; ++entry) {
    const char* end = strchrnul(entry, ':');
    if (entry[0] == '/' && trusted_program_in(entry, static_cast<int>(end - entry), name, found))
      return true;
    if (*end == '\0')
      break;
    entry = end;
  }
  found[0] = '\0';
  return false;
}

std::string trusted_path_list(const char* path_list) {
  std::string kept;
  if (path_list == nullptr)
    path_list = default_path_list;
  for (const char* entry = path_list;; ++entry) {
    const char* end = strchrnul(entry, ':');
    const int length = static_cast<int>(end - entry);
    if (trusted_entry(entry, length)) {
      if (!kept.empty())
        kept += ':';
      kept.append(entry, static_cast<size_t>(length));
    }
    if (*end == '\0')
      break;
    entry = end;
  }
  return kept;
}
