// Small text helpers shared by the subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wlk {

using MacBytes = std::array<uint8_t, 6>;

// Equality without regard to ASCII letter case.
bool iequals(const std::string& a, const std::string& b);
// printf into a std::string.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%02x:%02x:%02x:%02x:%02x:%02x" (lower case).
std::string mac_to_text(const MacBytes& mac);
// Parses "%02x:%02x:%02x:%02x:%02x:%02x" as sscanf would: the bytes that the text does not
// supply stay zero.
MacBytes mac_from_text(const std::string& text);
bool mac_is_zero(const MacBytes& mac);

}  // namespace wlk
