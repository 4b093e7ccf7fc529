// Record payloads: value scrambling, the exchange cursor and the four record handlers that
// receivers pass every attribute of a packet to.
#pragma once

#include "protocol/packet.h"

#include <cstddef>
#include <cstdint>

namespace wlk {

// b -> b XOR 0xDF over every value byte of every attribute; its own inverse. Builders scramble
// the packet before the send. The record handlers unscramble their own copy of a value (cut to
// 127 characters), so the received packet is left as it arrived.
void wlk_scramble_values(WlkPacket* packet);
void wlk_scramble_bytes(uint8_t* bytes, size_t length);

// A threshold travels as at most this many characters (a 4-byte text with its NUL).
constexpr size_t kThresholdChars = 3;

// Which slave the master is talking to and how far its reply has been stored. Written by the
// master's request loops (which slave) and the record handlers (how far); main thread only.
// A reply may span several packets: the first carries the count, the following ones continue
// the list the count started.
struct ExchangeCursor {
  int32_t current_slave = 0;
  int32_t announced_count = 0;
  int32_t running_index = 0;
  bool counted = false;   // the reply's count has arrived
  bool skipping = false;  // the entry being received lies beyond the announced count: dropped
  int32_t dropped = 0;    // entries dropped since the last report
};
ExchangeCursor& exchange_cursor();
// True when the reply being taken has all its announced entries.
bool reply_complete();

// Checks a response packet (DATA_RESPONSE, BETTERDATA_RESPONSE, CORVANE_SAVINGDATA_RESPONSE)
// before the master stores its records: a count larger than the largest group refuses the packet
// whole, and a packet without a count that continues no list is dropped; each with one log line
// naming `operation`. After the records are stored, report_dropped_entries logs entries beyond
// the announced count, if any, in one line.
bool master_accepts_response(const char* operation, uint8_t code, const WlkPacket& packet);
void report_dropped_entries(const char* operation, uint8_t code);

// What the slave does with a synchronisation packet from its master.
enum class SyncPacket {
  kTake,       // take its records in and acknowledge it
  kDuplicate,  // a continuation sent again because its acknowledgement was lost: only acknowledge
  kDrop,       // neither (logged): a count larger than the largest group, a continuation of no
               // list, from another sender, or out of turn
};
// The merged list may span several DATA_SYN packets, each a synchronisation of its own with the
// next sequence byte; the first carries the count. The deauth list is always one BETTERDATA_SYN,
// which must carry its count. `sequence` is the packet's sequence byte; the sender is the
// endpoint's peer.
SyncPacket slave_check_sync(const char* operation, const WlkEndpoint& endpoint, uint8_t code,
                            uint8_t sequence, const WlkPacket& packet);

// The slave handler's position within an entry: 0 expects a MAC, 1 a band, 2 an RSSI. Written
// by slave_assoc_entry_record_cb only; main thread.
extern int32_t record_state;

// Incoming SSID (128 bytes) and threshold (4 bytes) of the MASTER_REQUEST being handled.
const char* incoming_ssid();
const char* incoming_threshold();

// Resets the cursor, record_state, the slave's synchronisation state and the incoming texts.
void records_reset();

int master_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value);
int better_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value);
int protected_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                    uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                    uint8_t* value);
int slave_assoc_entry_record_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                                uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                uint8_t* value);

}  // namespace wlk
