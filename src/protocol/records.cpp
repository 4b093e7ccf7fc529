#include "protocol/records.h"

#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "stations/lists.h"

#include <cstring>

namespace wlk {

int32_t record_state = 0;

namespace {

constexpr size_t kTextBuffer = 128;  // a value of this protocol is at most 127 characters
constexpr size_t kSsidBuffer = 128;
constexpr size_t kThresholdBuffer = 4;  // at most 3 digits and the NUL
constexpr uint8_t kScrambleMask = 0xDF;

// The most station entries one packet can carry: each needs at least an ATTR_MAC with an empty
// text (7 bytes) after the header. A count above this cannot be matched by records, so clearing
// stops there instead of writing, say, two billion empty nodes for a hostile count.
constexpr size_t kMaxEntriesPerPacket =
    (kWlkBufferSize - kWlkHeaderSize) / wlk_attr_encoded_size(3, 1);

struct RecordsState {
  ExchangeCursor cursor;
  char ssid[kSsidBuffer] = {};
  char threshold[kThresholdBuffer] = {};
};

RecordsState& state() {
  static RecordsState s;
  return s;
}

// The attribute's NN when it is of this protocol's form 03 00 NN, else 0 (no type uses NN 0).
uint8_t attr_nn(uint8_t type_length, const uint8_t* type) {
  if (type_length != 3 || type == nullptr || type[0] != 0x03 || type[1] != 0x00) return 0;
  return type[2];
}

// A received value, unscrambled into a cleared 128-byte buffer. At most 127 bytes are taken, so
// the text always ends in a NUL whatever the sender put on the wire; a longer value is cut. The
// packet itself is not changed, so every handler sees the value as it was received.
struct ValueText {
  char bytes[kTextBuffer] = {};
  ValueText(uint16_t length, const uint8_t* value) {
    const size_t n = value == nullptr ? 0 : (length < kTextBuffer - 1 ? length : kTextBuffer - 1);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(value[i] ^ kScrambleMask);
  }
  const char* c_str() const { return bytes; }
};

int32_t clamp_count(int32_t announced) {
  constexpr int32_t kMax = static_cast<int32_t>(kMaxEntriesPerPacket);
  return announced < kMax ? announced : kMax;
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

bool is_station_attr(uint8_t nn) { return nn >= 0x01 && nn <= 0x04; }

// Stores one station attribute (count, mac, band or rssi) under the current slave's entry. The
// count only resets: entries are numbered in arrival order by the running index.
void store_station_attr(uint8_t nn, const ValueText& text, const SlaveListWriters& list) {
  ExchangeCursor& c = state().cursor;
  switch (nn) {
    case 0x01:  // ATTR_ENTRY_CNT
      c.announced_count = leading_int(text.c_str());
      list.clear_macs(kSlaveListPrefix, c.current_slave, clamp_count(c.announced_count));
      c.running_index = 0;
      list.set_cnt(c.current_slave, text.c_str());
      break;
    case 0x02:  // ATTR_MAC
      ++c.running_index;
      list.set_field(c.current_slave, c.running_index, "mac", text.c_str());
      break;
    case 0x03:  // ATTR_BAND
      list.set_field(c.current_slave, c.running_index, "band", text.c_str());
      break;
    case 0x04:  // ATTR_RSSI
      list.set_field(c.current_slave, c.running_index, "rssi", text.c_str());
      break;
  }
}

}  // namespace

void wlk_scramble_bytes(uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return;
  for (size_t i = 0; i < length; ++i) bytes[i] ^= kScrambleMask;
}

void wlk_scramble_values(WlkPacket* packet) {
  if (packet == nullptr) return;
  for (WlkAttr& attr : packet->attrs) wlk_scramble_bytes(attr.value.data(), attr.value.size());
}

ExchangeCursor& exchange_cursor() { return state().cursor; }

const char* incoming_ssid() { return state().ssid; }
const char* incoming_threshold() { return state().threshold; }

void records_reset() {
  RecordsState& s = state();
  s.cursor = ExchangeCursor();
  std::memset(s.ssid, 0, sizeof(s.ssid));
  std::memset(s.threshold, 0, sizeof(s.threshold));
  record_state = 0;
}

void free_merged_list() { lists().merged.clear(); }

int master_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/, WlkPacket* /*packet*/,
                                 uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                 uint8_t* value) {
  if (!have_endpoint(endpoint, "master_assoc_entry_record_cb")) return 0;
  const uint8_t nn = attr_nn(type_length, type);
  if (is_station_attr(nn)) {
    store_station_attr(nn, ValueText(value_length, value), kAssocListWriters);
    return 1;
  }
  if (nn != 0x05 && nn != 0x09 && nn != 0x0b) return 0;
  const ValueText text(value_length, value);
  RecordsState& s = state();
  switch (nn) {
    case 0x05:  // ATTR_SSID
      std::memcpy(s.ssid, text.bytes, kSsidBuffer);
      break;
    case 0x09:  // ATTR_THRESHOLD: a longer text is cut to 3 characters so that it stays a text
      std::memset(s.threshold, 0, kThresholdBuffer);
      std::memcpy(s.threshold, text.bytes, kThresholdBuffer - 1);
      break;
    case 0x0b:  // ATTR_MEMBER_MAC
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
  const uint8_t nn = attr_nn(type_length, type);
  if (!is_station_attr(nn)) return 0;
  store_station_attr(nn, ValueText(value_length, value), kBetterAssocWriters);
  return 1;
}

int protected_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/,
                                    WlkPacket* /*packet*/, uint8_t type_length, const uint8_t* type,
                                    uint16_t value_length, uint8_t* value) {
  if (!have_endpoint(endpoint, "protected_assoc_entry_record_cb")) return 0;
  const uint8_t nn = attr_nn(type_length, type);
  if (nn != 0x01 && nn != 0x02) return 0;
  const ValueText text(value_length, value);
  ExchangeCursor& c = state().cursor;
  if (nn == 0x01) {  // ATTR_ENTRY_CNT
    c.announced_count = leading_int(text.c_str());
    c.running_index = 0;
  } else {  // ATTR_MAC
    ++c.running_index;
    with_alloc_guard("protected_assoc_entry_record_cb",
                     [&] { add_to_saving_table(text.c_str(), c.current_slave); });
  }
  return 1;
}

// The slave takes DATA_SYN and BETTERDATA_SYN as a small state machine over record_state: a
// count resets, a MAC opens an entry and the band (and for stations the RSSI) complete it.
// Fields that arrive out of turn are dropped. Only a count empties a list, so synchronisations
// without one would append to it packet after packet: neither list takes more records than one
// packet can carry.
int slave_assoc_entry_record_cb(WlkEndpoint* endpoint, void* /*argument*/, WlkPacket* /*packet*/,
                                uint8_t type_length, const uint8_t* type, uint16_t value_length,
                                uint8_t* value) {
  if (!have_endpoint(endpoint, "slave_assoc_entry_record_cb")) return 0;
  const uint8_t nn = attr_nn(type_length, type);
  if (nn < 0x01 || nn > 0x08 || nn == 0x05) return 0;
  const ValueText text(value_length, value);
  return with_alloc_guard("slave_assoc_entry_record_cb", [&]() -> int {
    std::vector<AssocEntry>& merged = lists().merged;
    std::vector<DeauthEntry>& deauth = lists().deauth;
    switch (nn) {
      case 0x01:  // ATTR_ENTRY_CNT
        free_merged_list();
        cfg_del(kOthersAssocRoot);
        record_state = 0;
        break;
      case 0x02:  // ATTR_MAC
        if (record_state == 0 && merged.size() < kMaxEntriesPerPacket) {
          AssocEntry entry;
          entry.mac = text.c_str();
          entry.rssi_my = 100;
          entry.rssi_mybest = 100;
          merged.push_back(std::move(entry));
          record_state = 1;
        }
        break;
      case 0x03:  // ATTR_BAND
        // State 1 may also come from an ATTR_DEAUTH_MAC; with no station opened there is no
        // record to complete.
        if (record_state == 1 && !merged.empty()) {
          merged.back().band = text.c_str();
          record_state = 2;
        }
        break;
      case 0x04:  // ATTR_RSSI
        if (record_state == 2 && !merged.empty()) {
          merged.back().rssi = leading_int(text.c_str());
          record_state = 0;
        }
        break;
      case 0x06:  // ATTR_DEAUTH_CNT
        free_deauth_list();
        record_state = 0;
        break;
      case 0x07: {  // ATTR_DEAUTH_MAC, whatever the state
        if (deauth.size() >= kMaxEntriesPerPacket) {
          record_state = 0;  // its band must not fill the last entry taken
          break;
        }
        DeauthEntry entry;
        entry.mac = text.c_str();
        deauth.push_back(std::move(entry));
        record_state = 1;
        break;
      }
      case 0x08:  // ATTR_DEAUTH_BAND
        if (record_state == 1 && !deauth.empty()) {
          deauth.back().band = text.c_str();
          record_state = 0;
        }
        break;
    }
    return 1;
  });
}

}  // namespace wlk
