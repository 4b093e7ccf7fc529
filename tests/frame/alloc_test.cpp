// The allocation-failure policy: the message and status 2 on the main thread as on any other; a
// thread other than main must not run the exit handlers, which tear down what the main thread
// still uses.
#include "frame/alloc.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <thread>

namespace wlk {
namespace {

// An exit handler that changes the status, so that the status shows whether it ran.
void exit_handler_ran() { std::_Exit(3); }

int failing_work() { throw std::bad_alloc(); }

TEST(AllocDeathTest, MainThreadEndsThroughTheExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(exit_handler_ran);
        with_alloc_guard("main", failing_work);
      },
      testing::ExitedWithCode(3), "main: malloc newstr failed");
}

TEST(AllocDeathTest, OtherThreadEndsTheProcessWithTwoWithoutExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(exit_handler_ran);
        std::thread thread([] { with_thread_alloc_guard("notify_thread", failing_work); });
        thread.join();
      },
      testing::ExitedWithCode(2), "notify_thread: malloc newstr failed");
}

}  // namespace
}  // namespace wlk
