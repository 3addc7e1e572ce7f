#include "evtrelay/config/tokenizer.h"

#include <cstring>

namespace evtrelay {

namespace {

enum class byte_class { word, single, quote, separator, line_end, comment, continuation };

// Classes are decided on the byte as unsigned, so bytes from 0x80 up are word characters
// whatever the signedness of char.
byte_class classify(unsigned char c) {
  switch (c) {
    case '=':
    case '{':
    case '}':
      return byte_class::single;
    case '"':
      return byte_class::quote;
    case ' ':
    case '\t':
      return byte_class::separator;
    case '\n':
      return byte_class::line_end;
    case '#':
      return byte_class::comment;
    case '\\':
      return byte_class::continuation;
    default:
      return byte_class::word;
  }
}

// Copies [from, to) into tok as a terminated text; false when it would not fit, so that a
// cut word can never pass for a different one.
bool store(std::span<char, token_size> tok, const char* from, const char* to) {
  std::size_t len = static_cast<std::size_t>(to - from);
  if (len >= token_size)
    return false;
  std::memcpy(tok.data(), from, len);
  tok[len] = '\0';
  return true;
}

// Skips up to and including the next line feed, or to the end; the line counts either way.
const char* skip_line(const char* p, const char* end, std::int32_t& line_no) {
  const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  ++line_no;
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
}

// The token keeps both quotes, so that the shell groups the words as they were written.
scan_pos quoted_string(const char* open, const char* end, std::span<char, token_size> tok) {
  for (const char* p = open + 1; p < end; ++p) {
    if (*p == '\n')
      return scan_pos::null();
    if (*p == '"')
      return store(tok, open, p + 1) ? scan_pos::at(p + 1) : scan_pos::null();
  }
  return store(tok, open, end) ? scan_pos::at(end) : scan_pos::null();
}

}  // namespace

scan_pos get_token(scan_pos str, const char* str_end, std::span<char, token_size> tok,
                   std::int32_t& line_no) {
  if (!str.is_position())
    return str;
  const char* word = nullptr;
  auto word_ends = [&](const char* to, const char* next) {
    return store(tok, word, to) ? scan_pos::at(next) : scan_pos::null();
  };
  const char* p = str.pos();
  while (p < str_end) {
    switch (classify(static_cast<unsigned char>(*p))) {
      case byte_class::word:
        if (word == nullptr)
          word = p;
        ++p;
        break;
      case byte_class::separator:
        if (word != nullptr)
          return word_ends(p, p + 1);
        ++p;
        break;
      case byte_class::line_end:
        if (word != nullptr)
          return word_ends(p, p);
        store(tok, line_end_token, line_end_token + 1);
        ++line_no;
        return scan_pos::at(p + 1);
      case byte_class::single:
        if (word != nullptr)
          return word_ends(p, p);
        store(tok, p, p + 1);
        return scan_pos::at(p + 1);
      case byte_class::quote:
        if (word != nullptr)
          return word_ends(p, p);
        return quoted_string(p, str_end, tok);
      case byte_class::comment:
      case byte_class::continuation: {
        // An over-long word fails before its line is skipped, leaving the counter alone.
        if (word != nullptr && !store(tok, word, p))
          return scan_pos::null();
        p = skip_line(p, str_end, line_no);
        if (word != nullptr)
          return scan_pos::at(p);
        break;
      }
    }
  }
  if (word != nullptr)
    return word_ends(str_end, str_end);
  return scan_pos::end_marker();
}

}  // namespace evtrelay
