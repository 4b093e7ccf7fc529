#include "cfgtree/cache.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wlk {

namespace {

// A path in one spelling: its steps as "name:index" (a plain "name" is "name:1"), no empty steps.
// False when a step cannot be read the way the tree reads it; such a path is never cached.
bool normalise(const std::string& path, std::vector<std::string>* steps) {
  steps->clear();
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
        if (step.size() - colon - 1 > 9) return false;
        const unsigned long index = std::stoul(step.substr(colon + 1));
        if (index == 0) return false;
        steps->push_back(step.substr(0, colon) + ":" + std::to_string(index));
      } else {
        steps->push_back(step + ":1");
      }
    }
    pos = end + 1;
  }
  return true;
}

std::string join(const std::vector<std::string>& steps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + steps[i];
  return out;
}

// "entry:N" gives N; any other step 0.
uint32_t entry_index(const std::string& step) {
  if (step.compare(0, 6, "entry:") != 0) return 0;
  return static_cast<uint32_t>(std::stoul(step.substr(6)));
}

// Where a path's value is kept. The group subtree is lists of entries with a few fields each, so a
// path ".../R/entry:N/field" is kept as (root R, entry N, field) and any other path ".../R/leaf"
// as (root R, entry 0, leaf): the entries of a list share their root's spelling, and a deleted
// entry moves its later siblings down by moving elements of one vector.
struct Place {
  std::string root;
  uint32_t entry = 0;
  std::string leaf;
};

Place place_of(const std::vector<std::string>& steps) {
  Place p;
  const size_t n = steps.size();
  if (entry_index(steps[n - 1]) > 0) {
    // The value of an entry node itself: kept with its fields, under the empty leaf.
    p.root = join(steps, n - 1);
    p.entry = entry_index(steps[n - 1]);
  } else if (n >= 2 && entry_index(steps[n - 2]) > 0) {
    p.root = join(steps, n - 2);
    p.entry = entry_index(steps[n - 2]);
    p.leaf = steps[n - 1];
  } else {
    p.root = join(steps, n - 1);
    p.leaf = steps[n - 1];
  }
  return p;
}

using Fields = std::vector<std::pair<uint16_t, std::string>>;  // (leaf id, value)

struct Root {
  std::vector<Fields> entries;  // by entry number; 0 holds the root's other children
};

struct Cache {
  bool enabled = false;
  std::map<std::string, std::unique_ptr<Root>> roots;
  std::map<std::string, uint16_t> leaf_ids;
  std::set<std::string> absent;  // subtrees deleted and not written since
};

Cache& cache() {
  static Cache c;
  return c;
}

uint16_t leaf_id(const std::string& leaf) {
  Cache& c = cache();
  auto it = c.leaf_ids.find(leaf);
  if (it != c.leaf_ids.end()) return it->second;
  const uint16_t id = static_cast<uint16_t>(c.leaf_ids.size());
  c.leaf_ids.emplace(leaf, id);
  return id;
}

bool under_absent(const std::vector<std::string>& steps) {
  const Cache& c = cache();
  std::string prefix;
  for (const std::string& step : steps) {
    prefix += "/" + step;
    if (c.absent.count(prefix) > 0) return true;
  }
  return false;
}

bool has_prefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Removes every root at or below `path` ("path" itself and "path/...").
template <class Map>
void erase_below(Map& map, const std::string& path) {
  for (auto it = map.begin(); it != map.end();) {
    const std::string& key = [&]() -> const std::string& {
      if constexpr (std::is_same_v<Map, std::set<std::string>>) {
        return *it;
      } else {
        return it->first;
      }
    }();
    if (key == path || has_prefix(key, path + "/")) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// True when some kept root or deleted subtree lies below one of the `name` siblings of `parent`
// from index `from` on (their spelling would change when an earlier sibling is deleted).
bool something_below_siblings(const std::string& parent, const std::string& name, uint32_t from) {
  const Cache& c = cache();
  const std::string spelt = parent + "/" + name + ":";
  auto below = [&](const std::string& key) {
    if (!has_prefix(key, spelt)) return false;
    size_t end = spelt.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == spelt.size() || (end < key.size() && key[end] != '/')) return false;
    return std::stoul(key.substr(spelt.size(), end - spelt.size())) >= from;
  };
  for (const auto& r : c.roots) {
    if (below(r.first)) return true;
  }
  for (const std::string& a : c.absent) {
    if (below(a)) return true;
  }
  return false;
}

}  // namespace

