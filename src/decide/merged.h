// The merged list (the group's stations, one record per station and band), the all-mac list that
// the notification thread filters driver reports with, and the published copy under
// others_assoc.
#pragma once

namespace wlk {

// Master: the own stations, then every slave's reported stations, merged.
void Corvane_process_prepare_sendingdata();
// Rebuilds the all-mac list from the merged list under wlk_lock and dumps it.
void Corvane_process_create_all_mac_list();
// Writes the merged list under /runtime/corvane/others_assoc.
void Corvane_process_save_others_assoc();

}  // namespace wlk
