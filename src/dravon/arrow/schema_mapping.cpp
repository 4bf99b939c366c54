/*
 * Maps a parsed message schema model to nanoarrow ArrowSchema trees. Each field becomes a nullable
 * Arrow field, a nested message becomes a struct, and time and duration become sec/nsec structs;
 * array dimensions wrap the element in List or FixedSizeList. Mapper recurses through messages
 * with a depth counter, optionally pruned by a PathNode tree built from the selected name paths; a
 * null node, or a node marked whole, means the whole subtree. Strict mode fails on a wstring
 * field, while lenient mode drops it and any message field left with no members. The projected
 * entry point maps the selected root names in the order they were first given, and the others map
 * every root field.
 */
#include "dravon/arrow/schema_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dravon/arrow/library_call.hpp"
#include "dravon/text.hpp"

namespace dravon::arrow {
namespace {

namespace sc = decode::schema;

// Nesting deeper than this is refused before the cursor maps a schema; the
// mapping keeps its own bound so that a cyclic schema handed to it directly
// cannot exhaust the stack.
constexpr int MAX_NESTING = 128;

// Strict fails on a field with no Arrow type; Lenient leaves such a field out, along with any
// message field whose members were all left out.
enum class Mode : std::uint8_t { Strict, Lenient };

// The selected paths as a tree of names.
struct PathNode {
  // Child names in first-insertion order, which fixes the column order of a projection; the map
  // alone would sort them by name.
  std::vector<std::string> order;
  std::map<std::string, PathNode, std::less<>> children;
  // Set when a selected path ends here, so the whole subtree is taken even if longer paths through
  // this node were also selected.
  bool whole = false;

  // std::less<> lets a string_view look up a std::string key without building a string.
  const PathNode* find(std::string_view name) const {
    auto it = children.find(name);
    return it == children.end() ? nullptr : &it->second;
  }
};

// Example: paths [a,b], [c], [a] give root.order [a,c], a.children {b} and a.whole true, so
// below(a) is null and all of a is mapped. Empty paths are skipped, and duplicate paths merge.
PathNode arrow_path_tree(const std::vector<decode::NamePath>& paths) {
  PathNode root;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    PathNode* node = &root;
    for (const auto& name : path) {
      auto it = node->children.find(name);
      if (it == node->children.end()) {
        node->order.push_back(name);
        it = node->children.emplace(name, PathNode{}).first;
      }
      node = &it->second;
    }
    node->whole = true;
  }
  return root;
}

// Null when everything below is selected.
const PathNode* below(const PathNode* node) { return node == nullptr || node->whole ? nullptr : node; }

OwnedSchema primitive_type(ArrowType type) {
  OwnedSchema out;
  ArrowSchemaInit(out.get());
  library_call(ArrowSchemaSetType(out.get(), type));
  return out;
}

void set_name(OwnedSchema& field, std::string_view name) {
  // nanoarrow takes a NUL-terminated name.
  const std::string copy(name);
  library_call(ArrowSchemaSetName(field.get(), copy.c_str()));
}

// A nullable field of that name: the type itself, renamed.
OwnedSchema named(OwnedSchema type, std::string_view name) {
  // Every field this file produces passes through here, which is why every field comes out
  // nullable.
  set_name(type, name);
  type->flags |= ARROW_FLAG_NULLABLE;
  return type;
}

OwnedSchema struct_of(std::vector<OwnedSchema>&& fields) {
  OwnedSchema out;
  ArrowSchemaInit(out.get());
  // ArrowSchemaSetTypeStruct allocates and initialises one placeholder child per field; each
  // placeholder is released before the owned field is moved into its slot. No fields gives a
  // struct with no children.
  library_call(ArrowSchemaSetTypeStruct(out.get(), static_cast<std::int64_t>(fields.size())));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ArrowSchema* slot = out->children[i];
    ArrowSchemaRelease(slot);
    fields[i].move_to(slot);
  }
  return out;
}

