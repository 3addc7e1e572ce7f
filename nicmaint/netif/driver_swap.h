// Making sure a sufficient vel7100 driver serves the target: the module search, the
// temporary swap and, at the end of the run, the network restart.
#pragma once

#include <cstdint>

int32_t driver_version_code(const char* text);
int prepare_driver();
int swap_driver(const char* old_name, const char* new_path);
int restart_network();
