// A compiled list of dotted field paths ("pose.position.x"). A field is
// selected when it lies on the way to a requested path, is one, or lies
// beneath one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dravon::decode {

class FieldPathTrie {
 public:
  // Each path is split at every full stop, empty pieces kept; the empty path
  // selects everything. Cannot fail.
  static FieldPathTrie build(const std::vector<std::string>& paths);

  // `path` is the dotted path of a field from the message root.
  bool selects(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Node {
    Node() = default;
    Node(Node&&) = default;
    Node& operator=(Node&&) = default;
    // Tears the subtree down without recursion: a path of many full stops
    // makes a chain as deep as it is long.
    ~Node();

    std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;
    // A requested path ends here: the whole subtree is selected.
    bool whole = false;
  };
  Node root_;
};

}  // namespace dravon::decode
