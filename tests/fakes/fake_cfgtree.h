// An in-memory config tree for unit tests: implements CfgTreeBackend over the same tree model that
// the quillstore stand-in serves, so that cfgtree_get/set/del (and everything built on them) work
// without a daemon. ScopedFakeCfgTree installs one for its lifetime.
//
// The fake follows the client's contracts: get writes at most size bytes (the value and its NUL
// when they fit) and never clears or terminates the buffer otherwise; set cuts "path value" to 510
// characters as the client does before sending. Setting reachable = false makes it behave like an
// absent daemon: get returns -1 and leaves the buffer untouched, set and del return -1.
#pragma once

#include "cfgtree/client.h"
#include "quillstore/tree.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace wlk {

// One operation that reached the fake, in the order they came.
struct CfgOp {
  enum Kind { kGet, kSet, kDel };
  Kind kind;
  std::string path;
  std::string value;  // set only

  // "get PATH", "set PATH VALUE", "del PATH"
  std::string text() const;
};

class FakeCfgTree : public CfgTreeBackend {
 public:
  int get(const char* path, char* buffer, size_t size) override;
  int set(const char* path, const char* value) override;
  int del(const char* path) override;

  // Direct access to the tree for test setup and checks; not recorded.
  std::string value(const std::string& path);
  bool exists(const std::string& path);
  void put(const std::string& path, const std::string& value);
  std::string dump(const std::string& path);
  void clear();

  // The recorded operations, and only the writes (set and del) as texts, e.g. "set /a/cnt 1".
  std::vector<CfgOp> ops();
  std::vector<std::string> writes();
  void clear_ops();

  bool reachable = true;
  bool record_gets = true;

 private:
  std::mutex mu_;
  quill::Tree tree_;
  std::vector<CfgOp> ops_;
};

// Installs a FakeCfgTree with cfgtree_set_backend for the lifetime of the object.
class ScopedFakeCfgTree {
 public:
  ScopedFakeCfgTree() { cfgtree_set_backend(&fake); }
  ~ScopedFakeCfgTree() { cfgtree_set_backend(nullptr); }
  ScopedFakeCfgTree(const ScopedFakeCfgTree&) = delete;
  ScopedFakeCfgTree& operator=(const ScopedFakeCfgTree&) = delete;

  std::string get(const std::string& path) { return fake.value(path); }
  void set(const std::string& path, const std::string& value) { fake.put(path, value); }
  std::string dump(const std::string& path) { return fake.dump(path); }

  FakeCfgTree fake;
};

}  // namespace wlk
