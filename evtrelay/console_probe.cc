#include "evtrelay/console_probe.h"

#include <cstring>
#include <string_view>

#include "platform/librtas/sysparm.h"

namespace evtrelay {

namespace {

constexpr unsigned int param_size = 1024;
constexpr unsigned int last_param = 15;

// The NUL-terminated text that starts at offset, never looked at past the buffer's end.
bool mentions_console(const char (&param)[param_size], unsigned int offset) {
  std::string_view text(param + offset, param_size - offset);
  text = text.substr(0, text.find('\0'));
  return text.find("HmcStat=1") != std::string_view::npos;
}

}  // namespace

int check_hmc() {
  char param[param_size];
  for (unsigned int n = 0; n <= last_param; ++n) {
    std::memset(param, 0, sizeof param);
    rtas_get_sysparm(n, param_size, param);
    // The firmware puts the text's length in the first two bytes, so the text proper
    // begins at the third; the first byte is searched as well.
    if (mentions_console(param, 0) || mentions_console(param, 2))
      return 1;
  }
  return 0;
}

}  // namespace evtrelay
