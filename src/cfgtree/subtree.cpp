// Accessors of the group subtree's slave list. Results of sets and dels are not examined: a
// daemon that cannot be reached makes every read empty and every write a no-op, and the cycle
// goes on.
#include "cfgtree/subtree.h"

#include "cfgtree/client.h"
#include "cfgtree/lists.h"
#include "frame/text.h"

#include <cstdio>
#include <new>
#include <strings.h>

namespace wlk {

namespace {

// Longest value text write_slave_entry stores.
constexpr size_t kSlaveFieldMax = 127;
// Longest threshold text read back: three digits (a slave announces at most that many).
constexpr size_t kThresholdReadChars = 4;

std::string cut(const std::string& text, size_t max_chars) {
  return text.size() > max_chars ? text.substr(0, max_chars) : text;
}

std::string entry_path(const char* prefix, int k, const char* rest) {
  return strprintf("%s%d%s", prefix, k, rest);
}

}  // namespace

bool read_slave_address(int k, SlaveAddress* out) {
  const TreeList slaves = TreeList::slave_list();
  out->ip = cfg_get(slaves.field_path(k, "ip"), kListValueChars);
  out->port = cfg_get(slaves.field_path(k, "port"), kListValueChars);
  out->mac = cfg_get(slaves.field_path(k, "mac"), kListValueChars);
  return !out->ip.empty() && !out->port.empty() && !out->mac.empty();
}

int get_slave_count_init() {
  std::string cnt = cfg_get(kSlaveListCnt, 9);
  if (cnt.empty()) {
    cfg_set(kSlaveListCnt, "0");
    return 0;
  }
  return leading_int(cnt);
}

int get_slave_count() { return cfg_get_int(kSlaveListCnt, 4); }

int find_entry_by_mac(const std::string& mac, const char* prefix, int* not_found) {
  // The first entry whose mac begins with the given text (without regard to case) matches;
  // the walk ends at the first entry without a mac, which is the free index.
  int found = 0;
  int last = 0;
  walk_open(TreeList::from_entry_prefix(prefix), kFieldMac, [&](const TreeStation& s) {
    last = s.index;
    if (strncasecmp(s.mac.c_str(), mac.c_str(), mac.size()) != 0) return true;
    found = s.index;
    return false;
  });
  *not_found = found == 0 ? 1 : 0;
  return found != 0 ? found : last + 1;
}

void write_slave_entry(int k, const std::string& mac, const std::string& ip, uint16_t port,
                       int32_t aging, const std::string& threshold, const char* prefix) {
  cfg_set(kSlaveListCnt, std::to_string(k));
  cfg_set(entry_path(prefix, k, "/mac"), cut(mac, kSlaveFieldMax));
  cfg_set(entry_path(prefix, k, "/ip"), cut(ip, kSlaveFieldMax));
  cfg_set(entry_path(prefix, k, "/port"), std::to_string(port));
  cfg_set(entry_path(prefix, k, "/aging"), std::to_string(aging));
  cfg_set(entry_path(prefix, k, "/threshold"), cut(threshold, kSlaveFieldMax));
}

int save_master_entry(const PeerInfo& peer) {
  // The whole operation answers an allocation failure as its MAC text's does: a message and 0,
  // so that a MASTER_RESPONSE never ends the slave.
  try {
    const std::string mac = mac_to_text(peer.mac);
    int not_found = 0;
    int k = find_entry_by_mac(mac, kSlaveListPrefix, &not_found);
    if (not_found) write_slave_entry(k, mac, peer.ip, peer.port, 0, "0", kSlaveListPrefix);
  } catch (const std::bad_alloc&) {
    std::printf("memory malloc fail \n");
    return 0;
  }
  return 1;
}

void reset_master_aging() { set_entry_aging(kSlaveListPrefix, 1, 0); }

void set_entry_aging(const char* prefix, int k, int32_t value) {
  cfg_set(entry_path(prefix, k, "/aging"), std::to_string(value));
}

void set_slave_threshold(int k, const std::string& threshold) {
  set_field(TreeList::slave_list(), k, "threshold", threshold);
}

int32_t read_slave_threshold(int k) {
  return cfg_get_int(TreeList::slave_list().field_path(k, "threshold"), kThresholdReadChars);
}

void set_slave_assoc_cnt(int k, const std::string& text) {
  set_count_text(TreeList::slave_assoc(k), text);
}

void set_slave_better_cnt(int k, const std::string& text) {
  set_count_text(TreeList::slave_better(k), text);
}

void set_slave_assoc_field(int k, int j, const char* field, const std::string& text) {
  set_field(TreeList::slave_assoc(k), j, field, text);
}

void set_slave_better_field(int k, int j, const char* field, const std::string& text) {
  set_field(TreeList::slave_better(k), j, field, text);
}

// The prefix is always the slave list's: these keep the argument lists the callers know.
void clear_slave_assoc_macs(const char* /*prefix*/, int k, int n) {
  clear_macs(TreeList::slave_assoc(k), n);
}

void clear_slave_better_macs(const char* /*prefix*/, int k, int n) {
  clear_macs(TreeList::slave_better(k), n);
}

void delete_slave_assoc_list(int k, const char* /*prefix*/) {
  delete_list(TreeList::slave_assoc(k));
}

void delete_slave_better_assoc(int k, const char* /*prefix*/) {
  delete_list(TreeList::slave_better(k));
}

}  // namespace wlk
