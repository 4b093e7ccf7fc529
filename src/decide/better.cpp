// Better candidates and the better table: which access point hears each station best, and which
// one the station is associated with.
#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "decide/decide.h"
#include "decide/slave_entries.h"
#include "frame/alloc.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace wlk {

namespace {

BetterEntry* find_better(const std::string& mac, const std::string& band) {
  for (BetterEntry& e : lists().better) {
    if (iequals(e.mac, mac) && iequals(e.band, band)) return &e;
  }
  return nullptr;
}

}  // namespace

int choose_better(int margin) {
  cfg_del(kBetterAssocRoot);
  for (int i = 1;; ++i) {
    std::string base = strprintf("%s%d/", kOthersAssocPrefix, i);
    std::string mac = cfg_get(base + "mac", 20);
    if (mac.empty()) break;
    std::string rssi = cfg_get(base + "rssi", 10);
    std::string rssi_my = cfg_get(base + "rssi_my", 10);
    std::string band = cfg_get(base + "band", 10);
    // Heard here by more than the margin better than at its own access point. Summed in 64 bits:
    // the texts come from the tree and may hold anything.
    if (int64_t{cfg_text_to_int(rssi_my)} + margin >= cfg_text_to_int(rssi)) continue;
    int64_t next = int64_t{cfg_get_int(kBetterAssocCnt, 10)} + 1;
    cfg_set(kBetterAssocCnt, strprintf("%lld", static_cast<long long>(next)));
    std::string entry = strprintf("%s%lld/", kBetterAssocPrefix, static_cast<long long>(next));
    cfg_set(entry + "mac", mac);
    cfg_set(entry + "rssi", rssi_my);
    cfg_set(entry + "lookcnt", "1");
    cfg_set(entry + "band", band);
  }
  return 0;
}

int find_assoc_slave_index(const std::string& mac, const std::string& band) {
  // The walk ends at the first slave without an assoc_list count: slaves behind a silent one are
  // not searched.
  for (int k = 1;; ++k) {
    std::string list = strprintf("%s%d/assoc_list/", kSlaveListPrefix, k);
    std::string cnt = cfg_get(list + "cnt", 9);
    if (cnt.empty()) return 0;
    for (int32_t j = std::min(cfg_text_to_int(cnt), kMaxSlaveEntries); j >= 1; --j) {
      std::string base = strprintf("%sentry:%d/", list.c_str(), j);
      if (iequals(cfg_get(base + "mac", 19), mac) && iequals(cfg_get(base + "band", 9), band)) {
        return k;
      }
    }
  }
}

void Corvane_process_create_better_table() {
  with_alloc_guard("Corvane_process_create_better_table", [] {
    for (int i = 1;; ++i) {
      std::string base = strprintf("%s%d/", kBetterAssocPrefix, i);
      std::string mac = cfg_get(base + "mac", 19);
      if (mac.empty()) break;
      BetterEntry e;
      e.mac = mac;
      e.band = cfg_get(base + "band", 9);
      e.rssi = cfg_get_int(base + "rssi", 9);
      e.from_index = find_assoc_slave_index(e.mac, e.band);
      e.to_index = 0;
      lists().better.push_back(std::move(e));
    }
  });
}

void Corvane_process_update_better_table() {
  with_alloc_guard("Corvane_process_update_better_table", [] {
    for (int k = 1;; ++k) {
      std::string slave = strprintf("%s%d/", kSlaveListPrefix, k);
      if (cfg_get(slave + "mac", 19).empty()) break;
      for (int j = 1;; ++j) {
        std::string base = strprintf("%sbetter_assoc/entry:%d/", slave.c_str(), j);
        std::string mac = cfg_get(base + "mac", 19);
        if (mac.empty()) break;
        std::string band = cfg_get(base + "band", 9);
        int32_t rssi = cfg_get_int(base + "rssi", 9);
        // Strictly better only: on equal rssi the access point listed first keeps the station,
        // so the master wins over every slave and a lower slave index over a higher one.
        if (BetterEntry* e = find_better(mac, band)) {
          if (rssi < e->rssi) {
            e->rssi = rssi;
            e->to_index = k;
          }
          continue;
        }
        BetterEntry e;
        e.mac = mac;
        e.band = band;
        e.rssi = rssi;
        e.from_index = find_assoc_slave_index(mac, band);
        e.to_index = k;
        lists().better.push_back(std::move(e));
      }
    }
  });
}

}  // namespace wlk
