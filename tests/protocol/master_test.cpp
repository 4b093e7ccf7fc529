// The master's exchanges against the fake network and the fake config tree: admission in the
// listen window, the request loops with their retries, and the two synchronisations.
#include "protocol/master.h"

#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "frame/mac.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/admission.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr const char* kEntry = "/runtime/corvane/slave_list/entry:";

MacBytes slave_mac(int k) { return {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(0x10 + k)}; }
uint32_t slave_address(int k) { return fake_ipv4(192, 0, 2, static_cast<uint32_t>(10 + k)); }
uint16_t slave_port(int k) { return static_cast<uint16_t>(40000 + k); }

class MasterTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    wlk_settings.SSID = "corp";
    wlk_settings.RSSI_BOUND = 50;
    endpoint_ = fake_group_endpoint(net());
    ASSERT_NE(endpoint_, nullptr);
    wlk_set_current_endpoint(endpoint_.get());
    net().clock = 5000;
  }
  void TearDown() override { reset_all(); }

  FakeNetPlatform& net() { return scoped_.net; }
  WlkEndpoint* ep() { return endpoint_.get(); }

  // Slave k as admission writes it, one that has answered the master before.
  void enter_slave(int k) {
    std::string e = strprintf("%s%d/", kEntry, k);
    admission_answered(mac_to_text(slave_mac(k)));
    tree_.set(e + "mac", mac_to_text(slave_mac(k)));
    tree_.set(e + "ip", ipv4_to_text(slave_address(k)));
    tree_.set(e + "port", std::to_string(slave_port(k)));
    tree_.set(e + "aging", "0");
    tree_.set("/runtime/corvane/slave_list/cnt", std::to_string(k));
  }
  int slave_of(uint32_t address) {
    for (int k = 1; k < 20; ++k) {
      if (slave_address(k) == address) return k;
    }
    return 0;
  }
  // Slaves answer each datagram sent to them from the attempt given on (1-based; 0 = never)
  // with the reply the test chooses for that code.
  void slaves_answer(std::map<int, int> from_attempt,
                     std::map<uint8_t, std::pair<uint8_t, std::vector<uint8_t>>> replies) {
    net().on_send = [this, from_attempt, replies](const FakeNetPlatform::Sent& s) {
      int k = slave_of(s.address);
      int& count = attempts_[k];
      ++count;
      auto when = from_attempt.find(k);
      if (when == from_attempt.end() || when->second == 0 || count < when->second) return;
      auto reply = replies.find(s.bytes[kOffCode]);
      if (reply == replies.end()) return;
      net().queue(fake_datagram(reply->second.first, s.bytes[kOffSequence], slave_mac(k),
                                reply->second.second),
                  slave_address(k), slave_port(k));
    };
  }
  std::vector<int> sent_to() {
    std::vector<int> out;
    for (const auto& s : net().sent) out.push_back(slave_of(s.address));
    return out;
  }

  ScopedFakeNet scoped_;
  ScopedFakeCfgTree tree_;
  WlkEndpointPtr endpoint_;
  std::map<int, int> attempts_;
};

// The attributes of a sent datagram as texts "NN=value".
std::vector<std::string> sent_texts(const FakeNetPlatform::Sent& s) {
  WlkPacketPtr p = fake_decode(s.bytes);
  EXPECT_NE(p, nullptr);
  return p == nullptr ? std::vector<std::string>{} : fake_attr_texts(*p);
}

// --- admission ----------------------------------------------------------------------------------

std::vector<uint8_t> master_request(const MacBytes& from, const char* ssid, const char* threshold,
                                    const char* member) {
  std::vector<std::pair<uint8_t, std::string>> list;
  if (ssid != nullptr) list.push_back({5, ssid});
  if (threshold != nullptr) list.push_back({9, threshold});
  if (member != nullptr) list.push_back({11, member});
  return fake_datagram(MASTER_REQUEST, 0, from, fake_wire_attrs(list));
}

TEST_F(MasterTest, MatchingRequestIsAdmittedAndAnswered) {
  ep()->sequence = 7;
  net().arrive_at(5003, master_request(slave_mac(1), "corp", "65", "00:aa:00:00:00:01"),
                  slave_address(1), 40001);
  LogCapture log;
  EXPECT_EQ(WLK_MasterListen(ep(), 0, master_cb, 20, nullptr), 1);
  EXPECT_EQ(log.text(),
            "master_cb: recv MASTER_REQUEST\n"
            "master_cb: compare incoming SSID\n"
            "Save slave info into QUILLSTORE\n"
            "response slave that I am master\n");
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "1");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/mac"), "02:00:00:00:00:11");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/ip"), "192.0.2.11");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/port"), "40001");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/aging"), "0");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/threshold"), "65");
  EXPECT_EQ(lists().all_slave_members, (std::vector<std::string>{"00:aa:00:00:00:01"}));

  ASSERT_EQ(net().sent.size(), 1u);
  const auto& r = net().sent[0];
  EXPECT_EQ(r.address, slave_address(1));
  EXPECT_EQ(r.port, 40001);
  EXPECT_EQ(r.bytes.size(), kWlkHeaderSize);
  EXPECT_EQ(r.bytes[kOffCode], MASTER_RESPONSE);
  EXPECT_EQ(r.bytes[kOffSequence], 7);
  EXPECT_EQ(r.bytes[kOffFlags], 0);  // unauthenticated
}

