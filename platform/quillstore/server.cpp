#include "quillstore/server.h"

#include "quillstore/protocol.h"
#include "quillstore/tree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

struct Conn {
  int fd = -1;
  std::string in;             // header, then payload, as received
  size_t need = kHeaderSize;  // bytes in `in` before the request is complete
  std::string out;            // the reply
  size_t sent = 0;
  bool replying = false;
  // Fixed at accept: the connection is closed then, whatever it has sent or still has to receive.
  int64_t deadline_ms = 0;
};

// After an accept that failed for want of descriptors or memory, the listener is left out of the
// poll set this long: the pending connection keeps it readable, so polling it again at once would
// only fail again, as fast as the loop can turn. Served connections that end free descriptors.
constexpr int64_t kAcceptPauseMs = 100;

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    partial = dir.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a daemon accepts connections on path.
bool someone_listens(const struct sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return live;
}

std::string status_reply(uint16_t command, int32_t result) {
  std::string h(kHeaderSize, '\0');
  std::memcpy(&h[0], &command, 2);
  std::memcpy(&h[8], &result, 4);
  return h;
}

// Requests served since start, by kind: what the clients' traffic costs the tree, for the stats
// request. Every complete request of the four tree kinds counts, a refused one too (it cost a
// round trip); stats requests and kinds the daemon does not serve do not.
struct RequestCounts {
  uint64_t get = 0, set = 0, del = 0, dump = 0;

  void count(uint16_t command) {
    switch (command) {
      case kRequestGet:
        ++get;
        break;
      case kRequestSet:
        ++set;
        break;
      case kRequestDel:
        ++del;
        break;
      case kRequestDump:
        ++dump;
        break;
      default:
        break;
    }
  }
  // "requests R get G set S del D dump U", R the sum of the four.
  std::string text() const {
    return "requests " + std::to_string(get + set + del + dump) + " get " + std::to_string(get) +
           " set " + std::to_string(set) + " del " + std::to_string(del) + " dump " +
           std::to_string(dump);
  }
};

class Server {
 public:
  Server(int listener, int stop_fd, const ServerOptions& options)
      : listener_(listener), stop_fd_(stop_fd), options_(options) {}
  ~Server() {
    for (Conn& c : conns_) close(c.fd);
  }
  int run();

 private:
  void accept_one(int64_t now);
  // Reads what the connection has; returns false when it is to be closed.
  bool on_readable(Conn& c);
  bool on_writable(Conn& c);
  // Builds the reply of a complete request; false closes the connection without a reply.
  bool handle(Conn& c);

  int listener_;
  int stop_fd_;
  ServerOptions options_;
  Tree tree_;
  std::list<Conn> conns_;
  RequestCounts counts_;
  int64_t accept_paused_until_ = 0;  // monotonic ms; the listener is not polled before then
  bool accept_failing_ = false;      // the last accept failed for want of resources (said once)
};

int Server::run() {
  std::vector<struct pollfd> fds;
  std::vector<std::list<Conn>::iterator> order;
  for (;;) {
    fds.clear();
    order.clear();
    // Close the connections whose time is up first, so that the slots they free are offered to the
    // listener in this same round.
    int64_t now = now_ms();
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->deadline_ms <= now) {
        close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    fds.push_back({stop_fd_, POLLIN, 0});
    bool paused = now < accept_paused_until_;
    bool accepting = conns_.size() < options_.max_connections && !paused;
    fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
    // The end of a pause is a deadline of its own: the listener comes back when it is over.
    int64_t next_deadline = paused ? accept_paused_until_ : -1;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (next_deadline < 0 || it->deadline_ms < next_deadline) next_deadline = it->deadline_ms;
      fds.push_back({it->fd, static_cast<short>(it->replying ? POLLOUT : POLLIN), 0});
      order.push_back(it);
    }
    int timeout = next_deadline < 0 ? -1 : static_cast<int>(next_deadline - now);
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quillstore: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) return 0;
    for (size_t i = 0; i < order.size(); ++i) {
      short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      Conn& c = *order[i];
      bool keep = c.replying ? on_writable(c) : on_readable(c);
      if (!keep) {
        close(c.fd);
        conns_.erase(order[i]);
      }
    }
    if (fds[1].revents != 0) accept_one(now_ms());
  }
}

