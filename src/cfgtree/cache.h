// A copy of the config tree as this daemon last read or wrote it, so that reading back what the
// daemon itself wrote, or read a moment ago, costs no request.
//
// The daemon is the only writer of the group subtree between two runs of its helper script, so
// the copy stays true until the script runs again; the daemon drops it whenever the script has run
// and whenever a request failed or was refused. Writes always go through to the tree, in the same
// order as without the copy: what another process can read in the tree is unchanged.
//
// The copy follows the tree's rules (cfgtree/client.h): a step "name" is "name:1"; a node that
// does not exist reads as the empty text; deleting name:N removes its subtree and moves the later
// siblings called name down one place. It knows three things about a path: its value (as set or
// as read whole), that it lies inside a subtree the daemon deleted and has not written since
// (absent, so it reads empty), or nothing (the tree is asked).
//
// Off until enabled: the daemon enables it at start-up; unit tests that count requests run
// without it unless they enable it. Main thread only.
#pragma once

#include <string>

namespace wlk {

void cfg_cache_enable(bool on);
bool cfg_cache_enabled();
// Forgets everything (the helper script ran, a request failed, or shutdown).
void cfg_cache_drop();

// The value the tree holds at path, when the copy knows it.
bool cfg_cache_lookup(const std::string& path, std::string* value);
// A whole value read from the tree.
void cfg_cache_note_read(const std::string& path, const std::string& value);
// A set the tree accepted, and a del the tree accepted.
void cfg_cache_note_set(const std::string& path, const std::string& value);
void cfg_cache_note_del(const std::string& path);

// Known paths and deleted subtrees held (tests and the footprint figures).
size_t cfg_cache_size();

}  // namespace wlk
