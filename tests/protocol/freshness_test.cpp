// The group key: packets signed and checked under it, and the freshness that refuses a recorded
// packet played again.
#include "protocol/freshness.h"

#include "daemon/reset.h"
#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/records.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

const std::vector<uint8_t> kKey = {'g', 'r', 'o', 'u', 'p', '-', 'k', 'e', 'y'};

std::vector<uint8_t> encode(const WlkPacket& p, int mode, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> out(kWlkBufferSize);
  out.resize(wlk_packet_encode(p, out.data(), mode, key.data(), key.size()));
  return out;
}

TEST(Authenticator, VerifiesOnlyUnderTheKeyItWasMadeWith) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, nullptr);
  wlk_set_header(p.get(), DATA_SYN, 7);
  wlk_packet_add_text(p.get(), ATTR_ENTRY_CNT, "0");
  const std::vector<uint8_t> signed_bytes = encode(*p, 1, kKey);
  ASSERT_FALSE(signed_bytes.empty());
  EXPECT_TRUE(
      wlk_verify_authenticator(signed_bytes.data(), signed_bytes.size(), kKey.data(), kKey.size()));
  const std::vector<uint8_t> other = {'o', 't', 'h', 'e', 'r'};
  EXPECT_FALSE(wlk_verify_authenticator(signed_bytes.data(), signed_bytes.size(), other.data(),
                                        other.size()));
  EXPECT_FALSE(wlk_verify_authenticator(signed_bytes.data(), signed_bytes.size(), nullptr, 0));
  for (size_t at : {size_t{5}, kOffSenderMac, signed_bytes.size() - 1}) {
    std::vector<uint8_t> tampered = signed_bytes;
    tampered[at] ^= 0x01;
    EXPECT_FALSE(
        wlk_verify_authenticator(tampered.data(), tampered.size(), kKey.data(), kKey.size()))
        << at;
  }
  // Mode 0 carries no authenticator, whatever the key.
  const std::vector<uint8_t> plain = encode(*p, 0, kKey);
  EXPECT_FALSE(wlk_verify_authenticator(plain.data(), plain.size(), kKey.data(), kKey.size()));
  // The empty key of a group without a key verifies as it always did.
  const std::vector<uint8_t> empty_key = encode(*p, 1, {});
  EXPECT_TRUE(wlk_verify_authenticator(empty_key.data(), empty_key.size(), nullptr, 0));
}

TEST(FreshnessText, RoundTripsAndRefusesOtherForms) {
  const WlkFreshness f{0x0123456789abcdefull, 18446744073709551615ull};
  WlkFreshness back;
  ASSERT_TRUE(wlk_freshness_parse(wlk_freshness_text(f), &back));
  EXPECT_EQ(back, f);
  for (const char* bad :
       {"", "0123456789abcdef", "0123456789abcdef:", "0123456789ABCDEF:1", "0123456789abcde:1",
        "0123456789abcdef:1x", "0123456789abcdef-1", "0123456789abcdef:18446744073709551616"}) {
    EXPECT_FALSE(wlk_freshness_parse(bad, &back)) << bad;
  }
}

class FreshnessTest : public testing::Test {
 protected:
  void SetUp() override { freshness_reset(0x1111); }
  void TearDown() override { freshness_reset(0); }

  Freshness check(uint8_t code, const MacBytes& from, WlkFreshness f,
                  const std::string& echo = "") {
    return freshness_check(code, from, wlk_freshness_text(f), echo, nullptr);
  }
  std::string echo_of_last_sent() { return wlk_freshness_text(WlkFreshness{0x1111, sent_}); }
  void send() { sent_ = freshness_stamp().counter; }

  const MacBytes slave_{2, 0, 0, 0, 0, 5};
  const MacBytes master_{2, 0, 0, 0, 0, 9};
  uint64_t sent_ = 0;
};

// The master's view of one slave: first contact, its replies, a replay, a restart of the slave
// and a recording of one of its earlier lives.
TEST_F(FreshnessTest, MasterTakesDiscoveryAndRepliesOnlyWhenFresh) {
  const WlkFreshness life1{0xa1, 10};
  EXPECT_EQ(check(MASTER_REQUEST, slave_, life1), Freshness::kFresh);  // first contact
  EXPECT_EQ(check(MASTER_REQUEST, slave_, life1), Freshness::kStale);  // the same again
  freshness_begin_exchange();
  send();  // DATA_REQUEST
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 11}, echo_of_last_sent()), Freshness::kFresh);
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 11}, echo_of_last_sent()), Freshness::kStale);
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 12}, ""), Freshness::kStale);  // no echo
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 12}, wlk_freshness_text({0x2222, sent_})),
            Freshness::kStale);  // echoes someone else's packet
  // The next exchange: an answer to the last one, held back and played now, echoes too early.
  const std::string old_echo = echo_of_last_sent();
  freshness_begin_exchange();
  send();
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 12}, old_echo), Freshness::kStale);
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xa1, 12}, echo_of_last_sent()), Freshness::kFresh);
  // The slave restarts: its new life's request is only a contact until one of its replies
  // proves it; a recording of the old life stays refused afterwards.
  EXPECT_EQ(check(MASTER_REQUEST, slave_, {0xb2, 1}), Freshness::kContact);
  freshness_begin_exchange();
  send();
  EXPECT_EQ(check(DATA_RESPONSE, slave_, {0xb2, 3}, echo_of_last_sent()), Freshness::kFresh);
  EXPECT_EQ(check(MASTER_REQUEST, slave_, {0xb2, 2}), Freshness::kStale);
  EXPECT_EQ(check(MASTER_REQUEST, slave_, {0xb2, 4}), Freshness::kFresh);
  EXPECT_EQ(check(MASTER_REQUEST, slave_, life1), Freshness::kContact);  // changes nothing
}

