// The master's roam decision (which stations of the group to disconnect) and the run decision
// that every access point applies to the resulting deauth list.

#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "decide/decide.h"
#include "frame/alloc.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "protocol/endpoint.h"
#include "protocol/exchange.h"
#include "stations/lists.h"

#include <algorithm>
#include <string>

namespace wlk {

namespace {

// Field widths of the nodes the decisions read.
constexpr size_t kMacChars = 17;
constexpr size_t kListMacChars = 29;
constexpr size_t kBandChars = 9;
constexpr size_t kRssiChars = 4;
constexpr size_t kThresholdChars = 4;
constexpr size_t kCountChars = 9;

void append_deauth(const std::string& mac, const std::string& band, int32_t reason) {
  lists().deauth.push_back(DeauthEntry{mac, band, reason});
}

// Threshold reason for the stations slave k reported: walks its assoc_list from entry 1 and
// stops at the first entry without a MAC, without a band or with no usable rssi.
void slave_threshold_entries(int k) {
  int32_t threshold =
      cfg_get_int(strprintf("%s%d/threshold", kSlaveListPrefix, k), kThresholdChars);
  if (threshold <= 0) return;  // the slave announced no threshold: only the better-AP reason
  for (int j = 1;; ++j) {
    std::string entry = strprintf("%s%d/assoc_list/entry:%d/", kSlaveListPrefix, k, j);
    std::string mac = cfg_get(entry + "mac", kMacChars);
    if (mac.empty()) return;
    std::string band = cfg_get(entry + "band", kBandChars);
    if (band.empty()) return;
    int32_t rssi = cfg_get_int(entry + "rssi", kRssiChars);
    if (rssi < 1) return;
    if (rssi > threshold && find_in_saving_table(mac, k) == 0)
      append_deauth(mac, band, kReasonThreshold);
  }
}

// Walks an open list of the subtree (entry:1, entry:2, ... up to the first empty mac) and
// returns the index of the first entry whose mac and band equal the given ones without regard
// to case, with the texts read from it; 0 when there is none.
int find_open_entry(const char* prefix, const DeauthEntry& d, std::string* mac, std::string* band) {
  for (int i = 1;; ++i) {
    *mac = cfg_get(strprintf("%s%d/mac", prefix, i), kListMacChars);
    if (mac->empty()) return 0;
    *band = cfg_get(strprintf("%s%d/band", prefix, i), kBandChars);
    if (iequals(*mac, d.mac) && iequals(*band, d.band)) return i;
  }
}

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

  if (lists().deauth.empty()) return;  // nothing to tell the slaves
  WlkEndpoint* endpoint = wlk_current_endpoint();
  if (endpoint == nullptr) return;  // no endpoint, no group to send to
  WLK_SyncBetterDataToSlaves(endpoint, lists().deauth, master_cb, nullptr, 6);
}

void Corvane_process_run_decision(int mode) {
  StationLists& l = lists();
  for (const DeauthEntry& d : l.deauth) {
    // Forget the station in the merged list and in its published copy.
    auto it = std::find_if(l.merged.begin(), l.merged.end(), [&](const AssocEntry& e) {
      return iequals(e.mac, d.mac) && iequals(e.band, d.band);
    });
    if (it != l.merged.end()) l.merged.erase(it);

    std::string mac;
    std::string band;
    int i = find_open_entry(kOthersAssocPrefix, d, &mac, &band);
    if (i > 0) cfg_del(strprintf("%s%d", kOthersAssocPrefix, i));

    // Disconnect it only when it is associated with this access point.
    i = find_open_entry(kMyAssocPrefix, d, &mac, &band);
    if (i == 0) continue;
    cfg_del(strprintf("%s%d", kMyAssocPrefix, i));
    int32_t cnt = cfg_get_int(kMyAssocCnt, kCountChars);
    if (cnt > 0) cnt -= 1;
    cfg_set(kMyAssocCnt, strprintf("%d", cnt));
    deauth_station("Corvane_process_run_decision", mac, band, mode);
  }
}

}  // namespace wlk
