// A platform for unit tests: settable clocks, recorded processes and shell commands, and a
// reachable file set. Everything it does not override goes to the real operating system.
#pragma once

#include "frame/platform.h"

#include <set>
#include <string>
#include <vector>

namespace wlk {

class FakePlatform : public RealPlatform {
 public:
  // The two clocks follow `clock`, the time that has passed: sleep_seconds and the fake
  // network's waits move it, and so does a test that lets time pass. Each clock can also be
  // stepped alone: wall_step sets the wall clock back or forward (as a person or the time
  // service does), monotonic_offset moves the monotonic clock. The monotonic clock starts far
  // from the wall clock, as it counts from boot, so that a reading of the wrong clock shows.
  int64_t now() override { return clock + wall_step; }
  int64_t monotonic_seconds() override { return clock + monotonic_offset; }
  void sleep_seconds(unsigned seconds) override {
    slept.push_back(seconds);
    clock += seconds;
  }
  bool file_exists(const char* path) override {
    return fake_files ? files.count(path) > 0 : RealPlatform::file_exists(path);
  }
  int spawn_and_wait(const char* program, const std::vector<std::string>& argv,
                     int timeout_seconds) override {
    spawned_program.push_back(program);
    spawned.push_back(argv);
    child_timeouts.push_back(timeout_seconds);
    return spawn_result;
  }
  int run_shell(const char* command, int timeout_seconds) override {
    shell_commands.push_back(command);
    child_timeouts.push_back(timeout_seconds);
    return shell_result;
  }
  // No brief wait catches anything: every reply is awaited with wait_readable, which the tests
  // script. The calls are counted.
  int wait_readable_briefly(int, int micros) override {
    brief_waits.push_back(micros);
    return 0;
  }
  // The tests' process must keep its own SIGPIPE disposition.
  void ignore_broken_pipe() override { ++broken_pipe_ignored; }

  int64_t clock = 1000000;
  int64_t wall_step = 0;
  int64_t monotonic_offset = -990000;
  std::vector<unsigned> slept;
  bool fake_files = false;
  std::set<std::string> files;
  std::vector<std::string> spawned_program;
  std::vector<std::vector<std::string>> spawned;
  int spawn_result = 0;
  std::vector<std::string> shell_commands;
  int shell_result = 0;
  std::vector<int> child_timeouts;  // timeout of every spawn_and_wait and run_shell, in order
  int broken_pipe_ignored = 0;
  std::vector<int> brief_waits;  // the time given to every wait_readable_briefly, in order
};

// Installs a FakePlatform for the lifetime of the object.
class ScopedFakePlatform {
 public:
  ScopedFakePlatform() { set_platform(&fake); }
  ~ScopedFakePlatform() { set_platform(nullptr); }
  ScopedFakePlatform(const ScopedFakePlatform&) = delete;
  ScopedFakePlatform& operator=(const ScopedFakePlatform&) = delete;
  FakePlatform fake;
};

}  // namespace wlk
