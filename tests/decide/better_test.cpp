// Better candidates and the better table: the margin, which slave a station belongs to, and who
// keeps a station when several access points hear it equally well.

#include "decide/better.h"

#include "cfgtree/lists.h"
#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_platform.h"
#include "frame/mac.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr const char* kMac = "00:11:22:33:44:55";

struct Station {
  std::string mac;
  std::string band;
  int32_t rssi;
};

class BetterTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  void others(int i, const std::string& mac, const std::string& band, int rssi, int rssi_my) {
    std::string e = strprintf("/runtime/corvane/others_assoc/entry:%d/", i);
    tree_.set(e + "mac", mac);
    tree_.set(e + "band", band);
    tree_.set(e + "rssi", std::to_string(rssi));
    tree_.set(e + "rssi_my", std::to_string(rssi_my));
  }
  // A slave entry with its reported stations (assoc_list) and candidates (better_assoc).
  void slave(int k, const std::vector<Station>& assoc, const std::vector<Station>& better) {
    std::string base = strprintf("/runtime/corvane/slave_list/entry:%d/", k);
    tree_.set(base + "mac", strprintf("02:00:00:00:00:%02x", k));
    tree_.set(base + "assoc_list/cnt", std::to_string(assoc.size()));
    fill(base + "assoc_list/", assoc);
    fill(base + "better_assoc/", better);
  }
  void fill(const std::string& list, const std::vector<Station>& stations) {
    for (size_t j = 0; j < stations.size(); ++j) {
      std::string e = strprintf("%sentry:%zu/", list.c_str(), j + 1);
      tree_.set(e + "mac", stations[j].mac);
      tree_.set(e + "band", stations[j].band);
      tree_.set(e + "rssi", std::to_string(stations[j].rssi));
    }
  }
  // The master's own candidates as choose_better writes them.
  void own_candidates(const std::vector<Station>& stations) {
    tree_.set("/runtime/corvane/better_assoc/cnt", std::to_string(stations.size()));
    fill("/runtime/corvane/better_assoc/", stations);
  }

  ScopedFakePlatform p_;
  ScopedFakeCfgTree tree_;
};

TEST_F(BetterTest, CandidatesNeedMoreThanTheMargin) {
  struct Case {
    int rssi;
    int rssi_my;
    bool candidate;
  };
  const Case cases[] = {
      {70, 64, true},    // 64 + 5 = 69 < 70
      {70, 65, false},   // 70 is not less than 70
      {80, 100, false},  // not heard here
      {106, 100, true},  // unheard stations only above 105
      {40, 60, false},   // heard worse here
  };
  for (const Case& c : cases) {
    tree_.fake.clear();
    tree_.set("/runtime/corvane/better_assoc/entry:5/mac", "stale");
    others(1, kMac, "wifia0", c.rssi, c.rssi_my);
    EXPECT_EQ(choose_better(5), 0);
    EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/better_assoc/entry:5"));
    EXPECT_EQ(tree_.get("/runtime/corvane/better_assoc/cnt"), c.candidate ? "1" : "")
        << c.rssi << " vs " << c.rssi_my;
  }
}

TEST_F(BetterTest, CandidatesAreWrittenInOrderUntilTheFirstEmptyEntry) {
  others(1, "00:00:00:00:00:01", "wifia0", 80, 60);
  others(2, "00:00:00:00:00:02", "wifig0", 60, 70);  // no candidate
  others(3, "00:00:00:00:00:03", "wifia1", 90, 50);
  others(5, "00:00:00:00:00:05", "wifia1", 90, 50);  // behind the gap: not read
  tree_.fake.clear_ops();
  choose_better(5);
  const std::string b = "/runtime/corvane/better_assoc/";
  EXPECT_EQ(tree_.fake.writes(),
            (std::vector<std::string>{
                "del /runtime/corvane/better_assoc", "set " + b + "cnt 1",
                "set " + b + "entry:1/mac 00:00:00:00:00:01", "set " + b + "entry:1/rssi 60",
                "set " + b + "entry:1/lookcnt 1", "set " + b + "entry:1/band wifia0",
                "set " + b + "cnt 2", "set " + b + "entry:2/mac 00:00:00:00:00:03",
                "set " + b + "entry:2/rssi 50", "set " + b + "entry:2/lookcnt 1",
                "set " + b + "entry:2/band wifia1"}));
}

TEST_F(BetterTest, AssociatedSlaveIsTheFirstThatListsTheStation) {
  slave(1, {{"00:00:00:00:00:01", "wifia0", 60}}, {});
  slave(2, {{"AA:BB:CC:DD:EE:FF", "WIFIA0", 60}, {"00:00:00:00:00:01", "wifia0", 60}}, {});
  EXPECT_EQ(find_assoc_slave_index("00:00:00:00:00:01", "wifia0"), 1);
  EXPECT_EQ(find_assoc_slave_index("aa:bb:cc:dd:ee:ff", "wifia0"), 2);
  EXPECT_EQ(find_assoc_slave_index("aa:bb:cc:dd:ee:ff", "wifig0"), 0);
  EXPECT_EQ(find_assoc_slave_index("00:00:00:00:00:09", "wifia0"), 0);

  // Slave 1 did not answer this cycle: it is skipped, and the stations of the slaves behind it
  // keep their own index (otherwise they would be looked up as the master's and never steered).
  tree_.fake.del("/runtime/corvane/slave_list/entry:1/assoc_list/cnt");
  EXPECT_EQ(find_assoc_slave_index("aa:bb:cc:dd:ee:ff", "wifia0"), 2);
  EXPECT_EQ(find_assoc_slave_index("00:00:00:00:00:01", "wifia0"), 2);
  // The slave list ends at the first entry without a mac.
  tree_.fake.del("/runtime/corvane/slave_list/entry:1/mac");
  EXPECT_EQ(find_assoc_slave_index("aa:bb:cc:dd:ee:ff", "wifia0"), 0);
}

