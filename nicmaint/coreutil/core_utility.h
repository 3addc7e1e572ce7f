// One complete conversation with the core utility velcli.
#pragma once

// Starts the utility, selects the device, runs the diagnostics or the firmware dialogue,
// quits and reaps it. Returns -1 on failure, else the dialogue's result.
int run_core_utility(int device_number);
