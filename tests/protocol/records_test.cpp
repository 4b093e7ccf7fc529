#include "protocol/records.h"

#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "protocol/endpoint.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace wlk {
namespace {

using Attrs = std::vector<std::pair<WlkAttrType, std::string>>;

// What a receiver holds after a datagram built from these text attributes went over the wire:
// built, scrambled, encoded, then parsed.
WlkPacketPtr received(const Attrs& attrs) {
  WlkPacketPtr sent = wlk_packet_new(kWlkVersion, nullptr);
  for (const auto& a : attrs) wlk_packet_add_text(sent.get(), a.first, a.second.c_str());
  wlk_scramble_values(sent.get());
  std::vector<uint8_t> buffer(kWlkBufferSize);
  size_t n = wlk_packet_encode(*sent, buffer.data(), 0, nullptr, 0);
  WlkPacketPtr got = wlk_packet_create(kWlkVersion, nullptr);
  EXPECT_EQ(wlk_packet_parse(got.get(), buffer.data(), n), 0);
  return got;
}

class Records : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  void deliver(WlkAttrCallback handler, const Attrs& attrs) {
    WlkPacketPtr p = received(attrs);
    wlk_packet_foreach_attr(&endpoint_, p.get(), handler, nullptr);
  }

  WlkEndpoint endpoint_;
  ScopedFakeCfgTree tree_;
};

TEST(Scramble, ValuesTravelComplemented) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, nullptr);
  wlk_packet_add_text(p.get(), ATTR_ENTRY_CNT, "0");
  wlk_packet_add_attr(p.get(), 3, ATTR_MAC.bytes, 0, nullptr);
  wlk_scramble_values(p.get());
  EXPECT_EQ(p->attrs[0].value, (std::vector<uint8_t>{0xEF, 0xDF}));
  EXPECT_TRUE(p->attrs[1].value.empty());
  EXPECT_EQ(p->attrs[0].type[2], 0x01);  // types are not touched
  wlk_scramble_values(p.get());
  EXPECT_EQ(p->attrs[0].value, (std::vector<uint8_t>{'0', 0}));
}

// DATA_RESPONSE on the master: the announced entries are cleared first, then the count, then the
// records in arrival order under the slave the exchange is talking to. BETTERDATA_RESPONSE does
// the same below better_assoc.
TEST_F(Records, MasterStoresAResponseUnderTheCurrentSlave) {
  const struct {
    WlkAttrCallback handler;
    const char* list;
  } cases[] = {{master_assoc_entry_record_cb, "assoc_list"},
               {better_assoc_entry_record_cb, "better_assoc"}};
  for (const auto& c : cases) {
    tree_.fake.clear_ops();
    exchange_cursor() = ExchangeCursor{2, 0, 0};
    deliver(c.handler, {{ATTR_ENTRY_CNT, "3"},
                        {ATTR_MAC, "00:00:00:00:00:03"},
                        {ATTR_BAND, "wifia0"},
                        {ATTR_RSSI, "61"},
                        {ATTR_MAC, "00:00:00:00:00:02"},
                        {ATTR_BAND, "wifig0"},
                        {ATTR_RSSI, "72"},
                        {ATTR_MAC, "00:00:00:00:00:01"},
                        {ATTR_BAND, "wifia1"},
                        {ATTR_RSSI, "80"}});
    const std::string e = std::string("/runtime/corvane/slave_list/entry:2/") + c.list;
    EXPECT_EQ(tree_.fake.writes(), (std::vector<std::string>{
                                       "set " + e + "/entry:1/mac ",
                                       "set " + e + "/entry:2/mac ",
                                       "set " + e + "/entry:3/mac ",
                                       "set " + e + "/cnt 3",
                                       "set " + e + "/entry:1/mac 00:00:00:00:00:03",
                                       "set " + e + "/entry:1/band wifia0",
                                       "set " + e + "/entry:1/rssi 61",
                                       "set " + e + "/entry:2/mac 00:00:00:00:00:02",
                                       "set " + e + "/entry:2/band wifig0",
                                       "set " + e + "/entry:2/rssi 72",
                                       "set " + e + "/entry:3/mac 00:00:00:00:00:01",
                                       "set " + e + "/entry:3/band wifia1",
                                       "set " + e + "/entry:3/rssi 80",
                                   }))
        << c.list;
    EXPECT_EQ(exchange_cursor().announced_count, 3);
    EXPECT_EQ(exchange_cursor().running_index, 3);
  }
}

