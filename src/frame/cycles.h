// Start-up and the two role cycles.
#pragma once

namespace wlk {

// Runs start-up and then the cycle of the configured role. Returns 0 on the two orderly ends
// (unknown role, no endpoint); every other end is an exit of a step or a signal.
int wavelark_main(int argc, char** argv);

}  // namespace wlk
