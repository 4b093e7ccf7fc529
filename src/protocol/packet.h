// Group packets: a 36-byte header followed by type-length-value attributes, with an optional
// HMAC-MD5 authenticator. Encoding and parsing are pure: they take and return bytes.
//
// Header (network byte order):
//   0  u32 magic 0x092B1338     4 u8 code        5 u8 sequence     6 u16 total length
//   8  u16 reserved            10 u8 flags (bits 6..4 auth mode)   11 u8 reserved
//  12  16 bytes authenticator  28 6 bytes sender MAC              34 u8 version (3)  35 reserved
// Attribute: u8 type length T, T type bytes, u16 attribute length L = T + 3 + value length,
// then the value bytes. Every type this system uses is 03 00 NN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wlk {

constexpr size_t kWlkHeaderSize = 36;
constexpr size_t kWlkBufferSize = 4000;  // bounds every group packet
constexpr uint32_t kWlkMagic = 0x092B1338;
constexpr uint8_t kWlkVersion = 3;
constexpr size_t kWlkMaxTypeLength = 31;

// Header offsets.
constexpr size_t kOffMagic = 0, kOffCode = 4, kOffSequence = 5, kOffLength = 6, kOffFlags = 10,
                 kOffAuth = 12, kOffSenderMac = 28, kOffVersion = 34;

enum WlkCode : uint8_t {
  MASTER_REQUEST = 19,
  MASTER_RESPONSE = 20,
  DATA_REQUEST = 23,
  DATA_RESPONSE = 24,
  DATA_SYN = 25,
  DATA_SYN_ACK = 26,
  BETTERDATA_REQUEST = 27,
  BETTERDATA_RESPONSE = 28,
  BETTERDATA_SYN = 29,
  BETTERDATA_SYN_ACK = 30,
  CORVANE_SAVINGDATA_REQUEST = 31,
  CORVANE_SAVINGDATA_RESPONSE = 32,
};
// Name of a message code ("DATA_SYN"), or nullptr for a code the protocol does not use.
const char* wlk_code_name(uint8_t code);

// Attribute types as constant 4-byte records: the type length 3 and the type bytes 03 00 NN.
struct WlkAttrType {
  uint8_t length;
  uint8_t bytes[3];
};
constexpr WlkAttrType ATTR_ENTRY_CNT{3, {0x03, 0x00, 0x01}};
constexpr WlkAttrType ATTR_MAC{3, {0x03, 0x00, 0x02}};
constexpr WlkAttrType ATTR_BAND{3, {0x03, 0x00, 0x03}};
constexpr WlkAttrType ATTR_RSSI{3, {0x03, 0x00, 0x04}};
constexpr WlkAttrType ATTR_SSID{3, {0x03, 0x00, 0x05}};
constexpr WlkAttrType ATTR_DEAUTH_CNT{3, {0x03, 0x00, 0x06}};
constexpr WlkAttrType ATTR_DEAUTH_MAC{3, {0x03, 0x00, 0x07}};
constexpr WlkAttrType ATTR_DEAUTH_BAND{3, {0x03, 0x00, 0x08}};
constexpr WlkAttrType ATTR_THRESHOLD{3, {0x03, 0x00, 0x09}};
constexpr WlkAttrType ATTR_MEMBER_MAC{3, {0x03, 0x00, 0x0b}};
// Name of the attribute NN ("ATTR_MAC"), or nullptr.
const char* wlk_attr_name(uint8_t nn);

struct WlkAttr {
  uint8_t type_length = 0;
  uint8_t type[kWlkMaxTypeLength] = {};
  std::vector<uint8_t> value;  // empty when the attribute has no value
  uint16_t value_length() const { return static_cast<uint16_t>(value.size()); }
};

struct WlkPacket {
  uint8_t header[kWlkHeaderSize] = {};  // wire form
  std::vector<WlkAttr> attrs;           // encoding order
};
using WlkPacketPtr = std::unique_ptr<WlkPacket>;

