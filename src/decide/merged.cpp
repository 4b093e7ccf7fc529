// The merged list (the group's stations, one record per station and band), the all-mac list that
// the notification thread filters driver reports with, and the published copy under
// others_assoc.
#include "decide/merged.h"

#include "cfgtree/lists.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/text.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wlk {

namespace {

// The merged list with an index of its records by exact mac and band, so that merging a large
// group costs one lookup per report instead of a walk of the list.
class MergedBuilder {
 public:
  explicit MergedBuilder(std::vector<AssocEntry>& merged) : merged_(merged) {
    for (size_t i = 0; i < merged_.size(); ++i)
      at_.emplace(key(merged_[i].mac, merged_[i].band), i);
  }
  AssocEntry* find(const std::string& mac, const std::string& band) {
    auto it = at_.find(key(mac, band));
    return it == at_.end() ? nullptr : &merged_[it->second];
  }
  void append(AssocEntry rec) {
    at_.emplace(key(rec.mac, rec.band), merged_.size());
    merged_.push_back(std::move(rec));
  }

 private:
  static std::string key(const std::string& mac, const std::string& band) {
    return mac + '\n' + band;
  }
  std::vector<AssocEntry>& merged_;
  std::map<std::string, size_t> at_;
};

AssocEntry merged_record(const std::string& mac, const std::string& band, int32_t rssi) {
  AssocEntry rec;
  rec.mac = mac;
  rec.band = band;
  rec.rssi = rssi;
  rec.rssi_my = 100;
  rec.rssi_mybest = 100;
  return rec;
}

// A station that a slave reports on the same band is that slave's: the master drops its own
// entry for the rest of the cycle, so that only one access point acts on the station.
void remove_duplicate_from_assoc(const AssocEntry& rec) {
  auto& assoc = lists().assoc;
  auto it = std::find_if(assoc.begin(), assoc.end(), [&](const AssocEntry& a) {
    return iequals(a.mac, rec.mac) && iequals(a.band, rec.band);
  });
  if (it == assoc.end()) return;
  assoc.erase(it);
  wlk_comm_log("Duplicated DATA! Remove my assoc entry success\n");
}

}  // namespace

void Corvane_process_prepare_sendingdata() {
  with_alloc_guard("Corvane_process_prepare_sendingdata", [] {
    MergedBuilder merged(lists().merged);
    for (const AssocEntry& a : lists().assoc) {
      if (AssocEntry* rec = merged.find(a.mac, a.band)) {
        rec->rssi = a.rssi;
      } else {
        merged.append(merged_record(a.mac, a.band, a.rssi));
      }
    }

    // Slaves from the highest index down, each one's entries from its highest index down: the
    // report handled last decides the rssi, so a slave wins over the master and a lower index
    // over a higher one.
    // The slave count as the cycle and its exchanges read it (at most four digits): a corrupt
    // count cannot send the walk through billions of absent slaves.
    for (int i = get_slave_count(); i >= 1; --i) {
      walk_counted(TreeList::slave_assoc(i), kStationFields, [&](const TreeStation& s) {
        const int32_t rssi = leading_int(s.rssi);
        if (AssocEntry* rec = merged.find(s.mac, s.band)) {
          rec->rssi = rssi;
          wlk_comm_log("Duplicated! Start to remove my assoc entry\n");
          remove_duplicate_from_assoc(*rec);
        } else {
          merged.append(merged_record(s.mac, s.band, rssi));
        }
        return true;
      });
    }
  });
}

void Corvane_process_create_all_mac_list() {
  // The whole rebuild and its dump run under the lock, so the notification thread sees the old
  // list or the new one, never a part. The lock is taken inside the guard so that it is released
  // before an allocation failure ends the process.
  with_alloc_guard("Corvane_process_create_all_mac_list", [] {
    std::lock_guard<std::mutex> guard(wlk_lock);
    auto& macs = all_mac_list();
    macs.clear();
    for (const AssocEntry& rec : lists().merged) {
      MacBytes mac = mac_from_text(rec.mac);
      // An empty list is a zero head: a zero MAC as the first one would leave it empty.
      if (macs.empty() && mac_is_zero(mac)) continue;
      macs.push_back(mac);
    }
    wlk_comm_log("Dump all mac list:\n");
    if (macs.empty()) wlk_comm_log("%s\n", mac_to_text(MacBytes{}).c_str());
    for (const MacBytes& m : macs) wlk_comm_log("%s\n", mac_to_text(m).c_str());
  });
}

void Corvane_process_save_others_assoc() {
  const TreeList others = TreeList::others_assoc();
  int k = 0;
  for (const AssocEntry& rec : lists().merged) {
    ++k;
    set_field(others, k, "mac", rec.mac);
    set_field(others, k, "band", rec.band);
    set_field(others, k, "rssi", strprintf("%d", rec.rssi));
    set_field(others, k, "rssi_my", strprintf("%d", rec.rssi_my));
    set_field(others, k, "rssi_mybest", strprintf("%d", rec.rssi_mybest));
    set_field(others, k, "aging", "0");
  }
}

}  // namespace wlk
