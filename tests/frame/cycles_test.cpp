/*
 * Tests of the master and slave cycles. RecordingSteps turns every step into a line in the comm
 * log, so one LogCapture holds the steps and the cycle's own log lines in the order they happened.
 * The tests then compare that order, or count lines. Scripted fields pick the branches: slave
 * counts, acknowledgements, saving answers and whether a master answers. CyclesTest runs on a
 * ScopedFakePlatform whose file set decides the uplink. RealStepsTest runs the real steps on a
 * fake network and config tree, with a peer that answers each sent code. Several tests follow
 * state that outlives a cycle: CycleState::group_mode and the process-wide master_alive_count.
 */
#include "frame/cycles.h"

#include "cfgtree/subtree.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_net.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/settings.h"
#include "protocol/exchange.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wlk {
namespace {

// Steps that write their own name (and arguments) to the comm log, so that one captured log
// shows the steps and the cycle's own lines in the order they happened. The results the branches
// depend on are scripted.
class RecordingSteps : public CycleSteps {
 public:
  // Results of get_slave_count_init, get_slave_count, WLK_SyncDataToSlaves and
  // request_savingdata_from_slaves. All default to 2, so a default master cycle passes every group
  // test. In the tests, 0 or a negative value sends the cycle to the stand-alone rule.
  int slave_count_init = 2;
  int slave_count = 2;
  int sync_acks = 2;
  int saving_answers = 2;
  // Slave side: whether the master answers the search, and whether it sends a packet in each
  // following listen window (taken from the front; silent when empty).
  bool master_answers_search = true;
  // An entry of true sets master_alive_count to 4, as a packet from the master would.
  std::deque<bool> master_sends;

  // Returns 0 through step; the logged window is wlk_settings.LISTENTIMEOUT, which is 7 in
  // CyclesTest.
  int WLK_MasterListen(WlkEndpoint*, int window) override {
    return step("WLK_MasterListen", window);
  }
  int get_slave_count_init() override {
    step("get_slave_count_init");
    return slave_count_init;
  }
  void request_data_from_slaves(int n) override { step("request_data_from_slaves", n); }
  int get_slave_count() override {
    step("get_slave_count");
    return slave_count;
  }
  int WLK_SyncDataToSlaves(WlkEndpoint*) override {
    step("WLK_SyncDataToSlaves");
    return sync_acks;
  }
  int request_savingdata_from_slaves(int n) override {
    step("request_savingdata_from_slaves", n);
    return saving_answers;
  }
  void request_betterdata_from_slaves(int n) override { step("request_betterdata_from_slaves", n); }
  void FindMaster() override {
    step("FindMaster");
    // Sets master_alive_count only when the search is scripted to succeed. Otherwise a count of 0
    // stays 0 and the slave cycle goes stand-alone.
    if (master_answers_search) master_alive_count = 4;
  }
  int WLK_SlaveListen(WlkEndpoint*, int window) override {
    step("WLK_SlaveListen", window);
    // Reads the front and pops it as separate steps, so an empty deque counts as silence and is
    // never popped.
    bool sends = !master_sends.empty() && master_sends.front();
    if (!master_sends.empty()) master_sends.pop_front();
    if (sends) master_alive_count = 4;
    return 0;
  }
  // Logs both strings as given, so an empty argument leaves a trailing space, as in "run_script
  // maintain_slave_list ".
  void run_script(const char* action, const char* argument) override {
    wlk_comm_log("run_script %s %s\n", action, argument);
  }
  void prune_my_assoc_list() override { step("prune_my_assoc_list"); }
  void add_assoc_data() override { step("add_assoc_data"); }
  void assoc_list_sweep() override { step("assoc_list_sweep"); }
  void free_merged_list() override { step("free_merged_list"); }
  void Corvane_process_prepare_sendingdata() override { step("prepare_sendingdata"); }
  void Corvane_process_create_all_mac_list() override { step("create_all_mac_list"); }
  void NotifyProcessHandler() override { step("NotifyProcessHandler"); }
  void smooth_merged_rssi() override { step("smooth_merged_rssi"); }
  // Logs the path itself, because step only takes a number; always reports success.
  int cfgtree_del(const char* path) override {
    wlk_comm_log("cfgtree_del %s\n", path);
    return 0;
  }
  void Corvane_process_save_others_assoc() override { step("save_others_assoc"); }
  void free_better_table() override { step("free_better_table"); }
  // Always returns 0, the value step gives back.
  int choose_better(int margin) override { return step("choose_better", margin); }
  void Corvane_process_create_better_table() override { step("create_better_table"); }
  void Corvane_process_update_better_table() override { step("update_better_table"); }
  void free_saving_table() override { step("free_saving_table"); }
  void saving_list_expire() override { step("saving_list_expire"); }
  void saving_list_to_table() override { step("saving_list_to_table"); }
  void Corvane_process_roam_decision() override { step("roam_decision"); }
  void Corvane_process_run_decision(int mode) override { step("run_decision", mode); }
  void Corvane_process_alone_roam(int mode) override { step("alone_roam", mode); }
  void deauth_history_expire() override { step("deauth_history_expire"); }
  void Corvane_process_clear_group_tables() override { step("clear_group_tables"); }
  // Logs the selector as a number, giving lines such as "dump 7".
  void Corvane_process_dump_table(unsigned selector) override {
    step("dump", static_cast<int>(selector));
  }

