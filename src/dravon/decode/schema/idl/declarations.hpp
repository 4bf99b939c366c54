// The tables of one IDL schema's declarations, filed by scoped name
// ("a::b::Name"), and the lookup that accepts a name fully or partly scoped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravon/decode/schema/idl/ast.hpp"
#include "dravon/decode/schema/idl/constants.hpp"
#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema::idl {

// A table keyed by scoped name, with an index of the keys' components read
// from the last one backwards, so that finding every key that ends in "::"
// and a name costs the name's length, whatever the table holds.
template <class V>
class ScopedTable {
 public:
  using Entry = std::pair<const std::string, V>;

  // Files `value` under `key`, replacing an earlier entry. Returns about how
  // many bytes the table grew by: 0 for a replacement, else the key and the
  // index nodes the key added.
  std::size_t put(std::string key, V value) {
    auto [it, inserted] = entries_.insert_or_assign(std::move(key), std::move(value));
    if (!inserted) return 0;
    std::size_t grown = kNodeBytes + it->first.size();
    Node* node = &suffixes_;
    node->count += 1;
    node->only = &*it;
    for_each_component_backwards(it->first, [&](std::string_view part) {
      auto& child = node->children[std::string(part)];
      if (!child) {
        child = std::make_unique<Node>();
        grown += kNodeBytes + part.size();
      }
      node = child.get();
      node->count += 1;
      node->only = &*it;
      return true;
    });
    return grown;
  }

  const Entry* exact(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &*it;
  }

  // The one key equal to `name` or ending in "::" and `name`; nothing when
  // there is none or more than one.
  const Entry* by_suffix(std::string_view name) const {
    const Node* node = &suffixes_;
    const bool walked = for_each_component_backwards(name, [&](std::string_view part) {
      auto it = node->children.find(std::string(part));
      if (it == node->children.end()) return false;
      node = it->second.get();
      return true;
    });
    return walked && node->count == 1 ? node->only : nullptr;
  }

  // The exact key, else the unique suffix match.
  const Entry* find(std::string_view name) const {
    const Entry* e = exact(name);
    return e != nullptr ? e : by_suffix(name);
  }

  static std::string_view last_component(std::string_view name) {
    const std::size_t at = name.rfind("::");
    return at == std::string_view::npos ? name : name.substr(at + 2);
  }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::size_t count = 0;       // keys at or below this node
    const Entry* only = nullptr;  // the key below, meaningful when count is 1
  };

  // Calls `f` with the "::"-separated parts of `name`, last first, while it
  // answers true; returns whether every part was visited.
  template <class F>
  static bool for_each_component_backwards(std::string_view name, F&& f) {
    std::size_t end = name.size();
    while (true) {
      const std::size_t at = end >= 2 ? name.rfind("::", end - 2) : std::string_view::npos;
      const std::size_t start = at == std::string_view::npos ? 0 : at + 2;
      if (!f(name.substr(start, end - start))) return false;
      if (at == std::string_view::npos) return true;
      end = at;
    }
  }

  // A node of either container with its bookkeeping, text excluded.
  static constexpr std::size_t kNodeBytes = sizeof(Node) + sizeof(Entry) + 64;

  std::map<std::string, V, std::less<>> entries_;
  Node suffixes_;
};

// Bytes the declaration tables of one schema may grow to. Every struct key
// repeats the names of all its enclosing modules, so a text of long module
// names around many small structs would otherwise file far more bytes than
// it holds.
inline constexpr std::size_t kMaxDeclarationBytes = std::size_t{64} << 20;

struct IdlDeclarations {
  ScopedTable<const Definition*> structs;
  // What the struct's own annotations say; nothing when they say nothing.
  ScopedTable<std::optional<Extensibility>> struct_extensibility;
  ScopedTable<bool> hashed_ids;
  ScopedTable<const Definition*> enums;
  ScopedTable<const Definition*> typedefs;
  // Every constant's value, or none when the reader cannot give it one.
  ScopedTable<std::optional<IdlInteger>> constants;
  EnumLabelTable enum_value_labels;  // by scoped name, as the enums
  EnumValueTable enum_values;        // by scoped name, for values past the label lists
  // By scoped name, the enums with an enumerator whose value is not known:
  // using one stops the read.
  UnreadEnumValueTable unread_enum_values;
  UnionShapeTable union_shapes;      // by scoped name, as the structs
  // What the tables above grew by; filing stops past kMaxDeclarationBytes.
  std::size_t filed_bytes = 0;
  bool too_large = false;
};

