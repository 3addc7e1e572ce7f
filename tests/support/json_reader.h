// A strict reader of one JSON document (RFC 8259), for tests that check what a program
// wrote field by field. Strings must be well-formed UTF-8 without raw control characters;
// an escape \u0080 to \u00ff gives that one byte back (how the run report writes a byte that
// is not UTF-8), any other escape gives the character in UTF-8. Numbers are integers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct json_value {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  int64_t integer = 0;
  std::string text;
  std::vector<json_value> elements;
  // An object's members in document order, as two lists: a pair holding the type that is
  // still being defined would need it complete.
  std::vector<std::string> member_names;
  std::vector<json_value> member_values;

  bool is_null() const { return kind == null; }
  // The member of an object; a null value when there is none.
  const json_value& operator[](const std::string& name) const;
  const json_value& operator[](size_t index) const;
  bool has(const std::string& name) const;
  std::vector<std::string> keys() const;
};

// Parses text; on failure returns false and says where in error.
bool parse_json(const std::string& text, json_value& value, std::string& error);

}  // namespace testing_support
