/*
 * Fills the IdlDeclarations tables from parsed definitions and answers name lookups against them.
 * collect_idl_definitions walks modules depth first, pushing each module name onto the shared
 * scope vector so that every struct, enum, typedef and constant is filed under its full
 * "a::b::Name" key. It adds what each put grew by to filed_bytes until the cap sets too_large.
 * Constants are evaluated while they are filed, through evaluate_idl_constant and the constants
 * table, so each one sees only those filed before it. The find functions resolve a written name
 * from a scope: enclosing modules innermost first, then a unique key suffix across the whole text.
 */
#include "dravon/decode/schema/idl/declarations.hpp"

#include "dravon/text.hpp"

namespace dravon::decode::schema::idl {

// Each scope part is followed by "::", so scope {"a","b"} and "N" give "a::b::N", and an empty
// scope gives the name alone.
std::string scoped_idl_name(const std::vector<std::string>& scope, std::string_view name) {
  std::string out;
  for (const std::string& s : scope) {
    out += s;
    out += "::";
  }
  out += name;
  return out;
}

namespace {

// The ExtensibilityKind an @extensibility parameter names (FINAL,
// ExtensibilityKind::MUTABLE, ...). IDL identifiers that differ only in case
// collide, so no other spelling can mean anything else.
std::optional<Extensibility> extensibility_kind(const ConstExpr& e) {
  if (e.kind != ConstExpr::Kind::Name) return std::nullopt;
  // Only the last part is compared, so ExtensibilityKind::FINAL and a bare FINAL both match.
  const std::string& n = e.name.last();
  if (text::equals_ignoring_ascii_case(n, "FINAL")) return Extensibility::Final;
  if (text::equals_ignoring_ascii_case(n, "APPENDABLE")) return Extensibility::Appendable;
  if (text::equals_ignoring_ascii_case(n, "MUTABLE")) return Extensibility::Mutable;
  return std::nullopt;
}

}  // namespace

std::optional<Extensibility> declared_extensibility(const std::vector<Annotation>& annotations) {
  for (const Annotation& a : annotations) {
    const std::string& n = a.name.last();
    if (n == "final") return Extensibility::Final;
    if (n == "appendable") return Extensibility::Appendable;
    if (n == "mutable") return Extensibility::Mutable;
    // The long form the short ones stand for: @extensibility(KIND), or with
    // its one parameter named, @extensibility(value=KIND).
    if (n != "extensibility") continue;
    std::optional<Extensibility> kind;
    if (a.params == Annotation::Params::Single) {
      kind = extensibility_kind(a.single);
    } else if (a.params == Annotation::Params::Named) {
      // Every parameter keyed value is read, so if there are several, the last one wins.
      for (const auto& [key, value] : a.named)
        if (key == "value") kind = extensibility_kind(value);
    }
    // An @extensibility whose parameter names no known kind does not decide, and the loop goes on
    // to the next annotation.
    if (kind) return kind;
  }
  return std::nullopt;
}

std::string_view idl_key_scope(std::string_view key) {
  const std::size_t at = key.rfind("::");
  return at == std::string_view::npos ? std::string_view{} : key.substr(0, at);
}

std::optional<IdlInteger> idl_constant_value(const IdlDeclarations& d, std::string_view scope,
                                             const ScopedName& name, std::size_t& work) {
  // A name that finds no entry gives nothing, and so does a constant filed with no value, because
  // the entry's optional is returned as it stands.
  const auto* e = find_from_scope(d.constants, scope, name, work);
  return e == nullptr ? std::nullopt : e->second;
}

std::optional<IdlInteger> evaluate_idl_constant(const IdlDeclarations& d, std::string_view scope,
                                                const ConstExpr& e, std::size_t& work) {
  switch (e.kind) {
    case ConstExpr::Kind::IntLiteral:
    case ConstExpr::Kind::CharLiteral:
      // A literal whose value did not fit 64 bits gives nothing; any other literal is
      // non-negative, so 300 becomes {false, 300}.
      if (!e.fits_u64) return std::nullopt;
      return IdlInteger::of_unsigned(e.value);
    case ConstExpr::Kind::Name:
      // TRUE and FALSE count as 1 and 0 only when written bare; ::TRUE or m::TRUE is looked up as
      // a constant like any other name.
      if (!e.name.absolute && e.name.parts.size() == 1) {
        if (e.name.parts[0] == "TRUE") return IdlInteger::of_unsigned(1);
        if (e.name.parts[0] == "FALSE") return IdlInteger::of_unsigned(0);
      }
      return idl_constant_value(d, scope, e.name, work);
    case ConstExpr::Kind::Unary: {
      auto v = evaluate_idl_constant(d, scope, *e.operand, work);
      // A unary plus passes the value, or its absence, through unchanged. A minus negates it, and
      // negated gives nothing below -2^63, so -(2^63+1) fails.
      if (!v || e.op == '+') return v;
      return v->negated();
    }
    // Every other expression kind gives nothing.
    case ConstExpr::Kind::Other:
      break;
  }
  return std::nullopt;
}

namespace {

// The value a constant declaration gives its name: its expression's, when
// its type can hold it. An integer, character or boolean type must hold the
// value; a named type (a typedef, an enum) is taken as it comes; any other
// type has no integer value.
std::optional<IdlInteger> constant_of(const IdlDeclarations& d, std::string_view scope,
                                      const Definition& c, std::size_t& work) {
  // Only a type written as a name can give a value; a constant of any other TypeSpec kind is filed
  // with none.
  if (c.type.kind != TypeSpec::Kind::Named) return std::nullopt;
  std::optional<IdlInteger> v = evaluate_idl_constant(d, scope, c.value, work);
  // A qualified or absolute type name is taken as a user type, so its value is kept without a
  // range check.
  if (!v || c.type.name.absolute || c.type.name.parts.size() != 1) return v;
  const IdlTypeWord w = idl_type_word(c.type.name.parts[0]);
  // A single-part name that is not a type word is taken as a typedef or enum and kept as it comes;
  // the one exception is string, which has no integer value.
  if (!w.is_word) return c.type.name.parts[0] == "string" ? std::nullopt : v;
  // A type word that never resolves, or that names a primitive whose values are not whole numbers,
  // gives nothing.
  if (!w.primitive || !holds_whole_numbers(*w.primitive)) return std::nullopt;
  // The value must lie in the type's range: -1 given to an unsigned integer type fails here, and
  // the constant is filed with no value.
  return v->fits(*w.primitive) ? v : std::nullopt;
}

}  // namespace

bool struct_hashes_member_ids(const std::vector<Annotation>& annotations) {
  // Only the last part of the parameter's name is checked, so a qualified HASH counts the same as
  // a bare one.
  const auto names_hash = [](const ConstExpr& e) {
    return e.kind == ConstExpr::Kind::Name && e.name.last() == "HASH";
  };
  for (const Annotation& a : annotations) {
    if (a.name.last() != "autoid") continue;
    // A bare @autoid counts as hashing. An @autoid whose value is not HASH does not decide, and
    // the next annotation is tried.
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
  // Every put's growth and the lookup work of constant evaluation count toward the one cap; once
  // past it, too_large stays set.
  const auto grown = [&out](std::size_t bytes) {
    out.filed_bytes += bytes;
    if (out.filed_bytes > kMaxDeclarationBytes) out.too_large = true;
  };
  for (const Definition& d : definitions) {
    // This is checked before each definition and again in each recursive call, so filing stops
    // soon after the cap is passed rather than at the end of a large module.
    if (out.too_large) return;
    switch (d.kind) {
      case Definition::Kind::Module:
        // The module name is pushed for the nested call and popped after it, which is how scope
        // comes back as the caller gave it; a module opened twice files under the same prefix.
        scope.push_back(d.name);
        collect_idl_definitions(d.definitions, scope, out);
        scope.pop_back();
        break;
      case Definition::Kind::Struct: {
        // The three struct tables share one key; it is moved only into the last put, since put
        // takes its key by value and the first two calls copy it.
        std::string key = scoped_idl_name(scope, d.name);
        grown(out.struct_extensibility.put(key, declared_extensibility(d.annotations)));
        grown(out.hashed_ids.put(key, struct_hashes_member_ids(d.annotations)));
        // &d points into definitions, which is why definitions must outlive out.
        grown(out.structs.put(std::move(key), &d));
        break;
      }
      case Definition::Kind::Enum:
        grown(out.enums.put(scoped_idl_name(scope, d.name), &d));
        break;
      case Definition::Kind::Typedef:
        // A typedef with several declarators files the same Definition under each declarator's
        // name.
        for (const Declarator& decl : d.declarators) {
          if (out.too_large) return;
          grown(out.typedefs.put(scoped_idl_name(scope, decl.name), &d));
        }
        break;
      case Definition::Kind::Const: {
        // A constant sees only the constants declared before it, as IDL
        // requires, so that no chain of them can lead back to itself.
        std::string key = scoped_idl_name(scope, d.name);
        std::size_t work = 0;
        // The scope passed is the key's own, so a constant inside m::n resolves names from m::n
        // outward.
        std::optional<IdlInteger> value = constant_of(out, idl_key_scope(key), d, work);
        grown(work);
        // A constant with no value is still filed, so a later lookup finds this entry and gets
        // nothing instead of falling through to a suffix match.
        grown(out.constants.put(std::move(key), value));
        break;
      }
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

std::optional<IdlTypeDeclaration> find_idl_type(const IdlDeclarations& d, std::string_view scope,
                                                const ScopedName& name, std::size_t& work) {
  using Kind = IdlTypeDeclaration::Kind;
  const auto declared = [&d](std::string_view key) -> std::optional<IdlTypeDeclaration> {
    // At each key tried, an enum wins over a struct, and a struct over a typedef, when the same
    // key is in several tables.
    if (const auto* e = d.enums.exact(key)) return IdlTypeDeclaration{Kind::Enum, e};
    if (const auto* e = d.structs.exact(key)) return IdlTypeDeclaration{Kind::Struct, e};
    if (const auto* e = d.typedefs.exact(key)) return IdlTypeDeclaration{Kind::Typedef, e};
    return std::nullopt;
  };
  if (auto found = find_in_enclosing_modules(scope, name, work, declared)) return found;
  // No scope around the use declares the name, the top level included: the
  // one key in the whole text that ends in it.
  const std::string joined = name.joined();
  // The joined name's bytes count as work once for all three suffix searches.
  work += joined.size();
  // An enum wins here too: a name that is a unique suffix among enums is taken even when a struct
  // key also ends in it.
  if (const auto* e = find_idl_enum(d, joined)) return IdlTypeDeclaration{Kind::Enum, e};
  if (const auto* s = d.structs.by_suffix(joined)) return IdlTypeDeclaration{Kind::Struct, s};
  if (const auto* t = d.typedefs.by_suffix(joined)) return IdlTypeDeclaration{Kind::Typedef, t};
  return std::nullopt;
}

std::optional<ScopedName> idl_scoped_name_of(std::string_view text) {
  const auto is_ident_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  ScopedName name;
  // A leading "::" marks the name absolute, so lookups skip the enclosing modules.
  if (text.substr(0, 2) == "::") {
    name.absolute = true;
    text.remove_prefix(2);
  }
  while (true) {
    std::size_t n = 0;
    while (n < text.size() && is_ident_char(text[n])) ++n;
    // An empty part, as in "a::::b" or a trailing "::", fails the whole text, and so does a part
    // starting with a digit, as in "m::2x".
    if (n == 0 || (text[0] >= '0' && text[0] <= '9')) return std::nullopt;
    name.parts.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
    if (text.empty()) return name;
    // Anything but "::" after a part, such as a blank or a single ':', rejects the text.
    if (text.substr(0, 2) != "::") return std::nullopt;
    text.remove_prefix(2);
  }
}

}  // namespace dravon::decode::schema::idl
