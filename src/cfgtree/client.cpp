// The config-tree client: one connection per request, through the platform seam.
#include "cfgtree/cfgtree.h"
#include "frame/paths.h"
#include "frame/platform.h"

#include <cstdio>
#include <cstring>

namespace wlk {

namespace {

// The daemon answers at once; a daemon that accepts a connection but never answers must not hang
// the access point's cycle for ever. Each wait for more reply bytes is bounded by this many
// seconds, and a wait that keeps failing (select errors) is given up after a few attempts.
constexpr int kReplyWaitSeconds = 5;
constexpr int kMaxWaitFailures = 5;

// The largest payload the 16-bit length field can describe (the length counts the NUL).
constexpr size_t kMaxPayload = 0xffff;

CfgTreeBackend* g_backend = nullptr;

// Waits until fd is readable: 1 readable, 0 when the daemon did not answer in time or the wait
// kept failing.
int wait_for_reply(int fd) {
  for (int failures = 0; failures < kMaxWaitFailures; ++failures) {
    int r = platform().wait_readable(fd, kReplyWaitSeconds);
    if (r >= 0) return r;
  }
  return 0;
}

// Sends all of size bytes; a send that makes no progress fails.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    long n = platform().send_bytes(fd, data, size);
    if (n < 1) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int32_t cfg_text_to_int(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT64_C(0x80000000)) value = INT64_C(0x80000000);
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

void cfgtree_set_backend(CfgTreeBackend* backend) { g_backend = backend; }

std::string cfgtree_default_socket() { return platform_path(kQuillstoreSocket); }

int cfgtree_connect(const char* socket_path) {
  std::string fallback;
  if (socket_path == nullptr) {
    fallback = cfgtree_default_socket();
    socket_path = fallback.c_str();
  }
  return platform().unix_connect(socket_path);
}

int cfgtree_send_request(int fd, uint16_t command, uint32_t flags, const char* payload,
                         uint16_t length) {
  // Header in host byte order: command, length, flags, result (0 in a request).
  unsigned char header[kCfgHeaderSize];
  int32_t result = 0;
  std::memcpy(header, &command, 2);
  std::memcpy(header + 2, &length, 2);
  std::memcpy(header + 4, &flags, 4);
  std::memcpy(header + 8, &result, 4);
  if (!send_all(fd, reinterpret_cast<const char*>(header), sizeof(header))) return -1;
  if (length == 0) return 0;
  return send_all(fd, payload, length) ? 0 : -1;
}

size_t cfgtree_read_reply(int fd, char* buffer, size_t size) {
  size_t count = 0;
  while (count < size) {
    if (wait_for_reply(fd) != 1) return count;
    long n = platform().recv_bytes(fd, buffer + count, size - count);
    if (n <= 0) return count;
    count += static_cast<size_t>(n);
    if (buffer[count - 1] == '\0') return count;
  }
  return count;
}

int cfgtree_request(const char* socket_path, uint16_t command, uint32_t flags, const char* payload,
                    uint16_t length) {
  Fd fd(cfgtree_connect(socket_path));
  if (!fd.valid()) return -1;
  if (cfgtree_send_request(fd.get(), command, flags, payload, length) != 0) return -1;
  // The status reply is a whole header; a shorter one (the daemon closed early) fails the request.
  unsigned char reply[kCfgHeaderSize];
  size_t got = 0;
  while (got < sizeof(reply)) {
    if (wait_for_reply(fd.get()) != 1) return -1;
    long n = platform().recv_bytes(fd.get(), reply + got, sizeof(reply) - got);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  int32_t result = 0;
  std::memcpy(&result, reply + 8, 4);
  return result;
}

int cfgtree_get(const char* socket_path, uint32_t flags, const char* path, char* buffer,
                size_t size) {
  if (path == nullptr || (buffer == nullptr && size > 0)) return -1;
  if (g_backend != nullptr) return g_backend->get(path, buffer, size);
  size_t length = std::strlen(path) + 1;
  if (length > kMaxPayload) return -1;
  Fd fd(cfgtree_connect(socket_path));
  if (!fd.valid()) return -1;
  if (cfgtree_send_request(fd.get(), kCfgGet, flags, path, static_cast<uint16_t>(length)) != 0)
    return -1;
  cfgtree_read_reply(fd.get(), buffer, size);
  return 0;
}

int cfgtree_set(const char* socket_path, uint32_t flags, const char* path, const char* value) {
  if (path == nullptr) return -1;
  if (value == nullptr) value = "";
  if (g_backend != nullptr) return g_backend->set(path, value);
  // "path value", cut to kCfgSetMaxText characters before its NUL.
  char text[kCfgSetMaxText + 2];
  std::snprintf(text, kCfgSetMaxText + 1, "%s %s", path, value);
  text[kCfgSetMaxText + 1] = '\0';
  size_t length = std::strlen(text) + 1;
  return cfgtree_request(socket_path, kCfgSet, flags, text, static_cast<uint16_t>(length));
}

int cfgtree_del(const char* socket_path, uint32_t flags, const char* path) {
  if (path == nullptr) return -1;
  if (g_backend != nullptr) return g_backend->del(path);
  size_t length = std::strlen(path) + 1;
  if (length > kMaxPayload) return -1;
  return cfgtree_request(socket_path, kCfgDel, flags, path, static_cast<uint16_t>(length));
}

std::string cfg_get(const std::string& path, size_t max_chars) {
  std::string buffer(max_chars + 1, '\0');
  cfgtree_get(nullptr, 0, path.c_str(), &buffer[0], max_chars);
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

int32_t cfg_get_int(const std::string& path, size_t max_chars) {
  return cfg_text_to_int(cfg_get(path, max_chars));
}

int cfg_set(const std::string& path, const std::string& value) {
  return cfgtree_set(nullptr, 0, path.c_str(), value.c_str());
}

int cfg_del(const std::string& path) { return cfgtree_del(nullptr, 0, path.c_str()); }

}  // namespace wlk