TEST_F(MasterTest, RequestWithAnotherSsidIsNotAnswered) {
  net().queue(master_request(slave_mac(1), "guest", "65", "00:aa:00:00:00:01"), slave_address(1),
              40001);
  LogCapture log;
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_NE(log.text().find("master_cb: SSID not match with master\n"), std::string::npos);
  EXPECT_TRUE(net().sent.empty());
  EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/slave_list"));
  // The members were taken in before the comparison, but not kept.
  EXPECT_EQ(lists().slave_members, (std::vector<std::string>{"00:aa:00:00:00:01"}));
  EXPECT_TRUE(lists().all_slave_members.empty());
}

TEST_F(MasterTest, RequestWithoutSsidIsNotJudgedByAnEarlierOne) {
  net().queue(master_request(slave_mac(1), "corp", "65", nullptr), slave_address(1), 40001);
  net().queue(master_request(slave_mac(2), nullptr, nullptr, nullptr), slave_address(2), 40002);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(sent_to(), (std::vector<int>{1}));
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "1");

  // A master without SSID admits a request without one, with its own threshold.
  wlk_settings.SSID.reset();
  net().queue(master_request(slave_mac(2), nullptr, nullptr, nullptr), slave_address(2), 40002);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/threshold"), "50");
}

TEST_F(MasterTest, KnownSlaveOnlyChangesItsThreshold) {
  enter_slave(1);
  tree_.set(std::string(kEntry) + "1/threshold", "60");
  enter_slave(2);
  // Slave 2 is stored in upper case; it asks again from another address and port.
  tree_.set(std::string(kEntry) + "2/mac", "02:00:00:00:00:1A");
  MacBytes upper{0x02, 0x00, 0x00, 0x00, 0x00, 0x1a};
  tree_.set(std::string(kEntry) + "2/aging", "100");
  net().queue(master_request(upper, "corp", "72", nullptr), fake_ipv4(192, 0, 2, 99), 41000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/threshold"), "72");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/ip"), "192.0.2.12");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/port"), "40002");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/aging"), "100");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/threshold"), "60");
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "2");
  // It is answered at the address it asked from.
  ASSERT_EQ(net().sent.size(), 1u);
  EXPECT_EQ(net().sent[0].address, fake_ipv4(192, 0, 2, 99));
  EXPECT_EQ(net().sent[0].port, 41000);
}

TEST_F(MasterTest, NewSlaveTakesTheFirstFreeEntry) {
  enter_slave(1);
  net().queue(master_request(slave_mac(3), "corp", "1234", nullptr), slave_address(3), 40003);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "2");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/mac"), "02:00:00:00:00:13");
  // A threshold travels in 4 bytes: at most 3 characters are kept.
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/threshold"), "123");
}

// A tree that carried out a request after the daemon had given it up can leave a slave's MAC in
// an entry beyond the count; that slave is entered again within the count, or it is never asked.
TEST_F(MasterTest, SlaveFoundBeyondTheCountIsEnteredAgain) {
  enter_slave(1);
  tree_.set(std::string(kEntry) + "2/mac", mac_to_text(slave_mac(2)));
  tree_.set(std::string(kEntry) + "2/threshold", "80");
  net().queue(master_request(slave_mac(2), "corp", "70", nullptr), slave_address(2), 40002);
  LogCapture log;
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "2");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/ip"), "192.0.2.12");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/port"), "40002");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/aging"), "0");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/threshold"), "70");
  EXPECT_NE(log.text().find("found beyond the slave list's count 1: entered again"),
            std::string::npos);
}

TEST_F(MasterTest, SlaveThatCannotBeRecordedIsStillAnswered) {
  struct ExhaustedTree : FakeCfgTree {
    int get(const char*, char*, size_t) override { throw std::bad_alloc(); }
  } exhausted;
  cfgtree_set_backend(&exhausted);
  net().queue(master_request(slave_mac(1), "corp", "65", "00:aa:00:00:00:01"), slave_address(1),
              40001);
  testing::internal::CaptureStdout();
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  cfgtree_set_backend(&tree_.fake);
  EXPECT_EQ(out, "WLK_UpdateDBSlavedata: memory malloc fail\n");
  EXPECT_TRUE(exhausted.writes().empty());
  EXPECT_EQ(lists().all_slave_members, (std::vector<std::string>{"00:aa:00:00:00:01"}));
  EXPECT_EQ(sent_to(), (std::vector<int>{1}));
}

