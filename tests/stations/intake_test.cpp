// Intake of my_assoc_list into the assoc list, and the master's removal of the group's own
// access points from it.

#include "stations/intake.h"

#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

struct Station {
  std::string mac;
  std::string band;
  std::string rssi;
};

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // Writes my_assoc_list as the helper script does: entries 1..n and cnt.
  void write_list(const std::vector<Station>& stations) {
    tree_.fake.del("/runtime/corvane/my_assoc_list");
    int i = 0;
    for (const Station& s : stations) {
      ++i;
      std::string e = "/runtime/corvane/my_assoc_list/entry:" + std::to_string(i) + "/";
      tree_.set(e + "mac", s.mac);
      tree_.set(e + "band", s.band);
      tree_.set(e + "rssi", s.rssi);
    }
    tree_.set("/runtime/corvane/my_assoc_list/cnt", std::to_string(stations.size()));
  }

  void intake() {
    add_assoc_data();
    assoc_list_sweep();
  }

  // "mac band rssi" of every assoc record, in list order.
  std::vector<std::string> assoc() {
    std::vector<std::string> out;
    for (const AssocEntry& e : lists().assoc)
      out.push_back(e.mac + " " + e.band + " " + std::to_string(e.rssi));
    return out;
  }

  ScopedFakeCfgTree tree_;
};

TEST_F(IntakeTest, NewStationsAreAppendedInDescendingEntryOrder) {
  write_list({{"00:00:00:00:00:01", "wifia0", "40"},
              {"00:00:00:00:00:02", "wifig0", "30"},
              {"00:00:00:00:00:01", "wifig0", "45"}});  // one station on two interfaces
  intake();
  EXPECT_EQ(assoc(),
            (std::vector<std::string>{"00:00:00:00:00:01 wifig0 45", "00:00:00:00:00:02 wifig0 30",
                                      "00:00:00:00:00:01 wifia0 40"}));
  for (const AssocEntry& e : lists().assoc) {
    EXPECT_FALSE(e.fresh);
    EXPECT_EQ(e.rssi_my, e.rssi);
    EXPECT_EQ(e.rssi_mybest, e.rssi);
  }
}

TEST_F(IntakeTest, NextCycleUpdatesKeepsAndDropsRecords) {
  write_list({{"00:00:00:00:00:01", "wifia0", "40"},
              {"00:00:00:00:00:02", "wifia0", "30"},
              {"00:00:00:00:00:03", "wifig0", "20"}});
  intake();
  // Station 1 weakens, station 2 moves to another band, station 3 leaves.
  write_list({{"00:00:00:00:00:01", "wifia0", "55"}, {"00:00:00:00:00:02", "wifig0", "30"}});
  intake();
  EXPECT_EQ(assoc(), (std::vector<std::string>{"00:00:00:00:00:01 wifia0 55",
                                               "00:00:00:00:00:02 wifig0 30"}));
  // The kept record is the first one: rssi_my stays what the record was created with.
  EXPECT_EQ(lists().assoc[0].rssi_my, 40);
}

TEST_F(IntakeTest, MacAndBandAreComparedExactly) {
  write_list({{"AA:BB:CC:DD:EE:FF", "wifia0", "40"}});
  intake();
  write_list({{"aa:bb:cc:dd:ee:ff", "wifia0", "41"}});
  intake();
  EXPECT_EQ(assoc(), std::vector<std::string>{"aa:bb:cc:dd:ee:ff wifia0 41"});
}

TEST_F(IntakeTest, AbsentCountOrUnreachableTreeEmptiesTheList) {
  write_list({{"00:00:00:00:00:01", "wifia0", "40"}});
  intake();
  ASSERT_EQ(lists().assoc.size(), 1u);
  tree_.fake.del("/runtime/corvane/my_assoc_list/cnt");
  intake();
  EXPECT_TRUE(lists().assoc.empty());

  write_list({{"00:00:00:00:00:01", "wifia0", "40"}});
  intake();
  tree_.fake.reachable = false;
  intake();
  EXPECT_TRUE(lists().assoc.empty());
}

TEST_F(IntakeTest, ValuesAreReadAsTheScriptLeftThem) {
  write_list({{"00:00:00:00:00:01", "wifia0", "abc"},  // non-numeric rssi: 0
              {"00:00:00:00:00:02", "", "7dB"},        // leading digits count
              {std::string(70, 'm'), "wifig0", ""}});  // values are at most 59 characters
  tree_.fake.put("/runtime/corvane/my_assoc_list/cnt", "3 entries");
  intake();
  EXPECT_EQ(assoc(),
            (std::vector<std::string>{std::string(59, 'm') + " wifig0 0", "00:00:00:00:00:02  7",
                                      "00:00:00:00:00:01 wifia0 0"}));
}

