// The endpoint over real sockets between two network namespaces joined by a veth pair.
//
// endpoint_netns_test.sh sets the namespaces up and runs this program inside the first one, with
//   WLK_NETNS_IFACE      the veth end in this namespace (the group interface)
//   WLK_NETNS_PEER_NS    the path of the second namespace (/var/run/netns/NAME)
//   WLK_NETNS_PEER_IFACE the veth end in the second namespace
//   WLK_NETNS_PEER_IP    its IPv4 address
// The peer's socket is opened inside the second namespace (setns around socket()), so one process
// plays both ends. Run without those variables, every test skips.
#include "fakes/fake_net.h"
#include "frame/settings.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wlk {
namespace {

constexpr uint16_t kPeerPort = 40000;
constexpr MacBytes kPeerMac{0x02, 0x77, 0x00, 0x00, 0x00, 0x02};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A UDP socket in the peer's namespace, bound to its address and port.
class PeerSocket {
 public:
  // ip null binds the wildcard address.
  PeerSocket(const char* ns_path, const char* iface, const char* ip, uint16_t port) {
    int own_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int peer_ns = ::open(ns_path, O_RDONLY | O_CLOEXEC);
    if (own_ns < 0 || peer_ns < 0 || ::setns(peer_ns, CLONE_NEWNET) != 0) {
      error_ = std::string("cannot enter the peer namespace: ") + std::strerror(errno);
    } else {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, iface, std::strlen(iface));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      if (ip != nullptr) ::inet_pton(AF_INET, ip, &addr.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error_ = std::string("peer bind: ") + std::strerror(errno);
      }
      if (::setns(own_ns, CLONE_NEWNET) != 0) error_ = "cannot return to the own namespace";
    }
    if (own_ns >= 0) ::close(own_ns);
    if (peer_ns >= 0) ::close(peer_ns);
  }
  ~PeerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  const std::string& error() const { return error_; }

  void send_to(const std::vector<uint8_t>& bytes, uint32_t host_address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(host_address);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // One datagram within the timeout, or an empty vector.
  std::vector<uint8_t> receive(int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  std::string error_;
};

class EndpointNetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    iface_ = env("WLK_NETNS_IFACE");
    const char* peer_ns = env("WLK_NETNS_PEER_NS");
    const char* peer_iface = env("WLK_NETNS_PEER_IFACE");
    const char* peer_ip = env("WLK_NETNS_PEER_IP");
    if (iface_ == nullptr || peer_ns == nullptr || peer_iface == nullptr || peer_ip == nullptr) {
      GTEST_SKIP() << "runs inside network namespaces set up by endpoint_netns_test.sh";
    }
    settings_reset();
    endpoint_reset();
    wlk_settings.BINDPORT = kWlkPort;
    endpoint_ = wlk_endpoint_create();
    ASSERT_NE(endpoint_, nullptr);
    ASSERT_EQ(WLK_BindAdapter(endpoint_.get(), iface_), 1);
    peer_ = std::make_unique<PeerSocket>(peer_ns, peer_iface, peer_ip, kPeerPort);
    ASSERT_EQ(peer_->error(), "");
    // The peer's group socket, where broadcasts arrive.
    peer_group_ = std::make_unique<PeerSocket>(peer_ns, peer_iface, nullptr, kWlkPort);
    ASSERT_EQ(peer_group_->error(), "");
    ASSERT_TRUE(ipv4_from_text(peer_ip, &peer_address_));
  }
  void TearDown() override {
    if (endpoint_ != nullptr) wlk_endpoint_destroy(std::move(endpoint_));
    endpoint_reset();
  }

  // Sends from the peer to the endpoint's address and group port.
  void peer_sends(const std::vector<uint8_t>& bytes) {
    peer_->send_to(bytes, endpoint_->address, kWlkPort);
  }

  const char* iface_ = nullptr;
  WlkEndpointPtr endpoint_;
  std::unique_ptr<PeerSocket> peer_;
  std::unique_ptr<PeerSocket> peer_group_;
  uint32_t peer_address_ = 0;
};

TEST_F(EndpointNetnsTest, OwnBroadcastIsIgnoredAndReachesThePeerAtTheGroupPort) {
  // A MASTER_RESPONSE-coded packet of our own: if the looped-back copy were taken, the wait
  // would end with 1.
  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  packet->header[kOffCode] = MASTER_RESPONSE;
  ASSERT_GT(wlk_send_broadcast(endpoint_.get(), *packet, 1), 0);
  std::vector<uint8_t> got = peer_group_->receive(2000);
  ASSERT_GE(got.size(), kWlkHeaderSize);
  EXPECT_EQ(got[kOffCode], MASTER_RESPONSE);
  EXPECT_EQ(wlk_wait_master_reply(endpoint_.get(), nullptr, nullptr, nullptr, 2), -1);
}

TEST_F(EndpointNetnsTest, LengthFieldThatDiffersFromTheDatagramIsIgnored) {
  std::vector<uint8_t> good = fake_datagram(DATA_RESPONSE, 0, kPeerMac, fake_text_attr(1, "0"));
  std::vector<uint8_t> bad = good;
  bad.push_back(0);  // length field 44, 45 bytes on the wire
  peer_sends(bad);
  EXPECT_EQ(wlk_wait_reply(endpoint_.get(), nullptr, nullptr, nullptr, 2), -1);
  peer_sends(good);
  EXPECT_EQ(wlk_wait_reply(endpoint_.get(), nullptr, nullptr, nullptr, 2), 1);
}

TEST_F(EndpointNetnsTest, AcceptedDatagramSetsThePeerAndTheUnicastReachesIt) {
  peer_sends(fake_datagram(DATA_RESPONSE, 0, kPeerMac, fake_text_attr(1, "0")));
  EXPECT_EQ(wlk_wait_reply(endpoint_.get(), nullptr, nullptr, nullptr, 3), 1);
  EXPECT_EQ(endpoint_->peer_address, ipv4_to_text(peer_address_));
  EXPECT_EQ(endpoint_->peer_port, kPeerPort);
  EXPECT_EQ(endpoint_->peer_mac, kPeerMac);

  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  packet->header[kOffCode] = DATA_REQUEST;
  ASSERT_GT(wlk_send_unicast(endpoint_.get(), *packet, 0), 0);
  std::vector<uint8_t> got = peer_->receive(2000);
  ASSERT_EQ(got.size(), kWlkHeaderSize);
  EXPECT_EQ(got[kOffCode], DATA_REQUEST);
}

TEST_F(EndpointNetnsTest, SilentWaitReturnsAfterItsTimeout) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wlk_wait_reply(endpoint_.get(), nullptr, nullptr, nullptr, 3), -1);
  double took = seconds_since(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LE(took, 3.5);
}

TEST_F(EndpointNetnsTest, WaitReceivingUnrelatedDatagramsStillEndsOnTime) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<uint8_t> foreign = fake_datagram(MASTER_REQUEST, 0, kPeerMac);
    for (int i = 0; i < 12 && !stop; ++i) {
      peer_sends(foreign);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto start = std::chrono::steady_clock::now();
  int result = wlk_wait_reply(endpoint_.get(), nullptr, nullptr, nullptr, 3);
  double took = seconds_since(start);
  stop = true;
  sender.join();
  EXPECT_EQ(result, 0);
  // Whole seconds of the wall clock: the wait ends between 2 and 3 seconds after its start.
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 3.5);
}

}  // namespace
}  // namespace wlk
