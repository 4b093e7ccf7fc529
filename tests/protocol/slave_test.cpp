// The slave responder against the fake network and the fake config tree: the listen window and
// its restarts, what slave_cb does for each message, and the answers' contents.
#include "protocol/slave.h"

#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "decide/alone.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/records.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace wlk {
namespace {

// Sender MAC carried in every scripted master datagram. The found-master test copies it into the
// endpoint's peer_mac, so a datagram carrying it from another address or port has to be told apart
// by address and port alone.
constexpr MacBytes kMasterMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
// Source address and port of the scripted master datagrams. listen() expects every answer it
// collects to go back to exactly this pair.
constexpr uint32_t kMasterAddress = fake_ipv4(192, 0, 2, 9);
constexpr uint16_t kMasterPort = 40000;

// The prefixes end in "entry:" so that put_stations and the tests append an index and a field,
// e.g. kMy + "2/mac".
const std::string kMy = "/runtime/corvane/my_assoc_list/entry:";
const std::string kMyAssocCnt = "/runtime/corvane/my_assoc_list/cnt";
const std::string kBetter = "/runtime/corvane/better_assoc/entry:";
const std::string kBetterAssocCnt = "/runtime/corvane/better_assoc/cnt";

// Records what the listen window hands to its callback.
struct Calls {
  // Codes in the order the listen window handed them on; tests compare the whole vector, so it
  // accumulates across windows until calls_ is reassigned.
  std::vector<uint8_t> codes;
  // Fake clock at the moment each code was handled, read through net.
  std::vector<int64_t> times;
  // Must point at the fixture's fake network before recording_cb runs, since the callback
  // dereferences it unchecked; SetUp and each loop iteration set it.
  FakeNetPlatform* net = nullptr;
};

// Stands in for slave_cb: it ignores the endpoint and packet and only records. The argument passed
// to WLK_SlaveListen must be a Calls*.
void recording_cb(WlkEndpoint*, void* argument, uint8_t code, WlkPacket*) {
  auto* calls = static_cast<Calls*>(argument);
  calls->codes.push_back(code);
  calls->times.push_back(calls->net->clock);
}

class SlaveTest : public testing::Test {
 protected:
  // reset_all clears global state left by earlier tests before the role is set and a fresh
  // endpoint is built on the fake network.
  void SetUp() override {
    reset_all();
    wlk_settings.ROLE = "slave";
    endpoint_ = fake_group_endpoint(net());
    // ASSERT in SetUp stops the test here if the fake endpoint could not be created, before
    // anything dereferences it.
    ASSERT_NE(endpoint_, nullptr);
    // Registers the endpoint as the current one, so code that looks up the current endpoint finds
    // this one.
    wlk_set_current_endpoint(endpoint_.get());
    calls_.net = &net();
  }
  void TearDown() override { reset_all(); }

  FakeNetPlatform& net() { return scoped_.net; }

  // Schedules one datagram to arrive at fake time at from the master's address and port; attrs are
  // already in wire form.
  void from_master_at(int64_t at, uint8_t code, uint8_t sequence,
                      const std::vector<uint8_t>& attrs = {}) {
    net().arrive_at(at, fake_datagram(code, sequence, kMasterMac, attrs), kMasterAddress,
                    kMasterPort);
  }

  // Runs one listen window with slave_cb over whatever was scripted; returns the decoded answers.
  std::vector<WlkPacketPtr> listen(int window = 20) {
    // net().sent is not cleared here, so the answers include anything sent before. Tests that
    // listen more than once clear it between windows.
    WLK_SlaveListen(endpoint_.get(), 0, slave_cb, window, nullptr);
    std::vector<WlkPacketPtr> answers;
    for (const auto& s : net().sent) {
      EXPECT_EQ(s.address, kMasterAddress);
      EXPECT_EQ(s.port, kMasterPort);
      answers.push_back(fake_decode(s.bytes));
      EXPECT_NE(answers.back(), nullptr);
    }
    return answers;
  }

