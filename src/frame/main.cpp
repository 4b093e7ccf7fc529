// Entry point of the daemon: start-up, then the cycle of this access point's role.
#include "frame/alloc.h"
#include "frame/cycles.h"

// An allocation that fails outside the operations guarding their own records (a path or request
// text, a receive buffer) ends the daemon like any other: the message and status 2, not an abort.
int main(int argc, char** argv) {
  return wlk::with_alloc_guard("main", [&] { return wlk::wavelark_main(argc, argv); });
}