TEST_F(MasterTest, ListenWindowKeepsItsLengthAndTakesOnlyMasterRequests) {
  for (int64_t t = 1; t <= 5; ++t) {
    net().arrive_at(5000 + t, master_request(slave_mac(static_cast<int>(t)), "corp", "60", nullptr),
                    slave_address(static_cast<int>(t)), 40000);
  }
  // Dropped: another code, our own address, our own MAC.
  net().arrive_at(5006, fake_datagram(DATA_RESPONSE, 0, slave_mac(9)), slave_address(9), 1);
  net().arrive_at(5007, master_request(slave_mac(8), "corp", "60", nullptr), kFakeOwnAddress, 1);
  net().arrive_at(5008, master_request(kFakeOwnMac, "corp", "60", nullptr), slave_address(7), 1);
  LogCapture log;
  EXPECT_EQ(WLK_MasterListen(ep(), 0, master_cb, 20, nullptr), 1);
  const std::string text = log.text();
  EXPECT_EQ(net().clock, 5020);
  // At most four new slaves a window: the fifth is not answered (it asks again in a later one).
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "4");
  EXPECT_NE(text.find("master_cb: 1 master requests refused in this window"), std::string::npos)
      << text;
}

// --- bounded admission --------------------------------------------------------------------------

// A discovery request carries the SSID, the threshold and member MACs; station records in it
// must not land under any slave's entry.
TEST_F(MasterTest, StationRecordsInADiscoveryRequestAreIgnored) {
  enter_slave(1);
  exchange_cursor().current_slave = 1;
  net().queue(
      fake_datagram(
          MASTER_REQUEST, 0, slave_mac(2),
          fake_wire_attrs(
              {{5, "corp"}, {1, "1"}, {2, "00:00:00:00:ee:01"}, {11, "00:aa:00:00:00:02"}})),
      slave_address(2), 40002);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(sent_to(), (std::vector<int>{2}));  // admitted and answered
  EXPECT_FALSE(tree_.fake.exists(std::string(kEntry) + "1/assoc_list"));
  EXPECT_EQ(lists().all_slave_members, (std::vector<std::string>{"00:aa:00:00:00:02"}));
}

// A slave that has never answered costs one attempt of one second, at most four of them a
// cycle, in turn; one whose attempt failed waits for its next discovery request. A slave that
// answered keeps the full five attempts of five seconds.
TEST_F(MasterTest, SlavesOnProbationCostLittle) {
  wlk_settings.MAX_SLAVES = 32;
  for (int k = 1; k <= 6; ++k) {  // six new slaves over two windows, none of them answering
    net().queue(master_request(slave_mac(k), "corp", "60", nullptr), slave_address(k), 40000);
    if (k == 4 || k == 6) WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  }
  ASSERT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "6");
  net().sent.clear();
  int64_t start = net().clock;
  request_data_from_slaves(6);
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2, 3, 4}));  // four probes of one second
  EXPECT_EQ(net().clock - start, 4);
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/aging"), "100");
  // Nothing else of the cycle goes to a slave that never answered.
  net().sent.clear();
  EXPECT_EQ(request_savingdata_from_slaves(6), 0);
  request_betterdata_from_slaves(6);
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), {}, master_cb, nullptr, 6), 0);
  EXPECT_TRUE(net().sent.empty());
  // The next cycle probes the others, in turn; the failed ones wait for a new request.
  request_data_from_slaves(6);
  EXPECT_EQ(sent_to(), (std::vector<int>{5, 6}));
  net().sent.clear();
  net().queue(master_request(slave_mac(2), "corp", "60", nullptr), slave_address(2), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  net().sent.clear();
  // Slave 2 asks again and answers this time: it is proven, and gets full attempts from then on.
  slaves_answer({{2, 1}}, {{DATA_REQUEST, {DATA_RESPONSE, fake_wire_attrs({{1, "0"}})}}});
  request_data_from_slaves(6);
  EXPECT_EQ(sent_to(), (std::vector<int>{2}));
  EXPECT_TRUE(admission_proven(mac_to_text(slave_mac(2))));
  net().sent.clear();
  net().on_send = nullptr;
  start = net().clock;
  request_data_from_slaves(6);  // now silent: five attempts of five seconds
  EXPECT_EQ(sent_to(), (std::vector<int>{2, 2, 2, 2, 2}));
  EXPECT_EQ(net().clock - start, 25);
}

