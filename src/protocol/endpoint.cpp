// The group endpoint: interface addresses, the UDP socket and its binding, the two sends and the
// one receive path that every wait and listen loop of the protocol runs on.
#include "protocol/endpoint.h"

#include "frame/log.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/freshness.h"
#include "protocol/records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace wlk {

// All zero until wlk_interface_info or read_interface fills it; the receive path drops packets
// whose sender MAC equals it, and new packets are built with it as their sender.
MacBytes wlk_own_mac{};

namespace {

// An interface request holds at most 15 characters and the terminating NUL.
constexpr size_t kMaxInterfaceName = 15;

// Not owned: wlk_endpoint_destroy clears it when it points at the endpoint being destroyed, and
// endpoint_reset clears it as well.
WlkEndpoint* g_current_endpoint = nullptr;

bool interface_name_fits(const char* name) {
  return name != nullptr && std::strlen(name) <= kMaxInterfaceName;
}

// Closes the endpoint's socket after a failed binding step and reports the step.
int bind_step_failed(WlkEndpoint* endpoint, const char* message) {
  platform().close_fd(endpoint->socket);
  // With the socket at -1, a later WLK_BindAdapter returns 0, wlk_receive_loop ends at once and
  // wlk_endpoint_destroy does not close the descriptor a second time.
  endpoint->socket = -1;
  std::printf("%s\n", message);
  std::fflush(stdout);
  return 0;
}

// With a group key a packet goes out signed under it, with this access point's freshness and, when
// it is a reply, the freshness of the packet it answers. The caller's packet is not changed.
WlkPacket keyed_copy(const WlkEndpoint* endpoint, const WlkPacket& packet) {
  WlkPacket copy = packet;
  // Only the attributes added from here on are scrambled; the ones the caller put in are encoded
  // as they came.
  const size_t first_new = copy.attrs.size();
  wlk_packet_add_text(&copy, ATTR_FRESHNESS, wlk_freshness_text(freshness_stamp()).c_str());
  if (wlk_is_reply(packet.header[kOffCode])) {
    wlk_packet_add_text(&copy, ATTR_ECHO, wlk_freshness_text(endpoint->peer_fresh).c_str());
  }
  for (size_t i = first_new; i < copy.attrs.size(); ++i) {
    wlk_scramble_bytes(copy.attrs[i].value.data(), copy.attrs[i].value.size());
  }
  return copy;
}

long send_encoded(WlkEndpoint* endpoint, const WlkPacket& packet, int mode, uint32_t address,
                  uint16_t port) {
  uint8_t buffer[kWlkBufferSize];
  size_t size = 0;
  // Without a key the caller's mode is used; with one the packet always goes out in mode 1, signed
  // under the key, which every keyed receiver requires.
  if (endpoint->key.empty()) {
    size = wlk_packet_encode(packet, buffer, mode, nullptr, 0);
  } else {
    size = wlk_packet_encode(keyed_copy(endpoint, packet), buffer, 1, endpoint->key.data(),
                             endpoint->key.size());
  }
  // A refused encoding returns -1, the same as a failed send, so callers treat both alike.
  if (size == 0) {
    // The encoder refuses a packet that would overrun the buffer; nothing goes out.
    wlk_comm_log("%s: packet of %zu bytes does not fit the %zu-byte buffer\n", "wlk_send",
                 wlk_packet_encoded_size(packet), kWlkBufferSize);
    return -1;
  }
  long sent = platform().send_to(endpoint->socket, buffer, size, address, port);
  if (sent < 0) {
    int err = platform().last_errno();
    std::fprintf(stderr, "%d sento error %d %s\n", endpoint->socket, err, errno_text(err).c_str());
  }
  return sent;
}

// Linear scan of the rule's codes; a rule with no codes accepts nothing.
bool code_accepted(const WlkAcceptRule& rule, uint8_t code) {
  for (size_t i = 0; i < rule.code_count; ++i) {
    if (rule.codes[i] == code) return true;
  }
  return false;
}

}  // namespace

