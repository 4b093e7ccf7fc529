#include "frame/text.h"

#include "frame/mac.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace wlk {
namespace {

TEST(LeadingInt, TakesTheLeadingDigitsAndSaturates) {
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},
      {"  +7x", 7},
      {"-12", -12},
      {"abc", 0},
      {"", 0},
      {"40dB", 40},
      {"- 5", 0},
      {"+3", 3},
      {"\t9", 9},
      {"2147483648", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-9999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_int(c.first), c.second) << c.first;
    EXPECT_EQ(leading_int(std::string(c.first)), c.second) << c.first;
  }
  EXPECT_EQ(leading_int(static_cast<const char*>(nullptr)), 0);
}

// What a peer or the config tree says is logged on one line, exactly as it came.
TEST(Printable, EscapesWhatCouldForgeALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"a\n[2026-12-05 21:05:09]forged", "a\\x0a[2026-12-05 21:05:09]forged"},
      {"tab\there\r", "tab\\x09here\\x0d"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x\x7f\xe9", 7), "nul\\x00x\\x7f\\xe9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.first), c.second) << c.second;
}

TEST(Mac, FormatsInEitherCase) {
  const MacBytes mac{0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
  EXPECT_EQ(mac_to_text(mac), "00:1a:2b:c3:d4:ff");
  EXPECT_EQ(mac_to_text(mac, MacCase::kUpper), "00:1A:2B:C3:D4:FF");
}

// The strict form is what may reach a shell command line or the endpoint's peer; the lenient
// form only matches driver reports, so what it cannot read stays zero.
TEST(Mac, StrictAndLenientParsing) {
  struct Case {
    const char* text;
    bool strict;
    MacBytes lenient;
  } cases[] = {
      {"00:1a:2B:c3:d4:ff", true, {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}},
      {"00:1a:2b:c3:d4", false, {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0x00}},
      {"00:1a:2b:c3:d4:ff:", false, {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}},
      {"0:1a:2b:c3:d4:ff", false, {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}},
      {"00-1a-2b-c3-d4-ff", false, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"zz:1a:2b:c3:d4:ff", false, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"00:1a:2b:c3:d4:ff;reboot", false, {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}},
      {"", false, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    MacBytes strict{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(mac_parse(c.text, &strict), c.strict) << c.text;
    EXPECT_EQ(strict, c.strict ? c.lenient : MacBytes{}) << c.text;
    EXPECT_EQ(mac_from_text(c.text), c.lenient) << c.text;
  }
  EXPECT_TRUE(mac_is_zero(MacBytes{}));
  EXPECT_FALSE(mac_is_zero(MacBytes{0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace wlk
