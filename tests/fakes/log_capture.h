// Captures what the debug logs write: turns verbose mode on (entries go to standard output) and
// collects standard output until text() is called.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frame/settings.h"

namespace wlk {

class LogCapture {
 public:
  LogCapture() {
    saved_verbose_ = wlk_settings.verbose;
    wlk_settings.verbose = true;
    testing::internal::CaptureStdout();
    capturing_ = true;
  }
  ~LogCapture() {
    if (capturing_) testing::internal::GetCapturedStdout();
    wlk_settings.verbose = saved_verbose_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, with the 21-character timestamps removed from entry starts.
  std::string text() {
    std::string raw = testing::internal::GetCapturedStdout();
    capturing_ = false;
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
      if (raw[i] == '[' && i + 21 <= raw.size() && raw[i + 20] == ']') {
        i += 21;
        continue;
      }
      out.push_back(raw[i++]);
    }
    return out;
  }

 private:
  bool saved_verbose_ = false;
  bool capturing_ = false;
};

}  // namespace wlk