WlkEndpoint* wlk_current_endpoint() { return g_current_endpoint; }
void wlk_set_current_endpoint(WlkEndpoint* endpoint) { g_current_endpoint = endpoint; }

void endpoint_reset() {
  wlk_own_mac = MacBytes{};
  g_current_endpoint = nullptr;
}

std::string ipv4_to_text(uint32_t host_order) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (host_order >> 24) & 0xffu,
                (host_order >> 16) & 0xffu, (host_order >> 8) & 0xffu, host_order & 0xffu);
  return text;
}

bool ipv4_from_text(const std::string& text, uint32_t* host_order) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t digits = 0;
    uint32_t number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || number > 255) return false;
    value = (value << 8) | number;
  }
  if (i != text.size()) return false;
  if (host_order != nullptr) *host_order = value;
  return true;
}

int wlk_interface_info(const char* interface_name) {
  if (!interface_name_fits(interface_name)) {
    // Such a name never fits an interface request: retrying would wait forever.
    std::fprintf(stderr, "interface name too long: %s\n",
                 interface_name != nullptr ? interface_name : "(null)");
    return -1;
  }
  Fd fd(platform().ifreq_socket());
  if (!fd.valid()) return -1;
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint8_t mac[6] = {};
  // The daemon does not go on until the interface is up with an IPv4 address.
  while (platform().if_ipv4(fd.get(), interface_name, IfAddrKind::kAddress, &address) < 0 ||
         platform().if_ipv4(fd.get(), interface_name, IfAddrKind::kNetmask, &netmask) < 0 ||
         platform().if_hwaddr(fd.get(), interface_name, mac) < 0) {
    platform().sleep_seconds(1);
  }
  std::memcpy(wlk_own_mac.data(), mac, 6);
  fd.reset();
  wlk_comm_log("%s: ", interface_name);
  wlk_comm_log("ip:%s, ", ipv4_to_text(address).c_str());
  wlk_comm_log("mask:%s, ", ipv4_to_text(netmask).c_str());
  wlk_comm_log("mac %s\n", mac_to_text(wlk_own_mac).c_str());
  return 0;
}

WlkEndpointPtr wlk_endpoint_create() {
  // Returns null on allocation failure or when the socket cannot be made or set to broadcast; the
  // descriptor passes into the endpoint only after both steps succeed.
  WlkEndpointPtr endpoint;
  try {
    endpoint = std::make_unique<WlkEndpoint>();
  } catch (const std::bad_alloc&) {
    // No endpoint: the main program shuts down in order.
    return nullptr;
  }
  Fd fd(platform().udp_socket());
  if (!fd.valid() || platform().set_broadcast(fd.get()) < 0) {
    std::fprintf(stderr, "socket call failed: %d", platform().last_errno());
    return nullptr;
  }
  endpoint->socket = fd.release();
  const std::string& key = setting_text(wlk_settings.GROUP_KEY);
  // An empty GROUP_KEY setting leaves the key empty, and the endpoint then sends and receives
  // unkeyed.
  endpoint->key.assign(key.begin(), key.end());
  return endpoint;
}

// Stops with -1 at the first step that fails; address and netmask are read only when asked for,
// but the index and hardware address are always read, and the hardware address also overwrites
// wlk_own_mac.
int read_interface(const char* interface_name, int* index, uint32_t* address, uint32_t* netmask,
                   uint8_t mac[6]) {
  if (!interface_name_fits(interface_name)) return -1;
  Fd fd(platform().ifreq_socket());
  if (!fd.valid()) {
    std::fprintf(stderr, "socket failed!: %s", errno_text(platform().last_errno()).c_str());
    return -1;
  }
  if (address != nullptr &&
      platform().if_ipv4(fd.get(), interface_name, IfAddrKind::kAddress, address) < 0) {
    return -1;
  }
  if (netmask != nullptr &&
      platform().if_ipv4(fd.get(), interface_name, IfAddrKind::kNetmask, netmask) < 0) {
    return -1;
  }
  int found_index = 0;
  if (platform().if_index(fd.get(), interface_name, &found_index) < 0) return -1;
  if (index != nullptr) *index = found_index;
  uint8_t hwaddr[6] = {};
  if (platform().if_hwaddr(fd.get(), interface_name, hwaddr) < 0) return -1;
  if (mac != nullptr) std::memcpy(mac, hwaddr, 6);
  std::memcpy(wlk_own_mac.data(), hwaddr, 6);
  return 0;
}

