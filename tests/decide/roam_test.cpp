// The master's roam decision (which stations go on the deauth list, and whether it is sent) and
// the run decision every access point applies to that list.

#include "decide/roam.h"

#include "cfgtree/lists.h"
#include "daemon/cycles.h"
#include "daemon/reset.h"
#include "decide/alone.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "frame/settings.h"
#include "protocol/admission.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr const char* kSlaves = "/runtime/corvane/slave_list/";
constexpr const char* kMine = "/runtime/corvane/my_assoc_list/";
constexpr const char* kOthers = "/runtime/corvane/others_assoc/";

AssocEntry station(const std::string& mac, const std::string& band, int32_t rssi) {
  AssocEntry e;
  e.mac = mac;
  e.band = band;
  e.rssi = rssi;
  return e;
}

class RoamTest : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // Slave k as the master stores it: threshold and the stations it reported.
  void slave(int k, const std::string& threshold, const std::vector<AssocEntry>& stations) {
    std::string e = kSlaves + std::string("entry:") + std::to_string(k) + "/";
    tree_.set(e + "mac", "02:00:00:00:00:0" + std::to_string(k));
    admission_answered("02:00:00:00:00:0" + std::to_string(k));  // it has answered before
    tree_.set(e + "ip", "10.0.0." + std::to_string(k + 1));
    tree_.set(e + "port", "64512");
    tree_.set(e + "aging", "0");
    if (!threshold.empty()) tree_.set(e + "threshold", threshold);
    int j = 0;
    for (const AssocEntry& s : stations) {
      std::string a = e + "assoc_list/entry:" + std::to_string(++j) + "/";
      tree_.set(a + "mac", s.mac);
      tree_.set(a + "band", s.band);
      tree_.set(a + "rssi", std::to_string(s.rssi));
    }
    tree_.set(e + "assoc_list/cnt", std::to_string(stations.size()));
    tree_.set(kSlaves + std::string("cnt"), std::to_string(k));
  }

  // An open list under the subtree (others_assoc or my_assoc_list), with cnt when asked.
  void open_list(const char* root, const std::vector<AssocEntry>& stations, bool with_cnt) {
    int i = 0;
    for (const AssocEntry& s : stations) {
      std::string e = root + std::string("entry:") + std::to_string(++i) + "/";
      tree_.set(e + "mac", s.mac);
      tree_.set(e + "band", s.band);
      tree_.set(e + "rssi", std::to_string(s.rssi));
    }
    if (with_cnt) tree_.set(root + std::string("cnt"), std::to_string(stations.size()));
  }

  // "mac band reason" of every deauth entry, in list order.
  std::vector<std::string> deauth() {
    std::vector<std::string> out;
    for (const DeauthEntry& d : lists().deauth)
      out.push_back(d.mac + " " + d.band + " " + std::to_string(d.reason));
    return out;
  }

  ScopedFakeNet p_;
  ScopedFakeCfgTree tree_;
};

TEST_F(RoamTest, MasterStationsAgainstTheMastersBound) {
  wlk_settings.RSSI_BOUND = 50;
  lists().assoc = {
      station("00:00:00:00:00:01", "wifia0", 60), station("00:00:00:00:00:02", "wifia0", 50),
      station("00:00:00:00:00:03", "wifig0", 70), station("00:00:00:00:00:04", "wifig0", 70)};
  add_to_saving_table("00:00:00:00:00:03", 0);  // protected here
  add_to_saving_table("00:00:00:00:00:04", 1);  // protected at another access point only
  lists().deauth = {{"old", "old", 1}};         // the previous cycle's list goes
  Corvane_process_roam_decision();
  EXPECT_EQ(deauth(),
            (std::vector<std::string>{"00:00:00:00:00:01 wifia0 1", "00:00:00:00:00:04 wifig0 1"}));
}

TEST_F(RoamTest, SlaveStationsAgainstTheirSlavesThreshold) {
  slave(1, "70",
        {station("00:00:00:00:01:01", "wifia0", 70), station("00:00:00:00:01:02", "wifia0", 71),
         station("00:00:00:00:01:03", "wifig0", 90)});
  // Slave 2 announced no threshold: only the better-AP reason applies to its stations.
  slave(2, "", {station("00:00:00:00:02:01", "wifia0", 99)});
  // Slave 3: the walk stops at the first entry without a usable rssi.
  slave(3, "60",
        {station("00:00:00:00:03:01", "wifia0", 80), station("00:00:00:00:03:02", "wifia0", 0),
         station("00:00:00:00:03:03", "wifia0", 80)});
  add_to_saving_table("00:00:00:00:01:03", 1);
  add_to_saving_table("00:00:00:00:03:01", 1);  // protected at another slave: no effect here
  Corvane_process_roam_decision();
  EXPECT_EQ(deauth(),
            (std::vector<std::string>{"00:00:00:00:01:02 wifia0 1", "00:00:00:00:03:01 wifia0 1"}));
}

