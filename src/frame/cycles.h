// Start-up and the two role cycles.
//
// The cycles reach the operations of the other subsystems through CycleSteps, whose default
// implementation (real_cycle_steps) calls them directly. Tests derive from CycleSteps to see the
// order of the steps and to choose the results the branches depend on (slave counts, the master's
// presence), without a group on the network.
#pragma once

#include "protocol/endpoint.h"

#include <string>

namespace wlk {

// Runs start-up and then the cycle of the configured role. Returns 0 on the two orderly ends
// (unknown role, no endpoint); every other end is an exit of a step or a signal.
int wavelark_main(int argc, char** argv);

// The operations one cycle is made of, named after the operations they run. Every method of the
// default implementation forwards to the operation of the same name with the arguments the cycle
// uses: the handler (master_cb or slave_cb) is chosen by the listen and exchange steps.
class CycleSteps {
 public:
  virtual ~CycleSteps() = default;

  // Group exchanges.
  virtual int WLK_MasterListen(WlkEndpoint* endpoint, int window);
  virtual int get_slave_count_init();
  virtual void request_data_from_slaves(int n);
  virtual int get_slave_count();
  // WLK_SyncDataToSlaves with the merged list, master_cb, no argument and a wait of 6 seconds.
  virtual int WLK_SyncDataToSlaves(WlkEndpoint* endpoint);
  virtual int request_savingdata_from_slaves(int n);
  virtual void request_betterdata_from_slaves(int n);
  virtual void FindMaster();
  virtual int WLK_SlaveListen(WlkEndpoint* endpoint, int window);

  // Helper script and the intake of this access point's stations.
  virtual void run_script(const char* action, const char* argument);
  virtual void prune_my_assoc_list();
  virtual void add_assoc_data();
  virtual void assoc_list_sweep();

  // Merged list, driver reports and the better table.
  virtual void free_merged_list();
  virtual void Corvane_process_prepare_sendingdata();
  virtual void Corvane_process_create_all_mac_list();
  virtual void NotifyProcessHandler();
  virtual void smooth_merged_rssi();
  virtual int cfgtree_del(const char* path);
  virtual void Corvane_process_save_others_assoc();
  virtual void free_better_table();
  virtual int choose_better(int margin);
  virtual void Corvane_process_create_better_table();
  virtual void Corvane_process_update_better_table();

  // Protection and decisions.
  virtual void free_saving_table();
  virtual void saving_list_expire();
  virtual void saving_list_to_table();
  virtual void Corvane_process_roam_decision();
  virtual void Corvane_process_run_decision(int mode);
  virtual void Corvane_process_alone_roam(int mode);
  virtual void deauth_history_expire();
  virtual void Corvane_process_clear_group_tables();
  virtual void Corvane_process_dump_table(unsigned selector);
};

// The steps that run the real operations.
CycleSteps& real_cycle_steps();

// What the cycle loop carries from one cycle to the next.
struct CycleState {
  WlkEndpoint* endpoint = nullptr;
  // 1 while the previous cycle ran with the group: leaving group mode clears the group tables.
  int group_mode = 0;
  CycleSteps* steps = &real_cycle_steps();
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
