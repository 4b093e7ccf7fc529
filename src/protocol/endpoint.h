// The group endpoint: one UDP socket bound to the group interface and port, the two sends, and
// the receive path shared by every wait and listen loop.
#pragma once

#include "frame/mac.h"
#include "protocol/packet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wlk {

constexpr uint16_t kWlkPort = 64512;

// The group endpoint. The access point's own hardware address is not kept here: wlk_own_mac is
// its one home.
struct WlkEndpoint {
  int socket = -1;
  uint16_t port = 0;     // group port, destination of broadcasts (host order)
  uint32_t address = 0;  // IPv4 address of the group interface (host order)
  uint32_t netmask = 0;
  uint8_t sequence = 0;  // copied into each outgoing packet
  // The group key (GROUP_KEY), empty without one. With a key every packet is sent in
  // authentication mode 1 under it with its freshness (protocol/freshness.h), and every packet
  // received must verify under it and be fresh.
  std::vector<uint8_t> key;
  int ifindex = 0;
  // The other end of the exchange in progress.
  uint16_t peer_port = 0;
  std::string peer_address;  // dotted quad, at most 15 characters
  MacBytes peer_mac{};
  // With a key: the freshness of the last datagram taken from the peer (a reply echoes it), and
  // whether that datagram was only a contact (a discovery request that changes nothing yet).
  WlkFreshness peer_fresh{};
  bool peer_contact = false;
  // Datagrams dropped by the receive path for their authenticator or their freshness since the
  // last loop reported them.
  int dropped_unauthentic = 0;
  int dropped_stale = 0;
};
using WlkEndpointPtr = std::unique_ptr<WlkEndpoint>;

// Room a list packet must leave for what the send adds to it: the freshness attributes in a
// group with a key, nothing without one.
inline size_t wlk_send_room(const WlkEndpoint* endpoint) {
  return endpoint != nullptr && !endpoint->key.empty() ? kFreshnessRoom : 0;
}

// Hardware address of the group interface; datagrams that carry it as sender are our own.
// Written by wlk_interface_info and read_interface (main thread, start-up); read by the builders
// and the receive path.
extern MacBytes wlk_own_mac;

// The process-wide endpoint: the one way every part of the daemon reaches it. Owned by the main
// program, which sets it at start-up and clears it at shutdown (main thread only); null before.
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
// datagram exist once. A datagram is dropped without a message when it fails the header check
// (wlk_check_header: too short, another magic or version, a length field that differs from the
// bytes received) or carries wlk_own_mac as sender; then, per loop, when its source address is the
// endpoint's own, its code is not one the loop accepts, or its sequence differs from the
// endpoint's.

// A sender a loop listens to exclusively: its address, port and the MAC its packets carry.
struct WlkSender {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
  MacBytes mac{};
};

// What one loop accepts.
struct WlkAcceptRule {
  const uint8_t* codes = nullptr;  // accepted message codes
  size_t code_count = 0;
  bool check_sequence = false;    // header sequence must equal the endpoint's sequence
  bool drop_own_address = false;  // listen loops: datagrams from our own address are dropped
  // When set, a datagram of an accepted code from any other sender is dropped and counted in
  // *foreign (when given), before it touches the endpoint's peer fields.
  const WlkSender* only_from = nullptr;
  int* foreign = nullptr;
};

// One accepted datagram. The loop owns one of these: it is the loop's receive buffer.
struct WlkDatagram {
  uint8_t bytes[kWlkBufferSize];
  size_t size = 0;
  uint32_t source_address = 0;  // host order
  uint16_t source_port = 0;     // host order
  uint8_t code = 0;
  uint8_t sequence = 0;
  // Empty container made with the datagram's version byte and wlk_own_mac; the loop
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
// from the monotonic clock after every wake-up; each wait for the socket lasts at most the
// remaining time. A wall clock that is set changes nothing.
struct WlkLoopRules {
  const char* name = "wlk_receive_loop";  // names the loop in its log lines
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

// The rules of a listen window (the master's and the slave's): the window is sat out to its end,
// whatever arrives or stays silent; a failed select ends it with on_select_error; datagrams from
// the endpoint's own address are dropped.
WlkLoopRules wlk_listen_rules(const char* name, const uint8_t* codes, size_t code_count, int window,
                              int on_time_up, int on_select_error);
// The rules of a wait for a reply: it ends with -1 on a silent socket, with on_time_up when
// other datagrams used up its time, and with -1 on an internal error.
WlkLoopRules wlk_wait_rules(const char* name, const uint8_t* codes, size_t code_count,
                            bool check_sequence, int timeout, int on_time_up);

// Runs one loop over wlk_recv_accept, and logs once at its end how many datagrams the receive
// path dropped for their authenticator or freshness, if any. An endpoint without a socket ends at
// once as if its time had run out (on_silence for the waits, on_time_up for the listen loops).
int wlk_receive_loop(WlkEndpoint* endpoint, const WlkLoopRules& rules, WlkDatagramFn on_datagram,
                     void* context);

// Clears wlk_own_mac and forgets the current endpoint (start-up, shutdown and tests).
void endpoint_reset();

// Dotted-quad text of a host-order address, and the strict parse of one (false when the text is
// not four decimal numbers 0..255 separated by dots).
std::string ipv4_to_text(uint32_t host_order);
bool ipv4_from_text(const std::string& text, uint32_t* host_order);

}  // namespace wlk