// More entries than announced are all stored; the count node keeps the announced text.
// A reply may continue over several packets, but never beyond the entries its count announced:
// an entry beyond them is dropped with its band and rssi, and said so in one log line.
TEST_F(Records, MasterDropsEntriesBeyondTheAnnouncedCount) {
  exchange_cursor().current_slave = 1;
  deliver(master_assoc_entry_record_cb,
          {{ATTR_ENTRY_CNT, "2"}, {ATTR_MAC, "aa"}, {ATTR_BAND, "wifia0"}});
  EXPECT_FALSE(reply_complete());
  deliver(master_assoc_entry_record_cb,  // a continuation: no count
          {{ATTR_MAC, "bb"}, {ATTR_MAC, "cc"}, {ATTR_BAND, "wifig0"}, {ATTR_RSSI, "50"}});
  EXPECT_TRUE(reply_complete());
  const std::string e = "/runtime/corvane/slave_list/entry:1/assoc_list";
  EXPECT_EQ(tree_.get(e + "/cnt"), "2");
  EXPECT_EQ(tree_.get(e + "/entry:1/mac"), "aa");
  EXPECT_EQ(tree_.get(e + "/entry:1/band"), "wifia0");
  EXPECT_EQ(tree_.get(e + "/entry:2/mac"), "bb");
  EXPECT_EQ(tree_.get(e + "/entry:2/band"), "");  // cc's band went with cc
  EXPECT_FALSE(tree_.fake.exists(e + "/entry:3"));
  LogCapture log;
  report_dropped_entries("master_cb", DATA_RESPONSE);
  report_dropped_entries("master_cb", DATA_RESPONSE);
  EXPECT_EQ(log.text(), "master_cb: 1 entries of DATA_RESPONSE beyond the announced 2: dropped\n");
}

// Which packets of a reply the master takes at all.
TEST_F(Records, MasterTakesAReplyPacketOnlyWhenItStartsOrContinuesAList) {
  auto packet = [](const Attrs& attrs) { return received(attrs); };
  LogCapture log;
  EXPECT_FALSE(master_accepts_response("master_cb", DATA_RESPONSE, *packet({{ATTR_MAC, "aa"}})));
  EXPECT_FALSE(master_accepts_response("master_cb", BETTERDATA_RESPONSE,
                                       *packet({{ATTR_ENTRY_CNT, "4097"}})));
  EXPECT_TRUE(
      master_accepts_response("master_cb", DATA_RESPONSE, *packet({{ATTR_ENTRY_CNT, "4096"}})));
  exchange_cursor().counted = true;
  EXPECT_TRUE(master_accepts_response("master_cb", DATA_RESPONSE, *packet({{ATTR_MAC, "aa"}})));
  EXPECT_EQ(log.text(),
            "master_cb: DATA_RESPONSE without a count continues no list: dropped\n"
            "master_cb: BETTERDATA_RESPONSE announces 4097 entries, more than the largest group "
            "(4096): refused\n");
}

// A count larger than the largest group must not make the master write one node per unit (the
// packet that carries one is refused before the handler; the handler bounds it all the same).
TEST_F(Records, HostileCountDoesNotFloodTheTree) {
  exchange_cursor().current_slave = 1;
  deliver(master_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "2000000000"}});
  EXPECT_LE(tree_.fake.writes().size(), 1u + kMaxGroupStations);
  EXPECT_EQ(exchange_cursor().announced_count, 2000000000);
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/entry:1/assoc_list/cnt"), "2000000000");
}