void cfg_cache_enable(bool on) {
  cache().enabled = on;
  cfg_cache_drop();
}

bool cfg_cache_enabled() { return cache().enabled; }

void cfg_cache_drop() {
  Cache& c = cache();
  decltype(c.roots)().swap(c.roots);
  decltype(c.leaf_ids)().swap(c.leaf_ids);
  std::set<std::string>().swap(c.absent);
}

bool cfg_cache_lookup(const std::string& path, std::string* value) {
  Cache& c = cache();
  if (!c.enabled) return false;
  std::vector<std::string> steps;
  if (!normalise(path, &steps) || steps.empty()) return false;
  const Place p = place_of(steps);
  auto root = c.roots.find(p.root);
  auto leaf = c.leaf_ids.find(p.leaf);
  if (root != c.roots.end() && leaf != c.leaf_ids.end() && p.entry < root->second->entries.size()) {
    for (const auto& field : root->second->entries[p.entry]) {
      if (field.first != leaf->second) continue;
      *value = field.second;
      return true;
    }
  }
  if (under_absent(steps)) {
    value->clear();
    return true;
  }
  return false;
}

void cfg_cache_note_read(const std::string& path, const std::string& value) {
  cfg_cache_note_set(path, value);
}

void cfg_cache_note_set(const std::string& path, const std::string& value) {
  Cache& c = cache();
  if (!c.enabled) return;
  std::vector<std::string> steps;
  if (!normalise(path, &steps) || steps.empty()) {
    cfg_cache_drop();
    return;
  }
  // A set creates the missing nodes on its path (and the missing siblings before an indexed
  // step), all with empty values: what the copy says absent stays empty to a reader.
  const Place p = place_of(steps);
  std::unique_ptr<Root>& root = c.roots[p.root];
  if (!root) root = std::make_unique<Root>();
  if (root->entries.size() <= p.entry) root->entries.resize(p.entry + 1);
  Fields& fields = root->entries[p.entry];
  const uint16_t id = leaf_id(p.leaf);
  for (auto& field : fields) {
    if (field.first == id) {
      field.second = value;
      return;
    }
  }
  fields.emplace_back(id, value);
}

void cfg_cache_note_del(const std::string& path) {
  Cache& c = cache();
  if (!c.enabled) return;
  std::vector<std::string> steps;
  if (!normalise(path, &steps) || steps.size() < 2) {
    cfg_cache_drop();
    return;
  }
  const std::string full = join(steps, steps.size());
  const std::string parent = join(steps, steps.size() - 1);
  const std::string& last = steps.back();
  const size_t colon = last.rfind(':');
  const std::string name = last.substr(0, colon);
  const uint32_t index = static_cast<uint32_t>(std::stoul(last.substr(colon + 1)));

  // Everything kept below the node goes with it.
  erase_below(c.roots, full);
  erase_below(c.absent, full);

  if (name == "entry") {
    // The entry's own fields, and its later siblings moving down one place. Lists kept below
    // later siblings would change their spelling: then the copy is dropped (the daemon never
    // deletes such an entry; the helper script does, and its run drops the copy anyway).
    if (something_below_siblings(parent, name, index + 1)) {
      cfg_cache_drop();
      return;
    }
    auto root = c.roots.find(parent);
    if (root != c.roots.end() && index < root->second->entries.size()) {
      auto& entries = root->second->entries;
      entries.erase(entries.begin() + index);
    }
    return;
  }
  // Any other node: its value goes, and so does everything below it. The group subtree holds no
  // second sibling of such a name, so the place stays empty until written again: absent.
  if (something_below_siblings(parent, name, index + 1)) {
    cfg_cache_drop();
    return;
  }
  std::vector<std::string> parent_steps(steps.begin(), steps.end() - 1);
  const Place own = place_of(steps);
  auto root = c.roots.find(own.root);
  auto leaf = c.leaf_ids.find(own.leaf);
  if (root != c.roots.end() && leaf != c.leaf_ids.end() &&
      own.entry < root->second->entries.size()) {
    Fields& fields = root->second->entries[own.entry];
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it->first == leaf->second) {
        fields.erase(it);
        break;
      }
    }
  }
  if (index == 1) c.absent.insert(full);
}

size_t cfg_cache_size() {
  size_t n = cache().absent.size();
  for (const auto& r : cache().roots) {
    for (const Fields& f : r.second->entries) n += f.size();
  }
  return n;
}

}  // namespace wlk
