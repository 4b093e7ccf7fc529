// Start-up and the role cycles: the order of the steps and the conditions between them. Every step
// is an operation of another module; a failed step reports itself and the cycle goes on, except
// where a slave count sends the master to its stand-alone branch.
#include "daemon/cycles.h"

#include "cfgtree/cache.h"
#include "cfgtree/client.h"
#include "cfgtree/subtree.h"
#include "daemon/reset.h"
#include "daemon/script.h"
#include "decide/alone.h"
#include "decide/better.h"
#include "decide/cleanup.h"
#include "decide/dump.h"
#include "decide/merged.h"
#include "decide/roam.h"
#include "events/notify.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/discovery.h"
#include "protocol/endpoint.h"
#include "protocol/master.h"
#include "protocol/slave.h"
#include "stations/intake.h"
#include "stations/lists.h"

#include <cstdio>
#include <cstdlib>

namespace wlk {

// --- the real exchanges -----------------------------------------------------------------------

void GroupExchanges::WLK_MasterListen(int window) {
  wlk::WLK_MasterListen(wlk_current_endpoint(), 0, master_cb, window, nullptr);
}
void GroupExchanges::request_data_from_slaves(int n) { wlk::request_data_from_slaves(n); }
int GroupExchanges::WLK_SyncDataToSlaves() {
  return wlk::WLK_SyncDataToSlaves(wlk_current_endpoint(), lists().merged, master_cb, nullptr, 6);
}
int GroupExchanges::request_savingdata_from_slaves(int n) {
  return wlk::request_savingdata_from_slaves(n);
}
void GroupExchanges::request_betterdata_from_slaves(int n) {
  wlk::request_betterdata_from_slaves(n);
}
void GroupExchanges::WLK_SyncBetterDataToSlaves() {
  // An empty deauth list is not sent.
  WlkEndpoint* endpoint = wlk_current_endpoint();
  if (endpoint == nullptr) return;
  wlk::WLK_SyncBetterDataToSlaves(endpoint, lists().deauth, master_cb, nullptr, 6);
}
void GroupExchanges::FindMaster() { wlk::FindMaster(); }
void GroupExchanges::WLK_SlaveListen(int window) {
  wlk::WLK_SlaveListen(wlk_current_endpoint(), 0, slave_cb, window, nullptr);
}

GroupExchanges& real_group_exchanges() {
  // Has no state: one shared instance serves every caller.
  static GroupExchanges exchanges;
  return exchanges;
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

void dump(DumpTable table) { Corvane_process_dump_table(table); }

void master_alone_branch(CycleState& state) {
  wlk_comm_log("apply stand alone rule\n");
  // Leaving group mode: the group's data must not steer this access point any longer.
  if (state.group_mode == 1) {
    Corvane_process_clear_group_tables();
    state.group_mode = 0;
  }
  saving_list_expire();
  dump(DumpTable::kSavingList);
  dump(DumpTable::kDeauthHistory);
  Corvane_process_alone_roam(kModeMaster);
  deauth_history_expire();
  wlk_comm_log("==alone loop done==\n");
}

}  // namespace

void master_cycle_once(CycleState& state) {
  cfgtree_cycle_begin();
  GroupExchanges& group = *state.exchanges;

  // Admit the slaves that are looking for a master, then refresh this access point's stations.
  group.WLK_MasterListen(wlk_settings.LISTENTIMEOUT);
  run_script("create_assoclist", role_text());
  prune_my_assoc_list();
  add_assoc_data();
  assoc_list_sweep();
  dump(DumpTable::kAssocList);

  // Collect every slave's stations; the helper script then drops slaves that went silent.
  int n = get_slave_count_init();
  if (!group_passes(state, n)) return master_alone_branch(state);
  group.request_data_from_slaves(n);
  run_script("maintain_slave_list", "");
  n = get_slave_count();
  if (!group_passes(state, n)) return master_alone_branch(state);

  // Merge and hand the merged list to every slave.
  wlk_comm_log("prepare sending_back data\n");
  free_merged_list();
  Corvane_process_prepare_sendingdata();
  Corvane_process_create_all_mac_list();
  n = group.WLK_SyncDataToSlaves();
  if (!group_passes(state, n)) return master_alone_branch(state);

  // Fold in what this access point heard, publish, and find the stations heard better here.
  NotifyProcessHandler();
  smooth_merged_rssi();
  dump(DumpTable::kMergedList);
  cfg_del(kOthersAssocRoot);
  Corvane_process_save_others_assoc();
  free_better_table();
  wlk_comm_log("choose_better\n");
  choose_better(wlk_settings.better_margin);
  Corvane_process_create_better_table();
  dump(DumpTable::kBetterTable);

  // Protected stations and better candidates of the slaves complete the better table.
  free_saving_table();
  n = group.request_savingdata_from_slaves(n);
  if (!group_passes(state, n)) return master_alone_branch(state);
  saving_list_expire();
  saving_list_to_table();
  group.request_betterdata_from_slaves(n);
  wlk_comm_log("update better table\n");
  Corvane_process_update_better_table();
  dump(DumpTable::kBetterTable);

  // Decide, hand the deauth list to the slaves and deauthenticate this access point's share.
  Corvane_process_roam_decision();
  group.WLK_SyncBetterDataToSlaves();
  for (DumpTable table :
       {DumpTable::kSavingList, DumpTable::kSavingTable, DumpTable::kDeauthHistory,
        DumpTable::kBetterTable, DumpTable::kDeauthList}) {
    dump(table);
  }
  Corvane_process_run_decision(kModeMaster);
  deauth_history_expire();
  wlk_comm_log("==group loop done==\n");
}

// --- slave cycle ----------------------------------------------------------------------------

void slave_cycle_once(CycleState& state) {
  cfgtree_cycle_begin();
  GroupExchanges& group = *state.exchanges;

  if (!platform().file_exists(platform_path(kUplinkFlagPath).c_str())) {
    // Without an uplink there is no group to work with: wait one window and act alone.
    wlk_comm_log("no WAN\n");
    if (state.group_mode == 1) Corvane_process_clear_group_tables();
    master_alive_count = 0;
    platform().sleep_seconds(static_cast<unsigned>(wlk_settings.LISTENTIMEOUT));
  } else if (master_alive_count == 0) {
    wlk_comm_log("No connect to Master\n");
    if (state.group_mode == 1) Corvane_process_clear_group_tables();
    group.FindMaster();
  }
  state.group_mode = master_alive_count != 0 ? 1 : 0;

  run_script("create_assoclist", role_text());
  add_assoc_data();
  assoc_list_sweep();
  dump(DumpTable::kAssocList);
  saving_list_expire();

  if (state.group_mode == 0) {
    wlk_comm_log("%s: apply stand alone rule\n", "main");
    dump(DumpTable::kSavingList);
    dump(DumpTable::kDeauthHistory);
    Corvane_process_alone_roam(slave_deauth_mode(setting_text(wlk_settings.ROLE)));
    deauth_history_expire();
    wlk_comm_log("==alone loop done==\n");
    return;
  }

  // Answer the master for one window; every packet from it renews its presence.
  group.WLK_SlaveListen(wlk_settings.LISTENTIMEOUT);
  master_alive_count = master_alive_count - 1;
  NotifyProcessHandler();
  smooth_merged_rssi();
  Corvane_process_save_others_assoc();
  choose_better(wlk_settings.better_margin);
  dump(DumpTable::kMergedList);
  dump(DumpTable::kSavingList);
  dump(DumpTable::kDeauthHistory);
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

// The orderly end: the endpoint (when there is one), then the logs, every list and setting text.
int shutdown(WlkEndpointPtr endpoint) {
  if (endpoint) {
    wlk_set_current_endpoint(nullptr);
    wlk_endpoint_destroy(std::move(endpoint));
  }
  reset_all();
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
  reset_all();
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
  // From here on this daemon is the only writer of its group subtree between two runs of the
  // helper script: it keeps a copy of what it read and wrote.
  cfg_cache_enable(true);
  cfg_del(kCorvaneRoot);

  CycleState state;
  const std::string& role = setting_text(wlk_settings.ROLE);
  if (iequals(role, "slave") || iequals(role, "slave_ap")) slave_loop(state);
  if (iequals(role, "master")) master_loop(state);
  return shutdown(std::move(endpoint));
}

}  // namespace wlk