TEST_F(Records, MasterRequestFillsIncomingTextsAndMembers) {
  deliver(master_assoc_entry_record_cb, {{ATTR_SSID, "corvane-net"},
                                         {ATTR_THRESHOLD, "65"},
                                         {ATTR_MEMBER_MAC, "00:11:22:33:44:55"},
                                         {ATTR_MEMBER_MAC, "00:11:22:33:44:66"}});
  EXPECT_STREQ(incoming_ssid(), "corvane-net");
  EXPECT_STREQ(incoming_threshold(), "65");
  EXPECT_EQ(lists().slave_members,
            (std::vector<std::string>{"00:11:22:33:44:55", "00:11:22:33:44:66"}));
  EXPECT_TRUE(tree_.fake.writes().empty());

  // A shorter SSID clears the longer one; oversized texts are cut to their buffers.
  deliver(master_assoc_entry_record_cb, {{ATTR_SSID, "ab"}, {ATTR_THRESHOLD, "12345"}});
  EXPECT_STREQ(incoming_ssid(), "ab");
  EXPECT_STREQ(incoming_threshold(), "123");
  deliver(master_assoc_entry_record_cb,
          {{ATTR_SSID, std::string(300, 's')}, {ATTR_THRESHOLD, "7"}});
  EXPECT_EQ(std::string(incoming_ssid()), std::string(127, 's'));
  EXPECT_STREQ(incoming_threshold(), "7");
}

TEST_F(Records, LongValuesAreCutTo127Characters) {
  exchange_cursor().current_slave = 1;
  deliver(master_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "1"}, {ATTR_MAC, std::string(500, 'm')}});
  EXPECT_EQ(tree_.get("/runtime/corvane/slave_list/entry:1/assoc_list/entry:1/mac"),
            std::string(127, 'm'));
}

TEST_F(Records, ProtectedStationsGoToTheSavingTable) {
  exchange_cursor().current_slave = 3;
  deliver(protected_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "2"},
                                            {ATTR_MAC, "00:00:00:00:00:0a"},
                                            {ATTR_BAND, "wifia0"},
                                            {ATTR_MAC, "00:00:00:00:00:0b"}});
  ASSERT_EQ(lists().saving_table.size(), 2u);
  EXPECT_EQ(lists().saving_table[0].mac, "00:00:00:00:00:0a");
  EXPECT_EQ(lists().saving_table[0].owner, 3);
  EXPECT_EQ(lists().saving_table[1].mac, "00:00:00:00:00:0b");
  EXPECT_EQ(exchange_cursor().running_index, 2);
  EXPECT_TRUE(tree_.fake.writes().empty());
}

TEST_F(Records, DataSynReplacesTheMergedList) {
  for (int i = 0; i < 5; ++i) {
    AssocEntry old;
    old.mac = "old" + std::to_string(i);
    old.rssi_my = 40;
    lists().merged.push_back(old);
  }
  tree_.set("/runtime/corvane/others_assoc/entry:1/mac", "old0");
  deliver(slave_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "2"},
                                        {ATTR_MAC, "00:00:00:00:00:01"},
                                        {ATTR_BAND, "wifia0"},
                                        {ATTR_RSSI, "61"},
                                        {ATTR_MAC, "00:00:00:00:00:02"},
                                        {ATTR_BAND, "wifig0"},
                                        {ATTR_RSSI, "72"}});
  const auto& merged = lists().merged;
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].mac, "00:00:00:00:00:01");
  EXPECT_EQ(merged[0].band, "wifia0");
  EXPECT_EQ(merged[0].rssi, 61);
  EXPECT_EQ(merged[1].mac, "00:00:00:00:00:02");
  EXPECT_EQ(merged[1].rssi, 72);
  for (const auto& m : merged) {
    EXPECT_EQ(m.rssi_my, 100);
    EXPECT_EQ(m.rssi_mybest, 100);
  }
  EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/others_assoc"));
  EXPECT_EQ(record_state, 0);

  // A count of "0" leaves the list empty.
  deliver(slave_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "0"}});
  EXPECT_TRUE(lists().merged.empty());
}

