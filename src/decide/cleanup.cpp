// Dropping the group's data when an access point leaves group mode.
#include "decide/cleanup.h"

#include "cfgtree/client.h"
#include "cfgtree/subtree.h"
#include "decide/merged.h"
#include "stations/lists.h"

namespace wlk {

// Keeps what the access point knows by itself (its assoc list and my_assoc_list, its deauth
// history and saving list), so that the protection against repeated deauthentication carries on
// into stand-alone operation.
void Corvane_process_clear_group_tables() {
  StationLists& l = lists();
  cfg_del(kOthersAssocRoot);
  l.merged.clear();
  free_deauth_list();
  cfg_del(kBetterAssocRoot);
  free_better_table();
  // Rebuilt from the now empty merged list: the notification thread keeps no more reports.
  Corvane_process_create_all_mac_list();
  free_saving_table();
  cfg_del(kSlaveListRoot);
}

}  // namespace wlk