TEST_F(RoamTest, SlaveWalkStopsAtAnEmptyBand) {
  slave(1, "50",
        {station("00:00:00:00:01:01", "wifia0", 60), station("00:00:00:00:01:02", "", 60),
         station("00:00:00:00:01:03", "wifia0", 60)});
  Corvane_process_roam_decision();
  EXPECT_EQ(deauth(), std::vector<std::string>{"00:00:00:00:01:01 wifia0 1"});
}

TEST_F(RoamTest, BetterAccessPointIsOverruledOnlyByProtectionWhereTheStationIs) {
  lists().better = {
      {"00:00:00:00:00:01", "wifia0", 30, 2, 0},  // protected at slave 2: kept
      {"00:00:00:00:00:02", "wifia0", 30, 2, 0},  // protected at the master only: listed
      {"00:00:00:00:00:03", "wifig0", 30, 1, 1},  // from = to: never
      {"00:00:00:00:00:04", "wifig0", 30, 0, 3},
  };
  add_to_saving_table("00:00:00:00:00:01", 2);
  add_to_saving_table("00:00:00:00:00:02", 0);
  Corvane_process_roam_decision();
  EXPECT_EQ(deauth(),
            (std::vector<std::string>{"00:00:00:00:00:02 wifia0 2", "00:00:00:00:00:04 wifig0 2"}));
}

TEST_F(RoamTest, WeakAndBetterHeardStationIsListedTwiceAndDeauthenticatedOnce) {
  wlk_settings.RSSI_BOUND = 50;
  lists().assoc = {station("00:00:00:00:00:01", "wifia0", 60)};
  lists().better = {{"00:00:00:00:00:01", "wifia0", 30, 0, 1}};
  open_list(kMine, {station("00:00:00:00:00:01", "wifia0", 60)}, true);
  Corvane_process_roam_decision();
  EXPECT_EQ(deauth(),
            (std::vector<std::string>{"00:00:00:00:00:01 wifia0 1", "00:00:00:00:00:01 wifia0 2"}));
  Corvane_process_run_decision(kModeMaster);
  EXPECT_EQ(p_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0 deauthenticate 00:00:00:00:00:01"});
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "0");
}

// The walk reads a slave's entries with fixed room: mac 17, band 9 and rssi 4 characters, and
// the threshold with 4. Longer texts are cut, and the cut texts are what the list carries.
// The texts of a slave's stations are taken as read; the threshold is read with four characters.
TEST_F(RoamTest, SlaveEntriesAreTakenAsRead) {
  slave(1, "50", {});
  const std::string e = std::string(kSlaves) + "entry:1/assoc_list/";
  tree_.set(e + "entry:1/mac", "aa:bb:cc:dd:ee:01-tail");
  tree_.set(e + "entry:1/band", "wifia0.1-tail");
  tree_.set(e + "entry:1/rssi", "60");
  tree_.set(e + "entry:2/mac", "aa:bb:cc:dd:ee:02");
  tree_.set(e + "entry:2/band", "wifia0");
  tree_.set(e + "entry:2/rssi", "00049");
  slave(2, "00070", {station("aa:bb:cc:dd:ee:03", "wifia0", 8)});  // threshold "0007"
  Corvane_process_roam_decision();
  // The first MAC is no MAC: the run decision refuses it when it gets to run a command.
  EXPECT_EQ(deauth(), (std::vector<std::string>{"aa:bb:cc:dd:ee:01-tail wifia0.1-tail 1",
                                                "aa:bb:cc:dd:ee:03 wifia0 1"}));
}

// The deauth list goes to the slaves as BETTERDATA_SYN right after the decision; an empty list
// is not sent at all.
TEST_F(RoamTest, OnlyANonEmptyListIsSentToTheSlaves) {
  WlkEndpoint endpoint;
  endpoint.socket = p_.net.udp_socket();
  endpoint.port = kWlkPort;
  wlk_set_current_endpoint(&endpoint);
  slave(1, "70", {station("00:00:00:00:01:01", "wifia0", 40)});

  Corvane_process_roam_decision();
  real_group_exchanges().WLK_SyncBetterDataToSlaves();
  EXPECT_TRUE(lists().deauth.empty());
  EXPECT_TRUE(p_.net.sent.empty());

  slave(1, "70", {station("00:00:00:00:01:01", "wifia0", 80)});
  Corvane_process_roam_decision();
  EXPECT_TRUE(p_.net.sent.empty());  // deciding sends nothing by itself
  real_group_exchanges().WLK_SyncBetterDataToSlaves();
  ASSERT_FALSE(p_.net.sent.empty());
  for (const FakeNetPlatform::Sent& s : p_.net.sent) {
    ASSERT_GT(s.bytes.size(), kOffCode);
    EXPECT_EQ(s.bytes[kOffCode], BETTERDATA_SYN);
    EXPECT_EQ(s.address, fake_ipv4(10, 0, 0, 2));
  }
  p_.net.close_fd(endpoint.socket);
}

