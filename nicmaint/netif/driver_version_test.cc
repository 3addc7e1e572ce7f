#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "nicmaint/netif/driver_swap.h"

namespace {

struct version_case {
  const char* text;
  uint32_t code;  // as a bit pattern, so that codes with the top bit set read plainly
  bool sufficient;
};

// A driver serves the core utility from 7.1.11 on.
constexpr version_case version_cases[] =
    {
        {"7.1.11", 0x07010B00, true},
        {"7.1.12", 0x07010C00, true},
        {"7.2", 0x07020000, true},
        {"8.0.1", 0x08000100, true},
        {"7.1.10", 0x07010A00, false},
        {"7.1", 0x07010000, false},
        {"7", 0x07000000, false},
        {"6.9.99", 0x06096300, false},
        {"", 0, false},
        {"7.1.11-rc", 0x07010B00, true},
        {"7.1.11.5", 0x07010B00, true},   // a fourth component is never read
        {"7-1_11", 0x07010B00, true},     // any one character separates
        {" 7. 1. 11", 0x07010B00, true},  // strtol skips leading blanks
        {"7..11", 0x07000B00, false},     // an empty component reads 0
        {"x.1.12", 0x00000100, false},    // no digits: the component ends where it began
        {"7.1.", 0x07010000, false},
        {"7.1.-1", 0xFFFFFF00, false},   // no masking: a negative c fills the upper bytes
        {"7.1.256", 0x07010000, false},  // c is neither clamped nor masked: it ORs into b
        {"128.0.0", 0x80000000, false},  // the signed comparison makes it negative
        {"255.255.255", 0xFFFFFF00, false},
};

TEST(DriverVersionCode, ReadsUpToThreeComponentsAsStrtolWould) {
  for (const version_case& c : version_cases) {
    const int32_t code = driver_version_code(c.text);
    EXPECT_EQ(static_cast<uint32_t>(code), c.code) << '"' << c.text << '"';
    EXPECT_EQ(code > 0x07010AFF, c.sufficient) << '"' << c.text << '"';
  }
}

// Components far beyond a byte, up to strtol's saturation, must not overflow the shift.
TEST(DriverVersionCode, HugeComponentsAreDefined) {
  const std::string huge = "99999999999999999999999";
  const std::string texts[] = {
      huge,
      "7." + huge,
      "7.1." + huge,
      huge + "." + huge + "." + huge,
      "-" + huge + ".-" + huge + ".-" + huge,
      "4294967295.65535.16777215",
      "2147483647.2147483647.2147483647",
  };
  for (const std::string& text : texts) {
    const int32_t code = driver_version_code(text.c_str());
    EXPECT_EQ(static_cast<uint32_t>(code) & 0xFFu, 0u) << text;
  }
  // The low byte of each shifted component is what survives.
  EXPECT_EQ(static_cast<uint32_t>(driver_version_code("4294967295.0.0")), 0xFF000000u);
  EXPECT_EQ(static_cast<uint32_t>(driver_version_code("0.0.65537")), 0x01000100u);
}

}  // namespace
