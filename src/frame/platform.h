// The one seam between the daemon's logic and the operating system.
//
// Every system call the daemon makes (clock, sleep, files, processes, the shell, System V message
// queues, the config-tree stream socket, the UDP endpoint and the interface requests) is a virtual
// method of Platform. The real implementation (platform.cpp) is the only file that includes the
// socket, ioctl and IPC headers. Tests derive from RealPlatform and override the calls they fake,
// then install their object with set_platform(); set_platform(nullptr) restores the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wlk {

// Which IPv4 address of an interface an interface request reads.
enum class IfAddrKind { kAddress, kNetmask };

class Platform {
 public:
  virtual ~Platform() = default;

  // --- clocks and pacing --------------------------------------------------------------------
  // Two clocks. The wall clock can be set back or forward at any time (by hand, by the time
  // service, at boot); it stamps the log entries and the times a dump shows, nothing else. Every
  // duration, wait and protection is measured on the monotonic clock, which only moves forward.
  // Wall-clock time in whole seconds (time()).
  virtual int64_t now() = 0;
  // Monotonic time in whole seconds (CLOCK_MONOTONIC): an arbitrary origin, never stepped.
  virtual int64_t monotonic_seconds() = 0;
  virtual void sleep_seconds(unsigned seconds) = 0;

  // --- files --------------------------------------------------------------------------------
  // access(path, F_OK) == 0
  virtual bool file_exists(const char* path) = 0;
  // Deletes the file and creates it anew, empty, for writing only by its owner (mode 0600,
  // close-on-exec). The create refuses a file that is there again, or a link, however it came to
  // be: a link planted where the file was cannot redirect the writes. Null when it fails.
  virtual FILE* create_private_file(const char* path) = 0;

  // --- processes ----------------------------------------------------------------------------
  // Both run a child in a process group of its own, with the signals the daemon ignores back at
  // their defaults, and wait for it at most timeout_seconds (< 0: without limit). A child that
  // is still running then is killed with its whole group (SIGKILL) and reaped, and the call
  // returns kChildTimedOut. Otherwise they return the wait status, or -1 when no child ran.
  //
  // Runs program with argv. The child never returns into the caller's code and never flushes
  // the parent's buffers.
  virtual int spawn_and_wait(const char* program, const std::vector<std::string>& argv,
                             int timeout_seconds) = 0;
  // Runs command through the shell, as system() does: /bin/sh -c command.
  virtual int run_shell(const char* command, int timeout_seconds) = 0;

  // --- System V message queue ---------------------------------------------------------------
  virtual int32_t ipc_key(const char* path, int project) = 0;  // ftok
  virtual int msg_queue_get(int32_t key) = 0;                  // msgget(IPC_CREAT)
  // Blocking receive of one message of any type; at most text_size bytes of text, longer texts
  // truncated. Returns the number of text bytes, or -1 on failure.
  virtual long msg_receive(int queue_id, void* text, size_t text_size) = 0;

  // --- sockets (shared by the config-tree client and the UDP endpoint) ----------------------
  // AF_UNIX stream socket with close-on-exec, connected to path (cut to 107 characters) within
  // timeout_seconds: a listener that does not take the connection in that time (its queue of
  // pending connections stays full) fails the call. The socket returned does not block: its
  // user waits with wait_readable before reading. Returns the descriptor or -1.
  virtual int unix_connect(const char* path, int timeout_seconds) = 0;
  // send(fd, data, size, MSG_NOSIGNAL)
  virtual long send_bytes(int fd, const void* data, size_t size) = 0;
  // read(fd, buf, size)
  virtual long recv_bytes(int fd, void* buf, size_t size) = 0;
  // poll() for readability; any descriptor number works. timeout_seconds < 0 waits without limit.
  // Returns 1 when a read will not block (data, end of stream or a pending error), 0 when the
  // time ran out, -1 when the wait failed (an interrupted wait included, or a closed descriptor).
  virtual int wait_readable(int fd, int timeout_seconds) = 0;
  // Checks for readability again and again for up to `micros` microseconds without sleeping,
  // giving the processor to any other runnable process between checks: for a reply that a local
  // daemon sends within microseconds, this spares the sleep and the wake-up that wait_readable
  // costs (on one processor the daemon runs in the gaps, on several the reply is seen as it
  // comes). Returns 1 when a read will not block, else 0: the caller then waits with
  // wait_readable, which also reports a failure.
  virtual int wait_readable_briefly(int fd, int micros) = 0;
  virtual int close_fd(int fd) = 0;

