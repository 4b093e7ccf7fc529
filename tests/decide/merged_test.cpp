// The merged list: order and duplicate rules when the master's own stations meet the slaves'
// reports, the all-mac list rebuilt from it, and its publication under others_assoc.

#include "decide/merged.h"

#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/mac.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace wlk {
namespace {

// The log lines of the merge: kDupLine is printed for each duplicate found, and kRemovedLine only
// when the master's own assoc entry is removed.
constexpr const char* kMac = "00:11:22:33:44:55";
constexpr const char* kDupLine = "Duplicated! Start to remove my assoc entry\n";
constexpr const char* kRemovedLine = "Duplicated DATA! Remove my assoc entry success\n";

// The fields a merged record is compared on; rssi_my and rssi_mybest are checked separately in
// merged().
struct Station {
  std::string mac;
  std::string band;
  int32_t rssi;
};

class MergedTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // Appends a station to the master's own assoc list, the first source the merge reads.
  void own(const std::string& mac, const std::string& band, int32_t rssi) {
    AssocEntry e;
    e.mac = mac;
    e.band = band;
    e.rssi = rssi;
    lists().assoc.push_back(e);
  }
  // Slave k's reported stations as the record handlers store them: cnt, then entry:1..n.
  void slave(int k, const std::vector<Station>& stations) {
    std::string base = strprintf("/runtime/corvane/slave_list/entry:%d/assoc_list/", k);
    tree_.set(base + "cnt", std::to_string(stations.size()));
    for (size_t j = 0; j < stations.size(); ++j) {
      std::string e = strprintf("%sentry:%zu/", base.c_str(), j + 1);
      tree_.set(e + "mac", stations[j].mac);
      tree_.set(e + "band", stations[j].band);
      tree_.set(e + "rssi", std::to_string(stations[j].rssi));
    }
  }
  // Sets only the slave count; a slave that gets no slave() call has no assoc_list/cnt and adds
  // nothing.
  void slaves(int n) { tree_.set("/runtime/corvane/slave_list/cnt", std::to_string(n)); }

  // Each merged record must carry 100 in rssi_my and rssi_mybest after prepare. The returned
  // triples are compared in list order.
  std::vector<Station> merged() {
    std::vector<Station> out;
    for (const AssocEntry& e : lists().merged) {
      EXPECT_EQ(e.rssi_my, 100);
      EXPECT_EQ(e.rssi_mybest, 100);
      out.push_back({e.mac, e.band, e.rssi});
    }
    return out;
  }
  // The all-mac list is shared, so it is copied out under wlk_lock.
  std::vector<MacBytes> all_macs() {
    std::lock_guard<std::mutex> guard(wlk_lock);
    return all_mac_list();
  }

  ScopedFakePlatform p_;
  ScopedFakeCfgTree tree_;
};

// Equality and printing so that gtest can compare Station vectors and show them on failure.
bool operator==(const Station& a, const Station& b) {
  return a.mac == b.mac && a.band == b.band && a.rssi == b.rssi;
}
void PrintTo(const Station& s, std::ostream* os) { *os << s.mac << "/" << s.band << "/" << s.rssi; }

// Expected order: the master's entries as stored, then slave 2 before slave 1, each slave's
// entries from its last to its first, so 02:02 comes before 02:01.
TEST_F(MergedTest, MasterFirstThenSlavesFromTheHighestIndexEachFromItsLastEntry) {
  own("00:00:00:00:00:01", "wifia0", 50);
  own("00:00:00:00:00:02", "wifig0", 51);
  slaves(2);
  slave(1, {{"00:00:00:00:01:01", "wifia0", 60}, {"00:00:00:00:01:02", "wifia1", 61}});
  slave(2, {{"00:00:00:00:02:01", "wifig0", 70}, {"00:00:00:00:02:02", "wifia0", 71}});
  LogCapture log;
  Corvane_process_prepare_sendingdata();
  EXPECT_EQ(merged(), (std::vector<Station>{{"00:00:00:00:00:01", "wifia0", 50},
                                            {"00:00:00:00:00:02", "wifig0", 51},
                                            {"00:00:00:00:02:02", "wifia0", 71},
                                            {"00:00:00:00:02:01", "wifig0", 70},
                                            {"00:00:00:00:01:02", "wifia1", 61},
                                            {"00:00:00:00:01:01", "wifia0", 60}}));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(lists().assoc.size(), 2u);
}

