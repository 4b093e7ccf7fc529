// The group endpoint: one UDP socket bound to the group interface and port, the two sends, and
// the receive path shared by every wait and listen loop.
#pragma once

#include "frame/text.h"
#include "protocol/packet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wlk {

constexpr uint16_t kWlkPort = 64512;

struct WlkEndpoint {
  int socket = -1;
  uint16_t port = 0;     // group port, destination of broadcasts (host order)
  uint32_t address = 0;  // IPv4 address of the group interface (host order)
  uint32_t netmask = 0;
  MacBytes mac{};
  uint8_t sequence = 0;      // copied into each outgoing packet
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
using WlkHandler = void (*)(WlkEndpoint* endpoint, void* argument, uint8_t code, WlkPacket* packet);

int wlk_wait_master_reply(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler,
                          void* argument, int timeout);
int wlk_wait_reply(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler, void* argument,
                   int timeout);
int wlk_wait_replies(WlkEndpoint* endpoint, WlkPacket* request, WlkHandler handler, void* argument,
                     int timeout);

// --- shared receive path ----------------------------------------------------------------------
// Every wait and listen loop receives through wlk_recv_accept, so the acceptance tests of a
// datagram exist once. A datagram is dropped without a message when it is shorter than the
// header, carries wlk_own_mac as sender, has another magic or version, or its length field
// differs from the bytes received (a datagram longer than the buffer is cut and fails this
// test); then, per loop, when its source address is the endpoint's own, its code is not one the
// loop accepts, or its sequence differs from the endpoint's.

// What one loop accepts.
struct WlkAcceptRule {
  const uint8_t* codes = nullptr;  // accepted message codes
  size_t code_count = 0;
  bool check_sequence = false;    // header sequence must equal the endpoint's sequence
  bool drop_own_address = false;  // listen loops: datagrams from our own address are dropped
};

// One accepted datagram. The loop owns one of these: it is the loop's receive buffer.
struct WlkDatagram {
  uint8_t bytes[kWlkBufferSize];
  size_t size = 0;
  uint32_t source_address = 0;  // host order
  uint16_t source_port = 0;     // host order
  uint8_t code = 0;
  uint8_t sequence = 0;
  // Empty container made with the datagram's version byte and the endpoint's mac; the loop
  // parses into it (wlk_packet_parse(packet, bytes, size)) where it parses.
  WlkPacketPtr packet;
};

enum class WlkAccept {
  kIgnored,        // nothing received, or the datagram failed a test: the loop goes on
  kAccepted,       // *out holds the datagram and its container; the peer fields are set
  kInternalError,  // the container could not be made ("internal error!" was written)
};

// Receives one datagram from the endpoint's socket and applies the tests above. On acceptance
// the endpoint's peer address, peer port and peer MAC are set from the sender.
WlkAccept wlk_recv_accept(WlkEndpoint* endpoint, const WlkAcceptRule& rule, WlkDatagram* out);

// What a loop does after an accepted datagram.
enum class WlkStep { kContinue, kRestartWindow, kEnd };
// Called for each accepted datagram; sets *result when it returns kEnd.
using WlkDatagramFn = WlkStep (*)(WlkEndpoint* endpoint, WlkDatagram* datagram, void* context,
                                  int* result);

// The timing and results of one wait or listen loop. The clock rule: the remaining time is the
// timeout minus the whole seconds elapsed since the start (or the last window restart), read
// from platform().now() after every wake-up; each select waits at most the remaining time. When
// the wall clock is set back, the start moves back with it, so the loop never waits out the step.
struct WlkLoopRules {
  WlkAcceptRule accept;
  int timeout = 0;                    // whole seconds
  int on_time_up = 0;                 // result when less than 1 second remains
  bool ends_on_silence = false;       // waits: a select that times out ends the loop...
  int on_silence = -1;                // ...with this result
  bool ends_on_select_error = false;  // listen loops: a failed select ends the loop...
  int on_select_error = 0;            // ...with this result
  bool ends_on_internal_error = false;
  int on_internal_error = -1;
};

// Runs one loop over wlk_recv_accept. An endpoint without a socket ends at once as if its time
// had run out (on_silence for the waits, on_time_up for the listen loops).
int wlk_receive_loop(WlkEndpoint* endpoint, const WlkLoopRules& rules, WlkDatagramFn on_datagram,
                     void* context);

// Clears wlk_own_mac and the current endpoint (tests).
void endpoint_reset();

// Dotted-quad text of a host-order address, and the strict parse of one (false when the text is
// not four decimal numbers 0..255 separated by dots).
std::string ipv4_to_text(uint32_t host_order);
bool ipv4_from_text(const std::string& text, uint32_t* host_order);

}  // namespace wlk
