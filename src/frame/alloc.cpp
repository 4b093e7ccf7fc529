#include "frame/alloc.h"

#include <cstdio>
#include <cstdlib>

namespace wlk {

void alloc_failed(const char* operation) {
  std::fprintf(stderr, "%s: malloc newstr failed\n", operation);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace wlk
