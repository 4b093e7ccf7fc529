/*
 * Tests the TreeList path builders and the list walkers against the fake config tree. Counted
 * walks read cnt and run down from it, and open walks run up until the first empty mac. Both kinds
 * stop at kMaxGroupStations. The fixture's put fills the mac, band and rssi of one my_assoc entry,
 * and gets counts the get operations the fake recorded.
 */
#include "cfgtree/lists.h"

#include "fakes/fake_cfgtree.h"
#include "frame/settings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

class TreeListsTest : public testing::Test {
 protected:
  void put(int i, const std::string& mac, const std::string& band = "wifia0",
           const std::string& rssi = "50") {
    const TreeList list = TreeList::my_assoc();
    tree_.set(list.field_path(i, "mac"), mac);
    tree_.set(list.field_path(i, "band"), band);
    tree_.set(list.field_path(i, "rssi"), rssi);
  }
  std::vector<int> indexes(const std::vector<TreeStation>& stations) {
    std::vector<int> out;
    for (const TreeStation& s : stations) out.push_back(s.index);
    return out;
  }
  size_t gets() {
    size_t n = 0;
    // Adding the bool counts one for each get, so writes and other kinds of operation add nothing.
    for (const CfgOp& op : tree_.fake.ops()) n += op.kind == CfgOp::kGet;
    return n;
  }

  ScopedFakeCfgTree tree_;
};

TEST_F(TreeListsTest, PathsOfEveryList) {
  EXPECT_EQ(TreeList::my_assoc().field_path(2, "mac"),
            "/runtime/corvane/my_assoc_list/entry:2/mac");
  EXPECT_EQ(TreeList::slave_assoc(3).count_path(),
            "/runtime/corvane/slave_list/entry:3/assoc_list/cnt");
  EXPECT_EQ(TreeList::slave_better(1).entry_path(4),
            "/runtime/corvane/slave_list/entry:1/better_assoc/entry:4");
  EXPECT_EQ(TreeList::from_entry_prefix("/runtime/corvane/slave_list/entry:").field_path(1, "ip"),
            TreeList::slave_list().field_path(1, "ip"));
}

TEST_F(TreeListsTest, CountedWalkRunsDownFromTheCountAndReadsOnlyWhatIsAsked) {
  for (int i = 1; i <= 4; ++i) put(i, "00:00:00:00:00:0" + std::to_string(i));
  tree_.set(TreeList::my_assoc().count_path(), "3");
  std::vector<TreeStation> read = read_counted(TreeList::my_assoc(), kFieldMac);
  EXPECT_EQ(indexes(read), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(read[0].mac, "00:00:00:00:00:03");
  EXPECT_EQ(read[0].band, "");  // not asked for
  // With cnt 3 and four entries, there is one get for cnt and then the macs of entries 3, 2 and 1.
  // Entry 4 lies past the count and is never read, and band stays empty because only kFieldMac was
  // asked for.
  EXPECT_EQ(gets(), 1u + 3u);   // the count and one mac per entry
}

TEST_F(TreeListsTest, OpenWalkStopsAtTheFirstEmptyMac) {
  put(1, "a");
  put(2, "b");
  // Entry 3 has no mac, so the open walk stops there and entry 4 is never reached.
  put(4, "d");  // behind the gap: not part of the list
  std::vector<TreeStation> read = read_open(TreeList::my_assoc(), kStationFields);
  EXPECT_EQ(indexes(read), (std::vector<int>{1, 2}));
  EXPECT_EQ(read[1].band, "wifia0");
  EXPECT_EQ(read[1].rssi, "50");
}

// A hostile or corrupt count, or a daemon that answers every path, ends both walks at the
// largest group instead of keeping the cycle busy for ever.
TEST_F(TreeListsTest, EveryWalkIsBounded) {
  tree_.set(TreeList::my_assoc().count_path(), "2147483647");
  int visited = 0;
  walk_counted(TreeList::my_assoc(), 0, [&](const TreeStation&) {
    ++visited;
    return true;
  });
  // The count 2147483647 does not bound the walk: the callback runs exactly kMaxGroupStations
  // times.
  EXPECT_EQ(visited, kMaxGroupStations);

  visited = 0;
  // These are five more entries than the bound, all with a non-empty mac, so only the bound can
  // end the open walk.
  for (int i = 1; i <= kMaxGroupStations + 5; ++i) put(i, "m");
  walk_open(TreeList::my_assoc(), kFieldMac, [&](const TreeStation&) {
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, kMaxGroupStations);
}

// The counted-list conventions the callers build on the tree: deleting entry:2 of three moves
// entry:3 down, and the writers keep cnt.
TEST_F(TreeListsTest, DeletingAnEntryMovesLaterEntriesDown) {
  const TreeList list = TreeList::my_assoc();
  for (int i = 1; i <= 3; ++i) put(i, "m" + std::to_string(i));
  set_count(list, 3);
  delete_entry(list, 2);
  // delete_entry leaves cnt as it was, so the caller lowers it, here from 3 to 2.
  set_count(list, read_count(list) - 1);
  EXPECT_EQ(read_count_text(list), "2");
  std::vector<TreeStation> read = read_counted(list, kFieldMac);
  ASSERT_EQ(read.size(), 2u);
  // After the shift, entry:2 holds m3, and the counted walk starts at entry 2 and runs down, so m3
  // comes before m1.
  EXPECT_EQ(read[0].mac, "m3");
  EXPECT_EQ(read[1].mac, "m1");
}

TEST_F(TreeListsTest, ClearMacsLeavesEmptyEntriesAndDeleteListRemovesAll) {
  const TreeList list = TreeList::slave_assoc(2);
  clear_macs(list, 3);
  EXPECT_TRUE(tree_.fake.exists(list.field_path(3, "mac")));
  EXPECT_EQ(tree_.get(list.field_path(3, "mac")), "");
  // clear_macs wrote empty macs for entries 1 to 3, so the open walk stops at once at entry 1.
  EXPECT_TRUE(read_open(list, kFieldMac).empty());
  delete_list(list);
  EXPECT_FALSE(tree_.fake.exists(list.root()));
}

}  // namespace
}  // namespace wlk