TEST_F(Records, SlaveDropsFieldsOutOfTurn) {
  // The second MAC arrives before the first entry's RSSI and is dropped; the RSSI then completes
  // the first entry, and a band with no entry open is ignored.
  deliver(slave_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "2"},
                                        {ATTR_MAC, "first"},
                                        {ATTR_BAND, "wifia0"},
                                        {ATTR_MAC, "second"},
                                        {ATTR_RSSI, "55"},
                                        {ATTR_BAND, "stray"},
                                        {ATTR_MAC, "third"}});
  const auto& merged = lists().merged;
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].mac, "first");
  EXPECT_EQ(merged[0].band, "wifia0");
  EXPECT_EQ(merged[0].rssi, 55);
  EXPECT_EQ(merged[1].mac, "third");  // incomplete entry kept as created
  EXPECT_EQ(merged[1].band, "");
  EXPECT_EQ(merged[1].rssi, 0);
  EXPECT_EQ(record_state, 1);
}

// Only a count attribute empties the slave's lists: synchronisations without one must not grow
// them beyond what one packet can carry, however many arrive.
// The slave's lists grow only as far as their counts announced, whatever number of packets
// continue them (never beyond the largest group).
TEST_F(Records, SynchronisationsCannotGrowTheListsBeyondTheirCounts) {
  deliver(slave_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "150"}});
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_CNT, "5000"}});
  for (int round = 0; round < 60; ++round) {
    // 100 records a packet, with the round's number as band.
    const std::string band = std::to_string(round);
    Attrs stations, deauths;
    for (int i = 0; i < 100; ++i) {
      stations.insert(stations.end(), {{ATTR_MAC, "m"}, {ATTR_BAND, band}, {ATTR_RSSI, "1"}});
      deauths.insert(deauths.end(), {{ATTR_DEAUTH_MAC, "d"}, {ATTR_DEAUTH_BAND, band}});
    }
    deliver(slave_assoc_entry_record_cb, stations);
    deliver(slave_assoc_entry_record_cb, deauths);
  }
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_MAC, "late"}, {ATTR_DEAUTH_BAND, "late"}});
  EXPECT_EQ(lists().merged.size(), 150u);
  EXPECT_EQ(lists().deauth.size(), static_cast<size_t>(kMaxGroupStations));
  // The fields of the records not taken fill nothing.
  EXPECT_EQ(lists().merged.back().band, "1");
  EXPECT_EQ(lists().deauth.back().mac, "d");
  EXPECT_EQ(lists().deauth.back().band, "40");

  deliver(slave_assoc_entry_record_cb, {{ATTR_ENTRY_CNT, "1"}, {ATTR_MAC, "x"}});
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_CNT, "1"}, {ATTR_DEAUTH_MAC, "y"}});
  EXPECT_EQ(lists().merged.size(), 1u);
  EXPECT_EQ(lists().deauth.size(), 1u);
}

TEST_F(Records, BetterDataSynReplacesTheDeauthList) {
  lists().deauth.push_back(DeauthEntry{"stale", "wifia0", 2});
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_CNT, "2"},
                                        {ATTR_DEAUTH_MAC, "00:00:00:00:00:01"},
                                        {ATTR_DEAUTH_BAND, "wifia0"},
                                        {ATTR_DEAUTH_MAC, "00:00:00:00:00:02"},
                                        {ATTR_DEAUTH_BAND, "wifig0"}});
  ASSERT_EQ(lists().deauth.size(), 2u);
  EXPECT_EQ(lists().deauth[0].mac, "00:00:00:00:00:01");
  EXPECT_EQ(lists().deauth[0].band, "wifia0");
  EXPECT_EQ(lists().deauth[1].band, "wifig0");
  EXPECT_EQ(lists().deauth[1].reason, 0);

  // Entries without a band.
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_CNT, "2"},
                                        {ATTR_DEAUTH_MAC, "00:00:00:00:00:03"},
                                        {ATTR_DEAUTH_MAC, "00:00:00:00:00:04"}});
  ASSERT_EQ(lists().deauth.size(), 2u);
  EXPECT_EQ(lists().deauth[0].mac, "00:00:00:00:00:03");
  EXPECT_EQ(lists().deauth[0].band, "");
  EXPECT_EQ(lists().deauth[1].band, "");
  // The merged list is not touched by a BETTERDATA_SYN.
  EXPECT_TRUE(tree_.fake.writes().empty());
}

