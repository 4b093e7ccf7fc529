#include "protocol/records.h"

#include "cfgtree/client.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/mac.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/endpoint.h"
#include "stations/lists.h"

#include <cstring>
#include <string>

namespace wlk {

int32_t record_state = 0;

namespace {

constexpr size_t kTextBuffer = kMaxValueText + 1;
constexpr size_t kSsidBuffer = 128;
constexpr size_t kThresholdBuffer = kThresholdChars + 1;

// The slave's state across the packets of a synchronisation.
struct SyncState {
  // The merged list: whether a count started it, how many entries it announced, who sent that
  // count and the sequence byte of the last packet taken.
  bool open = false;
  int32_t announced = 0;
  MacBytes sender{};
  std::string sender_address;
  uint8_t sequence = 0;
  // The deauth list's announced count.
  int32_t deauth_announced = 0;
  // Whether the entry record_state is in the middle of is a station (true) or a deauth entry: a
  // band completes only an entry of its own kind.
  bool station_open = false;
  int32_t dropped = 0;  // entries beyond an announced count since the last report
};

struct RecordsState {
  ExchangeCursor cursor;
  SyncState sync;
  char ssid[kSsidBuffer] = {};
  char threshold[kThresholdBuffer] = {};
};

RecordsState& state() {
  static RecordsState s;
  return s;
}

// A received value, unscrambled into a cleared 128-byte buffer. At most 127 bytes are taken, so
// the text always ends in a NUL whatever the sender put on the wire; a longer value is cut. The
// packet itself is not changed, so every handler sees the value as it was received.
struct ValueText {
  char bytes[kTextBuffer] = {};
  ValueText(uint16_t length, const uint8_t* value) {
    const size_t n = value == nullptr ? 0 : (length < kTextBuffer - 1 ? length : kTextBuffer - 1);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(value[i] ^ kValueScramble);
  }
  const char* c_str() const { return bytes; }
};

// How many entries of a list may be taken: the announced count, never more than the largest
// group (a count above that is refused before its packet reaches the handlers).
int32_t list_room(int32_t announced) {
  if (announced < 0) return 0;
  return announced < kMaxGroupStations ? announced : kMaxGroupStations;
}

const char* code_text(uint8_t code) {
  const char* name = wlk_code_name(code);
  return name != nullptr ? name : "packet";
}

bool have_endpoint(WlkEndpoint* endpoint, const char* handler) {
  if (endpoint != nullptr) return true;
  wlk_comm_log("%s get wlk service failed\n", handler);
  return false;
}

// Where the station records of a slave's reply go below the current slave's entry: assoc_list
// for DATA_RESPONSE, better_assoc for BETTERDATA_RESPONSE.
struct SlaveListWriters {
  void (*clear_macs)(const char* prefix, int k, int n);
  void (*set_cnt)(int k, const std::string& text);
  void (*set_field)(int k, int j, const char* field, const std::string& text);
};
constexpr SlaveListWriters kAssocListWriters{clear_slave_assoc_macs, set_slave_assoc_cnt,
                                             set_slave_assoc_field};
constexpr SlaveListWriters kBetterAssocWriters{clear_slave_better_macs, set_slave_better_cnt,
                                               set_slave_better_field};

bool is_station_attr(uint8_t nn) { return nn >= kAttrEntryCnt && nn <= kAttrRssi; }

// A count of the master's reply: it resets the reply, whichever packet carries it.
void start_reply(ExchangeCursor& c, const ValueText& text) {
  c.announced_count = leading_int(text.c_str());
  c.running_index = 0;
  c.counted = true;
  c.skipping = false;
}

// A MAC of the master's reply opens the next entry, unless the reply already holds every entry
// its count announced: then the entry, with its band and rssi, is dropped.
bool open_reply_entry(ExchangeCursor& c) {
  c.skipping = c.running_index >= list_room(c.announced_count);
  if (c.skipping) {
    ++c.dropped;
    return false;
  }
  ++c.running_index;
  return true;
}

// Stores one station attribute (count, mac, band or rssi) under the current slave's entry. The
// count only resets: entries are numbered in arrival order by the running index.
void store_station_attr(uint8_t nn, const ValueText& text, const SlaveListWriters& list) {
  ExchangeCursor& c = state().cursor;
  switch (nn) {
    case kAttrEntryCnt:
      start_reply(c, text);
      list.clear_macs(kSlaveListPrefix, c.current_slave, list_room(c.announced_count));
      list.set_cnt(c.current_slave, text.c_str());
      break;
    case kAttrMac:
      if (open_reply_entry(c)) {
        list.set_field(c.current_slave, c.running_index, "mac", text.c_str());
      }
      break;
    case kAttrBand:
      if (!c.skipping && c.running_index > 0) {
        list.set_field(c.current_slave, c.running_index, "band", text.c_str());
      }
      break;
    case kAttrRssi:
      if (!c.skipping && c.running_index > 0) {
        list.set_field(c.current_slave, c.running_index, "rssi", text.c_str());
      }
      break;
  }
}

// The count of a list packet, when it has one.
bool packet_count(const WlkPacket& packet, AttrNum nn, int32_t* count) {
  const WlkAttr* attr = wlk_find_attr(packet, nn);
  if (attr == nullptr) return false;
  *count = leading_int(wlk_attr_text(*attr));
  return true;
}

}  // namespace

void wlk_scramble_bytes(uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return;
  for (size_t i = 0; i < length; ++i) bytes[i] ^= kValueScramble;
}

void wlk_scramble_values(WlkPacket* packet) {
  if (packet == nullptr) return;
  for (WlkAttr& attr : packet->attrs) wlk_scramble_bytes(attr.value.data(), attr.value.size());
}

ExchangeCursor& exchange_cursor() { return state().cursor; }

bool reply_complete() {
  const ExchangeCursor& c = state().cursor;
  return c.counted && c.running_index >= list_room(c.announced_count);
}

bool master_accepts_response(const char* operation, uint8_t code, const WlkPacket& packet) {
  int32_t count = 0;
  if (packet_count(packet, kAttrEntryCnt, &count)) {
    if (count <= kMaxGroupStations) return true;
    wlk_comm_log("%s: %s announces %d entries, more than the largest group (%d): refused\n",
                 operation, code_text(code), count, kMaxGroupStations);
    return false;
  }
  if (state().cursor.counted) return true;
  wlk_comm_log("%s: %s without a count continues no list: dropped\n", operation, code_text(code));
  return false;
}

void report_dropped_entries(const char* operation, uint8_t code) {
  ExchangeCursor& c = state().cursor;
  SyncState& sync = state().sync;
  if (c.dropped > 0) {
    wlk_comm_log("%s: %d entries of %s beyond the announced %d: dropped\n", operation, c.dropped,
                 code_text(code), c.announced_count);
    c.dropped = 0;
  }
  if (sync.dropped > 0) {
    wlk_comm_log("%s: %d entries of %s beyond the announced %d: dropped\n", operation, sync.dropped,
                 code_text(code), code == BETTERDATA_SYN ? sync.deauth_announced : sync.announced);
    sync.dropped = 0;
  }
}

SyncPacket slave_check_sync(const char* operation, const WlkEndpoint& endpoint, uint8_t code,
                            uint8_t sequence, const WlkPacket& packet) {
  SyncState& sync = state().sync;
  const AttrNum count_attr = code == BETTERDATA_SYN ? kAttrDeauthCnt : kAttrEntryCnt;
  int32_t count = 0;
  if (packet_count(packet, count_attr, &count)) {
    if (count > kMaxGroupStations) {
      wlk_comm_log("%s: %s announces %d entries, more than the largest group (%d): refused\n",
                   operation, code_text(code), count, kMaxGroupStations);
      return SyncPacket::kDrop;
    }
    if (code == DATA_SYN) {
      sync.open = true;
      sync.sender = endpoint.peer_mac;
      sync.sender_address = endpoint.peer_address;
      sync.sequence = sequence;
    }
    return SyncPacket::kTake;
  }
  // The deauth list never continues: a master sends it whole in one packet.
  if (code != DATA_SYN || !sync.open) {
    wlk_comm_log("%s: %s without a count continues no list: dropped\n", operation, code_text(code));
    return SyncPacket::kDrop;
  }
  if (endpoint.peer_mac != sync.sender || endpoint.peer_address != sync.sender_address) {
    wlk_comm_log("%s: %s continuation from %s, not the sender of the list: dropped\n", operation,
                 code_text(code), endpoint.peer_address.c_str());
    return SyncPacket::kDrop;
  }
  if (sequence == sync.sequence) return SyncPacket::kDuplicate;
  if (sequence != static_cast<uint8_t>(sync.sequence + 1)) {
    wlk_comm_log("%s: %s continuation with sequence %u after %u: dropped\n", operation,
                 code_text(code), sequence, sync.sequence);
    return SyncPacket::kDrop;
  }
  sync.sequence = sequence;
  return SyncPacket::kTake;
}

const char* incoming_ssid() { return state().ssid; }
const char* incoming_threshold() { return state().threshold; }

void records_reset() {
  RecordsState& s = state();
  s.cursor = ExchangeCursor();
  s.sync = SyncState();
  std::memset(s.ssid, 0, sizeof(s.ssid));
  std::memset(s.threshold, 0, sizeof(s.threshold));
  record_state = 0;
}

int master_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/, WlkPacket* /*packet*/,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value) {
  if (!have_endpoint(endpoint, "master_assoc_entry_record_cb")) return 0;
  const uint8_t nn = wlk_attr_num(type_length, type);
  if (is_station_attr(nn)) {
    store_station_attr(nn, ValueText(value_length, value), kAssocListWriters);
    return 1;
  }
  if (nn != kAttrSsid && nn != kAttrThreshold && nn != kAttrMemberMac) return 0;
  const ValueText text(value_length, value);
  RecordsState& s = state();
  switch (nn) {
    case kAttrSsid:
      std::memcpy(s.ssid, text.bytes, kSsidBuffer);
      break;
    case kAttrThreshold:  // a longer text is cut to 3 characters so that it stays a text
      std::memset(s.threshold, 0, kThresholdBuffer);
      std::memcpy(s.threshold, text.bytes, kThresholdBuffer - 1);
      break;
    case kAttrMemberMac:
      with_alloc_guard("master_assoc_entry_record_cb",
                       [&] { add_to_slave_member_list(text.c_str()); });
      break;
  }
  return 1;
}

