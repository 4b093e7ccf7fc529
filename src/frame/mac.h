// MAC addresses: the one parser and the one formatter of the daemon.
//
// A MAC travels as text ("%02x:%02x:%02x:%02x:%02x:%02x", six two-digit hexadecimal groups
// separated by ':') in lists, the config tree and packet attributes, and as 6 raw bytes in packet
// headers, the endpoint, the all-mac list and driver reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace wlk {

using MacBytes = std::array<uint8_t, 6>;

enum class MacCase { kLower, kUpper };

// "xx:xx:xx:xx:xx:xx", lower-case digits unless kUpper is asked for.
std::string mac_to_text(const MacBytes& mac, MacCase letter_case = MacCase::kLower);

// Strict form: exactly six two-digit hexadecimal groups (either case) separated by ':', 17
// characters in all. Fills *out (when given) and returns true; otherwise leaves the zero MAC in
// *out and returns false.
bool mac_parse(const std::string& text, MacBytes* out);

// Lenient form, for matching driver reports against the merged list: groups of one or two
// hexadecimal digits separated by ':' are read from the start until the text stops matching; the
// bytes the text does not supply stay zero. A MAC that does not parse therefore matches no report.
MacBytes mac_from_text(const std::string& text);

bool mac_is_zero(const MacBytes& mac);

}  // namespace wlk
