// The one rule for what evtrelay, run as root, may trust: a file that decides what root
// runs (the configuration, a notification command) and every folder on the way to it.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>

namespace evtrelay {

inline constexpr std::size_t trust_reason_size = PATH_MAX + 128;

// Empty reason when the file is owned by root (or by the user evtrelay runs as) and can be
// written by nobody else; else why not ("it is owned by uid 1000, not by root").
void check_trusted_file(const struct stat& st, char (&reason)[trust_reason_size]);

// Empty reason when nobody but root (or evtrelay's user) can change what path leads to: the
// file it names and every folder on the way from "/", symbolic links followed, the folders
// that hold the links and those of their targets included, must pass the rule above. A
// relative path starts at the working folder. Else the reason names the deepest folder
// that fails ("its folder /opt/notify can be written by users other than root (mode
// 0777)"), or the file itself. What cannot be examined fails: it cannot be shown to be safe.
void check_trusted_path(const char* path, char (&reason)[trust_reason_size]);

}  // namespace evtrelay
