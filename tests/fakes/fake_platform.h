// A platform for unit tests: a settable clock, recorded processes and shell commands, and a
// reachable file set. Everything it does not override goes to the real operating system.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "frame/platform.h"

namespace wlk {

class FakePlatform : public RealPlatform {
 public:
  int64_t now() override { return clock; }
  void sleep_seconds(unsigned seconds) override {
    slept.push_back(seconds);
    clock += seconds;
  }
  bool file_exists(const char* path) override {
    return fake_files ? files.count(path) > 0 : RealPlatform::file_exists(path);
  }
  int spawn_and_wait(const char* program, const std::vector<std::string>& argv) override {
    spawned_program.push_back(program);
    spawned.push_back(argv);
    return spawn_result;
  }
  int run_shell(const char* command) override {
    shell_commands.push_back(command);
    return shell_result;
  }

  int64_t clock = 1000000;
  std::vector<unsigned> slept;
  bool fake_files = false;
  std::set<std::string> files;
  std::vector<std::string> spawned_program;
  std::vector<std::vector<std::string>> spawned;
  int spawn_result = 0;
  std::vector<std::string> shell_commands;
  int shell_result = 0;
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
