// Intake of this access point's own station list from /runtime/corvane/my_assoc_list.
#pragma once

namespace wlk {

void prune_my_assoc_list();
void add_assoc_data();
void assoc_list_sweep();

}  // namespace wlk
