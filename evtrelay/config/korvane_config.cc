#include "evtrelay/config/korvane_config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/trust.h"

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

// Whoever can write the file or replace it in one of its folders decides which commands
// evtrelay runs as root. The file is checked as it was opened, and the folders both where
// it actually lies (symbolic links resolved) and along the path as named, so that a link on
// the way in a folder someone else owns cannot point evtrelay elsewhere.
void check_safe(int fd, const struct stat& st, char (&reason)[trust_reason_size]) {
  check_trusted_file(st, reason);
  if (reason[0] != '\0')
    return;
  char link[64];
  char resolved[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, resolved, sizeof resolved - 1);
  if (length > 0 && resolved[0] == '/') {
    // The folders only: the file was checked as it was opened, and a file unlinked since
    // has a name there that no longer leads to it.
    resolved[length] = '\0';
    char* const slash = std::strrchr(resolved, '/');
    slash[slash == resolved ? 1 : 0] = '\0';
    check_trusted_path(resolved, reason);
  }
  if (reason[0] == '\0')
    check_trusted_path(config_file, reason);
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

// Opens the file for reading and gives its status, or -1 after the message, or -2 when the
// path named another file by the time it was opened again. Its type is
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
    close(fd);
    return -2;
  }
  return fd;
}

// The text as it was read; a rewrite in place moves the size or the modification time,
// while a chmod, chown or a change of the links (a rename over the path unlinks the old
// file) moves only the change time, which says nothing about the text.
bool same_text_status(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Reads a small control file of the memory cgroups; false when it cannot be read.
bool read_small_file(const char* path, char (&text)[4096]) {
  const file_descriptor fd{open(path, O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0)
    return false;
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd.fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text - 1)
      break;
  }
  text[got] = '\0';
  return got > 0;
}

// The number after "name " at the start of a line of text, or fallback.
std::uintmax_t field(const char* text, const char* name, std::uintmax_t fallback) {
  const std::size_t length = std::strlen(name);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ' ')
      return std::strtoumax(line + length + 1, nullptr, 10);
    line = std::strchr(line, '\n');
    if (line != nullptr)
      ++line;
  }
  return fallback;
}

constexpr std::uintmax_t no_limit = UINTMAX_MAX;

// What one memory cgroup can still give: its limit less what it uses, its page cache
// counted as free since the kernel gives that back before it would kill.
std::uintmax_t room_under(std::uintmax_t limit, std::uintmax_t used, std::uintmax_t cache) {
  if (limit >= (std::uintmax_t{1} << 62))
    return no_limit;
  used = used > cache ? used - cache : 0;
  return limit > used ? limit - used : 0;
}

// The memory that evtrelay's memory cgroups still have room for, or no_limit where none is
// known. A cgroup that runs out kills its largest process rather than fail an allocation,
// so the reader asks before it takes memory. Both hierarchies: the unified one (every
// level up to the root) and the memory controller of the first (whose statistics hold the
// hierarchical limit).
std::uintmax_t memory_room() {
  char cgroups[4096];
  if (!read_small_file("/proc/self/cgroup", cgroups))
    return no_limit;
  std::uintmax_t room = no_limit;
  char text[4096];
  char path[PATH_MAX];
  for (const char* line = cgroups; line != nullptr && *line != '\0';) {
    const char* const next = std::strchr(line, '\n');
    const std::string_view entry(
        line, next != nullptr ? static_cast<std::size_t>(next - line) : std::strlen(line));
    line = next != nullptr ? next + 1 : nullptr;
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    std::string_view where = entry.substr(second + 1);
    if (where == "/")
      where = "";
    if (controllers.empty()) {
      for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        std::string_view level = where;
        for (;;) {
          std::snprintf(path, sizeof path, "%s%.*s/memory.max", base,
                        static_cast<int>(level.size()), level.data());
          if (read_small_file(path, text) && std::strncmp(text, "max", 3) != 0) {
            const std::uintmax_t limit = std::strtoumax(text, nullptr, 10);
            std::snprintf(path, sizeof path, "%s%.*s/memory.current", base,
                          static_cast<int>(level.size()), level.data());
            const std::uintmax_t used =
                read_small_file(path, text) ? std::strtoumax(text, nullptr, 10) : 0;
            std::snprintf(path, sizeof path, "%s%.*s/memory.stat", base,
                          static_cast<int>(level.size()), level.data());
            const std::uintmax_t cache = read_small_file(path, text) ? field(text, "file", 0) : 0;
            const std::uintmax_t left = room_under(limit, used, cache);
            room = left < room ? left : room;
          }
          if (level.empty())
            break;
          level = level.substr(0, level.rfind('/'));
        }
      }
    } else if ((controllers == "memory" || controllers.find("memory,") == 0 ||
                controllers.find(",memory") != std::string_view::npos)) {
      std::snprintf(path, sizeof path, "/sys/fs/cgroup/memory%.*s/memory.stat",
                    static_cast<int>(where.size()), where.data());
      if (!read_small_file(path, text))
        continue;
      const std::uintmax_t limit = field(text, "hierarchical_memory_limit", no_limit);
      const std::uintmax_t cache =
          field(text, "total_inactive_file", 0) + field(text, "total_active_file", 0);
      std::snprintf(path, sizeof path, "/sys/fs/cgroup/memory%.*s/memory.usage_in_bytes",
                    static_cast<int>(where.size()), where.data());
      if (!read_small_file(path, text))
        continue;
      const std::uintmax_t left = room_under(limit, std::strtoumax(text, nullptr, 10), cache);
      room = left < room ? left : room;
    }
  }
  return room;
}

