// Runs one notification command with the event on its standard input.
#pragma once

#include "evtrelay/config/korvane_config.h"

namespace evtrelay {

// How long a command may run before it is stopped, when the administrator sets nothing.
inline constexpr int default_time_limit = 180;
inline constexpr int longest_time_limit = 86400;
// After SIGTERM, how long the command's group has to end before SIGKILL.
inline constexpr int stop_grace_seconds = 5;

// The time limit from EVTRELAY_COMMAND_TIMEOUT (seconds), else the default; a value that is
// no number from 1 to the longest limit is reported and the default is used.
int command_time_limit();

// Starts "cmd args" through the shell, unless what the shell would execute for cmd can be
// changed by users other than root (reported: the entry is skipped), in a process group of its own,
// writes text to it and waits for it, at most time_limit seconds; then its group is stopped
// (SIGTERM, SIGKILL after the grace). Reports a missing command once per entry, a non-zero exit
// status and a stopped command on standard error. When evtrelay is asked to end while the command
// runs, the group is stopped the same way (termination_signal tells). Needs hold_relay_signals.
// True when the command was started and given the event.
bool run_notification(sen& entry, const char* text, int time_limit);

}  // namespace evtrelay