TEST_F(RoamTest, RunDecisionForgetsTheStationAndDeauthenticatesItsOwn) {
  lists().merged = {station("AA:BB:CC:DD:EE:01", "WIFIA0", 60),
                    station("aa:bb:cc:dd:ee:01", "wifia0", 61),  // only the first match goes
                    station("aa:bb:cc:dd:ee:02", "wifia0", 62)};
  open_list(
      kOthers,
      {station("aa:bb:cc:dd:ee:02", "wifia0", 62), station("AA:BB:CC:DD:EE:01", "wifia0", 60)},
      false);
  open_list(kMine,
            {station("aa:bb:cc:dd:ee:03", "wifig0", 40), station("Aa:bb:cc:dd:ee:01", "wifia0", 60),
             station("aa:bb:cc:dd:ee:04", "wifia0", 40)},
            true);
  lists().deauth = {{"aa:bb:cc:dd:ee:01", "wifia0", kReasonBetterAp}};
  Corvane_process_run_decision(kModeSlave);

  ASSERT_EQ(lists().merged.size(), 2u);
  EXPECT_EQ(lists().merged[0].rssi, 61);
  EXPECT_EQ(tree_.get(std::string(kOthers) + "entry:1/mac"), "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(tree_.get(std::string(kOthers) + "entry:2/mac"), "");
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "2");
  EXPECT_EQ(tree_.get(std::string(kMine) + "entry:2/mac"), "aa:bb:cc:dd:ee:04");
  // The command uses the texts of my_assoc_list, on the interface of deauth mode 1.
  EXPECT_EQ(p_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0.1 deauthenticate Aa:bb:cc:dd:ee:01"});
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].mac, "Aa:bb:cc:dd:ee:01");

  // The same list a second time (a repeated BETTERDATA_SYN) finds nothing more to do.
  Corvane_process_run_decision(kModeSlave);
  EXPECT_EQ(p_.net.shell_commands.size(), 1u);
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "2");
  EXPECT_EQ(lists().merged.size(), 1u);  // the second record of the station
}

// Both tree walks of the run decision read mac with room for 29 characters and band for 9, and
// compare what they read.
TEST_F(RoamTest, RunDecisionComparesTheTextsAsReadUpToTheListWidth) {
  const std::string long_mac = "aa:bb:cc:dd:ee:01/" + std::string(kListValueChars - 18, 'x');
  const std::string long_band = "wifia0.1" + std::string(kListValueChars - 8, 'b');
  open_list(kOthers, {station(long_mac + "-tail", "wifia0", 60)}, false);
  open_list(kMine, {station("aa:bb:cc:dd:ee:02", long_band + "-tail", 60)}, true);
  lists().deauth = {{long_mac, "wifia0", kReasonBetterAp},
                    {"aa:bb:cc:dd:ee:02", long_band, kReasonBetterAp}};
  Corvane_process_run_decision(kModeSlaveAp);
  EXPECT_FALSE(tree_.fake.exists(std::string(kOthers) + "entry:1"));
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "0");
  // The band is far too long for an interface name: the command is refused, not run.
  EXPECT_TRUE(p_.net.shell_commands.empty());
}

TEST_F(RoamTest, RunDecisionOnAnAccessPointNotServingTheStationRunsNothing) {
  lists().merged = {station("aa:bb:cc:dd:ee:01", "wifia0", 60)};
  open_list(kOthers, {station("aa:bb:cc:dd:ee:01", "wifia0", 60)}, false);
  open_list(kMine, {station("aa:bb:cc:dd:ee:01", "wifig0", 60)}, true);  // other band
  lists().deauth = {{"aa:bb:cc:dd:ee:01", "wifia0", kReasonThreshold}};
  Corvane_process_run_decision(kModeSlaveAp);
  EXPECT_TRUE(lists().merged.empty());
  EXPECT_FALSE(tree_.fake.exists(std::string(kOthers) + "entry:1"));
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "1");
  EXPECT_TRUE(p_.net.shell_commands.empty());
}

TEST_F(RoamTest, RunDecisionWithZeroCountStillDeauthenticates) {
  open_list(kMine, {station("aa:bb:cc:dd:ee:01", "wifia0", 60)}, false);
  tree_.set(std::string(kMine) + "cnt", "0");
  lists().deauth = {{"aa:bb:cc:dd:ee:01", "wifia0", kReasonThreshold}};
  Corvane_process_run_decision(kModeMaster);
  EXPECT_EQ(tree_.get(std::string(kMine) + "cnt"), "0");
  EXPECT_FALSE(tree_.fake.exists(std::string(kMine) + "entry:1"));
  EXPECT_EQ(p_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0 deauthenticate aa:bb:cc:dd:ee:01"});
}

TEST_F(RoamTest, EmptyDeauthListChangesNothing) {
  lists().merged = {station("aa:bb:cc:dd:ee:01", "wifia0", 60)};
  open_list(kMine, {station("aa:bb:cc:dd:ee:01", "wifia0", 60)}, true);
  tree_.fake.clear_ops();
  Corvane_process_run_decision(kModeMaster);
  EXPECT_EQ(lists().merged.size(), 1u);
  EXPECT_TRUE(tree_.fake.ops().empty());
  EXPECT_TRUE(p_.net.shell_commands.empty());
}

}  // namespace
}  // namespace wlk
