/*
 * Formats printf-style diagnostics, dropped while debug is 0: one function writes straight to
 * standard error, the other through a fixed buffer to standard output.
 */
#include "evtrelay/messages.h"

#include <cstdarg>
#include <cstdio>

namespace evtrelay {

std::int32_t debug = 0;

void log_msg(const char* fmt, ...) {
  if (debug == 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void dbg(const char* fmt, ...) {
  if (debug == 0)
    return;
  char trace[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(trace, sizeof trace, fmt, ap);
  va_end(ap);
  std::printf("%s", trace);
}

}  // namespace evtrelay