std::string scoped_idl_name(const std::vector<std::string>& scope, std::string_view name);

// Files `definitions` (which must outlive `out`) into `out`; `scope` is left
// as it was found. Sets `out.too_large`, and files nothing more, once the
// tables pass kMaxDeclarationBytes.
void collect_idl_definitions(const std::vector<Definition>& definitions,
                             std::vector<std::string>& scope, IdlDeclarations& out);

// The struct filed under `name` (exact key first, then the unique suffix).
const ScopedTable<const Definition*>::Entry* find_idl_struct(const IdlDeclarations& d,
                                                             std::string_view name);
// Suffix steps only: the caller tries the exact key first.
const ScopedTable<const Definition*>::Entry* find_idl_enum(const IdlDeclarations& d,
                                                           std::string_view name);

// The scope a key was filed in: "a::b" for "a::b::Name", empty for "Name".
std::string_view idl_key_scope(std::string_view key);

// What `find` gives for the first of the keys `name` stands for as seen from
// inside `scope` (the enclosing modules joined with "::", empty at top
// level): the name within each enclosing module, innermost first, then at
// top level, the outermost scope of every use; only at top level for a name
// written with a leading "::". Adds the bytes of the keys it tried to `work`.
template <class Find>
auto find_in_enclosing_modules(std::string_view scope, const ScopedName& name, std::size_t& work, Find&& find)
    -> decltype(find(std::string_view())) {
  const std::string joined = name.joined();
  if (!name.absolute) {
    std::string key;
    for (std::string_view s = scope; !s.empty(); s = idl_key_scope(s)) {
      key.assign(s);
      key += "::";
      key += joined;
      work += key.size();
      if (auto found = find(std::string_view(key))) return found;
    }
  }
  work += joined.size();
  return find(std::string_view(joined));
}

// The entry `name` names as seen from inside `scope`: the name within the
// innermost enclosing module that declares it, the top level included, else
// the unique key ending in it. Adds the bytes of the keys it tried to `work`.
template <class V>
const typename ScopedTable<V>::Entry* find_from_scope(const ScopedTable<V>& table,
                                                       std::string_view scope,
                                                       const ScopedName& name, std::size_t& work) {
  const auto exact = [&table](std::string_view key) { return table.exact(key); };
  const auto* e = find_in_enclosing_modules(scope, name, work, exact);
  if (e != nullptr) return e;
  const std::string joined = name.joined();
  work += joined.size();
  return table.by_suffix(joined);
}

// A declaration a type name can name.
struct IdlTypeDeclaration {
  enum class Kind : std::uint8_t { Enum, Struct, Typedef };
  Kind kind = Kind::Struct;
  const ScopedTable<const Definition*>::Entry* entry = nullptr;
};
// The enum, struct or typedef that the type name `name` names as seen from
// inside `scope`: the one the innermost enclosing module (or the top level)
// that declares one under the name holds (see find_in_enclosing_modules),
// else, where no scope around the use declares the name, the one the name
// finds in the whole text: an enum by unique suffix, else a struct, else a
// typedef, each by unique suffix. Adds the bytes of the keys it tried to
// `work`.
std::optional<IdlTypeDeclaration> find_idl_type(const IdlDeclarations& d, std::string_view scope,
                                                const ScopedName& name, std::size_t& work);

// The scoped name a text spells ("K", "m::K", "::m::K"); nothing for any
// other text.
std::optional<ScopedName> idl_scoped_name_of(std::string_view text);

// The value of the constant that `name` names as seen from inside `scope`
// (see find_from_scope).
std::optional<IdlInteger> idl_constant_value(const IdlDeclarations& d, std::string_view scope,
                                             const ScopedName& name, std::size_t& work);
// The value of a constant expression written inside `scope`: an integer or
// character literal, TRUE or FALSE, a constant's name, or '-' or '+' before
// one of these; nothing for any other expression or a value outside
// -2^63 ..= 2^64-1.
std::optional<IdlInteger> evaluate_idl_constant(const IdlDeclarations& d, std::string_view scope,
                                                const ConstExpr& e, std::size_t& work);

// What a struct's annotations say, in the short forms (@final, @appendable,
// @mutable) or the long one (@extensibility(FINAL) and the like); the first
// that names one decides; nothing when none does.
std::optional<Extensibility> declared_extensibility(const std::vector<Annotation>& annotations);
bool struct_hashes_member_ids(const std::vector<Annotation>& annotations);

}  // namespace dravon::decode::schema::idl
