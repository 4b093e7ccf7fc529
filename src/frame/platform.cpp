// The real operating system behind the platform seam. This is the only file of the daemon that
// includes the socket, ioctl, process and IPC headers.
#include "frame/platform.h"

#include "frame/no_destructor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wlk {

namespace {

// The notification thread is never joined and may call into the platform while the process
// exits, so the real platform must outlive the static destructors.
RealPlatform& real_platform() {
  static NoDestructor<RealPlatform> real;
  return real.get();
}
Platform* g_current = nullptr;

bool fill_ifreq(struct ifreq* req, const char* ifname) {
  std::memset(req, 0, sizeof(*req));
  // An interface name that does not fit the request is refused rather than cut.
  if (ifname == nullptr || std::strlen(ifname) >= sizeof(req->ifr_name)) return false;
  std::memcpy(req->ifr_name, ifname, std::strlen(ifname));
  req->ifr_addr.sa_family = AF_INET;
  return true;
}

uint32_t sockaddr_ipv4(const struct sockaddr* sa) {
  struct sockaddr_in in;
  std::memcpy(&in, sa, sizeof(in));
  return ntohl(in.sin_addr.s_addr);
}

// The clock is read in 64 bits everywhere, the 32-bit target included (it is built with a 64-bit
// time_t), so that no reading wraps in 2038.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits: build with -D_TIME_BITS=64");

// Monotonic microseconds, for the brief wait's few tens of them, and milliseconds, for the
// deadlines inside this file that need more than whole seconds.
int64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
int64_t monotonic_ms() { return monotonic_us() / 1000; }

void sleep_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// A deadline in milliseconds from now, or INT64_MAX for a wait without limit.
int64_t deadline_after(int timeout_seconds) {
  return timeout_seconds < 0 ? INT64_MAX : monotonic_ms() + int64_t{timeout_seconds} * 1000;
}

// poll() timeout for the time left until a deadline: -1 without limit, else 0 .. INT_MAX ms.
int poll_ms(int64_t deadline) {
  if (deadline == INT64_MAX) return -1;
  int64_t left = deadline - monotonic_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One poll for readability: 1 when a read will not block, 0 when the time ran out, -1 when the
// poll failed or the descriptor is closed (errno EBADF). POLLHUP and POLLERR count as readable,
// as select reports them: the read that follows returns the end of the stream or the error.
int poll_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return r < 0 ? -1 : 0;
  if ((p.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  return 1;
}

// Children killed after their time ran out that could not be reaped at once (a process stuck in
// the kernel dies only when it leaves its system call). Each later run tries again, so that none
// stays a zombie for long; only the main thread starts children.
constexpr int kMaxUnreaped = 16;
pid_t g_unreaped[kMaxUnreaped];
int g_unreaped_count = 0;

void reap_leftovers() {
  int kept = 0;
  for (int i = 0; i < g_unreaped_count; ++i) {
    if (waitpid(g_unreaped[i], nullptr, WNOHANG) == 0) g_unreaped[kept++] = g_unreaped[i];
  }
  g_unreaped_count = kept;
}

// The longest nap between two looks at a running child.
constexpr int64_t kChildNapMs = 5;

// How long a killed child is given to disappear before it is left to reap_leftovers.
constexpr int64_t kReapAfterKillMs = 2000;

// Waits for the child until the deadline; a child still running then is killed with its process
// group. The wait is a poll of waitpid(WNOHANG) with short naps (1, 2 and 4 ms, then every
// kChildNapMs): portable to every C library and kernel, and it leaves SIGCHLD alone, which the
// notification thread would otherwise have to block as well. The naps stay short because the
// cycle waits for the helper script twice and for every wl command: a child that ended is seen
// within a few milliseconds, where naps growing to 64 ms cost the master's cycle tens of
// milliseconds each time, for a few hundred waitpid calls a second while a child runs.
int wait_child(pid_t pid, int timeout_seconds) {
  const int64_t deadline = deadline_after(timeout_seconds);
  int64_t nap = 1;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, deadline == INT64_MAX ? 0 : WNOHANG);
    if (r == pid) return status;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) break;
    sleep_ms(nap < left ? nap : left);
    nap = nap * 2 < kChildNapMs ? nap * 2 : kChildNapMs;
  }
  // The group's id is the child's pid, which cannot be reused while the child is unreaped.
  kill(-pid, SIGKILL);
  const int64_t give_up = monotonic_ms() + kReapAfterKillMs;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (monotonic_ms() >= give_up) {
      if (g_unreaped_count < kMaxUnreaped) g_unreaped[g_unreaped_count++] = pid;
      break;
    }
    sleep_ms(5);
  }
  return kChildTimedOut;
}

