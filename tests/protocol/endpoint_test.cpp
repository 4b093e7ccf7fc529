// The group endpoint against the fake network: binding, sends, the acceptance tests of the shared
// receive path, the peer fields and the clock rule of the waits.
#include "protocol/endpoint.h"

#include "daemon/reset.h"
#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr MacBytes kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
constexpr uint32_t kPeerAddress = fake_ipv4(192, 0, 2, 7);

// What a handler saw.
struct Seen {
  std::vector<uint8_t> codes;
  std::vector<size_t> attr_counts;
};

void record_handler(WlkEndpoint*, void* argument, uint8_t code, WlkPacket* packet) {
  auto* seen = static_cast<Seen*>(argument);
  seen->codes.push_back(code);
  seen->attr_counts.push_back(packet != nullptr ? packet->attrs.size() : 0);
}

class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    fake_add_group_interface(net());
  }
  void TearDown() override { reset_all(); }

  FakeNetPlatform& net() { return scoped_.net; }

  // A created and bound endpoint.
  WlkEndpointPtr bound() { return fake_group_endpoint(net()); }

  void from_peer(std::vector<uint8_t> bytes) { net().queue(std::move(bytes), kPeerAddress, 40000); }

  ScopedFakeNet scoped_;
};

TEST_F(EndpointTest, BindFillsInterfaceFieldsAndBindsGroupPortOnDevice) {
  WlkEndpointPtr ep = bound();
  EXPECT_EQ(ep->port, kWlkPort);
  EXPECT_EQ(ep->address, kFakeOwnAddress);
  EXPECT_EQ(ep->netmask, fake_ipv4(255, 255, 255, 0));
  EXPECT_EQ(ep->ifindex, 4);
  EXPECT_EQ(wlk_own_mac, kFakeOwnMac);
  EXPECT_EQ(ep->sequence, 0);
  EXPECT_TRUE(ep->key.empty());
  EXPECT_EQ(net().bound_port[ep->socket], kWlkPort);
  EXPECT_EQ(net().bound_device[ep->socket], "br0");
  EXPECT_EQ(net().broadcast_fds.count(ep->socket), 1u);
  EXPECT_EQ(net().reuseaddr_fds.count(ep->socket), 1u);

  int fd = ep->socket;
  wlk_endpoint_destroy(std::move(ep));
  EXPECT_EQ(net().closed_fds.count(fd), 1u);
  wlk_endpoint_destroy(nullptr);  // ignored
}

TEST_F(EndpointTest, BindPortFollowsBindportWithAbsentMeaningGroupPort) {
  struct Case {
    int32_t bindport;
    uint16_t bound;
  } cases[] = {{0, kWlkPort}, {kWlkPort, kWlkPort}, {5000, 5000}, {70000, kWlkPort}};
  for (const Case& c : cases) {
    wlk_settings.BINDPORT = c.bindport;
    WlkEndpointPtr ep = bound();
    EXPECT_EQ(net().bound_port[ep->socket], c.bound) << c.bindport;
    // Broadcasts still go to the group port.
    EXPECT_EQ(ep->port, kWlkPort);
  }
}

