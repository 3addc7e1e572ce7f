// What root may trust: the one rule for everything nicmaint runs, loads, reads or writes as
// root. A file is trusted when it is a regular file (not a link) that belongs to root (or to
// the effective user) and that neither group nor others can write, and when every folder
// above it, along the path as given and once links are resolved, belongs to root (or the
// effective user) and cannot be written by group or others, unless it is sticky (/tmp): in
// such a folder nobody else can rename or remove what root has put there. Nobody but root
// can then change what the name stands for between the check and its use.
#pragma once

#include <linux/limits.h>

#include <string>

// The reason a check gives, "folder /srv/x can be written by others", or empty when the
// file passed.
struct trust_verdict {
  char reason[PATH_MAX + 96] = "";
  bool trusted() const { return reason[0] == '\0'; }
};

// The file (to run or to load) and every folder above it.
trust_verdict check_trusted_file(const char* path);

// Only the folders that hold path: for a file that nicmaint or the core utility writes
// there, or an image that is read once through its own descriptor.
trust_verdict check_trusted_folder_of(const char* path);

// Looks for name in the absolute folders of path_list (PATH's form; relative and empty
// entries are skipped) and takes the first that passes the rule with its folders resolved.
// Fills found with the resolved path; false when there is none.
bool find_trusted_program(const char* name, const char* path_list, char (&found)[PATH_MAX]);

// path_list without its empty and relative entries and those whose folders fail the rule:
// what the children that look programs up on PATH get. nullptr stands for the PATH a
// system gives where none is set.
std::string trusted_path_list(const char* path_list);

// Where PATH is not set at all.
inline constexpr char default_path_list[] = "/usr/sbin:/usr/bin:/sbin:/bin";
