#include "nicmaint/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nicmaint/settings.h"

namespace {

void refuse_lock_file() {
  emit_msg("The lock file %s is not a plain file of root. Exit.\n", run_lock_path);
}

}  // namespace

int take_run_lock() {
  // Close-on-exec: a daemon that the network scripts start must not hold the lock on. A
  // link is not followed and a FIFO cannot hold the open, whoever put them there.
  const int fd =
      open(run_lock_path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    // A link (O_NOFOLLOW) or a folder stands where the file belongs.
    if (errno == ELOOP || errno == EISDIR)
      refuse_lock_file();
    else
      emit_msg("Cannot open the lock file %s: %s.\n", run_lock_path, strerror(errno));
    return -1;
  }
  // A file of another user could be locked by that user for ever; a run refuses it rather
  // than trusting it.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_uid != geteuid() && status.st_uid != 0)) {
    refuse_lock_file();
    close(fd);
    return -1;
  }
  // 0600 whatever the umask of the caller, and also for a file an older run left with
  // 0644: no other user may open it, so none can hold the lock.
  if (status.st_uid == geteuid() && (status.st_mode & 07777) != 0600)
    fchmod(fd, 0600);
  int locked = 0;
  while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    if (errno == EWOULDBLOCK)
      emit_msg("Another nicmaint is running (it holds %s). Exit.\n", run_lock_path);
    else
      emit_msg("Cannot lock the lock file %s: %s.\n", run_lock_path, strerror(errno));
    close(fd);
    return -1;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return 0;
}