int better_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/, WlkPacket* /*packet*/,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value) {
  if (!have_endpoint(endpoint, "better_assoc_entry_record_cb")) return 0;
  const uint8_t nn = wlk_attr_num(type_length, type);
  if (!is_station_attr(nn)) return 0;
  store_station_attr(nn, ValueText(value_length, value), kBetterAssocWriters);
  return 1;
}

int protected_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/,
                                    WlkPacket* /*packet*/, uint8_t type_length, const uint8_t* type,
                                    uint16_t value_length, uint8_t* value) {
  if (!have_endpoint(endpoint, "protected_assoc_entry_record_cb")) return 0;
  const uint8_t nn = wlk_attr_num(type_length, type);
  if (nn != kAttrEntryCnt && nn != kAttrMac) return 0;
  const ValueText text(value_length, value);
  ExchangeCursor& c = state().cursor;
  if (nn == kAttrEntryCnt) {
    start_reply(c, text);
  } else if (open_reply_entry(c)) {  // kAttrMac
    with_alloc_guard("protected_assoc_entry_record_cb",
                     [&] { add_to_saving_table(text.c_str(), c.current_slave); });
  }
  return 1;
}

// The slave takes DATA_SYN and BETTERDATA_SYN as a small state machine over record_state: a
// count resets, a MAC opens an entry and the band (and for stations the RSSI) complete it.
// Fields that arrive out of turn are dropped. Only a count empties a list; the packets that
// continue it (slave_check_sync decides which) append, up to the entries the count announced.
int slave_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/, WlkPacket* /*packet*/,
                                uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                uint8_t* value) {
  if (!have_endpoint(endpoint, "slave_assoc_entry_record_cb")) return 0;
  const uint8_t nn = wlk_attr_num(type_length, type);
  if (nn < kAttrEntryCnt || nn > kAttrDeauthBand || nn == kAttrSsid) return 0;
  const ValueText text(value_length, value);
  return with_alloc_guard("slave_assoc_entry_record_cb", [&]() -> int {
    std::vector<AssocEntry>& merged = lists().merged;
    std::vector<DeauthEntry>& deauth = lists().deauth;
    SyncState& sync = state().sync;
    switch (nn) {
      case kAttrEntryCnt:
        free_merged_list();
        cfg_del(kOthersAssocRoot);
        record_state = 0;
        sync.announced = leading_int(text.c_str());
        break;
      case kAttrMac:
        if (record_state == 0 && merged.size() >= static_cast<size_t>(list_room(sync.announced))) {
          ++sync.dropped;
          break;
        }
        if (record_state == 0) {
          AssocEntry entry;
          entry.mac = text.c_str();
          entry.rssi_my = 100;
          entry.rssi_mybest = 100;
          merged.push_back(std::move(entry));
          record_state = 1;
          sync.station_open = true;
        }
        break;
      case kAttrBand:
        // State 1 may also come from an ATTR_DEAUTH_MAC: a station band must not complete a deauth
        // entry's turn and land on the last station taken.
        if (record_state == 1 && sync.station_open && !merged.empty()) {
          merged.back().band = text.c_str();
          record_state = 2;
        }
        break;
      case kAttrRssi:
        if (record_state == 2 && !merged.empty()) {
          merged.back().rssi = leading_int(text.c_str());
          record_state = 0;
        }
        break;
      case kAttrDeauthCnt:
        free_deauth_list();
        record_state = 0;
        sync.deauth_announced = leading_int(text.c_str());
        break;
      case kAttrDeauthMac: {  // whatever the state
        if (deauth.size() >= static_cast<size_t>(list_room(sync.deauth_announced))) {
          ++sync.dropped;
          record_state = 0;  // its band must not fill the last entry taken
          break;
        }
        DeauthEntry entry;
        entry.mac = text.c_str();
        deauth.push_back(std::move(entry));
        record_state = 1;
        sync.station_open = false;
        break;
      }
      case kAttrDeauthBand:
        if (record_state == 1 && !sync.station_open && !deauth.empty()) {
          deauth.back().band = text.c_str();
          record_state = 0;
        }
        break;
    }
    return 1;
  });
}

}  // namespace wlk
