// The group's message flows: master discovery (slave side), the master's exchanges and the
// slave's responder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/endpoint.h"
#include "stations/lists.h"

namespace wlk {

// --- master discovery ---------------------------------------------------------------------
void FindMaster();
int wlk_broadcast_and_wait(WlkEndpoint* endpoint, WlkPacket* packet, WlkHandler handler,
                           void* argument, int timeout);

// --- master side ----------------------------------------------------------------------------
int WLK_MasterListen(WlkEndpoint* endpoint, int unused, WlkHandler callback, int window,
                     void* argument);
void master_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet);
void reply_master_response();
long WLK_SendMasterResponse(WlkEndpoint* endpoint, WlkPacket* packet);
int WLK_UpdateDBSlavedata(WlkEndpoint* endpoint, const char* threshold);
void request_data_from_slaves(int n);
int request_savingdata_from_slaves(int n);
void request_betterdata_from_slaves(int n);
int WLK_RequestData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet,
                    WlkHandler callback, void* argument, int wait);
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
// text; 1 when the text has that form, 0 (and the zero MAC) otherwise.
int wlk_mac_parse(const std::string& text, uint8_t mac[6]);

// --- slave side -----------------------------------------------------------------------------
// Present while above 0: set to 4 by every master packet slave_cb handles.
extern int32_t master_alive_count;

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
