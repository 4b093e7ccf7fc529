// What the scripted peers of the integration tests share: their environment, clocks, and the
// commands they run to look into an access point's config tree.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace wlk {
namespace peer {

using Clock = std::chrono::steady_clock;

// A variable of the environment the test script sets; null when unset or empty.
inline const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = env(name);
  return v != nullptr ? v : fallback;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The command's standard output, without its trailing line ends.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// quillctl with its arguments, run against the access point whose files lie below root.
inline std::string quillctl(const std::string& root, const std::string& arguments) {
  return run("WAVELARK_ROOT='" + root + "' '" + env_or("WLK_BUILD_DIR", ".") + "/quillctl' " +
             arguments + " 2>/dev/null");
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

}  // namespace peer
}  // namespace wlk