 private:
  // Both overloads return 0, so a step with a result can simply return step(...).
  int step(const char* name) {
    wlk_comm_log("%s\n", name);
    return 0;
  }
  int step(const char* name, int value) {
    wlk_comm_log("%s %d\n", name, value);
    return 0;
  }
};

// getline drops the piece after the last newline, so text ending in "\n" adds no empty element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts lines that match exactly; a prefix or a substring does not count.
size_t count(const std::vector<std::string>& trace, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : trace) n += (l == line);
  return n;
}

class CyclesTest : public testing::Test {
 protected:
  // master_alive_count is process-wide and outlives a test, so it is zeroed here. fake_files makes
  // file_exists answer from the fake set, which starts empty, so the uplink is down until
  // set_uplink(true).
  void SetUp() override {
    settings_reset();
    wlk_settings.LISTENTIMEOUT = 7;
    wlk_settings.ROLE = "master";
    master_alive_count = 0;
    state_.steps = &steps_;
    platform_.fake.fake_files = true;
  }
  // Resets the globals a second time so that later tests do not see this test's role or counter.
  void TearDown() override {
    master_alive_count = 0;
    settings_reset();
  }

  // Runs cycles and returns what they logged, one line per element.
  std::vector<std::string> master_cycles(int n) {
    // A fresh capture for each call means the returned trace holds only these n cycles; text()
    // ends the capture before the destructor runs.
    LogCapture log;
    for (int i = 0; i < n; ++i) master_cycle_once(state_);
    return lines(log.text());
  }
  std::vector<std::string> slave_cycles(int n) {
    LogCapture log;
    for (int i = 0; i < n; ++i) slave_cycle_once(state_);
    return lines(log.text());
  }
  // The uplink is the presence of platform_path(kUplinkFlagPath) in the fake file set.
  void set_uplink(bool up) {
    std::string flag = platform_path(kUplinkFlagPath);
    if (up) {
      platform_.fake.files.insert(flag);
    } else {
      platform_.fake.files.erase(flag);
    }
  }

  // Declared first, so the fake platform is installed before the steps and state exist and is
  // removed last.
  ScopedFakePlatform platform_;
  RecordingSteps steps_;
  CycleState state_;
};

// The lines every master cycle begins with, up to and including the first slave count.
const std::vector<std::string> kMasterHead = {
    "WLK_MasterListen 7",   "run_script create_assoclist master",
    "prune_my_assoc_list",  "add_assoc_data",
    "assoc_list_sweep",     "dump 0",
    "get_slave_count_init",
};