TEST_F(BetterTest, MasterCandidatesComeFirstWithTheirAssociatedSlave) {
  slave(1, {}, {});
  slave(2, {{kMac, "wifia0", 75}}, {});
  own_candidates({{kMac, "wifia0", 60}, {"00:00:00:00:00:07", "wifig0", 40}});
  Corvane_process_create_better_table();
  ASSERT_EQ(lists().better.size(), 2u);
  const BetterEntry& e = lists().better[0];
  EXPECT_EQ(e.mac, kMac);
  EXPECT_EQ(e.band, "wifia0");
  EXPECT_EQ(e.rssi, 60);
  EXPECT_EQ(e.from_index, 2);
  EXPECT_EQ(e.to_index, 0);
  // A station of the master's own: from 0 to 0.
  EXPECT_EQ(lists().better[1].from_index, 0);
  EXPECT_EQ(lists().better[1].to_index, 0);
}

TEST_F(BetterTest, SlaveCandidatesOnlyReplaceStrictlyBetterEntries) {
  struct Case {
    const char* name;
    std::vector<Station> master;                 // the master's own candidates
    std::vector<std::vector<Station>> by_slave;  // better_assoc of slaves 1, 2, 3
    int32_t rssi;
    int32_t to_index;
  };
  const Case cases[] = {
      {"equal to the master: the master keeps it",
       {{kMac, "wifia0", 60}},
       {{{kMac, "wifia0", 60}}, {}, {}},
       60,
       0},
      {"better than the master", {{kMac, "wifia0", 60}}, {{{kMac, "wifia0", 59}}, {}, {}}, 59, 1},
      {"equal slaves: the lower index keeps it",
       {},
       {{{kMac, "wifia0", 55}}, {}, {{kMac, "wifia0", 55}}},
       55,
       1},
      {"a later slave that is better",
       {},
       {{{kMac, "wifia0", 55}}, {}, {{kMac, "wifia0", 50}}},
       50,
       3},
      {"matched without regard to case",
       {{"AA:BB:CC:DD:EE:FF", "WIFIA0", 60}},
       {{{"aa:bb:cc:dd:ee:ff", "wifia0", 58}}, {}, {}},
       58,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lists_reset();
    tree_.fake.clear();
    slave(1, {}, c.by_slave[0]);
    slave(2, {{kMac, "wifia0", 80}}, c.by_slave[1]);
    slave(3, {}, c.by_slave[2]);
    own_candidates(c.master);
    Corvane_process_create_better_table();
    Corvane_process_update_better_table();
    ASSERT_EQ(lists().better.size(), 1u);
    EXPECT_EQ(lists().better[0].rssi, c.rssi);
    EXPECT_EQ(lists().better[0].to_index, c.to_index);
  }
}

TEST_F(BetterTest, NewEntriesFromSlavesAndTheWalkStops) {
  slave(1, {}, {});
  slave(2, {{kMac, "wifia0", 80}}, {});
  // Only slave 3 lists the station, and on two bands; the second band is no station of slave 2.
  slave(3, {}, {{kMac, "wifia0", 55}, {kMac, "wifig0", 57}});
  // Slave 5 is behind a slave without mac: not read.
  slave(5, {}, {{"00:00:00:00:00:09", "wifia0", 30}});
  Corvane_process_update_better_table();
  ASSERT_EQ(lists().better.size(), 2u);
  EXPECT_EQ(lists().better[0].band, "wifia0");
  EXPECT_EQ(lists().better[0].from_index, 2);
  EXPECT_EQ(lists().better[0].to_index, 3);
  EXPECT_EQ(lists().better[0].rssi, 55);
  EXPECT_EQ(lists().better[1].band, "wifig0");
  EXPECT_EQ(lists().better[1].from_index, 0);
  EXPECT_EQ(lists().better[1].to_index, 3);
}

// Every value of a list is read with room for kListValueChars characters: a longer text is cut
// there, the same way in every walk.
TEST_F(BetterTest, WalksReadValuesUpToTheListWidth) {
  const std::string mac = "aa:bb:cc:dd:ee:01" + std::string(kListValueChars, 'm');
  const std::string band = "wifia0.1" + std::string(kListValueChars, 'b');
  const std::string cut_mac = mac.substr(0, kListValueChars);
  const std::string cut_band = band.substr(0, kListValueChars);
  others(1, mac, band, 80, 60);
  choose_better(5);
  EXPECT_EQ(tree_.get("/runtime/corvane/better_assoc/entry:1/mac"), cut_mac);
  EXPECT_EQ(tree_.get("/runtime/corvane/better_assoc/entry:1/band"), cut_band);

  slave(1, {{mac, band, 80}}, {});
  slave(2, {}, {{mac, band, 55}});
  Corvane_process_create_better_table();
  Corvane_process_update_better_table();
  ASSERT_EQ(lists().better.size(), 1u);
  const BetterEntry& e = lists().better[0];
  EXPECT_EQ(e.mac, cut_mac);
  EXPECT_EQ(e.band, cut_band);
  EXPECT_EQ(e.rssi, 55);
  EXPECT_EQ(e.from_index, 1);
  EXPECT_EQ(e.to_index, 2);
}

}  // namespace
}  // namespace wlk
