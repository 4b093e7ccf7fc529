// The stand-alone rule and the deauthentication step shared with the run decision.
#pragma once

#include <string>

namespace wlk {

// Deauth modes: which interface names an access point serves its clients on.
enum DeauthMode : int { kModeMaster = 0, kModeSlave = 1, kModeSlaveAp = 2 };

void Corvane_process_alone_roam(int mode);
// Chooses the interface by mode, runs "wl -i IFACE deauthenticate MAC" through the shell and
// records the deauthentication. A MAC that is not six two-digit hexadecimal groups, or an
// interface name that is not a short plain name, is refused with a log line and nothing runs.
// Returns 1 when the command ran, 0 when it was refused.
int deauth_station(const char* function_name, const std::string& mac, const std::string& band,
                   int mode);
// The command text deauth_station would run, or the empty text when it refuses.
std::string deauth_command(const std::string& mac, const std::string& band, int mode);

}  // namespace wlk
