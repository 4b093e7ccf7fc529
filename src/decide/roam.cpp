// The master's roam decision (which stations of the group to disconnect) and the run decision
// that every access point applies to the resulting deauth list.
#include "decide/roam.h"

#include "cfgtree/lists.h"
#include "cfgtree/subtree.h"
#include "decide/alone.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace wlk {

namespace {

void append_deauth(const std::string& mac, const std::string& band, int32_t reason) {
  lists().deauth.push_back(DeauthEntry{mac, band, reason});
}

// Threshold reason for the stations slave k reported: walks its assoc_list from entry 1 and
// stops at the first entry without a MAC, without a band or with no usable rssi.
void slave_threshold_entries(int k) {
  const int32_t threshold = read_slave_threshold(k);
  if (threshold <= 0) return;  // the slave announced no threshold: only the better-AP reason
  walk_open(TreeList::slave_assoc(k), kStationFields, [&](const TreeStation& s) {
    if (s.band.empty()) return false;
    const int32_t rssi = leading_int(s.rssi);
    if (rssi < 1) return false;
    if (rssi > threshold && find_in_saving_table(s.mac, k) == 0) {
      append_deauth(s.mac, s.band, kReasonThreshold);
    }
    return true;
  });
}

// An open list of the subtree as read once at the start of the run decision, kept in step with
// the tree as entries are deleted from it: entry i of the tree is element i - 1.
class ListedStations {
 public:
  explicit ListedStations(TreeList list)
      : list_(std::move(list)), stations_(read_open(list_, kFieldMac | kFieldBand)) {}

  // The first entry whose mac and band equal the deauth entry's without regard to case; null
  // when there is none.
  const TreeStation* find(const DeauthEntry& d) const {
    for (const TreeStation& s : stations_) {
      if (iequals(s.mac, d.mac) && iequals(s.band, d.band)) return &s;
    }
    return nullptr;
  }
  // Deletes the entry from the tree; the tree moves the later entries down, and so does this.
  void remove(const TreeStation* s) {
    const size_t at = static_cast<size_t>(s - stations_.data());
    delete_entry(list_, static_cast<int>(at) + 1);
    stations_.erase(stations_.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t i = at; i < stations_.size(); ++i) stations_[i].index = static_cast<int>(i) + 1;
  }

 private:
  TreeList list_;
  std::vector<TreeStation> stations_;
};

}  // namespace

void Corvane_process_roam_decision() {
  with_alloc_guard("Corvane_process_roam_decision", [] {
    StationLists& l = lists();
    free_deauth_list();

    // The master's own stations, against its own threshold.
    for (const AssocEntry& e : l.assoc) {
      if (e.rssi > wlk_settings.RSSI_BOUND && find_in_saving_table(e.mac, 0) == 0)
        append_deauth(e.mac, e.band, kReasonThreshold);
    }

    // The slaves' stations, each against the threshold its slave announced.
    int n = get_slave_count();
    for (int k = 1; k <= n; ++k) slave_threshold_entries(k);

    // Stations another access point hears clearly better. Only the protection at the access
    // point the station is associated with counts.
    for (const BetterEntry& b : l.better) {
      if (b.from_index != b.to_index && find_in_saving_table(b.mac, b.from_index) == 0)
        append_deauth(b.mac, b.band, kReasonBetterAp);
    }
  });
}

void Corvane_process_run_decision(int mode) {
  with_alloc_guard("Corvane_process_run_decision", [mode] {
    StationLists& l = lists();
    if (l.deauth.empty()) return;
    // Both lists are read once; each deletion below keeps the copy and the tree in step, so the
    // searches see what a walk of the tree would see at that moment.
    ListedStations published(TreeList::others_assoc());
    ListedStations mine(TreeList::my_assoc());
    for (const DeauthEntry& d : l.deauth) {
      // Forget the station in the merged list and in its published copy.
      auto it = std::find_if(l.merged.begin(), l.merged.end(), [&](const AssocEntry& e) {
        return iequals(e.mac, d.mac) && iequals(e.band, d.band);
      });
      if (it != l.merged.end()) l.merged.erase(it);
      if (const TreeStation* p = published.find(d)) published.remove(p);

      // Disconnect it only when it is associated with this access point, and never while this
      // access point protects it: a master that missed this access point's saving list (a lost
      // exchange, a list it could not read) must not undo the protection.
      const TreeStation* own = mine.find(d);
      if (own == nullptr) continue;
      if (find_in_saving_list(own->mac) == 1) {
        wlk_comm_log("%s: M=%s is protected here, not deauthenticated\n",
                     "Corvane_process_run_decision", printable(own->mac).c_str());
        continue;
      }
      const std::string mac = own->mac;
      const std::string band = own->band;
      mine.remove(own);
      int32_t cnt = read_count(TreeList::my_assoc());
      if (cnt > 0) cnt -= 1;
      set_count(TreeList::my_assoc(), cnt);
      deauth_station("Corvane_process_run_decision", mac, band, mode);
    }
  });
}

}  // namespace wlk