int WLK_BindAdapter(WlkEndpoint* endpoint, const char* interface_name) {
  if (endpoint == nullptr || interface_name == nullptr || endpoint->socket < 0) return 0;
  // Broadcasts always go to kWlkPort, whatever port the socket is bound to below.
  endpoint->port = kWlkPort;
  if (read_interface(interface_name, &endpoint->ifindex, &endpoint->address, &endpoint->netmask,
                     nullptr) < 0) {
    std::printf("read_interface fail\n");
    std::fflush(stdout);
    return 0;
  }
  // An absent BINDPORT (0) or one that is not a port binds the group port, so that a member
  // configured without it still hears the group's broadcasts.
  int32_t configured = wlk_settings.BINDPORT;
  // For example, a BINDPORT of 0, -1 or 70000 binds kWlkPort, while 5000 binds port 5000.
  uint16_t bind_port =
      (configured > 0 && configured <= 65535) ? static_cast<uint16_t>(configured) : kWlkPort;
  // Any failing step closes the socket and returns 0; success returns 1.
  if (platform().set_reuseaddr(endpoint->socket) < 0) {
    return bind_step_failed(endpoint, "setsockopt: SO_REUSEADDR fail");
  }
  if (platform().set_broadcast(endpoint->socket) < 0) {
    return bind_step_failed(endpoint, "setsockopt: SO_BROADCAST fail");
  }
  if (platform().bind_to_device(endpoint->socket, interface_name) < 0) {
    return bind_step_failed(endpoint, "setsockopt: SO_BINDTODEVICE fail");
  }
  if (platform().bind_any(endpoint->socket, bind_port) < 0) {
    return bind_step_failed(endpoint, "bind: fail in WLK_BindAdapter");
  }
  return 1;
}

void wlk_endpoint_destroy(WlkEndpointPtr endpoint) {
  if (endpoint == nullptr) return;
  if (endpoint->socket >= 0) platform().close_fd(endpoint->socket);
  endpoint->socket = -1;
  // The key bytes are zeroed before the endpoint is freed, when the unique pointer goes out of
  // scope.
  std::fill(endpoint->key.begin(), endpoint->key.end(), uint8_t{0});
  if (g_current_endpoint == endpoint.get()) g_current_endpoint = nullptr;
}

// Sends to the sender of the last accepted packet; before any packet has been accepted,
// peer_address does not parse and nothing is sent.
long wlk_send_unicast(WlkEndpoint* endpoint, const WlkPacket& packet, int mode) {
  if (endpoint == nullptr) return -1;
  uint32_t address = 0;
  if (!ipv4_from_text(endpoint->peer_address, &address)) {
    wlk_comm_log("%s: peer address \"%s\" is not an IPv4 address, not sent\n", "wlk_send_unicast",
                 printable(endpoint->peer_address).c_str());
    return -1;
  }
  return send_encoded(endpoint, packet, mode, address, endpoint->peer_port);
}

long wlk_send_broadcast(WlkEndpoint* endpoint, const WlkPacket& packet, int mode) {
  if (endpoint == nullptr) return -1;
  return send_encoded(endpoint, packet, mode, 0xffffffffu, endpoint->port);
}

