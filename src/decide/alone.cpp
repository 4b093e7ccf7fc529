// The stand-alone rule and the deauthentication step shared with the run decision.
#include "decide/alone.h"

#include "frame/log.h"
#include "frame/mac.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <cctype>
#include <string>

namespace wlk {

namespace {

// The interface name field holds 9 characters, the command field 69.
constexpr size_t kInterfaceChars = 9;
constexpr size_t kCommandChars = 69;

// A short interface name of letters, digits, '.', '_' and '-': nothing the shell would read as
// anything but one word.
bool is_plain_interface(const std::string& name) {
  if (name.empty() || name.size() > kInterfaceChars) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  }
  return true;
}

// Clients of a slave with deauth mode 1 are served on the virtual interfaces "<band>.1".
std::string interface_for(const std::string& band, int mode) {
  if (mode == kModeSlave && (band == "wifig0" || band == "wifia0")) return band + ".1";
  return band;
}

}  // namespace

std::string deauth_command(const std::string& mac, const std::string& band, int mode) {
  std::string iface = interface_for(band, mode);
  // Six two-digit hexadecimal groups separated by ':', in either case: the only form a MAC may
  // take before it is put on a shell command line.
  if (!mac_parse(mac, nullptr) || !is_plain_interface(iface)) return std::string();
  std::string command = strprintf("wl -i %s deauthenticate %s", iface.c_str(), mac.c_str());
  if (command.size() > kCommandChars) command.resize(kCommandChars);
  return command;
}

int deauth_station(const char* function_name, const std::string& mac, const std::string& band,
                   int mode) {
  std::string command = deauth_command(mac, band, mode);
  if (command.empty()) {
    // The texts come from the config tree, which the helper script and the peers fill: never
    // hand a text to the shell that is not a plain MAC and a plain interface name.
    wlk_comm_log("%s: refuse to deauthenticate M=%s B=%s: not a MAC or interface name\n",
                 function_name, printable(mac).c_str(), printable(band).c_str());
    return 0;
  }
  wlk_comm_log("%s: run command=%s\n", function_name, command.c_str());
  // The outcome of the command is not used: a station that cannot be disconnected still counts
  // towards its protection, so it is not tried for ever. A command that hangs is killed.
  if (platform().run_shell(command.c_str(), wlk_settings.child_time_limit) == kChildTimedOut) {
    wlk_comm_log("%s: command did not end within %d s, killed: %s\n", "deauth_station",
                 wlk_settings.child_time_limit, command.c_str());
  }
  add_to_deauth_history(mac);
  return 1;
}

void Corvane_process_alone_roam(int mode) {
  const int32_t bound = wlk_settings.RSSI_BOUND;
  // deauth_station touches only the deauth history, so the walk over the assoc list is stable.
  for (const AssocEntry& e : lists().assoc) {
    if (e.rssi <= bound) continue;
    if (find_in_saving_list(e.mac) == 1) continue;
    wlk_comm_log("%s: My Client=%s rssi=-%d is less than threshold=-%d\n",
                 "Corvane_process_alone_roam", printable(e.mac).c_str(), e.rssi, bound);
    deauth_station("Corvane_process_alone_roam", e.mac, e.band, mode);
  }
}

}  // namespace wlk