TEST_F(CyclesTest, MasterGroupCycleRunsEveryStepInOrder) {
  std::vector<std::string> expected = kMasterHead;
  // Lines without a step name, such as "prepare sending_back data", "update better table", the
  // bare "choose_better" and "==group loop done==", come from the cycle's own log. Their position
  // shows where the cycle logs between its steps.
  const std::vector<std::string> rest = {
      "request_data_from_slaves 2",
      "run_script maintain_slave_list ",
      "get_slave_count",
      "prepare sending_back data",
      "free_merged_list",
      "prepare_sendingdata",
      "create_all_mac_list",
      "WLK_SyncDataToSlaves",
      "NotifyProcessHandler",
      "smooth_merged_rssi",
      "dump 1",
      "cfgtree_del /runtime/corvane/others_assoc",
      "save_others_assoc",
      "free_better_table",
      "choose_better",
      "choose_better 5",
      "create_better_table",
      "dump 7",
      "free_saving_table",
      "request_savingdata_from_slaves 2",
      "saving_list_expire",
      "saving_list_to_table",
      "request_betterdata_from_slaves 2",
      "update better table",
      "update_better_table",
      "dump 7",
      "roam_decision",
      "dump 3",
      "dump 4",
      "dump 5",
      "dump 7",
      "dump 6",
      "run_decision 0",
      "deauth_history_expire",
      "==group loop done==",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(master_cycles(1), expected);
  // A cycle that passes every test leaves the state in group mode.
  EXPECT_EQ(state_.group_mode, 1);
}

TEST_F(CyclesTest, MasterSlaveCountsPassedOnAreTheLatest) {
  // Three slaves registered, two left after the script's maintenance, one answered the saving
  // request: each later request is made for the count the step before produced.
  steps_.slave_count_init = 3;
  steps_.slave_count = 2;
  steps_.sync_acks = 2;
  steps_.saving_answers = 1;
  std::vector<std::string> trace = master_cycles(1);
  // Worked trace: init 3 gives "request_data_from_slaves 3"; get_slave_count 2 gives the saving
  // request for 2; one saving answer gives the better-data request for 1.
  EXPECT_EQ(count(trace, "request_data_from_slaves 3"), 1u);
  EXPECT_EQ(count(trace, "request_savingdata_from_slaves 2"), 1u);
  EXPECT_EQ(count(trace, "request_betterdata_from_slaves 1"), 1u);
}

const std::vector<std::string> kMasterAlone = {
    "saving_list_expire",  "dump 3", "dump 5", "alone_roam 0", "deauth_history_expire",
    "==alone loop done==",
};

TEST_F(CyclesTest, MasterFailedTestGoesStandAloneFromThatPoint) {
  struct Case {
    const char* name;
    int init, count, acks, answers;
    const char* last_group_step;  // the step whose count failed
    bool was_group;               // an earlier test had passed in this cycle
  };
  // was_group is true when the init count passed. Cases that fail after that expect exactly one
  // clear_group_tables before the stand-alone lines.
  const Case cases[] = {
      {"no slave", 0, 2, 2, 2, "get_slave_count_init", false},
      {"negative count", -1, 2, 2, 2, "get_slave_count_init", false},
      {"none left after maintenance", 2, 0, 2, 2, "get_slave_count", true},
      {"no acknowledgement", 2, 2, 0, 2, "WLK_SyncDataToSlaves", true},
      {"no saving answer", 2, 2, 2, 0, "request_savingdata_from_slaves 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so group mode can only come from this case's own cycle.
    state_.group_mode = 0;
    steps_.slave_count_init = c.init;
    steps_.slave_count = c.count;
    steps_.sync_acks = c.acks;
    steps_.saving_answers = c.answers;
    std::vector<std::string> trace = master_cycles(1);
    std::vector<std::string> tail = {c.last_group_step, "apply stand alone rule"};
    if (c.was_group) tail.push_back("clear_group_tables");
    tail.insert(tail.end(), kMasterAlone.begin(), kMasterAlone.end());
    // Checked first so that subtracting tail.size() from end() stays within the vector.
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(trace.end() - static_cast<long>(tail.size()), trace.end()),
              tail);
    EXPECT_EQ(state_.group_mode, 0);
  }
}

TEST_F(CyclesTest, MasterClearsGroupTablesOnlyWhenLeavingGroupMode) {
  // Without slaves: a listen phase and the stand-alone rule every cycle, never a clean-up.
  steps_.slave_count_init = 0;
  std::vector<std::string> trace = master_cycles(3);
  EXPECT_EQ(count(trace, "WLK_MasterListen 7"), 3u);
  EXPECT_EQ(count(trace, "==alone loop done=="), 3u);
  EXPECT_EQ(count(trace, "clear_group_tables"), 0u);

  // A group cycle, then the slaves stop acknowledging and their entries are gone afterwards
  // (the clean-up deletes the slave list): one clean-up, then stand-alone cycles.
  steps_.slave_count_init = 2;
  trace = master_cycles(1);
  EXPECT_EQ(count(trace, "==group loop done=="), 1u);
  // The previous cycle left group_mode at 1, so this failing cycle is the one that clears the
  // group tables.
  steps_.sync_acks = 0;
  trace = master_cycles(1);
  EXPECT_EQ(count(trace, "clear_group_tables"), 1u);
  // group_mode is already 0 here, so the stand-alone cycles clear nothing.
  steps_.slave_count_init = 0;
  trace = master_cycles(2);
  EXPECT_EQ(count(trace, "clear_group_tables"), 0u);
  EXPECT_EQ(count(trace, "==alone loop done=="), 2u);
  // A later cycle that passes every test works with the group again.
  steps_.slave_count_init = 2;
  steps_.sync_acks = 2;
  trace = master_cycles(1);
  EXPECT_EQ(count(trace, "==group loop done=="), 1u);
  EXPECT_EQ(state_.group_mode, 1);
}

TEST_F(CyclesTest, SlaveSearchesThenRunsGroupCyclesInOrder) {
  // master_alive_count starts at 0, so the cycle first reports no master and searches. The search
  // sets 4, the listen window sets 4 again, and the cycle ends at 3.
  wlk_settings.ROLE = "slave";
  set_uplink(true);
  steps_.master_sends = {true};
  const std::vector<std::string> expected = {
      "No connect to Master",
      "FindMaster",
      "run_script create_assoclist slave",
      "add_assoc_data",
      "assoc_list_sweep",
      "dump 0",
      "saving_list_expire",
      "WLK_SlaveListen 7",
      "NotifyProcessHandler",
      "smooth_merged_rssi",
      "save_others_assoc",
      "choose_better 5",
      "dump 1",
      "dump 3",
      "dump 5",
      "==group loop done==",
  };
  EXPECT_EQ(slave_cycles(1), expected);
  EXPECT_EQ(master_alive_count, 3);
  EXPECT_EQ(state_.group_mode, 1);
}

TEST_F(CyclesTest, SlaveKeepsTheMasterForThreeSilentCycles) {
  wlk_settings.ROLE = "slave";
  set_uplink(true);
  // The master answers the search and then falls silent: four group cycles, the search's
  // included. When its last packet arrives in the listen window of the second cycle, three more
  // group cycles follow that one.
  struct Case {
    std::deque<bool> sends;
    size_t group_cycles;
  };
  // Worked count: with {} the search sets 4 and four cycles bring it to 3, 2, 1 and 0. With
  // {false, true}, cycle 2 resets it to 4 before ending at 3, so cycles 3 to 5 reach 0, giving
  // five group cycles.
  for (const Case& c : {Case{{}, 4}, Case{{false, true}, 5}}) {
    master_alive_count = 0;
    steps_.master_sends = c.sends;
    std::vector<std::string> trace = slave_cycles(static_cast<int>(c.group_cycles));
    EXPECT_EQ(count(trace, "==group loop done=="), c.group_cycles);
    EXPECT_EQ(count(trace, "FindMaster"), 1u);
    EXPECT_EQ(master_alive_count, 0);
  }

  // The cycle after them searches again, clearing the group data once; nobody answers now.
  steps_.master_answers_search = false;
  std::vector<std::string> trace = slave_cycles(2);
  EXPECT_EQ(count(trace, "No connect to Master"), 2u);
  EXPECT_EQ(count(trace, "clear_group_tables"), 1u);
  EXPECT_EQ(count(trace, "FindMaster"), 2u);
  EXPECT_EQ(count(trace, "main: apply stand alone rule"), 2u);
  EXPECT_EQ(count(trace, "WLK_SlaveListen 7"), 0u);
  EXPECT_EQ(trace[1], "clear_group_tables");
  EXPECT_EQ(trace[2], "FindMaster");
}

TEST_F(CyclesTest, SlaveWithoutUplinkSleepsAndActsAloneInTheSameCycle) {
  wlk_settings.ROLE = "slave_ap";
  set_uplink(true);
  steps_.master_sends = {true};
  // A group cycle first, so that losing the uplink has group state to clear.
  slave_cycles(1);
  ASSERT_EQ(master_alive_count, 3);

  set_uplink(false);
  // Both cycles without uplink sleep for LISTENTIMEOUT (the 7, 7 below) and then act alone; the
  // first also drops master_alive_count to 0 and clears the group tables.
  std::vector<std::string> trace = slave_cycles(2);
  const std::vector<std::string> first_cycle = {
      "no WAN",
      "clear_group_tables",
      "run_script create_assoclist slave_ap",
      "add_assoc_data",
      "assoc_list_sweep",
      "dump 0",
      "saving_list_expire",
      "main: apply stand alone rule",
      "dump 3",
      "dump 5",
      "alone_roam 2",
      "deauth_history_expire",
      "==alone loop done==",
  };
  ASSERT_GE(trace.size(), first_cycle.size());
  // The first 13 lines are exactly first_cycle, which has 13 entries.
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 13), first_cycle);
  // The second cycle without uplink: no clean-up again, no search.
  EXPECT_EQ(count(trace, "clear_group_tables"), 1u);
  EXPECT_EQ(count(trace, "FindMaster"), 0u);
  EXPECT_EQ(platform_.fake.slept, (std::vector<unsigned>{7, 7}));
  EXPECT_EQ(master_alive_count, 0);
  EXPECT_EQ(state_.group_mode, 0);

  // With the uplink back, the master is searched for again.
  set_uplink(true);
  trace = slave_cycles(1);
  EXPECT_EQ(trace[0], "No connect to Master");
  EXPECT_EQ(count(trace, "==group loop done=="), 1u);
}

