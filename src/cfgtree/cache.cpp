#include "cfgtree/cache.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wlk {

namespace {

// A path in one spelling: every step as "name:index" (a plain "name" is "name:1"), joined by
// "/", no empty steps. Empty when the path cannot be normalised; such a path is never cached.
std::string normalise(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      const std::string step = path.substr(pos, end - pos);
      const size_t colon = step.rfind(':');
      bool indexed = colon != std::string::npos && colon > 0 && colon + 1 < step.size();
      for (size_t i = colon + 1; indexed && i < step.size(); ++i) {
        if (step[i] < '0' || step[i] > '9') indexed = false;
      }
      if (indexed) {
        // Leading zeros are the same index to the tree: spell the number plainly.
        const uint64_t index = std::stoull(step.substr(colon + 1));
        if (index == 0 || index > 0xffffffffu) return std::string();
        out += "/" + step.substr(0, colon) + ":" + std::to_string(index);
      } else {
        out += "/" + step + ":1";
      }
    }
    pos = end + 1;
  }
  return out.empty() ? "/" : out;
}

const std::string* key_of(std::map<std::string, std::string>::iterator it) { return &it->first; }
const std::string* key_of(std::set<std::string>::iterator it) { return &*it; }

// "prefix" itself and everything below it, in a map ordered by key.
template <class Container>
void erase_subtree(Container& c, const std::string& prefix) {
  c.erase(prefix);
  const std::string below = prefix + "/";
  auto it = c.lower_bound(below);
  while (it != c.end()) {
    const std::string& key = *key_of(it);
    if (key.compare(0, below.size(), below) != 0) break;
    it = c.erase(it);
  }
}

struct Cache {
  bool enabled = false;
  std::map<std::string, std::string> values;  // normalised path -> value
  std::set<std::string> absent;               // roots of subtrees deleted and not written since
};

Cache& cache() {
  static Cache c;
  return c;
}

bool under_absent(const std::string& key) {
  const Cache& c = cache();
  for (size_t slash = key.size(); slash != std::string::npos && slash > 0;
       slash = key.rfind('/', slash - 1)) {
    if (c.absent.count(key.substr(0, slash)) > 0) return true;
  }
  return false;
}

// After "parent/name:N" was deleted, the siblings "parent/name:M" (M > N) move down one place:
// rename every key below them. `spelt` is "parent/name:" and n is N.
template <class Container, class Move>
void shift_down(Container& c, const std::string& spelt, uint64_t n, Move move) {
  std::vector<std::string> moving;
  for (auto it = c.lower_bound(spelt); it != c.end(); ++it) {
    const std::string& key = *key_of(it);
    if (key.compare(0, spelt.size(), spelt) != 0) break;
    size_t end = spelt.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == spelt.size() || (end < key.size() && key[end] != '/')) continue;
    if (std::stoull(key.substr(spelt.size(), end - spelt.size())) > n) moving.push_back(key);
  }
  // Lower indexes first, so that a renamed key never lands on one still to be moved.
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const std::string& key : moving) {
    size_t end = spelt.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    order.emplace_back(std::stoull(key.substr(spelt.size(), end - spelt.size())), key);
  }
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    const std::string& key = entry.second;
    size_t end = spelt.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    move(key, spelt + std::to_string(entry.first - 1) + key.substr(end));
  }
}

}  // namespace

void cfg_cache_enable(bool on) {
  cache().enabled = on;
  cfg_cache_drop();
}

bool cfg_cache_enabled() { return cache().enabled; }

void cfg_cache_drop() {
  Cache& c = cache();
  std::map<std::string, std::string>().swap(c.values);
  std::set<std::string>().swap(c.absent);
}

bool cfg_cache_lookup(const std::string& path, std::string* value) {
  Cache& c = cache();
  if (!c.enabled) return false;
  const std::string key = normalise(path);
  if (key.empty()) return false;
  auto it = c.values.find(key);
  if (it != c.values.end()) {
    *value = it->second;
    return true;
  }
  if (under_absent(key)) {
    value->clear();
    return true;
  }
  return false;
}

void cfg_cache_note_read(const std::string& path, const std::string& value) {
  Cache& c = cache();
  if (!c.enabled) return;
  const std::string key = normalise(path);
  if (!key.empty()) c.values[key] = value;
}

void cfg_cache_note_set(const std::string& path, const std::string& value) {
  Cache& c = cache();
  if (!c.enabled) return;
  const std::string key = normalise(path);
  if (key.empty()) {
    cfg_cache_drop();
    return;
  }
  // A set creates the missing nodes on its path (and the missing siblings before an indexed
  // step), all with empty values: what the copy says absent stays empty to a reader.
  c.values[key] = value;
}

void cfg_cache_note_del(const std::string& path) {
  Cache& c = cache();
  if (!c.enabled) return;
  const std::string key = normalise(path);
  if (key.empty() || key == "/") {
    cfg_cache_drop();
    if (key == "/") c.absent.insert("");
    return;
  }
  erase_subtree(c.values, key);
  erase_subtree(c.absent, key);
  const size_t colon = key.rfind(':');
  const std::string spelt = key.substr(0, colon + 1);
  const uint64_t n = std::stoull(key.substr(colon + 1));
  shift_down(c.values, spelt, n, [&](const std::string& from, const std::string& to) {
    auto node = c.values.extract(from);
    node.key() = to;
    c.values.insert(std::move(node));
  });
  shift_down(c.absent, spelt, n, [&](const std::string& from, const std::string& to) {
    c.absent.erase(from);
    c.absent.insert(to);
  });
  // The deleted node's place now holds its next sibling of the same name, which the copy may not
  // know. A list entry ("entry:N") keeps that place unknown. Any other node the daemon deletes
  // (a whole list, a slave's received data, the group subtree) has no sibling of its name in the
  // group subtree, so everything below it is absent until written again.
  const size_t name_start = key.rfind('/') + 1;
  const std::string name = key.substr(name_start, colon - name_start);
  if (name != "entry" && n == 1) c.absent.insert(key);
}

size_t cfg_cache_size() { return cache().values.size() + cache().absent.size(); }

}  // namespace wlk
