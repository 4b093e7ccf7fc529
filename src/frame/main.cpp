// Entry point of the daemon: start-up, then the cycle of this access point's role.
#include "frame/cycles.h"

int main(int argc, char** argv) { return wlk::wavelark_main(argc, argv); }
