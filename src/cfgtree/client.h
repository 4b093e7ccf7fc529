// Client of the config-tree daemon (quillstore) on its local stream socket.
//
// Every operation is one connection: connect, send the 12-byte header and the NUL-terminated
// payload, read the reply, close. The client holds no state between calls.
//
// Request header, host byte order:
//   offset 0  u16 command  1 get, 2 set, 3 del
//   offset 2  u16 length   payload bytes including the terminating NUL
//   offset 4  u32 flags    always 0
//   offset 8  i32 result   0 in a request; the result in a set/del status reply
// A get is answered by the value text and one NUL; a set or del by a 12-byte status reply.
//
// The local daemon answers in milliseconds; a hung one must cost the cycle seconds, not hours.
// Connecting is given about 1 second, and the whole reply of a request about 2 seconds from the
// moment the request was sent (on the monotonic clock), so a daemon that accepts but never
// answers cannot stall the caller; a get then keeps what arrived, a set or del gives -1.
// Within a cycle of the daemon (from one cfgtree_cycle_begin to the next), after 3 requests in a
// row have failed the remaining ones fail at once, without trying the socket; one success or the
// next cycle lets requests through again. Programs that never begin a cycle always try.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wlk {

enum CfgCommand : uint16_t { kCfgGet = 1, kCfgSet = 2, kCfgDel = 3 };
constexpr size_t kCfgHeaderSize = 12;
constexpr size_t kCfgSetMaxText = 510;  // "path value" is cut to this many characters

// socket_path null selects the default socket (below WAVELARK_ROOT when it is set).
// Returns 0 when the request was sent, -1 when connecting or sending failed (or the tree was given
// up for this cycle). Writes at most size bytes into buffer and neither clears nor terminates it.
int cfgtree_get(const char* socket_path, uint32_t flags, const char* path, char* buffer,
                size_t size);
// Return the status reply's result word, or -1.
int cfgtree_set(const char* socket_path, uint32_t flags, const char* path, const char* value);
int cfgtree_del(const char* socket_path, uint32_t flags, const char* path);

// The operations the three are built from.
int cfgtree_connect(const char* socket_path);
int cfgtree_send_request(int fd, uint16_t command, uint32_t flags, const char* payload,
                         uint16_t length);
int cfgtree_request(const char* socket_path, uint16_t command, uint32_t flags, const char* payload,
                    uint16_t length);
size_t cfgtree_read_reply(int fd, char* buffer, size_t size);

// The default socket path as the daemon uses it.
std::string cfgtree_default_socket();

// Start of a role cycle: the tree is tried again, whatever happened in the last cycle.
void cfgtree_cycle_begin();
// Back to the state before any cycle (start-up, tests): every request tries the socket, no
// failure is counted, and the brief wait for replies starts afresh.
void cfgtree_reset();

// Convenience for the daemon's callers, all with the default socket and flags 0:
// cfg_get reads at most max_chars characters into a cleared buffer of max_chars + 1 bytes and
// returns the text up to its first NUL (the empty text when the node is absent or the daemon
// unreachable); cfg_get_int converts that text with leading-digit semantics (0 when empty).
// With the copy of cfgtree/cache.h enabled, cfg_get answers from it what it knows, and the three
// keep it up to date (a failed or refused request drops it).
std::string cfg_get(const std::string& path, size_t max_chars);
int32_t cfg_get_int(const std::string& path, size_t max_chars);
int cfg_set(const std::string& path, const std::string& value);
int cfg_del(const std::string& path);

// Test seam: when a backend is installed, cfgtree_get/set/del go to it instead of the socket.
class CfgTreeBackend {
 public:
  virtual ~CfgTreeBackend() = default;
  virtual int get(const char* path, char* buffer, size_t size) = 0;
  virtual int set(const char* path, const char* value) = 0;
  virtual int del(const char* path) = 0;
};
void cfgtree_set_backend(CfgTreeBackend* backend);  // nullptr: back to the socket

}  // namespace wlk
