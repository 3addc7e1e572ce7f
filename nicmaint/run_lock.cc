#include "nicmaint/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nicmaint/settings.h"

namespace {

// A file whose mode was wrong may be held open by whoever could open it then, who could
// lock it for ever: it is replaced, and a lock holds only on the file the name stands for.
constexpr int attempts = 5;

bool lock_held = false;

void refuse_lock_file(bool quiet) {
  if (!quiet)
    emit_msg("The lock file %s is not a plain file of root. Exit.\n", run_lock_path);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lock(bool quiet) {
  if (lock_held)
    return 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Close-on-exec: a daemon that the network scripts start must not hold the lock on. A
    // link is not followed and a FIFO cannot hold the open, whoever put them there.
    const int fd =
        open(run_lock_path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      // A link (O_NOFOLLOW) or a folder stands where the file belongs.
      if (errno == ELOOP || errno == EISDIR)
        refuse_lock_file(quiet);
      else if (!quiet)
        emit_msg("Cannot open the lock file %s: %s.\n", run_lock_path, strerror(errno));
      return -1;
    }
    // A file of another user could be locked by that user for ever; a run refuses it rather
    // than trusting it.
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != geteuid() && status.st_uid != 0)) {
      refuse_lock_file(quiet);
      close(fd);
      return -1;
    }
    // 0600 whatever the umask of the caller. One with another mode (an older run left it
    // 0644) is replaced: whoever opened it meanwhile keeps only the old one.
    struct stat named {};
    if ((status.st_mode & 07777) != 0600) {
      if (lstat(run_lock_path, &named) == 0 && same_file(named, status))
        unlink(run_lock_path);
      close(fd);
      continue;
    }
    int locked = 0;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (!quiet && errno == EWOULDBLOCK)
        emit_msg("Another nicmaint is running (it holds %s). Exit.\n", run_lock_path);
      else if (!quiet)
        emit_msg("Cannot lock the lock file %s: %s.\n", run_lock_path, strerror(errno));
      close(fd);
      return -1;
    }
    // Another run may have replaced the file between the open and the lock.
    if (lstat(run_lock_path, &named) != 0 || !same_file(named, status)) {
      close(fd);
      continue;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    lock_held = true;
    return 0;
  }
  if (!quiet)
    emit_msg("Cannot lock the lock file %s: it keeps being replaced.\n", run_lock_path);
  return -1;
}

}  // namespace

int take_run_lock() {
  return lock(false);
}

bool try_run_lock() {
  return lock(true) == 0;
}
