/*
 * Compiles dotted field paths into a trie with one node per segment and answers whether a field's
 * path is selected. build walks each requested path, creating missing children, and marks the node
 * where it ends as whole. selects walks a field's segments down the same trie, succeeding when it
 * meets a whole node or runs out of segments with all of them found. Node's destructor flattens
 * teardown so deep chains do not recurse.
 */
#include "dravon/decode/field_path.hpp"

namespace dravon::decode {

namespace {

// Calls f(segment, is_last) for each piece of `path` split at full stops.
template <class F>
void for_each_segment(std::string_view path, F&& f) {
  // Splitting "a..b" yields "a", "", "b". A false return from f stops the walk early; the return
  // of the last call is ignored.
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      f(path.substr(start), true);
      return;
    }
    if (!f(path.substr(start, dot - start), false)) return;
    start = dot + 1;
  }
}

}  // namespace

// Each node's children are moved into `pending` before it is destroyed, so every node dies with an
// empty map and stack depth stays constant however deep the chain.
FieldPathTrie::Node::~Node() {
  std::vector<std::unique_ptr<Node>> pending;
  auto detach = [&pending](Node& n) {
    for (auto& entry : n.children) pending.push_back(std::move(entry.second));
    n.children.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    detach(*n);
  }
}

FieldPathTrie FieldPathTrie::build(const std::vector<std::string>& paths) {
  FieldPathTrie trie;
  for (const std::string& p : paths) {
    // Marking the root whole makes selects true for every path, since the first segment check
    // finds it.
    if (p.empty()) {
      trie.root_.whole = true;
      continue;
    }
    Node* node = &trie.root_;
    for_each_segment(p, [&](std::string_view segment, bool) {
      auto it = node->children.find(segment);
      if (it == node->children.end())
        it = node->children.emplace(std::string(segment), std::make_unique<Node>()).first;
      node = it->second.get();
      return true;
    });
    node->whole = true;
  }
  return trie;
}

bool FieldPathTrie::selects(std::string_view path) const {
  const Node* node = &root_;
  bool answer = false;
  for_each_segment(path, [&](std::string_view segment, bool last) {
    // The whole check comes before the lookup: with "pose" requested, "pose.position.x" reaches
    // the pose node at segment "position", finds it whole and is selected.
    if (node->whole) {
      answer = true;
      return false;
    }
    auto it = node->children.find(segment);
    if (it == node->children.end()) {
      answer = false;
      return false;
    }
    // The last segment exists, whole or not: with "pose.position.x" requested, "pose" is selected
    // because it lies on the way.
    if (last) {
      answer = true;
      return false;
    }
    node = it->second.get();
    return true;
  });
  return answer;
}

}  // namespace dravon::decode
