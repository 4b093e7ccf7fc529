// The master's side of the group protocol: admission of slaves in the listen window, the three
// per-slave request loops, and the two synchronisations that push the merged list and the deauth
// list to every slave.
#include "protocol/master.h"

#include "cfgtree/client.h"
#include "cfgtree/lists.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/admission.h"
#include "protocol/freshness.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace wlk {

namespace {

constexpr int kRequestAttempts = 5;
constexpr int kRequestWait = 5;  // seconds per request attempt
constexpr int kSyncAttempts = 5;
constexpr int32_t kSilentAging = 100;
constexpr size_t kSsidBytes = 128;  // size of the incoming SSID buffer

void set_peer(WlkEndpoint* endpoint, const SlaveAddress& slave) {
  endpoint->peer_port = static_cast<uint16_t>(leading_int(slave.port));
  endpoint->peer_address = slave.ip;
  mac_parse(slave.mac, &endpoint->peer_mac);
}

// Loads slave k's address into the endpoint's peer fields. False, with the message, when its
// entry lacks the ip, port or mac; *address holds what was read.
bool connect_slave(WlkEndpoint* endpoint, int k, SlaveAddress* address) {
  if (endpoint == nullptr || !read_slave_address(k, address)) {
    std::printf("%s: can't get QUILLSTORE slave connection data\n", "WLK_set_connect_data");
    std::fflush(stdout);
    return false;
  }
  set_peer(endpoint, *address);
  return true;
}

// The text in a fixed buffer, up to its NUL or the buffer's end.
std::string bounded_text(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// The attributes a discovery request may carry, handed on to the record handler; every other
// attribute of it is ignored.
int master_request_attr_cb(WlkEndpoint* endpoint, void* argument, WlkPacket* packet,
                           uint8_t type_length, const uint8_t* type, uint16_t value_length,
                           uint8_t* value) {
  const uint8_t nn = wlk_attr_num(type_length, type);
  if (nn != kAttrSsid && nn != kAttrThreshold && nn != kAttrMemberMac) return 0;
  return master_assoc_entry_record_cb(endpoint, argument, packet, type_length, type, value_length,
                                      value);
}

// A new slave takes the place of entry k, whose slave never answered: its fields are written
// over (the count and the other entries stay as they are) and the old slave's data goes.
void replace_slave_entry(const WlkEndpoint* endpoint, int k, const std::string& mac,
                         const std::string& threshold) {
  wlk_comm_log("%s: slave %d never answered; its place goes to %s\n", "master_cb", k, mac.c_str());
  const TreeList slaves = TreeList::slave_list();
  delete_slave_assoc_list(k, kSlaveListPrefix);
  delete_slave_better_assoc(k, kSlaveListPrefix);
  set_field(slaves, k, "mac", mac);
  set_field(slaves, k, "ip", endpoint->peer_address);
  set_field(slaves, k, "port", std::to_string(endpoint->peer_port));
  set_field(slaves, k, "aging", "0");
  set_slave_threshold(k, threshold.substr(0, kThresholdChars));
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

// The response that answers each request.
uint8_t response_to(uint8_t request) {
  switch (request) {
    case DATA_REQUEST:
      return DATA_RESPONSE;
    case BETTERDATA_REQUEST:
      return BETTERDATA_RESPONSE;
    case CORVANE_SAVINGDATA_REQUEST:
      return CORVANE_SAVINGDATA_RESPONSE;
    default:
      return 0;
  }
}

// Hands a response to the request's handler only when it comes from the slave asked and is the
// answer to this request.
struct ReplyFilter {
  WlkHandler callback;
  void* argument;
  uint32_t slave;    // host order
  uint8_t expected;  // response code
  bool taken;        // the last datagram was handed on
};

void reply_filter_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet) {
  auto* filter = static_cast<ReplyFilter*>(argument);
  filter->taken = peer_is(endpoint, filter->slave) && code == filter->expected;
  if (filter->taken && filter->callback != nullptr) {
    filter->callback(endpoint, filter->argument, code, packet);
  }
}

// Waits up to `wait` seconds for the response of the slave the request went to. Every request
// carries sequence 0, so two kinds of datagrams pass the sequence test without answering this
// request, and both are dropped like any foreign datagram while the wait goes on:
// - a late answer of a slave asked before (to one of its earlier attempts): it comes from another
//   address; its records would otherwise be stored under this slave's entry, and the peer fields
//   it set would send the next attempt to the wrong slave;
// - a late duplicate of this slave's answer to an earlier request: it carries another code; it
//   would otherwise complete this request, and the data asked for would be lost for the cycle.
// A response that does not parse completes nothing: the request is sent again.
//
// A slave may answer in several packets (the request asks it to): the wait takes them until the
// reply holds every entry its count announced, or the time is up; then it keeps what arrived.
// The attempt is answered once a packet with the count has arrived.
int wait_slave_reply(WlkEndpoint* endpoint, uint8_t expected, WlkPacket* request,
                     WlkHandler callback, void* argument, int wait) {
  const std::string address = endpoint->peer_address;
  const uint16_t port = endpoint->peer_port;
  const MacBytes mac = endpoint->peer_mac;
  ReplyFilter filter{callback, argument, 0, expected, false};
  if (!ipv4_from_text(address, &filter.slave)) return 0;
  const int64_t start = platform().monotonic_seconds();
  for (int remaining = wait; remaining >= 1;
       remaining = wait - seconds_between(platform().monotonic_seconds(), start)) {
    filter.taken = false;
    if (wlk_wait_reply(endpoint, request, reply_filter_cb, &filter, remaining) != 1) break;
    if (filter.taken && reply_complete()) return 1;
    endpoint->peer_address = address;
    endpoint->peer_port = port;
    endpoint->peer_mac = mac;
  }
  return exchange_cursor().counted ? 1 : 0;
}

int request_attempt(WlkEndpoint* endpoint, uint8_t code, uint8_t sequence, WlkPacket* packet,
                    WlkHandler callback, void* argument, int wait) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  // The request's one attribute was scrambled when the request loop made the packet.
  endpoint->sequence = sequence;
  wlk_set_header(packet, code, endpoint->sequence);
  if (wlk_send_unicast(endpoint, *packet, 0) < 0) return 0;
  return wait_slave_reply(endpoint, response_to(code), packet, callback, argument, wait);
}

// The MACs of the slave list's entries, in order.
std::vector<std::string> slave_macs() {
  std::vector<std::string> macs;
  walk_open(TreeList::slave_list(), kFieldMac, [&](const TreeStation& s) {
    macs.push_back(s.mac);
    return true;
  });
  return macs;
}

// Asks slaves 1..n in turn; returns the number of slaves that answered, or -1 when the request
// packet could not be made. A slave on probation is asked only by the data loop, and only when
// it is one of this cycle's probes (protocol/admission.h).
int request_loop(int n, ClearFn clear, RequestFn request, bool data_loop) {
  WlkEndpoint* endpoint = wlk_current_endpoint();
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return -1;
  // This master takes a slave's list in as many packets as it needs. A slave that does not know
  // the attribute answers in one packet, as it always does.
  wlk_packet_add_text(packet.get(), ATTR_MULTI_PACKET, "1");
  wlk_scramble_values(packet.get());
  if (data_loop) admission_plan_probes(slave_macs());
  int answered_slaves = 0;
  for (int k = 1; k <= n; ++k) {
    ExchangeCursor& cursor = exchange_cursor();
    cursor = ExchangeCursor();
    cursor.current_slave = k;
    if (clear != nullptr) clear(k, kSlaveListPrefix);

    // Without its own address the request would go to the slave addressed before, and that
    // slave's reply would be stored under this entry: the slave is not asked and counts as
    // silent.
    bool answered = false;
    SlaveAddress address;
    if (connect_slave(endpoint, k, &address)) {
      const SlaveTurn turn = admission_turn(address.mac, data_loop);
      if (turn == SlaveTurn::kSkip) continue;
      freshness_begin_exchange();
      const int attempts = turn == SlaveTurn::kFull ? kRequestAttempts : 1;
      const int wait = turn == SlaveTurn::kFull ? kRequestWait : kProbeWait;
      for (int attempt = 0; attempt < attempts && !answered; ++attempt) {
        answered = request(endpoint, 0, packet.get(), master_cb, nullptr, wait) == 1;
      }
      if (answered) {
        admission_answered(address.mac);
      } else if (turn == SlaveTurn::kProbe) {
        admission_probe_failed(address.mac);
      }
    } else if (address.mac.empty()) {
      // The slave list ends here (an open list ends at the first entry without mac), so a count
      // above it names nobody: the rest count as silent, without a turn each. A count that does
      // not match the list would otherwise cost one turn per unit, and marking the missing
      // entries would create them.
      break;
    }
    if (answered) {
      ++answered_slaves;
    } else {
      set_entry_aging(kSlaveListPrefix, k, kSilentAging);
    }
  }
  wlk_packet_free(std::move(packet));
  return answered_slaves;
}

// The threshold of a discovery request that was only a contact (protocol/freshness.h), until a
// reply of that slave with the same nonce proves it.
struct PendingThreshold {
  MacBytes mac{};
  uint64_t nonce = 0;
  std::string threshold;
};
PendingThreshold g_pending;

// Stores the records of one packet of a slave's reply, after checking that it starts the reply or
// continues it.
void take_response(WlkEndpoint* endpoint, uint8_t code, WlkPacket* packet,
                   WlkAttrCallback handler) {
  if (!g_pending.threshold.empty() && endpoint->peer_mac == g_pending.mac &&
      endpoint->peer_fresh.nonce == g_pending.nonce) {
    set_slave_threshold(exchange_cursor().current_slave, g_pending.threshold);
    g_pending = PendingThreshold();
  }
  if (packet == nullptr || !master_accepts_response("master_cb", code, *packet)) return;
  wlk_packet_foreach_attr(endpoint, packet, handler, nullptr);
  report_dropped_entries("master_cb", code);
}

// --- synchronisations -------------------------------------------------------------------------

// Sends one packet of a synchronisation to the endpoint's peer up to 5 times, until it answers
// with `expected` from wlk_wait_replies. The packet takes the next sequence byte: one per packet,
// not per attempt, so that a late acknowledgement of an earlier attempt still completes it.
bool sync_packet(WlkEndpoint* endpoint, uint8_t code, const std::vector<WlkText>& attrs,
                 int expected, void* argument, int wait) {
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return false;
  wlk_add_texts(packet.get(), attrs);
  wlk_scramble_values(packet.get());
  endpoint->sequence = static_cast<uint8_t>(endpoint->sequence + 1);
  wlk_set_header(packet.get(), code, endpoint->sequence);
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    if (wlk_send_unicast(endpoint, *packet, 0) < 0) continue;
    if (wlk_wait_replies(endpoint, packet.get(), master_cb, argument, wait) == expected) {
      return true;
    }
  }
  return false;
}

