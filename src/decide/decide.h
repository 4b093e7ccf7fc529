// Roaming decisions: the merged list, the better table, the roam and run decisions, the
// stand-alone rule, the clean-up when group mode ends and the status dumps.
#pragma once

#include <cstdint>
#include <string>

namespace wlk {

// Deauth modes: which interface names an access point serves its clients on.
enum DeauthMode : int { kModeMaster = 0, kModeSlave = 1, kModeSlaveAp = 2 };

// --- merged list and outgoing data ----------------------------------------------------------
void Corvane_process_prepare_sendingdata();
void Corvane_process_create_all_mac_list();
void Corvane_process_save_others_assoc();

// --- better table ---------------------------------------------------------------------------
int choose_better(int margin);
int find_assoc_slave_index(const std::string& mac, const std::string& band);
void Corvane_process_create_better_table();
void Corvane_process_update_better_table();

// --- roam decision --------------------------------------------------------------------------
void Corvane_process_roam_decision();
void Corvane_process_run_decision(int mode);

// --- stand-alone rule and the deauthentication step -----------------------------------------
void Corvane_process_alone_roam(int mode);
// Chooses the interface by mode, runs "wl -i IFACE deauthenticate MAC" through the shell and
// records the deauthentication. A MAC that is not six two-digit hexadecimal groups, or an
// interface name that is not a short plain name, is refused with a log line and nothing runs.
// Returns 1 when the command ran, 0 when it was refused.
int deauth_station(const char* function_name, const std::string& mac, const std::string& band,
                   int mode);
// The command text deauth_station would run, or the empty text when it refuses.
std::string deauth_command(const std::string& mac, const std::string& band, int mode);

// --- clean-up and status dump ---------------------------------------------------------------
void Corvane_process_clear_group_tables();
void Corvane_process_dump_table(unsigned selector);

}  // namespace wlk
