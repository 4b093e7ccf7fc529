#include "quillstore/tree.h"

#include <list>
#include <map>
#include <unordered_map>
#include <utility>

namespace quill {

struct Tree::Node {
  using Children = std::list<std::unique_ptr<Node>>;

  std::string name;
  std::string value;
  // The children in the order they were created: dump order, and the order that name:N counts in.
  Children children;
  // The children of each name, in that same order, so that name:N is named[name][N - 1] and no
  // request walks a long list. Changed only together with children (add_child, remove_child).
  std::map<std::string, std::vector<Node*>, std::less<>> named;
  // This node's element of its parent's children, so that a delete unlinks it without a search.
  Children::iterator place;
};

namespace {

using Node = Tree::Node;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text after the last ':' is the index when it is all digits; otherwise the whole step is the
// name (so that names may themselves hold a colon).
bool parse_step(std::string_view text, Step* step) {
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && all_digits(text.substr(colon + 1))) {
    std::string_view digits = text.substr(colon + 1);
    uint32_t index = 0;
    for (char c : digits) {
      index = index * 10 + static_cast<uint32_t>(c - '0');
      if (index > kMaxIndex) return false;
    }
    if (index == 0 || colon == 0) return false;
    step->name = text.substr(0, colon);
    step->index = index;
    return true;
  }
  step->name = text;
  step->index = 1;
  return true;
}

// How many children called name the parent has.
uint32_t count_named(const Node& parent, std::string_view name) {
  auto it = parent.named.find(name);
  return it == parent.named.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// The index-th child called name (counting from 1), or null. *seen receives how many children of
// that name there are, at most index.
Node* find_child(const Node& parent, std::string_view name, uint32_t index, uint32_t* seen) {
  auto it = parent.named.find(name);
  if (it == parent.named.end()) {
    *seen = 0;
    return nullptr;
  }
  const std::vector<Node*>& same = it->second;
  if (index > same.size()) {
    *seen = static_cast<uint32_t>(same.size());
    return nullptr;
  }
  *seen = index;
  return same[index - 1];
}

// Appends a child called name with an empty value.
Node* add_child(Node* parent, std::string_view name) {
  auto child = std::make_unique<Node>();
  child->name.assign(name);
  Node* raw = child.get();
  raw->place = parent->children.insert(parent->children.end(), std::move(child));
  auto it = parent->named.find(name);
  if (it == parent->named.end()) it = parent->named.emplace(std::string(name), 0).first;
  it->second.push_back(raw);
  return raw;
}

// Removes the index-th child called name with its subtree; the later ones of that name move down
// one place. The child must exist.
void remove_child(Node* parent, std::string_view name, uint32_t index) {
  auto it = parent->named.find(name);
  std::vector<Node*>& same = it->second;
  Node* child = same[index - 1];
  same.erase(same.begin() + (index - 1));
  if (same.empty()) parent->named.erase(it);
  parent->children.erase(child->place);
}

void measure(const Node& node, size_t* nodes, size_t* bytes) {
  *nodes += 1;
  *bytes += node.name.size() + node.value.size();
  for (const auto& child : node.children) measure(*child, nodes, bytes);
}

// Writes the listing line by line and stops before the first line that would take it beyond
// max_bytes, so that neither the reply nor the walk grows with the tree beyond that.
class Dumper {
 public:
  explicit Dumper(size_t max_bytes) : max_bytes_(max_bytes) {}

  void node(const Node& n, std::string_view label, int depth) {
    if (cut_) return;
    const size_t indent = static_cast<size_t>(depth) * 2;
    const size_t line = indent + label.size() + 3 + n.value.size() + 1;
    if (line > max_bytes_ - out_.size()) {
      cut_ = true;
      return;
    }
    out_.append(indent, ' ');
    out_.append(label);
    out_.append(" = ");
    out_.append(n.value);
    out_.push_back('\n');
    children(n, depth + 1);
  }

  void children(const Node& n, int depth) {
    std::unordered_map<std::string_view, uint32_t> seen;
    for (const auto& child : n.children) {
      if (cut_) return;
      uint32_t k = ++seen[child->name];
      if (count_named(n, child->name) > 1)
        node(*child, child->name + ":" + std::to_string(k), depth);
      else
        node(*child, child->name, depth);
    }
  }

  std::string finish() {
    if (cut_) out_ += kDumpCutNote + std::to_string(max_bytes_) + " bytes)\n";
    return std::move(out_);
  }

 private:
  size_t max_bytes_;
  std::string out_;
  bool cut_ = false;
};

}  // namespace

bool parse_path(std::string_view path, std::vector<Step>* steps) {
  steps->clear();
  if (path.empty() || path[0] != '/' || path.size() > kMaxPathLength) return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) {
      if (steps->size() == kMaxDepth) return false;
      Step step;
      if (!parse_step(path.substr(pos, end - pos), &step)) return false;
      steps->push_back(step);
    }
    pos = end + 1;
  }
  return true;
}

