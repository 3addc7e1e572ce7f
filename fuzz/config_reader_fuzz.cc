// The configuration reader over arbitrary file contents, with a message sink that formats
// every message, so a bad format argument is caught too. Settings are only read: nothing
// is ever written to NVRAM from here.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/korvane_config.h"

namespace {

__attribute__((format(printf, 1, 2))) void formatting_sink(const char* fmt, ...) {
  char message[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace evtrelay;
  init_d_cfg(formatting_sink);
  const char* buf = reinterpret_cast<const char*>(data);
  int result = parse_config_entries(buf, buf + size, 0);
  if (result != 0 && result != -1)
    abort();
  // Whatever the file held, the record keeps its promises.
  if (d_cfg.min_processors < 1 || d_cfg.min_entitled_capacity < 1)
    abort();
  for (const char* path : {d_cfg.scanlog_dump_path, d_cfg.platform_dump_path}) {
    size_t len = strnlen(path, sizeof d_cfg.scanlog_dump_path);
    if (len == 0 || len >= sizeof d_cfg.scanlog_dump_path || path[len - 1] != '/') {
      if (result == 0)
        abort();
    }
  }
  if (d_cfg.restart_policy < -1 || d_cfg.restart_policy > 1)
    abort();
  for (const sen* entry = d_cfg.sen_chain; entry != nullptr; entry = entry->next) {
    if (strnlen(entry->cmd, sizeof entry->cmd) == sizeof entry->cmd)
      abort();
    if (strnlen(entry->args, sizeof entry->args) == sizeof entry->args)
      abort();
    if (entry->cmd[0] == '\0' && entry->args[0] == '\0')
      abort();
  }
  init_d_cfg(formatting_sink);
  return 0;
}
