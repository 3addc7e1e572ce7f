/*
 * Holds the one settings record the program shares, its starting values, and the printer that
 * sends each message to the log and to standard error.
 */
#include "nicmaint/settings.h"

#include <cstdarg>

const char test_table[test_slots][test_name_size] = {
    "asftest", "intrtest", "memtest", "miitest", "pkttest", "regtest", "cputest", "nictest", "",
};

const char* const driver_templates[5] = {
    "/opt/vel7100/%s/vel7100.%s",
    "/lib/modules/%s/kernel/3rdparty/vel7100/vel7100.%s",
    "/lib/modules/%s/kernel/drivers/addon/vel7100/vel7100.%s",
    "/lib/modules/%s/kernel/drivers/net/vel/vel7100.%s",
    "",
};

namespace {
// Positional, in the record's member order: the five {} empty the path buffers, and -1 means not
// given.
constexpr tool_settings_record initial_settings = {
    driver_templates, {}, {}, {}, {}, {}, -1, nullptr, -1, -1, 0, nullptr, 0,
};
}  // namespace

tool_settings_record tool_settings = initial_settings;

void reset_tool_settings() {
  tool_settings = initial_settings;
}

void emit_msg(const char* format, ...) {
  va_list args;
  if (tool_settings.log_stream != nullptr) {
    va_start(args, format);
    vfprintf(tool_settings.log_stream, format, args);
    va_end(args);
    fflush(tool_settings.log_stream);
  }
  // The first vfprintf used up args, so it is started again.
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
