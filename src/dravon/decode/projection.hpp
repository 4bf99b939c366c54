// The fields a cursor selects: include and exclude paths resolved against the
// channel's message schema into a tree of member names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/model.hpp"
#include "dravon/result.hpp"

namespace dravon::decode {

// A list of member names: struct field names, "sec"/"nsec" below a time, or
// "$discriminator" for a union's discriminator. Array levels take no name.
using NamePath = std::vector<std::string>;

// Largest number of elements a fixed dimension (or the product of a field's
// fixed dimensions) may declare.
inline constexpr std::uint64_t FIXED_DIMENSION_MAX = 1048576;

struct ProjectionNode {
  std::vector<std::string> order;  // child names in first-insertion order
  std::map<std::string, ProjectionNode, std::less<>> children;
  bool whole = false;  // everything below is selected

  ProjectionNode() = default;
  ProjectionNode(const ProjectionNode&) = default;
  ProjectionNode(ProjectionNode&&) noexcept = default;
  ProjectionNode& operator=(const ProjectionNode&) = default;
  ProjectionNode& operator=(ProjectionNode&&) noexcept = default;
  // Takes a deep tree (a long path through a self-referential schema) apart
  // level by level instead of by recursion.
  ~ProjectionNode();

  // The child of that name, inserted (empty, not whole) when missing.
  ProjectionNode& child(std::string_view name);
  // The child of that name, or null.
  const ProjectionNode* find(std::string_view name) const {
    auto it = children.find(name);
    return it == children.end() ? nullptr : &it->second;
  }
};

struct ProjectionTree {
  ProjectionNode root;
  std::vector<NamePath> selected_paths;

  // True when the names lead to a node of the tree or pass through a whole
  // node. Allocates nothing.
  bool selects(std::span<const std::string_view> names) const;
};

struct ProjectionError {
  enum class Kind : std::uint8_t { Empty = 0, NotAField = 1, NoMembers = 2, FixedDimension = 3 };
  Kind kind = Kind::Empty;
  NamePath path;            // cut after the failing component; empty for Empty
  std::uint64_t count = 0;  // FixedDimension only

  std::string to_string() const;
  friend bool operator==(const ProjectionError&, const ProjectionError&) = default;
};

// `include` absent selects every top-level member; present and empty selects
// nothing. `extra` (the timestamp field's path) is kept whatever the excludes.
Result<ProjectionTree, ProjectionError> resolve_projection(const schema::MessageSchema& schema,
                                                          const std::optional<std::vector<NamePath>>& include,
                                                          const std::vector<NamePath>& exclude,
                                                          const std::optional<NamePath>& extra);

}  // namespace dravon::decode
