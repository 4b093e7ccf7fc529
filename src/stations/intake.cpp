#include "stations/intake.h"

#include "cfgtree/lists.h"
#include "frame/alloc.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <algorithm>
#include <string>

namespace wlk {

void add_assoc_data() {
  with_alloc_guard("add_assoc_data", [] {
    std::vector<AssocEntry>& assoc = lists().assoc;
    // Highest index first: new stations are appended in descending entry order.
    walk_counted(TreeList::my_assoc(), kStationFields, [&](const TreeStation& s) {
      const int32_t rssi = leading_int(s.rssi);
      // Exact comparison: the same station on another interface is a record of its own.
      auto it = std::find_if(assoc.begin(), assoc.end(), [&](const AssocEntry& e) {
        return e.mac == s.mac && e.band == s.band;
      });
      if (it != assoc.end()) {
        it->rssi = rssi;
        it->fresh = true;
        return true;
      }
      AssocEntry e;
      e.mac = s.mac;
      e.band = s.band;
      e.rssi = rssi;
      e.rssi_my = rssi;
      e.rssi_mybest = rssi;
      e.fresh = true;
      assoc.push_back(std::move(e));
      return true;
    });
  });
}

void assoc_list_sweep() {
  std::vector<AssocEntry>& assoc = lists().assoc;
  assoc.erase(
      std::remove_if(assoc.begin(), assoc.end(), [](const AssocEntry& e) { return !e.fresh; }),
      assoc.end());
  for (AssocEntry& e : assoc) e.fresh = false;
}

void prune_my_assoc_list() {
  // The group's own access points may be associated with the master as wireless clients; they
  // must never be treated as stations. Each member removes at most its highest-numbered entry.
  // The list is read once; each deletion is applied to the copy as the tree applies it (the later
  // entries move down), so every member sees the list as a fresh walk would.
  const std::vector<std::string>& members = lists().all_slave_members;
  if (members.empty()) return;
  const TreeList list = TreeList::my_assoc();
  int32_t n = read_count(list);
  std::vector<std::string> macs(
      static_cast<size_t>(std::max<int32_t>(0, std::min(n, kMaxGroupStations))));
  walk_counted(list, n, kFieldMac, [&](const TreeStation& s) {
    macs[static_cast<size_t>(s.index) - 1] = s.mac;
    return true;
  });
  for (const std::string& member : members) {
    for (size_t i = macs.size(); i >= 1; --i) {
      if (!iequals(macs[i - 1], member)) continue;
      delete_entry(list, static_cast<int>(i));
      set_count(list, n - 1);
      macs.erase(macs.begin() + static_cast<std::ptrdiff_t>(i) - 1);
      --n;
      break;
    }
  }
}

}  // namespace wlk
