// The config-tree client: one connection per request, through the platform seam.
#include "cfgtree/client.h"

#include "cfgtree/cache.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "frame/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace wlk {

namespace {

// The daemon answers at once; a daemon that accepts a connection but never answers, or takes no
// connection at all, must not hang the access point's cycle. Connecting is given this many
// seconds, and the whole reply of one request that many from the moment the request was sent.
// A wait that keeps failing at once (poll errors) is given up after a few attempts.
constexpr int kConnectSeconds = 1;
constexpr int kReplySeconds = 2;
constexpr int kMaxWaitFailures = 5;
// Failed requests in a row after which the tree is given up for the rest of a cycle.
constexpr int kFailuresToGiveUp = 3;

// The largest payload the 16-bit length field can describe (the length counts the NUL).
constexpr size_t kMaxPayload = 0xffff;

CfgTreeBackend* g_backend = nullptr;

// Failed requests of the current cycle (main thread). Counted only once the daemon's cycles have
// begun, so that other programs and threads using the client share no state.
struct Streak {
  bool counting = false;  // a cycle has begun
  int failures = 0;       // failed requests in a row
};
Streak g_streak;

bool tree_given_up() { return g_streak.counting && g_streak.failures >= kFailuresToGiveUp; }

// Counts the outcome of one request that tried the socket.
void note_outcome(bool ok) {
  if (!g_streak.counting) return;
  if (ok) {
    g_streak.failures = 0;
  } else if (++g_streak.failures == kFailuresToGiveUp) {
    wlk_comm_log("cfgtree: %d requests failed in a row, giving up on the tree for this cycle\n",
                 kFailuresToGiveUp);
  }
}

// The first wait of each reply. The tree daemon answers within tens of microseconds of its own,
// while putting the waiting process to sleep and waking it again costs about as much once more
// on a machine with several processors (measured here: 50 us a round trip against 30 us), and
// the daemon makes thousands of requests a cycle. So the socket is first checked without
// sleeping, for up to kBriefWaitMicros, with the processor given to the tree daemon between
// checks. A tree that keeps answering later than that (a slow processor, a busy daemon) would
// only cost processor time: after kMissesToRest replies in a row that the brief wait did not
// see, the next kRestRequests requests go straight to the sleeping wait.
constexpr int kBriefWaitMicros = 50;
constexpr int kMissesToRest = 8;
constexpr int kRestRequests = 256;

// How the brief wait has fared lately (main thread).
struct BriefWait {
  int misses = 0;  // replies in a row that it did not see
  int rest = 0;    // requests left that skip it
};
BriefWait g_brief;

// True when the reply can be read at once after the brief wait; false when the sleeping wait
// is needed.
bool reply_there_soon(int fd) {
  if (g_brief.rest > 0) {
    --g_brief.rest;
    return false;
  }
  if (platform().wait_readable_briefly(fd, kBriefWaitMicros) == 1) {
    g_brief.misses = 0;
    return true;
  }
  if (++g_brief.misses >= kMissesToRest) g_brief = BriefWait{0, kRestRequests};
  return false;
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

struct Reply {
  size_t count = 0;    // bytes stored
  bool whole = false;  // the reply ended as it should (its NUL, or size bytes)
};

// Reads reply bytes into buffer until the reply is whole (size bytes, or with to_nul a NUL
// byte), the stream ends, or the request's time is up: kReplySeconds from the call, measured on
// the monotonic clock, so that setting the wall clock neither stretches nor cuts it.
Reply read_reply(int fd, char* buffer, size_t size, bool to_nul) {
  const int64_t deadline = platform().monotonic_seconds() + kReplySeconds;
  Reply reply;
  int failures = 0;
  bool first = true;
  while (reply.count < size) {
    const int32_t left = seconds_between(deadline, platform().monotonic_seconds());
    if (left < 1) return reply;
    int ready = first && reply_there_soon(fd) ? 1 : platform().wait_readable(fd, left);
    first = false;
    if (ready < 0 && ++failures < kMaxWaitFailures) continue;
    if (ready != 1) return reply;
    long n = platform().recv_bytes(fd, buffer + reply.count, size - reply.count);
    if (n <= 0) return reply;
    reply.count += static_cast<size_t>(n);
    if (to_nul && buffer[reply.count - 1] == '\0') {
      reply.whole = true;
      return reply;
    }
  }
  reply.whole = true;
  return reply;
}

}  // namespace

void cfgtree_set_backend(CfgTreeBackend* backend) { g_backend = backend; }

std::string cfgtree_default_socket() { return platform_path(kQuillstoreSocket); }

void cfgtree_cycle_begin() {
  g_streak.counting = true;
  g_streak.failures = 0;
}

void cfgtree_reset() {
  g_streak = Streak();
  g_brief = BriefWait();
}

int cfgtree_connect(const char* socket_path) {
  std::string fallback;
  if (socket_path == nullptr) {
    fallback = cfgtree_default_socket();
    socket_path = fallback.c_str();
  }
  return platform().unix_connect(socket_path, kConnectSeconds);
}

int cfgtree_send_request(int fd, uint16_t command, uint32_t flags, const char* payload,
                         uint16_t length) {
  // Header in host byte order: command, length, flags, result (0 in a request), then the
  // payload, in one send: the daemon reads a stream, and one call costs less than two.
  std::string request(kCfgHeaderSize + length, '\0');
  int32_t result = 0;
  std::memcpy(&request[0], &command, 2);
  std::memcpy(&request[2], &length, 2);
  std::memcpy(&request[4], &flags, 4);
  std::memcpy(&request[8], &result, 4);
  if (length > 0) std::memcpy(&request[kCfgHeaderSize], payload, length);
  return send_all(fd, request.data(), request.size()) ? 0 : -1;
}

size_t cfgtree_read_reply(int fd, char* buffer, size_t size) {
  return read_reply(fd, buffer, size, true).count;
}

namespace {

// One request over the socket: connect, send, read the reply into buffer. Returns -1 when the
// request could not be sent (the tree given up for this cycle included), else 0 with *reply
// filled. The request counts as failed unless its reply came whole.
int exchange(const char* socket_path, uint16_t command, uint32_t flags, const char* payload,
             uint16_t length, char* buffer, size_t size, bool to_nul, Reply* reply) {
  if (tree_given_up()) return -1;
  Fd fd(cfgtree_connect(socket_path));
  const bool sent =
      fd.valid() && cfgtree_send_request(fd.get(), command, flags, payload, length) == 0;
  if (sent) *reply = read_reply(fd.get(), buffer, size, to_nul);
  note_outcome(sent && reply->whole);
  return sent ? 0 : -1;
}

}  // namespace

int cfgtree_request(const char* socket_path, uint16_t command, uint32_t flags, const char* payload,
                    uint16_t length) {
  // The status reply is a whole header; a shorter one (the daemon closed early or went silent)
  // fails the request.
  char status[kCfgHeaderSize];
  Reply reply;
  if (exchange(socket_path, command, flags, payload, length, status, sizeof(status), false,
               &reply) != 0 ||
      !reply.whole) {
    return -1;
  }
  int32_t result = 0;
  std::memcpy(&result, status + 8, 4);
  return result;
}

int cfgtree_get(const char* socket_path, uint32_t flags, const char* path, char* buffer,
                size_t size) {
  if (path == nullptr || (buffer == nullptr && size > 0)) return -1;
  if (g_backend != nullptr) return g_backend->get(path, buffer, size);
  size_t length = std::strlen(path) + 1;
  if (length > kMaxPayload) return -1;
  // A reply that did not end as it should still counts as sent; what arrived stays in buffer.
  Reply reply;
  return exchange(socket_path, kCfgGet, flags, path, static_cast<uint16_t>(length), buffer, size,
                  true, &reply);
}

namespace {

// A get as cfgtree_get does it, also saying whether the whole value arrived (its NUL within size).
int get_text(const char* path, char* buffer, size_t size, bool* whole) {
  *whole = false;
  if (g_backend != nullptr) {
    const int r = g_backend->get(path, buffer, size);
    *whole = r == 0 && strnlen(buffer, size) < size;
    return r;
  }
  const size_t length = std::strlen(path) + 1;
  if (length > kMaxPayload) return -1;
  Reply reply;
  const int r = exchange(nullptr, kCfgGet, 0, path, static_cast<uint16_t>(length), buffer, size,
                         true, &reply);
  *whole = r == 0 && reply.whole;
  return r;
}

// Longest value the daemon reads whole when it keeps a copy of the tree: "path value" is cut to
// 510 characters, so no value the daemon writes is longer.
constexpr size_t kWholeValueChars = kCfgSetMaxText;

}  // namespace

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
  std::string value;
  if (cfg_cache_lookup(path, &value)) return value.substr(0, max_chars);
  // With a copy of the tree kept, the whole value is read, so that later reads of any width can
  // be answered from the copy; the caller still sees at most max_chars characters, as the tree
  // would have given them.
  const size_t room = cfg_cache_enabled() ? std::max(max_chars, kWholeValueChars) : max_chars;
  std::string buffer(room + 1, '\0');
  bool whole = false;
  const int result = get_text(path.c_str(), &buffer[0], room, &whole);
  buffer.resize(std::strlen(buffer.c_str()));
  if (result != 0) {
    cfg_cache_drop();
  } else if (whole) {
    cfg_cache_note_read(path, buffer);
  }
  if (buffer.size() > max_chars) buffer.resize(max_chars);
  return buffer;
}

int32_t cfg_get_int(const std::string& path, size_t max_chars) {
  return leading_int(cfg_get(path, max_chars));
}

int cfg_set(const std::string& path, const std::string& value) {
  const int result = cfgtree_set(nullptr, 0, path.c_str(), value.c_str());
  // The tree holds what the request carried: "path value" cut to kCfgSetMaxText characters.
  if (result != 0 || path.size() + 1 > kCfgSetMaxText) {
    cfg_cache_drop();
  } else {
    cfg_cache_note_set(path, value.substr(0, kCfgSetMaxText - path.size() - 1));
  }
  return result;
}

int cfg_del(const std::string& path) {
  const int result = cfgtree_del(nullptr, 0, path.c_str());
  if (result != 0) {
    cfg_cache_drop();
  } else {
    cfg_cache_note_del(path);
  }
  return result;
}

}  // namespace wlk
