// Status dumps of the decisions' working tables into the comm log.
#pragma once

namespace wlk {

// The tables Corvane_process_dump_table writes, by their selector.
enum class DumpTable : unsigned {
  kAssocList = 0,
  kMergedList = 1,
  kSavingList = 3,
  kSavingTable = 4,
  kDeauthHistory = 5,
  kDeauthList = 6,
  kBetterTable = 7,
};

// Writes one table (nothing unless -v or -l is set; nothing for an unknown selector).
void Corvane_process_dump_table(unsigned selector);
inline void Corvane_process_dump_table(DumpTable table) {
  Corvane_process_dump_table(static_cast<unsigned>(table));
}

}  // namespace wlk
