#include "protocol/packet.h"

#include "frame/log.h"
#include "protocol/md5.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace wlk {

namespace {

constexpr uint8_t kFlagsModeMask = 0x70;  // bits 6..4: authentication mode
constexpr uint8_t kFlagsBit7 = 0x80;
constexpr uint8_t kModeHmac = 1;
constexpr size_t kAuthLength = 16;
constexpr size_t kAttrFixed = 3;  // type length byte and the two attribute length bytes

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void length_error() { std::fputs("Length error while parsing wlk packet!\n", stderr); }

// Appends one attribute; false when it cannot be represented or memory ran out (the packet is
// then unchanged).
bool append_attr(WlkPacket* packet, size_t type_length, const uint8_t* type, size_t value_length,
                 const uint8_t* value) {
  if (type_length > kWlkMaxTypeLength) return false;
  if (value == nullptr) value_length = 0;
  // The attribute length field is 16 bits wide and counts the type and both length fields.
  if (value_length + type_length + kAttrFixed > 0xFFFF) return false;
  try {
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

const char* wlk_attr_name(uint8_t nn) {
  switch (nn) {
    case 0x01:
      return "ATTR_ENTRY_CNT";
    case 0x02:
      return "ATTR_MAC";
    case 0x03:
      return "ATTR_BAND";
    case 0x04:
      return "ATTR_RSSI";
    case 0x05:
      return "ATTR_SSID";
    case 0x06:
      return "ATTR_DEAUTH_CNT";
    case 0x07:
      return "ATTR_DEAUTH_MAC";
    case 0x08:
      return "ATTR_DEAUTH_BAND";
    case 0x09:
      return "ATTR_THRESHOLD";
    case 0x0b:
      return "ATTR_MEMBER_MAC";
    default:
      return nullptr;
  }
}

WlkPacketPtr wlk_packet_create(uint8_t version, const uint8_t* sender_mac) {
  WlkPacketPtr packet;
  try {
    packet = std::make_unique<WlkPacket>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  uint8_t* h = packet->header;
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

int wlk_packet_add_attr(WlkPacket* packet, int type_length, const uint8_t* type, int value_length,
                        const uint8_t* value) {
  if (packet == nullptr || type_length < 0 || type == nullptr) return 0;
  const size_t length = value_length < 1 ? 0 : static_cast<size_t>(value_length);
  return append_attr(packet, static_cast<size_t>(type_length), type, length, value) ? 1 : 0;
}

int wlk_packet_add_text(WlkPacket* packet, const WlkAttrType& type, const char* text) {
  if (text == nullptr) return 0;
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
    const size_t attr_length = get_u16(data + pos + 1 + type_length);
    if (attr_length > remaining || attr_length < type_length + kAttrFixed) {
      length_error();
      return -1;
    }
    const size_t value_length = attr_length - type_length - kAttrFixed;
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

size_t wlk_packet_encoded_size(const WlkPacket& packet) {
  size_t size = kWlkHeaderSize;
  for (const WlkAttr& attr : packet.attrs) {
    size += wlk_attr_encoded_size(attr.type_length, attr.value.size());
  }
  return size;
}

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
    put_u16(buffer + pos, static_cast<uint16_t>(attr.value.size() + attr.type_length + kAttrFixed));
    pos += 2;
    if (!attr.value.empty()) {
      std::memcpy(buffer + pos, attr.value.data(), attr.value.size());
      pos += attr.value.size();
    }
  }
  put_u16(buffer + kOffLength, static_cast<uint16_t>(pos));
  buffer[kOffFlags] = static_cast<uint8_t>(buffer[kOffFlags] & ~(kFlagsBit7 | kFlagsModeMask));
  std::memset(buffer + kOffAuth, 0, kAuthLength);
  if (mode == kModeHmac) {
    buffer[kOffFlags] = static_cast<uint8_t>(buffer[kOffFlags] | (kModeHmac << 4));
    uint8_t digest[kAuthLength];
    hmac_md5(buffer, pos, key, key == nullptr ? 0 : key_length, digest);
    std::memcpy(buffer + kOffAuth, digest, kAuthLength);
  }
  return pos;
}

void wlk_hex_dump(size_t count, const uint8_t* bytes) {
  for (size_t i = 0; i < count; ++i) {
    std::printf("%02X ", bytes[i]);
    if (i % 16 == 15) std::putchar('\n');
  }
  if (count % 16 != 0 || count == 0) std::putchar('\n');
}

size_t wlk_text_attr_size(const WlkAttrType& type, size_t text_length) {
  return wlk_attr_encoded_size(type.length, text_length + 1);
}

size_t wlk_record_room(const WlkPacket& packet, const WlkAttrType& count_type, size_t total) {
  // The count of records sent is at most total, so its text is at most as long as total's.
  const size_t reserved = wlk_packet_encoded_size(packet) +
                          wlk_text_attr_size(count_type, std::to_string(total).size());
  return reserved >= kWlkBufferSize ? 0 : kWlkBufferSize - reserved;
}

void wlk_log_record_cut(const char* operation, size_t sent, size_t total) {
  if (sent >= total) return;
  wlk_comm_log("%s: only %zu of %zu records fit in one packet\n", operation, sent, total);
}

}  // namespace wlk