// Filters in order: header, own MAC, authenticator, own address, code, expected sender, sequence,
// then freshness when keyed. The peer fields are overwritten only for an accepted packet, so an
// ignored one never changes where a reply goes.
WlkAccept wlk_recv_accept(WlkEndpoint* endpoint, const WlkAcceptRule& rule, WlkDatagram* out) {
  // Cleared first so that every outcome other than kAccepted leaves no packet behind.
  out->packet.reset();
  uint32_t source_address = 0;
  uint16_t source_port = 0;
  long received = platform().recv_from(endpoint->socket, out->bytes, sizeof(out->bytes),
                                       &source_address, &source_port);
  if (received < 0) return WlkAccept::kIgnored;
  size_t size = static_cast<size_t>(received);
  const uint8_t* bytes = out->bytes;
  if (wlk_check_header(bytes, size) != WlkHeaderFault::kNone) return WlkAccept::kIgnored;
  if (std::memcmp(bytes + kOffSenderMac, wlk_own_mac.data(), 6) == 0) return WlkAccept::kIgnored;
  // With a group key every packet must verify under it. Without one, a packet in mode 1 must
  // verify under the empty key, as every member without a key signs it: one that does not was
  // signed with a key this access point does not have.
  const bool keyed = !endpoint->key.empty();
  if ((keyed || wlk_auth_mode(bytes) == 1) &&
      !wlk_verify_authenticator(bytes, size, endpoint->key.data(), endpoint->key.size())) {
    ++endpoint->dropped_unauthentic;
    return WlkAccept::kIgnored;
  }
  // Set by the listen rules, so a member does not take in packets from its own interface address.
  if (rule.drop_own_address && source_address == endpoint->address) return WlkAccept::kIgnored;
  uint8_t code = bytes[kOffCode];
  uint8_t sequence = bytes[kOffSequence];
  if (!code_accepted(rule, code)) return WlkAccept::kIgnored;
  // Address, port and sender MAC must all match; a mismatch is counted in rule.foreign when a
  // counter is given.
  if (rule.only_from != nullptr &&
      (source_address != rule.only_from->address || source_port != rule.only_from->port ||
       std::memcmp(bytes + kOffSenderMac, rule.only_from->mac.data(), 6) != 0)) {
    if (rule.foreign != nullptr) ++*rule.foreign;
    return WlkAccept::kIgnored;
  }
  // Matches only replies that carry the sequence this endpoint put in its request header.
  if (rule.check_sequence && sequence != endpoint->sequence) return WlkAccept::kIgnored;
  WlkFreshness fresh;
  Freshness verdict = Freshness::kFresh;
  // Without a key the verdict stays kFresh, so peer_contact ends up false and peer_fresh keeps its
  // default.
  if (keyed) {
    std::string fresh_text;
    std::string echo_text;
    wlk_scan_text(bytes, size, kAttrFreshness, &fresh_text);
    wlk_scan_text(bytes, size, kAttrEcho, &echo_text);
    MacBytes sender;
    std::memcpy(sender.data(), bytes + kOffSenderMac, 6);
    verdict = freshness_check(code, sender, fresh_text, echo_text, &fresh);
    if (verdict == Freshness::kStale) {
      ++endpoint->dropped_stale;
      return WlkAccept::kIgnored;
    }
  }

  // The packet is created empty; parsing the bytes is left to the step function.
  out->packet = wlk_packet_new(bytes[kOffVersion], wlk_own_mac.data());
  if (out->packet == nullptr) {
    std::fprintf(stderr, "internal error!\n");
    return WlkAccept::kInternalError;
  }
  out->size = size;
  out->source_address = source_address;
  out->source_port = source_port;
  out->code = code;
  out->sequence = sequence;
  endpoint->peer_address = ipv4_to_text(source_address);
  endpoint->peer_port = source_port;
  std::memcpy(endpoint->peer_mac.data(), bytes + kOffSenderMac, 6);
  endpoint->peer_fresh = fresh;
  endpoint->peer_contact = verdict == Freshness::kContact;
  return WlkAccept::kAccepted;
}

