// Leaving group mode: the group's data goes, what the access point knows by itself stays.

#include "decide/cleanup.h"

#include "daemon/reset.h"
#include "decide/alone.h"
#include "decide/merged.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace wlk {
namespace {

// Each test starts and ends with reset_all(), so lists, tables and settings left by one test
// cannot reach the next; the fakes stand in for the platform and the config tree for the fixture's
// lifetime.
class CleanupTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // The all-mac list is shared state, so it is read only while holding wlk_lock.
  size_t all_macs() {
    std::lock_guard<std::mutex> guard(wlk_lock);
    return all_mac_list().size();
  }

  ScopedFakePlatform p_;
  ScopedFakeCfgTree tree_;
};

TEST_F(CleanupTest, GroupDataIsDroppedAndOwnDataKept) {
  StationLists& l = lists();
  AssocEntry a;
  a.mac = "00:00:00:00:00:01";
  a.band = "wifia0";
  a.rssi = 70;
  l.assoc = {a};
  l.merged = {a, a};
  // Built from the merged list so the test can show that cleanup really empties a list that had
  // entries.
  Corvane_process_create_all_mac_list();
  ASSERT_GT(all_macs(), 0u);
  l.deauth = {{"00:00:00:00:00:01", "wifia0", kReasonThreshold}};
  l.better = {{"00:00:00:00:00:01", "wifia0", 30, 0, 1}};
  // The saving table belongs to the group and must go; the saving list and deauth history added
  // next are the access point's own and must survive.
  l.saving_table = {{"00:00:00:00:00:02", 1}};
  add_to_saving_list("00:00:00:00:00:03");
  add_to_deauth_history("00:00:00:00:00:04");
  // Three group subtrees that cleanup deletes, plus the master's own my_assoc_list, which it must
  // leave untouched.
  const char* subtrees[] = {
      "/runtime/corvane/others_assoc/entry:1/mac", "/runtime/corvane/better_assoc/cnt",
      "/runtime/corvane/slave_list/entry:1/mac", "/runtime/corvane/my_assoc_list/entry:1/mac"};
  for (const char* path : subtrees) tree_.set(path, "x");

  Corvane_process_clear_group_tables();

  EXPECT_TRUE(l.merged.empty());
  EXPECT_TRUE(l.deauth.empty());
  EXPECT_TRUE(l.better.empty());
  EXPECT_TRUE(l.saving_table.empty());
  EXPECT_EQ(all_macs(), 0u);
  EXPECT_EQ(l.assoc.size(), 1u);
  EXPECT_EQ(find_in_saving_list("00:00:00:00:00:03"), 1);
  EXPECT_EQ(l.history.size(), 1u);
  EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/others_assoc"));
  EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/better_assoc"));
  EXPECT_FALSE(tree_.fake.exists("/runtime/corvane/slave_list"));
  EXPECT_EQ(tree_.get("/runtime/corvane/my_assoc_list/entry:1/mac"), "x");

  // The kept protection still spares the station in stand-alone operation.
  AssocEntry weak;
  weak.mac = "00:00:00:00:00:03";
  weak.band = "wifig0";
  weak.rssi = 90;
  l.assoc = {weak};
  // No shell command means the station was spared, which rests on the saving-list entry for ...:03
  // that survived cleanup.
  Corvane_process_alone_roam(kModeMaster);
  EXPECT_TRUE(p_.fake.shell_commands.empty());
}

TEST_F(CleanupTest, EmptyGroupStillDeletesTheSubtreesAndDumpsTheMacList) {
  LogCapture log;
  // Even with nothing to clear, the three subtrees are deleted in this fixed order, and the
  // all-mac dump still prints its zero head.
  Corvane_process_clear_group_tables();
  EXPECT_EQ(tree_.fake.writes(), (std::vector<std::string>{"del /runtime/corvane/others_assoc",
                                                           "del /runtime/corvane/better_assoc",
                                                           "del /runtime/corvane/slave_list"}));
  EXPECT_EQ(log.text(), "Dump all mac list:\n00:00:00:00:00:00\n");
}

}  // namespace
}  // namespace wlk
