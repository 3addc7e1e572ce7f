// The tokenizer and the two value readers on their own, over arbitrary bytes: every call
// must move forward, stay inside the input and leave a terminated token.
#include <array>
#include <cstdlib>
#include <cstring>

#include "evtrelay/config/tokenizer.h"
#include "evtrelay/config/value_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace evtrelay;
  if (size == 0)
    return 0;
  const uint8_t reader = data[0];
  const char* start = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;

  std::array<char, token_size> tok{};
  std::int32_t line_no = 1;
  scan_pos pos = scan_pos::at(start);
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 1)
      abort();  // no call may stand still
    scan_pos next = pos;
    std::int32_t value = 0;
    switch (reader % 3) {
      case 0:
        next = get_token(pos, end, tok, line_no);
        break;
      case 1:
        next = get_config_string(pos, end, tok, line_no);
        break;
      default:
        next = get_config_num(pos, end, value, line_no);
        if (!next.is_null() && value < 1)
          abort();
        break;
    }
    if (memchr(tok.data(), '\0', tok.size()) == nullptr)
      abort();
    if (next.is_null() || next.is_end())
      break;
    if (next.pos() < start || next.pos() > end)
      abort();
    if (next.pos() == end)
      break;
    // A value reader may stop on the token that ended its entry; the tokenizer then
    // takes that token, so the scan always moves on.
    if (next.pos() <= pos.pos()) {
      next = get_token(next, end, tok, line_no);
      if (next.is_null() || next.is_end())
        break;
      if (next.pos() <= pos.pos())
        abort();
    }
    pos = next;
  }
  if (line_no < 1)
    abort();
  return 0;
}
