// Fuzzes the group packet parser and the four record handlers: every input is parsed as a
// received datagram, then every attribute that was parsed goes through each handler, as the
// receive loops would pass it, against an in-memory config tree. A parsed packet is also encoded
// again and must parse back to the same attributes.
//
// The parser reports every length error on standard error; run with -close_fd_mask=2 to keep
// those out of the fuzzer's own output.
#include "fakes/fake_cfgtree.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/records.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

wlk::FakeCfgTree& tree() {
  static wlk::FakeCfgTree* t = [] {
    static wlk::FakeCfgTree instance;
    instance.record_gets = false;
    wlk::cfgtree_set_backend(&instance);
    return &instance;
  }();
  return *t;
}

void reset_state() {
  wlk::records_reset();
  wlk::lists_reset();
  tree().clear();
  tree().clear_ops();
}

void check_round_trip(const wlk::WlkPacket& packet) {
  if (wlk::wlk_packet_encoded_size(packet) > wlk::kWlkBufferSize) return;
  uint8_t buffer[wlk::kWlkBufferSize];
  const size_t n = wlk::wlk_packet_encode(packet, buffer, 1, nullptr, 0);
  if (n == 0) std::abort();
  wlk::WlkPacketPtr back = wlk::wlk_packet_create(wlk::kWlkVersion, nullptr);
  if (wlk::wlk_packet_parse(back.get(), buffer, n) != 0) std::abort();
  if (back->attrs.size() != packet.attrs.size()) std::abort();
  for (size_t i = 0; i < packet.attrs.size(); ++i) {
    const wlk::WlkAttr& a = packet.attrs[i];
    const wlk::WlkAttr& b = back->attrs[i];
    if (a.type_length != b.type_length || std::memcmp(a.type, b.type, a.type_length) != 0 ||
        a.value != b.value) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_state();
  // What the receive path drops before parsing never reaches the parser in the daemon; the
  // parser still gets it here, as it must refuse it on its own.
  const bool header_ok = wlk::wlk_check_header(data, size) == wlk::WlkHeaderFault::kNone;
  wlk::WlkPacketPtr packet = wlk::wlk_packet_create(wlk::kWlkVersion, nullptr);
  const int parsed = wlk::wlk_packet_parse(packet.get(), data, size);
  // A datagram the header check takes has a header the parser takes too.
  if (header_ok && parsed != 0 && packet->attrs.empty() && size == wlk::kWlkHeaderSize)
    std::abort();
  if (parsed == 0) check_round_trip(*packet);

  // The handlers see whatever was parsed, even before a length error, so that more attribute
  // sequences reach them. The master side stores under slave 1.
  wlk::WlkEndpoint endpoint;
  wlk::exchange_cursor().current_slave = 1;
  for (wlk::WlkAttrCallback handler :
       {wlk::master_assoc_entry_record_cb, wlk::better_assoc_entry_record_cb,
        wlk::protected_assoc_entry_record_cb, wlk::slave_assoc_entry_record_cb}) {
    wlk::wlk_packet_foreach_attr(&endpoint, packet.get(), handler, nullptr);
  }
  // The incoming texts must stay terminated within their buffers.
  if (std::strlen(wlk::incoming_ssid()) > 127 || std::strlen(wlk::incoming_threshold()) > 3) {
    std::abort();
  }
  wlk::free_merged_list();
  return 0;
}
