// The real operating system behind the platform seam. This is the only file of the daemon that
// includes the socket, ioctl, process and IPC headers.
#include "frame/platform.h"

#include "frame/no_destructor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

Platform& platform() { return g_current != nullptr ? *g_current : real_platform(); }
void set_platform(Platform* p) { g_current = p; }

std::string errno_text(int err) { return std::strerror(err); }

int32_t seconds_between(int64_t later, int64_t earlier) {
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

int64_t RealPlatform::now() { return static_cast<int64_t>(std::time(nullptr)); }

void RealPlatform::sleep_seconds(unsigned seconds) { ::sleep(seconds); }

bool RealPlatform::file_exists(const char* path) { return ::access(path, F_OK) == 0; }

int RealPlatform::spawn_and_wait(const char* program, const std::vector<std::string>& argv) {
  // The argument vector is built before the fork: the child only calls execv and _exit, both
  // safe after vfork, and never returns into the daemon's code or flushes its stdio buffers.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = vfork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(program, args.data());
    _exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int RealPlatform::run_shell(const char* command) { return std::system(command); }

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

int RealPlatform::unix_connect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long RealPlatform::send_bytes(int fd, const void* data, size_t size) {
  return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL));
}

long RealPlatform::recv_bytes(int fd, void* buf, size_t size) {
  return static_cast<long>(::read(fd, buf, size));
}

int RealPlatform::wait_readable(int fd, int timeout_seconds) {
  if (fd < 0 || fd >= FD_SETSIZE) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv;
  tv.tv_sec = timeout_seconds;
  tv.tv_usec = 0;
  int r = ::select(fd + 1, &set, nullptr, nullptr, timeout_seconds < 0 ? nullptr : &tv);
  if (r < 0) return -1;
  return (r > 0 && FD_ISSET(fd, &set)) ? 1 : 0;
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

int RealPlatform::last_errno() { return errno; }

}  // namespace wlk