// A later record with the same MAC and band replaces the earlier one. The master is read first and
// slaves from the highest index down, so in each case the lowest-numbered slave holding the
// station wins.
TEST_F(MergedTest, DuplicateRules) {
  struct Case {
    const char* name;
    std::vector<Station> master;  // the master's own stations
    int slave_count;
    std::vector<std::vector<Station>> reports;  // slave 1, 2, 3 ...
    std::vector<Station> expected;
    std::string log;
    size_t assoc_left;
  };
  const Case cases[] = {
      {"master and slave 2 on the same band: slave 2 wins, master's entry goes",
       {{kMac, "wifia0", 50}},
       2,
       {{}, {{kMac, "wifia0", 70}}},
       {{kMac, "wifia0", 70}},
       std::string(kDupLine) + kRemovedLine,
       0},
      {"same MAC on two bands: two records, nothing removed",
       {{kMac, "wifig0", 50}},
       1,
       {{{kMac, "wifia0", 70}}},
       {{kMac, "wifig0", 50}, {kMac, "wifia0", 70}},
       "",
       1},
      {"slaves 3 and 1 without the master: slave 1 wins, nothing to remove",
       {},
       3,
       {{{kMac, "wifia0", 61}}, {}, {{kMac, "wifia0", 63}}},
       {{kMac, "wifia0", 61}},
       kDupLine,
       0},
      {"master, slave 3 and slave 1: removed once, duplicate logged twice",
       {{kMac, "wifia0", 50}},
       3,
       {{{kMac, "wifia0", 61}}, {}, {{kMac, "wifia0", 63}}},
       {{kMac, "wifia0", 61}},
       std::string(kDupLine) + kRemovedLine + kDupLine,
       0},
      {"letter case differs: separate records, nothing removed",
       {{"AA:BB:CC:DD:EE:FF", "wifia0", 50}},
       1,
       {{{"aa:bb:cc:dd:ee:ff", "wifia0", 70}}},
       {{"AA:BB:CC:DD:EE:FF", "wifia0", 50}, {"aa:bb:cc:dd:ee:ff", "wifia0", 70}},
       "",
       1},
  };
  // Lists and tree are cleared for every case. An empty report skips slave(), so that slave keeps
  // no count, as with slave 2 in the three-slave cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lists_reset();
    tree_.fake.clear();
    for (const Station& s : c.master) own(s.mac, s.band, s.rssi);
    slaves(c.slave_count);
    for (size_t k = 0; k < c.reports.size(); ++k) {
      if (!c.reports[k].empty()) slave(static_cast<int>(k + 1), c.reports[k]);
    }
    LogCapture log;
    Corvane_process_prepare_sendingdata();
    EXPECT_EQ(merged(), c.expected);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(lists().assoc.size(), c.assoc_left);
  }
}

