// The one reset of the daemon's process-wide state.
#pragma once

namespace wlk {

// Brings every module back to its state at process start and installs the slave's actions (the
// decisions the protocol's dispatcher hands lists to). Start-up calls it before anything else,
// the orderly shutdown after the endpoint is destroyed, and the tests in their set-up.
//
// Order, from the top of the layers down, as at shutdown: the protocol's state (endpoint, record
// handlers, master presence), the notification intake's queue id, the logs closed, then every
// list and setting text released, then the settings' defaults.
void reset_all();

}  // namespace wlk
