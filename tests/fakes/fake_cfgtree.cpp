/*
 * Serves config calls from an in-memory tree. get, set and del append to ops_ under mu_ before
 * they check reachable, so an unreachable fake still records each attempt; get records only while
 * record_gets is set. value, exists, put, dump and clear go straight to the tree and record
 * nothing. ops and writes return copies taken under the lock.
 */
#include "fakes/fake_cfgtree.h"

#include <cstring>

namespace wlk {

std::string CfgOp::text() const {
  switch (kind) {
    case kGet:
      return "get " + path;
    case kSet:
      return "set " + path + " " + value;
    case kDel:
      return "del " + path;
  }
  // Reached only for a kind value outside the three enumerators.
  return std::string();
}

int FakeCfgTree::get(const char* path, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (record_gets) ops_.push_back({CfgOp::kGet, path, std::string()});
  if (!reachable) return -1;
  const std::string* value = tree_.find(path);
  const char* text = value != nullptr ? value->c_str() : "";
  // The NUL is counted, so "abc" gives n = 4. With size 10, all four bytes are copied; with size
  // 2, only "ab" is copied and there is no terminator. A missing path copies a lone NUL and still
  // returns 0.
  size_t n = (value != nullptr ? value->size() : 0) + 1;  // with the NUL
  // A zero size writes nothing, so the buffer may then be null.
  if (size > 0) std::memcpy(buffer, text, n < size ? n : size);
  return 0;
}

int FakeCfgTree::set(const char* path, const char* value) {
  // The client sends "path value" cut to kCfgSetMaxText characters and the daemon splits it at the
  // first space; do the same so that long values behave as they would against the daemon.
  std::string line = std::string(path) + " " + value;
  if (line.size() > kCfgSetMaxText) line.resize(kCfgSetMaxText);
  // A path "/a" with value "x y" gives the line "/a x y", which splits into "/a" and "x y". A path
  // that holds a space splits inside the path instead.
  size_t space = line.find(' ');
  std::string p = line.substr(0, space);
  // When the cut leaves no space, the whole remaining text becomes the path and the value is
  // empty.
  std::string v = space == std::string::npos ? std::string() : line.substr(space + 1);
  std::lock_guard<std::mutex> lock(mu_);
  // The split pair is recorded, not the arguments, so writes shows what the daemon would have
  // stored.
  ops_.push_back({CfgOp::kSet, p, v});
  if (!reachable) return -1;
  return tree_.set(p, v);
}

int FakeCfgTree::del(const char* path) {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back({CfgOp::kDel, path, std::string()});
  if (!reachable) return -1;
  return tree_.del(path);
}

std::string FakeCfgTree::value(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return tree_.get(path);
}

bool FakeCfgTree::exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return tree_.exists(path);
}

void FakeCfgTree::put(const std::string& path, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  tree_.set(path, value);
}

std::string FakeCfgTree::dump(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return tree_.dump(path);
}

void FakeCfgTree::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  tree_.clear();
}

std::vector<CfgOp> FakeCfgTree::ops() {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

std::vector<std::string> FakeCfgTree::writes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const CfgOp& op : ops_)
    if (op.kind != CfgOp::kGet) out.push_back(op.text());
  return out;
}

void FakeCfgTree::clear_ops() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.clear();
}

}  // namespace wlk