void Server::accept_one(int64_t now) {
  // One connection per round: a client making one request after another is never pending when
  // the previous one is done, so a second accept would only fail; under load poll returns at once.
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Nothing pending, or a transient failure: try again on the next round. Out of descriptors
    // or memory: pause the listener, and say so once for each run of such failures.
    if (out_of_resources(errno)) {
      if (!accept_failing_) {
        std::fprintf(stderr, "quillstore: accept: %s; new connections wait meanwhile\n",
                     std::strerror(errno));
      }
      accept_failing_ = true;
      accept_paused_until_ = now + kAcceptPauseMs;
    }
    return;
  }
  accept_failing_ = false;
  conns_.emplace_back();
  Conn& c = conns_.back();
  c.fd = fd;
  c.deadline_ms = now + options_.connection_seconds * 1000LL;
  // The request is usually there already: serve it without another round of poll.
  if (!on_readable(c)) {
    close(c.fd);
    conns_.pop_back();
  }
}

bool Server::on_readable(Conn& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof(buf));
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;  // closed before the request was complete
    size_t got = static_cast<size_t>(n);
    size_t used = 0;
    while (used < got && c.in.size() < c.need) {
      size_t take = c.need - c.in.size();
      if (take > got - used) take = got - used;
      c.in.append(buf + used, take);
      used += take;
      if (c.in.size() == kHeaderSize && c.need == kHeaderSize) {
        uint16_t length = 0;
        std::memcpy(&length, &c.in[2], 2);
        c.need = kHeaderSize + length;
      }
    }
    if (c.in.size() == c.need) {
      // Bytes beyond the one request are ignored; the connection closes after the reply.
      if (!handle(c)) return false;
      c.replying = true;
      return on_writable(c);
    }
  }
}

bool Server::on_writable(Conn& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<size_t>(n);
  }
  return false;  // reply complete: close
}

bool Server::handle(Conn& c) {
  uint16_t command = 0;
  std::memcpy(&command, &c.in[0], 2);
  std::string_view payload(c.in.data() + kHeaderSize, c.in.size() - kHeaderSize);
  // The payload is exactly one text and its NUL: the length field must count the NUL and nothing
  // after it.
  bool well_formed = !payload.empty() && payload.find('\0') == payload.size() - 1;
  std::string_view text = well_formed ? payload.substr(0, payload.size() - 1) : std::string_view();

  counts_.count(command);
  switch (command) {
    case kRequestGet:
    case kRequestDump:
    case kRequestStats: {
      // These are answered by a bare text, so a malformed one has no way to report: close.
      if (!well_formed) return false;
      if (command == kRequestGet) {
        const std::string* value = tree_.find(text);
        if (value != nullptr) c.out = *value;
      } else if (command == kRequestDump) {
        c.out = tree_.dump(text, kMaxDumpBytes);
      } else {
        c.out = counts_.text();
      }
      c.out.push_back('\0');
      return true;
    }
    case kRequestSet: {
      if (!well_formed) {
        c.out = status_reply(command, kStatusBadRequest);
        return true;
      }
      size_t space = text.find(' ');
      std::string_view path = text.substr(0, space);
      std::string_view value =
          space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
      c.out = status_reply(command, tree_.set(path, value));
      return true;
    }
    case kRequestDel:
      c.out = status_reply(command,
                           well_formed ? static_cast<int32_t>(tree_.del(text)) : kStatusBadRequest);
      return true;
    default:
      c.out = status_reply(command, kStatusUnknownRequest);
      return true;
  }
}

}  // namespace

int open_listener(const std::string& socket_path) {
  struct sockaddr_un addr;
  if (!fill_address(socket_path, &addr)) {
    std::fprintf(stderr, "quillstore: %s: socket path too long\n", socket_path.c_str());
    return -1;
  }
  size_t slash = socket_path.rfind('/');
  if (slash != std::string::npos && !make_dirs(socket_path.substr(0, slash))) {
    std::fprintf(stderr, "quillstore: cannot create the directory of %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "quillstore: %s exists and is not a socket\n", socket_path.c_str());
      return -1;
    }
    if (someone_listens(addr)) {
      std::fprintf(stderr, "quillstore: %s: another daemon is listening\n", socket_path.c_str());
      return -1;
    }
    unlink(socket_path.c_str());  // stale: left by a daemon that did not end in order
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "quillstore: socket: %s\n", std::strerror(errno));
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 128) != 0) {
    std::fprintf(stderr, "quillstore: %s: %s\n", socket_path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int serve(int listener, int stop_fd, const ServerOptions& options) {
  int status;
  {
    Server server(listener, stop_fd, options);
    status = server.run();
  }
  unlink(options.socket_path.c_str());
  close(listener);
  return status;
}

}  // namespace quill
