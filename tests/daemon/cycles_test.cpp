// The role cycles run every step for real on the fakes; only the exchanges with the group are
// scripted. A test reads one transcript: the comm log as the cycle wrote it (its own lines, the
// status dumps, the decisions' lines), into which the fakes below also write a line for every
// exchange, helper-script run, sleep and config-tree delete. A step that moves shows as a line out
// of place, or as an effect (a list entry that should be gone) that is not where it should be.
#include "daemon/cycles.h"

#include "cfgtree/lists.h"
#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/mac.h"
#include "frame/paths.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/slave.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wlk {
namespace {

// --- the world every scripted test starts from -----------------------------------------------

constexpr int32_t kNow = 1000000;

// This access point's stations, as the helper script reports them.
constexpr const char* kKept = "aa:aa:aa:aa:aa:01";  // wifig0 at 40; in the last cycle's list at 45
constexpr const char* kWeak = "aa:aa:aa:aa:aa:02";  // wifia0 at 80, past RSSI_BOUND 70; its 4th
                                                    // deauthentication was 30 s ago
constexpr const char* kGone = "aa:aa:aa:aa:aa:03";  // in the last cycle's list, not reported now
// Slave 1; on the master its radio is also associated as a client.
constexpr const char* kSlave = "02:00:00:00:00:11";
// Slave 1's stations, both heard here at 43 once the reports below are folded in and smoothed.
constexpr const char* kRoamer = "bb:bb:bb:bb:bb:01";  // 49 at slave 1: 6 better here, past margin 5
constexpr const char* kStayer = "bb:bb:bb:bb:bb:02";  // 48 at slave 1: 5 better here, not past it
// The saving list: protected 600 s ago (due to expire), and 10 s ago.
constexpr const char* kExpired = "ee:ee:ee:ee:ee:01";
constexpr const char* kProtected = "ee:ee:ee:ee:ee:02";
// Left from the last cycle in the tables the cycle rebuilds (merged list, better table, saving
// table): a table that was not emptied first shows it.
constexpr const char* kStale = "dd:dd:dd:dd:dd:01";

// What Corvane_process_clear_group_tables leaves in the transcript.
const std::vector<std::string> kClearGroupTables = {
    "tree del /runtime/corvane/others_assoc",
    "tree del /runtime/corvane/better_assoc",
    "Dump all mac list:",
    "00:00:00:00:00:00",
    "tree del /runtime/corvane/slave_list",
};

struct TreeStationText {
  std::string mac, band, rssi;
};

void put_station_list(FakeCfgTree& tree, const TreeList& list,
                      const std::vector<TreeStationText>& stations) {
  int i = 0;
  for (const TreeStationText& s : stations) {
    ++i;
    tree.put(list.field_path(i, "mac"), s.mac);
    tree.put(list.field_path(i, "band"), s.band);
    tree.put(list.field_path(i, "rssi"), s.rssi);
  }
  tree.put(list.count_path(), std::to_string(stations.size()));
}

// Slave 1 as the master's listen window registers it: its entry, the count and the member table
// (prune_my_assoc_list takes the member MACs from there).
void register_slave_1(FakeCfgTree& tree) {
  tree.put(std::string(kSlaveListPrefix) + "1/mac", kSlave);
  tree.put(kSlaveListCnt, "1");
  add_to_all_slave_member_table(kSlave);
}

// --- the fakes --------------------------------------------------------------------------------

// The config tree, writing every delete into the transcript: the steps that empty a list or a
// whole subtree announce themselves by it. Sets are many and are looked at through writes().
class TranscriptTree : public FakeCfgTree {
 public:
  int del(const char* path) override {
    wlk_comm_log("tree del %s\n", path);
    return FakeCfgTree::del(path);
  }
};

// The platform, with the helper script's runs and the sleeps in the transcript. The assoclist
// action writes `stations` into my_assoc_list as the script does; the maintain_slave action may
// leave a new slave count.
class HelperPlatform : public FakePlatform {
 public:
  explicit HelperPlatform(FakeCfgTree& tree) : tree_(tree) {}

  std::vector<TreeStationText> stations;
  std::optional<std::string> slave_count_after_maintenance;

  int spawn_and_wait(const char* program, const std::vector<std::string>& argv,
                     int timeout_seconds) override {
    // argv is "runlet SCRIPT ACTION=... [INF=...]"; the transcript keeps the parameters.
    std::string line = "spawn";
    for (size_t i = 2; i < argv.size(); ++i) line += " " + argv[i];
    wlk_comm_log("%s\n", line.c_str());
    const std::string action = argv.size() > 2 ? argv[2] : std::string();
    if (action == "ACTION=assoclist") put_station_list(tree_, TreeList::my_assoc(), stations);
    if (action == "ACTION=maintain_slave" && slave_count_after_maintenance)
      tree_.put(kSlaveListCnt, *slave_count_after_maintenance);
    return FakePlatform::spawn_and_wait(program, argv, timeout_seconds);
  }
  void sleep_seconds(unsigned seconds) override {
    wlk_comm_log("sleep %u\n", seconds);
    FakePlatform::sleep_seconds(seconds);
  }

