// The group endpoint: one UDP socket bound to the group interface and port, the two sends, and
// the receive path shared by every wait and listen loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/text.h"
#include "protocol/packet.h"

namespace wlk {

constexpr uint16_t kWlkPort = 64512;

struct WlkEndpoint {
  int socket = -1;
  uint16_t port = 0;      // group port, destination of broadcasts (host order)
  uint32_t address = 0;   // IPv4 address of the group interface (host order)
  uint32_t netmask = 0;
  MacBytes mac{};
  uint8_t sequence = 0;   // copied into each outgoing packet
  std::vector<uint8_t> key;  // authenticator key: always empty
  int ifindex = 0;
  // The other end of the exchange in progress.
  uint16_t peer_port = 0;
  std::string peer_address;  // dotted quad, at most 15 characters
  MacBytes peer_mac{};
};
using WlkEndpointPtr = std::unique_ptr<WlkEndpoint>;

// Hardware address of the group interface; datagrams that carry it as sender are our own.
extern MacBytes wlk_own_mac;

// The process-wide endpoint, owned by the main program (null before start-up created it).
WlkEndpoint* wlk_current_endpoint();
void wlk_set_current_endpoint(WlkEndpoint* endpoint);

int wlk_interface_info(const char* interface_name);
WlkEndpointPtr wlk_endpoint_create();
int read_interface(const char* interface_name, int* index, uint32_t* address, uint32_t* netmask,
                   uint8_t mac[6]);
int WLK_BindAdapter(WlkEndpoint* endpoint, const char* interface_name);
void wlk_endpoint_destroy(WlkEndpointPtr endpoint);

// Encode and send; bytes sent or a negative value. A peer address that is not a dotted quad is
// not sent to (-1).
long wlk_send_unicast(WlkEndpoint* endpoint, const WlkPacket& packet, int mode);
long wlk_send_broadcast(WlkEndpoint* endpoint, const WlkPacket& packet, int mode);

// Handler of a received packet: master_cb or slave_cb. The packet is valid only during the call.
using WlkHandler = void (*)(WlkEndpoint* endpoint, void* argument, uint8_t code,
                            WlkPacket* packet);

int wlk_wait_master_reply(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler,
                          void* argument, int timeout);
int wlk_wait_reply(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler, void* argument,
                   int timeout);
int wlk_wait_replies(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler,
                     void* argument, int timeout);

// Dotted-quad text of a host-order address, and the strict parse of one (false when the text is
// not four decimal numbers 0..255 separated by dots).
std::string ipv4_to_text(uint32_t host_order);
bool ipv4_from_text(const std::string& text, uint32_t* host_order);

}  // namespace wlk
