/*
 * Puts every module back to its start state, then hands the slave's protocol dispatcher its two
 * decisions: a merged list taken rebuilds the all-MAC list, and a deauth list taken runs the run
 * decision.
 */
#include "daemon/reset.h"

#include "cfgtree/cache.h"
#include "cfgtree/client.h"
#include "daemon/cycles.h"
#include "decide/better.h"
#include "decide/merged.h"
#include "decide/roam.h"
#include "events/notify.h"
#include "frame/log.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "protocol/admission.h"
#include "protocol/endpoint.h"
#include "protocol/freshness.h"
#include "protocol/master.h"
#include "protocol/records.h"
#include "protocol/slave.h"
#include "stations/lists.h"

namespace wlk {

namespace {

// A BETTERDATA_SYN from the master: the run decision with this slave role's deauth mode.
void run_decision_for_role() {
  // ROLE is read when the deauth list arrives, not when the action is installed, so the role from
  // the configuration applies.
  Corvane_process_run_decision(slave_deauth_mode(setting_text(wlk_settings.ROLE)));
}

}  // namespace

void reset_all() {
  endpoint_reset();
  admission_reset();
  master_reset();
  better_reset();
  freshness_reset(platform().random_u64());
  records_reset();
  slave_reset();
  notify_reset();
  cfgtree_reset();
  // The cache stays off until wavelark_main enables it after binding, so start-up reads go to the
  // tree itself.
  cfg_cache_enable(false);
  log_reset();
  free_all();
  settings_reset();

  SlaveActions actions;
  actions.merged_list_taken = Corvane_process_create_all_mac_list;
  actions.deauth_list_taken = run_decision_for_role;
  set_slave_actions(actions);
}

}  // namespace wlk