// Counts the reads that reach the tree.
class CountingTree : public FakeCfgTree {
 public:
  int get(const char* path, char* buffer, size_t size) override {
    ++gets;
    return FakeCfgTree::get(path, buffer, size);
  }
  long gets = 0;
};

TEST_F(IntakeTest, CorruptCountDoesNotWalkMillionsOfAbsentEntries) {
  CountingTree tree;
  tree.record_gets = false;
  cfgtree_set_backend(&tree);
  tree.put("/runtime/corvane/my_assoc_list/cnt", "100000");
  tree.put("/runtime/corvane/my_assoc_list/entry:1/mac", "00:00:00:00:00:01");
  tree.put("/runtime/corvane/my_assoc_list/entry:2/mac", "00:00:00:00:00:02");
  add_to_all_slave_member_table("aa:bb:cc:dd:ee:ff");  // not listed: its walk reads every entry

  prune_my_assoc_list();
  EXPECT_LE(tree.gets, 1 + kMaxGroupStations);
  tree.gets = 0;
  intake();
  EXPECT_LE(tree.gets, 1 + 3 * kMaxGroupStations);
  // The listed stations are still taken; the absent entries read as one empty station.
  EXPECT_EQ(assoc(),
            (std::vector<std::string>{"  0", "00:00:00:00:00:02  0", "00:00:00:00:00:01  0"}));
  cfgtree_set_backend(&tree_.fake);
}

TEST_F(IntakeTest, PruneRemovesGroupMembersWithoutRegardToCase) {
  write_list({{"00:00:00:00:00:01", "wifia0", "40"},
              {"AA:BB:CC:DD:EE:FF", "wifia0", "30"},
              {"00:00:00:00:00:03", "wifig0", "20"}});
  add_to_all_slave_member_table("aa:bb:cc:dd:ee:ff");
  prune_my_assoc_list();
  EXPECT_EQ(tree_.get("/runtime/corvane/my_assoc_list/cnt"), "2");
  EXPECT_EQ(tree_.get("/runtime/corvane/my_assoc_list/entry:2/mac"), "00:00:00:00:00:03");
  intake();
  EXPECT_EQ(assoc(), (std::vector<std::string>{"00:00:00:00:00:03 wifig0 20",
                                               "00:00:00:00:00:01 wifia0 40"}));
}

TEST_F(IntakeTest, PruneRemovesOneEntryPerMemberAndCall) {
  write_list({{"aa:bb:cc:dd:ee:ff", "wifia0", "40"},
              {"00:00:00:00:00:02", "wifia0", "30"},
              {"aa:bb:cc:dd:ee:ff", "wifig0", "20"}});
  add_to_all_slave_member_table("aa:bb:cc:dd:ee:ff");
  add_to_all_slave_member_table("00:00:00:00:00:09");  // not associated: nothing happens
  tree_.fake.clear_ops();
  prune_my_assoc_list();
  // The highest-numbered entry goes first; the second one waits for the next call.
  std::vector<std::string> writes = tree_.fake.writes();
  EXPECT_EQ(writes, (std::vector<std::string>{"del /runtime/corvane/my_assoc_list/entry:3",
                                              "set /runtime/corvane/my_assoc_list/cnt 2"}));
  prune_my_assoc_list();
  EXPECT_EQ(tree_.get("/runtime/corvane/my_assoc_list/cnt"), "1");
  EXPECT_EQ(tree_.get("/runtime/corvane/my_assoc_list/entry:1/mac"), "00:00:00:00:00:02");
}

// However many members the table holds, the station list is read once per cycle, and the writes
// are those of one walk per member.
TEST_F(IntakeTest, PruneReadsTheListOncePerCycle) {
  std::vector<Station> stations;
  for (int i = 1; i <= 40; ++i)
    stations.push_back({strprintf("00:00:00:00:00:%02x", i), "wifia0", "40"});
  write_list(stations);
  for (int i = 0; i < 30; ++i) add_to_all_slave_member_table(strprintf("00:00:00:00:01:%02x", i));
  add_to_all_slave_member_table("00:00:00:00:00:05");
  add_to_all_slave_member_table("00:00:00:00:00:28");
  tree_.fake.clear_ops();
  prune_my_assoc_list();
  size_t gets = 0;
  for (const CfgOp& op : tree_.fake.ops()) gets += op.kind == CfgOp::kGet;
  EXPECT_EQ(gets, 1u + 40u);
  EXPECT_EQ(tree_.fake.writes(),
            (std::vector<std::string>{"del /runtime/corvane/my_assoc_list/entry:5",
                                      "set /runtime/corvane/my_assoc_list/cnt 39",
                                      "del /runtime/corvane/my_assoc_list/entry:39",
                                      "set /runtime/corvane/my_assoc_list/cnt 38"}));
}

}  // namespace
}  // namespace wlk
