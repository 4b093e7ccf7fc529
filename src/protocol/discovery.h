// Master discovery, the slave's side: a slave without a master broadcasts MASTER_REQUESTs and
// waits for the master's MASTER_RESPONSE, which slave_cb takes in.
#pragma once

#include "protocol/endpoint.h"

namespace wlk {

// Up to five broadcasts, each followed by a wait of 3 seconds, on the current endpoint. Success
// shows as master_alive_count no longer 0.
void FindMaster();
int wlk_broadcast_and_wait(WlkEndpoint* endpoint, WlkPacket* packet, WlkHandler handler,
                           void* argument, int timeout);

}  // namespace wlk
