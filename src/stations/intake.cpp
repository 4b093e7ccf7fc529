#include "stations/intake.h"

#include "cfgtree/cfgtree.h"
#include "cfgtree/subtree.h"
#include "frame/alloc.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

#include <algorithm>
#include <string>

namespace wlk {

namespace {

// Values of my_assoc_list are read into 60-byte buffers: at most 59 characters.
constexpr size_t kValueChars = 59;

// No access point serves this many stations. Both walks start at most here, so that a corrupt
// "cnt" (say two billion) cannot keep the cycle busy with billions of requests for absent
// entries; a sound count is never cut.
constexpr int32_t kMaxMyAssocEntries = 2048;

std::string entry_field(int index, const char* field) {
  return strprintf("%s%d/%s", kMyAssocPrefix, index, field);
}

int32_t my_assoc_count() { return leading_int(cfg_get(kMyAssocCnt, kValueChars).c_str()); }

int32_t first_walked_entry(int32_t count) { return std::min(count, kMaxMyAssocEntries); }

}  // namespace

void add_assoc_data() {
  with_alloc_guard("add_assoc_data", [] {
    std::vector<AssocEntry>& assoc = lists().assoc;
    // Highest index first: new stations are appended in descending entry order.
    for (int32_t i = first_walked_entry(my_assoc_count()); i >= 1; --i) {
      std::string mac = cfg_get(entry_field(i, "mac"), kValueChars);
      std::string band = cfg_get(entry_field(i, "band"), kValueChars);
      int32_t rssi = leading_int(cfg_get(entry_field(i, "rssi"), kValueChars).c_str());
      // Exact comparison: the same station on another interface is a record of its own.
      auto it = std::find_if(assoc.begin(), assoc.end(),
                             [&](const AssocEntry& e) { return e.mac == mac && e.band == band; });
      if (it != assoc.end()) {
        it->rssi = rssi;
        it->fresh = true;
        continue;
      }
      AssocEntry e;
      e.mac = std::move(mac);
      e.band = std::move(band);
      e.rssi = rssi;
      e.rssi_my = rssi;
      e.rssi_mybest = rssi;
      e.fresh = true;
      assoc.push_back(std::move(e));
    }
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
  for (const std::string& member : lists().all_slave_members) {
    int32_t n = my_assoc_count();
    for (int32_t i = first_walked_entry(n); i >= 1; --i) {
      if (!iequals(cfg_get(entry_field(i, "mac"), kValueChars), member)) continue;
      cfg_del(strprintf("%s%d", kMyAssocPrefix, i));
      cfg_set(kMyAssocCnt, strprintf("%d", n - 1));
      break;
    }
  }
}

}  // namespace wlk
