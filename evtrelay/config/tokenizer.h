// Cuts the configuration file's bytes into words, "=", "{", "}", quoted strings and
// line-end tokens, dropping comments and continued lines and counting lines.
#pragma once

#include <cstdint>
#include <span>

#include "evtrelay/config/scan.h"

namespace evtrelay {

// The text of the line-end token.
inline constexpr char line_end_token[] = "\n";

// Reads one token from [str, str_end) into tok. Returns where the next call goes on, null
// when a line feed comes inside a quoted string or a token would not fit tok, or the end
// marker (tok untouched) when no token is left. Never reads at or past str_end.
scan_pos get_token(scan_pos str, const char* str_end, std::span<char, token_size> tok,
                   std::int32_t& line_no);

}  // namespace evtrelay
