// The one allocation-failure policy of the daemon: an operation that cannot allocate a list record
// or a text copy prints "<operation>: malloc newstr failed" on standard error and ends the process
// with status 2. Operations that build records wrap their work in with_alloc_guard so that the
// policy is applied at operation boundaries only.
#pragma once

#include <new>
#include <utility>

namespace wlk {

[[noreturn]] void alloc_failed(const char* operation);

template <class F>
auto with_alloc_guard(const char* operation, F&& work) -> decltype(work()) {
  try {
    return std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
    alloc_failed(operation);
  }
}

}  // namespace wlk