TEST_F(EndpointTest, FailedBindingStepPrintsItsLineAndClosesTheSocket) {
  struct Case {
    bool FakeNetPlatform::*flag;
    const char* line;
  } cases[] = {
      {&FakeNetPlatform::fail_set_reuseaddr, "setsockopt: SO_REUSEADDR fail\n"},
      {&FakeNetPlatform::fail_set_broadcast, "setsockopt: SO_BROADCAST fail\n"},
      {&FakeNetPlatform::fail_bind_to_device, "setsockopt: SO_BINDTODEVICE fail\n"},
      {&FakeNetPlatform::fail_bind, "bind: fail in WLK_BindAdapter\n"},
  };
  for (const Case& c : cases) {
    WlkEndpointPtr ep = wlk_endpoint_create();
    ASSERT_NE(ep, nullptr);
    int fd = ep->socket;
    net().*(c.flag) = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WLK_BindAdapter(ep.get(), "br0"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(ep->socket, -1);
    EXPECT_EQ(net().closed_fds.count(fd), 1u) << c.line;
    net().*(c.flag) = false;
  }
}

TEST_F(EndpointTest, UnknownOrOverlongInterfaceLeavesSocketOpenAndUnbound) {
  for (const char* name : {"eth9", "br0-with-a-long-name"}) {
    WlkEndpointPtr ep = wlk_endpoint_create();
    int fd = ep->socket;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WLK_BindAdapter(ep.get(), name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read_interface fail\n");
    EXPECT_EQ(ep->socket, fd);
    EXPECT_EQ(net().bound_port.count(fd), 0u);
  }
  EXPECT_EQ(WLK_BindAdapter(nullptr, "br0"), 0);
  // A 16-character name never reaches an interface request.
  int requests = net().ifreq_requests;
  EXPECT_EQ(read_interface("abcdefghijklmnop", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(net().ifreq_requests, requests);
}

TEST_F(EndpointTest, ReadInterfaceSkipsOmittedOutputs) {
  int index = 0;
  uint8_t mac[6] = {};
  EXPECT_EQ(read_interface("br0", &index, nullptr, nullptr, mac), 0);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(MacBytes({mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}), kFakeOwnMac);
  EXPECT_EQ(net().ifreq_requests, 2);  // index and hardware address only
  net().fail_ifreq_socket = true;
  net().fake_errno = 24;
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_interface("br0", &index, nullptr, nullptr, mac), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "socket failed!: " + errno_text(24));
}

TEST_F(EndpointTest, InterfaceInfoRetriesEverySecondUntilTheAddressIsThere) {
  net().interfaces["br0"].address_failures = 3;
  LogCapture log;
  wlk_interface_info("br0");
  EXPECT_EQ(log.text(), "br0: ip:192.0.2.1, mask:255.255.255.0, mac 02:00:00:00:00:01\n");
  EXPECT_EQ(net().slept, (std::vector<unsigned>{1, 1, 1}));
  EXPECT_EQ(wlk_own_mac, kFakeOwnMac);
  EXPECT_TRUE(net().open_fds.empty());
}

TEST_F(EndpointTest, InterfaceInfoRefusesAnOverlongNameInsteadOfWaitingForever) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(wlk_interface_info("abcdefghijklmnop"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(net().slept.empty());
  EXPECT_EQ(net().ifreq_requests, 0);
}

TEST_F(EndpointTest, CreateReportsSocketFailure) {
  net().fail_udp_socket = true;
  net().fake_errno = 24;
  testing::internal::CaptureStderr();
  EXPECT_EQ(wlk_endpoint_create(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "socket call failed: 24");
  net().fail_udp_socket = false;
  net().fail_set_broadcast = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(wlk_endpoint_create(), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(net().open_fds.empty());  // the half-made socket was closed
}

TEST_F(EndpointTest, SendsGoToThePeerAndToTheBroadcastAddress) {
  WlkEndpointPtr ep = bound();
  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  wlk_packet_add_text(packet.get(), ATTR_ENTRY_CNT, "0");

  const long size = static_cast<long>(wlk_packet_encoded_size(*packet));
  EXPECT_EQ(wlk_send_broadcast(ep.get(), *packet, 0), size);
  ep->peer_address = "192.0.2.9";
  ep->peer_port = 41000;
  EXPECT_EQ(wlk_send_unicast(ep.get(), *packet, 1), size);
  ASSERT_EQ(net().sent.size(), 2u);
  EXPECT_EQ(net().sent[0].address, 0xffffffffu);
  EXPECT_EQ(net().sent[0].port, kWlkPort);
  EXPECT_EQ(net().sent[1].address, fake_ipv4(192, 0, 2, 9));
  EXPECT_EQ(net().sent[1].port, 41000);
  EXPECT_EQ(net().sent[1].bytes[10], 0x10);  // authentication mode 1

  // A peer address that is not a dotted quad is not sent to.
  for (const char* bad : {"", "192.0.2", "192.0.2.256", "host.example", "1.2.3.4 "}) {
    ep->peer_address = bad;
    EXPECT_LT(wlk_send_unicast(ep.get(), *packet, 0), 0) << bad;
  }
  EXPECT_EQ(net().sent.size(), 2u);
}

TEST_F(EndpointTest, FailedSendReportsDescriptorAndErrno) {
  WlkEndpointPtr ep = bound();
  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  net().fail_send = true;
  net().fake_errno = 101;
  testing::internal::CaptureStderr();
  EXPECT_LT(wlk_send_broadcast(ep.get(), *packet, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::to_string(ep->socket) + " sento error 101 " + errno_text(101) + "\n");
}

TEST_F(EndpointTest, Ipv4TextRoundTrip) {
  EXPECT_EQ(ipv4_to_text(fake_ipv4(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(ipv4_to_text(0), "0.0.0.0");
  uint32_t a = 0;
  EXPECT_TRUE(ipv4_from_text("10.0.255.1", &a));
  EXPECT_EQ(a, fake_ipv4(10, 0, 255, 1));
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.0004", "-1.2.3.4", "a.b.c.d"}) {
    EXPECT_FALSE(ipv4_from_text(bad, &a)) << bad;
  }
}

// Every malformed or foreign datagram is dropped; only the well-formed one ends the wait.
TEST_F(EndpointTest, AcceptanceTestsDropForeignAndMalformedDatagrams) {
  WlkEndpointPtr ep = bound();
  auto good = [] { return fake_datagram(MASTER_RESPONSE, 0, kPeerMac); };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto d = good();
    d.resize(35);
    cases.push_back({"short", d});
  }
  cases.push_back({"own sender MAC", fake_datagram(MASTER_RESPONSE, 0, kFakeOwnMac)});
  {
    auto d = good();
    d[0] = 0x0a;
    cases.push_back({"magic", d});
  }
  {
    auto d = good();
    d[34] = 2;
    cases.push_back({"version", d});
  }
  {
    auto d = fake_datagram(MASTER_RESPONSE, 0, kPeerMac, std::vector<uint8_t>(4, 0));
    d.push_back(0);  // length field 40, 41 bytes arrive
    cases.push_back({"longer than its length field", d});
  }
  {
    auto d = fake_datagram(MASTER_RESPONSE, 0, kPeerMac, std::vector<uint8_t>(4, 0));
    d.pop_back();  // length field 40, 39 bytes arrive
    cases.push_back({"shorter than its length field", d});
  }
  {
    // Longer than the receive buffer: cut to 4000 bytes, so the length field no longer matches.
    auto d = fake_datagram(MASTER_RESPONSE, 0, kPeerMac, std::vector<uint8_t>(4100 - 36, 0));
    cases.push_back({"longer than the buffer", d});
  }
  cases.push_back({"another code", fake_datagram(MASTER_REQUEST, 0, kPeerMac)});

  for (Case& c : cases) {
    Seen seen;
    from_peer(c.bytes);
    EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, record_handler, &seen, 3), -1) << c.what;
    EXPECT_TRUE(seen.codes.empty()) << c.what;
    EXPECT_EQ(ep->peer_address, "") << c.what;
  }
  Seen seen;
  from_peer(good());
  EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, record_handler, &seen, 3), 1);
  EXPECT_EQ(seen.codes, std::vector<uint8_t>{MASTER_RESPONSE});
}

TEST_F(EndpointTest, AcceptedDatagramNamesThePeerAndTheUnicastGoesThere) {
  WlkEndpointPtr ep = bound();
  from_peer(fake_datagram(MASTER_RESPONSE, 9, kPeerMac));
  EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 3), 1);
  EXPECT_EQ(ep->peer_address, "192.0.2.7");
  EXPECT_EQ(ep->peer_port, 40000);
  EXPECT_EQ(ep->peer_mac, kPeerMac);
  EXPECT_EQ(ep->sequence, 0);  // the waits do not take the sequence

  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  EXPECT_GT(wlk_send_unicast(ep.get(), *packet, 0), 0);
  ASSERT_EQ(net().sent.size(), 1u);
  EXPECT_EQ(net().sent[0].address, kPeerAddress);
  EXPECT_EQ(net().sent[0].port, 40000);
}

TEST_F(EndpointTest, WaitReplyMatchesSequenceAndAcceptsAnyResponseCode) {
  WlkEndpointPtr ep = bound();
  ep->sequence = 5;
  std::vector<uint8_t> attrs = fake_text_attr(1, "0");
  from_peer(fake_datagram(DATA_RESPONSE, 4, kPeerMac, attrs));        // stale sequence
  from_peer(fake_datagram(DATA_SYN_ACK, 5, kPeerMac));                // not a response
  from_peer(fake_datagram(BETTERDATA_RESPONSE, 5, kPeerMac, attrs));  // taken
  from_peer(fake_datagram(DATA_RESPONSE, 5, kPeerMac, attrs));        // left queued
  Seen seen;
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, record_handler, &seen, 3), 1);
  EXPECT_EQ(seen.codes, std::vector<uint8_t>{BETTERDATA_RESPONSE});
  EXPECT_EQ(seen.attr_counts, std::vector<size_t>{1});  // the handler gets the parsed packet
  EXPECT_EQ(net().incoming.size(), 1u);

  // A response that does not parse still ends the wait, without the handler.
  seen = Seen{};
  net().incoming.clear();
  std::vector<uint8_t> broken = {3, 3, 0, 1, 0, 2};  // attribute length shorter than its type
  testing::internal::CaptureStderr();
  from_peer(fake_datagram(DATA_RESPONSE, 5, kPeerMac, broken));
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, record_handler, &seen, 3), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.codes.empty());
}

