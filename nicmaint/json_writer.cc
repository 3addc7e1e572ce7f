/*
 * Turns arbitrary bytes into JSON string literals and builds an indented document in one growing
 * string. Keys, values and opening brackets all pass through before_value, which writes the
 * separator and indentation due at that point. It relies on two pieces of state: a flag per open
 * container in filled_, and after_key_, set between a key and its value. Nothing checks the call
 * order, so the caller must pair begins with ends and follow each key with one value.
 */
#include "nicmaint/json_writer.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the byte there starts
// none: shortest forms only, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      low = 0xa0;
    else if (lead == 0xed)
      high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90;
    else if (lead == 0xf4)
      high = 0x8f;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text counts as malformed.
  if (at + length > text.size())
    return 0;
  // Only the second byte has a narrowed range.
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
      return 0;
  }
  return length;
}

void append_escape(std::string& out, unsigned char code) {
  char escape[8];
  snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
  out += escape;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const size_t length = utf8_sequence(text, at);
      if (length == 0) {
        // Only this byte is consumed, so the next is judged afresh: ed a0 80 becomes three
        // escapes.
        append_escape(out, c);
        ++at;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // DEL is allowed as it is, but it shows as nothing on a terminal.
        if (c < 0x20 || c == 0x7f)
          append_escape(out, c);
        else
          out += static_cast<char>(c);
        break;
    }
    ++at;
  }
  out += '"';
  return out;
}

void json_writer::new_line() {
  text_ += '\n';
  text_.append(2 * filled_.size(), ' ');
}

void json_writer::before_value() {
  // The key has already placed the comma and indentation, so its value stays on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty())
    return;
  if (filled_.back())
    text_ += ',';
  filled_.back() = true;
  new_line();
}

void json_writer::begin_object() {
  before_value();
  text_ += '{';
  // Pushed after before_value, so the bracket itself is laid out at the parent's depth.
  filled_.push_back(false);
}

void json_writer::begin_array() {
  before_value();
  text_ += '[';
  filled_.push_back(false);
}

void json_writer::close(char bracket) {
  // Needs an open container. Popping before new_line puts the bracket at the parent's indentation;
  // an empty container closes on the same line, as [] or {}.
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled)
    new_line();
  text_ += bracket;
}

void json_writer::end_object() {
  close('}');
}

void json_writer::end_array() {
  close(']');
}

void json_writer::key(std::string_view name) {
  before_value();
  text_ += json_string(name);
  text_ += ": ";
  // Set last, since before_value above would otherwise take the key for a value.
  after_key_ = true;
}

void json_writer::string(std::string_view text) {
  before_value();
  text_ += json_string(text);
}

void json_writer::number(int64_t value) {
  before_value();
  text_ += std::to_string(value);
}

void json_writer::unsigned_number(uint64_t value) {
  before_value();
  text_ += std::to_string(value);
}

void json_writer::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
}

void json_writer::null() {
  before_value();
  text_ += "null";
}

std::string json_writer::finish() {
  return text_ + "\n";
}
