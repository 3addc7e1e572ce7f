#include "nicmaint/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nicmaint/run_lock.h"
#include "nicmaint/settings.h"

namespace {

int log_fd = -1;       // the file, while its messages are still kept in memory
char* kept = nullptr;  // the memory stream's buffer
size_t kept_length = 0;

void forget_kept() {
  if (tool_settings.log_stream != nullptr)
    fclose(tool_settings.log_stream);
  tool_settings.log_stream = nullptr;
  free(kept);
  kept = nullptr;
  kept_length = 0;
}

}  // namespace

bool open_log_file(const char* path) {
  // Non-blocking so that a FIFO cannot stall the run; close-on-exec, as the core utility
  // has no business with our log.
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  // Another user's file (one put in a sticky folder such as /var/tmp) is not written to:
  // they would read the run's messages, or keep the file from being complete.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_uid != 0 && status.st_uid != geteuid())) {
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* stream = open_memstream(&kept, &kept_length);
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  log_fd = fd;
  tool_settings.log_stream = stream;
  return true;
}

void start_log_file() {
  if (log_fd < 0)
    return;
  fflush(tool_settings.log_stream);
  const int fd = log_fd;
  log_fd = -1;
  FILE* file = nullptr;
  if (ftruncate(fd, 0) == 0)
    file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
  } else {
    fwrite(kept, 1, kept_length, file);
    fflush(file);
  }
  forget_kept();
  tool_settings.log_stream = file;
}

void drop_log_file() {
  if (log_fd < 0)
    return;
  close(log_fd);
  log_fd = -1;
  forget_kept();
}

void settle_log_file() {
  if (log_fd < 0)
    return;
  if (try_run_lock())
    start_log_file();
  else
    drop_log_file();
}