// Sends the packets of a list to slaves 1..m of the slave list, in order. A slave counts as
// synchronised when it acknowledged every packet; one that does not acknowledge a packet gets no
// further ones this cycle, as it would take them after a gap. Returns the number synchronised.
// The attributes of packet i of a list being sent.
using PacketTexts = std::function<std::vector<WlkText>(size_t i)>;

int sync_to_slaves(WlkEndpoint* endpoint, uint8_t code, size_t packets, const PacketTexts& texts,
                   int expected, void* argument, int wait) {
  int32_t m = cfg_get_int(kSlaveListCnt, 59);
  int acknowledged = 0;
  for (int k = 1; k <= m; ++k) {
    SlaveAddress slave;
    // A broken entry ends the round: the slaves behind it are served in a later cycle.
    if (!read_slave_address(k, &slave)) break;
    if (endpoint == nullptr) break;
    // A slave on probation gets no synchronisation: it has not answered a request yet.
    if (!admission_proven(slave.mac)) continue;
    set_peer(endpoint, slave);
    freshness_begin_exchange();
    bool all = true;
    for (size_t i = 0; i < packets && all; ++i) {
      all = sync_packet(endpoint, code, texts(i), expected, argument, wait);
    }
    if (all) ++acknowledged;
  }
  return acknowledged;
}

}  // namespace

