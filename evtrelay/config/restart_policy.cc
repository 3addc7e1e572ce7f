/*
 * Reads the number of an AutoRestartPolicy entry into d_cfg.restart_policy and, when an update is
 * asked for, has the nvram command store it. Only a number that cannot be read gives a null
 * position; each later refusal gives a message, sets the policy back to -1 and returns the
 * position after the number, so the parse can go on.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/korvane_config.h"
#include "evtrelay/config/value_readers.h"

namespace evtrelay {

namespace {

constexpr char nvram_command[] = "/usr/sbin/nvram";
constexpr char nvram_probe[] = "/usr/sbin/nvram --print-config=azo,os-auto-restart";
constexpr char nvram_update[] = "/usr/sbin/nvram -p common --update-config azo,os-restart-policy=";

// A status of -1 means system could not start a child, so it is ruled out before the wait macros
// take the status apart.
bool exited_with_success(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

scan_pos config_restart_policy(scan_pos start, const char* end, std::int32_t& line_no,
                               int update_nvram) {
  scan_pos pos = read_config_number(start, end, d_cfg.restart_policy, line_no);
  if (pos.is_null()) {
    d_cfg.log_msg("Parsing error for configuration file entry \"AutoRestartPolicy\", line %d",
                  line_no);
    return pos;
  }

  struct stat st;
  // This comes before the range check, so without the command even a value of 2 gets the missing
  // requisite message.
  if (stat(nvram_command, &st) != 0) {
    d_cfg.log_msg(
        "Could not configure the Auto Restart Policy due to a missing requisite (nvram "
        "command)");
    d_cfg.restart_policy = -1;
    return pos;
  }
  if (d_cfg.restart_policy != 0 && d_cfg.restart_policy != 1) {
    d_cfg.log_msg(
        "Invalid parameter (%d) specified for the AutoRestartPolicy (line %d), expecting a "
        "zero or a one.  The Auto Restart Policy has not been configured",
        d_cfg.restart_policy, line_no);
    d_cfg.restart_policy = -1;
    return pos;
  }
  // A read without update ends here: the checked value stays in d_cfg, and neither a command nor a
  // message follows.
  if (update_nvram == 0)
    return pos;

  // Only whether the probe can be run at all tells if the machine has the variable.
  std::fflush(stdout);
  if (std::system(nvram_probe) == -1) {
    d_cfg.log_msg(
        "The current system does not support the Auto Restart Policy, the AutoRestartPolicy "
        "configuration entry (line %d) is being skipped",
        line_no);
    d_cfg.restart_policy = -1;
    return pos;
  }

  // The prefix takes 64 characters, so with one digit and the ending null 66 of the 80 bytes are
  // used. Only 0 or 1 gets this far, which keeps the number to one digit.
  char update[80];
  std::snprintf(update, sizeof update, "%s%d", nvram_update, d_cfg.restart_policy);
  // Text still buffered in stdout goes out first, so that it comes ahead of what the command
  // prints.
  std::fflush(stdout);
  if (!exited_with_success(std::system(update))) {
    d_cfg.log_msg(
        "The Auto Restart Policy could not be configured to %d due a failure in running the "
        "nvram command",
        d_cfg.restart_policy);
    d_cfg.restart_policy = -1;
    return pos;
  }
  d_cfg.log_msg("Configuring the Auto Restart Policy to %d", d_cfg.restart_policy);
  return pos;
}

}  // namespace evtrelay
