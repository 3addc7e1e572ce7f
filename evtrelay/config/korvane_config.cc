#include "evtrelay/config/korvane_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "evtrelay/config/entries.h"

namespace evtrelay {

korvane_config d_cfg;
const char* const config_file = "/etc/korvane/korvane.config";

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

void report_unreadable(message_sink log_msg, const char* reason) {
  log_msg(
      "Could not map korvane configuration file \"%s\", %s. No configuration data has "
      "been read, using default korvane settings",
      config_file, reason);
}

// The memory the file is read into. Its pages are all made at once (MAP_POPULATE): a fresh
// buffer filled page by page costs a page fault for every 4 KB, about as much again as the
// reading itself.
struct read_buffer {
  void* addr;
  std::size_t size;
  ~read_buffer() {
    if (addr != MAP_FAILED)
      munmap(addr, size);
  }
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

  struct stat st;
  if (stat(config_file, &st) == 0 && not_a_file(st.st_mode) != nullptr) {
    report_unreadable(log_msg, not_a_file(st.st_mode));
    return 0;
  }
  // Non-blocking in case a FIFO took the file's place since the status query.
  file_descriptor file{open(config_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    log_msg("Could not open the korvane configuration file \"%s\", %s", config_file,
            std::strerror(errno));
    return 0;
  }
  if (fstat(file.fd, &st) != 0) {
    log_msg(
        "Could not get status of the korvane configuration file \"%s\", %s. No "
        "configuration data has been read, using default korvane settings",
        config_file, std::strerror(errno));
    return 0;
  }
  if (not_a_file(st.st_mode) != nullptr) {
    report_unreadable(log_msg, not_a_file(st.st_mode));
    return 0;
  }
  if (st.st_size == 0)
    return 0;
  // One byte more than the file is asked for, so the size must leave room for it.
  if (static_cast<std::uintmax_t>(st.st_size) >= static_cast<std::uintmax_t>(PTRDIFF_MAX)) {
    report_unreadable(log_msg, std::strerror(EFBIG));
    return 0;
  }

  const auto size = static_cast<std::size_t>(st.st_size);
  const read_buffer buffer{mmap(nullptr, size + 1, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0),
                           size + 1};
  if (buffer.addr == MAP_FAILED) {
    report_unreadable(log_msg, std::strerror(errno));
    return 0;
  }
  char* const start = static_cast<char*>(buffer.addr);
  if (!read_whole(file.fd, start, size, log_msg))
    return 0;
  if (parse_config_entries(start, start + size, update_sysconfig) != 0) {
    log_msg(
        "Due to an error parsing the korvane configuration file, The default configuration "
        "settings will be used");
    init_d_cfg(log_msg);
  }
  return 0;
}

}  // namespace evtrelay
