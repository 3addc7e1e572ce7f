#include "evtrelay/config/value_readers.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "evtrelay/config/tokenizer.h"

namespace evtrelay {

namespace {

bool is_line_end(const char* tok) {
  return std::strcmp(tok, line_end_token) == 0;
}

scan_pos read_equals(scan_pos start, const char* end, std::span<char, token_size> tok,
                     std::int32_t& line_no) {
  scan_pos r = get_token(start, end, tok, line_no);
  if (!r.is_position() || std::strcmp(tok.data(), "=") != 0)
    return scan_pos::null();
  return r;
}

// strtol's rules for base 10, but clamped to the 32-bit range also where long is wider.
std::int32_t to_int32(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

scan_pos get_config_string(scan_pos start, const char* end, std::span<char, token_size> buf,
                           std::int32_t& line_no) {
  char tok[token_size];
  scan_pos r = read_equals(start, end, tok, line_no);
  if (r.is_null())
    return r;

  // The value is put together apart from buf, so a failed entry leaves buf as it was.
  char value[token_size] = "";
  std::size_t len = 0;
  for (bool first = true;; first = false) {
    r = get_token(r, end, tok, line_no);
    if (r.is_null())
      return r;
    if (r.is_end() || is_line_end(tok))
      break;
    std::size_t tok_len = std::strlen(tok);
    std::size_t need = tok_len + (first ? 0 : 1);
    if (len + need >= token_size)
      return scan_pos::null();
    if (!first)
      value[len++] = ' ';
    std::memcpy(value + len, tok, tok_len + 1);
    len += tok_len;
  }
  std::memcpy(buf.data(), value, len + 1);
  return r;
}

scan_pos read_config_number(scan_pos start, const char* end, std::int32_t& val,
                            std::int32_t& line_no) {
  char tok[token_size];
  scan_pos r = read_equals(start, end, tok, line_no);
  if (r.is_null())
    return r;
  r = get_token(r, end, tok, line_no);
  if (r.is_null())
    return r;
  // Input that ends right after "=" reads as 0, like any text that is not a number.
  val = r.is_end() ? 0 : to_int32(tok);
  return r;
}

scan_pos get_config_num(scan_pos start, const char* end, std::int32_t& val, std::int32_t& line_no) {
  std::int32_t n = 0;
  scan_pos r = read_config_number(start, end, n, line_no);
  if (r.is_null())
    return r;
  val = n < 1 ? 1 : n;
  return r;
}

}  // namespace evtrelay
