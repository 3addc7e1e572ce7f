#include "nicmaint/coreutil/core_utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "nicmaint/child_start.h"
#include "nicmaint/coreutil/conversation.h"
#include "nicmaint/coreutil/diagnostics.h"
#include "nicmaint/coreutil/flash.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/interruption.h"
#include "nicmaint/settings.h"
#include "nicmaint/trust.h"

namespace {

// The prompt is the device number and ":>"; its buffer holds numbers up to four digits.
constexpr int prompt_size = 8;
constexpr int largest_device_number = 9999;

constexpr char lock_message[] = "Cannot lock VLNIC - An instance is already";

// A write to a utility that has already ended must fail with an error, not end nicmaint:
// main still has the driver and the network to put back. The utility itself gets the
// default behaviour again.
class broken_pipe_ignored {
 public:
  broken_pipe_ignored() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~broken_pipe_ignored() { sigaction(SIGPIPE, &saved_, nullptr); }
  broken_pipe_ignored(const broken_pipe_ignored&) = delete;
  broken_pipe_ignored& operator=(const broken_pipe_ignored&) = delete;

 private:
  struct sigaction saved_ = {};
};

// A utility gets this long to end by itself after "quit" (or after its lock message); one
// that lives on is ended as a stopped one is.
constexpr int quit_grace_ms = 10000;
constexpr int instance_wait_ms = 1000;

// Runs in the child: the pipes become standard input and output, then the utility.
[[noreturn]] void start_utility(const char* utility_path, const int cmd_pipe[2],
                                const int reply_pipe[2], const child_env& environment) {
  close(cmd_pipe[1]);
  close(reply_pipe[0]);
  child_plan plan;
  plan.standard[0] = cmd_pipe[0];
  plan.standard[1] = reply_pipe[1];
  // The diagnostics read their files from the installation directory.
  if (tool_settings.test_mask != 0)
    plan.working_folder = tool_settings.install_dir;
  // Ended only by nicmaint: by "quit", or by its signals when another instance holds its
  // lock or the run stops. A supervisor's signal to every process of nicmaint's control group
  // (a service stop, a logout) must not end it in the middle of a flash write: it runs with
  // the four signals ignored, so that only SIGKILL ends it.
  plan.signals = child_signals::uninterruptible;
  prepare_child(plan);
  if (cmd_pipe[0] > STDERR_FILENO)
    close(cmd_pipe[0]);
  if (reply_pipe[1] > STDERR_FILENO)
    close(reply_pipe[1]);
  // A write to a standard error (or output) whose reader is gone, after a hangup or a
  // "| tee" that died, must fail, not kill the utility in the middle of a flash write.
  signal(SIGPIPE, SIG_IGN);
  const char* const argv[] = {utility_path, nullptr};
  execve(utility_path, const_cast<char* const*>(argv), environment.envp());

  emit_msg("execl error. errno=%d.\n", errno);
  if (tool_settings.log_stream != nullptr)
    fclose(tool_settings.log_stream);
  // _exit: what the parent had buffered in its streams must not be written a second time.
  _exit(5);
}

constexpr int refused = -2;

// The utility's own descriptor for its mode changes, -1 when there is no file to open (the
// start then fails as any failed start does), refused after a message when the file is
// there but root cannot trust it.
int open_utility(const char* utility_path) {
  struct stat status {};
  if (lstat(utility_path, &status) != 0)
    return -1;
  const trust_verdict verdict = check_trusted_file(utility_path);
  if (!verdict.trusted()) {
    emit_msg("File %s cannot be trusted: %s.\n", utility_path, verdict.reason);
    return refused;
  }
  return open(utility_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

int run_core_utility(int device_number) {
  // Refused before anything starts: the prompt of such a device would not fit its buffer.
  if (device_number < 0 || device_number > largest_device_number) {
    emit_msg("Device number %d cannot be selected in the core flash/diag utility.\n",
             device_number);
    return -1;
  }
  char utility_path[text_buffer_size];
  if (snprintf(utility_path, sizeof utility_path, "%s/%s", tool_settings.install_dir, "velcli") >=
      static_cast<int>(sizeof utility_path)) {
    emit_msg("The path of the core flash/diag utility in %s is too long.\n",
             tool_settings.install_dir);
    return -1;
  }

  int cmd_pipe[2];
  int reply_pipe[2];
  if (pipe(cmd_pipe) != 0) {
    emit_msg("Cannot open pipe.\n");
    return -1;
  }
  if (pipe(reply_pipe) != 0) {
    close(cmd_pipe[0]);
    close(cmd_pipe[1]);
    emit_msg("Cannot open pipe.\n");
    return -1;
  }

  reset_flash_outcome();
  // Executable only while this conversation runs it. The mode is changed through a
  // descriptor of the file itself, never through a link that stands in its place.
  const int utility_fd = open_utility(utility_path);
  if (utility_fd == refused) {
    for (const int fd : {cmd_pipe[0], cmd_pipe[1], reply_pipe[0], reply_pipe[1]})
      close(fd);
    return -1;
  }
  if (utility_fd >= 0)
    fchmod(utility_fd, 0550);
  const child_env environment(child_environment::cleaned);
  const broken_pipe_ignored sigpipe_guard;
  int result = -1;
  const pid_t child = fork();
  if (child < 0) {
    emit_msg("Cannot fork.\n");
    for (const int fd : {cmd_pipe[0], cmd_pipe[1], reply_pipe[0], reply_pipe[1]})
      close(fd);
  } else if (child == 0) {
    start_utility(utility_path, cmd_pipe, reply_pipe, environment);
  } else {
    keep_child_shielded(child);
    begin_conversation();
    close(cmd_pipe[0]);
    close(reply_pipe[1]);
    const int cmd_fd = cmd_pipe[1];
    const int reply_fd = reply_pipe[0];
    char prompt[prompt_size] = "0:>";
    char reply[reply_buffer_size];
    char command[text_buffer_size];

    read_reply(reply_fd, reply, reply_max, prompt);
    if (begins_with(reply, lock_message)) {
      // Another instance holds the utility's lock: nothing is sent to this one.
      close(cmd_fd);
      emit_msg("An instance exists. Exit.\n");
      emit_msg(
          "If there is no other instance of this program running on the system, reboot the "
          "system.\n");
      // A second, heard and cut short by a stop, for it to end by itself; then it is ended.
      if (!wait_for_child(child, instance_wait_ms, nullptr))
        end_child(child);
      close(reply_fd);
    } else {
      // A utility that never served counts as failed, whatever the dialogue returns.
      bool served = true;
      // A run that stops now says so once, at its end.
      if (!wait_for_prompt(reply_fd, reply, prompt)) {
        if (!stopping())
          emit_msg("An unexpected error encountered when involking the core flash/diag utility.\n");
        served = false;
      }
      if (device_number != 0 && interruption_noted() == 0) {
        snprintf(command, sizeof command, "dev %d\n", device_number);
        send_command(cmd_fd, command);
        snprintf(prompt, sizeof prompt, "%d:>", device_number);
        if (!wait_for_prompt(reply_fd, reply, prompt)) {
          if (!stopping())
            emit_msg("An unexpected error encountered when running the core flash/diag utility.\n");
          served = false;
        }
      }

      // After an interruption no command but "quit" is sent.
      if (interruption_noted() != 0)
        result = -1;
      else if (tool_settings.test_mask != 0)
        result = run_diagnostics(cmd_fd, reply_fd, prompt);
      else
        result = run_flash(cmd_fd, reply_fd, prompt);
      if (!served)
        result = -1;

      // A utility that hung during the programming is ended like one stopped by a signal.
      const bool hung = last_flash_outcome().programming_hung;
      if (!stopping() && !hung) {
        send_command(cmd_fd, "quit\n");
        close(cmd_fd);
        read_reply(reply_fd, reply, reply_max, prompt);
      } else {
        close(cmd_fd);
      }
      close(reply_fd);
      // Stopped meanwhile too (or hung in the programming): a utility that does not end by
      // "quit" is not waited for. One that lives on after "quit" is ended after a grace, which
      // a stop cuts short.
      if (stopping() || hung || !wait_for_child(child, quit_grace_ms, nullptr)) {
        if (!stopping() && !hung)
          emit_msg(
              "The core flash/diag utility did not end after quit; it is ended by a signal.\n");
        end_child(child);
      }
      if (stopping() || hung) {
        settle_stopped_backup();
        result = -1;
      }
    }
  }

  end_conversation();
  if (utility_fd >= 0) {
    fchmod(utility_fd, 0440);
    close(utility_fd);
  }
  return result;
}