Tree::Tree() : root_(std::make_unique<Node>()) {}
Tree::~Tree() = default;

const std::string* Tree::find(std::string_view path) const {
  std::vector<Step> steps;
  if (!parse_path(path, &steps)) return nullptr;
  const Node* node = root_.get();
  for (const Step& step : steps) {
    uint32_t seen = 0;
    node = find_child(*node, step.name, step.index, &seen);
    if (node == nullptr) return nullptr;
  }
  return &node->value;
}

std::string Tree::get(std::string_view path) const {
  const std::string* value = find(path);
  return value != nullptr ? *value : std::string();
}

TreeStatus Tree::set(std::string_view path, std::string_view value) {
  std::vector<Step> steps;
  if (!parse_path(path, &steps) || steps.empty()) return kTreeBadPath;
  if (value.size() > kMaxValueLength) return kTreeTooLong;

  // Walk the existing part of the path.
  Node* node = root_.get();
  size_t i = 0;
  uint32_t seen = 0;
  for (; i < steps.size(); ++i) {
    Node* child = find_child(*node, steps[i].name, steps[i].index, &seen);
    if (child == nullptr) break;
    node = child;
  }

  // Count what the missing part needs before changing anything, so that a refused set leaves the
  // tree as it was.
  size_t new_nodes = 0;
  size_t new_bytes = value.size();
  for (size_t j = i; j < steps.size(); ++j) {
    size_t n = steps[j].index - (j == i ? seen : 0);
    new_nodes += n;
    new_bytes += n * steps[j].name.size();
  }
  size_t old_bytes = i == steps.size() ? node->value.size() : 0;
  if (nodes_ + new_nodes > kMaxNodes) return kTreeFull;
  // A set that shrinks the tree is always allowed.
  if (new_bytes > old_bytes && bytes_ - old_bytes + new_bytes > kMaxBytes) return kTreeFull;

  for (size_t j = i; j < steps.size(); ++j) {
    uint32_t missing = steps[j].index - (j == i ? seen : 0);
    // The last one appended is the index-th of its name.
    for (uint32_t m = 0; m < missing; ++m) {
      Node* child = add_child(node, steps[j].name);
      if (m + 1 == missing) node = child;
    }
    nodes_ += missing;
    bytes_ += missing * steps[j].name.size();
  }
  bytes_ = bytes_ - node->value.size() + value.size();
  node->value.assign(value);
  return kTreeOk;
}

TreeStatus Tree::del(std::string_view path) {
  std::vector<Step> steps;
  if (!parse_path(path, &steps)) return kTreeBadPath;
  if (steps.empty()) {
    clear();
    return kTreeOk;
  }
  Node* parent = root_.get();
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    uint32_t seen = 0;
    parent = find_child(*parent, steps[i].name, steps[i].index, &seen);
    if (parent == nullptr) return kTreeOk;
  }
  const Step& last = steps.back();
  uint32_t seen = 0;
  const Node* node = find_child(*parent, last.name, last.index, &seen);
  if (node == nullptr) return kTreeOk;
  size_t nodes = 0;
  size_t bytes = 0;
  measure(*node, &nodes, &bytes);
  nodes_ -= nodes;
  bytes_ -= bytes;
  remove_child(parent, last.name, last.index);
  return kTreeOk;
}

void Tree::clear() {
  root_ = std::make_unique<Node>();
  nodes_ = 0;
  bytes_ = 0;
}

std::string Tree::dump(std::string_view path, size_t max_bytes) const {
  std::vector<Step> steps;
  if (!parse_path(path, &steps)) return std::string();
  const Node* node = root_.get();
  for (const Step& step : steps) {
    uint32_t seen = 0;
    node = find_child(*node, step.name, step.index, &seen);
    if (node == nullptr) return std::string();
  }
  Dumper dumper(max_bytes);
  if (steps.empty()) {
    dumper.children(*node, 0);
  } else {
    const Step& last = steps.back();
    std::string label(last.name);
    if (last.index > 1) label += ":" + std::to_string(last.index);
    dumper.node(*node, label, 0);
  }
  return dumper.finish();
}

}  // namespace quill
