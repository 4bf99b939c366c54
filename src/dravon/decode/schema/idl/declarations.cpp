#include "dravon/decode/schema/idl/declarations.hpp"

namespace dravon::decode::schema::idl {

std::string scoped_idl_name(const std::vector<std::string>& scope, std::string_view name) {
  std::string out;
  for (const std::string& s : scope) {
    out += s;
    out += "::";
  }
  out += name;
  return out;
}

Extensibility struct_extensibility_of(const std::vector<Annotation>& annotations) {
  for (const Annotation& a : annotations) {
    const std::string& n = a.name.last();
    if (n == "final") return Extensibility::Final;
    if (n == "appendable") return Extensibility::Appendable;
    if (n == "mutable") return Extensibility::Mutable;
  }
  return Extensibility::Appendable;
}

bool struct_hashes_member_ids(const std::vector<Annotation>& annotations) {
  const auto names_hash = [](const ConstExpr& e) {
    return e.kind == ConstExpr::Kind::Name && e.name.last() == "HASH";
  };
  for (const Annotation& a : annotations) {
    if (a.name.last() != "autoid") continue;
    switch (a.params) {
      case Annotation::Params::None:
        return true;
      case Annotation::Params::Single:
        if (names_hash(a.single)) return true;
        break;
      case Annotation::Params::Named:
        for (const auto& [key, value] : a.named)
          if (key == "value" && names_hash(value)) return true;
        break;
    }
  }
  return false;
}

void collect_idl_definitions(const std::vector<Definition>& definitions,
                             std::vector<std::string>& scope, IdlDeclarations& out) {
  const auto grown = [&out](std::size_t bytes) {
    out.filed_bytes += bytes;
    if (out.filed_bytes > kMaxDeclarationBytes) out.too_large = true;
  };
  for (const Definition& d : definitions) {
    if (out.too_large) return;
    switch (d.kind) {
      case Definition::Kind::Module:
        scope.push_back(d.name);
        collect_idl_definitions(d.definitions, scope, out);
        scope.pop_back();
        break;
      case Definition::Kind::Struct: {
        std::string key = scoped_idl_name(scope, d.name);
        grown(out.struct_extensibility.put(key, struct_extensibility_of(d.annotations)));
        grown(out.hashed_ids.put(key, struct_hashes_member_ids(d.annotations)));
        grown(out.structs.put(std::move(key), &d));
        break;
      }
      case Definition::Kind::Enum:
        grown(out.enums.put(scoped_idl_name(scope, d.name), &d));
        break;
      case Definition::Kind::Typedef:
        for (const Declarator& decl : d.declarators) {
          if (out.too_large) return;
          grown(out.typedefs.put(scoped_idl_name(scope, decl.name), &d));
        }
        break;
      case Definition::Kind::StructForward:
      case Definition::Kind::Other:
        break;
    }
  }
}

const ScopedTable<const Definition*>::Entry* find_idl_struct(const IdlDeclarations& d,
                                                             std::string_view name) {
  return d.structs.find(name);
}

const ScopedTable<const Definition*>::Entry* find_idl_enum(const IdlDeclarations& d,
                                                           std::string_view name) {
  return d.enums.by_suffix(name);
}

}  // namespace dravon::decode::schema::idl