// A band after ATTR_DEAUTH_MAC finds the slave in state 1 with no station open: nothing to fill.
// Which synchronisation packets the slave takes: the merged list may continue over packets with
// the next sequence bytes from the same sender; the deauth list never continues.
TEST_F(Records, SlaveTakesContinuationsOnlyInTurnFromTheListsSender) {
  WlkEndpoint master;
  master.peer_address = "192.0.2.9";
  master.peer_mac = {2, 0, 0, 0, 0, 9};
  WlkEndpoint other = master;
  other.peer_address = "192.0.2.66";
  const WlkPacketPtr count = received({{ATTR_ENTRY_CNT, "300"}});
  const WlkPacketPtr more = received({{ATTR_MAC, "m"}});
  const WlkPacketPtr too_long = received({{ATTR_DEAUTH_CNT, "4097"}});
  struct Step {
    const char* what;
    const WlkEndpoint* from;
    uint8_t code;
    uint8_t sequence;
    const WlkPacket* packet;
    SyncPacket verdict;
  } steps[] = {
      {"a continuation before any count", &master, DATA_SYN, 4, more.get(), SyncPacket::kDrop},
      {"the count", &master, DATA_SYN, 255, count.get(), SyncPacket::kTake},
      {"its continuation, the sequence wrapping", &master, DATA_SYN, 0, more.get(),
       SyncPacket::kTake},
      {"that continuation sent again", &master, DATA_SYN, 0, more.get(), SyncPacket::kDuplicate},
      {"a continuation from another sender", &other, DATA_SYN, 1, more.get(), SyncPacket::kDrop},
      {"a continuation out of turn", &master, DATA_SYN, 2, more.get(), SyncPacket::kDrop},
      {"the next continuation", &master, DATA_SYN, 1, more.get(), SyncPacket::kTake},
      {"a deauth list without its count", &master, BETTERDATA_SYN, 2, more.get(),
       SyncPacket::kDrop},
      {"a deauth list too long for any group", &master, BETTERDATA_SYN, 3, too_long.get(),
       SyncPacket::kDrop},
  };
  LogCapture log;
  for (const Step& st : steps) {
    EXPECT_EQ(slave_check_sync("slave_cb", *st.from, st.code, st.sequence, *st.packet), st.verdict)
        << st.what;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("DATA_SYN without a count continues no list: dropped"), std::string::npos);
  EXPECT_NE(text.find("continuation from 192.0.2.66, not the sender of the list"),
            std::string::npos);
  EXPECT_NE(text.find("continuation with sequence 2 after 0: dropped"), std::string::npos);
  EXPECT_NE(text.find("BETTERDATA_SYN announces 4097 entries"), std::string::npos);
}

TEST_F(Records, StationBandAfterDeauthMacWithEmptyMergedList) {
  deliver(slave_assoc_entry_record_cb, {{ATTR_DEAUTH_CNT, "1"},
                                        {ATTR_DEAUTH_MAC, "00:00:00:00:00:01"},
                                        {ATTR_BAND, "wifia0"},
                                        {ATTR_RSSI, "3"}});
  EXPECT_TRUE(lists().merged.empty());
  ASSERT_EQ(lists().deauth.size(), 1u);
  EXPECT_EQ(lists().deauth[0].band, "");

  // Nor does a station band land on the last station taken, and a deauth band fills no station.
  deliver(slave_assoc_entry_record_cb,
          {{ATTR_ENTRY_CNT, "2"}, {ATTR_MAC, "a"}, {ATTR_BAND, "wifig0"}, {ATTR_RSSI, "5"}});
  deliver(slave_assoc_entry_record_cb,
          {{ATTR_DEAUTH_CNT, "1"}, {ATTR_DEAUTH_MAC, "x"}, {ATTR_BAND, "wifia0"}});
  deliver(slave_assoc_entry_record_cb, {{ATTR_MAC, "b"}, {ATTR_DEAUTH_BAND, "wifia1"}});
  ASSERT_EQ(lists().merged.size(), 1u);  // b came while x waited for its band
  EXPECT_EQ(lists().merged[0].band, "wifig0");
  EXPECT_EQ(lists().deauth[0].band, "wifia1");
}

