#include "nicmaint/options.h"

#include <cstdio>

#include "nicmaint/settings.h"

// Placeholder until the command line lands.
int parse_options(int argc, char** argv, int) {
  if (argc < 2)
    return -1;
  tool_settings.device_name = argv[argc - 1];
  return 0;
}

void print_usage(int, const char* program_name) {
  printf("Usage:\n    %s device\n", program_name);
}
