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
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wlk {

constexpr size_t kWlkHeaderSize = 36;
constexpr size_t kWlkBufferSize = 4000;  // bounds every group packet
constexpr uint32_t kWlkMagic = 0x092B1338;
constexpr uint8_t kWlkVersion = 3;
constexpr size_t kWlkMaxTypeLength = 31;
// Every attribute value travels scrambled: each byte XOR this mask (its own inverse).
constexpr uint8_t kValueScramble = 0xDF;
// A value of this protocol is a text of at most this many characters and its NUL.
constexpr size_t kMaxValueText = 127;

// Header offsets; multi-byte fields are big-endian.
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

// Attribute numbers: NN of the attribute type 03 00 NN. The one list of them.
enum AttrNum : uint8_t {
  kAttrEntryCnt = 0x01,    // number of station entries that follow
  kAttrMac = 0x02,         // a station's MAC text
  kAttrBand = 0x03,        // the band (interface name) a station is associated on
  kAttrRssi = 0x04,        // RSSI magnitude
  kAttrSsid = 0x05,        // the sender's SSID
  kAttrDeauthCnt = 0x06,   // number of deauthentication entries that follow
  kAttrDeauthMac = 0x07,   // MAC of a station to deauthenticate
  kAttrDeauthBand = 0x08,  // band of that station
  kAttrThreshold = 0x09,   // the sender's RSSI threshold
  kAttrMemberMac = 0x0b,   // the sender's member MAC (its CONNECT_MAC)
  // Extension: a master puts it ("1") in its requests to say it takes a list that spans several
  // packets. A master that does not send it gets every answer in one packet.
  kAttrMultiPacket = 0x0c,
  // Extensions carried only by the packets of a group with a key (never without one):
  // the sender's freshness, "<boot nonce, 16 hexadecimal digits>:<packet counter>", and in a
  // reply the freshness of the packet it answers.
  kAttrFreshness = 0x0d,
  kAttrEcho = 0x0e,
};
// Name of the attribute NN ("ATTR_MAC"), or nullptr.
const char* wlk_attr_name(uint8_t nn);

// Attribute types as constant 4-byte records: the type length 3 and the type bytes 03 00 NN.
struct WlkAttrType {
  uint8_t length;
  uint8_t bytes[3];
};
constexpr WlkAttrType wlk_attr_type(AttrNum nn) { return WlkAttrType{3, {0x03, 0x00, nn}}; }
constexpr WlkAttrType ATTR_ENTRY_CNT = wlk_attr_type(kAttrEntryCnt);
constexpr WlkAttrType ATTR_MAC = wlk_attr_type(kAttrMac);
constexpr WlkAttrType ATTR_BAND = wlk_attr_type(kAttrBand);
constexpr WlkAttrType ATTR_RSSI = wlk_attr_type(kAttrRssi);
constexpr WlkAttrType ATTR_SSID = wlk_attr_type(kAttrSsid);
constexpr WlkAttrType ATTR_DEAUTH_CNT = wlk_attr_type(kAttrDeauthCnt);
constexpr WlkAttrType ATTR_DEAUTH_MAC = wlk_attr_type(kAttrDeauthMac);
constexpr WlkAttrType ATTR_DEAUTH_BAND = wlk_attr_type(kAttrDeauthBand);
constexpr WlkAttrType ATTR_THRESHOLD = wlk_attr_type(kAttrThreshold);
constexpr WlkAttrType ATTR_MEMBER_MAC = wlk_attr_type(kAttrMemberMac);
constexpr WlkAttrType ATTR_MULTI_PACKET = wlk_attr_type(kAttrMultiPacket);
constexpr WlkAttrType ATTR_FRESHNESS = wlk_attr_type(kAttrFreshness);
constexpr WlkAttrType ATTR_ECHO = wlk_attr_type(kAttrEcho);

// The NN of an attribute type of this protocol's form 03 00 NN, or 0 for any other type (no
// attribute uses NN 0).
uint8_t wlk_attr_num(uint8_t type_length, const uint8_t* type);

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

// --- header -----------------------------------------------------------------------------------
// Big-endian fields, the one reader and writer of them.
uint16_t wlk_get_be16(const uint8_t* p);
uint32_t wlk_get_be32(const uint8_t* p);
void wlk_put_be16(uint8_t* p, uint16_t value);

// Why a datagram is not a group packet a receiver takes; kNone when it is.
enum class WlkHeaderFault { kNone, kShort, kMagic, kVersion, kLength };
// The header tests every receiver applies before anything else: at least the 36-byte header,
// the magic, version 3, and a length field equal to the bytes received.
WlkHeaderFault wlk_check_header(const uint8_t* bytes, size_t size);
// "shorter than the header", "magic", ...: what a fault means, for messages.
const char* wlk_header_fault_text(WlkHeaderFault fault);

// Sets the message code and the sequence byte of a packet about to be sent.
void wlk_set_header(WlkPacket* packet, uint8_t code, uint8_t sequence);

// A reply answers a packet of the other side: MASTER_RESPONSE, the three responses and the two
// acknowledgements. Every other code starts an exchange.
bool wlk_is_reply(uint8_t code);

// The authentication mode of an encoded packet (bits 6 to 4 of its flags byte).
int wlk_auth_mode(const uint8_t* bytes);
// True when the encoded packet is in mode 1 and its authenticator is the HMAC-MD5, under the key,
// of the packet with the authenticator field zero.
bool wlk_verify_authenticator(const uint8_t* bytes, size_t size, const uint8_t* key,
                              size_t key_length);

// The freshness of a packet of a keyed group: the sender's boot nonce (random, new at each
// start) and its packet counter (one more for every packet it sends).
struct WlkFreshness {
  uint64_t nonce = 0;
  uint64_t counter = 0;
  bool operator==(const WlkFreshness& o) const { return nonce == o.nonce && counter == o.counter; }
};
std::string wlk_freshness_text(const WlkFreshness& f);
bool wlk_freshness_parse(const std::string& text, WlkFreshness* f);
// Bytes the freshness and echo attributes take at most; builders of list packets leave this room
// in a keyed group.
constexpr size_t kFreshnessRoom = 2 * (1 + 3 + 2 + 16 + 1 + 20 + 1);
// The text of the first attribute NN of an encoded packet (unscrambled, up to its NUL), read
// without parsing the whole packet; false when there is none or the packet does not parse.
bool wlk_scan_text(const uint8_t* bytes, size_t size, AttrNum nn, std::string* text);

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

// --- record fitter --------------------------------------------------------------------------
// Every list a packet carries (station lists, protected stations, the deauth list) is a count
// attribute followed by records of text attributes. Every builder fits its list into packets
// with wlk_fit_records, so that no packet exceeds the 4000-byte buffer and the count always says
// what was sent.

// One text attribute, added with its terminating NUL.
struct WlkText {
  AttrNum num;
  std::string text;
};
using WlkRecord = std::vector<WlkText>;

// The attributes of one packet of a list, and how many records they hold.
struct WlkListPacket {
  std::vector<WlkText> attrs;
  size_t records = 0;
};

struct WlkFitOptions {
  const char* operation = "";  // names the builder in the log line of a cut
  AttrNum count = kAttrEntryCnt;
  // Text of the count attribute when every record is sent; empty: the number of records.
  std::string count_text;
  // 1: the list goes in one packet; records that do not fit are cut, and the count and a log
  // line say so. 0: as many packets as the list needs.
  size_t max_packets = 1;
  // Bytes each packet already holds besides the header (attributes added before the list).
  size_t leading_bytes = 0;
};

// Splits the records into packets, in order and whole: the first packet starts with the count
// attribute for all the records sent, the following ones carry records only. A list that is
// empty gives one packet with the count alone.
std::vector<WlkListPacket> wlk_fit_records(const WlkFitOptions& options,
                                           const std::vector<WlkRecord>& records);

// The same split as a plan, for a long list whose records the sender makes as it sends each
// packet (so that the whole list never exists twice in memory): which records go in each packet,
// and the count attribute the first one starts with. record_size(i) is the encoded size of record
// i's attributes.
struct WlkListRange {
  size_t first = 0;
  size_t count = 0;
};
struct WlkListPlan {
  std::vector<WlkListRange> packets;  // at least one
  WlkText count{kAttrEntryCnt, "0"};
};
WlkListPlan wlk_plan_records(const WlkFitOptions& options, size_t total,
                             const std::function<size_t(size_t)>& record_size);
// Encoded size of a record's text attributes.
size_t wlk_record_size(const WlkRecord& record);
// Appends the texts as attributes; false when one could not be added.
bool wlk_add_texts(WlkPacket* packet, const std::vector<WlkText>& texts);

// The first attribute of the packet with number nn, or null.
const WlkAttr* wlk_find_attr(const WlkPacket& packet, AttrNum nn);
// Its value as sent, unscrambled, up to its first NUL (at most 127 characters).
std::string wlk_attr_text(const WlkAttr& attr);

// Encoded size of an attribute with a value of value_length bytes.
constexpr size_t wlk_attr_encoded_size(size_t type_length, size_t value_length) {
  return 1 + type_length + 2 + value_length;
}
// Encoded size of a text attribute of text_length characters and its terminating NUL.
constexpr size_t wlk_text_attr_size(size_t text_length) {
  return wlk_attr_encoded_size(3, text_length + 1);
}

}  // namespace wlk
