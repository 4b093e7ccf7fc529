// Master discovery: a slave without a master broadcasts MASTER_REQUESTs and waits for the
// master's MASTER_RESPONSE, which slave_cb takes in.
#include "protocol/discovery.h"

#include "frame/log.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/freshness.h"
#include "protocol/records.h"
#include "protocol/slave.h"

#include <string>

namespace wlk {

namespace {

constexpr int kDiscoveryAttempts = 5;
constexpr int kDiscoveryWait = 3;  // seconds after each broadcast
// The member MAC field holds a MAC text: 17 characters.
constexpr size_t kMemberMacChars = 17;

// The discovery request: SSID (only when set), threshold and member MAC, as texts with their NUL.
WlkPacketPtr build_master_request() {
  WlkPacketPtr packet = wlk_packet_new(kWlkVersion, wlk_own_mac.data());
  if (packet == nullptr) return nullptr;
  const std::string& ssid = setting_text(wlk_settings.SSID);
  std::string threshold = strprintf("%d", wlk_settings.RSSI_BOUND).substr(0, kThresholdChars);
  std::string member = setting_text(wlk_settings.CONNECT_MAC).substr(0, kMemberMacChars);
  if ((!ssid.empty() && wlk_packet_add_text(packet.get(), ATTR_SSID, ssid.c_str()) == 0) ||
      wlk_packet_add_text(packet.get(), ATTR_THRESHOLD, threshold.c_str()) == 0 ||
      wlk_packet_add_text(packet.get(), ATTR_MEMBER_MAC, member.c_str()) == 0) {
    return nullptr;
  }
  return packet;
}

}  // namespace

int wlk_broadcast_and_wait(WlkEndpoint* endpoint, WlkPacket* packet, WlkHandler handler,
                           void* argument, int timeout) {
  if (endpoint == nullptr || packet == nullptr) return 0;
  wlk_scramble_values(packet);
  wlk_set_header(packet, MASTER_REQUEST, endpoint->sequence);
  if (wlk_send_broadcast(endpoint, *packet, 1) < 0) {
    // Nothing to wait for, but the attempt keeps its length: the discovery is what paces a
    // slave without a master, and without it a slave whose sends fail (an endpoint whose binding
    // failed, an interface without a route) would run its cycle over and over without a pause.
    if (timeout > 0) platform().sleep_seconds(static_cast<unsigned>(timeout));
    return 0;
  }
  return wlk_wait_master_reply(endpoint, packet, handler, argument, timeout) == 1 ? 1 : 0;
}

void FindMaster() {
  WlkEndpoint* endpoint = wlk_current_endpoint();
  if (endpoint == nullptr) return;
  // A MASTER_RESPONSE counts only when it answers one of this search's requests.
  freshness_begin_exchange();
  for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
    WlkPacketPtr packet = build_master_request();
    if (packet == nullptr) {
      wlk_comm_log("%s: malloc packet failed\n", "FindMaster");
      continue;
    }
    wlk_broadcast_and_wait(endpoint, packet.get(), slave_cb, nullptr, kDiscoveryWait);
    if (master_alive_count != 0) {
      wlk_comm_log("Found Master!!\n");
      return;
    }
  }
}

}  // namespace wlk
