#include "protocol/freshness.h"

#include <map>

namespace wlk {

namespace {

struct PeerRecord {
  uint64_t nonce = 0;
  uint64_t counter = 0;   // the highest taken with the nonce
  uint64_t last_use = 0;  // this access point's counter when the record was last used
};

struct State {
  uint64_t nonce = 0;
  uint64_t counter = 0;  // of the last packet sent
  uint64_t floor = 1;    // replies must echo a counter from here on
  std::map<MacBytes, PeerRecord> peers;
};

State& state() {
  static State s;
  return s;
}

void remember(const MacBytes& sender, const WlkFreshness& f) {
  State& s = state();
  auto it = s.peers.find(sender);
  if (it == s.peers.end() && s.peers.size() >= kMaxFreshnessPeers) {
    // The least recently used sender is forgotten: it counts as a first contact again.
    auto oldest = s.peers.begin();
    for (auto p = s.peers.begin(); p != s.peers.end(); ++p) {
      if (p->second.last_use < oldest->second.last_use) oldest = p;
    }
    s.peers.erase(oldest);
  }
  PeerRecord& r = s.peers[sender];
  r.nonce = f.nonce;
  r.counter = f.counter;
  r.last_use = s.counter;
}

}  // namespace

void freshness_reset(uint64_t nonce) {
  state() = State();
  state().nonce = nonce;
}

WlkFreshness freshness_stamp() {
  State& s = state();
  ++s.counter;
  return WlkFreshness{s.nonce, s.counter};
}

void freshness_begin_exchange() { state().floor = state().counter + 1; }

Freshness freshness_check(uint8_t code, const MacBytes& sender, const std::string& fresh,
                          const std::string& echo, WlkFreshness* parsed) {
  State& s = state();
  WlkFreshness f;
  if (!wlk_freshness_parse(fresh, &f)) return Freshness::kStale;
  if (parsed != nullptr) *parsed = f;
  auto known = s.peers.find(sender);
  const bool same_nonce = known != s.peers.end() && known->second.nonce == f.nonce;
  if (same_nonce && f.counter <= known->second.counter) return Freshness::kStale;
  if (wlk_is_reply(code)) {
    WlkFreshness answered;
    if (!wlk_freshness_parse(echo, &answered) || answered.nonce != s.nonce ||
        answered.counter < s.floor || answered.counter > s.counter) {
      return Freshness::kStale;
    }
    remember(sender, f);
    return Freshness::kFresh;
  }
  if (same_nonce) {
    remember(sender, f);
    return Freshness::kFresh;
  }
  if (code != MASTER_REQUEST) return Freshness::kStale;
  if (known == s.peers.end()) {
    remember(sender, f);
    return Freshness::kFresh;
  }
  return Freshness::kContact;
}

}  // namespace wlk
