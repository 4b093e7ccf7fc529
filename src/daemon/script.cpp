// The helper script reads the driver's state and writes it into the config tree; the daemon runs
// it at fixed points of each cycle and reads the tree only after the script has ended.
#include "daemon/script.h"

#include "cfgtree/cache.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "frame/settings.h"

#include <cstring>
#include <string>
#include <vector>

namespace wlk {

namespace {

// The "INF=" parameter is a fixed 50-byte text on the platform (a role name fits easily).
constexpr size_t kInfTextSize = 50;

}  // namespace

void run_script(const char* action, const char* argument) {
  if (action == nullptr) action = "";
  if (argument == nullptr) argument = "";
  std::vector<std::string> argv;
  bool known = with_alloc_guard("run_script", [&] {
    const std::string& script = setting_text(wlk_settings.SCRIPT);
    if (std::strcmp(action, "create_assoclist") == 0) {
      std::string inf = std::string("INF=") + argument;
      if (inf.size() >= kInfTextSize) {
        // A cut parameter would name another interface set; better not to run at all.
        wlk_comm_log("%s: argument too long for %s, script not run\n", "run_script", action);
        return false;
      }
      argv = {"runlet", script, "ACTION=assoclist", inf};
      return true;
    }
    if (std::strcmp(action, "maintain_slave_list") == 0) {
      argv = {"runlet", script, "ACTION=maintain_slave"};
      return true;
    }
    wlk_comm_log("%s: unknown action %s, script not run\n", "run_script", action);
    return false;
  });
  if (!known) return;
  // The script's exit status is not examined: a failed script leaves the config tree as it was
  // and the cycle goes on with what is there. A script that hangs is killed, so that the cycle
  // goes on all the same.
  //
  // The script writes the config tree: the daemon's copy of it is no longer true afterwards.
  cfg_cache_drop();
  const int status = platform().spawn_and_wait(platform_path(kRunletPath).c_str(), argv,
                                               wlk_settings.child_time_limit);
  cfg_cache_drop();
  if (status == kChildTimedOut) {
    wlk_comm_log("%s: helper script did not end within %d s, killed\n", "run_script",
                 wlk_settings.child_time_limit);
  }
}

}  // namespace wlk
