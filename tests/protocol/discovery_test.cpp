// Master discovery against the fake network: the request's layout, the number of attempts and
// their spacing, and what a MASTER_RESPONSE leaves behind.
#include "protocol/discovery.h"

#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "protocol/records.h"
#include "protocol/slave.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr MacBytes kMasterMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr uint32_t kMasterAddress = fake_ipv4(192, 0, 2, 9);

class DiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    wlk_settings.SSID = "corp";
    wlk_settings.RSSI_BOUND = 50;
    wlk_settings.CONNECT_MAC = "00:11:22:33:44:55";
    endpoint_ = fake_group_endpoint(net());
    ASSERT_NE(endpoint_, nullptr);
    wlk_set_current_endpoint(endpoint_.get());
  }
  void TearDown() override { reset_all(); }

  FakeNetPlatform& net() { return scoped_.net; }

  // The master answers the n-th request (1-based).
  void master_answers(size_t n) {
    net().on_send = [this, n](const FakeNetPlatform::Sent&) {
      if (net().sent.size() == n) {
        net().queue(fake_datagram(MASTER_RESPONSE, 0, kMasterMac), kMasterAddress, kWlkPort);
      }
    };
  }

  ScopedFakeNet scoped_;
  ScopedFakeCfgTree tree_;
  WlkEndpointPtr endpoint_;
};