// At most MAX_SLAVES slaves: a further one is refused, unless a slave on probation whose attempt
// failed can give up its place.
TEST_F(MasterTest, AFullSlaveListTakesANewcomerOnlyInTheHoldOfAFailedProbe) {
  wlk_settings.MAX_SLAVES = 2;
  enter_slave(1);  // proven
  net().queue(master_request(slave_mac(2), "corp", "60", nullptr), slave_address(2), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  net().queue(master_request(slave_mac(3), "corp", "60", nullptr), slave_address(3), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(sent_to(), (std::vector<int>{2}));  // 3 refused: the list is full
  request_data_from_slaves(2);                  // slave 1 silent, slave 2's probe fails
  net().sent.clear();
  net().queue(master_request(slave_mac(3), "corp", "70", nullptr), slave_address(3), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  EXPECT_EQ(sent_to(), (std::vector<int>{3}));
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/mac"), mac_to_text(slave_mac(3)));
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/ip"), ipv4_to_text(slave_address(3)));
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/threshold"), "70");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/mac"), mac_to_text(slave_mac(1)));
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/cnt"), "2");
}

// A slave the helper script dropped after a failed probe and that joins again gets a probe
// again in the next cycle.
TEST_F(MasterTest, ASlaveThatJoinsAgainIsProbedAgain) {
  net().queue(master_request(slave_mac(1), "corp", "60", nullptr), slave_address(1), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  request_data_from_slaves(1);                    // silent: the probe fails
  tree_.fake.del("/runtime/corvane/slave_list");  // the helper script drops the aged slave
  request_data_from_slaves(0);
  net().sent.clear();
  net().queue(master_request(slave_mac(1), "corp", "60", nullptr), slave_address(1), 40000);
  WLK_MasterListen(ep(), 0, master_cb, 2, nullptr);
  net().sent.clear();
  request_data_from_slaves(1);
  EXPECT_EQ(sent_to(), (std::vector<int>{1}));
}

TEST_F(MasterTest, ListenWindowEndsEarlyOnlyWithoutCallbackOrOnAFailedWait) {
  EXPECT_EQ(WLK_MasterListen(ep(), 0, nullptr, 20, nullptr), 0);
  EXPECT_EQ(net().wait_calls, 0);
  net().fail_select = true;
  EXPECT_EQ(WLK_MasterListen(ep(), 0, master_cb, 20, nullptr), 0);
  EXPECT_EQ(net().wait_calls, 1);
}

TEST_F(MasterTest, ListenOnAnUnboundEndpointStillPacesTheCycle) {
  ep()->socket = -1;
  EXPECT_EQ(WLK_MasterListen(ep(), 0, master_cb, 20, nullptr), 1);
  EXPECT_EQ(net().slept, (std::vector<unsigned>{20}));
}

TEST_F(MasterTest, UnsupportedCodeIsReported) {
  LogCapture log;
  master_cb(ep(), nullptr, DATA_SYN, nullptr);
  EXPECT_EQ(log.text(), "master_cb Unsupported code 25\n");
}

// --- request loops ------------------------------------------------------------------------------

TEST_F(MasterTest, DataResponsesAreStoredUnderEachSlaveAndSilentSlavesAge) {
  enter_slave(1);
  enter_slave(2);
  enter_slave(3);
  // Old data of every slave goes before its request.
  tree_.set(std::string(kEntry) + "2/assoc_list/entry:3/mac", "old");
  std::vector<uint8_t> two = fake_wire_attrs({{1, "2"},
                                              {2, "00:00:00:00:aa:02"},
                                              {3, "wifia0"},
                                              {4, "61"},
                                              {2, "00:00:00:00:aa:01"},
                                              {3, "wifig0"},
                                              {4, "62"}});
  // Slave 1 answers at once, slave 2 never, slave 3 on the third attempt.
  slaves_answer({{1, 1}, {2, 0}, {3, 3}}, {{DATA_REQUEST, {DATA_RESPONSE, two}}});
  int64_t start = net().clock;
  request_data_from_slaves(3);

  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2, 2, 2, 2, 2, 3, 3, 3}));
  for (const auto& s : net().sent) {
    EXPECT_EQ(s.bytes[kOffCode], DATA_REQUEST);
    EXPECT_EQ(s.bytes[kOffSequence], 0);
    // The one attribute says this master takes lists in several packets.
    EXPECT_EQ(sent_texts(s), std::vector<std::string>{"12=1"});
  }
  // Five waits of 5 seconds for the silent slave, two for slave 3.
  EXPECT_EQ(net().clock - start, 35);
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/aging"), "100");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/aging"), "0");
  EXPECT_EQ(tree_.get(std::string(kEntry) + "3/aging"), "0");
  EXPECT_FALSE(tree_.fake.exists(std::string(kEntry) + "2/assoc_list"));
  for (int k : {1, 3}) {
    std::string list = strprintf("%s%d/assoc_list/", kEntry, k);
    EXPECT_EQ(tree_.get(list + "cnt"), "2");
    EXPECT_EQ(tree_.get(list + "entry:1/mac"), "00:00:00:00:aa:02");
    EXPECT_EQ(tree_.get(list + "entry:2/band"), "wifig0");
    EXPECT_EQ(tree_.get(list + "entry:2/rssi"), "62");
  }
}