// The slave's view of its master: it learns the master's life from the answer to its own
// search, and takes requests only from that life, in order.
TEST_F(FreshnessTest, SlaveTakesTheMastersRequestsOnlyFromTheLifeItFound) {
  EXPECT_EQ(check(DATA_REQUEST, master_, {0xc3, 5}), Freshness::kStale);  // unknown life
  freshness_begin_exchange();
  send();  // MASTER_REQUEST
  EXPECT_EQ(check(MASTER_RESPONSE, master_, {0xc3, 6}, wlk_freshness_text({0x1111, 0})),
            Freshness::kStale);  // echoes no request of this search
  EXPECT_EQ(check(MASTER_RESPONSE, master_, {0xc3, 6}, echo_of_last_sent()), Freshness::kFresh);
  EXPECT_EQ(check(BETTERDATA_SYN, master_, {0xc3, 9}), Freshness::kFresh);
  EXPECT_EQ(check(BETTERDATA_SYN, master_, {0xc3, 9}), Freshness::kStale);    // played again
  EXPECT_EQ(check(BETTERDATA_SYN, master_, {0xc3, 8}), Freshness::kStale);    // an older one
  EXPECT_EQ(check(BETTERDATA_SYN, master_, {0xd4, 100}), Freshness::kStale);  // another life
  EXPECT_EQ(freshness_check(DATA_SYN, master_, "", "", nullptr), Freshness::kStale);
}

// Two members with the same key form a group through the real endpoints; a packet signed with
// another key, an unsigned one and a recorded one played again are dropped and logged once.
TEST(KeyedEndpoint, DropsWhatIsNotSignedOrNotFresh) {
  reset_all();
  wlk_settings.GROUP_KEY = "group-key";
  ScopedFakeNet scoped;
  WlkEndpointPtr ep = fake_group_endpoint(scoped.net);
  ASSERT_NE(ep, nullptr);
  ASSERT_EQ(ep->key, kKey);
  const MacBytes master{2, 0, 0, 0, 0, 9};
  const uint32_t master_ip = fake_ipv4(192, 0, 2, 9);

  // A MASTER_REQUEST of ours goes out signed, with its freshness.
  freshness_begin_exchange();
  WlkPacketPtr request = wlk_packet_new(kWlkVersion, kFakeOwnMac.data());
  wlk_set_header(request.get(), MASTER_REQUEST, 0);
  ASSERT_GT(wlk_send_broadcast(ep.get(), *request, 1), 0);
  const std::vector<uint8_t> sent = scoped.net.sent.back().bytes;
  EXPECT_EQ(sent[kOffFlags], 0x10);
  EXPECT_TRUE(wlk_verify_authenticator(sent.data(), sent.size(), kKey.data(), kKey.size()));
  std::string ours;
  ASSERT_TRUE(wlk_scan_text(sent.data(), sent.size(), kAttrFreshness, &ours));

  // The master's answers: one signed with another key, one unsigned, one right.
  auto response = [&](const std::vector<uint8_t>& key, int mode, uint64_t counter) {
    WlkPacketPtr p = wlk_packet_new(kWlkVersion, master.data());
    wlk_set_header(p.get(), MASTER_RESPONSE, 0);
    wlk_packet_add_text(p.get(), ATTR_FRESHNESS, wlk_freshness_text({0xc3, counter}).c_str());
    wlk_packet_add_text(p.get(), ATTR_ECHO, ours.c_str());
    for (WlkAttr& a : p->attrs) wlk_scramble_bytes(a.value.data(), a.value.size());
    return encode(*p, mode, key);
  };
  scoped.net.queue(response({'x'}, 1, 1), master_ip, kWlkPort);
  scoped.net.queue(response({}, 0, 2), master_ip, kWlkPort);
  const std::vector<uint8_t> good = response(kKey, 1, 3);
  scoped.net.queue(good, master_ip, kWlkPort);
  {
    LogCapture log;
    EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 3), 1);
    EXPECT_EQ(log.text(),
              "wlk_wait_master_reply: dropped 2 packets that do not verify under the group key "
              "(is the same key set on every member?)\n");
  }
  EXPECT_EQ(ep->peer_mac, master);
  // The same answer played again is refused.
  scoped.net.queue(good, master_ip, kWlkPort);
  LogCapture log;
  EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 3), -1);
  EXPECT_NE(log.text().find("dropped 1 packets that are not fresh"), std::string::npos);
  reset_all();
}

// Without a key a member takes what a group without a key sends, and refuses what is signed with
// a key it does not have.
TEST(UnkeyedEndpoint, RefusesPacketsSignedWithAKey) {
  reset_all();
  ScopedFakeNet scoped;
  WlkEndpointPtr ep = fake_group_endpoint(scoped.net);
  ASSERT_NE(ep, nullptr);
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, std::array<uint8_t, 6>{2, 0, 0, 0, 0, 9}.data());
  wlk_set_header(p.get(), MASTER_RESPONSE, 0);
  scoped.net.queue(encode(*p, 1, kKey), fake_ipv4(192, 0, 2, 9), kWlkPort);
  {
    LogCapture log;
    EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 2), -1);
    EXPECT_EQ(log.text(),
              "wlk_wait_master_reply: dropped 1 packets signed with a group key; this access point "
              "has none\n");
  }
  for (int mode : {0, 1}) {  // unsigned, or signed under the empty key
    scoped.net.queue(encode(*p, mode, {}), fake_ipv4(192, 0, 2, 9), kWlkPort);
    EXPECT_EQ(wlk_wait_master_reply(ep.get(), nullptr, nullptr, nullptr, 2), 1) << mode;
  }
  reset_all();
}

}  // namespace
}  // namespace wlk
