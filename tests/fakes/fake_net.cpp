/*
 * Scripts a network platform for tests. Descriptors handed out by udp_socket and ifreq_socket are
 * fake and tracked in open_fds; calls on any other descriptor go to RealPlatform. Datagrams wait
 * either in incoming or in arrivals, keyed by a time on the fake clock. deliver_due moves due
 * arrivals into incoming, and wait_fake moves the clock forward instead of sleeping. Sent
 * datagrams are kept in sent. The free functions build test datagrams and attributes, decode them,
 * and set up an endpoint bound to the group interface.
 */
#include "fakes/fake_net.h"

#include "daemon/reset.h"
#include "frame/settings.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <utility>

namespace wlk {

void FakeNetPlatform::queue(std::vector<uint8_t> bytes, uint32_t address, uint16_t port) {
  incoming.push_back(Datagram{std::move(bytes), address, port});
}

void FakeNetPlatform::arrive_at(int64_t at, std::vector<uint8_t> bytes, uint32_t address,
                                uint16_t port) {
  arrivals.emplace(at, Datagram{std::move(bytes), address, port});
}

void FakeNetPlatform::add_interface(const std::string& name, const Interface& data) {
  interfaces[name] = data;
}

void FakeNetPlatform::deliver_due() {
  // Moves entries from the front of arrivals while their time is not after clock, and stops at the
  // first later one.
  while (!arrivals.empty() && arrivals.begin()->first <= clock) {
    incoming.push_back(std::move(arrivals.begin()->second));
    arrivals.erase(arrivals.begin());
  }
}

int FakeNetPlatform::wait_readable(int fd, int timeout_seconds) {
  if (!is_fake_fd(fd)) return RealPlatform::wait_readable(fd, timeout_seconds);
  ++wait_calls;
  wait_timeouts.push_back(timeout_seconds);
  const int result = wait_fake(fd, timeout_seconds);
  // The hook runs after the result is fixed, so it sees the clock and queues as this wait left
  // them.
  if (after_wait) after_wait();
  return result;
}

int FakeNetPlatform::wait_fake(int fd, int timeout_seconds) {
  if (open_fds.count(fd) == 0) return -1;  // a closed descriptor: select fails
  // A failing select still moves the clock by 1, so a caller that retries sees time pass.
  if (fail_select) {
    clock += 1;
    return -1;
  }
  deliver_due();
  if (!incoming.empty()) return 1;
  // With clock 5 and an arrival at 8, a timeout of 5 jumps the clock to 8 and returns 1. A timeout
  // of 2 leaves the arrival in place, ends with clock 7 and returns 0.
  if (!arrivals.empty() && timeout_seconds >= 0 &&
      arrivals.begin()->first <= clock + timeout_seconds) {
    clock = std::max(clock, arrivals.begin()->first);
    deliver_due();
    return 1;
  }
  if (timeout_seconds < 0) {
    // Waiting without limit on a socket nobody will write to would hang the test.
    if (arrivals.empty()) return -1;
    clock = arrivals.begin()->first;
    deliver_due();
    return 1;
  }
  clock += timeout_seconds;
  return 0;
}

int FakeNetPlatform::close_fd(int fd) {
  if (!is_fake_fd(fd)) return RealPlatform::close_fd(fd);
  // Closing a descriptor twice fails the second time; closed_fds keeps every descriptor that was
  // closed.
  if (open_fds.erase(fd) == 0) return -1;
  closed_fds.insert(fd);
  return 0;
}

int FakeNetPlatform::udp_socket() {
  if (fail_udp_socket) return -1;
  // udp_socket and ifreq_socket share next_fd, so their descriptors never collide.
  int fd = next_fd++;
  open_fds.insert(fd);
  return fd;
}

int FakeNetPlatform::set_broadcast(int fd) {
  if (!is_fake_fd(fd)) return RealPlatform::set_broadcast(fd);
  if (fail_set_broadcast) return -1;
  broadcast_fds.insert(fd);
  return 0;
}

int FakeNetPlatform::set_reuseaddr(int fd) {
  if (!is_fake_fd(fd)) return RealPlatform::set_reuseaddr(fd);
  if (fail_set_reuseaddr) return -1;
  reuseaddr_fds.insert(fd);
  return 0;
}

int FakeNetPlatform::bind_to_device(int fd, const char* ifname) {
  if (!is_fake_fd(fd)) return RealPlatform::bind_to_device(fd, ifname);
  if (fail_bind_to_device) return -1;
  bound_device[fd] = ifname;
  return 0;
}

int FakeNetPlatform::bind_any(int fd, uint16_t port) {
  if (!is_fake_fd(fd)) return RealPlatform::bind_any(fd, port);
  if (fail_bind) return -1;
  bound_port[fd] = port;
  return 0;
}

long FakeNetPlatform::send_to(int fd, const void* data, size_t size, uint32_t addr, uint16_t port) {
  if (!is_fake_fd(fd)) {
    // A descriptor the fake never handed out (for example -1 after a failed bind).
    if (fd < 0) return -1;
    return RealPlatform::send_to(fd, data, size, addr, port);
  }
  if (fail_send || open_fds.count(fd) == 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  sent.push_back(Sent{fd, std::vector<uint8_t>(bytes, bytes + size), addr, port});
  if (on_send) {
    Sent copy = sent.back();  // the hook may send again and grow the vector
    on_send(copy);
  }
  return static_cast<long>(size);
}

long FakeNetPlatform::recv_from(int fd, void* buf, size_t size, uint32_t* addr, uint16_t* port) {
  if (!is_fake_fd(fd)) return RealPlatform::recv_from(fd, buf, size, addr, port);
  deliver_due();
  if (open_fds.count(fd) == 0 || incoming.empty()) return -1;
  Datagram d = std::move(incoming.front());
  incoming.pop_front();
  // Like a UDP receive: a datagram longer than the buffer is cut.
  size_t n = std::min(size, d.bytes.size());
  // The length check keeps memcpy from being called on an empty datagram, whose data pointer may
  // be null.
  if (n > 0) std::memcpy(buf, d.bytes.data(), n);
  if (addr != nullptr) *addr = d.address;
  if (port != nullptr) *port = d.port;
  return static_cast<long>(n);
}

int FakeNetPlatform::ifreq_socket() {
  if (fail_ifreq_socket) return -1;
  int fd = next_fd++;
  open_fds.insert(fd);
  return fd;
}

int FakeNetPlatform::if_ipv4(int fd, const char* ifname, IfAddrKind kind, uint32_t* host_order) {
  // Each query is counted, failed ones included, and the descriptor is not checked with
  // is_fake_fd.
  ++ifreq_requests;
  auto it = interfaces.find(ifname != nullptr ? ifname : "");
  if (open_fds.count(fd) == 0 || it == interfaces.end()) return -1;
  // address_failures counts down one per address query. With 2, the first two address queries fail
  // and the third succeeds; netmask queries are never affected.
  if (kind == IfAddrKind::kAddress && it->second.address_failures > 0) {
    --it->second.address_failures;
    return -1;
  }
  *host_order = kind == IfAddrKind::kAddress ? it->second.address : it->second.netmask;
  return 0;
}

int FakeNetPlatform::if_index(int fd, const char* ifname, int* index) {
  ++ifreq_requests;
  auto it = interfaces.find(ifname != nullptr ? ifname : "");
  if (open_fds.count(fd) == 0 || it == interfaces.end()) return -1;
  *index = it->second.index;
  return 0;
}

int FakeNetPlatform::if_hwaddr(int fd, const char* ifname, uint8_t mac[6]) {
  ++ifreq_requests;
  auto it = interfaces.find(ifname != nullptr ? ifname : "");
  if (open_fds.count(fd) == 0 || it == interfaces.end()) return -1;
  std::memcpy(mac, it->second.mac.data(), 6);
  return 0;
}

int FakeNetPlatform::last_errno() { return fake_errno; }

std::vector<uint8_t> fake_datagram(uint8_t code, uint8_t sequence, const MacBytes& sender,
                                   const std::vector<uint8_t>& attributes) {
  // Sized once and filled in place: gcc 12 misreads a growing insert here as out of bounds.
  std::vector<uint8_t> d(36 + attributes.size(), 0);
  d[0] = 0x09;
  d[1] = 0x2B;
  d[2] = 0x13;
  d[3] = 0x38;
  d[4] = code;
  d[5] = sequence;
  // The length is big-endian over the whole datagram, attributes included: 10 attribute bytes give
  // 46, so d[6] = 0 and d[7] = 46.
  size_t total = d.size();
  d[6] = static_cast<uint8_t>(total >> 8);
  d[7] = static_cast<uint8_t>(total & 0xff);
  std::memcpy(d.data() + 28, sender.data(), 6);
  d[34] = 3;
  std::copy(attributes.begin(), attributes.end(), d.begin() + 36);
  return d;
}

std::vector<uint8_t> fake_text_attr(uint8_t nn, const std::string& text) {
  // The text gets a six-byte head and a NUL: "ab" gives 9 bytes, with a[5] = 9 and a[2] left at 0.
  size_t length = 3 + 3 + text.size() + 1;
  std::vector<uint8_t> a(length, 0);
  a[0] = 3;
  a[1] = 3;
  a[3] = nn;
  a[4] = static_cast<uint8_t>(length >> 8);
  a[5] = static_cast<uint8_t>(length & 0xff);
  std::copy(text.begin(), text.end(), a.begin() + 6);
  return a;
}

std::vector<uint8_t> fake_wire_attrs(const std::vector<std::pair<uint8_t, std::string>>& attrs) {
  std::vector<uint8_t> out;
  for (const auto& attr : attrs) {
    std::vector<uint8_t> one = fake_text_attr(attr.first, attr.second);
    // The head bytes stay plain, while the text and its NUL are XORed.
    for (size_t i = 6; i < one.size(); ++i) one[i] ^= 0xDF;  // spelt out, not the daemon's code
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

WlkPacketPtr fake_decode(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kWlkHeaderSize) return nullptr;
  WlkPacketPtr packet = wlk_packet_new(bytes[kOffVersion], nullptr);
  if (packet == nullptr || wlk_packet_parse(packet.get(), bytes.data(), bytes.size()) != 0) {
    return nullptr;
  }
  // wlk_scramble_values runs on every packet that parses, before it is returned.
  wlk_scramble_values(packet.get());
  return packet;
}

std::vector<std::string> fake_attr_texts(const WlkPacket& packet) {
  std::vector<std::string> texts;
  for (const WlkAttr& a : packet.attrs) {
    std::string value(a.value.begin(), a.value.end());
    value = value.substr(0, value.find('\0'));
    // An attribute with a three-byte type and value "abc" gives, for example, "5=abc". The value
    // is cut at its first NUL, and other type lengths report the number 0.
    texts.push_back(std::to_string(a.type_length == 3 ? a.type[2] : 0) + "=" + value);
  }
  return texts;
}

void fake_protocol_reset() { reset_all(); }

void fake_add_group_interface(FakeNetPlatform& net) {
  FakeNetPlatform::Interface group;
  group.address = kFakeOwnAddress;
  group.netmask = fake_ipv4(255, 255, 255, 0);
  group.index = 4;
  group.mac = kFakeOwnMac;
  net.add_interface(kFakeGroupInterface, group);
}

WlkEndpointPtr fake_group_endpoint(FakeNetPlatform& net) {
  fake_add_group_interface(net);
  WlkEndpointPtr endpoint = wlk_endpoint_create();
  // Both failures are non-fatal, so callers must check for a null endpoint themselves.
  EXPECT_NE(endpoint, nullptr);
  if (endpoint == nullptr) return nullptr;
  // Binding counts as done only when WLK_BindAdapter returns exactly 1.
  if (WLK_BindAdapter(endpoint.get(), kFakeGroupInterface) != 1) {
    ADD_FAILURE() << "the endpoint could not be bound to " << kFakeGroupInterface;
    return nullptr;
  }
  return endpoint;
}

}  // namespace wlk
