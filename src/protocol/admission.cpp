#include "protocol/admission.h"

#include "frame/log.h"
#include "frame/settings.h"

#include <algorithm>
#include <map>
#include <set>

namespace wlk {

namespace {

struct Standing {
  bool proven = false;
  bool probe_failed = false;  // waits for its next MASTER_REQUEST
};

struct Admission {
  std::map<std::string, Standing> slaves;  // by lower-case MAC text
  std::set<std::string> probes;            // chosen for this cycle
  size_t next_probe = 0;                   // where the next cycle's turn starts
  int new_in_window = 0;
  int refused_in_window = 0;
};

Admission& state() {
  static Admission a;
  return a;
}

std::string key(const std::string& mac) {
  std::string k = mac;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

}  // namespace

void admission_reset() { state() = Admission(); }

void admission_window_begin() {
  state().new_in_window = 0;
  state().refused_in_window = 0;
}

void admission_window_end() {
  Admission& a = state();
  if (a.refused_in_window > 0) {
    wlk_comm_log(
        "%s: %d master requests refused in this window (at most %d new slaves per "
        "window, %d in all)\n",
        "master_cb", a.refused_in_window, kNewSlavesPerWindow, wlk_settings.MAX_SLAVES);
  }
  a.refused_in_window = 0;
}

AdmissionVerdict admission_request(const std::string& mac, const std::vector<std::string>& list) {
  Admission& a = state();
  AdmissionVerdict verdict;
  const std::string k = key(mac);
  for (const std::string& m : list) {
    if (key(m) != k) continue;
    // A known slave looks for its master again: a failed probe gets another turn.
    a.slaves[k].probe_failed = false;
    verdict.admitted = true;
    return verdict;
  }
  if (a.new_in_window >= kNewSlavesPerWindow) {
    ++a.refused_in_window;
    return verdict;
  }
  if (static_cast<int64_t>(list.size()) >= wlk_settings.MAX_SLAVES) {
    // Full: a slave on probation whose attempt failed gives its place to the newcomer.
    for (size_t i = 0; i < list.size() && verdict.replace == 0; ++i) {
      auto it = a.slaves.find(key(list[i]));
      const bool failed = it != a.slaves.end() && !it->second.proven && it->second.probe_failed;
      if (failed) verdict.replace = static_cast<int>(i) + 1;
    }
    if (verdict.replace == 0) {
      ++a.refused_in_window;
      return verdict;
    }
    a.slaves.erase(key(list[static_cast<size_t>(verdict.replace) - 1]));
  }
  ++a.new_in_window;
  // A slave that joins again (the helper script dropped it) gets a probe of its own again; one
  // that answered before keeps that.
  a.slaves[k].probe_failed = false;
  verdict.admitted = true;
  return verdict;
}

void admission_recorded(const std::string& mac) { state().slaves.emplace(key(mac), Standing()); }

void admission_plan_probes(const std::vector<std::string>& macs) {
  Admission& a = state();
  a.probes.clear();
  // Forget slaves no longer in the list (the helper script may have removed them).
  std::set<std::string> present;
  for (const std::string& m : macs) present.insert(key(m));
  for (auto it = a.slaves.begin(); it != a.slaves.end();) {
    it = present.count(it->first) > 0 ? std::next(it) : a.slaves.erase(it);
  }
  if (macs.empty()) return;
  // In turn: start where the last cycle's probes ended, so that slaves further down the list
  // are probed too however many forgeries sit before them.
  const size_t n = macs.size();
  size_t last = a.next_probe;
  for (size_t step = 0; step < n && static_cast<int>(a.probes.size()) < kProbesPerCycle; ++step) {
    const size_t i = (a.next_probe + step) % n;
    const std::string k = key(macs[i]);
    auto it = a.slaves.find(k);
    if (it == a.slaves.end()) it = a.slaves.emplace(k, Standing()).first;
    if (it->second.proven || it->second.probe_failed) continue;
    a.probes.insert(k);
    last = i;
  }
  a.next_probe = (last + 1) % n;
}

SlaveTurn admission_turn(const std::string& mac, bool data_loop) {
  Admission& a = state();
  const std::string k = key(mac);
  auto it = a.slaves.find(k);
  if (it != a.slaves.end() && it->second.proven) return SlaveTurn::kFull;
  if (data_loop && a.probes.count(k) > 0) return SlaveTurn::kProbe;
  return SlaveTurn::kSkip;
}

void admission_answered(const std::string& mac) {
  Standing& s = state().slaves[key(mac)];
  s.proven = true;
  s.probe_failed = false;
}

void admission_probe_failed(const std::string& mac) {
  state().slaves[key(mac)].probe_failed = true;
}

bool admission_proven(const std::string& mac) {
  auto it = state().slaves.find(key(mac));
  return it != state().slaves.end() && it->second.proven;
}

}  // namespace wlk
