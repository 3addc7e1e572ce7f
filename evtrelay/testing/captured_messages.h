// Test helper: a message sink that keeps every formatted message of the configuration
// reader, one string per message.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace evtrelay::testing {

inline std::vector<std::string> captured;

__attribute__((format(printf, 1, 2))) inline void capture_msg(const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  captured.emplace_back(text);
}

}  // namespace evtrelay::testing