// Every request carries sequence 0. A slave that answers twice (two of its requests were queued
// while it was busy) must not have its second answer taken for the next slave's, nor send the
// next slave's retry to its own address.
TEST_F(MasterTest, LateAnswerOfAnEarlierSlaveIsNotTakenForTheNext) {
  enter_slave(1);
  enter_slave(2);
  const std::map<int, std::vector<uint8_t>> lists = {
      {1, fake_wire_attrs({{1, "1"}, {2, "00:00:00:00:aa:01"}, {3, "wifia0"}, {4, "61"}})},
      {2, fake_wire_attrs({{1, "1"}, {2, "00:00:00:00:bb:02"}, {3, "wifig0"}, {4, "70"}})}};
  net().on_send = [&](const FakeNetPlatform::Sent& s) {
    const int k = slave_of(s.address);
    const int attempt = ++attempts_[k];
    // Slave 1 answers its only request twice; slave 2 answers from its second request on.
    const int answers = k == 1 ? 2 : (attempt >= 2 ? 1 : 0);
    for (int i = 0; i < answers; ++i) {
      net().queue(fake_datagram(DATA_RESPONSE, 0, slave_mac(k), lists.at(k)), slave_address(k),
                  slave_port(k));
    }
  };
  request_data_from_slaves(2);
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2, 2}));
  for (int k : {1, 2}) {
    const std::string list = strprintf("%s%d/assoc_list/", kEntry, k);
    EXPECT_EQ(tree_.get(list + "cnt"), "1") << k;
    EXPECT_EQ(tree_.get(list + "entry:1/mac"), k == 1 ? "00:00:00:00:aa:01" : "00:00:00:00:bb:02");
    EXPECT_FALSE(tree_.fake.exists(list + "entry:2")) << k;
    EXPECT_EQ(tree_.get(strprintf("%s%d/aging", kEntry, k)), "0") << k;
  }
}

TEST_F(MasterTest, SlaveWithoutAddressIsNotAskedAndCountsAsSilent) {
  enter_slave(1);
  enter_slave(2);
  enter_slave(3);
  tree_.fake.del((std::string(kEntry) + "2/ip").c_str());
  std::vector<uint8_t> none = fake_wire_attrs({{1, "0"}});
  // Every slave answers whatever it is sent: a request to slave 1's address in slave 2's turn
  // would be answered and stored under entry 2.
  slaves_answer({{1, 1}, {2, 1}, {3, 1}},
                {{CORVANE_SAVINGDATA_REQUEST, {CORVANE_SAVINGDATA_RESPONSE, none}},
                 {BETTERDATA_REQUEST, {BETTERDATA_RESPONSE, none}}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(request_savingdata_from_slaves(3), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "WLK_set_connect_data: can't get QUILLSTORE slave connection data\n");
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 3}));
  EXPECT_EQ(tree_.get(std::string(kEntry) + "2/aging"), "100");

  net().sent.clear();
  testing::internal::CaptureStdout();
  request_betterdata_from_slaves(3);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(tree_.fake.exists(std::string(kEntry) + "2/better_assoc"));
  EXPECT_EQ(tree_.get(std::string(kEntry) + "3/better_assoc/cnt"), "0");
}

// A slave count above the slave list (a count node out of step with its entries) must not cost a
// turn, a message and a new entry per unit.
TEST_F(MasterTest, RequestLoopEndsWhereTheSlaveListEnds) {
  enter_slave(1);
  enter_slave(2);
  std::vector<uint8_t> none = fake_wire_attrs({{1, "0"}});
  slaves_answer({{1, 1}, {2, 1}}, {{DATA_REQUEST, {DATA_RESPONSE, none}}});
  testing::internal::CaptureStdout();
  request_data_from_slaves(1000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WLK_set_connect_data: can't get QUILLSTORE slave connection data\n");
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(tree_.fake.exists(std::string(kEntry) + "3"));
}

// The protected stations and the better candidates are asked of every slave of the list, however
// few acknowledged or answered before: otherwise a slave behind the count would never have its
// protections counted.
TEST_F(MasterTest, SavingAndBetterDataAskEverySlaveOfTheList) {
  enter_slave(1);
  enter_slave(2);
  enter_slave(3);
  std::vector<uint8_t> none = fake_wire_attrs({{1, "0"}});
  slaves_answer({{1, 0}, {2, 1}, {3, 1}},
                {{CORVANE_SAVINGDATA_REQUEST, {CORVANE_SAVINGDATA_RESPONSE, none}},
                 {BETTERDATA_REQUEST, {BETTERDATA_RESPONSE, none}}});
  EXPECT_EQ(request_savingdata_from_slaves(1), 2);  // the number that answered
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 1, 1, 1, 1, 2, 3}));
  net().sent.clear();
  attempts_.clear();
  request_betterdata_from_slaves(1);
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 1, 1, 1, 1, 2, 3}));
}