// Attributes of another form, or of a meaning the handler does not take, change nothing.
TEST_F(Records, UnknownAttributesAreIgnored) {
  const uint8_t four[4] = {0x03, 0x00, 0x02, 0x00};
  const uint8_t other[3] = {0x03, 0x01, 0x02};
  const uint8_t unused_nn[3] = {0x03, 0x00, 0x0a};
  const uint8_t text[3] = {'x' ^ 0xDF, 'y' ^ 0xDF, 0xDF};
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, nullptr);
  wlk_packet_add_attr(p.get(), 4, four, 3, text);
  wlk_packet_add_attr(p.get(), 3, other, 3, text);
  wlk_packet_add_attr(p.get(), 3, unused_nn, 3, text);
  wlk_packet_add_attr(p.get(), 2, other, 3, text);
  exchange_cursor().current_slave = 1;
  for (WlkAttrCallback handler : {master_assoc_entry_record_cb, better_assoc_entry_record_cb,
                                  protected_assoc_entry_record_cb, slave_assoc_entry_record_cb}) {
    wlk_packet_foreach_attr(&endpoint_, p.get(), handler, nullptr);
  }
  deliver(better_assoc_entry_record_cb, {{ATTR_SSID, "x"}, {ATTR_MEMBER_MAC, "m"}});
  deliver(slave_assoc_entry_record_cb,
          {{ATTR_SSID, "x"}, {ATTR_THRESHOLD, "1"}, {ATTR_MEMBER_MAC, "m"}});
  EXPECT_TRUE(tree_.fake.writes().empty());
  EXPECT_TRUE(lists().merged.empty());
  EXPECT_TRUE(lists().slave_members.empty());
  EXPECT_TRUE(lists().saving_table.empty());
  EXPECT_EQ(exchange_cursor().running_index, 0);
  EXPECT_EQ(record_state, 0);
  EXPECT_STREQ(incoming_ssid(), "");
}

TEST_F(Records, HandlersWithoutAnEndpointOnlyReport) {
  const struct {
    WlkAttrCallback handler;
    const char* name;
  } cases[] = {{master_assoc_entry_record_cb, "master_assoc_entry_record_cb"},
               {better_assoc_entry_record_cb, "better_assoc_entry_record_cb"},
               {protected_assoc_entry_record_cb, "protected_assoc_entry_record_cb"},
               {slave_assoc_entry_record_cb, "slave_assoc_entry_record_cb"}};
  WlkPacketPtr p = received({{ATTR_ENTRY_CNT, "1"}, {ATTR_MAC, "00:00:00:00:00:01"}});
  for (const auto& c : cases) {
    LogCapture log;
    wlk_packet_foreach_attr(nullptr, p.get(), c.handler, nullptr);
    EXPECT_EQ(log.text(), std::string(c.name) + " get wlk service failed\n" + c.name +
                              " get wlk service failed\n");
  }
  EXPECT_TRUE(tree_.fake.writes().empty());
  EXPECT_TRUE(lists().merged.empty());
  EXPECT_TRUE(lists().saving_table.empty());
}

TEST_F(Records, HandlersLeaveThePacketAsReceived) {
  WlkPacketPtr p = received({{ATTR_ENTRY_CNT, "1"}, {ATTR_MAC, "00:00:00:00:00:01"}});
  const std::vector<uint8_t> before = p->attrs[1].value;
  wlk_packet_foreach_attr(&endpoint_, p.get(), slave_assoc_entry_record_cb, nullptr);
  wlk_packet_foreach_attr(&endpoint_, p.get(), slave_assoc_entry_record_cb, nullptr);
  EXPECT_EQ(p->attrs[1].value, before);
  ASSERT_EQ(lists().merged.size(), 1u);
  EXPECT_EQ(lists().merged[0].mac, "00:00:00:00:00:01");
}

}  // namespace
}  // namespace wlk