  // Writes n stations numbered 1..n with rssi 40+k, e.g. k=3 gives rssi "43". The MAC text is two
  // hex digits only for k up to 9; larger k give longer texts.
  void put_stations(const std::string& prefix, const std::string& cnt_path, int n) {
    tree_.set(cnt_path, std::to_string(n));
    for (int k = 1; k <= n; ++k) {
      tree_.set(prefix + std::to_string(k) + "/mac", "00:00:00:00:00:0" + std::to_string(k));
      tree_.set(prefix + std::to_string(k) + "/band", "wifia0");
      tree_.set(prefix + std::to_string(k) + "/rssi", std::to_string(40 + k));
    }
  }

  ScopedFakeNet scoped_;
  ScopedFakeCfgTree tree_;
  WlkEndpointPtr endpoint_;
  Calls calls_;
};

// Window of 20. Each request restarts it from its arrival: a request at 5 ends it at 25, requests
// at 5 and 15 end it at 35, one at 19 ends it at 39. A BETTERDATA_SYN is handled without a
// restart, and codes a slave does not answer are neither handled nor restart it.
TEST_F(SlaveTest, WindowRestartsAfterEachRequestButNotAfterBetterdataSyn) {
  // Each synchronisation body carries only a count of "0", so it parses and is handed on.
  const std::vector<uint8_t> deauth = fake_wire_attrs({{6, "0"}});
  const std::vector<uint8_t> syn = fake_wire_attrs({{1, "0"}});
  struct Arrival {
    int at;
    uint8_t code;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    int ends_after;
    size_t handled;
  } cases[] = {
      {"silent", {}, 20, 0},
      {"one request", {{5, DATA_REQUEST}}, 25, 1},
      {"two requests", {{5, DATA_REQUEST}, {15, CORVANE_SAVINGDATA_REQUEST}}, 35, 2},
      {"data syn", {{7, DATA_SYN}}, 27, 1},
      {"better request", {{19, BETTERDATA_REQUEST}}, 39, 1},
      {"better syn", {{5, BETTERDATA_SYN}}, 20, 1},
      {"other codes", {{5, MASTER_REQUEST}, {6, MASTER_RESPONSE}, {7, DATA_RESPONSE}}, 20, 0},
  };
  for (const Case& c : cases) {
    // The fake clock keeps running across cases, so arrivals and the expected end are measured
    // from this case's start.
    calls_ = Calls{};
    calls_.net = &net();
    int64_t start = net().clock;
    for (const Arrival& a : c.arrivals) {
      const std::vector<uint8_t>& attrs =
          a.code == BETTERDATA_SYN ? deauth : (a.code == DATA_SYN ? syn : std::vector<uint8_t>{});
      from_master_at(start + a.at, a.code, 1, attrs);
    }
    // The window returns 0 in every case here; only the elapsed fake time and the handled codes
    // differ.
    EXPECT_EQ(WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 20, &calls_), 0);
    EXPECT_EQ(net().clock - start, c.ends_after) << c.what;
    EXPECT_EQ(calls_.codes.size(), c.handled) << c.what;
  }
}

TEST_F(SlaveTest, ListenIgnoresOwnDatagramsAndSetsPeerAndSequence) {
  // Our own address, and our own sender MAC from elsewhere: never handed on.
  net().queue(fake_datagram(DATA_REQUEST, 3, kMasterMac), kFakeOwnAddress, kWlkPort);
  net().queue(fake_datagram(DATA_REQUEST, 3, kFakeOwnMac), kMasterAddress, kMasterPort);
  WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 5, &calls_);
  EXPECT_TRUE(calls_.codes.empty());

  // Before it has found a master, a request from any sender is answered.
  net().queue(fake_datagram(DATA_REQUEST, 200, {2, 0, 0, 0, 0, 0x33}), fake_ipv4(10, 1, 1, 1),
              1234);
  WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 5, &calls_);
  EXPECT_EQ(calls_.codes, std::vector<uint8_t>{DATA_REQUEST});
  EXPECT_EQ(endpoint_->sequence, 200);
  EXPECT_EQ(endpoint_->peer_address, "10.1.1.1");
  EXPECT_EQ(endpoint_->peer_port, 1234);
  EXPECT_EQ(endpoint_->peer_mac, (MacBytes{2, 0, 0, 0, 0, 0x33}));
}

