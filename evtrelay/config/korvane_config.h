// The configuration of the event forwarder: its record, the notification entries and the
// one call that reads them from the configuration file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace evtrelay {

// Takes a printf-style message without a line end; how it is shown is up to the sink.
typedef void (*message_sink)(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One serviceable event notification entry.
struct sen {
  sen* next;
  std::uint32_t flags;  // bit 0: the missing-command message was given for this entry
  char cmd[1024];
  char args[1024];
};

inline constexpr std::uint32_t sen_missing_reported = 1U << 0;

struct korvane_config {
  std::uint32_t flags;
  std::int32_t min_processors;
  std::int32_t min_entitled_capacity;
  char scanlog_dump_path[1024];
  char platform_dump_path[1024];
  std::int32_t restart_policy;  // -1 not configured, 0 or 1
  sen* sen_chain;
  message_sink log_msg;
};

// The one configuration of the process; all zero until korvane_cfg runs.
extern korvane_config d_cfg;
extern const char* const config_file;

// A configuration is refused above this size, before anything of it is read.
inline constexpr std::uintmax_t config_size_limit = 16U * 1024U * 1024U;

// After korvane_cfg: empty, or the message that tells why the file configured nothing: it
// was refused for what it is (others could write it, it is too large, it kept changing
// while it was read, no memory could be had for it), or it could not be parsed (the
// message names the file and holds the line). The notifications stop then, so the caller
// shows this message even where it hides the reader's other messages.
inline constexpr std::size_t config_refusal_size = 8192;
extern char config_refusal[config_refusal_size];

// Fills d_cfg from config_file, falling back to the defaults on any problem; non-zero
// update_sysconfig also writes the restart policy into NVRAM. Returns 0.
int korvane_cfg(int update_sysconfig, message_sink log_msg);

// Defaults and an empty chain; releases the entries of an earlier read.
void init_d_cfg(message_sink log_msg);

}  // namespace evtrelay
