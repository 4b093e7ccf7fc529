// What the scripted peers of the integration tests share: their environment, clocks, and the
// commands they run to look into an access point's config tree.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// A UDP socket on the group's port, bound to the group interface `iface` (the limited broadcast
// leaves through it only so: the namespaces have no default route), with broadcast allowed and
// the port shared. receive_buffer, when above 0, sets the socket's receive buffer. Returns the
// descriptor, or -1 with the reason in *why.
inline int open_group_socket(const char* iface, uint16_t port, std::string* why,
                             int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface, std::strlen(iface)) != 0) {
    *why = std::string("SO_BINDTODEVICE: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *why = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The IPv4 address (network order) in the environment variable `name`; 0 when unset or not one.
inline uint32_t ipv4_of(const char* name) {
  uint32_t a = 0;
  const char* text = env(name);
  if (text != nullptr) ::inet_pton(AF_INET, text, &a);
  return a;
}

// The next datagram on fd within timeout_s seconds, whoever sent it (its address in *sender);
// empty when none came in time. One that is already waiting is taken even when the time is up.
inline std::vector<uint8_t> receive_datagram(int fd, double timeout_s, sockaddr_in* sender) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const double left = timeout_s - seconds_since(start);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0) <= 0) {
      if (left <= 0) return {};
      continue;
    }
    std::vector<uint8_t> buf(65536);
    socklen_t len = sizeof(*sender);
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(sender), &len);
    if (n <= 0) continue;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace peer
}  // namespace wlk