TEST_F(CyclesTest, StandAloneModeFollowsTheRole) {
  set_uplink(true);
  steps_.master_answers_search = false;
  // Upper- and mixed-case roles pick the same mode, so the role comparison ignores case here.
  const std::pair<const char*, const char*> cases[] = {
      {"slave", "alone_roam 1"},
      {"SLAVE", "alone_roam 1"},
      {"slave_ap", "alone_roam 2"},
      {"Slave_AP", "alone_roam 2"},
  };
  // state_ carries over between cases; no search succeeds, so every case stays stand-alone.
  for (const auto& c : cases) {
    wlk_settings.ROLE = c.first;
    EXPECT_EQ(count(slave_cycles(1), c.second), 1u) << c.first;
  }
  EXPECT_EQ(slave_deauth_mode("slave"), 1);
  EXPECT_EQ(slave_deauth_mode("slave_ap"), 2);
}

// The real steps, on a fake network and a fake config tree: what an access point without a
// group does in one cycle.
class RealStepsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clears the process-wide protocol state so that lists and the endpoint from earlier tests do
    // not leak in. The station's rssi of 80 against RSSI_BOUND 70 makes the stand-alone rule
    // deauthenticate it.
    fake_protocol_reset();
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
    // Made current so that the real steps send and receive through this endpoint on the fake
    // network.
    wlk_set_current_endpoint(endpoint_.get());
    state_.endpoint = endpoint_.get();
  }
  void TearDown() override {
    wlk_endpoint_destroy(std::move(endpoint_));
    endpoint_reset();
    lists_reset();
    master_alive_count = 0;
    settings_reset();
  }

  // The peer answers each message it gets with the code mapped to it, at once and with the
  // message's sequence; every send is noted with the timeout of the wait that follows it.
  void peer_answers(const MacBytes& mac, uint32_t address, uint16_t port,
                    std::map<uint8_t, uint8_t> answers) {
    // Captured by value, so the hook does not depend on the caller's arguments. wait_calls at send
    // time is the index in wait_timeouts of the next wait. Codes without an entry in answers get
    // no reply.
    net_.net.on_send = [this, mac, address, port, answers](const FakeNetPlatform::Sent& s) {
      sends_.push_back({s.bytes[kOffCode], net_.net.wait_calls});
      auto a = answers.find(s.bytes[kOffCode]);
      if (a == answers.end()) return;
      net_.net.queue(fake_datagram(a->second, s.bytes[kOffSequence], mac), address, port);
    };
  }
  // "code/timeout" of every send, with the timeout of the first wait after it.
  std::vector<std::string> sends_with_waits() {
    std::vector<std::string> out;
    for (const auto& s : sends_) {
      const std::vector<int>& waits = net_.net.wait_timeouts;
      // -1 marks a send that no wait followed.
      int timeout = static_cast<size_t>(s.second) < waits.size() ? waits[s.second] : -1;
      out.push_back(std::to_string(s.first) + "/" + std::to_string(timeout));
    }
    return out;
  }

  ScopedFakeNet net_;
  ScopedFakeCfgTree tree_;
  // Destroyed explicitly in TearDown, while the fake network and tree still exist.
  WlkEndpointPtr endpoint_;
  CycleState state_;
  std::vector<std::pair<uint8_t, int>> sends_;
};