TEST_F(DiscoveryTest, SilentNetworkGetsFiveRequestsThreeSecondsApart) {
  LogCapture log;
  int64_t start = net().clock;
  FindMaster();
  EXPECT_EQ(master_alive_count, 0);
  ASSERT_EQ(net().sent.size(), 5u);
  EXPECT_EQ(net().clock - start, 15);
  EXPECT_EQ(net().wait_timeouts, std::vector<int>(5, 3));
  for (const auto& s : net().sent) {
    EXPECT_EQ(s.address, 0xffffffffu);
    EXPECT_EQ(s.port, kWlkPort);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(DiscoveryTest, MasterAnsweringTheSecondRequestEndsTheSearch) {
  master_answers(2);
  LogCapture log;
  FindMaster();
  std::string text = log.text();
  EXPECT_EQ(net().sent.size(), 2u);
  EXPECT_EQ(master_alive_count, 4);
  size_t found = text.find("Found Master!!\n");
  EXPECT_NE(found, std::string::npos);
  EXPECT_EQ(text.find("Found Master!!\n", found + 1), std::string::npos);
  EXPECT_NE(text.find("slave_cb: recv MASTER_RESPONSE\n"), std::string::npos);
  // The master is the endpoint's peer and is recorded in the slave list.
  EXPECT_EQ(endpoint_->peer_address, "192.0.2.9");
  EXPECT_EQ(endpoint_->peer_port, kWlkPort);
  EXPECT_EQ(tree_.get(std::string(kSlaveListPrefix) + "1/mac"), "02:00:00:00:00:09");
  EXPECT_EQ(tree_.get(std::string(kSlaveListPrefix) + "1/ip"), "192.0.2.9");
  EXPECT_EQ(tree_.get(std::string(kSlaveListPrefix) + "1/aging"), "0");
}

TEST_F(DiscoveryTest, ResponseArrivingAfterItsWaitIsTakenByTheNextAttempt) {
  // The first wait runs out; the answer lands on the socket just after it.
  net().after_wait = [this] {
    if (net().wait_calls == 1) {
      net().queue(fake_datagram(MASTER_RESPONSE, 0, kMasterMac), kMasterAddress, kWlkPort);
    }
  };
  FindMaster();
  EXPECT_EQ(net().sent.size(), 2u);
  EXPECT_EQ(net().wait_calls, 2);
  EXPECT_EQ(master_alive_count, 4);
}

TEST_F(DiscoveryTest, RequestCarriesSettingsAsCutTexts) {
  struct Case {
    const char* ssid;
    int32_t bound;
    const char* member;
    std::vector<std::string> attrs;
  } cases[] = {
      {"corp", 50, "00:11:22:33:44:55", {"5=corp", "9=50", "11=00:11:22:33:44:55"}},
      {"", 50, "00:11:22:33:44:55", {"9=50", "11=00:11:22:33:44:55"}},
      {"corp", 1234, "00:11:22:33:44:55:66", {"5=corp", "9=123", "11=00:11:22:33:44:55"}},
      {"corp", -7, "", {"5=corp", "9=-7", "11="}},
  };
  for (const Case& c : cases) {
    wlk_settings.SSID = c.ssid;
    wlk_settings.RSSI_BOUND = c.bound;
    wlk_settings.CONNECT_MAC = c.member;
    endpoint_->sequence = 17;
    net().sent.clear();
    master_answers(1);
    master_alive_count = 0;
    FindMaster();
    ASSERT_EQ(net().sent.size(), 1u) << c.ssid;
    const std::vector<uint8_t>& bytes = net().sent[0].bytes;
    EXPECT_EQ(bytes[kOffCode], MASTER_REQUEST);
    EXPECT_EQ(bytes[kOffSequence], 17);
    EXPECT_EQ(bytes[kOffFlags], 0x10);  // authentication mode 1
    EXPECT_EQ(MacBytes({bytes[28], bytes[29], bytes[30], bytes[31], bytes[32], bytes[33]}),
              kFakeOwnMac);
    WlkPacketPtr packet = fake_decode(bytes);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(fake_attr_texts(*packet), c.attrs) << c.ssid << " " << c.bound;
  }
}

TEST_F(DiscoveryTest, ThresholdFiftyIsThreeValueBytesInANineByteAttribute) {
  wlk_settings.SSID = "";
  master_answers(1);
  FindMaster();
  ASSERT_EQ(net().sent.size(), 1u);
  const std::vector<uint8_t>& b = net().sent[0].bytes;
  // The first attribute: 03 03 00 09, length 00 09, then "50\0" scrambled.
  ASSERT_GE(b.size(), 36u + 9u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 36, b.begin() + 45),
            (std::vector<uint8_t>{3, 3, 0, 9, 0, 9, '5' ^ 0xDF, '0' ^ 0xDF, 0xDF}));
}

// A broadcast that cannot be sent is not waited on, but its attempt still takes its seconds:
// otherwise a slave whose sends fail would search and fall back to the stand-alone rule, with
// its helper script, over and over without a pause.
TEST_F(DiscoveryTest, FailedBroadcastIsNotWaitedOnButKeepsThePace) {
  net().fail_send = true;
  testing::internal::CaptureStderr();
  int64_t start = net().clock;
  FindMaster();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(net().clock - start, 15);
  EXPECT_EQ(net().slept, std::vector<unsigned>(5, 3));
  EXPECT_EQ(net().wait_calls, 0);
  size_t messages = 0;
  for (size_t at = err.find("sento error"); at != std::string::npos;
       at = err.find("sento error", at + 1)) {
    ++messages;
  }
  EXPECT_EQ(messages, 5u);
  EXPECT_EQ(master_alive_count, 0);
}

TEST_F(DiscoveryTest, BroadcastAndWaitResults) {
  WlkPacketPtr packet = wlk_packet_new(3, wlk_own_mac.data());
  EXPECT_EQ(wlk_broadcast_and_wait(endpoint_.get(), packet.get(), nullptr, nullptr, 3), 0);
  net().queue(fake_datagram(MASTER_RESPONSE, 0, kMasterMac), kMasterAddress, kWlkPort);
  packet = wlk_packet_new(3, wlk_own_mac.data());
  EXPECT_EQ(wlk_broadcast_and_wait(endpoint_.get(), packet.get(), nullptr, nullptr, 3), 1);
  // A response with our own sender MAC is our own and never ends the wait.
  net().on_send = [this](const FakeNetPlatform::Sent&) {
    net().queue(fake_datagram(MASTER_RESPONSE, 0, kFakeOwnMac), kMasterAddress, kWlkPort);
  };
  packet = wlk_packet_new(3, wlk_own_mac.data());
  EXPECT_EQ(wlk_broadcast_and_wait(endpoint_.get(), packet.get(), nullptr, nullptr, 3), 0);
}

}  // namespace
}  // namespace wlk