namespace {

// The receive path's drops since the last report, in one line each.
void report_drops(WlkEndpoint* endpoint, const char* loop) {
  // One log line per kind of drop, then both counters start again at zero; the wording depends on
  // whether this access point has a key.
  if (endpoint->dropped_unauthentic > 0) {
    if (endpoint->key.empty()) {
      wlk_comm_log("%s: dropped %d packets signed with a group key; this access point has none\n",
                   loop, endpoint->dropped_unauthentic);
    } else {
      wlk_comm_log(
          "%s: dropped %d packets that do not verify under the group key (is the same key "
          "set on every member?)\n",
          loop, endpoint->dropped_unauthentic);
    }
  }
  if (endpoint->dropped_stale > 0) {
    wlk_comm_log(
        "%s: dropped %d packets that are not fresh (played again, or from a sender not "
        "known to be alive)\n",
        loop, endpoint->dropped_stale);
  }
  endpoint->dropped_unauthentic = 0;
  endpoint->dropped_stale = 0;
}

// Returns whatever ends the loop: a step's result, or one of the rules' values for silence, select
// error, internal error or time up.
int receive_loop(WlkEndpoint* endpoint, const WlkLoopRules& rules, WlkDatagramFn on_datagram,
                 void* context) {
  // One receive buffer per loop; it is large, so it lives on the heap.
  std::unique_ptr<WlkDatagram> datagram;
  try {
    datagram = std::make_unique<WlkDatagram>();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "internal error!\n");
    return rules.ends_on_internal_error ? rules.on_internal_error : rules.on_time_up;
  }
  // Measured on the monotonic clock: a wall clock that is set neither stretches nor cuts a wait.
  int64_t start = platform().monotonic_seconds();
  int remaining = rules.timeout;
  // Remaining time is the timeout less the seconds since start: with a timeout of 3, a packet
  // handled after 1 s leaves 2, while kRestartWindow sets start to now and gives 3 again.
  while (remaining >= 1) {
    int ready = platform().wait_readable(endpoint->socket, remaining);
    // A wait that ends on silence returns on_silence; on_time_up is reached only when the time
    // runs out while packets keep arriving or select keeps failing.
    if (ready == 0 && rules.ends_on_silence) return rules.on_silence;
    if (ready < 0 && rules.ends_on_select_error) return rules.on_select_error;
    bool restart = false;
    if (ready > 0) {
      WlkAccept accepted = wlk_recv_accept(endpoint, rules.accept, datagram.get());
      if (accepted == WlkAccept::kInternalError && rules.ends_on_internal_error) {
        return rules.on_internal_error;
      }
      if (accepted == WlkAccept::kAccepted) {
        int result = 0;
        WlkStep step = on_datagram != nullptr
                           ? on_datagram(endpoint, datagram.get(), context, &result)
                           : WlkStep::kContinue;
        // Dropped after each step so the next datagram starts without a packet.
        datagram->packet.reset();
        if (step == WlkStep::kEnd) return result;
        restart = step == WlkStep::kRestartWindow;
      }
    }
    const int64_t now = platform().monotonic_seconds();
    if (restart) start = now;
    remaining = rules.timeout - seconds_between(now, start);
  }
  return rules.on_time_up;
}

}  // namespace

int wlk_receive_loop(WlkEndpoint* endpoint, const WlkLoopRules& rules, WlkDatagramFn on_datagram,
                     void* context) {
  // No drops are reported here, since no receive took place.
  if (endpoint == nullptr || endpoint->socket < 0) {
    // Nothing to wait on: the loop ends as if its time had run out.
    return rules.ends_on_silence ? rules.on_silence : rules.on_time_up;
  }
  const int result = receive_loop(endpoint, rules, on_datagram, context);
  // Drop counts are reported once per loop, whatever result ended it.
  report_drops(endpoint, rules.name);
  return result;
}

// --- the three waits --------------------------------------------------------------------------

