// Small text helpers shared by the subsystems: case-blind comparison, printf into a string, and
// the one integer parser.
#pragma once

#include <cstdint>
#include <string>

namespace wlk {

// Equality without regard to ASCII letter case.
bool iequals(const std::string& a, const std::string& b);
// printf into a std::string.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text from a peer or the config tree as it may appear in a log line: every byte outside
// printable ASCII (control characters, which could end the line and forge the next one, and
// bytes above 0x7e) is written as \xNN, and a backslash as \\, so that the line stays one line
// and says exactly what came.
std::string printable(const std::string& text);

// Leading-digit conversion, the daemon's one way to read a number from a text (configuration
// values, config-tree nodes, packet attributes): leading white space, an optional sign, then the
// digits up to the first other character; no digits gives 0. Saturates to 32 bits instead of
// overflowing. A null text gives 0.
int32_t leading_int(const char* text);
int32_t leading_int(const std::string& text);

}  // namespace wlk
