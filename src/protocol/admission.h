// Admission of slaves, and what a slave that has never answered may cost the master.
//
// Every MASTER_REQUEST with the group's SSID could be a slave, or a forgery from anywhere on the
// LAN. The master bounds what forgeries can cost:
// - at most MAX_SLAVES slaves in the slave list, and at most 4 new ones per listen window;
//   further requests get no MASTER_RESPONSE (one log line per window);
// - a slave that has never answered a request is "on probation": it is asked in the data
//   request loop only, with one attempt of 1 s, at most 4 of them per cycle, in turn. One that
//   answers has proven itself and gets the full attempts from then on; one whose attempt failed
//   waits for its next MASTER_REQUEST (a real slave that lost its master searches again). Slaves
//   on probation get no synchronisations and no other requests.
// - when the list is full, a new slave takes the place of one on probation whose attempt failed.
//
// The state lives in memory, keyed by the slave's MAC text (without regard to case), and holds
// only slaves of the slave list. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace wlk {

constexpr int kNewSlavesPerWindow = 4;
constexpr int kProbesPerCycle = 4;
constexpr int kProbeWait = 1;  // seconds of a probation attempt

void admission_reset();

// A listen window opens and closes (the close logs the requests refused in it, once).
void admission_window_begin();
void admission_window_end();

// What a MASTER_REQUEST that matched the SSID may do.
struct AdmissionVerdict {
  bool admitted = false;  // record the slave (or its threshold) and answer it
  int replace = 0;        // > 0: a new slave takes the place of this entry of the slave list
};
// `list` holds the MACs of the slave list's entries in order. A known slave is re-armed for
// probation; a new one is admitted within the bounds above.
AdmissionVerdict admission_request(const std::string& mac, const std::vector<std::string>& list);
// The requester was recorded at this index (a new slave starts on probation).
void admission_recorded(const std::string& mac);

// How a slave is treated by the request loops and the synchronisations of this cycle.
enum class SlaveTurn {
  kFull,   // proven: every attempt with its full wait
  kProbe,  // on probation and chosen for this cycle's probes: one short attempt
  kSkip,   // not asked this cycle
};
// Chooses this cycle's probes among the slaves of the list (their MACs in list order), in turn.
void admission_plan_probes(const std::vector<std::string>& macs);
SlaveTurn admission_turn(const std::string& mac, bool data_loop);
void admission_answered(const std::string& mac);
void admission_probe_failed(const std::string& mac);
bool admission_proven(const std::string& mac);

}  // namespace wlk
