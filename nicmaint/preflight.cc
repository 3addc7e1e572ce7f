#include "nicmaint/preflight.h"

#include <cstring>

#include "nicmaint/settings.h"

// Placeholder until the checks land.
int preflight_checks(int) {
  if (!is_set(tool_settings.install_dir)) {
    strcpy(tool_settings.install_dir, "/opt/velnicutil");
  }
  return 0;
}