TEST_F(MergedTest, MasterEntryIsRemovedWithoutRegardToCaseWhenTheRecordMatchesExactly) {
  // The master lists the station twice: upper-case first. The slave's report matches the
  // lower-case record exactly, and the first assoc entry equal without regard to case goes.
  own("AA:BB:CC:DD:EE:FF", "wifia0", 40);
  own("aa:bb:cc:dd:ee:ff", "wifia0", 50);
  slaves(1);
  slave(1, {{"aa:bb:cc:dd:ee:ff", "wifia0", 70}});
  Corvane_process_prepare_sendingdata();
  ASSERT_EQ(lists().assoc.size(), 1u);
  EXPECT_EQ(lists().assoc[0].mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(merged(), (std::vector<Station>{{"AA:BB:CC:DD:EE:FF", "wifia0", 40},
                                            {"aa:bb:cc:dd:ee:ff", "wifia0", 70}}));
}

// The walk trusts only cnt: with 0 or no count, stored entry nodes are never read.
TEST_F(MergedTest, SlaveWithoutCountContributesNothing) {
  slaves(2);
  // Entry nodes, but a count of 0 (slave 1) or none (slave 2).
  tree_.set("/runtime/corvane/slave_list/entry:1/assoc_list/cnt", "0");
  tree_.set("/runtime/corvane/slave_list/entry:1/assoc_list/entry:1/mac", kMac);
  tree_.set("/runtime/corvane/slave_list/entry:2/assoc_list/entry:1/mac", kMac);
  Corvane_process_prepare_sendingdata();
  EXPECT_TRUE(lists().merged.empty());
}

// A count of two billion must not make the walk run on. The op bound allows the two count reads
// plus three reads (mac, band, rssi) for each of at most kMaxGroupStations entries.
TEST_F(MergedTest, HugeCountWalksNoFurtherThanTheLargestGroup) {
  slaves(1);
  slave(1, {{kMac, "wifia0", 70}});
  tree_.set("/runtime/corvane/slave_list/entry:1/assoc_list/cnt", "2000000000");
  tree_.fake.clear_ops();
  {
    LogCapture log;
    Corvane_process_prepare_sendingdata();
  }
  // The empty entries above the stored one merge into one empty record, as announced entries
  // that never arrived do.
  EXPECT_EQ(merged(), (std::vector<Station>{{"", "", 0}, {kMac, "wifia0", 70}}));
  EXPECT_LE(tree_.fake.ops().size(), 2u + 3u * kMaxGroupStations);
}

TEST_F(MergedTest, CorruptSlaveCountIsReadWithFourDigits) {
  slave(1, {{kMac, "wifia0", 70}});
  // The slave count is read with four digits, so "100000" becomes 1000 slaves. Fewer than 1100 ops
  // shows the walk stays near that bound rather than a hundred thousand.
  slaves(100000);  // read as 1000
  tree_.fake.clear_ops();
  Corvane_process_prepare_sendingdata();
  EXPECT_EQ(merged(), (std::vector<Station>{{kMac, "wifia0", 70}}));
  EXPECT_LT(tree_.fake.ops().size(), 1100u);
}

// Built from the merged list one MAC per record, with duplicates and a zero MAC in a later
// position kept.
TEST_F(MergedTest, AllMacListFollowsTheMergedListAndIsDumped) {
  lists().merged = {{kMac, "wifia0", 70}, {"00:00:00:00:00:00", "wifig0", 60}};
  lists().merged.push_back(lists().merged[0]);
  LogCapture log;
  Corvane_process_create_all_mac_list();
  EXPECT_EQ(all_macs(), (std::vector<MacBytes>{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                                               {0, 0, 0, 0, 0, 0},
                                               {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}));
  EXPECT_EQ(log.text(),
            "Dump all mac list:\n00:11:22:33:44:55\n00:00:00:00:00:00\n00:11:22:33:44:55\n");
}

TEST_F(MergedTest, AllMacListEdgeCases) {
  struct Case {
    std::vector<std::string> macs;
    std::vector<MacBytes> expected;
    std::string dump;
  };
  // The first MAC fills a zero head, so an all-zero first entry leaves the head empty and the list
  // takes the next MAC as its head; the dump prints that head even when the list is empty.
  const Case cases[] = {
      // Empty: the dump still shows the zero head.
      {{}, {}, "Dump all mac list:\n00:00:00:00:00:00\n"},
      // A zero MAC first leaves the head empty; the next MAC becomes the head.
      {{"00:00:00:00:00:00", kMac},
       {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
       "Dump all mac list:\n00:11:22:33:44:55\n"},
      // A text that is not a full MAC gives the bytes read so far, the rest zero.
      {{"0a:0b:zz", kMac},
       {{0x0a, 0x0b, 0, 0, 0, 0}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
       "Dump all mac list:\n0a:0b:00:00:00:00\n00:11:22:33:44:55\n"},
  };
  for (const Case& c : cases) {
    lists().merged.clear();
    for (const std::string& m : c.macs) lists().merged.push_back({m, "wifia0", 70});
    // A stale list from before is replaced, not extended.
    {
      std::lock_guard<std::mutex> guard(wlk_lock);
      // A stale list is seeded before each case; the expected vectors prove it is replaced, not
      // extended.
      all_mac_list() = {{1, 2, 3, 4, 5, 6}};
    }
    LogCapture log;
    Corvane_process_create_all_mac_list();
    EXPECT_EQ(all_macs(), c.expected);
    EXPECT_EQ(log.text(), c.dump);
  }
}

// Each record publishes six fields: mac, band, rssi, rssi_my, rssi_mybest and aging. Three records
// give 18 writes, and entry 2's writes are at positions 6 to 11.
TEST_F(MergedTest, PublishedInListOrderWithMeasuredValues) {
  // The measured values set here are published as given. The other records leave rssi_my and
  // rssi_mybest unset and publish 100, as entry 3 shows.
  AssocEntry heard{"00:00:00:00:00:02", "wifig0", 60};
  heard.rssi_my = 55;
  heard.rssi_mybest = 52;
  lists().merged = {{"00:00:00:00:00:01", "wifia0", 70}, heard, {kMac, "wifia1", 80}};
  tree_.fake.clear_ops();
  Corvane_process_save_others_assoc();
  const std::string e = "/runtime/corvane/others_assoc/entry:";
  std::vector<std::string> w = tree_.fake.writes();
  ASSERT_EQ(w.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(w.begin() + 6, w.begin() + 12),
            (std::vector<std::string>{"set " + e + "2/mac 00:00:00:00:00:02",
                                      "set " + e + "2/band wifig0", "set " + e + "2/rssi 60",
                                      "set " + e + "2/rssi_my 55", "set " + e + "2/rssi_mybest 52",
                                      "set " + e + "2/aging 0"}));
  EXPECT_EQ(tree_.get(e + "3/mac"), kMac);
  EXPECT_EQ(tree_.get(e + "3/rssi_my"), "100");
  EXPECT_EQ(tree_.get(e + "3/rssi_mybest"), "100");
  // Aging is written as 0 for every published record.
  EXPECT_EQ(tree_.get(e + "1/aging"), "0");
}

}  // namespace
}  // namespace wlk
