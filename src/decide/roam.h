// The master's roam decision (which stations of the group to disconnect) and the run decision
// that every access point applies to the resulting deauth list.
#pragma once

namespace wlk {

// Master: replaces the deauth list with the stations to disconnect. Sending the list to the
// slaves is the next step of the cycle.
void Corvane_process_roam_decision();
// Every access point: forgets the listed stations and deauthenticates those associated with it.
void Corvane_process_run_decision(int mode);

}  // namespace wlk
