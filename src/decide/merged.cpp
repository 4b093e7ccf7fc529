// The merged list (the group's stations, one record per station and band), the all-mac list that
// the notification thread filters driver reports with, and the published copy under
// others_assoc.
#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "decide/decide.h"
#include "decide/slave_entries.h"
#include "events/shared.h"
#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace wlk {

namespace {

// Texts of the slave list are read with room for this many characters.
constexpr size_t kFieldChars = 59;

AssocEntry* find_exact(std::vector<AssocEntry>& list, const std::string& mac,
                       const std::string& band) {
  for (AssocEntry& e : list) {
    if (e.mac == mac && e.band == band) return &e;
  }
  return nullptr;
}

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
    auto& merged = lists().merged;
    for (const AssocEntry& a : lists().assoc) {
      if (AssocEntry* rec = find_exact(merged, a.mac, a.band)) {
        rec->rssi = a.rssi;
      } else {
        merged.push_back(merged_record(a.mac, a.band, a.rssi));
      }
    }

    // Slaves from the highest index down, each one's entries from its highest index down: the
    // report handled last decides the rssi, so a slave wins over the master and a lower index
    // over a higher one.
    // The slave count as the cycle and its exchanges read it (at most four digits): a corrupt
    // count cannot send the walk through billions of absent slaves.
    for (int i = get_slave_count(); i >= 1; --i) {
      std::string entry = strprintf("%s%d/assoc_list/", kSlaveListPrefix, i);
      int32_t count = std::min(cfg_get_int(entry + "cnt", kFieldChars), kMaxSlaveEntries);
      for (int32_t j = count; j >= 1; --j) {
        std::string base = strprintf("%sentry:%d/", entry.c_str(), j);
        std::string mac = cfg_get(base + "mac", kFieldChars);
        std::string band = cfg_get(base + "band", kFieldChars);
        int32_t rssi = cfg_get_int(base + "rssi", kFieldChars);
        if (AssocEntry* rec = find_exact(merged, mac, band)) {
          rec->rssi = rssi;
          wlk_comm_log("Duplicated! Start to remove my assoc entry\n");
          remove_duplicate_from_assoc(*rec);
        } else {
          merged.push_back(merged_record(mac, band, rssi));
        }
      }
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
    if (macs.empty()) wlk_comm_log("%02x:%02x:%02x:%02x:%02x:%02x\n", 0, 0, 0, 0, 0, 0);
    for (const MacBytes& m : macs) {
      wlk_comm_log("%02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
  });
}

void Corvane_process_save_others_assoc() {
  int k = 0;
  for (const AssocEntry& rec : lists().merged) {
    ++k;
    std::string base = strprintf("%s%d/", kOthersAssocPrefix, k);
    cfg_set(base + "mac", rec.mac);
    cfg_set(base + "band", rec.band);
    cfg_set(base + "rssi", strprintf("%d", rec.rssi));
    cfg_set(base + "rssi_my", strprintf("%d", rec.rssi_my));
    cfg_set(base + "rssi_mybest", strprintf("%d", rec.rssi_mybest));
    cfg_set(base + "aging", "0");
  }
}

}  // namespace wlk
