// Readers for the "= value" part of a configuration entry, called with the position just
// after the entry's name.
#pragma once

#include <cstdint>
#include <span>

#include "evtrelay/config/scan.h"

namespace evtrelay {

// "=" and the rest of the line, its tokens joined by single blanks. Returns the position
// after the line end, the end marker when the input ends with the value, or null when
// the "=" is missing, the tokenizer fails or the value would not fit buf (buf untouched).
// A line end right after "=" stores the empty text.
scan_pos get_config_string(scan_pos start, const char* end, std::span<char, token_size> buf,
                           std::int32_t& line_no);

// "=" and a decimal number, stored as converted (strtol rules, clamped to 32 bits).
// Returns the position after the number token, or null as above.
scan_pos read_config_number(scan_pos start, const char* end, std::int32_t& val,
                            std::int32_t& line_no);

// As read_config_number, with numbers below 1 stored as 1.
scan_pos get_config_num(scan_pos start, const char* end, std::int32_t& val, std::int32_t& line_no);

}  // namespace evtrelay