// Starts program in a process group of its own, with SIGPIPE back at its default (the daemon
// ignores it, and an ignored signal stays ignored across exec); -1 when no child could be
// started (the program missing included).
pid_t spawn_child(const char* program, char* const argv[]) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = posix_spawn(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

// Completes a non-blocking connect by the deadline: 0, or the error that ended it.
int finish_connect(int fd, int64_t deadline) {
  struct pollfd p = {fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, poll_ms(deadline));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

int run_child(const char* program, char* const argv[], int timeout_seconds) {
  reap_leftovers();
  pid_t pid = spawn_child(program, argv);
  if (pid < 0) return -1;
  return wait_child(pid, timeout_seconds);
}

}  // namespace

Platform& platform() { return g_current != nullptr ? *g_current : real_platform(); }
void set_platform(Platform* p) { g_current = p; }

std::string errno_text(int err) { return std::strerror(err); }

int32_t seconds_between(int64_t later, int64_t earlier) {
  // The difference modulo 2^32, read as a signed value (two's complement, as C++20 defines it
  // and the compilers in use have always done).
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

int64_t RealPlatform::now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t RealPlatform::monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void RealPlatform::sleep_seconds(unsigned seconds) { ::sleep(seconds); }

bool RealPlatform::file_exists(const char* path) { return ::access(path, F_OK) == 0; }

FILE* RealPlatform::create_private_file(const char* path) {
  ::unlink(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

int RealPlatform::spawn_and_wait(const char* program, const std::vector<std::string>& argv,
                                 int timeout_seconds) {
  // The argument vector is built before the child starts, which only execs.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return run_child(program, args.data(), timeout_seconds);
}

int RealPlatform::run_shell(const char* command, int timeout_seconds) {
  // The shell and its arguments as system() passes them.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* args[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  return run_child("/bin/sh", args, timeout_seconds);
}

int32_t RealPlatform::ipc_key(const char* path, int project) {
  return static_cast<int32_t>(ftok(path, project));
}

int RealPlatform::msg_queue_get(int32_t key) { return msgget(static_cast<key_t>(key), IPC_CREAT); }

long RealPlatform::msg_receive(int queue_id, void* text, size_t text_size) {
  // The message buffer is the system's long type followed by the text.
  struct Buffer {
    long type;
    char text[64];
  } buf;
  if (text_size > sizeof(buf.text)) text_size = sizeof(buf.text);
  std::memset(&buf, 0, sizeof(buf));
  ssize_t n = msgrcv(queue_id, &buf, text_size, 0, MSG_NOERROR);
  if (n < 0) return -1;
  std::memcpy(text, buf.text, static_cast<size_t>(n));
  return static_cast<long>(n);
}

int RealPlatform::unix_connect(const char* path, int timeout_seconds) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  const int64_t deadline = deadline_after(timeout_seconds);
  // Non-blocking, so that a listener that takes no connections costs the caller its timeout and
  // no more: a full queue of pending connections answers EAGAIN (tried again after short naps
  // until the time is up); a connection in progress is awaited with poll.
  int err = 0;
  for (;;) {
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
      err = 0;  // a retry after EAGAIN that got through
      break;
    }
    err = errno;
    if (err == EAGAIN) {
      const int left = poll_ms(deadline);
      if (left == 0) break;
      sleep_ms(left < 0 || left > 20 ? 20 : left);
      continue;
    }
    if (err == EINPROGRESS || err == EINTR) err = finish_connect(fd, deadline);
    break;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // Left non-blocking: the caller waits for its reply with wait_readable before each read, and a
  // request of a few hundred bytes always fits the socket's buffer. Two calls fewer per request
  // count, as the daemon makes thousands of them each cycle.
  return fd;
}

long RealPlatform::send_bytes(int fd, const void* data, size_t size) {
  return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL));
}

long RealPlatform::recv_bytes(int fd, void* buf, size_t size) {
  return static_cast<long>(::read(fd, buf, size));
}

int RealPlatform::wait_readable(int fd, int timeout_seconds) {
  if (fd < 0) return -1;
  return poll_readable(fd, poll_ms(deadline_after(timeout_seconds)));
}

int RealPlatform::wait_readable_briefly(int fd, int micros) {
  if (fd < 0) return 0;
  const int64_t until = monotonic_us() + micros;
  for (;;) {
    const int r = poll_readable(fd, 0);
    if (r == 1) return 1;
    if ((r < 0 && errno != EINTR) || monotonic_us() >= until) return 0;
    ::sched_yield();
  }
}

int RealPlatform::close_fd(int fd) { return ::close(fd); }

// The daemon's own descriptors are close-on-exec, so that the helper script and wl, which run
// as children of the daemon, never inherit the group socket.
int RealPlatform::udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

int RealPlatform::set_broadcast(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
}

int RealPlatform::set_reuseaddr(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

int RealPlatform::bind_to_device(int fd, const char* ifname) {
  // The name is copied with a limit of 16 bytes into a zero-filled 32-byte option buffer.
  char option[32];
  std::memset(option, 0, sizeof(option));
  std::strncpy(option, ifname, 15);
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, option, sizeof(option));
}

int RealPlatform::bind_any(int fd, uint16_t port) {
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
}

long RealPlatform::send_to(int fd, const void* data, size_t size, uint32_t addr, uint16_t port) {
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  to.sin_port = htons(port);
  return static_cast<long>(
      ::sendto(fd, data, size, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
}

long RealPlatform::recv_from(int fd, void* buf, size_t size, uint32_t* addr, uint16_t* port) {
  struct sockaddr_in from;
  std::memset(&from, 0, sizeof(from));
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(fd, buf, size, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
  if (n >= 0) {
    if (addr != nullptr) *addr = ntohl(from.sin_addr.s_addr);
    if (port != nullptr) *port = ntohs(from.sin_port);
  }
  return static_cast<long>(n);
}

int RealPlatform::ifreq_socket() { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }

int RealPlatform::if_ipv4(int fd, const char* ifname, IfAddrKind kind, uint32_t* host_order) {
  struct ifreq req;
  if (!fill_ifreq(&req, ifname)) return -1;
  if (kind == IfAddrKind::kAddress) {
    if (::ioctl(fd, SIOCGIFADDR, &req) < 0) return -1;
    *host_order = sockaddr_ipv4(&req.ifr_addr);
  } else {
    if (::ioctl(fd, SIOCGIFNETMASK, &req) < 0) return -1;
    *host_order = sockaddr_ipv4(&req.ifr_netmask);
  }
  return 0;
}

int RealPlatform::if_index(int fd, const char* ifname, int* index) {
  struct ifreq req;
  if (!fill_ifreq(&req, ifname)) return -1;
  if (::ioctl(fd, SIOCGIFINDEX, &req) < 0) return -1;
  *index = req.ifr_ifindex;
  return 0;
}

int RealPlatform::if_hwaddr(int fd, const char* ifname, uint8_t mac[6]) {
  struct ifreq req;
  if (!fill_ifreq(&req, ifname)) return -1;
  if (::ioctl(fd, SIOCGIFHWADDR, &req) < 0) return -1;
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

void RealPlatform::ignore_broken_pipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

int RealPlatform::last_errno() { return errno; }

uint64_t RealPlatform::random_u64() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof(value), 0) == static_cast<ssize_t>(sizeof(value))) return value;
  // Without the system's source (a very old kernel) the time and the process id still make a
  // nonce that differs from one start to the next, which is what it is for.
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 16);
}

}  // namespace wlk
