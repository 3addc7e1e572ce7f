#include "evtrelay/notification.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "evtrelay/messages.h"

namespace evtrelay {

namespace {

// A command that ends without reading its input must not kill the forwarder with SIGPIPE.
// Ignored only after the command is started, so that it keeps the default itself.
class sigpipe_ignored {
 public:
  sigpipe_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &saved_, nullptr); }
  sigpipe_ignored(const sigpipe_ignored&) = delete;
  sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace

void run_notification(sen& entry, const char* text) {
  dbg("Starting %s %s", entry.cmd, entry.args);

  struct stat st;
  if (stat(entry.cmd, &st) != 0) {
    if ((entry.flags & sen_missing_reported) == 0) {
      std::fprintf(stderr, "The Serviceable Event Notification \"%s\" does not exist\n", entry.cmd);
      entry.flags |= sen_missing_reported;
    }
    return;
  }
  entry.flags &= ~sen_missing_reported;

  // A cut command line could run something else than what was configured.
  char line[1024];
  int len = std::snprintf(line, sizeof line, "%s %s", entry.cmd, entry.args);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof line) {
    std::fprintf(stderr,
                 "The Serviceable Event Notification \"%s\" is not run: its command line "
                 "is longer than %zu characters\n",
                 entry.cmd, sizeof line - 1);
    return;
  }

  // Traces already printed go out before anything the command prints.
  std::fflush(stdout);
  FILE* pipe = popen(line, "w");
  if (pipe == nullptr) {
    std::fprintf(stderr, "Could not open a pipe with %s\n", entry.cmd);
    return;
  }
  int closed;
  {
    sigpipe_ignored guard;
    std::fwrite(text, 1, std::strlen(text), pipe);
    closed = pclose(pipe);
  }
  // Bits 8 to 15; a death by signal leaves them 0, a failed close (-1) gives 255.
  unsigned int status = (static_cast<unsigned int>(closed) >> 8) & 0xffU;
  if (status != 0)
    std::fprintf(stderr, "%s exited with a non-zero status (exit status: %u)\n", entry.cmd, status);
}

}  // namespace evtrelay