  // --- UDP endpoint -------------------------------------------------------------------------
  virtual int udp_socket() = 0;                                // AF_INET, SOCK_DGRAM, UDP
  virtual int set_broadcast(int fd) = 0;                       // SO_BROADCAST 1; 0 or -1
  virtual int set_reuseaddr(int fd) = 0;                       // SO_REUSEADDR 1
  virtual int bind_to_device(int fd, const char* ifname) = 0;  // SO_BINDTODEVICE
  virtual int bind_any(int fd, uint16_t port) = 0;             // INADDR_ANY:port
  // sendto an IPv4 address and port, both in host order; returns bytes sent or -1.
  virtual long send_to(int fd, const void* data, size_t size, uint32_t addr, uint16_t port) = 0;
  // recvfrom; fills the source address and port in host order; returns bytes or -1.
  virtual long recv_from(int fd, void* buf, size_t size, uint32_t* addr, uint16_t* port) = 0;

  // --- interface requests (raw AF_INET socket used for ioctls only) -------------------------
  virtual int ifreq_socket() = 0;  // -1 on failure
  virtual int if_ipv4(int fd, const char* ifname, IfAddrKind kind, uint32_t* host_order) = 0;
  virtual int if_index(int fd, const char* ifname, int* index) = 0;
  virtual int if_hwaddr(int fd, const char* ifname, uint8_t mac[6]) = 0;

  // --- signals ------------------------------------------------------------------------------
  // SIGPIPE ignored: a write to a closed pipe or socket fails with EPIPE instead of ending the
  // process (standard output of -v piped into a reader that went away).
  virtual void ignore_broken_pipe() = 0;

  // errno of the last failed call, and its text.
  virtual int last_errno() = 0;

  // --- randomness ---------------------------------------------------------------------------
  // 64 bits from the system's random source (a boot nonce of the group protocol).
  virtual uint64_t random_u64() = 0;
};

// Result of spawn_and_wait and run_shell when the child ran out of time and was killed.
constexpr int kChildTimedOut = -2;

// The real operating system.
class RealPlatform : public Platform {
 public:
  int64_t now() override;
  int64_t monotonic_seconds() override;
  void sleep_seconds(unsigned seconds) override;
  bool file_exists(const char* path) override;
  FILE* create_private_file(const char* path) override;
  int spawn_and_wait(const char* program, const std::vector<std::string>& argv,
                     int timeout_seconds) override;
  int run_shell(const char* command, int timeout_seconds) override;
  int32_t ipc_key(const char* path, int project) override;
  int msg_queue_get(int32_t key) override;
  long msg_receive(int queue_id, void* text, size_t text_size) override;
  int unix_connect(const char* path, int timeout_seconds) override;
  long send_bytes(int fd, const void* data, size_t size) override;
  long recv_bytes(int fd, void* buf, size_t size) override;
  int wait_readable(int fd, int timeout_seconds) override;
  int wait_readable_briefly(int fd, int micros) override;
  int close_fd(int fd) override;
  int udp_socket() override;
  int set_broadcast(int fd) override;
  int set_reuseaddr(int fd) override;
  int bind_to_device(int fd, const char* ifname) override;
  int bind_any(int fd, uint16_t port) override;
  long send_to(int fd, const void* data, size_t size, uint32_t addr, uint16_t port) override;
  long recv_from(int fd, void* buf, size_t size, uint32_t* addr, uint16_t* port) override;
  int ifreq_socket() override;
  int if_ipv4(int fd, const char* ifname, IfAddrKind kind, uint32_t* host_order) override;
  int if_index(int fd, const char* ifname, int* index) override;
  int if_hwaddr(int fd, const char* ifname, uint8_t mac[6]) override;
  void ignore_broken_pipe() override;
  int last_errno() override;
  uint64_t random_u64() override;
};

// The platform in use. Never null.
Platform& platform();
// Installs a test platform; nullptr restores the real one. Not thread-safe: call it before the
// code under test starts any thread.
void set_platform(Platform* p);

// Text of an errno value (strerror).
std::string errno_text(int err);

// Owner of one descriptor obtained through the platform; closes it on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) platform().close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Elapsed whole seconds between two readings of the same clock as a signed 32-bit value. Only
// the low 32 bits of each reading count, so a reading kept in 32 bits (a record's time) and one
// of 64 bits give the same result; any two readings less than 68 years apart are measured
// exactly, without overflow.
int32_t seconds_between(int64_t later, int64_t earlier);

}  // namespace wlk