// Once it has found its master, a slave listens to it alone: anyone else's requests and
// synchronisations are dropped, neither restart the window nor renew the master's presence, and
// are logged once per window. A new search finds the master again, wherever it moved.
TEST_F(SlaveTest, AFoundMasterIsTheOnlyOneHeard) {
  // Setting the peer fields and then delivering MASTER_RESPONSE is what makes the slave consider
  // this master found.
  endpoint_->peer_address = "192.0.2.9";
  endpoint_->peer_port = kMasterPort;
  endpoint_->peer_mac = kMasterMac;
  slave_cb(endpoint_.get(), nullptr, MASTER_RESPONSE, nullptr);
  ASSERT_TRUE(slave_master_known());
  // Starting from 1 makes any renewal by a dropped datagram visible as a changed value.
  master_alive_count = 1;
  const int64_t start = net().clock;
  const std::vector<uint8_t> deauth = fake_wire_attrs({{6, "1"}, {7, "00:00:00:00:00:01"}});
  // An attacker on the LAN: another address, our master's MAC from another address or port.
  net().arrive_at(start + 1, fake_datagram(BETTERDATA_SYN, 1, {2, 0, 0, 0, 0, 0x66}, deauth),
                  fake_ipv4(192, 0, 2, 66), kMasterPort);
  // Master MAC, but a different source address.
  net().arrive_at(start + 2, fake_datagram(DATA_REQUEST, 1, kMasterMac), fake_ipv4(192, 0, 2, 66),
                  kMasterPort);
  // Master address and MAC, but a different source port: also dropped, so both address and port
  // must match.
  net().arrive_at(start + 3, fake_datagram(DATA_REQUEST, 1, kMasterMac), kMasterAddress, 9999);
  std::string logged;
  {
    LogCapture log;
    WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 5, &calls_);
    logged = log.text();
  }
  EXPECT_TRUE(calls_.codes.empty());
  // The window ran its plain 5 units, so none of the three dropped datagrams restarted it.
  EXPECT_EQ(net().clock - start, 5);  // not restarted
  EXPECT_EQ(master_alive_count, 1);   // not renewed
  // The three drops produce one log line for the whole window, not one per datagram.
  EXPECT_EQ(logged,
            "WLK_SlaveListen: dropped 3 datagrams from senders other than the master 192.0.2.9\n");
  // The master itself is heard.
  from_master_at(net().clock, DATA_REQUEST, 4);
  // calls_.codes was still empty, so after this window it holds exactly the one request.
  WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 2, &calls_);
  EXPECT_EQ(calls_.codes, std::vector<uint8_t>{DATA_REQUEST});
  // The master moved: a new search's answer names it.
  endpoint_->peer_address = "192.0.2.77";
  slave_cb(endpoint_.get(), nullptr, MASTER_RESPONSE, nullptr);
  net().arrive_at(net().clock, fake_datagram(DATA_REQUEST, 1, kMasterMac), fake_ipv4(192, 0, 2, 77),
                  kMasterPort);
  WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 2, &calls_);
  EXPECT_EQ(calls_.codes.size(), 2u);
}

TEST_F(SlaveTest, SynchronisationThatDoesNotParseIsNotHandledButRestartsTheWindow) {
  int64_t start = net().clock;
  // Bytes that do not parse as attributes.
  std::vector<uint8_t> broken = {3, 3, 0, 1, 0, 2};
  from_master_at(start + 4, DATA_SYN, 1, broken);
  // Silences the parse error the window prints, so the expectation checks only behaviour.
  testing::internal::CaptureStderr();
  WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 10, &calls_);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls_.codes.empty());
  // The arrival at 4 restarted the window of 10, so it ended at 14 even though the callback never
  // ran.
  EXPECT_EQ(net().clock - start, 14);
}