struct WlkEndpoint;  // protocol/endpoint.h

// A packet whose header is zero except magic, version and sender MAC (when not null).
// Null when memory is exhausted.
WlkPacketPtr wlk_packet_create(uint8_t version, const uint8_t* sender_mac);
WlkPacketPtr wlk_packet_new(uint8_t version, const uint8_t* sender_mac);
// Appends an attribute (value bytes copied; value_length < 1 or a null value gives none).
// Returns 1, or 0 when it could not be made.
int wlk_packet_add_attr(WlkPacket* packet, int type_length, const uint8_t* type, int value_length,
                        const uint8_t* value);
// Adds a text attribute with its terminating NUL (value length = strlen + 1).
int wlk_packet_add_text(WlkPacket* packet, const WlkAttrType& type, const char* text);

// Record callback: (context, argument, packet, type length, type bytes, value length, value).
using WlkAttrCallback = int (*)(WlkEndpoint* context, void* argument, WlkPacket* packet,
                                uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                uint8_t* value);
// Walks the attributes in order; returns the number walked (0 for a null packet).
int wlk_packet_foreach_attr(WlkEndpoint* context, WlkPacket* packet, WlkAttrCallback callback,
                            void* argument);

// Fills the packet from a datagram; 0, or -1 on a bad version or a length error (the latter
// reported on standard error). A type longer than 31 bytes is a length error.
int wlk_packet_parse(WlkPacket* packet, const uint8_t* data, size_t size);
void wlk_packet_free(WlkPacketPtr packet);

// Bytes the packet takes when encoded.
size_t wlk_packet_encoded_size(const WlkPacket& packet);
// Encodes into a buffer of kWlkBufferSize bytes and returns the length. A packet that would not
// fit is refused: nothing is written and 0 is returned. Mode 1 adds the HMAC-MD5 authenticator.
size_t wlk_packet_encode(const WlkPacket& packet, uint8_t* buffer, int mode, const uint8_t* key,
                         size_t key_length);

// Prints the bytes to standard output as "%02X " each, 16 to a line (a debugging aid).
void wlk_hex_dump(size_t count, const uint8_t* bytes);

// --- Fitting records into one packet ------------------------------------------------------
// A packet must fit the 4000-byte buffer, so a builder whose list could overflow it sends as
// many whole records as fit, makes the count attribute say how many it sent, and logs the cut:
//
//   size_t room = wlk_record_room(*packet, ATTR_ENTRY_CNT, entries.size());
//   size_t fit = 0;
//   for (const AssocEntry& e : entries) {
//     size_t need = wlk_text_attr_size(ATTR_MAC, e.mac.size()) +
//                   wlk_text_attr_size(ATTR_BAND, e.band.size()) +
//                   wlk_text_attr_size(ATTR_RSSI, std::to_string(e.rssi).size());
//     if (need > room) break;
//     room -= need;
//     ++fit;
//   }
//   wlk_log_record_cut("WLK_SyncDataToSlaves", fit, entries.size());
//   add the count text std::to_string(fit), then the first `fit` records.
//
// The texts measured must be the texts added (a builder that cuts a value to 29 characters
// measures the cut value).

// Encoded size of an attribute with a value of value_length bytes.
constexpr size_t wlk_attr_encoded_size(size_t type_length, size_t value_length) {
  return 1 + type_length + 2 + value_length;
}
// Encoded size of a text attribute of text_length characters and its terminating NUL.
size_t wlk_text_attr_size(const WlkAttrType& type, size_t text_length);
// Bytes left for records in the 4000-byte buffer once the packet's header, its attributes so
// far and a count attribute (of count_type) for up to total records are taken; 0 when not even
// that fits.
size_t wlk_record_room(const WlkPacket& packet, const WlkAttrType& count_type, size_t total);
// Logs "<operation>: only <sent> of <total> records fit in one packet\n" to the comm log when
// sent < total; nothing otherwise.
void wlk_log_record_cut(const char* operation, size_t sent, size_t total);

}  // namespace wlk
