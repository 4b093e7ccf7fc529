// The slave's side of the group protocol: the listen window in which it answers its master, the
// dispatcher of the master's messages, and the answers themselves.
#include "protocol/slave.h"

#include "cfgtree/lists.h"
#include "cfgtree/subtree.h"
#include "frame/log.h"
#include "frame/text.h"
#include "protocol/records.h"
#include "stations/lists.h"

#include <string>
#include <vector>

namespace wlk {

int32_t master_alive_count = 0;

namespace {

constexpr int32_t kMasterAlive = 4;
// Each value read from the config tree for an answer is at most this many characters.
constexpr size_t kAnswerValueChars = 29;

SlaveActions g_actions;
// The master found by the last search (protocol/slave.h).
bool g_master_known = false;
WlkSender g_master;

// Whether the request being answered asked for lists in several packets (set by slave_cb for
// the duration of one answer).
bool g_answer_in_packets = false;

// The listen window takes every message the master starts an exchange with.
constexpr uint8_t kSlaveCodes[] = {DATA_REQUEST, DATA_SYN, BETTERDATA_REQUEST, BETTERDATA_SYN,
                                   CORVANE_SAVINGDATA_REQUEST};

struct ListenContext {
  WlkHandler callback;
  void* argument;
};

WlkStep slave_listen_step(WlkEndpoint* endpoint, WlkDatagram* datagram, void* context, int*) {
  auto* listen = static_cast<ListenContext*>(context);
  // Every answer echoes the sequence of the request it answers: that is what the master matches.
  endpoint->sequence = datagram->sequence;
  const uint8_t code = datagram->code;
  const bool carries_records = code == DATA_SYN || code == BETTERDATA_SYN;
  const bool parsed =
      wlk_packet_parse(datagram->packet.get(), datagram->bytes, datagram->size) == 0;
  // A synchronisation that does not parse is neither taken in nor acknowledged: the master
  // sends it again. A request is answered whatever it carries; what it says is read only when
  // it parses.
  if (!parsed) datagram->packet->attrs.clear();
  if (!carries_records || parsed) {
    listen->callback(endpoint, listen->argument, code, datagram->packet.get());
  }
  // BETTERDATA_SYN is the master's last message of a cycle: it does not keep the window open.
  return code == BETTERDATA_SYN ? WlkStep::kContinue : WlkStep::kRestartWindow;
}

// The request asks for lists in several packets: it carries the attribute with "1".
bool asks_for_packets(const WlkPacket* request) {
  if (request == nullptr) return false;
  const WlkAttr* attr = wlk_find_attr(*request, kAttrMultiPacket);
  return attr != nullptr && wlk_attr_text(*attr) == "1";
}

// Fits an answer's list: in as many packets as it needs when the request asked for that, else in
// one packet (cut, with the count saying what went).
std::vector<WlkListPacket> fit_answer(WlkFitOptions fit, const std::vector<WlkRecord>& records) {
  fit.count = kAttrEntryCnt;
  fit.max_packets = g_answer_in_packets ? 0 : 1;
  fit.leading_bytes = wlk_send_room(wlk_current_endpoint());
  return wlk_fit_records(fit, records);
}

// The answer from a station list of the config tree (cnt and entry:k/{mac,band,rssi}), from the
// highest entry down, each value as read (cut to the answer's field width). The count goes out
// as read unless not every entry fits.
std::vector<WlkListPacket> station_answer(const char* operation, const TreeList& list) {
  const std::string count_text = read_count_text(list);
  std::vector<WlkRecord> records;
  auto field = [](const std::string& text) { return text.substr(0, kAnswerValueChars); };
  walk_counted(list, leading_int(count_text), kStationFields, [&](const TreeStation& s) {
    records.push_back(
        {{kAttrMac, field(s.mac)}, {kAttrBand, field(s.band)}, {kAttrRssi, field(s.rssi)}});
    return true;
  });
  WlkFitOptions fit;
  fit.operation = operation;
  fit.count_text = leading_int(count_text) == 0 ? "0" : field(count_text);
  return fit_answer(fit, records);
}

// Scrambles the filled answer, stamps it with the code and the request's sequence and sends it
// back to the requester; a failed send counts as 0 bytes.
long send_answer(WlkEndpoint* endpoint, WlkPacket* packet, uint8_t code) {
  wlk_scramble_values(packet);
  wlk_set_header(packet, code, endpoint->sequence);
  const long sent = wlk_send_unicast(endpoint, *packet, 0);
  return sent < 0 ? 0 : sent;
}

// Sends a list answer: its first packet in the one given, the others (same code, same sequence,
// no count) in packets of their own. Returns what the first send gave.
long send_list_answer(WlkEndpoint* endpoint, WlkPacket* packet, uint8_t code,
                      const std::vector<WlkListPacket>& packets) {
  wlk_add_texts(packet, packets.front().attrs);
  const long first = send_answer(endpoint, packet, code);
  for (size_t i = 1; i < packets.size(); ++i) {
    WlkPacketPtr more = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
    if (more == nullptr) break;
    wlk_add_texts(more.get(), packets[i].attrs);
    send_answer(endpoint, more.get(), code);
  }
  return first;
}

// Whether a synchronisation packet is taken, only acknowledged or dropped.
SyncPacket check_sync(const WlkEndpoint* endpoint, uint8_t code, const WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return SyncPacket::kDrop;
  return slave_check_sync("slave_cb", *endpoint, code, endpoint->sequence, *packet);
}

// Creates an empty answer, has `send` fill and send it, and frees it. Without an endpoint or a
// packet no answer goes out; the master asks again.
template <class Send>
void answer(Send&& send) {
  WlkEndpoint* endpoint = wlk_current_endpoint();
  if (endpoint == nullptr) return;
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return;
  send(endpoint, packet.get());
}

}  // namespace

void set_slave_actions(const SlaveActions& actions) { g_actions = actions; }

void slave_reset() {
  master_alive_count = 0;
  g_master_known = false;
  g_master = WlkSender();
}

bool slave_master_known() { return g_master_known; }
WlkSender slave_master() { return g_master; }

int WLK_SlaveListen(WlkEndpoint* endpoint, int, WlkHandler callback, int window, void* argument) {
  if (callback == nullptr) return 0;
  ListenContext context{callback, argument};
  WlkLoopRules rules =
      wlk_listen_rules("WLK_SlaveListen", kSlaveCodes, sizeof(kSlaveCodes), window, 0, 0);
  // Only the master found may steer this access point: anyone else's requests are dropped
  // without restarting the window or renewing the master's presence.
  int foreign = 0;
  if (g_master_known) {
    rules.accept.only_from = &g_master;
    rules.accept.foreign = &foreign;
  }
  wlk_receive_loop(endpoint, rules, slave_listen_step, &context);
  if (foreign > 0) {
    wlk_comm_log("%s: dropped %d datagrams from senders other than the master %s\n",
                 "WLK_SlaveListen", foreign, ipv4_to_text(g_master.address).c_str());
  }
  return 0;
}

void slave_cb(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet) {
  const char* name = wlk_code_name(code);
  switch (code) {
    case MASTER_RESPONSE:
    case DATA_REQUEST:
    case DATA_SYN:
    case BETTERDATA_REQUEST:
    case BETTERDATA_SYN:
    case CORVANE_SAVINGDATA_REQUEST:
      wlk_comm_log("%s: recv %s\n", "slave_cb", name);
      master_alive_count = kMasterAlive;
      break;
    default:
      wlk_comm_log("%s: Unsupported code %d\n", "slave_cb", code);
      return;
  }
  switch (code) {
    case MASTER_RESPONSE: {
      if (endpoint == nullptr) return;
      PeerInfo master;
      master.mac = endpoint->peer_mac;
      master.ip = endpoint->peer_address;
      master.port = endpoint->peer_port;
      save_master_entry(master);
      reset_master_aging();
      g_master_known = ipv4_from_text(endpoint->peer_address, &g_master.address);
      g_master.port = endpoint->peer_port;
      g_master.mac = endpoint->peer_mac;
      break;
    }
    case DATA_REQUEST:
    case BETTERDATA_REQUEST:
    case CORVANE_SAVINGDATA_REQUEST:
      g_answer_in_packets = asks_for_packets(packet);
      if (code == DATA_REQUEST) reply_data();
      if (code == BETTERDATA_REQUEST) reply_betterdata();
      if (code == CORVANE_SAVINGDATA_REQUEST) reply_savingdata();
      g_answer_in_packets = false;
      break;
    case DATA_SYN: {
      const SyncPacket verdict = check_sync(endpoint, code, packet);
      if (verdict == SyncPacket::kDrop) break;  // not acknowledged: the master sends it again
      if (verdict == SyncPacket::kTake) {
        saving_list_expire();
        wlk_packet_foreach_attr(endpoint, packet, slave_assoc_entry_record_cb, argument);
        report_dropped_entries("slave_cb", code);
      }
      // Acknowledge before the follow-up work: the master waits for it only a few seconds.
      reply_syn_ack(0);
      if (verdict == SyncPacket::kTake && g_actions.merged_list_taken != nullptr) {
        g_actions.merged_list_taken();
      }
      break;
    }
    case BETTERDATA_SYN: {
      if (check_sync(endpoint, code, packet) == SyncPacket::kDrop) break;
      wlk_packet_foreach_attr(endpoint, packet, slave_assoc_entry_record_cb, argument);
      report_dropped_entries("slave_cb", code);
      reply_syn_ack(1);
      if (g_actions.deauth_list_taken != nullptr) g_actions.deauth_list_taken();
      deauth_history_expire();
      break;
    }
    default:
      break;
  }
}

void reply_data() {
  answer([](WlkEndpoint* endpoint, WlkPacket* packet) { WLK_SendDataResponse(endpoint, packet); });
}

void reply_betterdata() {
  answer([](WlkEndpoint* endpoint, WlkPacket* packet) {
    WLK_SendBetterDataResponse(endpoint, packet);
  });
}

void reply_savingdata() {
  answer([](WlkEndpoint* endpoint, WlkPacket* packet) {
    WLK_SendSavingDataResponse(endpoint, lists().saving, packet);
  });
}

void reply_syn_ack(int which) {
  answer([which](WlkEndpoint* endpoint, WlkPacket* packet) {
    WLK_SendSynAck(endpoint, which, packet);
  });
}

long WLK_SendDataResponse(WlkEndpoint* endpoint, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  return send_list_answer(endpoint, packet, DATA_RESPONSE,
                          station_answer("WLK_SendDataResponse", TreeList::my_assoc()));
}

long WLK_SendBetterDataResponse(WlkEndpoint* endpoint, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  return send_list_answer(endpoint, packet, BETTERDATA_RESPONSE,
                          station_answer("WLK_SendBetterDataResponse", TreeList::better_assoc()));
}

long WLK_SendSavingDataResponse(WlkEndpoint* endpoint, const std::vector<SavingEntry>& saving,
                                WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  std::vector<WlkRecord> records;
  records.reserve(saving.size());
  for (const SavingEntry& entry : saving) records.push_back({{kAttrMac, entry.mac}});
  WlkFitOptions fit;
  fit.operation = "WLK_SendSavingDataResponse";
  return send_list_answer(endpoint, packet, CORVANE_SAVINGDATA_RESPONSE, fit_answer(fit, records));
}

long WLK_SendSynAck(WlkEndpoint* endpoint, int which, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  return send_answer(endpoint, packet, which == 0 ? DATA_SYN_ACK : BETTERDATA_SYN_ACK);
}

}  // namespace wlk