TEST_F(SlaveTest, ListenEndsAtOnceWithoutCallbackSocketOrWorkingSelect) {
  int64_t start = net().clock;
  // A null callback returns before any wait.
  EXPECT_EQ(WLK_SlaveListen(endpoint_.get(), 0, nullptr, 20, nullptr), 0);
  net().fail_select = true;
  EXPECT_EQ(WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 20, &calls_), 0);
  // A failing select ends the window after its first wait call.
  EXPECT_EQ(net().wait_calls, 1);
  net().fail_select = false;
  // With no socket, the window returns without waiting, so wait_calls stays 1 and the clock moves
  // at most one unit overall.
  endpoint_->socket = -1;
  EXPECT_EQ(WLK_SlaveListen(endpoint_.get(), 0, recording_cb, 20, &calls_), 0);
  EXPECT_EQ(net().wait_calls, 1);
  EXPECT_LE(net().clock - start, 1);
}

TEST_F(SlaveTest, EveryAnswerEchoesTheRequestSequence) {
  struct Case {
    uint8_t request;
    uint8_t answer;
    std::vector<uint8_t> attrs;
  } cases[] = {
      {DATA_REQUEST, DATA_RESPONSE, {}},
      {DATA_SYN, DATA_SYN_ACK, fake_wire_attrs({{1, "0"}})},
      {BETTERDATA_REQUEST, BETTERDATA_RESPONSE, {}},
      {BETTERDATA_SYN, BETTERDATA_SYN_ACK, fake_wire_attrs({{6, "0"}})},
      {CORVANE_SAVINGDATA_REQUEST, CORVANE_SAVINGDATA_RESPONSE, {}},
  };
  for (const Case& c : cases) {
    for (uint8_t sequence : {0, 77, 255}) {
      net().sent.clear();
      // A stale endpoint sequence of 5 differs from every request sequence tried, so an echo of it
      // would fail the check.
      endpoint_->sequence = 5;
      from_master_at(net().clock, c.request, sequence, c.attrs);
      // Handling any of these requests from the master leaves master_alive_count at 4 whatever it
      // was before; starting at 0 shows it was set.
      master_alive_count = 0;
      std::vector<WlkPacketPtr> answers = listen(2);
      ASSERT_EQ(answers.size(), 1u) << int(c.request);
      EXPECT_EQ(answers[0]->header[kOffCode], c.answer);
      EXPECT_EQ(answers[0]->header[kOffSequence], sequence) << int(c.request);
      EXPECT_EQ(answers[0]->header[kOffFlags], 0);  // no authenticator
      EXPECT_EQ(master_alive_count, 4);
    }
  }
}

TEST_F(SlaveTest, StationAnswersListEntriesFromTheHighestDown) {
  put_stations(kMy, kMyAssocCnt, 3);
  put_stations(kBetter, kBetterAssocCnt, 2);
  from_master_at(net().clock, DATA_REQUEST, 1);
  from_master_at(net().clock, BETTERDATA_REQUEST, 2);
  std::vector<WlkPacketPtr> answers = listen();
  ASSERT_EQ(answers.size(), 2u);
  // Entries are read from the highest index down: with three stations, entry 3 (rssi 43) goes
  // first, each record as mac, band, rssi after the count.
  EXPECT_EQ(fake_attr_texts(*answers[0]),
            (std::vector<std::string>{"1=3", "2=00:00:00:00:00:03", "3=wifia0", "4=43",
                                      "2=00:00:00:00:00:02", "3=wifia0", "4=42",
                                      "2=00:00:00:00:00:01", "3=wifia0", "4=41"}));
  EXPECT_EQ(fake_attr_texts(*answers[1]),
            (std::vector<std::string>{"1=2", "2=00:00:00:00:00:02", "3=wifia0", "4=42",
                                      "2=00:00:00:00:00:01", "3=wifia0", "4=41"}));
}

