#include "nicmaint/json_writer.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/support/json_reader.h"

namespace {

using testing_support::json_value;
using testing_support::parse_json;

// Each text written as a JSON string: exactly this literal, which a strict reader takes back
// to the same bytes.
TEST(JsonString, EscapesWhatJsonRequiresAndBytesThatAreNotUtf8) {
  struct row {
    std::string text;
    std::string literal;
  };
  const row rows[] = {
      {"", "\"\""},
      {"plain 7.1.12", "\"plain 7.1.12\""},
      {"a \"quoted\" name", "\"a \\\"quoted\\\" name\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {"\b\f", "\"\\b\\f\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"\x01\x1b[31m\x1f\x7f", "\"\\u0001\\u001b[31m\\u001f\\u007f\""},
      // Well-formed UTF-8 stays as it is: two, three and four byte characters.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5\""},
      // Latin-1 bytes, a lone continuation byte, a cut sequence, an overlong form, a
      // surrogate, a code above U+10FFFF, and 0xff.
      {"caf\xe9", "\"caf\\u00e9\""},
      {"\x80x", "\"\\u0080x\""},
      {"\xe2\x82", "\"\\u00e2\\u0082\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\xff", "\"\\u00ff\""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(json_string(r.text), r.literal);
    json_value value;
    std::string error;
    ASSERT_TRUE(parse_json(json_string(r.text), value, error)) << r.literal << ": " << error;
    EXPECT_EQ(value.kind, json_value::string);
    EXPECT_EQ(value.text, r.text) << r.literal;
  }
}

// Every byte value alone and after a UTF-8 lead byte: always a document a strict reader
// takes, and always the same bytes back.
TEST(JsonString, EveryByteRoundTrips) {
  for (int lead : {-1, 0xc3, 0xe2, 0xf0}) {
    for (int b = 0; b < 256; ++b) {
      std::string text;
      if (lead >= 0)
        text += static_cast<char>(lead);
      text += static_cast<char>(b);
      text += "\"";
      json_value value;
      std::string error;
      ASSERT_TRUE(parse_json(json_string(text), value, error)) << lead << " " << b << ": " << error;
      EXPECT_EQ(value.text, text) << lead << " " << b;
    }
  }
}

TEST(JsonWriter, NestedDocument) {
  json_writer out;
  out.begin_object();
  out.key("schema");
  out.number(1);
  out.key("list");
  out.begin_array();
  out.unsigned_number(4294967296u);
  out.boolean(false);
  out.null();
  out.begin_object();
  out.end_object();
  out.end_array();
  out.key("empty");
  out.begin_array();
  out.end_array();
  out.key("n");
  out.number(-5);
  out.end_object();
  EXPECT_EQ(out.finish(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"list\": [\n"
            "    4294967296,\n"
            "    false,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"n\": -5\n"
            "}\n");
}

}  // namespace
