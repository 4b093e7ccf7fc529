// Better candidates and the better table: which access point hears each station best, and which
// one the station is associated with.
#pragma once

#include <string>

namespace wlk {

// Rebuilds /runtime/corvane/better_assoc from others_assoc: the stations this access point hears
// by more than `margin` better than their own access point does.
int choose_better(int margin);
// Forgets what the better table's steps keep between them within a cycle.
void better_reset();
// Index of the first slave whose stored station list holds this mac and band, 0 if none.
int find_assoc_slave_index(const std::string& mac, const std::string& band);
void Corvane_process_create_better_table();
void Corvane_process_update_better_table();

}  // namespace wlk
