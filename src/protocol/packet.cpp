/*
 * Builds, parses, encodes and authenticates group packets. On the wire, a fixed header is followed
 * by attributes, each a type length byte, the type bytes, a 16-bit big-endian attribute length and
 * the value. wlk_packet_parse fills a WlkPacket's attribute list through append_attr, the same
 * helper the add functions use. wlk_packet_encode writes the list back out, sets the length field
 * and, in HMAC mode, the authenticator that wlk_verify_authenticator checks on receipt.
 * wlk_plan_records and wlk_fit_records split lists of text records into packets that fit the send
 * buffer.
 */
#include "protocol/packet.h"

#include "frame/log.h"
#include "protocol/md5.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

namespace wlk {

namespace {

constexpr uint8_t kFlagsModeMask = 0x70;  // bits 6..4: authentication mode
constexpr uint8_t kFlagsBit7 = 0x80;
constexpr uint8_t kModeHmac = 1;
// Width of the authenticator field, one HMAC-MD5 digest.
constexpr size_t kAuthLength = 16;
constexpr size_t kAttrFixed = 3;  // type length byte and the two attribute length bytes

void length_error() { std::fputs("Length error while parsing wlk packet!\n", stderr); }

// Appends one attribute; false when it cannot be represented or memory ran out (the packet is
// then unchanged).
bool append_attr(WlkPacket* packet, size_t type_length, const uint8_t* type, size_t value_length,
                 const uint8_t* value) {
  // The type bytes are copied into a fixed array of kWlkMaxTypeLength bytes, so a longer type
  // cannot be stored.
  if (type_length > kWlkMaxTypeLength) return false;
  // A null value is stored as an empty value whatever length was given.
  if (value == nullptr) value_length = 0;
  // The attribute length field is 16 bits wide and counts the type and both length fields.
  if (value_length + type_length + kAttrFixed > 0xFFFF) return false;
  try {
    // The attribute is built in full before push_back, so a failed allocation leaves the packet as
    // it was.
    WlkAttr attr;
    attr.type_length = static_cast<uint8_t>(type_length);
    if (type_length > 0) std::memcpy(attr.type, type, type_length);
    if (value_length > 0) attr.value.assign(value, value + value_length);
    packet->attrs.push_back(std::move(attr));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

// Returns nullptr for any code outside the twelve named ones, so a caller that prints the result
// must test it first.
const char* wlk_code_name(uint8_t code) {
  switch (code) {
    case MASTER_REQUEST:
      return "MASTER_REQUEST";
    case MASTER_RESPONSE:
      return "MASTER_RESPONSE";
    case DATA_REQUEST:
      return "DATA_REQUEST";
    case DATA_RESPONSE:
      return "DATA_RESPONSE";
    case DATA_SYN:
      return "DATA_SYN";
    case DATA_SYN_ACK:
      return "DATA_SYN_ACK";
    case BETTERDATA_REQUEST:
      return "BETTERDATA_REQUEST";
    case BETTERDATA_RESPONSE:
      return "BETTERDATA_RESPONSE";
    case BETTERDATA_SYN:
      return "BETTERDATA_SYN";
    case BETTERDATA_SYN_ACK:
      return "BETTERDATA_SYN_ACK";
    case CORVANE_SAVINGDATA_REQUEST:
      return "CORVANE_SAVINGDATA_REQUEST";
    case CORVANE_SAVINGDATA_RESPONSE:
      return "CORVANE_SAVINGDATA_RESPONSE";
    default:
      return nullptr;
  }
}

// Also returns nullptr for a number not listed here.
const char* wlk_attr_name(uint8_t nn) {
  switch (nn) {
    case kAttrEntryCnt:
      return "ATTR_ENTRY_CNT";
    case kAttrMac:
      return "ATTR_MAC";
    case kAttrBand:
      return "ATTR_BAND";
    case kAttrRssi:
      return "ATTR_RSSI";
    case kAttrSsid:
      return "ATTR_SSID";
    case kAttrDeauthCnt:
      return "ATTR_DEAUTH_CNT";
    case kAttrDeauthMac:
      return "ATTR_DEAUTH_MAC";
    case kAttrDeauthBand:
      return "ATTR_DEAUTH_BAND";
    case kAttrThreshold:
      return "ATTR_THRESHOLD";
    case kAttrMemberMac:
      return "ATTR_MEMBER_MAC";
    case kAttrMultiPacket:
      return "ATTR_MULTI_PACKET";
    case kAttrFreshness:
      return "ATTR_FRESHNESS";
    case kAttrEcho:
      return "ATTR_ECHO";
    default:
      return nullptr;
  }
}

// A numbered type is exactly the three bytes 0x03, 0x00 and the number, which is returned. Any
// other type yields 0, so 0 stands for no number.
uint8_t wlk_attr_num(uint8_t type_length, const uint8_t* type) {
  if (type_length != 3 || type == nullptr || type[0] != 0x03 || type[1] != 0x00) return 0;
  return type[2];
}

uint16_t wlk_get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t wlk_get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void wlk_put_be16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

WlkHeaderFault wlk_check_header(const uint8_t* bytes, size_t size) {
  // The size test comes first so that the magic, version and length reads stay inside the given
  // bytes.
  if (bytes == nullptr || size < kWlkHeaderSize) return WlkHeaderFault::kShort;
  if (wlk_get_be32(bytes + kOffMagic) != kWlkMagic) return WlkHeaderFault::kMagic;
  if (bytes[kOffVersion] != kWlkVersion) return WlkHeaderFault::kVersion;
  // A datagram longer than the receive buffer is cut by the receive and fails this test.
  if (wlk_get_be16(bytes + kOffLength) != size) return WlkHeaderFault::kLength;
  return WlkHeaderFault::kNone;
}

const char* wlk_header_fault_text(WlkHeaderFault fault) {
  switch (fault) {
    case WlkHeaderFault::kNone:
      return "none";
    case WlkHeaderFault::kShort:
      return "shorter than the 36-byte header";
    case WlkHeaderFault::kMagic:
      return "another magic: not a group packet";
    case WlkHeaderFault::kVersion:
      return "another version";
    case WlkHeaderFault::kLength:
      return "length field differs from the bytes received";
  }
  return "unknown";
}

// Only the code and sequence bytes change; the magic, version and sender written by
// wlk_packet_create stay as they are.
void wlk_set_header(WlkPacket* packet, uint8_t code, uint8_t sequence) {
  packet->header[kOffCode] = code;
  packet->header[kOffSequence] = sequence;
}

// True for the six reply codes; every request and sync code gives false.
bool wlk_is_reply(uint8_t code) {
  switch (code) {
    case MASTER_RESPONSE:
    case DATA_RESPONSE:
    case DATA_SYN_ACK:
    case BETTERDATA_RESPONSE:
    case BETTERDATA_SYN_ACK:
    case CORVANE_SAVINGDATA_RESPONSE:
      return true;
    default:
      return false;
  }
}

int wlk_auth_mode(const uint8_t* bytes) { return (bytes[kOffFlags] & kFlagsModeMask) >> 4; }

bool wlk_verify_authenticator(const uint8_t* bytes, size_t size, const uint8_t* key,
                              size_t key_length) {
  // Datagrams above kWlkBufferSize are refused because the copy below lives in a buffer of that
  // size.
  if (bytes == nullptr || size < kWlkHeaderSize || size > kWlkBufferSize) return false;
  if (wlk_auth_mode(bytes) != kModeHmac) return false;
  uint8_t copy[kWlkBufferSize];
  // wlk_packet_encode computed the digest with the authenticator field zeroed, so the same field
  // is zeroed on a copy before hashing the whole datagram.
  std::memcpy(copy, bytes, size);
  std::memset(copy + kOffAuth, 0, kAuthLength);
  uint8_t digest[kAuthLength];
  hmac_md5(copy, size, key, key == nullptr ? 0 : key_length, digest);
  // Compared in full whatever differs, so that the time taken tells nothing of the digest.
  uint8_t diff = 0;
  for (size_t i = 0; i < kAuthLength; ++i)
    diff |= static_cast<uint8_t>(digest[i] ^ bytes[kOffAuth + i]);
  return diff == 0;
}

// Writes 16 lowercase hex digits, a colon and the counter in decimal: nonce 0x1f with counter 42
// gives "000000000000001f:42". The result is at most 37 characters.
std::string wlk_freshness_text(const WlkFreshness& f) {
  char text[48];
  std::snprintf(text, sizeof(text), "%016llx:%llu", static_cast<unsigned long long>(f.nonce),
                static_cast<unsigned long long>(f.counter));
  return text;
}

bool wlk_freshness_parse(const std::string& text, WlkFreshness* f) {
  // Accepts 18 to 37 characters: 16 hex digits, the colon, and 1 to 20 counter digits. Only
  // lowercase hex is accepted, which is what wlk_freshness_text writes.
  if (text.size() < 18 || text.size() > 37 || text[16] != ':') return false;
  uint64_t nonce = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = text[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    nonce = nonce << 4 | static_cast<uint64_t>(v);
  }
  uint64_t counter = 0;
  for (size_t i = 17; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Refuses a counter that would exceed UINT64_MAX instead of letting it wrap; passing the test
    // guarantees counter * 10 + digit still fits.
    if (counter > (UINT64_MAX - digit) / 10) return false;
    counter = counter * 10 + digit;
  }
  // f is written only on success.
  f->nonce = nonce;
  f->counter = counter;
  return true;
}

// Walks the raw datagram without building a packet. Returns the first attribute numbered nn,
// converted by wlk_attr_text. Returns false on a malformed layout or when no attribute carries nn.
bool wlk_scan_text(const uint8_t* bytes, size_t size, AttrNum nn, std::string* text) {
  if (bytes == nullptr || size < kWlkHeaderSize) return false;
  size_t pos = kWlkHeaderSize;
  while (pos < size) {
    const size_t type_length = bytes[pos];
    if (type_length > kWlkMaxTypeLength || pos + 1 + type_length + 2 > size) return false;
    const size_t length = wlk_get_be16(bytes + pos + 1 + type_length);
    if (length < type_length + kAttrFixed || pos + length > size) return false;
    if (wlk_attr_num(static_cast<uint8_t>(type_length), bytes + pos + 1) == nn) {
      WlkAttr attr;
      const uint8_t* value = bytes + pos + 1 + type_length + 2;
      attr.value.assign(value, value + (length - type_length - kAttrFixed));
      *text = wlk_attr_text(attr);
      return true;
    }
    // The attribute length counts its own type and length bytes and is at least 3 after the check
    // above, so each pass moves forward.
    pos += length;
  }
  return false;
}

WlkPacketPtr wlk_packet_create(uint8_t version, const uint8_t* sender_mac) {
  WlkPacketPtr packet;
  try {
    packet = std::make_unique<WlkPacket>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  uint8_t* h = packet->header;
  // The magic is written big endian, the order in which wlk_check_header reads it.
  h[kOffMagic] = static_cast<uint8_t>(kWlkMagic >> 24);
  h[kOffMagic + 1] = static_cast<uint8_t>(kWlkMagic >> 16);
  h[kOffMagic + 2] = static_cast<uint8_t>(kWlkMagic >> 8);
  h[kOffMagic + 3] = static_cast<uint8_t>(kWlkMagic);
  h[kOffVersion] = version;
  if (sender_mac != nullptr) std::memcpy(h + kOffSenderMac, sender_mac, 6);
  return packet;
}

WlkPacketPtr wlk_packet_new(uint8_t version, const uint8_t* sender_mac) {
  return wlk_packet_create(version, sender_mac);
}

// Refuses a negative type length or a null type; a value_length below 1 means no value. Returns 1
// when the attribute was added and 0 otherwise.
int wlk_packet_add_attr(WlkPacket* packet, int type_length, const uint8_t* type, int value_length,
                        const uint8_t* value) {
  if (packet == nullptr || type_length < 0 || type == nullptr) return 0;
  const size_t length = value_length < 1 ? 0 : static_cast<size_t>(value_length);
  return append_attr(packet, static_cast<size_t>(type_length), type, length, value) ? 1 : 0;
}

int wlk_packet_add_text(WlkPacket* packet, const WlkAttrType& type, const char* text) {
  if (text == nullptr) return 0;
  // The length includes the terminating NUL, so the value goes out with it.
  const size_t length = std::strlen(text) + 1;
  if (packet == nullptr) return 0;
  return append_attr(packet, type.length, type.bytes, length,
                     reinterpret_cast<const uint8_t*>(text))
             ? 1
             : 0;
}

int wlk_packet_foreach_attr(WlkEndpoint* context, WlkPacket* packet, WlkAttrCallback callback,
                            void* argument) {
  if (packet == nullptr) return 0;
  int walked = 0;
  // Indexing, not iterators: a callback may append to the packet it is given.
  for (size_t i = 0; i < packet->attrs.size(); ++i) {
    // Attributes appended by a callback are visited too, because the size is read again on every
    // pass. Empty values reach the callback as nullptr, and the return counts every attribute
    // visited.
    WlkAttr& attr = packet->attrs[i];
    if (callback != nullptr) {
      callback(context, argument, packet, attr.type_length, attr.type, attr.value_length(),
               attr.value.empty() ? nullptr : attr.value.data());
    }
    ++walked;
  }
  return walked;
}

int wlk_packet_parse(WlkPacket* packet, const uint8_t* data, size_t size) {
  if (packet == nullptr || data == nullptr) return -1;
  // The receive loops test the header before the parser runs; a short datagram is refused
  // here too so that the parser never reads past what it was given.
  if (size < kWlkHeaderSize) {
    length_error();
    return -1;
  }
  // Only the version is tested here; the magic and the length field are left to wlk_check_header.
  if (data[kOffVersion] != kWlkVersion) return -1;
  std::memcpy(packet->header, data, kWlkHeaderSize);

  size_t pos = kWlkHeaderSize;
  size_t remaining = size - kWlkHeaderSize;
  while (remaining > 0) {
    const size_t type_length = data[pos];
    // The type length byte, the type bytes and the attribute length field must all be present,
    // and the type must fit the attribute's 31 type bytes.
    if (type_length > kWlkMaxTypeLength || type_length + kAttrFixed > remaining) {
      length_error();
      return -1;
    }
    const size_t attr_length = wlk_get_be16(data + pos + 1 + type_length);
    // A length below the minimum would not move past the type and length fields, and one above
    // remaining would read past the datagram.
    if (attr_length > remaining || attr_length < type_length + kAttrFixed) {
      length_error();
      return -1;
    }
    const size_t value_length = attr_length - type_length - kAttrFixed;
    // On a failure part-way through, the attributes already appended stay in the packet and -1 is
    // returned.
    if (!append_attr(packet, type_length, data + pos + 1, value_length,
                     data + pos + 1 + type_length + 2)) {
      return -1;
    }
    pos += attr_length;
    remaining -= attr_length;
  }
  return 0;
}

void wlk_packet_free(WlkPacketPtr packet) { packet.reset(); }

// wlk_packet_encode compares this sum of header and attribute sizes against kWlkBufferSize before
// writing anything.
size_t wlk_packet_encoded_size(const WlkPacket& packet) {
  size_t size = kWlkHeaderSize;
  for (const WlkAttr& attr : packet.attrs) {
    size += wlk_attr_encoded_size(attr.type_length, attr.value.size());
  }
  return size;
}

// Writes at most kWlkBufferSize bytes, so buffer needs that room. Returns the encoded length, or 0
// when buffer is null or the packet is too large.
size_t wlk_packet_encode(const WlkPacket& packet, uint8_t* buffer, int mode, const uint8_t* key,
                         size_t key_length) {
  if (buffer == nullptr) return 0;
  const size_t total = wlk_packet_encoded_size(packet);
  if (total > kWlkBufferSize) return 0;

  std::memcpy(buffer, packet.header, kWlkHeaderSize);
  size_t pos = kWlkHeaderSize;
  for (const WlkAttr& attr : packet.attrs) {
    buffer[pos++] = attr.type_length;
    std::memcpy(buffer + pos, attr.type, attr.type_length);
    pos += attr.type_length;
    wlk_put_be16(buffer + pos,
                 static_cast<uint16_t>(attr.value.size() + attr.type_length + kAttrFixed));
    pos += 2;
    if (!attr.value.empty()) {
      std::memcpy(buffer + pos, attr.value.data(), attr.value.size());
      pos += attr.value.size();
    }
  }
  // The length field comes from the bytes actually written, so it is set only after the
  // attributes.
  wlk_put_be16(buffer + kOffLength, static_cast<uint16_t>(pos));
  // Bit 7 and the mode bits are cleared and the authenticator field is zeroed before hashing. The
  // digest therefore covers the final header with a zeroed field, the form
  // wlk_verify_authenticator rebuilds.
  buffer[kOffFlags] = static_cast<uint8_t>(buffer[kOffFlags] & ~(kFlagsBit7 | kFlagsModeMask));
  std::memset(buffer + kOffAuth, 0, kAuthLength);
  // Any other mode leaves the mode bits 0 and the authenticator field zero.
  if (mode == kModeHmac) {
    buffer[kOffFlags] = static_cast<uint8_t>(buffer[kOffFlags] | (kModeHmac << 4));
    uint8_t digest[kAuthLength];
    hmac_md5(buffer, pos, key, key == nullptr ? 0 : key_length, digest);
    std::memcpy(buffer + kOffAuth, digest, kAuthLength);
  }
  return pos;
}

// Prints 16 bytes per line. Example: 20 bytes break after the 16th byte, print the last 4 and a
// closing newline; 32 bytes end with the second line's newline only; 0 bytes print one empty line.
void wlk_hex_dump(size_t count, const uint8_t* bytes) {
  for (size_t i = 0; i < count; ++i) {
    std::printf("%02X ", bytes[i]);
    if (i % 16 == 15) std::putchar('\n');
  }
  if (count % 16 != 0 || count == 0) std::putchar('\n');
}

namespace {

size_t texts_size(const std::vector<WlkText>& texts) {
  size_t size = 0;
  for (const WlkText& t : texts) size += wlk_text_attr_size(t.text.size());
  return size;
}

}  // namespace

WlkListPlan wlk_plan_records(const WlkFitOptions& options, size_t total,
                             const std::function<size_t(size_t)>& record_size) {
  // Each packet has per_packet bytes after the header. leading_bytes, capped at that, is held back
  // in every packet, and only the first packet also holds the count attribute.
  const size_t per_packet = kWlkBufferSize - kWlkHeaderSize;
  const size_t leading = options.leading_bytes < per_packet ? options.leading_bytes : per_packet;
  // The count of the records sent is at most total, so its text is at most as long as that
  // number's (or the given count text, when every record goes out).
  size_t count_chars = std::to_string(total).size();
  if (options.count_text.size() > count_chars) count_chars = options.count_text.size();
  // Room for the count is reserved at the widest text the count could need.
  const size_t count_size = wlk_text_attr_size(count_chars);

  WlkListPlan plan;
  plan.packets.push_back({0, 0});
  size_t room = per_packet - leading;
  room = room > count_size ? room - count_size : 0;
  size_t sent = 0;
  for (size_t i = 0; i < total; ++i) {
    const size_t need = record_size(i);
    // Example: with 100 bytes of room after the count and 40-byte records, records 0 and 1 fit and
    // leave 20. Record 2 then opens a second packet whose room is per_packet - leading.
    if (need > room) {
      const bool may_open = options.max_packets == 0 || plan.packets.size() < options.max_packets;
      // A record that does not fit even an empty packet cannot be sent at all.
      if (!may_open || need > per_packet - leading || plan.packets.back().count == 0) break;
      plan.packets.push_back({i, 0});
      room = per_packet - leading;
    }
    ++plan.packets.back().count;
    room -= need;
    ++sent;
  }
  // When the list is cut, the count is the number of records actually placed, never count_text.
  const bool all = sent == total;
  plan.count = WlkText{options.count, all && !options.count_text.empty() ? options.count_text
                                                                         : std::to_string(sent)};
  if (!all) {
    wlk_comm_log("%s: only %zu of %zu records fit in %s\n", options.operation, sent, total,
                 options.max_packets == 1 ? "one packet" : "the packets");
  }
  return plan;
}

// Only the first packet gets the count attribute. Each packet then holds its range's record texts
// in order, and records gives how many records that is.
std::vector<WlkListPacket> wlk_fit_records(const WlkFitOptions& options,
                                           const std::vector<WlkRecord>& records) {
  const WlkListPlan plan =
      wlk_plan_records(options, records.size(), [&](size_t i) { return texts_size(records[i]); });
  std::vector<WlkListPacket> packets;
  for (const WlkListRange& range : plan.packets) {
    WlkListPacket p;
    if (packets.empty()) p.attrs.push_back(plan.count);
    for (size_t i = range.first; i < range.first + range.count; ++i) {
      p.attrs.insert(p.attrs.end(), records[i].begin(), records[i].end());
    }
    p.records = range.count;
    packets.push_back(std::move(p));
  }
  return packets;
}

// Returns the first attribute numbered nn, or nullptr. The pointer stays valid only while
// packet.attrs is not modified.
const WlkAttr* wlk_find_attr(const WlkPacket& packet, AttrNum nn) {
  for (const WlkAttr& attr : packet.attrs) {
    if (wlk_attr_num(attr.type_length, attr.type) == nn) return &attr;
  }
  return nullptr;
}

// XORs each byte with kValueScramble. Stops at the first byte that becomes NUL, or after
// kMaxValueText characters.
std::string wlk_attr_text(const WlkAttr& attr) {
  std::string text;
  for (size_t i = 0; i < attr.value.size() && text.size() < kMaxValueText; ++i) {
    const char c = static_cast<char>(attr.value[i] ^ kValueScramble);
    if (c == '\0') break;
    text.push_back(c);
  }
  return text;
}

size_t wlk_record_size(const WlkRecord& record) { return texts_size(record); }

// Stops at the first text that cannot be added; texts added before it remain in the packet.
bool wlk_add_texts(WlkPacket* packet, const std::vector<WlkText>& texts) {
  for (const WlkText& t : texts) {
    if (wlk_packet_add_text(packet, wlk_attr_type(t.num), t.text.c_str()) == 0) return false;
  }
  return true;
}

}  // namespace wlk
