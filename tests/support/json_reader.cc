/*
 * Parses a JSON text into a tree of json_value in one forward pass and lets tests look into the
 * result without checking each step. parse_json runs a reader whose methods call each other by
 * recursive descent and share one position, at_, which each leaves just behind what it consumed. A
 * failure records its reason and byte position, and false travels up to the caller. Numbers are
 * limited to integers, and repeated member names are refused. Look-ups that find nothing yield a
 * shared empty value, so they can be chained.
 */
#include "tests/support/json_reader.h"

#include <cstdio>

namespace testing_support {

namespace {

// Returned by reference from both operator[] forms, so it must outlive every caller. It has no
// members or elements, hence a look-up on it gives itself again.
const json_value missing;

// Keeps only a reference to the text, which must outlive the reader. Made for one document: at_ is
// never set back.
class reader {
 public:
  explicit reader(const std::string& text) : text_(text) {}

  bool document(json_value& value) {
    skip_space();
    if (!parse_value(value, 0))
      return false;
    skip_space();
    // Without this check "1 2" would pass as 1; it fails at byte 2 instead.
    if (at_ != text_.size())
      return fail("text after the document");
    return true;
  }

  std::string error;

 private:
  // Returns false so that callers can report and leave in one statement. The position is at_ at
  // the time of the call, so at_ should not be moved on before failing.
  bool fail(const std::string& why) {
    error = why + " at byte " + std::to_string(at_);
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Compares just the word's length. In "truex" the literal is accepted and the x is refused by
  // whoever reads on.
  bool literal(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0)
      return fail("unknown literal");
    at_ += w.size();
    return true;
  }

  // The first character decides the kind. Whatever matches no other case goes to parse_number,
  // which words the error for stray characters.
  bool parse_value(json_value& value, int depth) {
    // Bounds the recursion, so that deeply nested input ends in an error and not in an exhausted
    // stack. The outermost value has depth 0.
    if (depth > 64)
      return fail("nesting too deep");
    if (at_ >= text_.size())
      return fail("end of text where a value belongs");
    const char c = text_[at_];
    if (c == '{')
      return parse_object(value, depth);
    if (c == '[')
      return parse_array(value, depth);
    if (c == '"') {
      value.kind = json_value::string;
      return parse_string(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = json_value::boolean;
      value.flag = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      value.kind = json_value::null;
      return literal("null");
    }
    return parse_number(value);
  }

  bool parse_number(json_value& value) {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-')
      ++at_;
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9')
      return fail("not a value");
    // Refuses "012" but lets "0" and "-0" through.
    if (text_[at_] == '0' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' &&
        text_[at_ + 1] <= '9')
      return fail("a number with a leading zero");
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      ++at_;
    // A fraction or exponent is refused, not cut off: "1.5" fails at byte 1.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      return fail("a number that is not an integer");
    value.kind = json_value::number;
    value.integer = std::stoll(text_.substr(start, at_ - start));
    return true;
  }

  // Expects at_ behind the "u". Each digit shifts the earlier ones up by four bits: "20ac" gives
  // 0x2, 0x20, 0x20a, 0x20ac.
  bool hex4(unsigned& code) {
    if (at_ + 4 > text_.size())
      return fail("a short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<unsigned>(h - 'A' + 10);
      else
        return fail("a bad \\u escape");
    }
    return true;
  }

  // The lead byte tells the length and each further byte carries six bits: 0x20ac becomes e2 82
  // ac.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  // The length of the well-formed UTF-8 sequence at at_, or 0.
  size_t utf8_length() const {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = b(at_);
    size_t n = 0;
    // Bounds for the second byte, narrowed for some leads: e0 and f0 exclude overlong forms, ed
    // excludes surrogates, and f4 excludes code points above 0x10ffff.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      n = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      n = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return 0;
    }
    // The size is tested first, so the second byte is read only if the whole sequence lies within
    // the text.
    if (at_ + n > text_.size() || b(at_ + 1) < low || b(at_ + 1) > high)
      return 0;
    for (size_t i = 2; i < n; ++i) {
      if (b(at_ + i) < 0x80 || b(at_ + i) > 0xbf)
        return 0;
    }
    return n;
  }

  // Callers have already seen the opening quote at at_. Also used for member names, so escapes in
  // them are resolved before names are compared.
  bool parse_string(std::string& out) {
    ++at_;  // the opening quote
    out.clear();
    for (;;) {
      if (at_ >= text_.size())
        return fail("an unterminated string");
      // Unsigned, because where char is signed, bytes from 0x80 up would be negative and pass for
      // control characters below.
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20)
        return fail("a raw control character in a string");
      if (c >= 0x80) {
        const size_t n = utf8_length();
        if (n == 0)
          return fail("a byte that is not UTF-8 in a string");
        out.append(text_, at_, n);
        at_ += n;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= text_.size())
        return fail("an unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code))
            return false;
          if (code >= 0xd800 && code <= 0xdbff) {
            unsigned low = 0;
            if (text_.compare(at_, 2, "\\u") != 0)
              return fail("a lone surrogate");
            at_ += 2;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
              return fail("a lone surrogate");
            append_utf8(out, 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00));
          } else if (code >= 0xdc00 && code <= 0xdfff) {
            return fail("a lone surrogate");
          } else if (code < 0x100) {
            out += static_cast<char>(code);
          } else {
            append_utf8(out, code);
          }
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
  }

  bool parse_array(json_value& value, int depth) {
    value.kind = json_value::array;
    ++at_;
    skip_space();
    // The empty array is settled before the loop. After a comma the loop insists on a value, so
    // "[1,]" fails.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      json_value element;
      if (!parse_value(element, depth + 1))
        return false;
      value.elements.push_back(element);
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("no , or ] after an element");
    }
  }

  bool parse_object(json_value& value, int depth) {
    value.kind = json_value::object;
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"')
        return fail("a member without a quoted name");
      std::string name;
      if (!parse_string(name))
        return false;
      // Look-up by name returns the first match, so a second member of the same name could never
      // be reached.
      if (value.has(name))
        return fail("a member named twice: " + name);
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':')
        return fail("no : after a member name");
      ++at_;
      skip_space();
      json_value member;
      if (!parse_value(member, depth + 1))
        return false;
      // Names and values are pushed in pairs: the same index in both vectors belongs to one
      // member.
      value.member_names.push_back(name);
      value.member_values.push_back(member);
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("no , or } after a member");
    }
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

const json_value& json_value::operator[](const std::string& name) const {
  for (size_t i = 0; i < member_names.size(); ++i) {
    if (member_names[i] == name)
      return member_values[i];
  }
  return missing;
}

const json_value& json_value::operator[](size_t index) const {
  return index < elements.size() ? elements[index] : missing;
}

bool json_value::has(const std::string& name) const {
  for (const std::string& member_name : member_names) {
    if (member_name == name)
      return true;
  }
  return false;
}

// In the order of the document, since members are appended as they are read.
std::vector<std::string> json_value::keys() const {
  return member_names;
}

bool parse_json(const std::string& text, json_value& value, std::string& error) {
  reader r(text);
  // The parser appends to the vectors without clearing them, so a reused value must be emptied
  // first. After a failure it may hold the part read so far.
  value = json_value{};
  const bool ok = r.document(value);
  error = r.error;
  return ok;
}

}  // namespace testing_support
