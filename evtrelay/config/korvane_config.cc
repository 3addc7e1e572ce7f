#include "evtrelay/config/korvane_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct file_mapping {
  void* addr;
  std::size_t size;
  ~file_mapping() {
    if (addr != MAP_FAILED)
      munmap(addr, size);
  }
};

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

  file_descriptor file{open(config_file, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    log_msg("Could not open the korvane configuration file \"%s\", %s", config_file,
            std::strerror(errno));
    return 0;
  }
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    log_msg(
        "Could not get status of the korvane configuration file \"%s\", %s. No "
        "configuration data has been read, using default korvane settings",
        config_file, std::strerror(errno));
    return 0;
  }
  if (st.st_size == 0)
    return 0;

  std::size_t size = static_cast<std::size_t>(st.st_size);
  file_mapping map{mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0), size};
  if (map.addr == MAP_FAILED) {
    log_msg(
        "Could not map korvane configuration file \"%s\", %s. No configuration data has "
        "been read, using default korvane settings",
        config_file, std::strerror(errno));
    return 0;
  }
  const char* start = static_cast<const char*>(map.addr);
  if (parse_config_entries(start, start + size, update_sysconfig) != 0) {
    log_msg(
        "Due to an error parsing the korvane configuration file, The default configuration "
        "settings will be used");
    init_d_cfg(log_msg);
  }
  return 0;
}

}  // namespace evtrelay
