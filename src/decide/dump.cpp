// Status dumps of the decisions' working tables into the comm log.
#include "decide/dump.h"

#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/lists.h"

namespace wlk {

namespace {

// Logs this access point's own assoc list, one line per station; mac and band pass through
// printable before they reach the log.
void dump_assoc() {
  wlk_comm_log("My assoclist:\n");
  for (const AssocEntry& e : lists().assoc)
    wlk_comm_log("M=%s B=%s R=%d\n", printable(e.mac).c_str(), printable(e.band).c_str(), e.rssi);
}

// Besides the reported rssi, each line shows rssi_my, the value folded from this access point's
// driver reports (100 until the first report arrives).
void dump_merged() {
  wlk_comm_log("All assoclist:\n");
  for (const AssocEntry& e : lists().merged)
    wlk_comm_log("M=%s B=%s R=%d myR=%d\n", printable(e.mac).c_str(), printable(e.band).c_str(),
                 e.rssi, e.rssi_my);
}

void dump_saving_list() {
  wlk_comm_log("Protect list:\n");
  for (const SavingEntry& e : lists().saving)
    wlk_comm_log("M=%s T=%d\n", printable(e.mac).c_str(), e.time);
}

void dump_saving_table() {
  wlk_comm_log("Protect table:\n");
  for (const SavingTableEntry& e : lists().saving_table)
    wlk_comm_log("M=%s F=%d\n", printable(e.mac).c_str(), e.owner);
}

// The flag is cast to int so that it matches the %d conversion.
void dump_history() {
  wlk_comm_log("Deauth history:\n");
  for (const DeauthHistoryEntry& e : lists().history)
    wlk_comm_log("M=%s T=%d C=%d F=%d\n", printable(e.mac).c_str(), e.time, e.count,
                 static_cast<int>(e.flag));
}

void dump_deauth_list() {
  wlk_comm_log("Deauth list:\n");
  for (const DeauthEntry& e : lists().deauth) {
    // An entry with a reason other than these two writes no line, though the heading is still
    // logged.
    if (e.reason == kReasonThreshold)
      wlk_comm_log("M=%s B=%s R=threshold\n", printable(e.mac).c_str(), printable(e.band).c_str());
    else if (e.reason == kReasonBetterAp)
      wlk_comm_log("M=%s B=%s R=BetterP.R.\n", printable(e.mac).c_str(), printable(e.band).c_str());
  }
}

// An entry whose from_index equals to_index is one the roam decision skips: the station is already
// at the access point that hears it best.
void dump_better_table() {
  wlk_comm_log("Better table:\n");
  for (const BetterEntry& e : lists().better)
    wlk_comm_log("M=%s B=%s R=%d F=%d T=%d\n", printable(e.mac).c_str(), printable(e.band).c_str(),
                 e.rssi, e.from_index, e.to_index);
}

}  // namespace

void Corvane_process_dump_table(unsigned selector) {
  // Without verbose or file logging the call returns before the selector is looked at.
  if (!wlk_settings.verbose && !wlk_settings.log_to_file) return;
  // A selector with no matching case logs not even a heading.
  switch (static_cast<DumpTable>(selector)) {
    case DumpTable::kAssocList:
      dump_assoc();
      break;
    case DumpTable::kMergedList:
      dump_merged();
      break;
    case DumpTable::kSavingList:
      dump_saving_list();
      break;
    case DumpTable::kSavingTable:
      dump_saving_table();
      break;
    case DumpTable::kDeauthHistory:
      dump_history();
      break;
    case DumpTable::kDeauthList:
      dump_deauth_list();
      break;
    case DumpTable::kBetterTable:
      dump_better_table();
      break;
  }
  // 2 is not used, and a selector above 7 writes nothing.
}

}  // namespace wlk
