/*
 * Keeps the process-wide station lists in one StationLists value and the operations the protocol
 * handlers and decisions run on them. The deauth history, saving list, saving table and member
 * table match records by MAC ignoring case, and their lookups return 1 or 0. Ages are measured in
 * monotonic seconds from platform(), while the wall-clock copy is only stored for display.
 * deauth_history_expire feeds the saving list, and saving_list_to_table copies that list into the
 * saving table. Additions run inside with_alloc_guard under the operation's name.
 */
#include "stations/lists.h"

#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/mac.h"
#include "frame/platform.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/shared_lists.h"

#include <algorithm>

namespace wlk {

namespace {

StationLists g_lists;

// Wall-clock seconds as the records keep them for the dump.
int32_t wall32() { return static_cast<int32_t>(platform().now()); }

// Returns the first record whose mac equals the given text ignoring case, or end() when there is
// none.
template <class T>
auto find_mac(std::vector<T>& list, const std::string& mac) {
  return std::find_if(list.begin(), list.end(), [&](const T& r) { return iequals(r.mac, mac); });
}

}  // namespace

StationLists& lists() { return g_lists; }

void lists_reset() {
  // Assigning a fresh value releases the vectors' storage, not only their records; the shared
  // all-mac list and notify queue are reset separately.
  g_lists = StationLists();
  all_mac_list_reset();
  notify_queue_reset();
}

void add_to_deauth_history(const std::string& mac) {
  with_alloc_guard("add_to_deauth_history", [&] {
    const int64_t now = platform().monotonic_seconds();
    auto it = find_mac(g_lists.history, mac);
    if (it != g_lists.history.end()) {
      // Example with deauth_window 60: a record last hit at 100 and hit again at 130 goes to count
      // 2, while a hit at 170 (70 seconds later) restarts the series at 1. Both cases renew the
      // times.
      if (seconds_between(now, it->monotonic) < wlk_settings.deauth_window) {
        it->count += 1;
      } else {
        it->count = 1;
      }
      it->time = wall32();
      it->monotonic = now;
      return;
    }
    // A new station starts its series at count 1, with flag 0.
    g_lists.history.push_back(DeauthHistoryEntry{mac, wall32(), 1, 0, now});
  });
}

void deauth_history_expire() {
  const int64_t now = platform().monotonic_seconds();
  auto& h = g_lists.history;
  for (auto it = h.begin(); it != h.end();) {
    // The limit is tested before the window, so a series that reached deauth_limit moves to the
    // saving list even if its window has already ended.
    if (it->count >= wlk_settings.deauth_limit) {
      add_to_saving_list(it->mac);
      it = h.erase(it);
    } else if (seconds_between(now, it->monotonic) >= wlk_settings.deauth_window) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
}

void free_deauth_history() { g_lists.history.clear(); }

int find_in_saving_list(const std::string& mac) {
  return find_mac(g_lists.saving, mac) != g_lists.saving.end() ? 1 : 0;
}

void add_to_saving_list(const std::string& mac) {
  // A MAC already present keeps its first record, so the protection start is not renewed.
  if (find_in_saving_list(mac) == 1) return;
  with_alloc_guard("add_to_saving_list", [&] {
    g_lists.saving.push_back(SavingEntry{mac, wall32(), platform().monotonic_seconds()});
  });
}

void saving_list_expire() {
  const int64_t now = platform().monotonic_seconds();
  auto& s = g_lists.saving;
  s.erase(std::remove_if(s.begin(), s.end(),
                         [&](const SavingEntry& e) {
                           // Example with protect_time 300: an entry protected at 1000 is removed
                           // by any call at 1300 or later.
                           return seconds_between(now, e.monotonic) >= wlk_settings.protect_time;
                         }),
          s.end());
}

void free_saving_list() { g_lists.saving.clear(); }

int find_in_saving_table(const std::string& mac, int32_t owner) {
  for (const SavingTableEntry& e : g_lists.saving_table)
    if (e.owner == owner && iequals(e.mac, mac)) return 1;
  return 0;
}

void add_to_saving_table(const std::string& mac, int32_t owner) {
  with_alloc_guard("add_to_saving_table", [&] {
    // Appends without looking for an equal record.
    g_lists.saving_table.push_back(SavingTableEntry{mac, owner});
  });
}

void saving_list_to_table() {
  // Every saving entry goes in with owner 0, this access point.
  for (const SavingEntry& e : g_lists.saving) add_to_saving_table(e.mac, 0);
}

void free_saving_table() { g_lists.saving_table.clear(); }

void add_to_slave_member_list(const std::string& mac) {
  with_alloc_guard("add_to_slave_member_list", [&] { g_lists.slave_members.push_back(mac); });
}

void free_slave_member_list() { g_lists.slave_members.clear(); }

int find_in_all_slave_member_table(const std::string& mac) {
  for (const std::string& m : g_lists.all_slave_members)
    if (iequals(m, mac)) return 1;
  return 0;
}

void add_to_all_slave_member_table(const std::string& mac) {
  with_alloc_guard("add_to_all_slave_member_table",
                   [&] { g_lists.all_slave_members.push_back(mac); });
}

void merge_slave_members() {
  // Only MACs are members, and the table is bounded: a discovery request is anyone's to send, and
  // every member it names is pruned from the master's station list for as long as it runs.
  const size_t limit =
      static_cast<size_t>(kMembersPerSlave) *
      static_cast<size_t>(wlk_settings.MAX_SLAVES > 0 ? wlk_settings.MAX_SLAVES : 1);
  int refused = 0;
  for (const std::string& m : g_lists.slave_members) {
    // Non-MAC texts and MACs already present are skipped without being counted as refused.
    if (!mac_parse(m, nullptr) || find_in_all_slave_member_table(m) == 1) continue;
    if (g_lists.all_slave_members.size() >= limit) {
      ++refused;
      continue;
    }
    add_to_all_slave_member_table(m);
  }
  if (refused > 0) {
    wlk_comm_log("%s: member table full (%zu members), %d not taken\n", "merge_slave_members",
                 limit, refused);
  }
}

void free_merged_list() { g_lists.merged.clear(); }
void free_better_table() { g_lists.better.clear(); }
void free_deauth_list() { g_lists.deauth.clear(); }

void free_all() {
  WlkSettings& s = wlk_settings;
  s.INTERFACE.reset();
  s.config_path.reset();
  s.SCRIPT.reset();
  s.SSID.reset();
  s.ROLE.reset();
  s.CONNECT_MAC.reset();
  s.BR0_MAC.reset();
  forget_group_key();
  // Release the storage itself, not only the records, so that nothing stays allocated.
  g_lists = StationLists();
  all_mac_list_reset();
}

}  // namespace wlk