 private:
  FakeCfgTree& tree_;
};

// The group, scripted: each exchange writes its call into the transcript (and into `calls`) and
// leaves the results a real group would: counts, stored slave reports, master presence. A listen
// window lasts its whole window on the fake clock.
class ScriptedExchanges : public GroupExchanges {
 public:
  ScriptedExchanges(FakeCfgTree& tree, FakePlatform& platform) : tree_(tree), platform_(platform) {}

  // Master side.
  bool slave_joins = false;  // the next listen window registers slave 1
  int acks = 1;              // WLK_SyncDataToSlaves: slaves that acknowledged the merged list
  int saving_answers = 1;    // request_savingdata_from_slaves: slaves that answered
  // Slave side: whether the master answers the search, and whether it sends in each following
  // listen window (front first; silent once empty). What it sends includes its merged list.
  bool master_answers_search = true;
  std::deque<bool> master_sends;
  std::vector<AssocEntry> merged_from_master = {{kStayer, "wifia0", 48}, {kRoamer, "wifia0", 49}};

  std::vector<std::string> calls;

  void WLK_MasterListen(int window) override {
    call(strprintf("WLK_MasterListen %d", window));
    platform_.clock += window;
    if (slave_joins) register_slave_1(tree_);
    slave_joins = false;
  }
  void request_data_from_slaves(int n) override {
    call(strprintf("request_data_from_slaves %d", n));
    put_station_list(tree_, TreeList::slave_assoc(1),
                     {{kRoamer, "wifia0", "49"}, {kStayer, "wifia0", "48"}});
  }
  int WLK_SyncDataToSlaves() override {
    call("WLK_SyncDataToSlaves");
    return acks;
  }
  int request_savingdata_from_slaves(int n) override {
    call(strprintf("request_savingdata_from_slaves %d", n));
    // Slave 1 protects kStayer.
    if (saving_answers > 0) add_to_saving_table(kStayer, 1);
    return saving_answers;
  }
  void request_betterdata_from_slaves(int n) override {
    call(strprintf("request_betterdata_from_slaves %d", n));
    // Slave 1 hears the master's weak station at 30.
    put_station_list(tree_, TreeList::slave_better(1), {{kWeak, "wifia0", "30"}});
  }
  void WLK_SyncBetterDataToSlaves() override {
    // The deauth list it is handed, as the roam decision left it.
    call(strprintf("WLK_SyncBetterDataToSlaves %zu stations", lists().deauth.size()));
  }
  void FindMaster() override {
    call("FindMaster");
    if (master_answers_search) master_alive_count = 4;
  }
  void WLK_SlaveListen(int window) override {
    call(strprintf("WLK_SlaveListen %d", window));
    platform_.clock += window;
    const bool sends = !master_sends.empty() && master_sends.front();
    if (!master_sends.empty()) master_sends.pop_front();
    if (!sends) return;
    master_alive_count = 4;
    lists().merged = merged_from_master;
  }

 private:
  void call(const std::string& line) {
    calls.push_back(line);
    wlk_comm_log("%s\n", line.c_str());
  }

