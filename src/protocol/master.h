// The master's side of the group protocol: admission of slaves in the listen window, the three
// per-slave request loops, and the two synchronisations that push the merged list and the deauth
// list to every slave.
#pragma once

#include "protocol/endpoint.h"
#include "stations/lists.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wlk {

// Forgets what the master keeps between exchanges (a threshold waiting for its slave's proof).
void master_reset();

int WLK_MasterListen(WlkEndpoint* endpoint, int unused, WlkHandler callback, int window,
                     void* argument);
void master_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet);
void reply_master_response();
long WLK_SendMasterResponse(WlkEndpoint* endpoint, WlkPacket* packet);
int WLK_UpdateDBSlavedata(WlkEndpoint* endpoint, const char* threshold);
void request_data_from_slaves(int n);
int request_savingdata_from_slaves(int n);
void request_betterdata_from_slaves(int n);
int WLK_RequestData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet, WlkHandler callback,
                    void* argument, int wait);
int WLK_RequestBetterData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet,
                          WlkHandler callback, void* argument, int wait);
int WLK_RequestSavingData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet,
                          WlkHandler callback, void* argument, int wait);
int WLK_set_connect_data(WlkEndpoint* endpoint, int n);
int WLK_SyncDataToSlaves(WlkEndpoint* endpoint, const std::vector<AssocEntry>& merged,
                         WlkHandler callback, void* argument, int wait);
int WLK_SyncBetterDataToSlaves(WlkEndpoint* endpoint, const std::vector<DeauthEntry>& deauth,
                               WlkHandler callback, void* argument, int wait);
// Reads a MAC in the 17-character form "xx:xx:xx:xx:xx:xx" into 6 bytes without changing the
// text (mac_parse); 1 when the text has that form, 0 (and the zero MAC) otherwise.
int wlk_mac_parse(const std::string& text, uint8_t mac[6]);

}  // namespace wlk