namespace {

// Carries the caller's handler and argument through the loop's untyped context.
struct WaitContext {
  WlkHandler handler;
  void* argument;
};

// The datagram is not parsed; the first matching response ends the wait with 1.
WlkStep master_reply_step(WlkEndpoint* endpoint, WlkDatagram* datagram, void* context,
                          int* result) {
  auto* wait = static_cast<WaitContext*>(context);
  // The MASTER_RESPONSE carries nothing the slave reads: the handler gets the empty container.
  if (wait->handler != nullptr) {
    wait->handler(endpoint, wait->argument, datagram->code, datagram->packet.get());
  }
  *result = 1;
  return WlkStep::kEnd;
}

// The handler runs only when the parse returns 0, but either way the first matching reply ends the
// wait with 1.
WlkStep reply_step(WlkEndpoint* endpoint, WlkDatagram* datagram, void* context, int* result) {
  auto* wait = static_cast<WaitContext*>(context);
  if (wlk_packet_parse(datagram->packet.get(), datagram->bytes, datagram->size) == 0 &&
      wait->handler != nullptr) {
    wait->handler(endpoint, wait->argument, datagram->code, datagram->packet.get());
  }
  *result = 1;
  return WlkStep::kEnd;
}

WlkStep replies_step(WlkEndpoint*, WlkDatagram* datagram, void*, int* result) {
  *result = datagram->code == DATA_SYN_ACK ? 1 : 2;
  return WlkStep::kEnd;
}

}  // namespace

// The waits end with -1 on the first silence or on an internal error, and with on_time_up when
// time runs out while packets keep arriving.
WlkLoopRules wlk_wait_rules(const char* name, const uint8_t* codes, size_t count,
                            bool check_sequence, int timeout, int on_time_up) {
  WlkLoopRules rules;
  rules.name = name;
  rules.accept.codes = codes;
  rules.accept.code_count = count;
  rules.accept.check_sequence = check_sequence;
  rules.timeout = timeout;
  rules.on_time_up = on_time_up;
  rules.ends_on_silence = true;
  rules.on_silence = -1;
  // A failed select is retried until the time is used up.
  rules.ends_on_select_error = false;
  rules.ends_on_internal_error = true;
  rules.on_internal_error = -1;
  return rules;
}

// The listens drop packets from their own address and skip the sequence check; select errors end
// them with on_select_error, while internal errors do not end them.
WlkLoopRules wlk_listen_rules(const char* name, const uint8_t* codes, size_t code_count, int window,
                              int on_time_up, int on_select_error) {
  WlkLoopRules rules;
  rules.name = name;
  rules.accept.codes = codes;
  rules.accept.code_count = code_count;
  rules.accept.check_sequence = false;
  rules.accept.drop_own_address = true;
  rules.timeout = window;
  rules.on_time_up = on_time_up;
  rules.ends_on_silence = false;  // the window is sat out to its end
  rules.ends_on_select_error = true;
  rules.on_select_error = on_select_error;
  rules.ends_on_internal_error = false;
  return rules;
}

// No sequence check, and both silence and time up give -1, so only a MASTER_RESPONSE gives 1.
int wlk_wait_master_reply(WlkEndpoint* endpoint, WlkPacket*, WlkHandler handler, void* argument,
                          int timeout) {
  static constexpr uint8_t kCodes[] = {MASTER_RESPONSE};
  WaitContext context{handler, argument};
  return wlk_receive_loop(endpoint,
                          wlk_wait_rules("wlk_wait_master_reply", kCodes, 1, false, timeout, -1),
                          master_reply_step, &context);
}

// A reply must carry the request's sequence; silence gives -1, time up 0 and a matching reply 1.
int wlk_wait_reply(WlkEndpoint* endpoint, WlkPacket*, WlkHandler handler, void* argument,
                   int timeout) {
  static constexpr uint8_t kCodes[] = {DATA_RESPONSE, BETTERDATA_RESPONSE,
                                       CORVANE_SAVINGDATA_RESPONSE};
  WaitContext context{handler, argument};
  return wlk_receive_loop(endpoint, wlk_wait_rules("wlk_wait_reply", kCodes, 3, true, timeout, 0),
                          reply_step, &context);
}

// The handler and argument are unused; the result is 1 or 2 by code, -1 on silence and 0 on time
// up.
int wlk_wait_replies(WlkEndpoint* endpoint, WlkPacket*, WlkHandler, void*, int timeout) {
  static constexpr uint8_t kCodes[] = {DATA_SYN_ACK, BETTERDATA_SYN_ACK};
  return wlk_receive_loop(endpoint, wlk_wait_rules("wlk_wait_replies", kCodes, 2, true, timeout, 0),
                          replies_step, nullptr);
}

}  // namespace wlk
