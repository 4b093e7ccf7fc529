#include "frame/text.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>

namespace wlk {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string mac_to_text(const MacBytes& m) {
  return strprintf("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

MacBytes mac_from_text(const std::string& text) {
  unsigned v[6] = {0, 0, 0, 0, 0, 0};
  std::sscanf(text.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4],
              &v[5]);
  MacBytes m{};
  for (int i = 0; i < 6; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
  return m;
}

bool mac_is_zero(const MacBytes& mac) {
  for (uint8_t b : mac)
    if (b != 0) return false;
  return true;
}

}  // namespace wlk
