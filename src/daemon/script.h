// Runs the helper script through the platform's script interpreter and waits for it.
#pragma once

namespace wlk {

// action "create_assoclist": runlet SCRIPT ACTION=assoclist INF=<argument>
// action "maintain_slave_list": runlet SCRIPT ACTION=maintain_slave
void run_script(const char* action, const char* argument);

}  // namespace wlk
