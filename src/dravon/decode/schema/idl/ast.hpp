// The definitions the IDL grammar parser returns: just the parts of OMG IDL
// that the schema reader looks at (modules, structs, enums, typedefs,
// constants and the annotations on them). Everything else the grammar accepts is kept only as
// an `Other` definition so that it can be ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dravon::decode::schema::idl {

// A possibly scoped name as written: `a::b::C`, or `::a::C` (absolute).
struct ScopedName {
  bool absolute = false;
  std::vector<std::string> parts;

  // The components joined with "::", without a leading "::".
  std::string joined() const;
  const std::string& last() const { return parts.back(); }
};

// A constant expression. Only the forms the reader can give a value are
// kept: an integer literal (with its value when it fits 64 bits), a
// character literal (with its character code), a scoped name, and a unary
// '-' or '+' in front of one of these. Anything else (binary operators,
// parentheses, other literals) is `Other`.
struct ConstExpr {
  enum class Kind : std::uint8_t { IntLiteral, CharLiteral, Name, Unary, Other };
  Kind kind = Kind::Other;
  bool fits_u64 = false;  // IntLiteral; CharLiteral: the literal holds one character
  std::uint64_t value = 0;
  ScopedName name;                   // Name only
  char op = 0;                       // Unary: '-' or '+'
  std::unique_ptr<ConstExpr> operand;  // Unary only
};

struct Annotation {
  enum class Params : std::uint8_t { None, Single, Named };
  ScopedName name;
  Params params = Params::None;
  ConstExpr single;
  std::vector<std::pair<std::string, ConstExpr>> named;
  // The annotation's text as the parser read it, from the '@' on, each run
  // of blanks made one space; for messages only.
  std::string text;
};

struct TypeSpec {
  enum class Kind : std::uint8_t {
    Named,        // a type keyword ("long long", "double") or a scoped name
    String,       // string or string<N>
    WideString,   // wstring or wstring<N>
    Sequence,     // sequence<T> or sequence<T, N>
    Fixed,        // fixed<d, s>
    Map,          // map<K, V> or map<K, V, N>
    Constructed,  // a struct, union or enum declared in place (typedefs only)
  };
  Kind kind = Kind::Named;
  // Named: the keyword normalised to single blanks ("unsigned long") as one
  // component, or the scoped name's components.
  ScopedName name;
  std::unique_ptr<TypeSpec> element;  // Sequence; Map keeps its value type here
};

struct Declarator {
  std::string name;
  std::vector<ConstExpr> dims;  // empty for a simple declarator
  // Each dimension's text as the parser read it, each run of blanks made one
  // space; for messages only.
  std::vector<std::string> dim_texts;
};

struct Member {
  std::vector<Annotation> annotations;
  TypeSpec type;
  // The type's text as the parser read it, each run of blanks made one
  // space; for messages only.
  std::string type_text;
  std::vector<Declarator> declarators;
};

struct Definition {
  enum class Kind : std::uint8_t { Module, Struct, StructForward, Enum, Typedef, Const, Other };
  Kind kind = Kind::Other;
  std::vector<Annotation> annotations;
  std::string name;                      // Module, Struct, StructForward, Enum, Const
  std::vector<Definition> definitions;   // Module
  std::unique_ptr<ScopedName> base;      // Struct: its base type, if any
  std::vector<Member> members;           // Struct
  std::vector<std::string> enumerators;  // Enum
  TypeSpec type;                         // Typedef, Const
  ConstExpr value;                       // Const
  std::vector<Declarator> declarators;   // Typedef
};

}  // namespace dravon::decode::schema::idl