// What the reader needs besides the text: its entries, its stack, what the allocator keeps.
constexpr std::uintmax_t memory_margin = 256U * 1024U;

// The memory the file is read into, its pages made by the read itself, so that a page the
// kernel cannot give fails there rather than later. Each 4 KB page of a fresh buffer costs
// its fault, its zeroing and its release, which for a large file costs more than reading
// and parsing it; from 64 KB on, the buffer is made of huge pages (2 MB) where the system
// has them, each made and zeroed in one step, but only where the memory cgroup has room
// for the whole huge pages: a huge page that cannot be had is not forced (the kernel falls
// back to small pages, for which the room was asked).
class read_buffer {
 public:
  read_buffer() = default;
  ~read_buffer() { release(); }
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;

  // Room for size bytes (more than 0). Empty when there is room, else why not.
  void reserve(std::size_t size, char (&reason)[trust_reason_size]) {
    reason[0] = '\0';
    if (size <= size_)
      return;
    release();
    const std::uintmax_t room = memory_room();
    if (room != no_limit && room < size + memory_margin) {
      std::snprintf(reason, sizeof reason,
                    "it needs %ju KB of memory to be read, and its memory cgroup has room for %ju "
                    "KB",
                    static_cast<std::uintmax_t>((size + memory_margin + 1023) / 1024), room / 1024);
      return;
    }
    const std::size_t whole_pages = (size + huge_page - 1) / huge_page * huge_page;
    if (size >= huge_from && (room == no_limit || room >= whole_pages + memory_margin) &&
        make_huge(whole_pages))
      return;
    addr_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr_ == MAP_FAILED) {
      std::snprintf(reason, sizeof reason, "no memory to read it (%s)", std::strerror(errno));
      return;
    }
    size_ = size;
  }

  char* bytes() const { return static_cast<char*>(addr_); }

 private:
  static constexpr std::size_t huge_from = 64U * 1024U;
  static constexpr std::size_t huge_page = 2U * 1024U * 1024U;

  // A region of whole huge pages on a huge page boundary; false where none can be had.
  bool make_huge(std::size_t want) {
#ifdef MADV_HUGEPAGE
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
    // Without huge pages the region is made of small pages as the read touches them.
    madvise(addr_, size_, MADV_HUGEPAGE);
    return true;
#else
    (void)want;
    return false;
#endif
  }

  void release() {
    if (addr_ != MAP_FAILED)
      munmap(addr_, size_);
    addr_ = MAP_FAILED;
    size_ = 0;
  }

  void* addr_ = MAP_FAILED;
  std::size_t size_ = 0;
};

enum class read_result { whole, changed, failed };

// Reads exactly size bytes from the start, and then must find the end of the file: a file
// that was cut or grew while it was read (rewritten in place) holds neither the old nor the
// new configuration. The file is read rather than mapped: pages of a mapping that another
// process cuts off fault (SIGBUS) when the parser reaches them.
read_result read_whole(int fd, char* bytes, std::size_t size, message_sink log_msg) {
  std::size_t got = 0;
  char beyond = 0;
  for (;;) {
    const bool past_end = got == size;
    const ssize_t n = past_end ? read(fd, &beyond, 1) : read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      report_unreadable(log_msg, std::strerror(errno));
      return read_result::failed;
    }
    if (n == 0)
      return past_end ? read_result::whole : read_result::changed;
    if (past_end)
      return read_result::changed;
    got += static_cast<std::size_t>(n);
  }
}

