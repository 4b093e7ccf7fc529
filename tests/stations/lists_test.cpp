// Time rules of the deauth history and the saving list, and the saving table and member lists,
// driven through the fake clocks.

#include "stations/lists.h"

#include "daemon/reset.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "frame/text.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

class ListsTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // t seconds after the start, with the wall clock as it was last set.
  void at(int64_t t) { p_.fake.clock = t0_ + t; }
  const DeauthHistoryEntry* history(const std::string& mac) {
    for (const DeauthHistoryEntry& e : lists().history)
      if (e.mac == mac) return &e;
    return nullptr;
  }

  ScopedFakePlatform p_;
  const int64_t t0_ = p_.fake.clock;
};

TEST_F(ListsTest, SeriesOfFiveDeauthsMovesStationToSavingList) {
  const std::string mac = "00:11:22:33:44:55";
  const int64_t times[] = {0, 50, 100, 150, 200};
  for (int i = 0; i < 5; ++i) {
    at(times[i]);
    add_to_deauth_history(mac);
    ASSERT_NE(history(mac), nullptr);
    EXPECT_EQ(history(mac)->count, i + 1) << "at t=" << times[i];
    EXPECT_EQ(history(mac)->time, static_cast<int32_t>(t0_ + times[i]));
    EXPECT_EQ(history(mac)->flag, 0u);
    deauth_history_expire();  // end of each cycle
    if (i < 4) {
      EXPECT_EQ(find_in_saving_list(mac), 0);
    }
  }
  EXPECT_EQ(history(mac), nullptr);
  ASSERT_EQ(lists().saving.size(), 1u);
  EXPECT_EQ(lists().saving[0].mac, mac);
  EXPECT_EQ(lists().saving[0].time, static_cast<int32_t>(t0_ + 200));
}

TEST_F(ListsTest, DeauthWindowIsStrictlyLessThanSixtySeconds) {
  struct Case {
    int64_t second;
    int32_t expected_count;
  };
  for (Case c : {Case{59, 2}, Case{60, 1}, Case{61, 1}}) {
    lists_reset();
    at(0);
    add_to_deauth_history("aa:bb:cc:dd:ee:ff");
    at(c.second);
    add_to_deauth_history("AA:BB:CC:DD:EE:FF");  // the same station in other letter case
    ASSERT_EQ(lists().history.size(), 1u);
    EXPECT_EQ(lists().history[0].count, c.expected_count) << "second deauth at " << c.second;
    EXPECT_EQ(lists().history[0].time, static_cast<int32_t>(t0_ + c.second));
  }
}

// A record whose window has ended affects no decision (the next deauthentication of its station
// starts a new series anyway), so the end of the cycle drops it.
TEST_F(ListsTest, HistoryDropsSeriesWhoseWindowHasEnded) {
  at(0);
  add_to_deauth_history("00:00:00:00:00:01");
  at(30);
  add_to_deauth_history("00:00:00:00:00:02");
  at(59);
  deauth_history_expire();
  EXPECT_EQ(lists().history.size(), 2u);
  at(60);
  deauth_history_expire();
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].mac, "00:00:00:00:00:02");
  at(90);
  deauth_history_expire();
  EXPECT_TRUE(lists().history.empty());
  EXPECT_TRUE(lists().saving.empty());
}

TEST_F(ListsTest, StationsPassingThroughDoNotGrowTheHistory) {
  // 10,000 stations, each deauthenticated once, one a second, and a cycle's end after each.
  size_t largest = 0;
  for (int i = 0; i < 10000; ++i) {
    at(i);
    add_to_deauth_history(strprintf("02:00:00:00:%02x:%02x", i / 256, i % 256));
    deauth_history_expire();
    largest = std::max(largest, lists().history.size());
  }
  EXPECT_EQ(largest, 60u);  // the stations of the last window, no more
  at(10000 + 60);
  deauth_history_expire();
  EXPECT_TRUE(lists().history.empty());
}

// The wall clock set back or forward an hour in the middle of a series and of a protection: the
// series goes on, and the protection lasts its 600 seconds, no more and no less. The records show
// the wall-clock time.
TEST_F(ListsTest, WallClockStepsChangeNeitherSeriesNorProtection) {
  for (int64_t step : {int64_t{3600}, int64_t{-3600}}) {
    SCOPED_TRACE(step);
    lists_reset();
    p_.fake.wall_step = 0;
    at(0);
    add_to_deauth_history("00:00:00:00:00:01");
    add_to_saving_list("00:00:00:00:00:02");
    p_.fake.wall_step = step;
    at(30);
    add_to_deauth_history("00:00:00:00:00:01");
    ASSERT_NE(history("00:00:00:00:00:01"), nullptr);
    EXPECT_EQ(history("00:00:00:00:00:01")->count, 2);
    EXPECT_EQ(history("00:00:00:00:00:01")->time, static_cast<int32_t>(t0_ + 30 + step));
    at(89);
    deauth_history_expire();
    EXPECT_NE(history("00:00:00:00:00:01"), nullptr);
    at(599);
    saving_list_expire();
    EXPECT_EQ(find_in_saving_list("00:00:00:00:00:02"), 1);
    at(600);
    saving_list_expire();
    EXPECT_EQ(find_in_saving_list("00:00:00:00:00:02"), 0);
  }
}

