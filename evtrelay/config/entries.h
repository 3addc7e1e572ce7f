// The grammar of the configuration file's entries, private to the configuration reader.
#pragma once

#include <cstdint>

#include "evtrelay/config/scan.h"

namespace evtrelay {

// Reads every entry of [buf, buf_end) into d_cfg. 0 when the whole file was read, -1 at
// the first error (its message given through d_cfg.log_msg).
int parse_config_entries(const char* buf, const char* buf_end, int update_sysconfig);

// A SENotification block, from just after its name; links a new entry at the end of the
// chain. The position after its "}", or null on error.
scan_pos get_config_SEN(scan_pos start, const char* end, std::int32_t& line_no);

// An AutoRestartPolicy entry, from just after its name. The position after the number,
// also when the value is refused; null when the entry cannot be read.
scan_pos config_restart_policy(scan_pos start, const char* end, std::int32_t& line_no,
                               int update_nvram);

}  // namespace evtrelay
