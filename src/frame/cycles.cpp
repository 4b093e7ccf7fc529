// Start-up and the role cycles: the order of the steps and the conditions between them. Every step
// is an operation of another module; a failed step reports itself and the cycle goes on, except
// where a slave count sends the master to its stand-alone branch.
#include "frame/cycles.h"

#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "decide/decide.h"
#include "events/notify.h"
#include "events/shared.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "frame/script.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/exchange.h"
#include "protocol/records.h"
#include "stations/intake.h"
#include "stations/lists.h"

#include <cstdio>
#include <cstdlib>

namespace wlk {

// --- the real steps -------------------------------------------------------------------------

int CycleSteps::WLK_MasterListen(WlkEndpoint* endpoint, int window) {
  return wlk::WLK_MasterListen(endpoint, 0, master_cb, window, nullptr);
}
int CycleSteps::get_slave_count_init() { return wlk::get_slave_count_init(); }
void CycleSteps::request_data_from_slaves(int n) { wlk::request_data_from_slaves(n); }
int CycleSteps::get_slave_count() { return wlk::get_slave_count(); }
int CycleSteps::WLK_SyncDataToSlaves(WlkEndpoint* endpoint) {
  return wlk::WLK_SyncDataToSlaves(endpoint, lists().merged, master_cb, nullptr, 6);
}
int CycleSteps::request_savingdata_from_slaves(int n) {
  return wlk::request_savingdata_from_slaves(n);
}
void CycleSteps::request_betterdata_from_slaves(int n) { wlk::request_betterdata_from_slaves(n); }
void CycleSteps::FindMaster() { wlk::FindMaster(); }
int CycleSteps::WLK_SlaveListen(WlkEndpoint* endpoint, int window) {
  return wlk::WLK_SlaveListen(endpoint, 0, slave_cb, window, nullptr);
}

void CycleSteps::run_script(const char* action, const char* argument) {
  wlk::run_script(action, argument);
}
void CycleSteps::prune_my_assoc_list() { wlk::prune_my_assoc_list(); }
void CycleSteps::add_assoc_data() { wlk::add_assoc_data(); }
void CycleSteps::assoc_list_sweep() { wlk::assoc_list_sweep(); }

void CycleSteps::free_merged_list() { wlk::free_merged_list(); }
void CycleSteps::Corvane_process_prepare_sendingdata() {
  wlk::Corvane_process_prepare_sendingdata();
}
void CycleSteps::Corvane_process_create_all_mac_list() {
  wlk::Corvane_process_create_all_mac_list();
}
void CycleSteps::NotifyProcessHandler() { wlk::NotifyProcessHandler(); }
void CycleSteps::smooth_merged_rssi() { wlk::smooth_merged_rssi(); }
int CycleSteps::cfgtree_del(const char* path) { return wlk::cfgtree_del(nullptr, 0, path); }
void CycleSteps::Corvane_process_save_others_assoc() { wlk::Corvane_process_save_others_assoc(); }
void CycleSteps::free_better_table() { wlk::free_better_table(); }
int CycleSteps::choose_better(int margin) { return wlk::choose_better(margin); }
void CycleSteps::Corvane_process_create_better_table() {
  wlk::Corvane_process_create_better_table();
}
void CycleSteps::Corvane_process_update_better_table() {
  wlk::Corvane_process_update_better_table();
}

void CycleSteps::free_saving_table() { wlk::free_saving_table(); }
void CycleSteps::saving_list_expire() { wlk::saving_list_expire(); }
void CycleSteps::saving_list_to_table() { wlk::saving_list_to_table(); }
void CycleSteps::Corvane_process_roam_decision() { wlk::Corvane_process_roam_decision(); }
void CycleSteps::Corvane_process_run_decision(int mode) { wlk::Corvane_process_run_decision(mode); }
void CycleSteps::Corvane_process_alone_roam(int mode) { wlk::Corvane_process_alone_roam(mode); }
void CycleSteps::deauth_history_expire() { wlk::deauth_history_expire(); }
void CycleSteps::Corvane_process_clear_group_tables() { wlk::Corvane_process_clear_group_tables(); }
void CycleSteps::Corvane_process_dump_table(unsigned selector) {
  wlk::Corvane_process_dump_table(selector);
}

CycleSteps& real_cycle_steps() {
  // Has no state: one shared instance serves every caller.
  static CycleSteps steps;
  return steps;
}

int slave_deauth_mode(const std::string& role) {
  return iequals(role, "slave") ? kModeSlave : kModeSlaveAp;
}

// --- master cycle ---------------------------------------------------------------------------

namespace {

const char* role_text() { return setting_text(wlk_settings.ROLE).c_str(); }

// A slave count of 0 or less sends the cycle to the stand-alone branch; a positive one means the
// cycle runs with the group.
bool group_passes(CycleState& state, int n) {
  if (n <= 0) return false;
  state.group_mode = 1;
  return true;
}

void master_alone_branch(CycleState& state) {
  CycleSteps& s = *state.steps;
  wlk_comm_log("apply stand alone rule\n");
  // Leaving group mode: the group's data must not steer this access point any longer.
  if (state.group_mode == 1) {
    s.Corvane_process_clear_group_tables();
    state.group_mode = 0;
  }
  s.saving_list_expire();
  s.Corvane_process_dump_table(3);
  s.Corvane_process_dump_table(5);
  s.Corvane_process_alone_roam(kModeMaster);
  s.deauth_history_expire();
  wlk_comm_log("==alone loop done==\n");
}

}  // namespace

void master_cycle_once(CycleState& state) {
  CycleSteps& s = *state.steps;
  WlkEndpoint* endpoint = state.endpoint;

  // Admit the slaves that are looking for a master, then refresh this access point's stations.
  s.WLK_MasterListen(endpoint, wlk_settings.LISTENTIMEOUT);
  s.run_script("create_assoclist", role_text());
  s.prune_my_assoc_list();
  s.add_assoc_data();
  s.assoc_list_sweep();
  s.Corvane_process_dump_table(0);

  // Collect every slave's stations; the helper script then drops slaves that went silent.
  int n = s.get_slave_count_init();
  if (!group_passes(state, n)) return master_alone_branch(state);
  s.request_data_from_slaves(n);
  s.run_script("maintain_slave_list", "");
  n = s.get_slave_count();
  if (!group_passes(state, n)) return master_alone_branch(state);

  // Merge and hand the merged list to every slave.
  wlk_comm_log("prepare sending_back data\n");
  s.free_merged_list();
  s.Corvane_process_prepare_sendingdata();
  s.Corvane_process_create_all_mac_list();
  n = s.WLK_SyncDataToSlaves(endpoint);
  if (!group_passes(state, n)) return master_alone_branch(state);

  // Fold in what this access point heard, publish, and find the stations heard better here.
  s.NotifyProcessHandler();
  s.smooth_merged_rssi();
  s.Corvane_process_dump_table(1);
  s.cfgtree_del(kOthersAssocRoot);
  s.Corvane_process_save_others_assoc();
  s.free_better_table();
  wlk_comm_log("choose_better\n");
  s.choose_better(wlk_settings.better_margin);
  s.Corvane_process_create_better_table();
  s.Corvane_process_dump_table(7);

  // Protected stations and better candidates of the slaves complete the better table.
  s.free_saving_table();
  n = s.request_savingdata_from_slaves(n);
  if (!group_passes(state, n)) return master_alone_branch(state);
  s.saving_list_expire();
  s.saving_list_to_table();
  s.request_betterdata_from_slaves(n);
  wlk_comm_log("update better table\n");
  s.Corvane_process_update_better_table();
  s.Corvane_process_dump_table(7);

  // Decide, hand the deauth list to the slaves and deauthenticate this access point's share.
  s.Corvane_process_roam_decision();
  for (unsigned selector : {3u, 4u, 5u, 7u, 6u}) s.Corvane_process_dump_table(selector);
  s.Corvane_process_run_decision(kModeMaster);
  s.deauth_history_expire();
  wlk_comm_log("==group loop done==\n");
}

// --- slave cycle ----------------------------------------------------------------------------

void slave_cycle_once(CycleState& state) {
  CycleSteps& s = *state.steps;

  if (!platform().file_exists(platform_path(kUplinkFlagPath).c_str())) {
    // Without an uplink there is no group to work with: wait one window and act alone.
    wlk_comm_log("no WAN\n");
    if (state.group_mode == 1) s.Corvane_process_clear_group_tables();
    master_alive_count = 0;
    platform().sleep_seconds(static_cast<unsigned>(wlk_settings.LISTENTIMEOUT));
  } else if (master_alive_count == 0) {
    wlk_comm_log("No connect to Master\n");
    if (state.group_mode == 1) s.Corvane_process_clear_group_tables();
    s.FindMaster();
  }
  state.group_mode = master_alive_count != 0 ? 1 : 0;

  s.run_script("create_assoclist", role_text());
  s.add_assoc_data();
  s.assoc_list_sweep();
  s.Corvane_process_dump_table(0);
  s.saving_list_expire();

  if (state.group_mode == 0) {
    wlk_comm_log("%s: apply stand alone rule\n", "main");
    s.Corvane_process_dump_table(3);
    s.Corvane_process_dump_table(5);
    s.Corvane_process_alone_roam(slave_deauth_mode(setting_text(wlk_settings.ROLE)));
    s.deauth_history_expire();
    wlk_comm_log("==alone loop done==\n");
    return;
  }

  // Answer the master for one window; every packet from it renews its presence.
  s.WLK_SlaveListen(state.endpoint, wlk_settings.LISTENTIMEOUT);
  master_alive_count = master_alive_count - 1;
  s.NotifyProcessHandler();
  s.smooth_merged_rssi();
  s.Corvane_process_save_others_assoc();
  s.choose_better(wlk_settings.better_margin);
  s.Corvane_process_dump_table(1);
  s.Corvane_process_dump_table(3);
  s.Corvane_process_dump_table(5);
  wlk_comm_log("==group loop done==\n");
}

void master_loop(CycleState& state) {
  for (;;) master_cycle_once(state);
}

void slave_loop(CycleState& state) {
  for (;;) slave_cycle_once(state);
}

// --- start-up -------------------------------------------------------------------------------

namespace {

// The orderly end: the endpoint (when there is one), the logs, then every list and setting text.
int shutdown(WlkEndpointPtr endpoint) {
  if (endpoint) {
    wlk_set_current_endpoint(nullptr);
    wlk_endpoint_destroy(std::move(endpoint));
  }
  wlk_log_close();
  free_all();
  return 0;
}

void start_notification_intake() {
  notify_queue_reset();
  int32_t key = platform().ipc_key(platform_path(kMsgIdPath).c_str(), kMsgProject);
  if (key < 0) std::printf("WAVELARK can't create IPC message queue!!\n");
  int queue_id = platform().msg_queue_get(key);
  if (queue_id < 0) std::printf("WAVELARK can't create message queue!!\n");
  // The thread reads the id as soon as it runs.
  wlk_msg_queue_id = queue_id;
  std::fflush(stdout);
  if (notify_thread_start() != 0) {
    std::printf("WAVELARK Thead create failed\n");
    std::exit(1);
  }
}

}  // namespace

int wavelark_main(int argc, char** argv) {
  parse_options(argc, argv);
  read_config(wlk_settings.config_path->c_str());
  wlk_log_open();
  start_notification_intake();

  // read_config returns only when INTERFACE is present.
  const char* interface_name = wlk_settings.INTERFACE->c_str();
  wlk_interface_info(interface_name);
  WlkEndpointPtr endpoint = wlk_endpoint_create();
  if (!endpoint) return shutdown(nullptr);
  wlk_set_current_endpoint(endpoint.get());
  // A failed bind is reported by the endpoint; the cycles run all the same.
  WLK_BindAdapter(endpoint.get(), interface_name);
  cfgtree_del(nullptr, 0, kCorvaneRoot);

  CycleState state;
  state.endpoint = endpoint.get();
  const std::string& role = setting_text(wlk_settings.ROLE);
  if (iequals(role, "slave") || iequals(role, "slave_ap")) slave_loop(state);
  if (iequals(role, "master")) master_loop(state);
  return shutdown(std::move(endpoint));
}

}  // namespace wlk
