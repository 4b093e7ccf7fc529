// Start-up and the two role cycles: the order of the steps and the conditions between them.
//
// The cycles reach the group on the network through GroupExchanges, whose default implementation
// (real_group_exchanges) runs the protocol's exchanges on the current endpoint. These are the
// calls whose results decide the cycle's branches (how many slaves acknowledged or answered,
// whether the master is present). Tests script them and observe every other step through the
// fakes of the platform, the config tree and the logs.
#pragma once

#include <string>

namespace wlk {

// Runs start-up and then the cycle of the configured role. Returns 0 on the two orderly ends
// (unknown role, no endpoint); every other end is an exit of a step or a signal.
int wavelark_main(int argc, char** argv);

class GroupExchanges {
 public:
  virtual ~GroupExchanges() = default;

  // Master: the listen window with master_cb; the per-slave requests and the synchronisations,
  // each with the results the cycle tests.
  virtual void WLK_MasterListen(int window);
  virtual void request_data_from_slaves(int n);
  // Number of slaves that acknowledged the merged list.
  virtual int WLK_SyncDataToSlaves();
  // n less the slaves that never answered.
  virtual int request_savingdata_from_slaves(int n);
  virtual void request_betterdata_from_slaves(int n);
  virtual void WLK_SyncBetterDataToSlaves();

  // Slave: the search for the master and the listen window with slave_cb; both may set
  // master_alive_count.
  virtual void FindMaster();
  virtual void WLK_SlaveListen(int window);
};

// The exchanges that run the real protocol.
GroupExchanges& real_group_exchanges();

// What the cycle loop carries from one cycle to the next.
struct CycleState {
  // 1 while the previous cycle ran with the group: leaving group mode clears the group tables.
  int group_mode = 0;
  GroupExchanges* exchanges = &real_group_exchanges();
};

// One pass of each role's cycle; the loops below are these in a plain for(;;).
void master_cycle_once(CycleState& state);
void slave_cycle_once(CycleState& state);
[[noreturn]] void master_loop(CycleState& state);
[[noreturn]] void slave_loop(CycleState& state);

// The mode the stand-alone rule and the run decision get for a slave role: 1 for "slave", 2 for
// any other slave role (compared without regard to case).
int slave_deauth_mode(const std::string& role);

}  // namespace wlk
