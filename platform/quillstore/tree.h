// The in-memory configuration tree served by quillstore (and used directly by the fake config tree
// of the unit tests).
//
// Paths are absolute texts of steps separated by "/": "/runtime/corvane/slave_list/entry:2/mac".
// Empty steps are ignored ("/a//b/" is "/a/b"). A step "name:N" selects the N-th child called name,
// counting from 1; a plain "name" is "name:1". Every node has a value text (empty when never set)
// and an ordered list of children; children keep the order in which they were created.
//
//   get  a node that does not exist reads as the empty text.
//   set  creates the node and every missing node on its path. Setting name:N where the parent has
//        fewer than N children called name first appends the missing ones (with empty values), so
//        that the addressed node really is the N-th: setting entry:3/mac under an empty list
//        creates entry:1, entry:2 and entry:3. New children are appended after the existing ones.
//   del  removes the node with its whole subtree; later siblings of the same name move down one
//        place (entry:3 becomes entry:2). Deleting a node that does not exist succeeds. Deleting
//        "/" empties the tree.
//
// The tree is bounded: paths longer than kMaxPathLength, deeper than kMaxDepth or with an index
// above kMaxIndex are refused, and a set that would grow the tree beyond kMaxNodes nodes or
// kMaxBytes bytes of names and values is refused without changing anything.
//
// Every node indexes its children by name, so that a step name:N costs a lookup among the distinct
// names of its parent, not a walk over its children: a list of 4096 entries is as quick to address
// at entry:4096 as at entry:1. Appending a child is constant time; deleting one moves the later
// children of its name down one place in that index (pointers, no names compared).
//
// Not thread-safe: the daemon serves requests one at a time from its event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

constexpr size_t kMaxPathLength = 1024;
constexpr size_t kMaxDepth = 32;
constexpr uint32_t kMaxIndex = 4096;
constexpr size_t kMaxValueLength = 65535;
constexpr size_t kMaxNodes = 262144;
constexpr size_t kMaxBytes = 64u << 20;
// The start of the last line of a dump that was cut (see Tree::dump).
constexpr char kDumpCutNote[] = "... (cut: the listing is longer than ";

// Results of set and del, also the result word of quillstore's status replies.
enum TreeStatus : int32_t {
  kTreeOk = 0,
  kTreeBadPath = 1,  // not absolute, too long, too deep, a bad index, or "/" where a node is needed
  kTreeFull = 2,     // the change would exceed kMaxNodes or kMaxBytes
  kTreeTooLong = 3,  // the value is longer than kMaxValueLength
};

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The node's value, or the empty text when the node does not exist or the path is refused.
  std::string get(std::string_view path) const;
  // Like get, without copying: null when the node does not exist or the path is refused.
  const std::string* find(std::string_view path) const;
  bool exists(std::string_view path) const { return find(path) != nullptr; }

  TreeStatus set(std::string_view path, std::string_view value);
  TreeStatus del(std::string_view path);
  void clear();

  // A readable listing of the subtree at path, one node per line, "name = value", indented by two
  // spaces per level. The node itself comes first at indentation 0; for "/" its children are
  // listed at indentation 0. A name repeated among its siblings is shown as name:N. Empty when the
  // node does not exist.
  // A listing longer than max_bytes holds the lines that fit whole within max_bytes, in the same
  // order, and then one more line, kDumpCutNote followed by max_bytes and " bytes)"; the walk stops
  // there, so the cost of a dump is bounded by max_bytes too.
  std::string dump(std::string_view path, size_t max_bytes = SIZE_MAX) const;

  size_t node_count() const { return nodes_; }
  size_t byte_count() const { return bytes_; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  size_t nodes_ = 0;  // not counting the root
  size_t bytes_ = 0;  // names and values of all nodes
};

// Splits a path into its steps. Returns false when the path is refused (see above). An empty
// vector is the root.
struct Step {
  std::string_view name;
  uint32_t index = 1;
};
bool parse_path(std::string_view path, std::vector<Step>* steps);

}  // namespace quill
