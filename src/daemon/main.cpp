// Entry point of the daemon: start-up, then the cycle of this access point's role.
#include "daemon/cycles.h"
#include "frame/alloc.h"
#include "frame/platform.h"

// An allocation that fails outside the operations guarding their own records (a path or request
// text, a receive buffer) ends the daemon like any other: the message and status 2, not an abort.
int main(int argc, char** argv) {
  // With -v the log goes to standard output, which may be a pipe whose reader goes away; the
  // daemon must go on steering (the write fails with EPIPE) rather than die of SIGPIPE.
  wlk::platform().ignore_broken_pipe();
  return wlk::with_alloc_guard("main", [&] { return wlk::wavelark_main(argc, argv); });
}