TEST_F(EndpointTest, WaitRepliesTellsTheAcknowledgementApartAndCallsNoHandler) {
  WlkEndpointPtr ep = bound();
  ep->sequence = 0;
  struct Case {
    uint8_t code;
    int result;
  } cases[] = {{DATA_SYN_ACK, 1}, {BETTERDATA_SYN_ACK, 2}};
  for (const Case& c : cases) {
    Seen seen;
    from_peer(fake_datagram(c.code, 1, kPeerMac));  // another sequence: ignored
    from_peer(fake_datagram(c.code, 0, kPeerMac));
    EXPECT_EQ(wlk_wait_replies(ep.get(), nullptr, record_handler, &seen, 6), c.result);
    EXPECT_TRUE(seen.codes.empty());
  }
}

TEST_F(EndpointTest, WaitsKeepTheirTimeoutByTheClock) {
  WlkEndpointPtr ep = bound();
  // Silent socket: -1 after the timeout.
  int64_t start = net().clock;
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_EQ(net().clock - start, 3);
  EXPECT_EQ(net().wait_timeouts, std::vector<int>{3});

  // Two foreign datagrams every second for ten seconds: the wait still ends after 3 seconds,
  // with 0 because the socket was not silent.
  start = net().clock;
  for (int s = 0; s < 10; ++s) {
    for (int half = 0; half < 2; ++half) {
      net().arrive_at(start + s, fake_datagram(MASTER_REQUEST, 0, kPeerMac), kPeerAddress, 40000);
    }
  }
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, nullptr, nullptr, 3), 0);
  EXPECT_EQ(net().clock - start, 3);
  EXPECT_EQ(wlk_wait_replies(ep.get(), nullptr, nullptr, nullptr, 3), 0);
  net().arrivals.clear();
  net().incoming.clear();

  // The discovery wait gives -1 in both cases.
  start = net().clock;
  net().arrive_at(start + 1, fake_datagram(DATA_SYN, 0, kPeerMac), kPeerAddress, 40000);
  EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_EQ(net().clock - start, 3);
}

