// The slave's side of the group protocol: the listen window in which it answers its master, the
// dispatcher of the master's messages, and the answers themselves.
#pragma once

#include "protocol/endpoint.h"
#include "stations/lists.h"

#include <cstdint>
#include <vector>

namespace wlk {

// The master counts as present while this is above 0. slave_cb sets it to 4 for every master
// packet it handles; the slave cycle lowers it once per listen window and clears it without an
// uplink. Main thread only.
extern int32_t master_alive_count;

// What the slave does once it has taken in a list from its master. The decisions sit above the
// protocol, so the daemon installs these at start-up; a hook left null does nothing.
struct SlaveActions {
  // After a DATA_SYN was taken in and acknowledged: rebuild the all-mac list.
  void (*merged_list_taken)() = nullptr;
  // After a BETTERDATA_SYN was taken in and acknowledged: run the run decision over the deauth
  // list (deauth_history_expire follows).
  void (*deauth_list_taken)() = nullptr;
};
void set_slave_actions(const SlaveActions& actions);

// Forgets the master (master_alive_count 0 and who it is); the actions stay installed.
void slave_reset();

// The master this slave found: the sender of the last MASTER_RESPONSE it took. Once known, the
// listen window takes requests and synchronisations from it alone (address, port and MAC); a
// new search finds the master again, wherever it has moved.
bool slave_master_known();
WlkSender slave_master();

int WLK_SlaveListen(WlkEndpoint* endpoint, int unused, WlkHandler callback, int window,
                    void* argument);
void slave_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet);
void reply_data();
void reply_betterdata();
void reply_savingdata();
void reply_syn_ack(int which);
long WLK_SendDataResponse(WlkEndpoint* endpoint, WlkPacket* packet);
long WLK_SendBetterDataResponse(WlkEndpoint* endpoint, WlkPacket* packet);
long WLK_SendSavingDataResponse(WlkEndpoint* endpoint, const std::vector<SavingEntry>& saving,
                                WlkPacket* packet);
long WLK_SendSynAck(WlkEndpoint* endpoint, int which, WlkPacket* packet);

}  // namespace wlk
