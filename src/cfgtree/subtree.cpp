// Accessors of the group subtree's slave list. Results of sets and dels are not examined: a
// daemon that cannot be reached makes every read empty and every write a no-op, and the cycle
// goes on.
#include "cfgtree/subtree.h"

#include "cfgtree/cfgtree.h"

#include <cstdio>
#include <new>
#include <strings.h>

namespace wlk {

namespace {

// Longest value text write_slave_entry stores.
constexpr size_t kSlaveFieldMax = 127;
// A walk of an open list stops here even if a broken tree daemon answers every path, so that the
// walk always ends.
constexpr int kMaxListWalk = 65535;
// An announced count comes from a peer; clearing is bounded so that an absurd count cannot keep
// the cycle busy with millions of requests. No datagram carries more entries than this.
constexpr int kMaxClearedEntries = 1024;

std::string cut(const std::string& text, size_t max_chars) {
  return text.size() > max_chars ? text.substr(0, max_chars) : text;
}

std::string entry_path(const char* prefix, int k, const char* rest) {
  return strprintf("%s%d%s", prefix, k, rest);
}

void clear_macs(const char* prefix, int k, const char* list, int n) {
  if (n > kMaxClearedEntries) n = kMaxClearedEntries;
  for (int j = 1; j <= n; ++j)
    cfg_set(strprintf("%s%d/%s/entry:%d/mac", prefix, k, list, j), std::string());
}

}  // namespace

int get_slave_count_init() {
  std::string cnt = cfg_get(kSlaveListCnt, 9);
  if (cnt.empty()) {
    cfg_set(kSlaveListCnt, "0");
    return 0;
  }
  return cfg_text_to_int(cnt);
}

int get_slave_count() { return cfg_get_int(kSlaveListCnt, 4); }

int find_entry_by_mac(const std::string& mac, const char* prefix, int* not_found) {
  int k = 1;
  for (; k <= kMaxListWalk; ++k) {
    std::string stored = cfg_get(entry_path(prefix, k, "/mac"), 60);
    if (stored.empty()) break;
    if (strncasecmp(stored.c_str(), mac.c_str(), mac.size()) == 0) {
      *not_found = 0;
      return k;
    }
  }
  *not_found = 1;
  return k;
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

void set_slave_assoc_cnt(int k, const std::string& text) {
  cfg_set(entry_path(kSlaveListPrefix, k, "/assoc_list/cnt"), text);
}

void set_slave_better_cnt(int k, const std::string& text) {
  cfg_set(entry_path(kSlaveListPrefix, k, "/better_assoc/cnt"), text);
}

void set_slave_assoc_field(int k, int j, const char* field, const std::string& text) {
  cfg_set(strprintf("%s%d/assoc_list/entry:%d/%s", kSlaveListPrefix, k, j, field), text);
}

void set_slave_better_field(int k, int j, const char* field, const std::string& text) {
  cfg_set(strprintf("%s%d/better_assoc/entry:%d/%s", kSlaveListPrefix, k, j, field), text);
}

void clear_slave_assoc_macs(const char* prefix, int k, int n) {
  clear_macs(prefix, k, "assoc_list", n);
}

void clear_slave_better_macs(const char* prefix, int k, int n) {
  clear_macs(prefix, k, "better_assoc", n);
}

void delete_slave_assoc_list(int k, const char* prefix) {
  cfg_del(entry_path(prefix, k, "/assoc_list"));
}

void delete_slave_better_assoc(int k, const char* prefix) {
  cfg_del(entry_path(prefix, k, "/better_assoc"));
}

}  // namespace wlk