  FakeCfgTree& tree_;
  FakePlatform& platform_;
};

// Everything a test starts from, replaced as a whole when a case starts afresh.
struct World {
  TranscriptTree tree;
  HelperPlatform platform{tree};
  ScriptedExchanges group{tree, platform};
  CycleState state;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How often `block` occurs as consecutive lines of the transcript.
size_t occurrences(const std::vector<std::string>& transcript,
                   const std::vector<std::string>& block) {
  size_t n = 0;
  for (auto it = transcript.begin();; ++it) {
    it = std::search(it, transcript.end(), block.begin(), block.end());
    if (it == transcript.end()) return n;
    ++n;
  }
}
size_t count(const std::vector<std::string>& transcript, const std::string& line) {
  return occurrences(transcript, {line});
}

// Index of the first element equal to `text`; the size when there is none.
size_t position(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

// The lines of the transcript from index `from` on, at most n of them.
std::vector<std::string> slice(const std::vector<std::string>& transcript, size_t from,
                               size_t n = std::string::npos) {
  from = std::min(from, transcript.size());
  n = std::min(n, transcript.size() - from);
  return std::vector<std::string>(transcript.begin() + static_cast<std::ptrdiff_t>(from),
                                  transcript.begin() + static_cast<std::ptrdiff_t>(from + n));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CycleTest : public testing::Test {
 protected:
  void TearDown() override {
    cfgtree_set_backend(nullptr);
    set_platform(nullptr);
    reset_all();
  }

  // The master, with slave 1 registered and associated with it as a client.
  void start_master() {
    start("master");
    register_slave_1(w_->tree);
    w_->platform.stations = {
        {kKept, "wifig0", "40"}, {kSlave, "wifig0", "30"}, {kWeak, "wifia0", "80"}};
  }
  // A slave with its uplink up.
  void start_slave(const char* role) {
    start(role);
    set_uplink(true);
    w_->platform.stations = {{kKept, "wifig0", "40"}, {kWeak, "wifia0", "80"}};
  }

  void set_uplink(bool up) {
    const std::string flag = platform_path(kUplinkFlagPath);
    if (up) {
      w_->platform.files.insert(flag);
    } else {
      w_->platform.files.erase(flag);
    }
  }

  // Runs cycles and returns the transcript, one line per element.
  std::vector<std::string> master_cycles(int n) {
    LogCapture log;
    for (int i = 0; i < n; ++i) master_cycle_once(w_->state);
    return lines(log.text());
  }
  std::vector<std::string> slave_cycles(int n) {
    LogCapture log;
    for (int i = 0; i < n; ++i) slave_cycle_once(w_->state);
    return lines(log.text());
  }

  // Runs `step` with the fake clocks `seconds_ago` seconds back.
  template <class Step>
  void at(int seconds_ago, Step step) {
    w_->platform.clock -= seconds_ago;
    step();
    w_->platform.clock += seconds_ago;
  }
  // Puts mac in the saving list as if its protection had started `seconds_ago` seconds back.
  void protect(const char* mac, int seconds_ago) {
    at(seconds_ago, [mac] { add_to_saving_list(mac); });
  }

  std::unique_ptr<World> w_;

 private:
  void start(const char* role) {
    reset_all();
    auto next = std::make_unique<World>();
    cfgtree_set_backend(&next->tree);
    set_platform(&next->platform);
    w_ = std::move(next);
    w_->state.exchanges = &w_->group;
    w_->platform.clock = kNow;
    w_->platform.fake_files = true;
    wlk_settings.ROLE = role;
    wlk_settings.LISTENTIMEOUT = 7;
    wlk_settings.RSSI_BOUND = 70;
    wlk_settings.SCRIPT = "/helper";

    StationLists& l = lists();
    l.assoc = {{kGone, "wifia0", 90}, {kKept, "wifig0", 45}};
    l.merged = {{kStale, "wifig0", 60}};
    l.better = {{kStale, "wifig0", 30, 1, 0}};
    l.saving_table = {{kStale, 0}};
    protect(kExpired, 600);
    protect(kProtected, 10);
    for (int i = 0; i < 4; ++i) at(30, [] { add_to_deauth_history(kWeak); });
    // The driver heard kRoamer twice and kStayer once (wifia0 is band 1).
    std::lock_guard<std::mutex> guard(wlk_lock);
    notify_queue_push({-40, mac_from_text(kRoamer), 1});
    notify_queue_push({-60, mac_from_text(kRoamer), 1});
    notify_queue_push({-43, mac_from_text(kStayer), 1});
  }
};

// --- master -----------------------------------------------------------------------------------

TEST_F(CycleTest, MasterGroupCycleRunsEveryStepInOrder) {
  start_master();
  const std::vector<std::string> expected = {
      "WLK_MasterListen 7",
      "spawn ACTION=assoclist INF=master",
      // Pruned: slave 1's radio is no station. Intake and sweep: kGone is dropped, kKept keeps
      // its place from the last cycle with its new rssi, kWeak is appended.
      "tree del /runtime/corvane/my_assoc_list/entry:2",
      "My assoclist:",
      "M=aa:aa:aa:aa:aa:01 B=wifig0 R=40",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80",
      // The slave count (1) read after the dump.
      "request_data_from_slaves 1",
      "spawn ACTION=maintain_slave",
      // The merged list rebuilt without kStale: own stations, then slave 1's (stored by the
      // request above), from its highest entry down.
      "prepare sending_back data",
      "Dump all mac list:",
      "aa:aa:aa:aa:aa:01",
      "aa:aa:aa:aa:aa:02",
      "bb:bb:bb:bb:bb:02",
      "bb:bb:bb:bb:bb:01",
      "WLK_SyncDataToSlaves",
      // The driver's reports folded in, then smoothed: (50 + 2 * 40) / 3 = 43 for kRoamer.
      "DPT=BB:BB:BB:BB:BB:01 R=-40 B=1",
      "DPT=BB:BB:BB:BB:BB:01 R=-60 B=1",
      "DPT=BB:BB:BB:BB:BB:02 R=-43 B=1",
      "All assoclist:",
      "M=aa:aa:aa:aa:aa:01 B=wifig0 R=40 myR=100",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80 myR=100",
      "M=bb:bb:bb:bb:bb:02 B=wifia0 R=48 myR=43",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=49 myR=43",
      "tree del /runtime/corvane/others_assoc",
      // Better candidates from the others_assoc just written, with margin 5: only kRoamer; the
      // better table without kStale.
      "choose_better",
      "tree del /runtime/corvane/better_assoc",
      "Better table:",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=43 F=1 T=0",
      "request_savingdata_from_slaves 1",
      "request_betterdata_from_slaves 1",
      "update better table",
      "Better table:",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=43 F=1 T=0",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=30 F=0 T=1",
      // The roam decision's list goes to the slaves before the dumps 3, 4, 5, 7, 6.
      "WLK_SyncBetterDataToSlaves 3 stations",
      "Protect list:",
      "M=ee:ee:ee:ee:ee:02 T=999990",
      // The saving table without kStale: slave 1's entry, then this access point's saving list
      // after expiry.
      "Protect table:",
      "M=bb:bb:bb:bb:bb:02 F=1",
      "M=ee:ee:ee:ee:ee:02 F=0",
      "Deauth history:",
      "M=aa:aa:aa:aa:aa:02 T=999970 C=4 F=0",
      "Better table:",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=43 F=1 T=0",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=30 F=0 T=1",
      "Deauth list:",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=threshold",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=BetterP.R.",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=BetterP.R.",
      // The run decision with mode 0: the master disconnects its own share only.
      "tree del /runtime/corvane/others_assoc/entry:2",
      "tree del /runtime/corvane/my_assoc_list/entry:2",
      "Corvane_process_run_decision: run command=wl -i wifia0 deauthenticate aa:aa:aa:aa:aa:02",
      "tree del /runtime/corvane/others_assoc/entry:3",
      "==group loop done==",
  };
  EXPECT_EQ(master_cycles(1), expected);
  EXPECT_EQ(w_->state.group_mode, 1);

  // others_assoc is deleted, then rewritten, before choose_better replaces better_assoc.
  const std::vector<std::string> writes = w_->tree.writes();
  const size_t del_others = position(writes, "del /runtime/corvane/others_assoc");
  const size_t save_others =
      position(writes, std::string("set /runtime/corvane/others_assoc/entry:1/mac ") + kKept);
  const size_t del_better = position(writes, "del /runtime/corvane/better_assoc");
  EXPECT_LT(del_others, save_others);
  EXPECT_LT(save_others, del_better);
  EXPECT_LT(del_better, writes.size());
  // The run decision's deauthentication ended kWeak's series after the dumps: now protected.
  EXPECT_EQ(find_in_saving_list(kWeak), 1);
  EXPECT_TRUE(lists().history.empty());
}

TEST_F(CycleTest, MasterPassesOnTheLatestSlaveCount) {
  // Four slaves registered, three left after the script's maintenance, two acknowledged the
  // merged list, one answered the saving request: each request goes to the count the step
  // before produced.
  start_master();
  w_->tree.put(kSlaveListCnt, "4");
  w_->platform.slave_count_after_maintenance = "3";
  w_->group.acks = 2;
  w_->group.saving_answers = 1;
  master_cycles(1);
  EXPECT_EQ(w_->group.calls, (std::vector<std::string>{
                                 "WLK_MasterListen 7",
                                 "request_data_from_slaves 4",
                                 "WLK_SyncDataToSlaves",
                                 "request_savingdata_from_slaves 2",
                                 "request_betterdata_from_slaves 1",
                                 "WLK_SyncBetterDataToSlaves 3 stations",
                             }));
}

TEST_F(CycleTest, MasterFailedCountGoesStandAloneFromThatPoint) {
  struct Case {
    const char* name;
    const char* slave_cnt;         // slave_list/cnt when the cycle starts ("": none yet)
    const char* cnt_after_script;  // left by the maintain_slave action; null: unchanged
    int acks, saving_answers;
    const char* line_before;  // the last line before the stand-alone rule
    bool clears;              // a test had passed earlier in the cycle
  };
  const Case cases[] = {
      {"no slave", "", nullptr, 1, 1, "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80", false},
      {"negative count", "-1", nullptr, 1, 1, "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80", false},
      {"none left after maintenance", "1", "0", 1, 1, "spawn ACTION=maintain_slave", true},
      {"no acknowledgement", "1", nullptr, 0, 1, "WLK_SyncDataToSlaves", true},
      {"no saving answer", "1", nullptr, 1, 0, "request_savingdata_from_slaves 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_master();
    w_->tree.put(kSlaveListCnt, c.slave_cnt);
    if (c.cnt_after_script != nullptr)
      w_->platform.slave_count_after_maintenance = c.cnt_after_script;
    w_->group.acks = c.acks;
    w_->group.saving_answers = c.saving_answers;

    const std::vector<std::string> transcript = master_cycles(1);
    const size_t alone = position(transcript, "apply stand alone rule");
    ASSERT_LT(alone, transcript.size());
    ASSERT_GT(alone, 0u);
    EXPECT_EQ(transcript[alone - 1], c.line_before);
    // kExpired has gone from the saving list; kWeak is disconnected on the master's own
    // interface (mode 0), which ends its series: it is protected after the cycle.
    std::vector<std::string> tail = {"apply stand alone rule"};
    if (c.clears) tail = concat(tail, kClearGroupTables);
    tail = concat(tail, {
                            "Protect list:",
                            "M=ee:ee:ee:ee:ee:02 T=999990",
                            "Deauth history:",
                            "M=aa:aa:aa:aa:aa:02 T=999970 C=4 F=0",
                            "Corvane_process_alone_roam: My Client=aa:aa:aa:aa:aa:02 rssi=-80 is "
                            "less than threshold=-70",
                            "Corvane_process_alone_roam: run command=wl -i wifia0 deauthenticate "
                            "aa:aa:aa:aa:aa:02",
                            "==alone loop done==",
                        });
    EXPECT_EQ(slice(transcript, alone), tail);
    EXPECT_EQ(find_in_saving_list(kWeak), 1);
    EXPECT_EQ(w_->state.group_mode, 0);
  }
}

TEST_F(CycleTest, MasterClearsGroupTablesOnlyWhenLeavingGroupMode) {
  // Without slaves: a listen window and the stand-alone rule every cycle, never a clean-up.
  start_master();
  w_->tree.put(kSlaveListCnt, "0");
  std::vector<std::string> transcript = master_cycles(3);
  EXPECT_EQ(count(transcript, "WLK_MasterListen 7"), 3u);
  EXPECT_EQ(count(transcript, "==alone loop done=="), 3u);
  EXPECT_EQ(occurrences(transcript, kClearGroupTables), 0u);

  // A slave joins: a group cycle. Then it stops acknowledging: one clean-up, which deletes the
  // slave list, so that the cycles after it find no slave and stay stand-alone without another.
  w_->group.slave_joins = true;
  transcript = master_cycles(1);
  EXPECT_EQ(count(transcript, "==group loop done=="), 1u);
  w_->group.acks = 0;
  transcript = master_cycles(1);
  EXPECT_EQ(occurrences(transcript, kClearGroupTables), 1u);
  transcript = master_cycles(2);
  EXPECT_EQ(occurrences(transcript, kClearGroupTables), 0u);
  EXPECT_EQ(count(transcript, "==alone loop done=="), 2u);
  EXPECT_EQ(count(transcript, "request_data_from_slaves 1"), 0u);

  // A later cycle that passes every test works with the group again.
  w_->group.slave_joins = true;
  w_->group.acks = 1;
  transcript = master_cycles(1);
  EXPECT_EQ(count(transcript, "==group loop done=="), 1u);
  EXPECT_EQ(w_->state.group_mode, 1);
}

// --- slave ------------------------------------------------------------------------------------

TEST_F(CycleTest, SlaveSearchesThenRunsAGroupCycleInOrder) {
  start_slave("slave");
  // 595 s old when the cycle starts, 602 s once the listen window has passed.
  protect("ee:ee:ee:ee:ee:03", 595);
  w_->group.master_sends = {true};
  const std::vector<std::string> expected = {
      "No connect to Master",
      "FindMaster",
      "spawn ACTION=assoclist INF=slave",
      "My assoclist:",
      "M=aa:aa:aa:aa:aa:01 B=wifig0 R=40",
      "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80",
      "WLK_SlaveListen 7",
      // The reports folded into the merged list the master sent in the window, then smoothed.
      "DPT=BB:BB:BB:BB:BB:01 R=-40 B=1",
      "DPT=BB:BB:BB:BB:BB:01 R=-60 B=1",
      "DPT=BB:BB:BB:BB:BB:02 R=-43 B=1",
      // choose_better.
      "tree del /runtime/corvane/better_assoc",
      "All assoclist:",
      "M=bb:bb:bb:bb:bb:02 B=wifia0 R=48 myR=43",
      "M=bb:bb:bb:bb:bb:01 B=wifia0 R=49 myR=43",
      // Expired before the window: kExpired is gone, ee:..:03 not yet.
      "Protect list:",
      "M=ee:ee:ee:ee:ee:02 T=999990",
      "M=ee:ee:ee:ee:ee:03 T=999405",
      "Deauth history:",
      "M=aa:aa:aa:aa:aa:02 T=999970 C=4 F=0",
      "==group loop done==",
  };
  EXPECT_EQ(slave_cycles(1), expected);
  EXPECT_EQ(master_alive_count, 3);
  EXPECT_EQ(w_->state.group_mode, 1);
  // others_assoc written after the smoothing, and read by choose_better: kRoamer only.
  EXPECT_EQ(w_->tree.value("/runtime/corvane/others_assoc/entry:2/rssi_my"), "43");
  EXPECT_EQ(w_->tree.value("/runtime/corvane/better_assoc/cnt"), "1");
  EXPECT_EQ(w_->tree.value("/runtime/corvane/better_assoc/entry:1/mac"), kRoamer);
}

TEST_F(CycleTest, SlaveKeepsTheMasterForThreeCyclesAfterItsLastPacket) {
  // The master answers the search, then falls silent: four group cycles, the search's included.
  // When its last packet arrives in the second cycle's window, three more follow that cycle.
  struct Case {
    const char* name;
    std::deque<bool> sends;
    int group_cycles;
  };
  const Case cases[] = {
      {"silent after the search", {}, 4},
      {"last packet in the second window", {false, true}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_slave("slave");
    w_->group.master_sends = c.sends;
    const std::vector<std::string> transcript = slave_cycles(c.group_cycles);
    EXPECT_EQ(count(transcript, "==group loop done=="), static_cast<size_t>(c.group_cycles));
    EXPECT_EQ(count(transcript, "FindMaster"), 1u);
    EXPECT_EQ(master_alive_count, 0);
  }

  // The next cycle searches again after one clean-up; nobody answers now, nor in the cycle after.
  w_->group.master_answers_search = false;
  const std::vector<std::string> transcript = slave_cycles(2);
  const std::vector<std::string> head = concat(concat({"No connect to Master"}, kClearGroupTables),
                                               {"FindMaster", "spawn ACTION=assoclist INF=slave"});
  EXPECT_EQ(slice(transcript, 0, head.size()), head);
  EXPECT_EQ(count(transcript, "No connect to Master"), 2u);
  EXPECT_EQ(occurrences(transcript, kClearGroupTables), 1u);
  EXPECT_EQ(count(transcript, "FindMaster"), 2u);
  EXPECT_EQ(count(transcript, "main: apply stand alone rule"), 2u);
  EXPECT_EQ(count(transcript, "WLK_SlaveListen 7"), 0u);
}

TEST_F(CycleTest, SlaveWithoutUplinkSleepsAndActsAloneInTheSameCycle) {
  start_slave("slave_ap");
  w_->group.master_sends = {true};
  slave_cycles(1);
  ASSERT_EQ(master_alive_count, 3);

  set_uplink(false);
  std::vector<std::string> transcript = slave_cycles(2);
  const std::vector<std::string> first_cycle = concat(
      concat({"no WAN"}, kClearGroupTables),
      {
          "sleep 7",
          "spawn ACTION=assoclist INF=slave_ap",
          "My assoclist:",
          "M=aa:aa:aa:aa:aa:01 B=wifig0 R=40",
          "M=aa:aa:aa:aa:aa:02 B=wifia0 R=80",
          "main: apply stand alone rule",
          "Protect list:",
          "M=ee:ee:ee:ee:ee:02 T=999990",
          "Deauth history:",
          "M=aa:aa:aa:aa:aa:02 T=999970 C=4 F=0",
          "Corvane_process_alone_roam: My Client=aa:aa:aa:aa:aa:02 rssi=-80 is less than "
          "threshold=-70",
          // Mode 2: the station's own interface.
          "Corvane_process_alone_roam: run command=wl -i wifia0 deauthenticate aa:aa:aa:aa:aa:02",
          "==alone loop done==",
      });
  EXPECT_EQ(slice(transcript, 0, first_cycle.size()), first_cycle);
  // The second cycle without uplink: no clean-up again, no search.
  EXPECT_EQ(occurrences(transcript, kClearGroupTables), 1u);
  EXPECT_EQ(count(transcript, "FindMaster"), 0u);
  EXPECT_EQ(count(transcript, "sleep 7"), 2u);
  EXPECT_EQ(w_->platform.slept, (std::vector<unsigned>{7, 7}));
  EXPECT_EQ(master_alive_count, 0);
  EXPECT_EQ(w_->state.group_mode, 0);

  // With the uplink back, the master is searched for again.
  set_uplink(true);
  transcript = slave_cycles(1);
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript[0], "No connect to Master");
  EXPECT_EQ(count(transcript, "==group loop done=="), 1u);
}

TEST_F(CycleTest, SlaveStandAloneModeFollowsTheRole) {
  // Mode 1 serves clients on the virtual interface "<band>.1", mode 2 on the band itself.
  const std::pair<const char*, const char*> cases[] = {
      {"slave", "wifia0.1"},
      {"SLAVE", "wifia0.1"},
      {"slave_ap", "wifia0"},
      {"Slave_AP", "wifia0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    start_slave(c.first);
    w_->group.master_answers_search = false;
    const std::string command = std::string("Corvane_process_alone_roam: run command=wl -i ") +
                                c.second + " deauthenticate " + kWeak;
    EXPECT_EQ(count(slave_cycles(1), command), 1u);
    // The deauthentication ended kWeak's series: protected after the cycle.
    EXPECT_EQ(find_in_saving_list(kWeak), 1);
  }
  EXPECT_EQ(slave_deauth_mode("slave"), 1);
  EXPECT_EQ(slave_deauth_mode("slave_ap"), 2);
}

// --- the real exchanges -----------------------------------------------------------------------

// The cycles with the real exchanges, on a fake network and a fake config tree.
class RealExchangesTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    wlk_settings.LISTENTIMEOUT = 3;
    wlk_settings.RSSI_BOUND = 70;
    wlk_settings.SCRIPT = "/helper";
    wlk_settings.INTERFACE = "br0";
    net_.net.fake_files = true;
    // The helper script reported one station, weaker than the threshold.
    tree_.set("/runtime/corvane/my_assoc_list/cnt", "1");
    tree_.set("/runtime/corvane/my_assoc_list/entry:1/mac", "aa:bb:cc:dd:ee:01");
    tree_.set("/runtime/corvane/my_assoc_list/entry:1/band", "wifia0");
    tree_.set("/runtime/corvane/my_assoc_list/entry:1/rssi", "80");
    endpoint_ = wlk_endpoint_create();
    ASSERT_TRUE(endpoint_);
    wlk_set_current_endpoint(endpoint_.get());
  }
  void TearDown() override {
    wlk_set_current_endpoint(nullptr);
    wlk_endpoint_destroy(std::move(endpoint_));
    reset_all();
  }

  // The peer answers each message it gets with the code mapped to it, at once and with the
  // message's sequence; a response that carries a list carries an empty one (its count 0). Every
  // send is noted with the timeout of the wait that follows it.
  void peer_answers(const MacBytes& mac, uint32_t address, uint16_t port,
                    std::map<uint8_t, uint8_t> answers) {
    net_.net.on_send = [this, mac, address, port, answers](const FakeNetPlatform::Sent& s) {
      sends_.push_back({s.bytes[kOffCode], net_.net.wait_calls});
      auto a = answers.find(s.bytes[kOffCode]);
      if (a == answers.end()) return;
      const uint8_t code = a->second;
      const bool carries_list = code == DATA_RESPONSE || code == CORVANE_SAVINGDATA_RESPONSE ||
                                code == BETTERDATA_RESPONSE;
      std::vector<uint8_t> attrs;
      if (carries_list) attrs = fake_wire_attrs({{kAttrEntryCnt, "0"}});
      net_.net.queue(fake_datagram(code, s.bytes[kOffSequence], mac, attrs), address, port);
    };
  }
  // "code/timeout" of every send, with the timeout of the first wait after it.
  std::vector<std::string> sends_with_waits() {
    std::vector<std::string> out;
    for (const auto& s : sends_) {
      const std::vector<int>& waits = net_.net.wait_timeouts;
      int timeout = static_cast<size_t>(s.second) < waits.size() ? waits[s.second] : -1;
      out.push_back(std::to_string(s.first) + "/" + std::to_string(timeout));
    }
    return out;
  }

  ScopedFakeNet net_;
  ScopedFakeCfgTree tree_;
  WlkEndpointPtr endpoint_;
  CycleState state_;
  std::vector<std::pair<uint8_t, int>> sends_;
};

constexpr MacBytes kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
constexpr uint32_t kPeerAddress = fake_ipv4(192, 0, 2, 11);
constexpr uint16_t kPeerPort = 40001;

TEST_F(RealExchangesTest, MasterGroupCycleWithOneAnsweringSlave) {
  wlk_settings.ROLE = "master";
  const std::string e = std::string(kSlaveListPrefix) + "1/";
  tree_.set(e + "mac", mac_to_text(kPeerMac));
  tree_.set(e + "ip", "192.0.2.11");
  tree_.set(e + "port", std::to_string(kPeerPort));
  tree_.set(e + "aging", "0");
  tree_.set(kSlaveListCnt, "1");
  peer_answers(kPeerMac, kPeerAddress, kPeerPort,
               {{DATA_REQUEST, DATA_RESPONSE},
                {DATA_SYN, DATA_SYN_ACK},
                {CORVANE_SAVINGDATA_REQUEST, CORVANE_SAVINGDATA_RESPONSE},
                {BETTERDATA_REQUEST, BETTERDATA_RESPONSE},
                {BETTERDATA_SYN, BETTERDATA_SYN_ACK}});
  LogCapture log;
  master_cycle_once(state_);
  std::string text = log.text();

  EXPECT_NE(text.find("==group loop done==\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("apply stand alone rule"), std::string::npos);
  EXPECT_EQ(state_.group_mode, 1);
  // A slave that has never answered is asked once with a wait of 1 second; having answered,
  // its requests wait 5 seconds, the two synchronisations 6; the deauth list (the weak station)
  // goes out last.
  EXPECT_EQ(sends_with_waits(), (std::vector<std::string>{"23/1", "25/6", "31/5", "27/5", "29/6"}));
  EXPECT_EQ(net_.net.spawned, (std::vector<std::vector<std::string>>{
                                  {"runlet", "/helper", "ACTION=assoclist", "INF=master"},
                                  {"runlet", "/helper", "ACTION=maintain_slave"}}));
  // The master's own weak station, deauthenticated on the master's own interface.
  EXPECT_EQ(net_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0 deauthenticate aa:bb:cc:dd:ee:01"});
}

TEST_F(RealExchangesTest, SlaveFindsItsMasterAndAnswersItInTheListenWindow) {
  wlk_settings.ROLE = "slave";
  net_.net.files.insert(platform_path(kUplinkFlagPath));
  peer_answers(kPeerMac, kPeerAddress, kPeerPort, {{MASTER_REQUEST, MASTER_RESPONSE}});
  net_.net.arrive_at(net_.net.clock + 1, fake_datagram(DATA_REQUEST, 7, kPeerMac), kPeerAddress,
                     kPeerPort);
  LogCapture log;
  slave_cycle_once(state_);
  std::string text = log.text();

  EXPECT_NE(text.find("Found Master!!\n"), std::string::npos) << text;
  EXPECT_NE(text.find("slave_cb: recv DATA_REQUEST\n"), std::string::npos);
  EXPECT_NE(text.find("==group loop done==\n"), std::string::npos);
  // One discovery request, then the answer to the master's request.
  ASSERT_EQ(net_.net.sent.size(), 2u);
  EXPECT_EQ(net_.net.sent[1].bytes[kOffCode], DATA_RESPONSE);
  EXPECT_EQ(net_.net.sent[1].address, kPeerAddress);
  EXPECT_EQ(master_alive_count, 3);
  EXPECT_EQ(state_.group_mode, 1);
  EXPECT_EQ(net_.net.spawned, (std::vector<std::vector<std::string>>{
                                  {"runlet", "/helper", "ACTION=assoclist", "INF=slave"}}));
  EXPECT_TRUE(net_.net.shell_commands.empty());
}

TEST_F(RealExchangesTest, MasterWithoutSlavesListensThenActsAlone) {
  wlk_settings.ROLE = "master";
  const int64_t start = net_.net.clock;
  LogCapture log;
  master_cycle_once(state_);
  std::string text = log.text();
  EXPECT_GE(net_.net.clock - start, 3);
  ASSERT_EQ(net_.net.spawned.size(), 1u);
  EXPECT_EQ(net_.net.spawned[0],
            (std::vector<std::string>{"runlet", "/helper", "ACTION=assoclist", "INF=master"}));
  EXPECT_EQ(net_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0 deauthenticate aa:bb:cc:dd:ee:01"});
  EXPECT_NE(text.find("apply stand alone rule\n"), std::string::npos);
  EXPECT_NE(text.find("==alone loop done==\n"), std::string::npos);
  EXPECT_EQ(state_.group_mode, 0);
}

TEST_F(RealExchangesTest, SlaveWithoutUplinkSleepsThenActsAlone) {
  wlk_settings.ROLE = "slave";
  LogCapture log;
  slave_cycle_once(state_);
  std::string text = log.text();
  EXPECT_EQ(net_.net.slept, std::vector<unsigned>{3});
  EXPECT_TRUE(net_.net.sent.empty());  // no master search without uplink
  EXPECT_EQ(net_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0.1 deauthenticate aa:bb:cc:dd:ee:01"});
  EXPECT_NE(text.find("no WAN\n"), std::string::npos);
  EXPECT_NE(text.find("main: apply stand alone rule\n"), std::string::npos);
}

}  // namespace
}  // namespace wlk