// Wraps `element` into a List (size absent) or a FixedSizeList of `size`,
// with the nullable child "item".
OwnedSchema wrap(OwnedSchema element, std::optional<std::int32_t> size) {
  OwnedSchema out;
  ArrowSchemaInit(out.get());
  if (size) {
    // nanoarrow makes sizes from 1; a fixed dimension of 0 is a valid Arrow
    // fixed-size list of no elements.
    library_call(ArrowSchemaSetTypeFixedSize(out.get(), NANOARROW_TYPE_FIXED_SIZE_LIST, std::max(*size, 1)));
    if (*size == 0) library_call(ArrowSchemaSetFormat(out.get(), "+w:0"));
  }
  else
    library_call(ArrowSchemaSetType(out.get(), NANOARROW_TYPE_LIST));
  // The list type comes with one initialised child; it is released before the element, renamed
  // "item", is moved in.
  ArrowSchema* item = out->children[0];
  ArrowSchemaRelease(item);
  named(std::move(element), "item").move_to(item);
  return out;
}

std::optional<ArrowType> primitive_arrow_type(sc::PrimitiveType p) {
  switch (p) {
    case sc::PrimitiveType::Bool: return NANOARROW_TYPE_BOOL;
    case sc::PrimitiveType::Int8: return NANOARROW_TYPE_INT8;
    case sc::PrimitiveType::Int16: return NANOARROW_TYPE_INT16;
    case sc::PrimitiveType::Int32: return NANOARROW_TYPE_INT32;
    case sc::PrimitiveType::Int64: return NANOARROW_TYPE_INT64;
    case sc::PrimitiveType::UInt8: return NANOARROW_TYPE_UINT8;
    case sc::PrimitiveType::UInt16: return NANOARROW_TYPE_UINT16;
    case sc::PrimitiveType::UInt32: return NANOARROW_TYPE_UINT32;
    case sc::PrimitiveType::UInt64: return NANOARROW_TYPE_UINT64;
    case sc::PrimitiveType::Float32: return NANOARROW_TYPE_FLOAT;
    case sc::PrimitiveType::Float64: return NANOARROW_TYPE_DOUBLE;
    case sc::PrimitiveType::String: return NANOARROW_TYPE_STRING;
    case sc::PrimitiveType::WString: return std::nullopt;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

class Mapper {
 public:
  Mapper(const sc::MessageSchema& schema, Mode mode) : schema_(schema), mode_(mode) {}

  // The fields of one message; a dropped field is left out.
  Result<std::vector<OwnedSchema>, std::string> struct_fields(std::uint64_t message_index,
                                                              const PathNode* node, int depth) {
    // The root message is mapped at depth 1, and each nested message field adds 1, so depth 129 is
    // the first refused.
    if (depth > MAX_NESTING) return fail(text::cat("the schema nests deeper than the limit ", MAX_NESTING));
    if (message_index >= schema_.messages.size())
      return fail(std::string("the schema references a struct it does not define"));
    std::vector<OwnedSchema> out;
    for (const sc::FieldDef& field : schema_.messages[message_index].fields) {
      const PathNode* child = nullptr;
      // A null node takes every field; otherwise fields absent from the tree are skipped, and a
      // child marked whole becomes null so that its subtree is mapped in full.
      if (node != nullptr) {
        child = node->find(field.name);
        if (child == nullptr) continue;
        child = below(child);
      }
      // Errors propagate at once; an empty optional means the field was dropped.
      DRAVON_TRY_ASSIGN(std::optional<OwnedSchema> type, field_type(field, child, depth));
      if (type) out.push_back(named(std::move(*type), field.name));
    }
    return out;
  }

  // One field's type, or nothing when the lenient mode drops it.
  Result<std::optional<OwnedSchema>, std::string> field_type(const sc::FieldDef& field, const PathNode* node,
                                                              int depth) {
    OwnedSchema element;
    switch (field.field_kind) {
      case sc::FieldKind::Primitive: {
        const auto type = primitive_arrow_type(field.primitive);
        if (!type) {
          if (mode_ == Mode::Strict) return fail(std::string("wstring has no portable Arrow type"));
          return std::optional<OwnedSchema>();
        }
        element = primitive_type(*type);
        break;
      }
      case sc::FieldKind::Message: {
        DRAVON_TRY_ASSIGN(std::vector<OwnedSchema> members, struct_fields(field.message_index, node, depth + 1));
        // A message that defines no fields still maps to an empty struct; only one emptied by
        // drops is left out.
        if (mode_ == Mode::Lenient && members.empty() &&
            !schema_.messages[field.message_index].fields.empty())
          return std::optional<OwnedSchema>();
        element = struct_of(std::move(members));
        break;
      }
      case sc::FieldKind::Time:
      case sc::FieldKind::Duration:
        element = time_struct(node, field.field_kind == sc::FieldKind::Duration);
        break;
    }

    // Each fixed size, and the running product of all fixed sizes, must stay within
    // FIXED_DIMENSION_MAX; the overflow check keeps a wrapped product from slipping under the
    // bound. Dynamic dimensions do not count.
    std::uint64_t product = 1;
    for (const sc::ArrayDim& dim : field.dims) {
      if (!dim.is_fixed()) continue;
      if (dim.size > decode::FIXED_DIMENSION_MAX)
        return fail(text::cat("fixed dimension ", dim.size, " exceeds the ", decode::FIXED_DIMENSION_MAX,
                              " element maximum"));
      if (__builtin_mul_overflow(product, dim.size, &product) || product > decode::FIXED_DIMENSION_MAX)
        return fail(text::cat("nested fixed dimensions expand past the ", decode::FIXED_DIMENSION_MAX,
                              " element maximum"));
    }
    // Wrapping from the last dimension outward makes the first dimension the outermost: dims [2,
    // dynamic] give FixedSizeList<2> of List of the element.
    for (auto it = field.dims.rbegin(); it != field.dims.rend(); ++it)
      element = wrap(std::move(element),
                     it->is_fixed() ? std::optional<std::int32_t>(static_cast<std::int32_t>(it->size)) : std::nullopt);
    return std::optional<OwnedSchema>(std::move(element));
  }

  // Duration members are signed int32 and time members unsigned uint32. With a node, only sec and
  // nsec named in it are kept; a node naming neither gives an empty struct.
  static OwnedSchema time_struct(const PathNode* node, bool duration) {
    const ArrowType member = duration ? NANOARROW_TYPE_INT32 : NANOARROW_TYPE_UINT32;
    std::vector<OwnedSchema> members;
    for (const char* name : {"sec", "nsec"})
      if (node == nullptr || node->find(name) != nullptr) members.push_back(named(primitive_type(member), name));
    return struct_of(std::move(members));
  }

 private:
  const sc::MessageSchema& schema_;
  Mode mode_;
};

Result<OwnedSchema, std::string> all_fields(const sc::MessageSchema& schema, Mode mode) {
  Mapper mapper(schema, mode);
  DRAVON_TRY_ASSIGN(std::vector<OwnedSchema> fields, mapper.struct_fields(schema.root_index, nullptr, 1));
  return struct_of(std::move(fields));
}

}  // namespace

Result<OwnedSchema, std::string> arrow_schema_with_projection(const decode::schema::MessageSchema& schema,
                                                             const std::vector<decode::NamePath>* paths) {
  if (paths == nullptr) return all_fields(schema, Mode::Strict);
  // Checked before schema.root(), which indexes the message list with root_index.
  if (schema.root_index >= schema.messages.size())
    return fail(std::string("the schema references a struct it does not define"));
  // An empty path list gives an empty tree and so a struct with no children.
  const PathNode tree = arrow_path_tree(*paths);
  const sc::MessageDef& root = schema.root();
  Mapper mapper(schema, Mode::Strict);
  std::vector<OwnedSchema> fields;
  for (const std::string& name : tree.order) {
    const sc::FieldDef* field = nullptr;
    for (const sc::FieldDef& f : root.fields)
      if (f.name == name) {
        field = &f;
        break;
      }
    // Any selected root name that is not a root field fails the whole mapping.
    if (field == nullptr)
      return fail(text::cat("projected path root ", name, " is not a field of struct #", schema.root_index));
    // Depth 1 matches the depth all_fields gives root fields.
    DRAVON_TRY_ASSIGN(std::optional<OwnedSchema> type, mapper.field_type(*field, below(tree.find(name)), 1));
    // The strict mode drops nothing.
    fields.push_back(named(std::move(*type), name));
  }
  return struct_of(std::move(fields));
}

// Lenient, so a wstring or an emptied struct is dropped rather than failing the channel schema.
Result<OwnedSchema, std::string> arrow_schema_all(const decode::schema::MessageSchema& schema) {
  return all_fields(schema, Mode::Lenient);
}

}  // namespace dravon::arrow
