/*
 * Reads and writes the station lists of the group subtree through cfg_get, cfg_set and cfg_del, so
 * reads are answered from the tree copy when it is enabled. TreeList only builds the paths, and
 * the free functions below pair those paths with requests. A counted walk takes cnt, or a count
 * the caller passes, limits it to kMaxGroupStations and visits entries from the highest down. An
 * open walk goes up from entry:1 and stops at the first mac that reads empty.
 */
#include "cfgtree/lists.h"

#include "cfgtree/client.h"
#include "frame/settings.h"
#include "frame/text.h"

#include <algorithm>

namespace wlk {

namespace {

constexpr const char* kRoot = "/runtime/corvane";

std::string read_value(const std::string& path) { return cfg_get(path, kListValueChars); }

// Reads the asked fields of entry:i; the mac first, and nothing more when `stop_at_empty_mac` and
// it is empty (the end of an open list).
TreeStation read_entry(const TreeList& list, int i, unsigned fields, bool stop_at_empty_mac) {
  TreeStation s;
  s.index = i;
  if (fields & kFieldMac) s.mac = read_value(list.field_path(i, "mac"));
  // For an open walk the remaining fields are then skipped, so finding the end of a list costs one
  // read instead of up to four.
  if (stop_at_empty_mac && s.mac.empty()) return s;
  if (fields & kFieldBand) s.band = read_value(list.field_path(i, "band"));
  if (fields & kFieldRssi) s.rssi = read_value(list.field_path(i, "rssi"));
  if (fields & kFieldRssiMy) s.rssi_my = read_value(list.field_path(i, "rssi_my"));
  return s;
}

}  // namespace

TreeList TreeList::my_assoc() { return TreeList(strprintf("%s/my_assoc_list", kRoot)); }
TreeList TreeList::better_assoc() { return TreeList(strprintf("%s/better_assoc", kRoot)); }
TreeList TreeList::others_assoc() { return TreeList(strprintf("%s/others_assoc", kRoot)); }
TreeList TreeList::slave_assoc(int k) {
  return TreeList(strprintf("%s/slave_list/entry:%d/assoc_list", kRoot, k));
}
TreeList TreeList::slave_better(int k) {
  return TreeList(strprintf("%s/slave_list/entry:%d/better_assoc", kRoot, k));
}
TreeList TreeList::slave_list() { return TreeList(strprintf("%s/slave_list", kRoot)); }
// Strips a trailing "/entry:", so "/runtime/corvane/slave_list/entry:" gives the root
// "/runtime/corvane/slave_list"; a prefix without that tail is taken whole as the root.
TreeList TreeList::from_entry_prefix(const std::string& prefix) {
  const std::string tail = "/entry:";
  if (prefix.size() >= tail.size() &&
      prefix.compare(prefix.size() - tail.size(), tail.size(), tail) == 0) {
    return TreeList(prefix.substr(0, prefix.size() - tail.size()));
  }
  return TreeList(prefix);
}

std::string TreeList::count_path() const { return root_ + "/cnt"; }
std::string TreeList::entry_path(int i) const { return strprintf("%s/entry:%d", root_.c_str(), i); }
std::string TreeList::field_path(int i, const char* field) const {
  return strprintf("%s/entry:%d/%s", root_.c_str(), i, field);
}

std::string read_count_text(const TreeList& list) { return read_value(list.count_path()); }
int32_t read_count(const TreeList& list) { return leading_int(read_count_text(list)); }

void walk_counted(const TreeList& list, unsigned fields, const StationVisitor& visit) {
  walk_counted(list, read_count(list), fields, visit);
}

void walk_counted(const TreeList& list, int32_t count, unsigned fields,
                  const StationVisitor& visit) {
  // A count above kMaxGroupStations starts at kMaxGroupStations, so higher entries are never read;
  // a count of zero or below visits nothing.
  for (int32_t i = std::min(count, kMaxGroupStations); i >= 1; --i) {
    if (!visit(read_entry(list, i, fields, false))) return;
  }
}

std::vector<TreeStation> read_counted(const TreeList& list, unsigned fields) {
  std::vector<TreeStation> out;
  walk_counted(list, fields, [&](const TreeStation& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

void walk_open(const TreeList& list, unsigned fields, const StationVisitor& visit) {
  for (int i = 1; i <= kMaxGroupStations; ++i) {
    // kFieldMac is added because the stop test needs the mac even when the caller did not ask for
    // it.
    TreeStation s = read_entry(list, i, fields | kFieldMac, true);
    if (s.mac.empty()) return;
    if (!visit(s)) return;
  }
}

std::vector<TreeStation> read_open(const TreeList& list, unsigned fields) {
  std::vector<TreeStation> out;
  walk_open(list, fields, [&](const TreeStation& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

void set_count(const TreeList& list, int32_t count) {
  cfg_set(list.count_path(), strprintf("%d", count));
}

void set_count_text(const TreeList& list, const std::string& text) {
  cfg_set(list.count_path(), text);
}

void set_field(const TreeList& list, int i, const char* field, const std::string& text) {
  cfg_set(list.field_path(i, field), text);
}

// The tree moves later entries down one place, so a walk from the top down can delete entry:i
// without shifting the entries it has still to visit.
void delete_entry(const TreeList& list, int i) { cfg_del(list.entry_path(i)); }

void delete_list(const TreeList& list) { cfg_del(list.root()); }

void clear_macs(const TreeList& list, int32_t n) {
  // Writes the empty text instead of deleting, so cnt and the entries keep their places while an
  // open walk stops at entry:1.
  for (int32_t j = 1; j <= std::min(n, kMaxGroupStations); ++j) set_field(list, j, "mac", "");
}

}  // namespace wlk