TEST_F(MasterTest, SavingDataFillsTheSavingTableWithTheSlaveIndex) {
  enter_slave(1);
  enter_slave(2);
  std::vector<uint8_t> saved = fake_wire_attrs({{1, "1"}, {2, "00:00:00:00:bb:01"}});
  slaves_answer({{1, 0}, {2, 1}},
                {{CORVANE_SAVINGDATA_REQUEST, {CORVANE_SAVINGDATA_RESPONSE, saved}}});
  EXPECT_EQ(request_savingdata_from_slaves(2), 1);
  ASSERT_EQ(lists().saving_table.size(), 1u);
  EXPECT_EQ(lists().saving_table[0].mac, "00:00:00:00:bb:01");
  EXPECT_EQ(lists().saving_table[0].owner, 2);
}

// A reply completes only the request it answers: a late duplicate of another answer (which
// carries the same sequence 0) is dropped and the wait goes on for its remaining time.
TEST_F(MasterTest, AReplyCompletesOnlyItsOwnRequest) {
  enter_slave(1);
  std::vector<uint8_t> better =
      fake_wire_attrs({{1, "1"}, {2, "00:00:00:00:cc:01"}, {3, "wifia0"}});
  std::vector<uint8_t> data =
      fake_wire_attrs({{1, "1"}, {2, "00:00:00:00:dd:01"}, {3, "wifig0"}, {4, "61"}});
  net().on_send = [&](const FakeNetPlatform::Sent& s) {
    if (net().sent.size() != 1) return;
    const uint8_t seq = s.bytes[kOffSequence];
    net().queue(fake_datagram(DATA_RESPONSE, 9, slave_mac(1), fake_wire_attrs({{1, "5"}})),
                slave_address(1), 1);
    net().queue(fake_datagram(BETTERDATA_RESPONSE, seq, slave_mac(1), better), slave_address(1), 1);
    net().arrive_at(net().clock + 2, fake_datagram(DATA_RESPONSE, seq, slave_mac(1), data),
                    slave_address(1), 1);
  };
  request_data_from_slaves(1);
  EXPECT_EQ(net().sent.size(), 1u);  // answered within the first attempt
  EXPECT_EQ(tree_.get(std::string(kEntry) + "1/assoc_list/entry:1/mac"), "00:00:00:00:dd:01");
  EXPECT_FALSE(tree_.fake.exists(std::string(kEntry) + "1/better_assoc"));
}

// --- synchronisations ---------------------------------------------------------------------------

TEST_F(MasterTest, DataSynCarriesTheMergedListInOrderToEverySlave) {
  enter_slave(1);
  enter_slave(2);
  std::vector<AssocEntry> merged = {{"00:00:00:00:00:0a", "wifia0", 70},
                                    {"00:00:00:00:00:0b", "wifig0", 55}};
  merged[0].rssi_my = 40;  // measured values are not sent
  ep()->sequence = 4;
  slaves_answer({{1, 1}, {2, 2}}, {{DATA_SYN, {DATA_SYN_ACK, {}}}});
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), merged, master_cb, nullptr, 6), 2);
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 2, 2}));
  std::vector<uint8_t> sequences;
  for (const auto& s : net().sent) {
    EXPECT_EQ(s.bytes[kOffCode], DATA_SYN);
    EXPECT_EQ(s.port, slave_port(s.address == slave_address(1) ? 1 : 2));
    sequences.push_back(s.bytes[kOffSequence]);
    EXPECT_EQ(sent_texts(s),
              (std::vector<std::string>{"1=2", "2=00:00:00:00:00:0a", "3=wifia0", "4=70",
                                        "2=00:00:00:00:00:0b", "3=wifig0", "4=55"}));
  }
  // One sequence per slave, the same for every attempt.
  EXPECT_EQ(sequences, (std::vector<uint8_t>{5, 6, 6}));
  // Values travel scrambled: the count's NUL is 0xDF on the wire.
  EXPECT_EQ(net().sent[0].bytes[kWlkHeaderSize + 6 + 1], 0xDF);
}

TEST_F(MasterTest, EmptyMergedListIsStillSentAndUnansweredSlavesGetFiveSends) {
  enter_slave(1);
  ep()->sequence = 255;
  int64_t start = net().clock;
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), {}, master_cb, nullptr, 6), 0);
  ASSERT_EQ(net().sent.size(), 5u);
  EXPECT_EQ(net().clock - start, 30);
  EXPECT_EQ(sent_texts(net().sent[0]), (std::vector<std::string>{"1=0"}));
  EXPECT_EQ(net().sent[0].bytes[kOffSequence], 0);  // 255 wraps to 0
}

TEST_F(MasterTest, BrokenSlaveEntryEndsBothSynchronisations) {
  enter_slave(1);
  enter_slave(2);
  enter_slave(3);
  tree_.fake.del((std::string(kEntry) + "2/port").c_str());
  slaves_answer({{1, 1}, {2, 1}, {3, 1}},
                {{DATA_SYN, {DATA_SYN_ACK, {}}}, {BETTERDATA_SYN, {BETTERDATA_SYN_ACK, {}}}});
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), {}, master_cb, nullptr, 6), 1);
  EXPECT_EQ(sent_to(), (std::vector<int>{1}));
  net().sent.clear();
  EXPECT_EQ(WLK_SyncBetterDataToSlaves(ep(), {{"00:00:00:00:00:0a", "wifia0", kReasonBetterAp}},
                                       master_cb, nullptr, 6),
            1);
  EXPECT_EQ(sent_to(), (std::vector<int>{1}));
}

