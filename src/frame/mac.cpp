#include "frame/mac.h"

#include <cstdio>

namespace wlk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads groups of one or two hexadecimal digits separated by ':' from the start of the text.
// Returns how many groups were read; *exact says whether the text is the strict 17-character
// form and nothing else.
int parse_groups(const std::string& text, MacBytes* mac, bool* exact) {
  *mac = MacBytes{};
  size_t pos = 0;
  int groups = 0;
  bool two_digits_each = true;
  for (; groups < 6; ++groups) {
    if (groups > 0) {
      if (pos >= text.size() || text[pos] != ':') break;
      ++pos;
    }
    if (pos >= text.size() || hex_value(text[pos]) < 0) break;
    int value = hex_value(text[pos++]);
    if (pos < text.size() && hex_value(text[pos]) >= 0) {
      value = value * 16 + hex_value(text[pos++]);
    } else {
      two_digits_each = false;
    }
    (*mac)[static_cast<size_t>(groups)] = static_cast<uint8_t>(value);
  }
  *exact = groups == 6 && two_digits_each && pos == text.size();
  return groups;
}

}  // namespace

std::string mac_to_text(const MacBytes& m, MacCase letter_case) {
  char text[18];
  if (letter_case == MacCase::kUpper) {
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
  } else {
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
  }
  return text;
}

bool mac_parse(const std::string& text, MacBytes* out) {
  MacBytes mac;
  bool exact = false;
  parse_groups(text, &mac, &exact);
  if (!exact) mac = MacBytes{};
  if (out != nullptr) *out = mac;
  return exact;
}

MacBytes mac_from_text(const std::string& text) {
  MacBytes mac;
  bool exact = false;
  parse_groups(text, &mac, &exact);
  return mac;
}

bool mac_is_zero(const MacBytes& mac) {
  for (uint8_t b : mac)
    if (b != 0) return false;
  return true;
}

}  // namespace wlk
