// A small writer of one JSON document, for the run report. Texts from the core utility may
// hold any byte: well-formed UTF-8 is kept as it is; every other byte above 0x7f is written
// as \u00XX, the code of that byte read as Latin-1; control characters, the quote and the
// backslash are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

// Builds an indented document; members and elements are separated as they are added.
class json_writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(int64_t value);
  void unsigned_number(uint64_t value);
  void boolean(bool value);
  void null();
  // The document, with a line end after it.
  std::string finish();

 private:
  void before_value();
  void new_line();
  void close(char bracket);

  std::string text_;
  // Per open object or array: whether it has a member or element yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};
