// The master's side of the group protocol: admission of slaves in the listen window, the three
// per-slave request loops, and the two synchronisations that push the merged list and the deauth
// list to every slave.
#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/exchange.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace wlk {

namespace {

constexpr int kRequestAttempts = 5;
constexpr int kRequestWait = 5;  // seconds per request attempt
constexpr int kSyncAttempts = 5;
constexpr int32_t kSilentAging = 100;
constexpr size_t kThresholdChars = 3;  // the threshold travels in a 4-byte text
constexpr size_t kSsidBytes = 128;     // size of the incoming SSID buffer

// Where a slave is reached, as its entry in the slave list says.
struct SlaveAddress {
  std::string ip;
  std::string port;
  std::string mac;
};

// Reads entry:N's ip, port and mac; false when any of them is empty.
bool read_slave_address(int n, SlaveAddress* out) {
  out->ip = cfg_get(strprintf("%s%d/ip", kSlaveListPrefix, n), 15);
  out->port = cfg_get(strprintf("%s%d/port", kSlaveListPrefix, n), 5);
  out->mac = cfg_get(strprintf("%s%d/mac", kSlaveListPrefix, n), 17);
  return !out->ip.empty() && !out->port.empty() && !out->mac.empty();
}

void set_peer(WlkEndpoint* endpoint, const SlaveAddress& slave) {
  endpoint->peer_port = static_cast<uint16_t>(leading_int(slave.port.c_str()));
  endpoint->peer_address = slave.ip;
  wlk_mac_parse(slave.mac, endpoint->peer_mac.data());
}

void set_header(WlkPacket* packet, uint8_t code, uint8_t sequence) {
  packet->header[kOffCode] = code;
  packet->header[kOffSequence] = sequence;
}

// The text in a fixed buffer, up to its NUL or the buffer's end.
std::string bounded_text(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

bool packet_has_attr(const WlkPacket* packet, const WlkAttrType& type) {
  for (const WlkAttr& attr : packet->attrs) {
    if (attr.type_length == type.length && std::memcmp(attr.type, type.bytes, type.length) == 0) {
      return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- listen window ----------------------------------------------------------------------------

struct ListenContext {
  WlkHandler callback;
  void* argument;
};

WlkStep master_listen_step(WlkEndpoint* endpoint, WlkDatagram* datagram, void* context, int*) {
  auto* listen = static_cast<ListenContext*>(context);
  if (wlk_packet_parse(datagram->packet.get(), datagram->bytes, datagram->size) == 0) {
    listen->callback(endpoint, listen->argument, datagram->code, datagram->packet.get());
  }
  // The window keeps its full length however many requests arrive.
  return WlkStep::kContinue;
}

// --- request loops ----------------------------------------------------------------------------

using RequestFn = int (*)(WlkEndpoint*, uint8_t, WlkPacket*, WlkHandler, void*, int);
using ClearFn = void (*)(int k, const char* prefix);

bool peer_is(const WlkEndpoint* endpoint, uint32_t address) {
  uint32_t peer = 0;
  return ipv4_from_text(endpoint->peer_address, &peer) && peer == address;
}

// Hands a response to the request's handler only when it comes from the slave asked.
struct ReplyFilter {
  WlkHandler callback;
  void* argument;
  uint32_t slave;  // host order
};

void reply_filter_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet) {
  auto* filter = static_cast<ReplyFilter*>(argument);
  if (filter->callback != nullptr && peer_is(endpoint, filter->slave)) {
    filter->callback(endpoint, filter->argument, code, packet);
  }
}

// Waits up to `wait` seconds for the response of the slave the request went to. Every request
// carries sequence 0, so a late answer of a slave asked before (to one of its earlier attempts)
// passes the sequence test; it comes from another address, and is dropped like any foreign
// datagram: its records would otherwise be stored under this slave's entry, and the peer fields
// it set would send the next attempt to the wrong slave.
int wait_slave_reply(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler callback, void* argument,
                     int wait) {
  const std::string address = endpoint->peer_address;
  const uint16_t port = endpoint->peer_port;
  const MacBytes mac = endpoint->peer_mac;
  ReplyFilter filter{callback, argument, 0};
  if (!ipv4_from_text(address, &filter.slave)) return 0;
  const int64_t start = platform().now();
  for (int remaining = wait; remaining >= 1;
       remaining = wait - seconds_between(platform().now(), start)) {
    if (wlk_wait_reply(endpoint, request, reply_filter_cb, &filter, remaining) != 1) return 0;
    if (peer_is(endpoint, filter.slave)) return 1;
    endpoint->peer_address = address;
    endpoint->peer_port = port;
    endpoint->peer_mac = mac;
  }
  return 0;
}

int request_attempt(WlkEndpoint* endpoint, uint8_t code, uint8_t sequence, WlkPacket* packet,
                    WlkHandler callback, void* argument, int wait) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  // Request packets carry no attributes, so there are no values to scramble.
  endpoint->sequence = sequence;
  set_header(packet, code, endpoint->sequence);
  if (wlk_send_unicast(endpoint, *packet, 0) < 0) return 0;
  return wait_slave_reply(endpoint, packet, callback, argument, wait);
}

// Asks slaves 1..n in turn; returns the number of slaves that gave no answer, or -1 when the
// request packet could not be made.
int request_loop(int n, ClearFn clear, RequestFn request) {
  WlkEndpoint* endpoint = wlk_current_endpoint();
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return -1;
  int silent = 0;
  for (int k = 1; k <= n; ++k) {
    ExchangeCursor& cursor = exchange_cursor();
    cursor.current_slave = k;
    cursor.announced_count = 0;
    cursor.running_index = 0;
    if (clear != nullptr) clear(k, kSlaveListPrefix);

    // Without its own address the request would go to the slave addressed before, and that
    // slave's reply would be stored under this entry: the slave is not asked and counts as
    // silent.
    bool answered = false;
    if (WLK_set_connect_data(endpoint, k) == 1) {
      for (int attempt = 0; attempt < kRequestAttempts && !answered; ++attempt) {
        answered = request(endpoint, 0, packet.get(), master_cb, nullptr, kRequestWait) == 1;
      }
    } else if (cfg_get(strprintf("%s%d/mac", kSlaveListPrefix, k), 17).empty()) {
      // The slave list ends here (an open list ends at the first entry without mac), so a count
      // above it names nobody: the rest count as silent, without a turn each. A count that does
      // not match the list would otherwise cost one turn per unit, and marking the missing
      // entries would create them.
      silent += n - k + 1;
      break;
    }
    if (!answered) {
      set_entry_aging(kSlaveListPrefix, k, kSilentAging);
      ++silent;
    }
  }
  wlk_packet_free(std::move(packet));
  return silent;
}

// --- synchronisations -------------------------------------------------------------------------

// One text attribute to be added to a synchronisation.
struct TextAttr {
  const WlkAttrType* type;
  std::string text;
};

// The attributes of a synchronisation: the count of the records sent, then the records. As many
// whole records as fit in one packet are taken, and the count says how many; a cut is logged.
template <class Record, class FieldsFn>
std::vector<TextAttr> sync_attributes(const char* operation, const WlkAttrType& count_type,
                                      const std::vector<Record>& records, FieldsFn fields) {
  WlkPacket empty;
  size_t room = wlk_record_room(empty, count_type, records.size());
  std::vector<TextAttr> body;
  size_t fit = 0;
  for (const Record& r : records) {
    std::vector<TextAttr> one = fields(r);
    size_t need = 0;
    for (const TextAttr& a : one) need += wlk_text_attr_size(*a.type, a.text.size());
    if (need > room) break;
    room -= need;
    body.insert(body.end(), one.begin(), one.end());
    ++fit;
  }
  wlk_log_record_cut(operation, fit, records.size());
  std::vector<TextAttr> attrs;
  attrs.push_back({&count_type, std::to_string(fit)});
  attrs.insert(attrs.end(), body.begin(), body.end());
  return attrs;
}

// Sends the attributes to slaves 1..m of the slave list, each up to 5 times until it answers
// with `expected` from wlk_wait_replies. Returns the number of slaves that did.
int sync_to_slaves(WlkEndpoint* endpoint, uint8_t code, const std::vector<TextAttr>& attrs,
                   int expected, void* argument, int wait) {
  int32_t m = cfg_get_int(kSlaveListCnt, 59);
  int acknowledged = 0;
  for (int k = 1; k <= m; ++k) {
    SlaveAddress slave;
    // A broken entry ends the round: the slaves behind it are served in a later cycle.
    if (!read_slave_address(k, &slave)) break;
    if (endpoint == nullptr) break;
    set_peer(endpoint, slave);

    WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
    if (packet == nullptr) continue;
    for (const TextAttr& a : attrs) wlk_packet_add_text(packet.get(), *a.type, a.text.c_str());
    wlk_scramble_values(packet.get());
    // One sequence per slave, not per attempt: a late acknowledgement of an earlier attempt
    // still completes the exchange.
    endpoint->sequence = static_cast<uint8_t>(endpoint->sequence + 1);
    set_header(packet.get(), code, endpoint->sequence);

    for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
      if (wlk_send_unicast(endpoint, *packet, 0) < 0) continue;
      if (wlk_wait_replies(endpoint, packet.get(), master_cb, argument, wait) == expected) {
        ++acknowledged;
        break;
      }
    }
    wlk_packet_free(std::move(packet));
  }
  return acknowledged;
}

}  // namespace

int wlk_mac_parse(const std::string& text, uint8_t mac[6]) {
  // Six two-digit hexadecimal fields at offsets 0, 3, ..., 15, separated by ':'. The text is
  // only read; a text of another form gives the zero MAC.
  uint8_t parsed[6] = {};
  bool valid = text.size() == 17;
  for (size_t i = 0; valid && i < 6; ++i) {
    int hi = hex_value(text[3 * i]);
    int lo = hex_value(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) {
      valid = false;
      break;
    }
    parsed[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (!valid) std::memset(parsed, 0, sizeof(parsed));
  std::memcpy(mac, parsed, sizeof(parsed));
  return valid ? 1 : 0;
}

int WLK_MasterListen(WlkEndpoint* endpoint, int /*unused*/, WlkHandler callback, int window,
                     void* argument) {
  if (callback == nullptr) return 0;
  if (endpoint == nullptr || endpoint->socket < 0) {
    // Nothing can arrive on an endpoint whose binding failed. The window still lasts its length:
    // it is what paces the master's cycle.
    if (window > 0) platform().sleep_seconds(static_cast<unsigned>(window));
    return 1;
  }
  static constexpr uint8_t kCodes[] = {MASTER_REQUEST};
  WlkLoopRules rules;
  rules.accept.codes = kCodes;
  rules.accept.code_count = 1;
  rules.accept.check_sequence = false;
  rules.accept.drop_own_address = true;
  rules.timeout = window;
  rules.on_time_up = 1;
  rules.ends_on_silence = false;
  rules.ends_on_select_error = true;
  rules.on_select_error = 0;
  rules.ends_on_internal_error = false;
  ListenContext context{callback, argument};
  return wlk_receive_loop(endpoint, rules, master_listen_step, &context);
}

void master_cb(WlkEndpoint* endpoint, void* /*argument*/, uint8_t code, WlkPacket* packet) {
  switch (code) {
    case MASTER_REQUEST: {
      wlk_comm_log("%s: recv MASTER_REQUEST\n", "master_cb");
      wlk_comm_log("%s: compare incoming SSID\n", "master_cb");
      free_slave_member_list();
      wlk_packet_foreach_attr(endpoint, packet, master_assoc_entry_record_cb, nullptr);
      // The incoming texts keep what the last request that carried them said; a request without
      // them is judged as carrying the empty text, never by another access point's values.
      const std::string ssid =
          packet_has_attr(packet, ATTR_SSID) ? bounded_text(incoming_ssid(), kSsidBytes) : "";
      const std::string threshold = packet_has_attr(packet, ATTR_THRESHOLD)
                                        ? bounded_text(incoming_threshold(), kThresholdChars + 1)
                                        : "";
      if (ssid != setting_text(wlk_settings.SSID)) {
        wlk_comm_log("%s: SSID not match with master\n", "master_cb");
        return;
      }
      wlk_comm_log("Save slave info into QUILLSTORE\n");
      if (!threshold.empty()) {
        WLK_UpdateDBSlavedata(endpoint, threshold.c_str());
      } else {
        WLK_UpdateDBSlavedata(endpoint, strprintf("%d", wlk_settings.RSSI_BOUND).c_str());
      }
      merge_slave_members();
      wlk_comm_log("response slave that I am master\n");
      reply_master_response();
      return;
    }
    case DATA_RESPONSE:
      wlk_comm_log("%s recv DATA_RESPONSE\n", "master_cb");
      wlk_packet_foreach_attr(endpoint, packet, master_assoc_entry_record_cb, nullptr);
      return;
    case BETTERDATA_RESPONSE:
      wlk_comm_log("%s recv BETTERDATA_RESPONSE\n", "master_cb");
      wlk_packet_foreach_attr(endpoint, packet, better_assoc_entry_record_cb, nullptr);
      return;
    case CORVANE_SAVINGDATA_RESPONSE:
      wlk_comm_log("%s recv CORVANE_SAVINGDATA_RESPONSE\n", "master_cb");
      wlk_packet_foreach_attr(endpoint, packet, protected_assoc_entry_record_cb, nullptr);
      return;
    default:
      wlk_comm_log("%s Unsupported code %d\n", "master_cb", code);
      return;
  }
}

void reply_master_response() {
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return;
  WLK_SendMasterResponse(wlk_current_endpoint(), packet.get());
  wlk_packet_free(std::move(packet));
}

long WLK_SendMasterResponse(WlkEndpoint* endpoint, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  set_header(packet, MASTER_RESPONSE, endpoint->sequence);
  long sent = wlk_send_unicast(endpoint, *packet, 0);
  return sent < 0 ? 0 : sent;
}

int WLK_UpdateDBSlavedata(WlkEndpoint* endpoint, const char* threshold) {
  if (endpoint == nullptr) return 0;
  // The threshold is kept as at most 3 characters: the 4-byte text it travels in.
  char copy[kThresholdChars + 1] = {};
  if (threshold != nullptr) {
    for (size_t i = 0; i < kThresholdChars && threshold[i] != '\0'; ++i) copy[i] = threshold[i];
  }
  // Memory running out here costs the slave its record, not the master its life: the message
  // and 0, and the requester is still answered (it asks again in a later window).
  try {
    const std::string mac = mac_to_text(endpoint->peer_mac);
    int not_found = 0;
    int k = find_entry_by_mac(mac, kSlaveListPrefix, &not_found);
    if (not_found == 0) {
      // A known slave announces its threshold again; where it is reached stays as admitted.
      cfg_set(strprintf("%s%d/threshold", kSlaveListPrefix, k), copy);
    } else {
      write_slave_entry(k, mac, endpoint->peer_address, endpoint->peer_port, 0, copy,
                        kSlaveListPrefix);
    }
  } catch (const std::bad_alloc&) {
    std::printf("%s: memory malloc fail\n", "WLK_UpdateDBSlavedata");
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

void request_data_from_slaves(int n) { request_loop(n, delete_slave_assoc_list, WLK_RequestData); }

void request_betterdata_from_slaves(int n) {
  request_loop(n, delete_slave_better_assoc, WLK_RequestBetterData);
}

int request_savingdata_from_slaves(int n) {
  int silent = request_loop(n, nullptr, WLK_RequestSavingData);
  return silent < 0 ? n : n - silent;
}

int WLK_RequestData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet, WlkHandler callback,
                    void* argument, int wait) {
  return request_attempt(endpoint, DATA_REQUEST, sequence, packet, callback, argument, wait);
}

int WLK_RequestBetterData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet,
                          WlkHandler callback, void* argument, int wait) {
  return request_attempt(endpoint, BETTERDATA_REQUEST, sequence, packet, callback, argument, wait);
}

int WLK_RequestSavingData(WlkEndpoint* endpoint, uint8_t sequence, WlkPacket* packet,
                          WlkHandler callback, void* argument, int wait) {
  return request_attempt(endpoint, CORVANE_SAVINGDATA_REQUEST, sequence, packet, callback, argument,
                         wait);
}

int WLK_set_connect_data(WlkEndpoint* endpoint, int n) {
  SlaveAddress slave;
  if (endpoint == nullptr || !read_slave_address(n, &slave)) {
    std::printf("%s: can't get QUILLSTORE slave connection data\n", "WLK_set_connect_data");
    std::fflush(stdout);
    return 0;
  }
  set_peer(endpoint, slave);
  return 1;
}

int WLK_SyncDataToSlaves(WlkEndpoint* endpoint, const std::vector<AssocEntry>& merged,
                         WlkHandler /*callback*/, void* argument, int wait) {
  return with_alloc_guard("WLK_SyncDataToSlaves", [&] {
    std::vector<TextAttr> attrs =
        sync_attributes("WLK_SyncDataToSlaves", ATTR_ENTRY_CNT, merged, [](const AssocEntry& e) {
          return std::vector<TextAttr>{
              {&ATTR_MAC, e.mac}, {&ATTR_BAND, e.band}, {&ATTR_RSSI, std::to_string(e.rssi)}};
        });
    return sync_to_slaves(endpoint, DATA_SYN, attrs, 1, argument, wait);
  });
}

int WLK_SyncBetterDataToSlaves(WlkEndpoint* endpoint, const std::vector<DeauthEntry>& deauth,
                               WlkHandler /*callback*/, void* argument, int wait) {
  if (deauth.empty()) return 1;
  with_alloc_guard("WLK_SyncBetterDataToSlaves", [&] {
    std::vector<TextAttr> attrs = sync_attributes(
        "WLK_SyncBetterDataToSlaves", ATTR_DEAUTH_CNT, deauth, [](const DeauthEntry& e) {
          return std::vector<TextAttr>{{&ATTR_DEAUTH_MAC, e.mac}, {&ATTR_DEAUTH_BAND, e.band}};
        });
    sync_to_slaves(endpoint, BETTERDATA_SYN, attrs, 2, argument, wait);
  });
  return 1;
}

}  // namespace wlk
