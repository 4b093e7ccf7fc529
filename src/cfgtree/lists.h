// Typed readers and writers of the station lists in the group subtree (/runtime/corvane).
//
// A list is a run of children entry:1, entry:2, ... below its root. A counted list keeps its
// length in a sibling "cnt", which its writers maintain. The daemon walks a list in one of two
// ways, and every walk in the daemon goes through one of the two functions below:
//
//   counted walk  from entry:cnt down to entry:1 (how station lists are taken in and answered);
//   open walk     from entry:1 up to the first entry whose mac reads empty (how lists are
//                 searched and how lists without a trustworthy cnt are read).
//
// Both walks visit at most kMaxGroupStations entries, so that a corrupt or hostile cnt, or a tree
// daemon that answers every path, cannot keep the cycle busy for ever. Every value is read with
// room for kListValueChars characters; an absent node reads as the empty text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wlk {

constexpr size_t kListValueChars = 59;

// One list of the subtree, named by its root path.
class TreeList {
 public:
  static TreeList my_assoc();           // my_assoc_list: this access point's stations (helper)
  static TreeList better_assoc();       // better_assoc: this access point's better candidates
  static TreeList others_assoc();       // others_assoc: the published merged list
  static TreeList slave_assoc(int k);   // slave_list/entry:k/assoc_list: slave k's stations
  static TreeList slave_better(int k);  // slave_list/entry:k/better_assoc: slave k's candidates
  static TreeList slave_list();         // slave_list: the group's peers (mac, ip, port, ...)
  // The list whose entries are addressed as prefix + N ("/runtime/corvane/slave_list/entry:").
  static TreeList from_entry_prefix(const std::string& prefix);

  const std::string& root() const { return root_; }
  std::string count_path() const;                          // root/cnt
  std::string entry_path(int i) const;                     // root/entry:i
  std::string field_path(int i, const char* field) const;  // root/entry:i/field

 private:
  explicit TreeList(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// The fields of a station entry a walk reads; the others stay empty.
enum StationField : unsigned {
  kFieldMac = 1u << 0,
  kFieldBand = 1u << 1,
  kFieldRssi = 1u << 2,
  kFieldRssiMy = 1u << 3,
};
constexpr unsigned kStationFields = kFieldMac | kFieldBand | kFieldRssi;

// One entry as stored: texts exactly as read.
struct TreeStation {
  int index = 0;  // n of entry:n
  std::string mac;
  std::string band;
  std::string rssi;
  std::string rssi_my;
};

// Called for each entry of a walk; returning false ends the walk.
using StationVisitor = std::function<bool(const TreeStation&)>;

// cnt as stored (the empty text when absent), and its value (0 when absent).
std::string read_count_text(const TreeList& list);
int32_t read_count(const TreeList& list);

// Counted walk, from min(cnt, kMaxGroupStations) down to 1. The mac is read only when asked for.
// The second form starts from a count the caller has already read.
void walk_counted(const TreeList& list, unsigned fields, const StationVisitor& visit);
void walk_counted(const TreeList& list, int32_t count, unsigned fields,
                  const StationVisitor& visit);
std::vector<TreeStation> read_counted(const TreeList& list, unsigned fields);

// Open walk, from entry:1 up to the first empty mac (the mac is always read, first).
void walk_open(const TreeList& list, unsigned fields, const StationVisitor& visit);
std::vector<TreeStation> read_open(const TreeList& list, unsigned fields);

// Writers.
void set_count(const TreeList& list, int32_t count);
void set_count_text(const TreeList& list, const std::string& text);
void set_field(const TreeList& list, int i, const char* field, const std::string& text);
// Deletes entry:i with its subtree; the tree moves the following entries down by one.
void delete_entry(const TreeList& list, int i);
// Deletes the whole list.
void delete_list(const TreeList& list);
// Sets the mac of entries 1..n to the empty text (n bounded by kMaxGroupStations): the list
// then reads as holding n empty entries until they are filled.
void clear_macs(const TreeList& list, int32_t n);

}  // namespace wlk