TEST_F(SlaveTest, StationAnswerTakesTextsAsReadWithMissingNodesEmpty) {
  // The count text "2x" is sent as read, yet two entries are answered, entry 2 then entry 1.
  tree_.set(kMyAssocCnt, "2x");
  tree_.set(kMy + "2/mac", "AA:BB:CC:DD:EE:FF");
  // The 33-character value arrives cut to its first 29 characters; fields with no node go out
  // empty.
  tree_.set(kMy + "1/rssi", "123456789012345678901234567890123");  // 33 characters
  from_master_at(net().clock, DATA_REQUEST, 1);
  std::vector<WlkPacketPtr> answers = listen();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(fake_attr_texts(*answers[0]),
            (std::vector<std::string>{"1=2x", "2=AA:BB:CC:DD:EE:FF",
                                      "3=", "4=", "2=", "3=", "4=12345678901234567890123456789"}));
}

TEST_F(SlaveTest, EmptyAnswersCarryCountZeroOnly) {
  // An empty count, and counts with no node at all, both give an answer holding only a count of
  // "0".
  tree_.set(kBetterAssocCnt, "");
  from_master_at(net().clock, DATA_REQUEST, 1);
  from_master_at(net().clock, BETTERDATA_REQUEST, 2);
  from_master_at(net().clock, CORVANE_SAVINGDATA_REQUEST, 3);
  std::vector<WlkPacketPtr> answers = listen();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_EQ(fake_attr_texts(*a), std::vector<std::string>{"1=0"});
  }
}

TEST_F(SlaveTest, SavingAnswerListsProtectedStationsInOrder) {
  // The answer keeps insertion order, so 0b goes out before 0a.
  add_to_saving_list("00:00:00:00:00:0b");
  add_to_saving_list("00:00:00:00:00:0a");
  from_master_at(net().clock, CORVANE_SAVINGDATA_REQUEST, 1);
  std::vector<WlkPacketPtr> answers = listen();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(fake_attr_texts(*answers[0]),
            (std::vector<std::string>{"1=2", "2=00:00:00:00:00:0b", "2=00:00:00:00:00:0a"}));
}

// An answer never overruns the packet buffer: it carries the whole records that fit, a count
// equal to the records sent, and the cut is logged.
TEST_F(SlaveTest, OversizedAnswersAreCutToWholeRecords) {
  const std::string long_text(29, 'x');
  // 500 stations whose three fields are each 29 characters, far more than one buffer holds.
  tree_.set(kMyAssocCnt, "500");
  for (int k = 1; k <= 500; ++k) {
    for (const char* field : {"/mac", "/band", "/rssi"}) {
      tree_.set(kMy + std::to_string(k) + field, long_text);
    }
  }
  // Saving MACs of 18 to 20 characters, e.g. 17 'a's plus "199".
  for (int i = 0; i < 200; ++i) add_to_saving_list(std::string(17, 'a') + std::to_string(i));

  LogCapture log;
  from_master_at(net().clock, DATA_REQUEST, 1);
  from_master_at(net().clock, CORVANE_SAVINGDATA_REQUEST, 2);
  std::vector<WlkPacketPtr> answers = listen();
  std::string text = log.text();
  ASSERT_EQ(answers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_LE(net().sent[i].bytes.size(), kWlkBufferSize);
    std::vector<std::string> attrs = fake_attr_texts(*answers[i]);
    const size_t per_record = i == 0 ? 3 : 1;
    ASSERT_FALSE(attrs.empty());
    EXPECT_EQ((attrs.size() - 1) % per_record, 0u);
    // One attribute is the count; the rest are whole records, 3 attributes per station or 1 per
    // saving MAC.
    const size_t records = (attrs.size() - 1) / per_record;
    EXPECT_EQ(attrs[0], "1=" + std::to_string(records));
    EXPECT_GT(records, 10u);
    EXPECT_LT(records, i == 0 ? 500u : 200u);
    // Not one more record would have fitted.
    const size_t record_size = i == 0 ? 3 * (6 + 30) : wlk_text_attr_size(20);
    // Adding one more record to what was sent would pass kWlkBufferSize, so the answer was filled
    // as far as whole records allow.
    EXPECT_GT(net().sent[i].bytes.size() + record_size, kWlkBufferSize);
  }
  EXPECT_NE(text.find("WLK_SendDataResponse: only "), std::string::npos) << text;
  EXPECT_NE(text.find("WLK_SendSavingDataResponse: only "), std::string::npos) << text;
}

