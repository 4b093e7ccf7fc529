// Freshness of the packets of a group with a key: what stops a recorded packet from being played
// again later, however much later.
//
// Each access point draws a random boot nonce at start and counts every packet it sends; both go
// into every packet it sends (ATTR_FRESHNESS), covered by the group key's authenticator. A reply
// also echoes the freshness of the packet it answers (ATTR_ECHO).
//
// A receiver keeps, per sender MAC, the nonce it knows to be that sender's current one and the
// highest counter it took with it, and takes:
// - a reply only when it echoes a packet this access point sent since the exchange in progress
//   began (its own nonce, a counter from that exchange on): the reply was made after that packet,
//   so it cannot be a recording. A reply also teaches the sender's current nonce (that is how a
//   restart of the sender becomes known), and its counter must be above the last one taken with
//   that nonce (a list over several packets cannot be played twice within one exchange);
// - a packet that starts an exchange only with the sender's known nonce and a counter above the
//   last one taken. A slave learns its master's nonce from the MASTER_RESPONSE it took;
// - a MASTER_REQUEST from a sender whose nonce it does not know: that is a first contact, after
//   either side started, and cannot be told from a recording. The master answers it (its answer
//   echoes the request, so a recorded answer is no use to a slave that searches again); when it
//   knows another nonce for that sender (the slave restarted, or this is a recording of one of its
//   earlier lives) the request is only a contact: it changes nothing until a reply of that sender
//   proves the new nonce.
//
// Main thread only; bounded to kMaxFreshnessPeers senders.
#pragma once

#include "frame/mac.h"
#include "protocol/packet.h"

#include <cstdint>
#include <string>

namespace wlk {

constexpr size_t kMaxFreshnessPeers = 256;

// Forgets every sender and starts this access point's own count afresh with a new nonce.
void freshness_reset(uint64_t nonce);
// The freshness of the next packet this access point sends.
WlkFreshness freshness_stamp();
// An exchange begins: replies must echo a packet sent from now on.
void freshness_begin_exchange();

enum class Freshness {
  kFresh,    // take it
  kContact,  // a discovery request that may only be answered (see above)
  kStale,    // drop it: a recording, or from a sender not known to be alive
};
// Judges an authenticated packet of the given code from the given sender by its freshness and
// echo texts (empty when the packet has none); a packet it takes updates the sender's record.
Freshness freshness_check(uint8_t code, const MacBytes& sender, const std::string& fresh,
                          const std::string& echo, WlkFreshness* parsed);

}  // namespace wlk
