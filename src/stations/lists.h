// The in-memory lists the decisions work on. Every list keeps insertion order (records are
// appended at the tail) and owns its records and their texts. All of them belong to the main
// thread, except the all-mac list and the notify queue (stations/shared_lists.h), which the
// notification thread shares under wlk_lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wlk {

// Record of the assoc list (this access point's stations) and of the merged list (the group's
// stations, one record per station and band).
struct AssocEntry {
  std::string mac;
  std::string band;
  int32_t rssi = 0;  // magnitude measured by the station's own access point
  int32_t rssi_my =
      100;  // merged list: smoothed magnitude at which this AP hears it; 100 = not heard
  int32_t rssi_mybest = 100;  // merged list: smallest magnitude heard here; 100 = not heard
  bool fresh = false;         // assoc list: reported by this cycle's intake
};

// Record of the better table.
struct BetterEntry {
  std::string mac;
  std::string band;
  int32_t rssi = 0;        // best magnitude at which a better access point hears the station
  int32_t from_index = 0;  // access point the station is associated with (0 = master)
  int32_t to_index = 0;    // access point that hears it with rssi
};

// Record of the deauth list.
enum DeauthReason : int32_t { kReasonThreshold = 1, kReasonBetterAp = 2 };
struct DeauthEntry {
  std::string mac;
  std::string band;
  int32_t reason = 0;
};

// The records of the deauth history and the saving list keep two times of the same moment: the
// wall-clock time, which the status dump shows, and the monotonic time, on which the series
// window and the protection are measured, so that setting the wall clock changes neither.
struct DeauthHistoryEntry {
  std::string mac;
  int32_t time = 0;       // wall-clock seconds of the last deauthentication (shown)
  int32_t count = 0;      // length of the current series
  uint32_t flag = 0;      // always 0
  int64_t monotonic = 0;  // monotonic seconds of the last deauthentication (decides)
};

struct SavingEntry {
  std::string mac;
  int32_t time = 0;       // wall-clock seconds when the protection started (shown)
  int64_t monotonic = 0;  // monotonic seconds when the protection started (decides)
};

struct SavingTableEntry {
  std::string mac;
  int32_t owner = 0;  // access point index: 0 = this access point (master), k = slave k
};

struct StationLists {
  std::vector<AssocEntry> assoc;
  std::vector<AssocEntry> merged;
  std::vector<BetterEntry> better;
  std::vector<DeauthEntry> deauth;
  std::vector<DeauthHistoryEntry> history;
  std::vector<SavingEntry> saving;
  std::vector<SavingTableEntry> saving_table;
  std::vector<std::string> slave_members;      // members of the discovery request being handled
  std::vector<std::string> all_slave_members;  // every accepted member since start-up
};

// The process-wide lists (main thread).
StationLists& lists();
// Empties every list, the shared ones included (tests and free_all).
void lists_reset();

// Deauth history.
void add_to_deauth_history(const std::string& mac);
// End of a cycle: a series that reached deauth_limit moves its station to the saving list; a
// record whose series window has ended (its last deauthentication deauth_window seconds or more
// ago) is dropped, as the next deauthentication of its station starts a new series anyway. The
// history so holds only the stations deauthenticated within the last window.
void deauth_history_expire();
void free_deauth_history();

// Saving list.
int find_in_saving_list(const std::string& mac);
void add_to_saving_list(const std::string& mac);
void saving_list_expire();
void free_saving_list();

// Saving table (master).
int find_in_saving_table(const std::string& mac, int32_t owner);
void add_to_saving_table(const std::string& mac, int32_t owner);
void saving_list_to_table();
void free_saving_table();

// Group members (master). The all-slave member table takes only MAC texts, and at most
// kMembersPerSlave for each slave the master may admit (MAX_SLAVES).
constexpr int32_t kMembersPerSlave = 4;
void add_to_slave_member_list(const std::string& mac);
void free_slave_member_list();
void merge_slave_members();
int find_in_all_slave_member_table(const std::string& mac);
void add_to_all_slave_member_table(const std::string& mac);

void free_merged_list();
void free_better_table();
void free_deauth_list();
// Releases the setting texts and every list (orderly shutdown).
void free_all();

}  // namespace wlk
