// Dropping the group's data when an access point leaves group mode.
#pragma once

namespace wlk {

void Corvane_process_clear_group_tables();

}  // namespace wlk