// Reads the file a second time and compares: a rewrite in place that overlapped the first
// read makes the two differ. Its times cannot tell, since a write stamps the file when it
// starts, so that a read that overlaps it finds the same times before and after.
read_result read_again_and_compare(int fd, const char* bytes, std::size_t size,
                                   message_sink log_msg) {
  static char chunk[32768];
  std::size_t at = 0;
  for (;;) {
    const std::size_t want = at < size ? std::min(sizeof chunk, size - at) : 1;
    const ssize_t n = pread(fd, chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      report_unreadable(log_msg, std::strerror(errno));
      return read_result::failed;
    }
    if (n == 0)
      return at == size ? read_result::whole : read_result::changed;
    if (at >= size || std::memcmp(chunk, bytes + at, static_cast<std::size_t>(n)) != 0)
      return read_result::changed;
    at += static_cast<std::size_t>(n);
  }
}

// One reading of the file at the path into buffer.
enum class attempt { done, changed, replaced, failed };

attempt read_config(read_buffer& buffer, std::size_t& size, message_sink log_msg) {
  struct stat st;
  const file_descriptor file{open_config(st, log_msg)};
  if (file.fd == -2)
    return attempt::changed;
  if (file.fd < 0)
    return attempt::failed;
  char reason[trust_reason_size];
  check_safe(file.fd, st, reason);
  if (reason[0] != '\0') {
    report_refused(log_msg, reason);
    return attempt::failed;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > config_size_limit) {
    std::snprintf(reason, sizeof reason, "it is larger than 16 MB (%jd bytes)",
                  static_cast<std::intmax_t>(st.st_size));
    report_refused(log_msg, reason);
    return attempt::failed;
  }
  size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    buffer.reserve(size, reason);
    if (reason[0] != '\0') {
      report_refused(log_msg, reason);
      return attempt::failed;
    }
    read_result r = read_whole(file.fd, buffer.bytes(), size, log_msg);
    if (r == read_result::whole)
      r = read_again_and_compare(file.fd, buffer.bytes(), size, log_msg);
    if (r == read_result::failed)
      return attempt::failed;
    if (r == read_result::changed)
      return attempt::changed;
    struct stat after;
    if (fstat(file.fd, &after) != 0) {
      report_status_failure(log_msg);
      return attempt::failed;
    }
    if (!same_text_status(st, after))
      return attempt::changed;
  }
  // A new file renamed over the path meanwhile: what was read is whole, but the path now
  // names a newer configuration.
  struct stat now;
  if (stat(config_file, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return attempt::replaced;
  return attempt::done;
}

// How often the file is read when it keeps changing under the reader.
constexpr int read_attempts = 5;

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

namespace {

// The last message of a parse, kept for whoever hides the reader's messages.
char last_message[config_refusal_size / 2];

__attribute__((format(printf, 1, 2))) void keep_last_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(last_message, sizeof last_message, fmt, ap);
  va_end(ap);
}

// The message that ended a failed parse of [start, end): the text is parsed again, quietly
// and applying nothing, with its messages kept, so that a parse that succeeds pays nothing
// for it. The entries read meanwhile are released.
void note_parse_failure(const char* start, const char* end, message_sink log_msg) {
  init_d_cfg(keep_last_message);
  last_message[0] = '\0';
  parse_config_entries(start, end, 0);
  init_d_cfg(log_msg);
  std::snprintf(config_refusal, sizeof config_refusal,
                "The korvane configuration file \"%s\" could not be parsed (%s); the default "
                "settings are used",
                config_file, last_message);
}

}  // namespace

int korvane_cfg(int update_sysconfig, message_sink log_msg) {
  init_d_cfg(log_msg);
  config_refusal[0] = '\0';

  read_buffer buffer;
  std::size_t size = 0;
  attempt result = attempt::changed;
  // A file renamed over the path while it was read is read again from the path; one
  // rewritten in place, until two readings agree. After the last attempt, a whole reading
  // of a file that was then replaced is still a configuration that was in place.
  for (int i = 0; i < read_attempts; ++i) {
    result = read_config(buffer, size, log_msg);
    if (result == attempt::done || result == attempt::failed)
      break;
  }
  if (result == attempt::failed)
    return 0;
  if (result == attempt::changed) {
    report_refused(log_msg, "it changed while it was being read");
    return 0;
  }
  if (size == 0)
    return 0;
  const char* const start = buffer.bytes();
  if (parse_config_entries(start, start + size, update_sysconfig) != 0) {
    note_parse_failure(start, start + size, log_msg);
    log_msg(
        "Due to an error parsing the korvane configuration file, The default configuration "
        "settings will be used");
    init_d_cfg(log_msg);
  }
  return 0;
}

}  // namespace evtrelay
