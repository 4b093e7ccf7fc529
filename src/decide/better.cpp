// Better candidates and the better table: which access point hears each station best, and which
// one the station is associated with.
#include "decide/better.h"

#include "cfgtree/lists.h"
#include "frame/alloc.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wlk {

namespace {

// A station and band as one key, without regard to letter case.
std::string station_key(const std::string& mac, const std::string& band) {
  std::string key = mac + '\n' + band;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Which slave each station of the stored slave lists is associated with: built in one pass over
// every slave's assoc_list, so that placing many stations costs one walk of the lists instead of
// one walk per station. Every slave of the list is searched: one without an assoc_list count (it
// did not answer this cycle) is skipped, so that the stations of the slaves behind it keep their
// own index. The first slave that lists a station keeps it, as does a walk in slave order.
class AssocSlaveIndex {
 public:
  AssocSlaveIndex() {
    walk_open(TreeList::slave_list(), kFieldMac, [&](const TreeStation& slave) {
      const TreeList list = TreeList::slave_assoc(slave.index);
      const std::string cnt = read_count_text(list);
      if (cnt.empty()) return true;
      walk_counted(list, leading_int(cnt), kFieldMac | kFieldBand, [&](const TreeStation& s) {
        index_.emplace(station_key(s.mac, s.band), slave.index);
        return true;
      });
      return true;
    });
  }
  // 0 when no slave lists the station: it is the master's, or its access point is unknown.
  int of(const std::string& mac, const std::string& band) const {
    auto it = index_.find(station_key(mac, band));
    return it == index_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, int> index_;
};

// The index Corvane_process_create_better_table built, kept for
// Corvane_process_update_better_table of the same cycle: between the two the exchanges write the
// slaves' better candidates and protected stations, never their station lists, so the index still
// holds. The update takes it and leaves none behind.
std::unique_ptr<AssocSlaveIndex> g_index;

}  // namespace

void better_reset() { g_index.reset(); }

int choose_better(int margin) {
  const TreeList better = TreeList::better_assoc();
  delete_list(better);
  walk_open(TreeList::others_assoc(), kStationFields | kFieldRssiMy, [&](const TreeStation& s) {
    // Heard here by more than the margin better than at its own access point. Summed in 64 bits:
    // the texts come from the tree and may hold anything.
    if (int64_t{leading_int(s.rssi_my)} + margin >= leading_int(s.rssi)) return true;
    const int32_t next = read_count(better) + 1;
    set_count(better, next);
    set_field(better, next, "mac", s.mac);
    set_field(better, next, "rssi", s.rssi_my);
    set_field(better, next, "lookcnt", "1");
    set_field(better, next, "band", s.band);
    return true;
  });
  return 0;
}

int find_assoc_slave_index(const std::string& mac, const std::string& band) {
  return AssocSlaveIndex().of(mac, band);
}

void Corvane_process_create_better_table() {
  with_alloc_guard("Corvane_process_create_better_table", [] {
    g_index = std::make_unique<AssocSlaveIndex>();
    const AssocSlaveIndex& associated = *g_index;
    walk_open(TreeList::better_assoc(), kStationFields, [&](const TreeStation& s) {
      BetterEntry e;
      e.mac = s.mac;
      e.band = s.band;
      e.rssi = leading_int(s.rssi);
      e.from_index = associated.of(e.mac, e.band);
      e.to_index = 0;
      lists().better.push_back(std::move(e));
      return true;
    });
  });
}

void Corvane_process_update_better_table() {
  with_alloc_guard("Corvane_process_update_better_table", [] {
    std::unique_ptr<AssocSlaveIndex> built = std::move(g_index);
    if (!built) built = std::make_unique<AssocSlaveIndex>();
    const AssocSlaveIndex& associated = *built;
    std::vector<BetterEntry>& better = lists().better;
    // Where each station and band already stands in the better table.
    std::map<std::string, size_t> known;
    for (size_t i = 0; i < better.size(); ++i)
      known.emplace(station_key(better[i].mac, better[i].band), i);
    walk_open(TreeList::slave_list(), kFieldMac, [&](const TreeStation& slave) {
      const int k = slave.index;
      walk_open(TreeList::slave_better(k), kStationFields, [&](const TreeStation& s) {
        const int32_t rssi = leading_int(s.rssi);
        // Strictly better only: on equal rssi the access point listed first keeps the station,
        // so the master wins over every slave and a lower slave index over a higher one.
        auto it = known.find(station_key(s.mac, s.band));
        if (it != known.end()) {
          BetterEntry& e = better[it->second];
          if (rssi < e.rssi) {
            e.rssi = rssi;
            e.to_index = k;
          }
          return true;
        }
        BetterEntry e;
        e.mac = s.mac;
        e.band = s.band;
        e.rssi = rssi;
        e.from_index = associated.of(s.mac, s.band);
        e.to_index = k;
        known.emplace(station_key(s.mac, s.band), better.size());
        better.push_back(std::move(e));
        return true;
      });
      return true;
    });
  });
}

}  // namespace wlk
