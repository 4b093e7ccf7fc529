// The one allocation-failure policy of the daemon: an operation that cannot allocate a list record
// or a text copy prints "<operation>: malloc newstr failed" on standard error and ends the process
// with status 2. Operations that build records wrap their work in with_alloc_guard (main thread)
// or with_thread_alloc_guard (any other thread) so that the policy is applied at operation
// boundaries only.
#pragma once

#include <new>
#include <utility>

namespace wlk {

// Main thread: the message, then exit(2), which runs the process's exit handlers.
[[noreturn]] void alloc_failed(const char* operation);
// Any other thread: the message, standard output and error flushed (the log entries written
// with -v), then _Exit(2). exit() would run the static destructors and exit handlers while the
// main thread may still be using what they destroy.
[[noreturn]] void alloc_failed_in_thread(const char* operation);

template <class F>
auto with_alloc_guard(const char* operation, F&& work) -> decltype(work()) {
  try {
    return std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
    alloc_failed(operation);
  }
}

template <class F>
auto with_thread_alloc_guard(const char* operation, F&& work) -> decltype(work()) {
  try {
    return std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
    alloc_failed_in_thread(operation);
  }
}

}  // namespace wlk
