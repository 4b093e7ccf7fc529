/*
 * Prefixes each fixed platform path with WAVELARK_ROOT when set and non-empty, otherwise returns
 * it unchanged.
 */
#include "frame/paths.h"

#include <cstdlib>

namespace wlk {

std::string platform_path(const char* absolute_path) {
  const char* root = std::getenv("WAVELARK_ROOT");
  if (root == nullptr || root[0] == '\0') return absolute_path;
  std::string p(root);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // With trailing slashes trimmed, root "/tmp/ap1/" and "/var/msgid" give "/tmp/ap1/var/msgid".
  return p + absolute_path;
}

}  // namespace wlk