void master_reset() { g_pending = PendingThreshold(); }

int wlk_mac_parse(const std::string& text, uint8_t mac[6]) {
  MacBytes parsed;
  const bool valid = mac_parse(text, &parsed);
  std::memcpy(mac, parsed.data(), parsed.size());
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
  ListenContext context{callback, argument};
  admission_window_begin();
  const int result =
      wlk_receive_loop(endpoint, wlk_listen_rules("WLK_MasterListen", kCodes, 1, window, 1, 0),
                       master_listen_step, &context);
  admission_window_end();
  return result;
}

void master_cb(WlkEndpoint* endpoint, void* /*argument*/, uint8_t code, WlkPacket* packet) {
  switch (code) {
    case MASTER_REQUEST: {
      wlk_comm_log("%s: recv MASTER_REQUEST\n", "master_cb");
      wlk_comm_log("%s: compare incoming SSID\n", "master_cb");
      free_slave_member_list();
      // A discovery request carries the SSID, the threshold and member MACs; station records in
      // it are not taken (they would be stored under whichever slave the cursor last named).
      wlk_packet_foreach_attr(endpoint, packet, master_request_attr_cb, nullptr);
      // The incoming texts keep what the last request that carried them said; a request without
      // them is judged as carrying the empty text, never by another access point's values.
      const bool has_ssid = packet != nullptr && wlk_find_attr(*packet, kAttrSsid) != nullptr;
      const bool has_threshold =
          packet != nullptr && wlk_find_attr(*packet, kAttrThreshold) != nullptr;
      const std::string ssid = has_ssid ? bounded_text(incoming_ssid(), kSsidBytes) : "";
      const std::string threshold =
          has_threshold ? bounded_text(incoming_threshold(), kThresholdChars + 1) : "";
      if (ssid != setting_text(wlk_settings.SSID)) {
        wlk_comm_log("%s: SSID not match with master\n", "master_cb");
        return;
      }
      if (endpoint->peer_contact) {
        // A known slave with a new life (or a recording of an old one): answered, so that a
        // restarted slave finds its master again, but its threshold is taken only once one of its
        // replies proves the new life.
        wlk_comm_log("%s: request of %s from a life not yet proven: answered, not recorded\n",
                     "master_cb", mac_to_text(endpoint->peer_mac).c_str());
        g_pending = PendingThreshold{
            endpoint->peer_mac, endpoint->peer_fresh.nonce,
            !threshold.empty() ? threshold : strprintf("%d", wlk_settings.RSSI_BOUND)};
        reply_master_response();
        return;
      }
      // Memory running out here costs the slave its record, not the master its life: the message
      // and the answer, as when the record itself cannot be written.
      try {
        const std::string mac = mac_to_text(endpoint->peer_mac);
        const AdmissionVerdict verdict = admission_request(mac, slave_macs());
        if (!verdict.admitted) return;  // counted; logged once when the window closes
        wlk_comm_log("Save slave info into QUILLSTORE\n");
        const std::string announced =
            !threshold.empty() ? threshold : strprintf("%d", wlk_settings.RSSI_BOUND);
        if (verdict.replace > 0) {
          replace_slave_entry(endpoint, verdict.replace, mac, announced);
        } else {
          WLK_UpdateDBSlavedata(endpoint, announced.c_str());
        }
        admission_recorded(mac);
      } catch (const std::bad_alloc&) {
        std::printf("%s: memory malloc fail\n", "WLK_UpdateDBSlavedata");
        std::fflush(stdout);
      }
      merge_slave_members();
      wlk_comm_log("response slave that I am master\n");
      reply_master_response();
      return;
    }
    case DATA_RESPONSE:
      wlk_comm_log("%s recv DATA_RESPONSE\n", "master_cb");
      take_response(endpoint, code, packet, master_assoc_entry_record_cb);
      return;
    case BETTERDATA_RESPONSE:
      wlk_comm_log("%s recv BETTERDATA_RESPONSE\n", "master_cb");
      take_response(endpoint, code, packet, better_assoc_entry_record_cb);
      return;
    case CORVANE_SAVINGDATA_RESPONSE:
      wlk_comm_log("%s recv CORVANE_SAVINGDATA_RESPONSE\n", "master_cb");
      take_response(endpoint, code, packet, protected_assoc_entry_record_cb);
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
  wlk_set_header(packet, MASTER_RESPONSE, endpoint->sequence);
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
    const int count = get_slave_count();
    if (not_found == 0 && k > count) {
      // Its MAC lies beyond the list's count: the rest of an entry the tree wrote after this
      // daemon had given the request up, or of a list that shrank. The request loops never reach
      // it, so the slave is entered again in full, right after the last counted entry.
      wlk_comm_log("%s: %s found beyond the slave list's count %d: entered again\n",
                   "WLK_UpdateDBSlavedata", mac.c_str(), count);
      not_found = 1;
      k = count + 1;
    }
    if (not_found == 0) {
      // A known slave announces its threshold again; where it is reached stays as admitted.
      set_slave_threshold(k, copy);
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

void request_data_from_slaves(int n) {
  request_loop(n, delete_slave_assoc_list, WLK_RequestData, true);
}

// The protected stations and the better candidates are asked of every slave of the list, not only
// of as many as acknowledged the merged list or answered before: a slave that missed an earlier
// exchange of the cycle must still have its protections counted and its old candidates replaced.
// The counts the cycle passes in decide only whether it falls back to the stand-alone rule.
void request_betterdata_from_slaves(int /*n*/) {
  request_loop(get_slave_count(), delete_slave_better_assoc, WLK_RequestBetterData, false);
}

int request_savingdata_from_slaves(int n) {
  const int answered = request_loop(get_slave_count(), nullptr, WLK_RequestSavingData, false);
  return answered < 0 ? n : answered;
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
  SlaveAddress address;
  return connect_slave(endpoint, n, &address) ? 1 : 0;
}

int WLK_SyncDataToSlaves(WlkEndpoint* endpoint, const std::vector<AssocEntry>& merged,
                         WlkHandler /*callback*/, void* argument, int wait) {
  return with_alloc_guard("WLK_SyncDataToSlaves", [&] {
    auto record = [&](size_t i) -> WlkRecord {
      const AssocEntry& e = merged[i];
      return {{kAttrMac, e.mac}, {kAttrBand, e.band}, {kAttrRssi, std::to_string(e.rssi)}};
    };
    // The merged list goes in as many packets as it needs: the first carries the count, each is
    // a synchronisation of its own. A slave that knows nothing of continuations appends them too.
    // Each packet's records are made as it is sent, so that a large group's list is never held
    // twice.
    WlkFitOptions fit;
    fit.operation = "WLK_SyncDataToSlaves";
    fit.count = kAttrEntryCnt;
    fit.max_packets = 0;
    fit.leading_bytes = wlk_send_room(endpoint);
    const WlkListPlan plan =
        wlk_plan_records(fit, merged.size(), [&](size_t i) { return wlk_record_size(record(i)); });
    return sync_to_slaves(
        endpoint, DATA_SYN, plan.packets.size(),
        [&](size_t p) {
          std::vector<WlkText> texts;
          if (p == 0) texts.push_back(plan.count);
          const WlkListRange& range = plan.packets[p];
          for (size_t i = range.first; i < range.first + range.count; ++i) {
            for (WlkText& t : record(i)) texts.push_back(std::move(t));
          }
          return texts;
        },
        1, argument, wait);
  });
}

int WLK_SyncBetterDataToSlaves(WlkEndpoint* endpoint, const std::vector<DeauthEntry>& deauth,
                               WlkHandler /*callback*/, void* argument, int wait) {
  if (deauth.empty()) return 1;
  with_alloc_guard("WLK_SyncBetterDataToSlaves", [&] {
    std::vector<WlkRecord> records;
    records.reserve(deauth.size());
    for (const DeauthEntry& e : deauth)
      records.push_back({{kAttrDeauthMac, e.mac}, {kAttrDeauthBand, e.band}});
    // One packet: a slave runs its deauthentications after each BETTERDATA_SYN, so a continued
    // list would deauthenticate its first entries twice. What does not fit is cut and logged.
    WlkFitOptions fit;
    fit.operation = "WLK_SyncBetterDataToSlaves";
    fit.count = kAttrDeauthCnt;
    fit.leading_bytes = wlk_send_room(endpoint);
    const std::vector<WlkListPacket> packets = wlk_fit_records(fit, records);
    sync_to_slaves(
        endpoint, BETTERDATA_SYN, packets.size(), [&](size_t p) { return packets[p].attrs; }, 2,
        argument, wait);
  });
  return 1;
}

}  // namespace wlk
