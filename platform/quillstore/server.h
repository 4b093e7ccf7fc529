// quillstore's event loop: one listening Unix stream socket, non-blocking connections served from
// one poll loop, one request per connection, each answered from one in-memory Tree.
//
// Requests are applied in the order they complete, one at a time, so the tree is never seen half
// changed; a set or del has taken effect before its status reply is queued. Every connection has a
// bounded input (a header and at most 65535 payload bytes), a bounded reply (a dump is cut at
// kMaxDumpBytes) and a deadline counted from its accept, which no trickle of bytes moves; the
// number of connections is bounded, and an accept that fails for want of descriptors pauses the
// listener instead of retrying at once. So no client can make the daemon grow without limit, keep
// a connection for ever, or stall the others.
#pragma once

#include <cstddef>
#include <string>

namespace quill {

struct ServerOptions {
  std::string socket_path;
  int connection_seconds = 10;   // a connection is closed this long after its accept
  size_t max_connections = 256;  // beyond this, new connections wait in the listen backlog
};

// Prepares the socket path (creates its directory, removes a stale socket file, refuses when
// another daemon answers there), binds and listens. Returns the listening descriptor or -1 after
// printing the reason on standard error.
int open_listener(const std::string& socket_path);

// Serves until stop_fd becomes readable (the signal handler's pipe); removes the socket file and
// returns 0, or 1 when the loop fails.
int serve(int listener, int stop_fd, const ServerOptions& options);

}  // namespace quill
