#include "dravon/decode/projection.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "dravon/text.hpp"

namespace dravon::decode {
namespace {

using schema::FieldDef;
using schema::FieldKind;
using schema::MessageDef;
using schema::MessageSchema;

// Where a walk through the schema stands: at a message (its fields can be
// named), at a time or duration (only "sec" and "nsec"), or at a primitive
// (nothing further).
struct Position {
  enum class State : std::uint8_t { Message, Time, Primitive };
  State state = State::Message;
  const MessageDef* def = nullptr;  // State::Message only
};

const FieldDef* find_field(const MessageDef& def, std::string_view name) {
  for (const FieldDef& f : def.fields)
    if (f.name == name) return &f;
  return nullptr;
}

Position position_of(const MessageSchema& schema, const FieldDef& f) {
  switch (f.field_kind) {
    case FieldKind::Primitive: return {Position::State::Primitive, nullptr};
    case FieldKind::Time:
    case FieldKind::Duration: return {Position::State::Time, nullptr};
    case FieldKind::Message:
      // A reader never leaves a dangling index, but a bad one must not be
      // followed: treat it as a value without members.
      if (f.message_index >= schema.messages.size()) return {Position::State::Primitive, nullptr};
      return {Position::State::Message, &schema.messages[f.message_index]};
  }
  return {Position::State::Primitive, nullptr};
}

bool is_time_member(std::string_view name) { return name == "sec" || name == "nsec"; }

// The element count of a field's fixed dimensions, or a failure when it is
// over the bound.
std::optional<std::uint64_t> oversized_fixed_dimension(const FieldDef& f) {
  std::uint64_t product = 1;
  for (const auto& dim : f.dims) {
    if (!dim.is_fixed()) continue;
    std::uint64_t next = 0;
    if (__builtin_mul_overflow(product, dim.size, &next)) return std::numeric_limits<std::uint64_t>::max();
    if (dim.size > FIXED_DIMENSION_MAX || next > FIXED_DIMENSION_MAX) return next;
    product = next;
  }
  return std::nullopt;
}

ProjectionError path_error(ProjectionError::Kind kind, const NamePath& path, std::size_t upto,
                           std::uint64_t count = 0) {
  ProjectionError e;
  e.kind = kind;
  e.path.assign(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(upto + 1));
  e.count = count;
  return e;
}

// Walks `path` through the schema from the root message. With `strict`, the
// fixed dimensions of every field met are checked too.
std::optional<ProjectionError> walk(const MessageSchema& schema, const NamePath& path, bool strict) {
  Position at{Position::State::Message, &schema.root()};
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& name = path[i];
    switch (at.state) {
      case Position::State::Primitive:
        return path_error(ProjectionError::Kind::NoMembers, path, i);
      case Position::State::Time:
        if (!is_time_member(name)) return path_error(ProjectionError::Kind::NotAField, path, i);
        at = {Position::State::Primitive, nullptr};
        break;
      case Position::State::Message: {
        const FieldDef* f = find_field(*at.def, name);
        if (f == nullptr) return path_error(ProjectionError::Kind::NotAField, path, i);
        if (strict) {
          if (auto count = oversized_fixed_dimension(*f))
            return path_error(ProjectionError::Kind::FixedDimension, path, i, *count);
        }
        at = position_of(schema, *f);
        break;
      }
    }
  }
  return std::nullopt;
}

void mark_whole(ProjectionNode& root, std::span<const std::string> path) {
  ProjectionNode* node = &root;
  for (const std::string& name : path) node = &node->child(name);
  node->whole = true;
}

// The member names of a message that selecting all of it lists: a union's
// discriminator is left out (it is added back once a case is selected).
void select_all_members(ProjectionNode& node, Position at) {
  node.whole = false;
  switch (at.state) {
    case Position::State::Message:
      for (const FieldDef& f : at.def->fields) {
        if (at.def->is_union && f.name == schema::kUnionDiscriminator) continue;
        node.child(f.name).whole = true;
      }
      break;
    case Position::State::Time:
      node.child("sec").whole = true;
      node.child("nsec").whole = true;
      break;
    case Position::State::Primitive: break;
  }
}

void remove_child(ProjectionNode& node, std::string_view name) {
  auto it = node.children.find(name);
  if (it != node.children.end()) node.children.erase(it);
  node.order.erase(std::find(node.order.begin(), node.order.end(), name));
}

// Removes `names` below `root`, re-inserting `reinsert` (paths relative to
// the excluded node) where the exclusion ends. A node left without children
// by the removal is removed from its parent in turn, up to (not including)
// the root. Iterative: exclude paths and trees may be long.
void apply_exclude(const MessageSchema& schema, ProjectionNode& root, Position root_at,
                   std::span<const std::string> names, const std::vector<std::span<const std::string>>& reinsert) {
  // parents[i] holds the child names[i] that the walk entered.
  std::vector<ProjectionNode*> parents;
  ProjectionNode* node = &root;
  Position at = root_at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    Position child_at;
    switch (at.state) {
      case Position::State::Primitive: return;
      case Position::State::Time:
        if (!is_time_member(name)) return;
        child_at = {Position::State::Primitive, nullptr};
        break;
      case Position::State::Message: {
        const FieldDef* f = find_field(*at.def, name);
        if (f == nullptr) return;
        child_at = position_of(schema, *f);
        break;
      }
    }
    if (node->whole) select_all_members(*node, at);
    auto it = node->children.find(name);
    if (it == node->children.end()) return;
    parents.push_back(node);
    node = &it->second;
    at = child_at;
  }
  if (parents.empty()) return;