TEST_F(ListsTest, SavingListKeepsStationFor600Seconds) {
  at(0);
  add_to_saving_list("00:11:22:33:44:55");
  add_to_saving_list("00:00:00:00:00:02");
  at(1);
  add_to_saving_list("00:00:00:00:00:03");  // one second younger
  at(599);
  saving_list_expire();
  EXPECT_EQ(lists().saving.size(), 3u);
  at(600);
  saving_list_expire();
  ASSERT_EQ(lists().saving.size(), 1u);
  EXPECT_EQ(lists().saving[0].mac, "00:00:00:00:00:03");
  at(5000);
  saving_list_expire();
  EXPECT_TRUE(lists().saving.empty());
}

TEST_F(ListsTest, SavingListIgnoresLetterCase) {
  at(0);
  add_to_saving_list("aa:bb:cc:dd:ee:ff");
  at(10);
  add_to_saving_list("AA:BB:CC:DD:EE:FF");
  ASSERT_EQ(lists().saving.size(), 1u);
  EXPECT_EQ(lists().saving[0].time, static_cast<int32_t>(t0_));  // the first entry stands
  EXPECT_EQ(find_in_saving_list("Aa:bB:cc:DD:ee:FF"), 1);
  EXPECT_EQ(find_in_saving_list("aa:bb:cc:dd:ee:fe"), 0);
}

TEST_F(ListsTest, SavingTableMatchesMacAndOwner) {
  add_to_saving_list("00:00:00:00:00:01");
  add_to_saving_list("00:00:00:00:00:02");
  saving_list_to_table();
  saving_list_to_table();  // no duplicate test: every MAC twice, in list order
  add_to_saving_table("aa:bb:cc:dd:ee:ff", 2);
  std::vector<std::string> macs;
  for (const SavingTableEntry& e : lists().saving_table) macs.push_back(e.mac);
  EXPECT_EQ(macs,
            (std::vector<std::string>{"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:01",
                                      "00:00:00:00:00:02", "aa:bb:cc:dd:ee:ff"}));
  EXPECT_EQ(find_in_saving_table("00:00:00:00:00:01", 0), 1);
  EXPECT_EQ(find_in_saving_table("AA:BB:CC:DD:EE:FF", 2), 1);
  EXPECT_EQ(find_in_saving_table("aa:bb:cc:dd:ee:ff", 0), 0);  // right MAC, other owner
  EXPECT_EQ(find_in_saving_table("00:00:00:00:00:01", 1), 0);
  free_saving_table();
  EXPECT_EQ(find_in_saving_table("00:00:00:00:00:01", 0), 0);
}

TEST_F(ListsTest, MemberTableKeepsOnlyMembersOfAcceptedRequests) {
  // An accepted request: members merged once each.
  free_slave_member_list();
  add_to_slave_member_list("00:00:00:00:00:01");
  add_to_slave_member_list("00:00:00:00:00:02");
  merge_slave_members();
  // A request whose SSID did not match: its members are listed but not merged.
  free_slave_member_list();
  add_to_slave_member_list("00:00:00:00:00:03");
  EXPECT_EQ(lists().slave_members, std::vector<std::string>{"00:00:00:00:00:03"});
  EXPECT_EQ(lists().all_slave_members,
            (std::vector<std::string>{"00:00:00:00:00:01", "00:00:00:00:00:02"}));
  // The next request empties the member list first; a member already known is not added again.
  free_slave_member_list();
  add_to_slave_member_list("00:00:00:00:00:02");
  add_to_slave_member_list("00:00:00:00:00:04");
  merge_slave_members();
  EXPECT_EQ(lists().slave_members,
            (std::vector<std::string>{"00:00:00:00:00:02", "00:00:00:00:00:04"}));
  EXPECT_EQ(
      lists().all_slave_members,
      (std::vector<std::string>{"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:04"}));
  EXPECT_EQ(find_in_all_slave_member_table("00:00:00:00:00:03"), 0);
}

// The member table takes MAC texts only, and no more than four for each slave the master may
// admit: discovery requests are anyone's to send.
TEST_F(ListsTest, MemberTableTakesOnlyMacsAndIsBounded) {
  wlk_settings.MAX_SLAVES = 2;
  free_slave_member_list();
  for (const char* text : {"", "not a mac", "00:00:00:00:00:0g", "00:00:00:00:00:01;ls"}) {
    add_to_slave_member_list(text);
  }
  merge_slave_members();
  EXPECT_TRUE(lists().all_slave_members.empty());
  free_slave_member_list();
  for (int i = 0; i < 20; ++i) add_to_slave_member_list(strprintf("00:00:00:00:01:%02x", i));
  LogCapture log;
  merge_slave_members();
  EXPECT_EQ(lists().all_slave_members.size(), 8u);
  EXPECT_EQ(lists().all_slave_members.back(), "00:00:00:00:01:07");
  EXPECT_EQ(log.text(), "merge_slave_members: member table full (8 members), 12 not taken\n");
}

}  // namespace
}  // namespace wlk