TEST_F(MasterTest, BetterDataSynCarriesTheDeauthListAndNothingWhenItIsEmpty) {
  enter_slave(1);
  slaves_answer({{1, 1}}, {{BETTERDATA_SYN, {BETTERDATA_SYN_ACK, {}}}});
  EXPECT_EQ(WLK_SyncBetterDataToSlaves(ep(), {}, master_cb, nullptr, 6), 1);
  EXPECT_TRUE(net().sent.empty());

  std::vector<DeauthEntry> deauth = {{"00:00:00:00:00:0a", "wifia0", kReasonBetterAp},
                                     {"00:00:00:00:00:0b", "wifig0", kReasonThreshold}};
  EXPECT_EQ(WLK_SyncBetterDataToSlaves(ep(), deauth, master_cb, nullptr, 6), 1);
  ASSERT_EQ(net().sent.size(), 1u);
  EXPECT_EQ(net().sent[0].bytes[kOffCode], BETTERDATA_SYN);
  EXPECT_EQ(sent_texts(net().sent[0]),
            (std::vector<std::string>{"6=2", "7=00:00:00:00:00:0a", "8=wifia0",
                                      "7=00:00:00:00:00:0b", "8=wifig0"}));
}

// A merged list longer than one packet goes as several DATA_SYNs, each a synchronisation of its
// own (its own sequence byte, acknowledged before the next goes); only the first carries the
// count, of the whole list.
TEST_F(MasterTest, MergedListSpansPacketsEachSynchronisedOnItsOwn) {
  enter_slave(1);
  enter_slave(2);
  std::vector<AssocEntry> merged;
  for (int i = 0; i < 300; ++i) {
    merged.push_back({strprintf("00:00:00:00:%02x:%02x", i / 256, i % 256), "wifia0", 70});
  }
  slaves_answer({{1, 1}, {2, 1}}, {{DATA_SYN, {DATA_SYN_ACK, {}}}});
  ep()->sequence = 254;
  LogCapture log;
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), merged, master_cb, nullptr, 6), 2);
  EXPECT_EQ(log.text(), "");  // nothing cut
  // (4000 - 36 - 9) / 46 = 85 records in the first packet, 86 in the others.
  ASSERT_EQ(net().sent.size(), 8u);
  EXPECT_EQ(sent_to(), (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
  std::vector<std::string> all;
  for (size_t i = 0; i < 4; ++i) {
    const auto& s = net().sent[i];
    EXPECT_LE(s.bytes.size(), kWlkBufferSize);
    EXPECT_EQ(s.bytes[kOffSequence], static_cast<uint8_t>(255 + i)) << i;
    std::vector<std::string> texts = sent_texts(s);
    EXPECT_EQ(texts[0] == "1=300", i == 0) << i;
    all.insert(all.end(), texts.begin() + (i == 0 ? 1 : 0), texts.end());
  }
  ASSERT_EQ(all.size(), 900u);
  EXPECT_EQ(all[3], "2=00:00:00:00:00:01");
  EXPECT_EQ(all[897], "2=00:00:00:00:01:2b");
  EXPECT_EQ(net().sent[4].bytes[kOffSequence], 3);  // the next slave's first packet
}

// A slave that does not acknowledge a packet gets no further packets of the list this cycle and
// does not count as synchronised.
TEST_F(MasterTest, ASlaveMissingAPacketOfTheListIsNotSynchronised) {
  enter_slave(1);
  std::vector<AssocEntry> merged(200, AssocEntry{"00:00:00:00:00:01", "wifia0", 70});
  net().on_send = [&](const FakeNetPlatform::Sent& s) {
    if (net().sent.size() == 1) {  // only the first packet is acknowledged
      net().queue(fake_datagram(DATA_SYN_ACK, s.bytes[kOffSequence], slave_mac(1)),
                  slave_address(1), slave_port(1));
    }
  };
  EXPECT_EQ(WLK_SyncDataToSlaves(ep(), merged, master_cb, nullptr, 6), 0);
  EXPECT_EQ(net().sent.size(), 1u + 5u);  // the second packet five times, the third never
}

// The deauth list stays one packet: a slave deauthenticates after every BETTERDATA_SYN, so a
// continued list would deauthenticate its first entries twice. What does not fit is cut.
TEST_F(MasterTest, OversizedDeauthListIsCutToWholeRecordsThatFit) {
  enter_slave(1);
  std::vector<DeauthEntry> deauth;
  for (int i = 0; i < 300; ++i) {
    deauth.push_back({strprintf("00:00:00:00:%02x:%02x", i / 256, i % 256), "wifia0", 1});
  }
  slaves_answer({{1, 1}}, {{BETTERDATA_SYN, {BETTERDATA_SYN_ACK, {}}}});
  LogCapture log;
  EXPECT_EQ(WLK_SyncBetterDataToSlaves(ep(), deauth, master_cb, nullptr, 6), 1);
  ASSERT_EQ(net().sent.size(), 1u);
  EXPECT_LE(net().sent[0].bytes.size(), kWlkBufferSize);
  std::vector<std::string> texts = sent_texts(net().sent[0]);
  const size_t records = (texts.size() - 1) / 2;
  EXPECT_EQ(texts.size(), 1 + 2 * records);
  EXPECT_EQ(texts[0], "6=" + std::to_string(records));
  // Each record takes 18 + 7 bytes of values and 12 of framing: (4000 - 36 - 9) / 37 = 106.
  EXPECT_EQ(records, 106u);
  EXPECT_EQ(log.text(), "WLK_SyncBetterDataToSlaves: only 106 of 300 records fit in one packet\n");
}

// A slave's answer in several packets: the master takes them until every announced entry has
// arrived, in one attempt; when the rest never comes it keeps what arrived once the wait is over.
TEST_F(MasterTest, RepliesOverSeveralPacketsAreCollectedUntilTheCountIsReached) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "whole" : "the last packet lost");
    reset_all();
    endpoint_ = fake_group_endpoint(net());
    wlk_set_current_endpoint(endpoint_.get());
    net().sent.clear();
    enter_slave(1);
    auto station = [](int i) {
      return std::vector<std::pair<uint8_t, std::string>>{
          {2, strprintf("00:00:00:00:%02x:%02x", i / 256, i % 256)}, {3, "wifia0"}, {4, "60"}};
    };
    std::vector<std::vector<uint8_t>> packets;
    for (int p = 0; p < 4; ++p) {  // 80 stations fill a packet
      std::vector<std::pair<uint8_t, std::string>> attrs;
      if (p == 0) attrs.push_back({1, "250"});
      for (int i = p * 80; i < std::min(250, (p + 1) * 80); ++i) {
        for (const auto& a : station(i)) attrs.push_back(a);
      }
      packets.push_back(fake_wire_attrs(attrs));
    }
    net().on_send = [&](const FakeNetPlatform::Sent& s) {
      for (size_t p = 0; p < (complete ? 4u : 3u); ++p) {
        net().arrive_at(
            net().clock + static_cast<int64_t>(p),
            fake_datagram(DATA_RESPONSE, s.bytes[kOffSequence], slave_mac(1), packets[p]),
            slave_address(1), slave_port(1));
      }
    };
    const int64_t start = net().clock;
    request_data_from_slaves(1);
    EXPECT_EQ(net().sent.size(), 1u);  // one attempt answered the request
    const std::string list = std::string(kEntry) + "1/assoc_list/";
    EXPECT_EQ(tree_.get(list + "cnt"), "250");
    EXPECT_EQ(tree_.get(list + "entry:1/mac"), "00:00:00:00:00:00");
    EXPECT_EQ(tree_.get(list + "entry:200/mac"), "00:00:00:00:00:c7");
    EXPECT_EQ(tree_.get(list + "entry:250/mac"), complete ? "00:00:00:00:00:f9" : "");
    EXPECT_EQ(tree_.get(std::string(kEntry) + "1/aging"), "0");
    EXPECT_EQ(net().clock - start, complete ? 3 : 5);
  }
}