TEST_F(SlaveTest, DataSynReplacesMergedListAcknowledgesThenRebuildsAllMacList) {
  lists().merged.push_back(AssocEntry{"00:00:00:00:00:ff", "wifig0", 70});
  tree_.set("/runtime/corvane/others_assoc/entry:1/mac", "00:00:00:00:00:ff");
  // 99 cannot be a real size here, so it also shows whether the send hook ran at all.
  size_t all_macs_at_ack = 99;
  // Runs when the acknowledgement is sent; it takes wlk_lock before reading all_mac_list.
  net().on_send = [&](const FakeNetPlatform::Sent&) {
    std::lock_guard<std::mutex> guard(wlk_lock);
    all_macs_at_ack = all_mac_list().size();
  };
  from_master_at(net().clock, DATA_SYN, 4,
                 fake_wire_attrs({{1, "2"},
                                  {2, "00:00:00:00:00:01"},
                                  {3, "wifia0"},
                                  {4, "41"},
                                  {2, "00:00:00:00:00:02"},
                                  {3, "wifig0"},
                                  {4, "62"}}));
  std::vector<WlkPacketPtr> answers = listen();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->header[kOffCode], DATA_SYN_ACK);
  // The list of all MACs is still empty when the ack goes out and holds both stations afterwards,
  // so the acknowledgement is sent before the rebuild.
  EXPECT_EQ(all_macs_at_ack, 0u);  // acknowledged before the rebuild
  ASSERT_EQ(lists().merged.size(), 2u);
  EXPECT_EQ(lists().merged[1].mac, "00:00:00:00:00:02");
  EXPECT_EQ(lists().merged[1].rssi, 62);
  EXPECT_EQ(lists().merged[1].rssi_my, 100);
  // The old others_assoc subtree is removed as part of taking the new merged list.
  EXPECT_FALSE(tree_.fake.exists(kOthersAssocRoot));
  std::lock_guard<std::mutex> guard(wlk_lock);
  EXPECT_EQ(all_mac_list().size(), 2u);
}