constexpr MacBytes kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
constexpr uint32_t kPeerAddress = fake_ipv4(192, 0, 2, 11);
constexpr uint16_t kPeerPort = 40001;

TEST_F(RealStepsTest, MasterGroupCycleWithOneAnsweringSlave) {
  wlk_settings.ROLE = "master";
  // One registered slave, entry 1 under the slave list prefix, pointing at the peer's address and
  // port; cnt makes the count 1.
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
  // Requests wait 5 seconds for their answer, the two synchronisations 6.
  EXPECT_EQ(sends_with_waits(), (std::vector<std::string>{"23/5", "25/6", "31/5", "27/5", "29/6"}));
  EXPECT_EQ(net_.net.spawned, (std::vector<std::vector<std::string>>{
                                  {"runlet", "/helper", "ACTION=assoclist", "INF=master"},
                                  {"runlet", "/helper", "ACTION=maintain_slave"}}));
  // The master's own weak station, deauthenticated on the master's own interface.
  EXPECT_EQ(net_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0 deauthenticate aa:bb:cc:dd:ee:01"});
}

TEST_F(RealStepsTest, SlaveFindsItsMasterAndAnswersItInTheListenWindow) {
  wlk_settings.ROLE = "slave";
  net_.net.files.insert(platform_path(kUplinkFlagPath));
  peer_answers(kPeerMac, kPeerAddress, kPeerPort, {{MASTER_REQUEST, MASTER_RESPONSE}});
  // The master's request is scripted one second later, inside the 3-second window. wait_readable
  // moves the clock to it and delivers it, and the slave callback answers.
  net_.net.arrive_at(net_.net.clock + 1, fake_datagram(DATA_REQUEST, 7, kPeerMac), kPeerAddress,
                     kPeerPort);
  LogCapture log;
  slave_cycle_once(state_);
  std::string text = log.text();

  EXPECT_NE(text.find("Found Master!!\n"), std::string::npos) << text;
  EXPECT_NE(text.find("slave_cb: recv DATA_REQUEST\n"), std::string::npos);
  EXPECT_NE(text.find("==group loop done==\n"), std::string::npos);
  // One discovery request, then the answer to the master's request; the window lasted 3 seconds.
  ASSERT_EQ(net_.net.sent.size(), 2u);
  EXPECT_EQ(net_.net.sent[1].bytes[kOffCode], DATA_RESPONSE);
  EXPECT_EQ(net_.net.sent[1].address, kPeerAddress);
  // The listen packet set the counter to 4, and the end of the cycle leaves 3.
  EXPECT_EQ(master_alive_count, 3);
  EXPECT_EQ(state_.group_mode, 1);
  EXPECT_EQ(net_.net.spawned, (std::vector<std::vector<std::string>>{
                                  {"runlet", "/helper", "ACTION=assoclist", "INF=slave"}}));
  EXPECT_TRUE(net_.net.shell_commands.empty());
}

TEST_F(RealStepsTest, MasterWithoutSlavesListensThenActsAlone) {
  wlk_settings.ROLE = "master";
  const int64_t start = net_.net.clock;
  LogCapture log;
  master_cycle_once(state_);
  std::string text = log.text();
  // No slave answers, so the listen waits run their whole timeout and the clock advances by at
  // least LISTENTIMEOUT.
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

TEST_F(RealStepsTest, SlaveWithoutUplinkSleepsThenActsAlone) {
  wlk_settings.ROLE = "slave";
  LogCapture log;
  slave_cycle_once(state_);
  std::string text = log.text();
  // Without the uplink flag, the slave sleeps for LISTENTIMEOUT instead of searching.
  EXPECT_EQ(net_.net.slept, std::vector<unsigned>{3});
  EXPECT_TRUE(net_.net.sent.empty());  // no master search without uplink
  // A slave deauthenticates on wifia0.1, whereas the master above uses wifia0.
  EXPECT_EQ(net_.net.shell_commands,
            std::vector<std::string>{"wl -i wifia0.1 deauthenticate aa:bb:cc:dd:ee:01"});
  EXPECT_NE(text.find("no WAN\n"), std::string::npos);
  EXPECT_NE(text.find("main: apply stand alone rule\n"), std::string::npos);
}

}  // namespace
}  // namespace wlk
