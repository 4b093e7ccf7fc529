#include "quillstore/tree.h"

#include <unordered_map>
#include <utility>

namespace quill {

struct Tree::Node {
  std::string name;
  std::string value;
  std::vector<std::unique_ptr<Node>> children;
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

// The index-th child called name (counting from 1), or null. *seen receives how many children of
// that name were passed on the way (all of them when the child is missing).
Node* find_child(const Node& parent, std::string_view name, uint32_t index, uint32_t* seen) {
  uint32_t count = 0;
  for (const auto& child : parent.children) {
    if (child->name == name && ++count == index) {
      *seen = count;
      return child.get();
    }
  }
  *seen = count;
  return nullptr;
}

void measure(const Node& node, size_t* nodes, size_t* bytes) {
  *nodes += 1;
  *bytes += node.name.size() + node.value.size();
  for (const auto& child : node.children) measure(*child, nodes, bytes);
}

void dump_children(const Node& node, int depth, std::string* out);

void dump_node(const Node& node, const std::string& label, int depth, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  out->append(label);
  out->append(" = ");
  out->append(node.value);
  out->push_back('\n');
  dump_children(node, depth + 1, out);
}

void dump_children(const Node& node, int depth, std::string* out) {
  std::unordered_map<std::string_view, uint32_t> total;
  for (const auto& child : node.children) ++total[child->name];
  std::unordered_map<std::string_view, uint32_t> seen;
  for (const auto& child : node.children) {
    uint32_t n = ++seen[child->name];
    std::string label = child->name;
    if (total[child->name] > 1) label += ":" + std::to_string(n);
    dump_node(*child, label, depth, out);
  }
}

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
    for (uint32_t m = 0; m < missing; ++m) {
      auto child = std::make_unique<Node>();
      child->name.assign(steps[j].name);
      node->children.push_back(std::move(child));
    }
    node = node->children.back().get();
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
  uint32_t count = 0;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if ((*it)->name == last.name && ++count == last.index) {
      size_t nodes = 0;
      size_t bytes = 0;
      measure(**it, &nodes, &bytes);
      nodes_ -= nodes;
      bytes_ -= bytes;
      parent->children.erase(it);
      break;
    }
  }
  return kTreeOk;
}

void Tree::clear() {
  root_ = std::make_unique<Node>();
  nodes_ = 0;
  bytes_ = 0;
}

std::string Tree::dump(std::string_view path) const {
  std::vector<Step> steps;
  if (!parse_path(path, &steps)) return std::string();
  const Node* node = root_.get();
  for (const Step& step : steps) {
    uint32_t seen = 0;
    node = find_child(*node, step.name, step.index, &seen);
    if (node == nullptr) return std::string();
  }
  std::string out;
  if (steps.empty()) {
    dump_children(*node, 0, &out);
  } else {
    const Step& last = steps.back();
    std::string label(last.name);
    if (last.index > 1) label += ":" + std::to_string(last.index);
    dump_node(*node, label, 0, &out);
  }
  return out;
}

}  // namespace quill