// A merged list over several DATA_SYNs: each packet is acknowledged on its own, a packet sent
// again is acknowledged without being taken twice, and one out of turn is neither.
TEST_F(SlaveTest, MergedListOverSeveralDataSynsIsTakenWhole) {
  // Station i gets MAC number i+1 spread over the last two bytes: i=80 gives 81, "00:51", and
  // i=199 gives 200, "00:c8". Only the first packet carries the count of 200.
  auto stations = [](int from, int to, bool count) {
    std::vector<std::pair<uint8_t, std::string>> attrs;
    if (count) attrs.push_back({1, "200"});
    for (int i = from; i < to; ++i) {
      attrs.push_back({2, strprintf("00:00:00:00:%02x:%02x", (i + 1) / 256, (i + 1) % 256)});
      attrs.push_back({3, "wifia0"});
      attrs.push_back({4, "60"});
    }
    return fake_wire_attrs(attrs);
  };
  // Sequences 5, 6, 6 again, 9, then 7: the repeat of 6 is acknowledged but not taken again, 9 is
  // neither, and 7 continues after 6.
  from_master_at(net().clock, DATA_SYN, 5, stations(0, 80, true));
  from_master_at(net().clock, DATA_SYN, 6, stations(80, 160, false));
  from_master_at(net().clock, DATA_SYN, 6, stations(80, 160, false));   // sent again
  from_master_at(net().clock, DATA_SYN, 9, stations(160, 200, false));  // out of turn
  from_master_at(net().clock, DATA_SYN, 7, stations(160, 200, false));
  std::string logged;
  std::vector<WlkPacketPtr> answers;
  {
    LogCapture log;
    answers = listen();
    logged = log.text();
  }
  std::vector<int> acked;
  for (const auto& a : answers) acked.push_back(a->header[kOffSequence]);
  // Four acks for five packets; the one with sequence 9 got none.
  EXPECT_EQ(acked, (std::vector<int>{5, 6, 6, 7}));
  ASSERT_EQ(lists().merged.size(), 200u);
  EXPECT_EQ(lists().merged[80].mac, "00:00:00:00:00:51");
  EXPECT_EQ(lists().merged[199].mac, "00:00:00:00:00:c8");
  EXPECT_NE(logged.find("continuation with sequence 9 after 6: dropped"), std::string::npos);
  std::lock_guard<std::mutex> guard(wlk_lock);
  EXPECT_EQ(all_mac_list().size(), 200u);
}

// A master that asks for it gets the whole list in as many packets as it needs (same code, the
// request's sequence, the count in the first only); one that does not gets one packet, cut.
TEST_F(SlaveTest, AnswersSpanPacketsOnlyWhenTheMasterAsks) {
  put_stations(kMy, kMyAssocCnt, 200);
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "asks" : "does not ask");
    net().sent.clear();
    // The extra attribute in the request is what asks for the whole list.
    from_master_at(net().clock, DATA_REQUEST, 3,
                   asks ? fake_wire_attrs({{12, "1"}}) : std::vector<uint8_t>{});
    std::string logged;
    std::vector<WlkPacketPtr> answers;
    {
      LogCapture log;
      answers = listen(2);
      logged = log.text();
    }
    // When asked, 200 records of this size take three packets; otherwise one packet is sent.
    ASSERT_EQ(answers.size(), asks ? 3u : 1u);
    size_t records = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i]->header[kOffCode], DATA_RESPONSE);
      EXPECT_EQ(answers[i]->header[kOffSequence], 3);
      EXPECT_LE(net().sent[i].bytes.size(), kWlkBufferSize);
      std::vector<std::string> texts = fake_attr_texts(*answers[i]);
      // A packet is counted if its first text starts with "1="; only the first packet may be.
      const bool counted = texts[0].rfind("1=", 0) == 0;
      EXPECT_EQ(counted, i == 0);
      records += (texts.size() - (counted ? 1 : 0)) / 3;
    }
    // An unasked, cut answer announces the number of records it actually carries, not the 200 in
    // the tree.
    EXPECT_EQ(fake_attr_texts(*answers[0])[0], asks ? "1=200" : "1=" + std::to_string(records));
    if (asks) {
      EXPECT_EQ(records, 200u);
    } else {
      EXPECT_GT(records, 50u);
      EXPECT_LT(records, 200u);
    }
    // The "only " log line appears exactly when the answer was cut.
    EXPECT_EQ(logged.find("only ") != std::string::npos, !asks);
  }
}