// A wall clock set back while a wait runs must not make the wait sit out the step as well: the
// seconds between two readings across a step back count as none, so no select waits longer than
// the timeout. A clock set forward ends the wait.
// The wall clock set back or forward an hour while a wait or a listen window runs: the waits are
// measured on the monotonic clock, so each lasts its time, neither longer nor shorter.
TEST_F(EndpointTest, WaitsAndWindowsIgnoreTheWallClockBeingSet) {
  WlkEndpointPtr ep = bound();
  static const uint8_t kListened[] = {MASTER_REQUEST};
  for (int64_t step : {int64_t{-3600}, int64_t{3600}}) {
    SCOPED_TRACE(step);
    bool stepped = false;
    net().after_wait = [&] {
      if (!stepped) net().wall_step += step;
      stepped = true;
    };
    // A reply wait of 3 s: a foreign datagram after one second, then the clock is set.
    net().wait_timeouts.clear();
    int64_t start = net().clock;
    net().arrive_at(start + 1, fake_datagram(DATA_SYN, 0, kPeerMac), kPeerAddress, 40000);
    wlk_wait_reply(ep.get(), nullptr, nullptr, nullptr, 3);
    EXPECT_EQ(net().wait_timeouts, (std::vector<int>{3, 2}));
    EXPECT_EQ(net().clock - start, 3);

    // A listen window of 20 s with a request after 5 s.
    stepped = false;
    net().wait_timeouts.clear();
    start = net().clock;
    net().arrive_at(start + 5, fake_datagram(MASTER_REQUEST, 0, kPeerMac), kPeerAddress, 40000);
    wlk_receive_loop(ep.get(), wlk_listen_rules("test", kListened, 1, 20, 1, 0), nullptr, nullptr);
    EXPECT_EQ(net().wait_timeouts, (std::vector<int>{20, 15}));
    EXPECT_EQ(net().clock - start, 20);
    net().wall_step = 0;
  }
}

TEST_F(EndpointTest, FailingSelectIsRetriedUntilTheTimeIsUsedUp) {
  WlkEndpointPtr ep = bound();
  net().fail_select = true;
  int64_t start = net().clock;
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, nullptr, nullptr, 3), 0);
  EXPECT_EQ(net().clock - start, 3);
}

TEST_F(EndpointTest, WaitsOnAnEndpointWithoutSocketEndAtOnce) {
  WlkEndpointPtr ep = wlk_endpoint_create();
  net().fail_bind = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(WLK_BindAdapter(ep.get(), "br0"), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(ep->socket, -1);
  from_peer(fake_datagram(MASTER_RESPONSE, 0, kPeerMac));
  int64_t start = net().clock;
  EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_EQ(wlk_wait_reply(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_EQ(wlk_wait_replies(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_EQ(net().clock, start);
  EXPECT_EQ(net().wait_calls, 0);
  // And every send on it fails with the send message.
  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  testing::internal::CaptureStderr();
  EXPECT_LT(wlk_send_broadcast(ep.get(), *packet, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("-1 sento error"), std::string::npos);
}

}  // namespace
}  // namespace wlk
