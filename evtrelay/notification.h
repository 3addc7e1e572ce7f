// Runs one notification command with the event on its standard input.
#pragma once

#include "evtrelay/config/korvane_config.h"

namespace evtrelay {

// Starts "cmd args" through the shell, writes text to it and waits; reports a missing
// command once per entry and a non-zero exit status on standard error.
void run_notification(sen& entry, const char* text);

}  // namespace evtrelay