// --- addresses ----------------------------------------------------------------------------------

TEST_F(MasterTest, ConnectDataLoadsThePeerOrLeavesItAlone) {
  enter_slave(2);
  EXPECT_EQ(WLK_set_connect_data(ep(), 2), 1);
  EXPECT_EQ(ep()->peer_address, "192.0.2.12");
  EXPECT_EQ(ep()->peer_port, 40002);
  EXPECT_EQ(ep()->peer_mac, slave_mac(2));
  testing::internal::CaptureStdout();
  EXPECT_EQ(WLK_set_connect_data(ep(), 3), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ep()->peer_address, "192.0.2.12");
}

TEST(MacParseTest, ReadsOnlyTheFixedForm) {
  struct Case {
    std::string text;
    int valid;
    MacBytes mac;
  };
  const Case cases[] = {
      {"00:1a:2B:3c:4D:ff", 1, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}},
      {"00:1a:2b:3c:4d", 0, {}},
      {"00:1a:2b:3c:4d:ff:", 0, {}},
      {"00-1a-2b-3c-4d-ff", 0, {}},
      {"0g:1a:2b:3c:4d:ff", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    MacBytes mac{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(wlk_mac_parse(c.text, mac.data()), c.valid) << c.text;
    EXPECT_EQ(mac, c.mac) << c.text;
  }
}

}  // namespace
}  // namespace wlk