  if (!reinsert.empty()) {
    // An include path longer than the exclusion survives it.
    node->children.clear();
    node->order.clear();
    node->whole = false;
    for (const auto& path : reinsert) mark_whole(*node, path);
    return;
  }
  for (std::size_t depth = parents.size(); depth-- > 0;) {
    remove_child(*parents[depth], names[depth]);
    // A struct whose last selected member went disappears from its parent.
    if (depth == 0 || !parents[depth]->children.empty()) break;
  }
}

void keep_union_discriminators(const MessageSchema& schema, ProjectionNode& root) {
  std::vector<std::pair<const MessageDef*, ProjectionNode*>> pending{{&schema.root(), &root}};
  while (!pending.empty()) {
    auto [def, node] = pending.back();
    pending.pop_back();
    if (node->whole) continue;
    if (def->is_union && !node->children.empty()) node->child(schema::kUnionDiscriminator).whole = true;
    for (const std::string& name : node->order) {
      const FieldDef* f = find_field(*def, name);
      if (f == nullptr || f->field_kind != FieldKind::Message) continue;
      if (f->message_index >= schema.messages.size()) continue;
      auto it = node->children.find(name);
      if (it != node->children.end()) pending.emplace_back(&schema.messages[f->message_index], &it->second);
    }
  }
}

// Depth-first in child order: a whole node's path is listed and not entered.
void collect_paths(const ProjectionNode& root, std::vector<NamePath>& out) {
  struct Level {
    const ProjectionNode* node;
    std::size_t next;  // index in node->order
  };
  std::vector<Level> stack{{&root, 0}};
  NamePath prefix;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.node->order.size()) {
      stack.pop_back();
      if (!prefix.empty()) prefix.pop_back();
      continue;
    }
    const std::string& name = level.node->order[level.next++];
    const ProjectionNode* child = level.node->find(name);
    if (child == nullptr) continue;
    if (child->whole) {
      prefix.push_back(name);
      out.push_back(prefix);
      prefix.pop_back();
    } else if (!child->children.empty()) {
      prefix.push_back(name);
      stack.push_back(Level{child, 0});
    }
  }
}

bool starts_with(const NamePath& path, const NamePath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}


}  // namespace

ProjectionNode::~ProjectionNode() {
  if (children.empty()) return;
  std::vector<std::map<std::string, ProjectionNode, std::less<>>> pending;
  pending.push_back(std::exchange(children, {}));
  while (!pending.empty()) {
    auto level = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, child] : level)
      if (!child.children.empty()) pending.push_back(std::exchange(child.children, {}));
    // `level` goes here, its nodes already without children.
  }
}

ProjectionNode& ProjectionNode::child(std::string_view name) {
  auto it = children.find(name);
  if (it != children.end()) return it->second;
  order.emplace_back(name);
  return children.emplace(std::string(name), ProjectionNode{}).first->second;
}

bool ProjectionTree::selects(std::span<const std::string_view> names) const {
  const ProjectionNode* node = &root;
  for (std::string_view name : names) {
    if (node->whole) return true;
    if (node->children.empty()) return false;
    node = node->find(name);
    if (node == nullptr) return false;
  }
  return true;
}

std::string ProjectionError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "projected path is empty";
    case Kind::NotAField:
      return text::cat("projected path ", text::join_dotted(path), " is not a field of the message schema");
    case Kind::NoMembers:
      return text::cat("projected path ", text::join_dotted(path), " descends into a value that has no members");
    case Kind::FixedDimension:
      return text::cat("fixed dimension on projected path ", text::join_dotted(path), " is not representable: ", count,
                       " elements");
  }
  return {};
}

Result<ProjectionTree, ProjectionError> resolve_projection(const schema::MessageSchema& schema,
                                                          const std::optional<std::vector<NamePath>>& include,
                                                          const std::vector<NamePath>& exclude,
                                                          const std::optional<NamePath>& extra) {
  const auto check = [&](const NamePath& path) -> std::optional<ProjectionError> {
    if (path.empty()) return ProjectionError{};
    return walk(schema, path, /*strict=*/true);
  };
  if (include) {
    for (const NamePath& path : *include)
      if (auto e = check(path)) return fail(std::move(*e));
  }
  if (extra) {
    if (auto e = check(*extra)) return fail(std::move(*e));
  }
  for (const NamePath& path : exclude)
    if (path.empty()) return fail(ProjectionError{});

  const Position root_at{Position::State::Message, &schema.root()};
  ProjectionTree tree;
  if (include) {
    for (const NamePath& path : *include) mark_whole(tree.root, path);
  } else {
    select_all_members(tree.root, root_at);
  }

  // Shorter exclusions first, so that a longer one sees what a shorter one
  // left (a re-inserted include path, for one).
  std::vector<const NamePath*> sorted;
  sorted.reserve(exclude.size());
  for (const NamePath& path : exclude) sorted.push_back(&path);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const NamePath* a, const NamePath* b) { return a->size() < b->size(); });

  std::vector<std::span<const std::string>> reinsert;
  for (const NamePath* path : sorted) {
    if (walk(schema, *path, /*strict=*/false)) continue;
    reinsert.clear();
    if (include) {
      for (const NamePath& inc : *include)
        if (inc.size() > path->size() && starts_with(inc, *path))
          reinsert.push_back(std::span<const std::string>(inc).subspan(path->size()));
    }
    apply_exclude(schema, tree.root, root_at, *path, reinsert);
  }

  if (extra) mark_whole(tree.root, *extra);
  keep_union_discriminators(schema, tree.root);
  collect_paths(tree.root, tree.selected_paths);
  return tree;
}

}  // namespace dravon::decode
