// Record payloads: value scrambling, the exchange cursor and the four record handlers that
// receivers pass every attribute of a packet to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.h"

namespace wlk {

// b -> b XOR 0xDF over every value byte of every attribute; its own inverse. Builders scramble
// the packet before the send. The record handlers unscramble their own copy of a value (cut to
// 127 characters), so the received packet is left as it arrived.
void wlk_scramble_values(WlkPacket* packet);
void wlk_scramble_bytes(uint8_t* bytes, size_t length);

// Which slave the master is talking to and how far its reply has been stored.
struct ExchangeCursor {
  int32_t current_slave = 0;
  int32_t announced_count = 0;
  int32_t running_index = 0;
};
ExchangeCursor& exchange_cursor();

// The slave handler's position within an entry: 0 expects a MAC, 1 a band, 2 an RSSI.
extern int32_t record_state;

// Incoming SSID (128 bytes) and threshold (4 bytes) of the MASTER_REQUEST being handled.
const char* incoming_ssid();
const char* incoming_threshold();

// Resets the cursor, record_state and the incoming texts (tests).
void records_reset();

int master_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value);
int better_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value);
int protected_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                    uint8_t type_length, const uint8_t* type,
                                    uint16_t value_length, uint8_t* value);
int slave_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                uint8_t* value);

void free_merged_list();

}  // namespace wlk
