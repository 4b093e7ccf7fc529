// The daemon's one lock.
//
//   wlk_lock guards exactly: the all-mac list and the notify queue (stations/shared_lists.h),
//   and keeps every PRp log entry whole (frame/log.h).
//
// It is taken by the notification thread for each message, by NotifyProcessHandler for one drain
// and by Corvane_process_create_all_mac_list for a whole rebuild. It is never nested, and no other
// lock is taken while it is held. It lives at the bottom of the layers because the PRp log, which
// is written under it, sits there too.
#pragma once

#include <mutex>

namespace wlk {

// Constant-initialised: ready before any code runs, and it has no destructor that matters.
extern std::mutex wlk_lock;

}  // namespace wlk
