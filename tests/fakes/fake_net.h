// A platform for unit tests of the group protocol: fake UDP sockets and interface requests on top
// of FakePlatform's settable clocks. The times below are FakePlatform::clock, the time that has
// passed, which both clocks follow.
//
// - Incoming datagrams wait in a queue (bytes, source address and port). Scripted arrivals are
//   moved into the queue when the fake clock reaches their time.
// - wait_readable on a fake socket returns 1 when a datagram is queued. Otherwise, when a
//   scripted arrival falls within the timeout, it advances the clock to that arrival, queues it and
//   returns 1; else it advances the clock by the whole timeout and returns 0.
// - Every send_to is recorded (destination, bytes); an optional hook sees each send and may queue
//   answers (a peer that replies).
// - The interface requests answer from a table of configured interfaces.
// - Each socket option and bind can be made to fail.
//
// Descriptors of fake sockets start at kFirstFakeFd; calls on other descriptors go to the real
// platform, so the config-tree client's sockets keep working.
#pragma once

#include "fakes/fake_platform.h"
#include "frame/mac.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wlk {

// Host-order IPv4 address from four numbers.
constexpr uint32_t fake_ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class FakeNetPlatform : public FakePlatform {
 public:
  static constexpr int kFirstFakeFd = 9000;

  struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t address = 0;  // source, host order
    uint16_t port = 0;
  };
  struct Sent {
    int fd = -1;
    std::vector<uint8_t> bytes;
    uint32_t address = 0;  // destination, host order
    uint16_t port = 0;
  };
  struct Interface {
    uint32_t address = 0;
    uint32_t netmask = 0;
    int index = 0;
    MacBytes mac{};
    // The first this many passes of address requests fail (an interface coming up).
    int address_failures = 0;
  };

  // --- scripting ------------------------------------------------------------------------------
  void queue(std::vector<uint8_t> bytes, uint32_t address, uint16_t port);
  // Queues the datagram when the fake clock reaches `at` (arrivals are kept in time order; two at
  // the same second arrive in the order they were scripted).
  void arrive_at(int64_t at, std::vector<uint8_t> bytes, uint32_t address, uint16_t port);
  void add_interface(const std::string& name, const Interface& data);

  // --- Platform -------------------------------------------------------------------------------
  int wait_readable(int fd, int timeout_seconds) override;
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
  int last_errno() override;

  bool is_fake_fd(int fd) const { return open_fds.count(fd) > 0 || closed_fds.count(fd) > 0; }

  // --- state ------------------------------------------------------------------------------------
  std::deque<Datagram> incoming;
  std::multimap<int64_t, Datagram> arrivals;
  std::vector<Sent> sent;
  // Called after each recorded send (not for a failed one); may queue datagrams.
  std::function<void(const Sent&)> on_send;
  // Called after each wait_readable on a fake socket; may move the clock (a clock being set).
  std::function<void()> after_wait;
  std::map<std::string, Interface> interfaces;

  std::set<int> open_fds;
  std::set<int> closed_fds;
  int next_fd = kFirstFakeFd;
  int wait_calls = 0;
  std::vector<int> wait_timeouts;  // timeout of every wait_readable on a fake socket

  // Bindings made on fake sockets.
  std::map<int, uint16_t> bound_port;
  std::map<int, std::string> bound_device;
  std::set<int> broadcast_fds;
  std::set<int> reuseaddr_fds;

  // Failure injection: each makes the call return -1 and last_errno() report fake_errno.
  bool fail_udp_socket = false;
  bool fail_ifreq_socket = false;
  bool fail_set_broadcast = false;
  bool fail_set_reuseaddr = false;
  bool fail_bind_to_device = false;
  bool fail_bind = false;
  bool fail_send = false;
  bool fail_select = false;  // wait_readable returns -1 (and advances the clock by 1 second)
  int fake_errno = 0;
  int ifreq_requests = 0;

 private:
  int wait_fake(int fd, int timeout_seconds);
  void deliver_due();
};

// Installs a FakeNetPlatform for the lifetime of the object.
class ScopedFakeNet {
 public:
  ScopedFakeNet() { set_platform(&net); }
  ~ScopedFakeNet() { set_platform(nullptr); }
  ScopedFakeNet(const ScopedFakeNet&) = delete;
  ScopedFakeNet& operator=(const ScopedFakeNet&) = delete;
  FakeNetPlatform net;
};

// --- datagram builders for tests -----------------------------------------------------------

// A well-formed header-only datagram (36 bytes) with the given code, sequence and sender MAC;
// attributes, when given, are appended as raw encoded bytes and the length field covers them.
std::vector<uint8_t> fake_datagram(uint8_t code, uint8_t sequence, const MacBytes& sender,
                                   const std::vector<uint8_t>& attributes = {});
// Encodes one text attribute 03 03 00 nn, length, text with its NUL (the text is not scrambled).
std::vector<uint8_t> fake_text_attr(uint8_t nn, const std::string& text);
// Text attributes as a peer puts them on the wire, back to back: values and NULs scrambled.
std::vector<uint8_t> fake_wire_attrs(const std::vector<std::pair<uint8_t, std::string>>& attrs);

// A sent datagram parsed back into a packet with its values unscrambled; null when it does not
// parse.
WlkPacketPtr fake_decode(const std::vector<uint8_t>& bytes);
// The attributes of a decoded packet as "NN=text" (NN in decimal, text up to its NUL), in order.
std::vector<std::string> fake_attr_texts(const WlkPacket& packet);

// --- the group interface of the protocol tests --------------------------------------------
// "br0": 192.0.2.1/24, interface index 4, hardware address 02:00:00:00:00:01.
constexpr const char* kFakeGroupInterface = "br0";
constexpr MacBytes kFakeOwnMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint32_t kFakeOwnAddress = fake_ipv4(192, 0, 2, 1);

// Clears the process-wide state the protocol works on (reset_all): settings, the endpoint and
// wlk_own_mac, the lists, the record handlers' state and master_alive_count.
void fake_protocol_reset();
// Adds the group interface to the fake network.
void fake_add_group_interface(FakeNetPlatform& net);
// Adds the group interface and returns an endpoint created and bound on it (which also sets
// wlk_own_mac); null, with a test failure, when either step fails.
WlkEndpointPtr fake_group_endpoint(FakeNetPlatform& net);

}  // namespace wlk
