#include "frame/alloc.h"

#include <cstdio>
#include <cstdlib>

namespace wlk {

void alloc_failed(const char* operation) {
  std::fprintf(stderr, "%s: malloc newstr failed\n", operation);
  std::fflush(stderr);
  std::exit(2);
}

void alloc_failed_in_thread(const char* operation) {
  std::fprintf(stderr, "%s: malloc newstr failed\n", operation);
  // The log files are flushed after every entry; standard output (-v) and error are not.
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace wlk