TEST_F(SlaveTest, BetterdataSynAcknowledgesThenDeauthenticatesByRole) {
  struct Case {
    const char* role;
    int mode;
  } cases[] = {{"slave", kModeSlave}, {"SLAVE", kModeSlave}, {"slave_ap", kModeSlaveAp}};
  for (const Case& c : cases) {
    wlk_settings.ROLE = c.role;
    net().sent.clear();
    net().shell_commands.clear();
    lists_reset();
    put_stations(kMy, kMyAssocCnt, 1);
    size_t commands_at_ack = 99;
    // Counts shell commands at the moment the ack is sent; 0 there shows the acknowledgement
    // precedes the deauthentication.
    net().on_send = [&](const FakeNetPlatform::Sent&) {
      commands_at_ack = net().shell_commands.size();
    };
    from_master_at(net().clock, BETTERDATA_SYN, 9,
                   fake_wire_attrs({{6, "1"}, {7, "00:00:00:00:00:01"}, {8, "wifia0"}}));
    std::vector<WlkPacketPtr> answers = listen(2);
    ASSERT_EQ(answers.size(), 1u) << c.role;
    EXPECT_EQ(answers[0]->header[kOffCode], BETTERDATA_SYN_ACK);
    EXPECT_EQ(commands_at_ack, 0u) << c.role;
    EXPECT_EQ(net().shell_commands,
              std::vector<std::string>{deauth_command("00:00:00:00:00:01", "wifia0", c.mode)})
        << c.role;
    // Each deauthentication adds one history entry; lists_reset at the start of the case keeps the
    // count at 1.
    EXPECT_EQ(lists().history.size(), 1u);
  }
}

// The protection after five deauthentications holds on the slave itself: a master that keeps
// listing the station (it missed the slave's saving list) cannot get it deauthenticated again.
TEST_F(SlaveTest, ProtectedStationIsNotDeauthenticatedWhateverTheMasterLists) {
  // Seven cycles of the same station, each listed by the master, but only the first five lead to a
  // deauth command.
  for (int cycle = 0; cycle < 7; ++cycle) {
    put_stations(kMy, kMyAssocCnt, 1);  // the station associates again after each deauth
    from_master_at(net().clock, BETTERDATA_SYN, static_cast<uint8_t>(cycle),
                   fake_wire_attrs({{6, "1"}, {7, "00:00:00:00:00:01"}, {8, "wifia0"}}));
    listen(2);
    // Advancing 8 units per cycle keeps all seven within the 60 s window the protection counts
    // over.
    net().clock += 8;  // cycles less than the 60 s window apart
  }
  EXPECT_EQ(net().shell_commands.size(), 5u);
  // After the fifth deauthentication the station is found in the saving list.
  EXPECT_EQ(find_in_saving_list("00:00:00:00:00:01"), 1);
}

TEST_F(SlaveTest, DispatcherLogsEachCodeAndIgnoresUnknownOnes) {
  LogCapture log;
  master_alive_count = 1;
  // slave_cb logs MASTER_REQUEST as unsupported code 19, exactly like the unknown code 99, and
  // neither changes master_alive_count.
  slave_cb(endpoint_.get(), nullptr, MASTER_REQUEST, nullptr);
  slave_cb(endpoint_.get(), nullptr, 99, nullptr);
  EXPECT_EQ(master_alive_count, 1);
  endpoint_->peer_address = "192.0.2.9";
  endpoint_->peer_port = kWlkPort;
  endpoint_->peer_mac = kMasterMac;
  slave_cb(endpoint_.get(), nullptr, MASTER_RESPONSE, nullptr);
  // A second MASTER_RESPONSE from the same master is logged again, but the slave list still holds
  // one entry.
  slave_cb(endpoint_.get(), nullptr, MASTER_RESPONSE, nullptr);  // known master: unchanged
  EXPECT_EQ(master_alive_count, 4);
  EXPECT_EQ(log.text(),
            "slave_cb: Unsupported code 19\n"
            "slave_cb: Unsupported code 99\n"
            "slave_cb: recv MASTER_RESPONSE\n"
            "slave_cb: recv MASTER_RESPONSE\n");
  EXPECT_EQ(tree_.get(kSlaveListCnt), "1");
  // The stored MAC is the peer's bytes written as colon-separated hex, and the port is stored as
  // decimal text.
  EXPECT_EQ(tree_.get(std::string(kSlaveListPrefix) + "1/mac"), "02:00:00:00:00:09");
  EXPECT_EQ(tree_.get(std::string(kSlaveListPrefix) + "1/port"), std::to_string(kWlkPort));
}

}  // namespace
}  // namespace wlk
