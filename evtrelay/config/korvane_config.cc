#include "evtrelay/config/korvane_config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evtrelay/config/entries.h"

namespace evtrelay {

korvane_config d_cfg;
const char* const config_file = "/etc/korvane/korvane.config";
char config_refusal[config_refusal_size];

namespace {

struct file_descriptor {
  int fd;
  ~file_descriptor() {
    if (fd >= 0)
      close(fd);
  }
};

// What stands at the path when it is no file to read: a FIFO would hold the open until some
// process writes to it, and opening a device can act on the device, so neither is opened.
const char* not_a_file(mode_t mode) {
  if (S_ISFIFO(mode))
    return "it is a named pipe (FIFO), not a regular file";
  if (S_ISCHR(mode))
    return "it is a character device, not a regular file";
  if (S_ISBLK(mode))
    return "it is a block device, not a regular file";
  return nullptr;
}

constexpr char unreadable_format[] =
    "Could not map korvane configuration file \"%s\", %s. No configuration data has been "
    "read, using default korvane settings";

void report_unreadable(message_sink log_msg, const char* reason) {
  log_msg(unreadable_format, config_file, reason);
}

// A file refused for what it is rather than for what it holds; since every notification
// then stops, the caller also shows the message when it hides the reader's others.
void report_refused(message_sink log_msg, const char* reason) {
  std::snprintf(config_refusal, sizeof config_refusal, unreadable_format, config_file, reason);
  log_msg("%s", config_refusal);
}

// Root, or the user evtrelay runs as (so that an unprivileged run can use a file of its own).
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

void name_owner(char (&name)[32], uid_t uid) {
  if (uid == 0)
    std::snprintf(name, sizeof name, "root");
  else
    std::snprintf(name, sizeof name, "uid %ju", static_cast<std::uintmax_t>(uid));
}

// Whoever can write the file or replace it in one of its folders decides which commands
// evtrelay runs as root, so the file and every folder above it must be root's (or evtrelay's
// user's) and writable by nobody else. Empty reason when they are.
void check_owner_and_mode(const struct stat& st, const char* folder,
                          char (&reason)[PATH_MAX + 128]) {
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

// Checks each folder above path, from the nearest up to "/". A folder that cannot be
// examined is refused as well: it cannot be shown to be safe.
void check_folders(const char* path, char (&reason)[PATH_MAX + 128]) {
  char folder[PATH_MAX];
  if (std::snprintf(folder, sizeof folder, "%s", path) >= static_cast<int>(sizeof folder)) {
    std::snprintf(reason, sizeof reason, "its path is too long to be checked");
    return;
  }
  for (;;) {
    char* const slash = std::strrchr(folder, '/');
    if (slash == nullptr)
      return;  // a relative path: nothing above it is known here
    if (slash == folder)
      slash[1] = '\0';
    else
      *slash = '\0';
    struct stat st;
    if (stat(folder, &st) != 0) {
      std::snprintf(reason, sizeof reason, "its folder %s cannot be checked (%s)", folder,
                    std::strerror(errno));
      return;
    }
    check_owner_and_mode(st, folder, reason);
    if (reason[0] != '\0' || slash == folder)
      return;
  }
}

// The file as it is reached (the folders named in the path) and as it was opened (the
// folders it actually lies in, symbolic links resolved).
void check_safe(int fd, const struct stat& st, char (&reason)[PATH_MAX + 128]) {
  reason[0] = '\0';
  check_owner_and_mode(st, nullptr, reason);
  if (reason[0] != '\0')
    return;
  char link[64];
  char resolved[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, resolved, sizeof resolved - 1);
  if (length > 0 && resolved[0] == '/') {
    resolved[length] = '\0';
    check_folders(resolved, reason);
  } else if (realpath(config_file, resolved) != nullptr) {
    check_folders(resolved, reason);
  } else {
    std::snprintf(reason, sizeof reason, "its folders cannot be checked (%s)",
                  std::strerror(errno));
  }
  if (reason[0] == '\0')
    check_folders(config_file, reason);
}

void report_status_failure(message_sink log_msg) {
  log_msg(
      "Could not get status of the korvane configuration file \"%s\", %s. No "
      "configuration data has been read, using default korvane settings",
      config_file, std::strerror(errno));
}

void report_open_failure(message_sink log_msg) {
  log_msg("Could not open the korvane configuration file \"%s\", %s", config_file,
          std::strerror(errno));
}

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the file for reading and gives its status, or -1 after the message. Its type is
// checked on a descriptor that only locates it (O_PATH), so a FIFO or a device that stands
// at the path, or is swapped in while evtrelay looks, is never opened; the regular file is
// then opened again through that descriptor. Where O_PATH is unknown the file is opened
// non-blocking, so a FIFO cannot hold the open, and its type is checked then.
int open_config(struct stat& st, message_sink log_msg) {
#ifdef O_PATH
  file_descriptor where{open(config_file, O_PATH | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
#else
  file_descriptor where{open(config_file, read_flags)};
#endif
  if (where.fd < 0) {
    report_open_failure(log_msg);
    return -1;
  }
  if (fstat(where.fd, &st) != 0) {
    report_status_failure(log_msg);
    return -1;
  }
  if (not_a_file(st.st_mode) != nullptr) {
    report_unreadable(log_msg, not_a_file(st.st_mode));
    return -1;
  }
  // A kernel older than O_PATH ignores the flag and has opened the file for reading.
  const int flags = fcntl(where.fd, F_GETFL);
#ifdef O_PATH
  if (flags != -1 && (flags & O_PATH) == 0) {
#else
  if (flags != -1) {
#endif
    const int fd = where.fd;
    where.fd = -1;
    return fd;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", where.fd);
  int fd = open(link, read_flags);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: the path once more, and the file it gives must be the one checked.
    fd = open(config_file, read_flags);
  }
  if (fd < 0) {
    report_open_failure(log_msg);
    return -1;
  }
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;
  if (fstat(fd, &st) != 0) {
    report_status_failure(log_msg);
    close(fd);
    return -1;
  }
  if (st.st_dev != dev || st.st_ino != ino) {
    report_unreadable(log_msg, "it changed while it was being read");
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the file kept its contents between two status queries: a rewrite in place of the
// same length changes only its times.
bool same_status(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// The memory the file is read into, with its pages made before the read: a fresh buffer
// filled page by page costs a page fault for every 4 KB, about as much again as the reading
// itself. From 64 KB on it is one huge page (2 MB) where the system has them: making and
// zeroing one costs less than making 16 pages of 4 KB, less than half of what it costs for a
// 1 MB file, and so the read costs no more than a mapping of the file did.
class read_buffer {
 public:
  explicit read_buffer(std::size_t size) {
    if (size >= huge_from && make_huge(size))
      return;
    size_ = size;
    addr_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  }
  ~read_buffer() {
    if (addr_ != MAP_FAILED)
      munmap(addr_, size_);
  }
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;

  // Null when no memory could be had (errno tells).
  char* bytes() const { return addr_ == MAP_FAILED ? nullptr : static_cast<char*>(addr_); }

 private:
  static constexpr std::size_t huge_from = 64U * 1024U;
  static constexpr std::size_t huge_page = 2U * 1024U * 1024U;

  // A region of whole huge pages on a huge page boundary, made at once. False where that
  // cannot be asked for (no huge pages, or a kernel without MADV_POPULATE_WRITE).
  bool make_huge(std::size_t size) {
#if defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
    const std::size_t want = (size + huge_page - 1) / huge_page * huge_page;
    void* const raw =
        mmap(nullptr, want + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
      return false;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    // Only the aligned part is kept.
    if (aligned > start)
      munmap(raw, aligned - start);
    if (start + huge_page > aligned)
      munmap(reinterpret_cast<void*>(aligned + want), start + huge_page - aligned);
    addr_ = reinterpret_cast<void*>(aligned);
    size_ = want;
    if (madvise(addr_, size_, MADV_HUGEPAGE) == 0 &&
        madvise(addr_, size_, MADV_POPULATE_WRITE) == 0)
      return true;
    munmap(addr_, size_);
    addr_ = MAP_FAILED;
#else
    (void)size;
#endif
    return false;
  }

  void* addr_ = MAP_FAILED;
  std::size_t size_ = 0;
};

// Reads exactly size bytes, asking for one more: a file that was cut or grew while it was
// read (rewritten in place) holds neither the old nor the new configuration. Returns false
// after reporting why the bytes cannot be had. The file is read rather than mapped: pages
// of a mapping that another process cuts off fault (SIGBUS) when the parser reaches them.
bool read_whole(int fd, char* bytes, std::size_t size, message_sink log_msg) {
  std::size_t got = 0;
  while (got <= size) {
    const ssize_t n = read(fd, bytes + got, size + 1 - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      report_unreadable(log_msg, std::strerror(errno));
      return false;
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) {
    report_unreadable(log_msg, "it changed while it was being read");
    return false;
  }
  return true;
}

}  // namespace

void init_d_cfg(message_sink log_msg) {
  d_cfg.min_processors = 1;
  d_cfg.min_entitled_capacity = 10;
  std::strcpy(d_cfg.scanlog_dump_path, "/var/log/");
  std::strcpy(d_cfg.platform_dump_path, "/var/log/dump/");
  d_cfg.restart_policy = -1;
  d_cfg.log_msg = log_msg;
  while (d_cfg.sen_chain != nullptr) {
    sen* next = d_cfg.sen_chain->next;
    std::free(d_cfg.sen_chain);
    d_cfg.sen_chain = next;
  }
}

int korvane_cfg(int update_sysconfig, message_sink log_msg) {
  init_d_cfg(log_msg);
  config_refusal[0] = '\0';

  struct stat st;
  const file_descriptor file{open_config(st, log_msg)};
  if (file.fd < 0)
    return 0;
  char reason[PATH_MAX + 128];
  check_safe(file.fd, st, reason);
  if (reason[0] != '\0') {
    report_refused(log_msg, reason);
    return 0;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > config_size_limit) {
    std::snprintf(reason, sizeof reason, "it is larger than 16 MB (%jd bytes)",
                  static_cast<std::intmax_t>(st.st_size));
    report_refused(log_msg, reason);
    return 0;
  }
  if (st.st_size == 0)
    return 0;

  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the file, for read_whole to find that it grew.
  const read_buffer buffer(size + 1);
  char* const start = buffer.bytes();
  if (start == nullptr) {
    report_unreadable(log_msg, std::strerror(errno));
    return 0;
  }
  if (!read_whole(file.fd, start, size, log_msg))
    return 0;
  struct stat after;
  if (fstat(file.fd, &after) != 0) {
    report_status_failure(log_msg);
    return 0;
  }
  if (!same_status(st, after)) {
    report_unreadable(log_msg, "it changed while it was being read");
    return 0;
  }
  if (parse_config_entries(start, start + size, update_sysconfig) != 0) {
    log_msg(
        "Due to an error parsing the korvane configuration file, The default configuration "
        "settings will be used");
    init_d_cfg(log_msg);
  }
  return 0;
}

}  // namespace evtrelay
