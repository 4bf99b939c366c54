// The tables of one IDL schema's declarations, filed by scoped name
// ("a::b::Name"), and the lookup that accepts a name fully or partly scoped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravon/decode/schema/idl/ast.hpp"
#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema::idl {

// A table keyed by scoped name, with an index by last component so that the
// suffix lookup does not compare every key.
template <class V>
class ScopedTable {
 public:
  using Entry = std::pair<const std::string, V>;

  // Files `value` under `key`, replacing an earlier entry.
  void put(std::string key, V value) {
    auto [it, inserted] = entries_.insert_or_assign(std::move(key), std::move(value));
    if (inserted) by_last_[std::string(last_component(it->first))].push_back(&*it);
  }

  const Entry* exact(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &*it;
  }

  // The one key equal to `name` or ending in "::" and `name`; nothing when
  // there is none or more than one.
  const Entry* by_suffix(std::string_view name) const {
    auto it = by_last_.find(std::string(last_component(name)));
    if (it == by_last_.end()) return nullptr;
    const Entry* found = nullptr;
    for (const Entry* e : it->second) {
      const std::string_view key = e->first;
      const bool match =
          key == name || (key.size() > name.size() + 1 && key.ends_with(name) &&
                          key.substr(key.size() - name.size() - 2, 2) == "::");
      if (!match) continue;
      if (found != nullptr) return nullptr;
      found = e;
    }
    return found;
  }

  // The exact key, else the unique suffix match.
  const Entry* find(std::string_view name) const {
    const Entry* e = exact(name);
    return e != nullptr ? e : by_suffix(name);
  }

  std::size_t size() const { return entries_.size(); }

  static std::string_view last_component(std::string_view name) {
    const std::size_t at = name.rfind("::");
    return at == std::string_view::npos ? name : name.substr(at + 2);
  }

 private:
  std::map<std::string, V, std::less<>> entries_;
  std::unordered_map<std::string, std::vector<const Entry*>> by_last_;
};

struct IdlDeclarations {
  ScopedTable<const Definition*> structs;
  ScopedTable<Extensibility> struct_extensibility;
  ScopedTable<bool> hashed_ids;
  ScopedTable<const Definition*> enums;
  ScopedTable<const Definition*> typedefs;
  EnumLabelTable enum_value_labels;  // by bare enum name
  UnionShapeTable union_shapes;      // by bare union name
};

std::string scoped_idl_name(const std::vector<std::string>& scope, std::string_view name);

// Files `definitions` (which must outlive `out`) into `out`; `scope` is left
// as it was found.
void collect_idl_definitions(const std::vector<Definition>& definitions,
                             std::vector<std::string>& scope, IdlDeclarations& out);

// The struct filed under `name` (exact key first, then the unique suffix).
const ScopedTable<const Definition*>::Entry* find_idl_struct(const IdlDeclarations& d,
                                                             std::string_view name);
// Suffix steps only: the caller tries the exact key first.
const ScopedTable<const Definition*>::Entry* find_idl_enum(const IdlDeclarations& d,
                                                           std::string_view name);

// What a struct's annotations say.
Extensibility struct_extensibility_of(const std::vector<Annotation>& annotations);
bool struct_hashes_member_ids(const std::vector<Annotation>& annotations);

}  // namespace dravon::decode::schema::idl
