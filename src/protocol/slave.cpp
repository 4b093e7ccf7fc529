// The slave's side of the group protocol: the listen window in which it answers its master, the
// dispatcher of the master's messages, and the answers themselves.
#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "decide/decide.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/exchange.h"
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
  // A synchronisation that does not parse is neither taken in nor acknowledged: the master
  // sends it again.
  if (!carries_records ||
      wlk_packet_parse(datagram->packet.get(), datagram->bytes, datagram->size) == 0) {
    listen->callback(endpoint, listen->argument, code, datagram->packet.get());
  }
  // BETTERDATA_SYN is the master's last message of a cycle: it does not keep the window open.
  return code == BETTERDATA_SYN ? WlkStep::kContinue : WlkStep::kRestartWindow;
}

// Appends the attributes of one record, or none of them when they would not fit the remaining
// room; the room shrinks by what was added.
bool add_record(WlkPacket* packet, size_t* room,
                const std::vector<std::pair<const WlkAttrType*, std::string>>& fields) {
  size_t need = 0;
  for (const auto& field : fields) need += wlk_text_attr_size(*field.first, field.second.size());
  if (need > *room) return false;
  const size_t before = packet->attrs.size();
  for (const auto& field : fields) {
    if (wlk_packet_add_text(packet, *field.first, field.second.c_str()) == 0) {
      packet->attrs.resize(before);
      return false;
    }
  }
  *room -= need;
  return true;
}

// Fills the answer from a station list of the config tree (cnt and entry:k/{mac,band,rssi}),
// from the highest entry down. The count goes out as read unless not every entry fits.
void fill_station_answer(WlkPacket* packet, const char* operation, const char* cnt_path,
                         const char* entry_prefix) {
  const std::string count_text = cfg_get(cnt_path, kAnswerValueChars);
  const int32_t count = count_text.empty() ? 0 : leading_int(count_text.c_str());
  if (count == 0) {
    wlk_packet_add_text(packet, ATTR_ENTRY_CNT, "0");
    return;
  }
  // The count goes first; it is rewritten if the records have to be cut.
  if (wlk_packet_add_text(packet, ATTR_ENTRY_CNT, count_text.c_str()) == 0) return;
  const size_t count_index = packet->attrs.size() - 1;
  const size_t used = wlk_packet_encoded_size(*packet);
  size_t room = used < kWlkBufferSize ? kWlkBufferSize - used : 0;
  size_t sent = 0;
  for (int32_t k = count; k >= 1; --k) {
    const std::string mac = cfg_get(strprintf("%s%d/mac", entry_prefix, k), kAnswerValueChars);
    const std::string band = cfg_get(strprintf("%s%d/band", entry_prefix, k), kAnswerValueChars);
    const std::string rssi = cfg_get(strprintf("%s%d/rssi", entry_prefix, k), kAnswerValueChars);
    if (!add_record(packet, &room, {{&ATTR_MAC, mac}, {&ATTR_BAND, band}, {&ATTR_RSSI, rssi}})) {
      break;
    }
    ++sent;
  }
  if (count > 0 && sent < static_cast<size_t>(count)) {
    const std::string sent_text = std::to_string(sent);
    auto& value = packet->attrs[count_index].value;
    value.assign(sent_text.begin(), sent_text.end());
    value.push_back(0);
    wlk_log_record_cut(operation, sent, static_cast<size_t>(count));
  }
}

// Scrambles the filled answer, stamps it with the code and the request's sequence and sends it
// back to the requester; a failed send counts as 0 bytes.
long send_answer(WlkEndpoint* endpoint, WlkPacket* packet, uint8_t code) {
  wlk_scramble_values(packet);
  packet->header[kOffCode] = code;
  packet->header[kOffSequence] = endpoint->sequence;
  const long sent = wlk_send_unicast(endpoint, *packet, 0);
  return sent < 0 ? 0 : sent;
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

int WLK_SlaveListen(WlkEndpoint* endpoint, int, WlkHandler callback, int window, void* argument) {
  if (callback == nullptr) return 0;
  WlkLoopRules rules;
  rules.accept.codes = kSlaveCodes;
  rules.accept.code_count = sizeof(kSlaveCodes);
  rules.accept.drop_own_address = true;
  rules.timeout = window;
  rules.on_time_up = 0;
  rules.ends_on_silence = false;  // the window is sat out to its end
  rules.ends_on_select_error = true;
  rules.on_select_error = 0;
  rules.ends_on_internal_error = false;
  ListenContext context{callback, argument};
  wlk_receive_loop(endpoint, rules, slave_listen_step, &context);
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
      break;
    }
    case DATA_REQUEST:
      reply_data();
      break;
    case DATA_SYN:
      saving_list_expire();
      wlk_packet_foreach_attr(endpoint, packet, slave_assoc_entry_record_cb, argument);
      // Acknowledge before the follow-up work: the master waits for it only a few seconds.
      reply_syn_ack(0);
      Corvane_process_create_all_mac_list();
      break;
    case BETTERDATA_REQUEST:
      reply_betterdata();
      break;
    case BETTERDATA_SYN:
      wlk_packet_foreach_attr(endpoint, packet, slave_assoc_entry_record_cb, argument);
      reply_syn_ack(1);
      Corvane_process_run_decision(
          iequals(setting_text(wlk_settings.ROLE), "slave") ? kModeSlave : kModeSlaveAp);
      deauth_history_expire();
      break;
    case CORVANE_SAVINGDATA_REQUEST:
      reply_savingdata();
      break;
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
  fill_station_answer(packet, "WLK_SendDataResponse", kMyAssocCnt, kMyAssocPrefix);
  return send_answer(endpoint, packet, DATA_RESPONSE);
}

long WLK_SendBetterDataResponse(WlkEndpoint* endpoint, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  fill_station_answer(packet, "WLK_SendBetterDataResponse", kBetterAssocCnt, kBetterAssocPrefix);
  return send_answer(endpoint, packet, BETTERDATA_RESPONSE);
}

long WLK_SendSavingDataResponse(WlkEndpoint* endpoint, const std::vector<SavingEntry>& saving,
                                WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  size_t room = wlk_record_room(*packet, ATTR_ENTRY_CNT, saving.size());
  size_t fit = 0;
  for (const SavingEntry& entry : saving) {
    const size_t need = wlk_text_attr_size(ATTR_MAC, entry.mac.size());
    if (need > room) break;
    room -= need;
    ++fit;
  }
  wlk_log_record_cut("WLK_SendSavingDataResponse", fit, saving.size());
  wlk_packet_add_text(packet, ATTR_ENTRY_CNT, std::to_string(fit).c_str());
  for (size_t i = 0; i < fit; ++i) wlk_packet_add_text(packet, ATTR_MAC, saving[i].mac.c_str());
  return send_answer(endpoint, packet, CORVANE_SAVINGDATA_RESPONSE);
}

long WLK_SendSynAck(WlkEndpoint* endpoint, int which, WlkPacket* packet) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  return send_answer(endpoint, packet, which == 0 ? DATA_SYN_ACK : BETTERDATA_SYN_ACK);
}

}  // namespace wlk
