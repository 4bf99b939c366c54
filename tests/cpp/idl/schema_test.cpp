#include <gtest/gtest.h>

#include "idl/idl_test_support.hpp"

namespace {

using namespace idl_test;
using dravon::log::Level;

// ---- entry point: failures, root lookup, text passes end to end ----

TEST(IdlSchema, FailureTexts) {
  struct Case {
    std::string_view text, name, error;
  };
  const Case cases[] = {
      {"\xff struct A {};", "A", "IDL schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"struct A {}; \xe2\x82", "A", "IDL schema not UTF-8: incomplete utf-8 byte sequence from index 13"},
      {"struct A { long x }; ", "A", "IDL parse error: line 1, column 19: expected ';', found '}'"},
      {"struct A {};\nstruct B { long 5x; };", "A",
       "IDL parse error: line 2, column 17: invalid number \"5x\""},
      {"#include \"a.idl\"\n#include \"b.idl\"\nstruct A {\n long x\n};", "A",
       "IDL parse error: line 5, column 1: expected ';', found '}'"},
      {"struct A { long x; };\n===\nIDL: p/B\n// b\nstruct B { long y; }\n", "A",
       "IDL parse error: line 5, column 21: expected ';', found the end of the text"},
      // The name the union rewrite gives a discriminator is none a text can write.
      {"union U switch (long) { case 1: long a; };\nstruct A { long $discriminator; U u; };", "A",
       "IDL parse error: line 2, column 17: unexpected character '$'"},
      {"struct A { $wstring w; };", "A", "IDL parse error: line 1, column 12: unexpected character '$'"},
      // Positions are those of the text as written, before any pass changed it.
      {"union U switch (long) { case 1: long a; }; ?", "A", "IDL parse error: line 1, column 44: unexpected character '?'"},
      {"struct A { long x; };", "pkg/msg/Missing", "IDL root type 'pkg::msg::Missing' not found"},
      {"struct A { long x; };", "", "IDL root type '' not found"},
      {"", "A", "IDL root type 'A' not found"},
      {"module a { struct P {}; }; module b { struct P {}; };", "P", "IDL root type 'P' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text, c.name), c.error) << c.text;
  auto r = dravon::decode::schema::idl::parse_idl_schema("struct A {", "A");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Decode error: IDL parse error: line 1, column 11: expected '}', found the end of the text");
}

TEST(IdlSchema, RootNameLookup) {
  const std::string text = "module pkg { module msg { struct Name { long x; }; }; };";
  for (std::string_view name : {"pkg/msg/Name", "  pkg/msg/Name\t", "Name", "msg/Name", "pkg::msg::Name"}) {
    MessageSchema s = read_ok(text, name);
    EXPECT_EQ(s.root_index, 0u);
    ASSERT_EQ(s.messages.size(), 1u) << name;
    EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"x"});
  }
  EXPECT_EQ(dravon::decode::schema::idl::ros_name_to_idl_name(" a/b/C "), "a::b::C");
}

TEST(IdlSchema, PreparedTextReachesTheParser) {
  // Comments, directives, "IDL:" sections, unions, @value, unsigned short and
  // bounded wide strings all in one text.
  const std::string sep(80, '=');
  const std::string text =
      "#include \"x.idl\"\r\n"
      "module m { // c\r\n"
      "  enum Color { @value(3) RED, GREEN };\r\n"
      "  struct Root { /* block\r\n comment */ unsigned\r\n short u; wstring<9> w;\r\n"
      "    @verbatim(language=\"comment\", text=\"a \\\" b\" \"second\")\r\n"
      "    sequence<wstring<4>, 2> ws; Color c; m::U un; };\r\n"
      "};\r\n" +
      sep + "\r\nIDL: m/U\r\nmodule m { union U switch (long) { case 1: long a; }; };\r\n";
  MessageSchema s = read_ok(text, "m/Root");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(field_names(s.root()), (std::vector<std::string>{"u", "w", "ws", "c", "un"}));
  EXPECT_EQ(field(s, 0, "u")->primitive, PrimitiveType::UInt16);
  EXPECT_EQ(field(s, 0, "w")->primitive, PrimitiveType::WString);
  EXPECT_EQ(field(s, 0, "w")->type_name, "wstring");
  EXPECT_EQ(field(s, 0, "ws")->type_name, "wstring[]");
  EXPECT_EQ(field(s, 0, "c")->labels, (std::vector<std::string>{"", "", "", "RED", "GREEN"}));
  EXPECT_TRUE(s.messages[1].is_union);
  EXPECT_EQ(field_names(s.messages[1]), (std::vector<std::string>{"$discriminator", "a"}));
}

// A type the text names is never taken for the wide string's stand-in, and
// wstring is a wide string wherever it stands, in a union's case too.
TEST(IdlSchema, WideStringStandInIsNoNameATextWrites) {
  MessageSchema s = read_ok(
      "typedef long __veskor_wstring;\n"
      "union U switch (long) { case 1: __veskor_wstring n; case 2: wstring<4> w; };\n"
      "struct S { __veskor_wstring a; U u; };",
      "S");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(field(s, 0, "a")->primitive, PrimitiveType::Int32);
  EXPECT_EQ(field(s, 1, "n")->primitive, PrimitiveType::Int32);
  EXPECT_EQ(field(s, 1, "w")->primitive, PrimitiveType::WString);
}

// ---- declaration tables and lookup ----

TEST(IdlDeclarations, ScopedLookup) {
  const std::string two = "module a { struct Point { long x; }; }; module b { struct Point { double y; }; };";
  EXPECT_EQ(field_names(read_ok(two, "a::Point").root()), std::vector<std::string>{"x"});
  EXPECT_EQ(field_names(read_ok(two, "b/Point").root()), std::vector<std::string>{"y"});
  EXPECT_EQ(field_names(read_ok(two + " struct Point { octet z; };", "Point").root()),
            std::vector<std::string>{"z"});
  const std::string nested = "module a { module b { struct S { long v; }; }; };";
  for (std::string_view n : {"S", "b::S", "a::b::S"})
    EXPECT_EQ(read_ok(nested, n).messages.size(), 1u) << n;
  // A partly scoped name must match whole trailing components.
  const std::string deep = "module a { module b { struct S { long ab; }; }; }; module c { module d { struct S { long cd; }; }; };";
  EXPECT_EQ(field_names(read_ok(deep, "b::S").root()), std::vector<std::string>{"ab"});
  EXPECT_EQ(field_names(read_ok(deep, "c/d/S").root()), std::vector<std::string>{"cd"});
  for (std::string_view n : {"S", "a::S", "x::S", "/b/S", "b/S/", "b::::S", "B::S"})
    EXPECT_EQ(read_error(deep, n), "IDL root type '" + dravon::decode::schema::idl::ros_name_to_idl_name(n) + "' not found") << n;
  // A module that opens again adds to the same names; a forward declaration
  // does not hide the definition; a second definition replaces the first.
  MessageSchema s = read_ok(
      "module a { struct S; }; module a { struct S { long old; }; }; module a { @final struct S { long v; }; };",
      "a/S");
  EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"v"});
  EXPECT_EQ(s.root().extensibility, Extensibility::Final);
}

// What a field of the root reads as: its type name, and for a nested message
// the names of that message's fields.
std::string read_as(const MessageSchema& s, const FieldDef& f) {
  if (f.field_kind != FieldKind::Message) return f.type_name;
  std::string out = f.type_name + " {";
  for (const std::string& n : field_names(s.messages.at(f.message_index))) out += " " + n;
  return out + " }";
}

TEST(IdlDeclarations, TypeNamesResolveFromTheModulesAroundTheirUse) {
  struct Case {
    std::string_view text, root;
    std::vector<std::string> fields;  // read_as of each field of the root
  };
  const std::string tops = "struct S { long top; }; typedef double T; enum K { A }; ";
  const Case cases[] = {
      // The module's own struct, typedef or struct of an enum's name, not the
      // top-level one of the same name found by its exact key.
      {"module m { struct S { short mine; }; struct Root { S s; }; };", "m::Root", {"S { mine }"}},
      {"module m { typedef short T; struct Root { T t; }; };", "m::Root", {"int16"}},
      {"module m { struct K { octet k; }; struct Root { K k; }; };", "m::Root", {"K { k }"}},
      // Each module around the use in turn, innermost first.
      {"module m { struct S { short mine; }; module n { module k { struct Root { S s; }; }; }; };", "m::n::k::Root",
       {"S { mine }"}},
      // A partly scoped name within the modules around it; "::" names from the top.
      {"module n { struct S { double far; }; }; module m { module n { struct S { short near; }; };"
       " struct Root { n::S a; ::n::S b; ::S c; sequence<S> d; }; };",
       "m::Root", {"n/S { near }", "n/S { far }", "S { top }", "S[] { top }"}},
      // A typedef's type is named from the typedef's module, wherever it is used.
      {"module m { struct S { short mine; }; typedef S Alias; typedef sequence<S> Many; };"
       " struct Root { m::Alias a; m::Many b; S c; };",
       "Root", {"S { mine }", "S[] { mine }", "S { top }"}},
      // A base's members are named from the base's module.
      {"module b { struct S { short mine; }; struct Base { S s; }; }; module m { struct Root : b::Base { S t; }; };",
       "m::Root", {"S { mine }", "S { top }"}},
      // The top level is the last module around a use inside a module, the
      // only one for a name written with "::", and the one of a use at top
      // level: its own declaration of the name wins over an enum, struct or
      // typedef whose key ends in it.
      {"module x { enum S { E0 }; }; module m { struct Root { S s; }; };", "m::Root", {"S { top }"}},
      {"module x { enum S { E0 }; }; struct Root { ::S s; };", "Root", {"S { top }"}},
      {"module x { enum S { E0 }; }; struct Root { S s; };", "Root", {"S { top }"}},
      {"module x { struct T { long q; }; enum S { E0 }; }; struct Root { T t; K k; };", "Root",
       {"float64", "uint32"}},
      {"module x { enum Q { E0 }; }; struct Q { long q; }; typedef Q S2; struct Root { S2 s; };", "Root",
       {"Q { q }"}},
      // A name that no scope around its use declares is looked for in the
      // whole text: an enum by the one key that ends in it, else a struct,
      // else a typedef, the same way.
      {"module a { struct Q { long q; }; }; module m { struct Root { S s; Q q; }; };", "m::Root",
       {"S { top }", "Q { q }"}},
      {"module a { struct S { long q; }; }; struct Root { S s; };", "Root", {"S { top }"}},
      {"module a { struct Q { long q; }; }; struct Root { Q q; };", "Root", {"Q { q }"}},
      {"module a { enum Q { E0 }; }; module b { struct Q { long q; }; }; struct Root { Q q; };", "Root",
       {"uint32"}},
  };
  for (const Case& c : cases) {
    const MessageSchema s = read_ok(tops + std::string(c.text), c.root);
    std::vector<std::string> got;
    for (const FieldDef& f : s.root().fields) got.push_back(read_as(s, f));
    EXPECT_EQ(got, c.fields) << c.text;
  }
  // A union's switch type, and so the values of its enumerator labels, is
  // named from the union's module too, also through a typedef.
  for (std::string_view sw : {"E", "TE", "m::E"}) {
    const MessageSchema s = read_ok(
        "enum E { X, Y }; typedef E TE; module m { enum E { @value(5) X, Y }; typedef E TE;"
        " union U switch (" + std::string(sw) + ") { case Y: long y; case X: octet x; }; struct Root { U u; }; };",
        "m::Root");
    ASSERT_EQ(s.messages.size(), 2u) << sw;
    EXPECT_EQ(s.messages[1].union_info, (UnionInfo{std::nullopt, {{6, 1}, {5, 2}}})) << sw;
    EXPECT_EQ(s.messages[1].fields.at(0).labels->size(), 7u) << sw;
  }
}

TEST(IdlDeclarations, ExtensibilityAndHashedIds) {
  struct Case {
    std::string_view annotations;
    Extensibility ext;
    bool hashed;  // with one member lacking an id
  };
  const Case cases[] = {
      {"", Extensibility::Appendable, false},
      {"@final @mutable", Extensibility::Final, false},
      {"@mutable", Extensibility::Mutable, false},
      {"@::dds::appendable", Extensibility::Appendable, false},
      // The long form means what the short ones do, for any parameter
      // spelling that names the kind; one naming none decides nothing.
      {"@extensibility(MUTABLE)", Extensibility::Mutable, false},
      {"@extensibility(FINAL)", Extensibility::Final, false},
      {"@extensibility( APPENDABLE ) @final", Extensibility::Appendable, false},
      {"@extensibility(value=FINAL)", Extensibility::Final, false},
      {"@extensibility(ExtensibilityKind::MUTABLE)", Extensibility::Mutable, false},
      {"@::dds::extensibility(::ExtensibilityKind::FINAL)", Extensibility::Final, false},
      {"@extensibility(mutable)", Extensibility::Mutable, false},
      {"@extensibility(Final)", Extensibility::Final, false},
      {"@extensibility @extensibility() @extensibility(OTHER) @extensibility(1) @mutable", Extensibility::Mutable,
       false},
      {"@extensibility(other=MUTABLE, value=FINAL)", Extensibility::Final, false},
      {"@final @extensibility(MUTABLE)", Extensibility::Final, false},
      {"@autoid", Extensibility::Appendable, true},
      {"@autoid()", Extensibility::Appendable, true},
      {"@autoid(HASH)", Extensibility::Appendable, true},
      {"@autoid(value=HASH) @mutable", Extensibility::Mutable, true},
      {"@autoid(x::HASH)", Extensibility::Appendable, true},
      {"@autoid(SEQUENTIAL)", Extensibility::Appendable, false},
      {"@autoid(SEQUENTIAL) @autoid(HASH)", Extensibility::Appendable, true},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.annotations) + " struct S { @id(1) long a; long b; };";
    MessageSchema s = read_ok(text, "S");
    EXPECT_EQ(s.root().extensibility, c.ext) << c.annotations;
    EXPECT_EQ(s.root().hashed_member_ids, c.hashed) << c.annotations;
  }
  // Every member with an id: no hashed ids.
  EXPECT_FALSE(read_ok("@autoid(HASH) struct S { @id(1) long a; @id(2) long b; };", "S").root().hashed_member_ids);
}

TEST(IdlDeclarations, UnusedDeclarationsAreIgnored) {
  MessageSchema s = read_ok(
      "const long N = 3 + (4 << 1);\n"
      "const string NAME = \"x\";\n"
      "exception Oops { string why; };\n"
      "interface I { void f(in long a) raises (Oops); attribute long b; };\n"
      "local interface J; abstract valuetype V { };\n"
      "bitset Bits { bitfield<3> a; bitfield<2, short> b; };\n"
      "bitmask Mask { A, B };\n"
      "native Handle;\n"
      "@annotation MyAnn { long v default 0; };\n"
      "@mutable struct S { Bits b; Mask m; Oops o; Handle h; long n; };",
      "S");
  EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"n"});
}

// ---- member type mapping ----

TEST(IdlTypeMapping, TypeWords) {
  struct Case {
    std::string_view type;
    std::optional<PrimitiveType> p;
  };
  const Case cases[] = {
      {"short", PrimitiveType::Int16},          {"int16", PrimitiveType::Int16},
      {"long", PrimitiveType::Int32},           {"int32", PrimitiveType::Int32},
      {"long long", PrimitiveType::Int64},      {"int64", PrimitiveType::Int64},
      {"unsigned short", PrimitiveType::UInt16}, {"wchar", PrimitiveType::UInt16},
      {"uint16", PrimitiveType::UInt16},        {"unsigned long", PrimitiveType::UInt32},
      {"uint32", PrimitiveType::UInt32},        {"unsigned long long", PrimitiveType::UInt64},
      {"uint64", PrimitiveType::UInt64},        {"float", PrimitiveType::Float32},
      {"double", PrimitiveType::Float64},       {"char", PrimitiveType::UInt8},
      {"octet", PrimitiveType::UInt8},          {"uint8", PrimitiveType::UInt8},
      {"boolean", PrimitiveType::Bool},         {"int8", PrimitiveType::Int8},
      {"string", PrimitiveType::String},        {"string<12>", PrimitiveType::String},
      {"wstring", PrimitiveType::WString},      {"wstring<3>", PrimitiveType::WString},
      {"long double", std::nullopt},            {"any", std::nullopt},
      {"fixed<5, 2>", std::nullopt},            {"map<string, long>", std::nullopt},
      {"::long_t", std::nullopt},               {"Object", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = "struct S { " + std::string(c.type) + " v; };";
    if (!c.p) {
      EXPECT_EQ(read_error(text, "S"), "IDL: cannot read member 'v' in 'S': its type '" + std::string(c.type) +
                                           "' does not resolve to one the decoder can read or step over");
      continue;
    }
    MessageSchema s = read_ok(text, "S");
    ASSERT_EQ(s.root().fields.size(), 1u) << c.type;
    const FieldDef& f = s.root().fields[0];
    EXPECT_EQ(f.field_kind, FieldKind::Primitive);
    EXPECT_EQ(f.primitive, *c.p) << c.type;
    EXPECT_EQ(f.type_name, primitive_name(*c.p)) << c.type;
    EXPECT_EQ(f.array_kind, ArrayKind::None);
    EXPECT_TRUE(f.dims.empty());
    EXPECT_FALSE(f.labels);
  }
}

struct ShapeCase {
  std::string_view decls;  // declarations before the struct
  std::string_view member;
  ArrayKind kind;
  std::uint64_t count;
  std::vector<ArrayDim> dims;
  std::string_view type_name;
};

TEST(IdlTypeMapping, ShapesOfDeclaratorsTypedefsAndSequences) {
  const auto F = ArrayDim::fixed;
  const auto U = ArrayDim::unbounded();
  const ShapeCase cases[] = {
      {"", "long m[2][3]", ArrayKind::Fixed, 6, {F(2), F(3)}, "int32[2][3]"},
      {"", "long m[0x10]", ArrayKind::Fixed, 16, {F(16)}, "int32[16]"},
      {"", "long m[010]", ArrayKind::Fixed, 8, {F(8)}, "int32[8]"},
      {"const long N = 3;", "long m[N]", ArrayKind::Fixed, 3, {F(3)}, "int32[3]"},
      {"", "sequence<long> m[4]", ArrayKind::Fixed, 4, {F(4), U}, "int32[4][]"},
      {"", "sequence<long, 5> m", ArrayKind::Sequence, 0, {U}, "int32[]"},
      // Bounds do not change what is written, so any expression will do.
      {"const long N = 2;", "sequence<long, N+1> m", ArrayKind::Sequence, 0, {U}, "int32[]"},
      {"", "sequence<long, Nope> m", ArrayKind::Sequence, 0, {U}, "int32[]"},
      {"const long N = 2;", "string<2*N> m", ArrayKind::None, 0, {}, "string"},
      {"", "sequence<string<(-1)>, 1 << 4> m", ArrayKind::Sequence, 0, {U}, "string[]"},
      {"", "sequence<sequence<long> > m", ArrayKind::Sequence, 0, {U, U}, "int32[][]"},
      {"", "sequence<sequence<long>> m", ArrayKind::Sequence, 0, {U, U}, "int32[][]"},
      {"", "sequence<string<8>, 3> m", ArrayKind::Sequence, 0, {U}, "string[]"},
      {"typedef long Meters;", "Meters m", ArrayKind::None, 0, {}, "int32"},
      {"typedef long Vec3[3];", "Vec3 m", ArrayKind::Fixed, 3, {F(3)}, "int32[3]"},
      {"typedef sequence<long> Seq;", "Seq m", ArrayKind::Sequence, 0, {U}, "int32[]"},
      {"const long N = 2; typedef long T[N];", "T m", ArrayKind::Fixed, 2, {F(2)}, "int32[2]"},
      {"typedef long A, B[3];", "A a", ArrayKind::None, 0, {}, "int32"},
      {"typedef long A, B[3];", "B b", ArrayKind::Fixed, 3, {F(3)}, "int32[3]"},
      // The first declarator of a name decides, also among many.
      {"typedef long B[2], B[3];", "B b", ArrayKind::Fixed, 2, {F(2)}, "int32[2]"},
      {"typedef long A0, A1, A2, A3, A4, A5, A6, A7, A8, B[2], B[3], C;", "B b", ArrayKind::Fixed,
       2, {F(2)}, "int32[2]"},
      {"typedef long A0, A1, A2, A3, A4, A5, A6, A7, A8, B[2], B[3], C;", "C c", ArrayKind::None, 0,
       {}, "int32"},
      // Typedef'd arrays multiply out through every level.
      {"typedef long Vec3[3]; typedef Vec3 Mat[2];", "Mat m", ArrayKind::Fixed, 6, {F(2), F(3)},
       "int32[2][3]"},
      {"typedef long Vec3[3];", "Vec3 m[2]", ArrayKind::Fixed, 6, {F(2), F(3)}, "int32[2][3]"},
      {"typedef long Vec3[3]; typedef Vec3 Mat[2];", "Mat m[4]", ArrayKind::Fixed, 24,
       {F(4), F(2), F(3)}, "int32[4][2][3]"},
      {"typedef long Vec3[3];", "sequence<Vec3> m", ArrayKind::Sequence, 3, {U, F(3)}, "int32[][3]"},
      {"typedef sequence<long> S; typedef S T[3];", "T m", ArrayKind::Fixed, 3, {F(3), U},
       "int32[3][]"},
      // Dimensions whose product passes 2^64 - 1 saturate.
      {"", "octet m[4294967296][4294967296]", ArrayKind::Fixed, UINT64_MAX,
       {F(4294967296), F(4294967296)}, "uint8[4294967296][4294967296]"},
      {"", "octet m[0]", ArrayKind::Fixed, 0, {F(0)}, "uint8[0]"},
  };
  for (const ShapeCase& c : cases) {
    const std::string text = std::string(c.decls) + " struct Root { " + std::string(c.member) + "; };";
    MessageSchema s = read_ok(text, "Root");
    ASSERT_EQ(s.root().fields.size(), 1u) << text;
    const FieldDef& f = s.root().fields[0];
    EXPECT_EQ(f.array_kind, c.kind) << text;
    if (c.kind == ArrayKind::Fixed) {
      EXPECT_EQ(f.array_count, c.count) << text;
    }
    EXPECT_EQ(f.dims, c.dims) << text;
    EXPECT_EQ(f.type_name, c.type_name) << text;
  }
}

// Integer constants give array dimensions their sizes wherever they are
// written: members and typedefs, scoped or not, through other constants. A
// dimension naming a constant without a usable value gives the member no
// length: it is refused, or left out of a mutable struct.
TEST(IdlTypeMapping, ConstantsAsDimensions) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> size;  // nothing: the member m has no size
  };
  const Case cases[] = {
      {"const long N = 3; struct Root { long m[N]; };", 3},
      {"const long N = 3; const long M = N; struct Root { long m[M]; };", 3},
      {"const long M = -2; const long N = -M; struct Root { long m[N]; };", 2},
      {"const long N = +4; struct Root { long m[N]; };", 4},
      {"module a { const long N = 2; }; struct Root { long m[a::N]; };", 2},
      {"module a { const long N = 2; }; struct Root { long m[::a::N]; };", 2},
      {"module a { const long N = 2; }; struct Root { long m[N]; };", 2},
      // The innermost enclosing module's constant first, also through typedefs.
      {"const long N = 9; module a { const long N = 2; struct Root { long m[N]; }; };", 2},
      {"module a { const long N = 2; module b { struct Root { long m[N]; }; }; };"
       " module c { const long N = 5; };", 2},
      {"module a { const long N = 2; typedef long T[N]; }; const long N = 7;"
       " struct Root { a::T m; };", 2},
      {"typedef long Count; const Count N = 6; struct Root { long m[N]; };", 6},
      {"const char C = 'A'; struct Root { octet m[C]; };", 65},
      {"const unsigned long long N = 0x10; struct Root { long m[N]; };", 16},
      {"const boolean B = TRUE; struct Root { long m[B]; };", 1},
      // Constants declared later than the text refers to them are still found.
      {"struct Root { long m[N]; }; const long N = 5;", 5},
      // No usable value.
      {"const long N = -1; struct Root { long m[N]; };", std::nullopt},
      {"const long N = 2 + 1; struct Root { long m[N]; };", std::nullopt},
      {"const octet N = 300; struct Root { long m[N]; };", std::nullopt},
      {"const long N = 2147483648; struct Root { long m[N]; };", std::nullopt},
      {"const long long N = 18446744073709551615; struct Root { long m[N]; };", std::nullopt},
      {"const unsigned long long N = 18446744073709551616; struct Root { long m[N]; };", std::nullopt},
      {"const double N = 3; struct Root { long m[N]; };", std::nullopt},
      {"const string N = \"abc\"; struct Root { long m[N]; };", std::nullopt},
      {"const long A = B; const long B = A; struct Root { long m[A]; long n[B]; };", std::nullopt},
      {"const long N = N; struct Root { long m[N]; };", std::nullopt},
      {"module a { const long N = 2; }; module b { const long N = 3; }; struct Root { long m[N]; };",
       std::nullopt},
      {"struct Root { long m[Nope]; };", std::nullopt},
  };
  for (const Case& c : cases) {
    if (!c.size) {
      const std::size_t from = c.text.find("m[") + 2;
      const std::string_view dim = c.text.substr(from, c.text.find(']', from) - from);
      EXPECT_EQ(read_error(c.text, "Root"),
                "IDL: cannot read member 'm' in 'Root': its array dimension '" + std::string(dim) +
                    "' does not give a size the decoder can read (an integer literal or constant, 0 or more)");
      std::string as_mutable(c.text);
      as_mutable.insert(as_mutable.find("struct Root"), "@mutable ");
      CapturedLog log;
      MessageSchema s = read_ok(as_mutable, "Root");
      EXPECT_EQ(field(s, 0, "m"), nullptr) << as_mutable;
      ASSERT_FALSE(log.records.empty()) << as_mutable;
      EXPECT_EQ(log.records[0].message, "IDL: skipping unresolved member 'm' in 'Root'");
      continue;
    }
    MessageSchema s = read_ok(c.text, "Root");
    ASSERT_FALSE(s.root().fields.empty()) << c.text;
    for (const FieldDef& f : s.root().fields) {
      EXPECT_EQ(f.array_kind, ArrayKind::Fixed) << c.text;
      EXPECT_EQ(f.array_count, *c.size) << c.text;
      EXPECT_EQ(f.dims, std::vector<ArrayDim>{ArrayDim::fixed(*c.size)}) << c.text;
    }
  }
  // A long chain of constants ends in its value, in time linear in the text.
  std::string chain = "const long C0 = 7;";
  for (int i = 1; i < 20000; ++i)
    chain += " const long C" + std::to_string(i) + " = C" + std::to_string(i - 1) + ";";
  MessageSchema s = read_ok(chain + " struct Root { long m[C19999]; };", "Root");
  EXPECT_EQ(s.root().fields.at(0).array_count, 7u);
}

TEST(IdlTypeMapping, EnumsAndTheirLabels) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string>> labels;
  };
  const Case cases[] = {
      {"enum Color { RED, GREEN };", std::vector<std::string>{"RED", "GREEN"}},
      {"enum Color { RED, @value(10) GREEN };",
       std::vector<std::string>{"RED", "", "", "", "", "", "", "", "", "", "GREEN"}},
      {"enum Color { @value(65537) RED };", std::nullopt},
  };
  for (const Case& c : cases) {
    MessageSchema s = read_ok(std::string(c.text) + " struct S { Color c; };", "S");
    ASSERT_EQ(s.root().fields.size(), 1u);
    const FieldDef& f = s.root().fields[0];
    EXPECT_EQ(f.primitive, PrimitiveType::UInt32);
    EXPECT_EQ(f.type_name, "uint32");
    EXPECT_EQ(f.labels, c.labels) << c.text;
  }
  // Each enum keeps its own labels, whatever other enum has its name.
  MessageSchema two = read_ok(
      "module a { enum Color { @value(1) RED }; }; module b { enum Color { @value(2) RED }; };"
      " struct S { a::Color x; b::Color y; };",
      "S");
  EXPECT_EQ(field(two, 0, "x")->labels, (std::vector<std::string>{"", "RED"}));
  EXPECT_EQ(field(two, 0, "y")->labels, (std::vector<std::string>{"", "", "RED"}));
  // Where no scope around the use declares the name, an enum found by its
  // suffix wins over a struct found by its suffix; the top level's own
  // struct of the name wins over both.
  MessageSchema s =
      read_ok("module a { enum Kind { A }; }; module b { struct Kind { long x; }; }; struct S { Kind k; };", "S");
  EXPECT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.root().fields.at(0).primitive, PrimitiveType::UInt32);
  MessageSchema top = read_ok("module a { enum Kind { A }; }; struct Kind { long x; }; struct S { Kind k; };", "S");
  EXPECT_EQ(top.messages.size(), 2u);
  EXPECT_EQ(top.root().fields.at(0).field_kind, FieldKind::Message);
}

TEST(IdlTypeMapping, EnumeratorValuesNamingConstants) {
  // A value naming an integer constant reads as the constant's value, the
  // constant named from the enum's module; so does "@" apart from "value".
  struct Case {
    std::string_view value;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> four{"", "A", "", "", "B"};
  const Case cases[] = {
      {"@value(K)", four}, {"@value(m::K)", four}, {"@value(::TOP)", four}, {"@value(TOP)", four},
      {"@value(C)", four}, {"@ value(4)", four}, {"@\n value ( K )", four}, {"@value(ZERO)", {"B", "A"}},
  };
  for (const Case& c : cases) {
    const MessageSchema s = read_ok(
        "const long K = 9; const long TOP = 4; module m { const long K = 4; const char C = '\x04';"
        " const short ZERO = 0; enum E { @value(1) A, " + std::string(c.value) + " B }; struct Root { E e; }; };",
        "m::Root");
    EXPECT_EQ(s.root().fields.at(0).labels, c.labels) << c.value;
  }
  // Any other value refuses the schema where the enum is used: as a member's
  // type (also in a mutable struct, also through a typedef) or a switch type.
  const std::string decls =
      "const long NEG = -4; const double HALF = 0.5; "
      "enum E { @value(1) A, @value(VALUE) B, C }; typedef E TE; @mutable union U switch (E) { case A: long a; };";
  for (std::string_view value : {"2+2", "?4", "-1", "NEG", "HALF", "MISSING", "'a'", "1_000", "0x",
                                 "18446744073709551616"}) {
    std::string text = decls;
    text.replace(text.find("VALUE"), 5, value);
    const std::string why = "IDL: cannot read enumerator 'B' in 'E': its annotation '@value(" + std::string(value) +
                            ")' does not give a value the decoder can read (an integer literal or constant, 0 or "
                            "more)";
    for (std::string_view root : {"struct S { long a; E e; };", "@mutable struct S { E e; long b; };",
                                  "struct S { TE e; };", "struct S { U u; };", "struct S { sequence<E> e; };"}) {
      CapturedLog log;
      EXPECT_EQ(read_error(text + " " + std::string(root), "S"), why) << root;
      EXPECT_TRUE(log.records.empty()) << root;
    }
    // An enum that no member uses refuses nothing.
    EXPECT_EQ(read_ok(text + " struct S { long a; };", "S").root().fields.size(), 1u) << value;
  }
  // The enumerator after 2^64 - 1 has no value to count on to.
  EXPECT_EQ(read_error("enum E { @value(18446744073709551615) A, B }; struct S { E e; };", "S"),
            "IDL: cannot read enumerator 'B' in 'E': its value, one past the value of the enumerator before it, "
            "passes 2^64 - 1");
  EXPECT_FALSE(
      read_ok("enum E { @value(18446744073709551615) A }; struct S { E e; };", "S").root().fields.at(0).labels);
}

TEST(IdlTypeMapping, EnumeratorValuesAreIdlIntegerLiterals) {
  // A leading 0 makes a value octal and 0x hexadecimal, as in constants:
  // RED is 100, GREEN 104 and BLUE counts on to 105, for the labels and for
  // the case labels that name them alike.
  std::vector<std::string> labels(106);
  labels[100] = "RED";
  labels[104] = "GREEN";
  labels[105] = "BLUE";
  for (std::string_view value : {"0150", "+0150", "0x68", "0X68", "104", "OCT", "HEX", "K"}) {
    const std::string text = "const long OCT = 0150; const unsigned short HEX = 0x68; const long K = OCT;"
                             " enum E { @value(0144) RED, @value(" + std::string(value) + ") GREEN, BLUE };"
                             " union U switch (E) { case GREEN: long g; case BLUE: short b; case RED: octet r; };"
                             " struct S { E e; U u; };";
    const MessageSchema s = read_ok(text, "S");
    EXPECT_EQ(s.root().fields.at(0).labels, labels) << value;
    ASSERT_TRUE(s.messages.at(1).union_info) << value;
    EXPECT_EQ(s.messages[1].union_info->cases,
              (std::vector<std::pair<std::int64_t, std::uint64_t>>{{104, 1}, {105, 2}, {100, 3}}))
        << value;
  }
  // A digit that is not octal after a leading 0 gives no value.
  EXPECT_EQ(read_error("enum E { @value(09) A }; struct S { E e; };", "S"),
            "IDL: cannot read enumerator 'A' in 'E': its annotation '@value(09)' does not give a value the decoder "
            "can read (an integer literal or constant, 0 or more)");
}

TEST(IdlTypeMapping, NestedStructsAndOrder) {
  MessageSchema s = read_ok(
      "module pkg { struct Inner { long v; }; struct Other { Inner i; }; };\n"
      "module pkg { struct Outer { pkg::Inner a; ::pkg::Inner b; Inner c; Other o; sequence<Outer> self; }; };",
      "pkg/Outer");
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(field(s, 0, "a")->type_name, "pkg/Inner");
  EXPECT_EQ(field(s, 0, "b")->type_name, "pkg/Inner");
  EXPECT_EQ(field(s, 0, "c")->type_name, "Inner");
  for (auto n : {"a", "b", "c"}) {
    EXPECT_EQ(field(s, 0, n)->field_kind, FieldKind::Message);
    EXPECT_EQ(field(s, 0, n)->message_index, 1u);
  }
  EXPECT_EQ(field(s, 0, "o")->message_index, 2u);
  EXPECT_EQ(field(s, 2, "i")->message_index, 1u);
  EXPECT_EQ(field(s, 0, "self")->message_index, 0u);
  EXPECT_EQ(field(s, 0, "self")->type_name, "Outer[]");
}

TEST(IdlTypeMapping, StructReachedThroughATypedefMayUseItAgain) {
  // Root -> NodeSeq -> Node -> NodeSeq: the second use ends at Node's own
  // message, it is no typedef cycle.
  const std::string_view texts[] = {
      "struct Node; typedef sequence<Node> NodeSeq; struct Node { NodeSeq kids; long v; };"
      " struct Root { NodeSeq nodes; };",
      "struct Node; typedef Node Alias; struct Node { sequence<Alias> kids; long v; };"
      " struct Root { Alias nodes[2]; };",
  };
  for (std::string_view text : texts) {
    CapturedLog log;
    MessageSchema s = read_ok(text, "Root");
    ASSERT_EQ(s.messages.size(), 2u) << text;
    EXPECT_EQ(field(s, 0, "nodes")->message_index, 1u) << text;
    EXPECT_EQ(field_names(s.messages[1]), (std::vector<std::string>{"kids", "v"})) << text;
    EXPECT_EQ(field(s, 1, "kids")->message_index, 1u) << text;
    EXPECT_EQ(field(s, 1, "kids")->type_name, "Node[]") << text;
    EXPECT_TRUE(log.records.empty()) << text;
  }
}

TEST(IdlTypeMapping, TypedefOfInlineDeclarationIsUnresolved) {
  MessageSchema s = read_ok("typedef struct In { long a; } T; @mutable struct S { T t; long k; };", "S");
  EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"k"});
  EXPECT_EQ(read_error("typedef struct In { long a; } T; struct S { T t; long k; };", "S"),
            "IDL: cannot read member 't' in 'S': its type 'T' does not resolve to one the decoder can read or "
            "step over");
}

// ---- struct resolution ----

TEST(IdlStructResolution, MemberIdsAndOptional) {
  MessageSchema s = read_ok(
      "const long K = 6;\n"
      "struct S {\n"
      "  @id(5) long a;\n"
      "  @id(0x10) @optional long b;\n"
      "  @id(4294967301) long c;\n"
      "  @id(N) @id(7) long d;\n"
      "  @id @id(8) long e;\n"
      "  @id(value=3) long f;\n"
      "  @optional(FALSE) @key long g, h[2];\n"
      "  @id(K) long i;\n"
      "  @id(-K) long j;\n"
      "  @id(1+1) @hashid long k;\n"
      "};",
      "S");
  struct Want {
    std::string_view name;
    std::optional<std::uint32_t> id;
    bool optional;
  };
  // Read by position, a member whose id gives no value has none.
  const Want wants[] = {{"a", 5, false},  {"b", 16, true},           {"c", 5, false},
                        {"d", std::nullopt, false}, {"e", 8, false}, {"f", 3, false},
                        {"g", std::nullopt, true},  {"h", std::nullopt, true}, {"i", 6, false},
                        {"j", std::nullopt, false}, {"k", std::nullopt, false}};
  for (const Want& w : wants) {
    const FieldDef* f = field(s, 0, w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->member_id, w.id) << w.name;
    EXPECT_EQ(f->optional, w.optional) << w.name;
    EXPECT_FALSE(f->description);
  }
}

TEST(IdlStructResolution, UnresolvedMembersOfMutableStructsAreSkippedWithAWarning) {
  CapturedLog log;
  MessageSchema s = read_ok(
      "module m { @mutable struct In { Nope x; long ok; }; @mutable struct S { In i; any a, b; }; };", "m/S");
  EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"i"});
  EXPECT_EQ(field_names(s.messages.at(1)), std::vector<std::string>{"ok"});
  std::vector<std::string> warnings;
  for (const auto& r : log.records) {
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_EQ(r.target, "dravon::decode::schema::idl");
    warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "IDL: skipping unresolved member 'x' in 'In'",
                          "IDL: skipping unresolved member 'a' in 'm::S'",
                          "IDL: skipping unresolved member 'b' in 'm::S'",
                      }));
}

// Members follow one another by position in every struct but a mutable one,
// so a member whose type does not resolve leaves the next at an unknown
// place: the schema is refused, naming the member, its struct and its type.
TEST(IdlStructResolution, UnresolvedMembersRefuseStructsReadByPosition) {
  struct Case {
    std::string_view text;
    std::string_view member, in, type;
  };
  const Case cases[] = {
      {"@final struct S { map<long, long> m; long t; };", "m", "S", "map<long, long>"},
      {"struct S { long a; unknown_t b; long c; };", "b", "S", "unknown_t"},
      {"@appendable struct S { sequence<Nope, 3> s; };", "s", "S", "sequence<Nope, 3>"},
      {"struct S { sequence<sequence<fixed<4, 2> > > s; };", "s", "S", "sequence<sequence<fixed<4, 2> > >"},
      {"typedef map<long, long> M; struct S { M m; };", "m", "S", "M"},
      {"typedef Nope T[3]; struct S { long a, b; T t; };", "t", "S", "T"},
      // A typedef whose dimension gives no size does not resolve either.
      {"typedef long T[2+1]; struct S { T t; long k; };", "t", "S", "T"},
      {"const long N = -1; typedef long T[4][N]; struct S { sequence<T> t; };", "t", "S", "sequence<T>"},
      {"bitmask Mask { A, B }; struct S { Mask m; };", "m", "S", "Mask"},
      {"struct S { map < wstring ,\n /* key */ long > m; };", "m", "S", "map < wstring , long >"},
      {"struct S { long ok; any x, y; };", "x", "S", "any"},
      // Union members are read by position too, the discriminator first.
      {"union U switch (long) { case 1: Nope a; default: long b; }; struct S { U u; };", "a", "U", "Nope"},
      {"@final union U switch (Nope) { case 1: long a; }; struct S { U u; };", "$discriminator", "U", "Nope"},
      {"@extensibility(APPENDABLE) union U switch (long) { case 1: map<long, long> a; }; struct S { U u; };",
       "a", "U", "map<long, long>"},
      // A positional struct inside a mutable one is still read by position.
      {"module m { struct In { Nope x; long y; }; @mutable struct S { m::In i; }; };", "x", "m::In", "Nope"},
  };
  for (const Case& c : cases)
    expect_member_refused(c.text, c.member, c.in, "type", c.type,
                          "does not resolve to one the decoder can read or step over");
}

// An array dimension that gives no size (an expression, a name of no integer
// constant, a negative or too large value) leaves the member's length
// unknown, and a case label without a value leaves its member unselectable:
// a union would be read as its discriminator alone. Read by position, the
// schema is refused, naming the member, its struct or union and the text as
// written.
TEST(IdlStructResolution, UnsizedDimensionsAndUnvaluedLabelsRefusePositionalReads) {
  struct Case {
    std::string_view text;
    std::string_view member, in, what, written;
  };
  const std::string_view dim = "array dimension", label = "case label";
  const Case cases[] = {
      {"struct S { long m[2+1]; long k; };", "m", "S", dim, "2+1"},
      {"const long N = 2; @final struct S { long m[2][N *\n 2]; };", "m", "S", dim, "N * 2"},
      {"struct S { long ok[1], m[-3]; };", "m", "S", dim, "-3"},
      {"struct S { long m[(3)]; };", "m", "S", dim, "(3)"},
      {"struct S { octet m[18446744073709551616]; };", "m", "S", dim, "18446744073709551616"},
      {"struct S { long m[Nope]; };", "m", "S", dim, "Nope"},
      {"enum E { A, B }; struct S { long m[B]; };", "m", "S", dim, "B"},
      {"union U switch (long) { case 1: long a[1+1]; }; struct S { U u; };", "a", "U", dim, "1+1"},
      {"module m { struct In { long x[2+1]; }; @mutable struct S { m::In i; }; };", "x", "m::In", dim, "2+1"},
      {"union U switch (long) { case 1+1: long a; case 3: long b; }; struct S { U u; };", "a", "U", label,
       "1+1"},
      {"@final union U switch (long) { case 1: long a; case Nope: long b; }; struct S { U u; };", "b", "U",
       label, "Nope"},
      {"const long N = 2 + 1; @appendable union U switch (long) { case N: long a; }; struct S { U u; };", "a",
       "U", label, "N"},
      {"enum E { A, B }; @extensibility(FINAL) union U switch (E) { case A: long a; case C: long c; };"
       " struct S { U u; };",
       "c", "U", label, "C"},
      {"union U switch (char) { case 'ab': long a; }; struct S { U u; };", "a", "U", label, "'ab'"},
      // Not a number (9 is no octal digit), unlike one too large for any
      // discriminator, which selects nothing.
      {"union U switch (long) { case 09: long a; }; struct S { U u; };", "a", "U", label, "09"},
      {"union U switch (long) { case (2): long a; default: long d; }; struct S { U u; };", "a", "U", label,
       "(2)"},
      {"module m { union U switch (long) { case - X: long a; }; }; @mutable struct S { m::U u; };", "a", "m::U",
       label, "- X"},
  };
  for (const Case& c : cases) {
    const std::string_view why = std::string_view(c.what) == dim
                                     ? "does not give a size the decoder can read (an integer literal or "
                                       "constant, 0 or more)"
                                     : "does not give a value the decoder can read (a number, character, "
                                       "boolean, enumerator or integer constant)";
    expect_member_refused(c.text, c.member, c.in, c.what, c.written, why);
  }
}

// A member left out of a mutable struct does not move the member ids of those
// after it: they keep the ids the writer counts on from the one left out, or
// from an @id naming a constant.
TEST(IdlStructResolution, SkippedMutableMembersKeepLaterIds) {
  struct Want {
    std::string_view name;
    std::optional<std::uint32_t> id;
  };
  struct Case {
    std::string_view text;
    std::vector<Want> fields;
  };
  const Case cases[] = {
      {"@mutable struct S { long a; Nope b; long c; @id(7) long d; long e, f; };",
       {{"a", std::nullopt}, {"c", 2}, {"d", 7}, {"e", 8}, {"f", 9}}},
      {"@mutable struct S { @id(3) Nope a; long c; };", {{"c", 4}}},
      {"@mutable struct S { long a; long b; };", {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"@mutable struct B { long a; Nope b; }; struct S : B { long c; };", {{"a", std::nullopt}, {"c", 2}}},
      // Hashed ids do not count on.
      {"@autoid(HASH) @mutable struct S { long a; Nope b; long c; };", {{"a", std::nullopt}, {"c", std::nullopt}}},
      {"@mutable union S switch (Nope) { case 1: long a; case 2: long b; };", {{"a", 1}, {"b", 2}}},
      // So is one whose dimension gives no size.
      {"@mutable struct S { long a; long b[2+1], c; long d[N]; long e; };",
       {{"a", std::nullopt}, {"c", 2}, {"e", 4}}},
      {"@mutable union S switch (long) { case 1: long a[-1]; case 2: long b; };",
       {{"$discriminator", std::nullopt}, {"b", 2}}},
      // An @id names a constant as an array dimension does, seen from the
      // struct's module first.
      {"const long B = 2; @mutable struct S { long a; @id(B) long b; long c; };",
       {{"a", std::nullopt}, {"b", 2}, {"c", std::nullopt}}},
      {"const long K = 4; module m { const long K = 9; @mutable struct S { @id(K) long a; @id(::K) long b;"
       " @id(value=K) long c; @id('a') long d; @id(+K) long e; }; };",
       {{"a", 9}, {"b", 4}, {"c", 9}, {"d", 97}, {"e", 9}}},
      {"const long X = 7; @mutable struct S { long a; Nope b; @id(X) long c; long d; };",
       {{"a", std::nullopt}, {"c", 7}, {"d", 8}}},
      {"const long X = 7; @mutable union S switch (long) { case 1: @id(X) long a; case 2: long b; };",
       {{"$discriminator", std::nullopt}, {"a", 7}, {"b", std::nullopt}}},
  };
  for (const Case& c : cases) {
    MessageSchema s = read_ok(c.text, "S");
    ASSERT_EQ(s.root().fields.size(), c.fields.size()) << c.text;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(s.root().fields[i].name, c.fields[i].name) << c.text;
      EXPECT_EQ(s.root().fields[i].member_id, c.fields[i].id) << c.text << " " << c.fields[i].name;
    }
  }
}

// A mutable member whose id is not known could not be told from the others,
// nor could the members after it, whose ids count on from it: the schema is
// refused, naming the member, its struct and the annotation as written.
TEST(IdlStructResolution, UnknownMutableMemberIdsRefuseTheSchema) {
  struct Case {
    std::string_view text;
    std::string_view member, in, annotation;
  };
  const Case cases[] = {
      {"@mutable struct S { long a; @id(1+1) long b; };", "b", "S", "@id(1+1)"},
      {"@mutable struct S { @id(Nope) long a, b; };", "a", "S", "@id(Nope)"},
      {"const long N = -1; @mutable struct S { @id(N) long a; };", "a", "S", "@id(N)"},
      {"@mutable struct S { @id(N) @id(7) long a; };", "a", "S", "@id(N)"},
      {"@mutable struct S { @id(value=1+1) long a; };", "a", "S", "@id(value=1+1)"},
      {"@mutable struct S { @id(key=3) long a; };", "a", "S", "@id(key=3)"},
      // Also when the member's type does not resolve: the ids after it count on from its id.
      {"@mutable struct S { @id( 1 +\n 1 ) Nope a; long b; };", "a", "S", "@id( 1 + 1 )"},
      {"@mutable union S switch (long) { case 1: @id(Q) long a; };", "a", "S", "@id(Q)"},
      {"@mutable struct In { @id(1+1) long x; }; @final struct S { In i; };", "x", "In", "@id(1+1)"},
      {"@mutable struct B { @id(Z) long a; }; struct S : B { long c; };", "a", "S", "@id(Z)"},
      {"@mutable struct S { long a; @hashid long b; };", "b", "S", "@hashid"},
      {"@mutable struct S { @id(3) @hashid long a; };", "a", "S", "@hashid"},
  };
  for (const Case& c : cases) {
    const std::string_view why = c.annotation.starts_with("@hashid")
                                     ? "asks for a hashed member id, which the decoder does not compute"
                                     : "does not give a member id the decoder can read (an integer literal or "
                                       "constant, 0 or more)";
    expect_member_refused(c.text, c.member, c.in, "annotation", c.annotation, why);
  }
}

// Writers serialize a derived struct's inherited members first, the
// outermost base's before the nearer ones'.
TEST(IdlStructResolution, BaseMembersComeFirst) {
  struct Case {
    std::string_view text;
    std::vector<std::string> fields;
    Extensibility extensibility;
  };
  const Case cases[] = {
      {"struct B { long x; }; struct D : B { long y; };", {"x", "y"}, Extensibility::Appendable},
      {"struct A { long a; }; struct B : A { long b, c; }; struct D : B { long d; };",
       {"a", "b", "c", "d"}, Extensibility::Appendable},
      {"struct A { long a; }; struct D : ::A { };", {"a"}, Extensibility::Appendable},
      // The base named from the derived struct's module first.
      {"module m { struct B { long x; }; struct D : B { long y; }; }; module n { struct B { long z; }; };",
       {"x", "y"}, Extensibility::Appendable},
      // Without an extensibility of its own the derived struct has its bases'.
      {"@mutable struct A { long a; }; struct B : A { }; struct D : B { long y; };", {"a", "y"},
       Extensibility::Mutable},
      {"@final struct B { long x; }; @appendable struct D : B { long y; };", {"x", "y"},
       Extensibility::Appendable},
  };
  for (const Case& c : cases) {
    MessageSchema s = read_ok(c.text, "D");
    EXPECT_EQ(field_names(s.root()), c.fields) << c.text;
    EXPECT_EQ(s.root().extensibility, c.extensibility) << c.text;
  }
  // Base members keep their ids and count as the base declared them.
  MessageSchema s = read_ok(
      "@autoid(HASH) struct B { long x; }; struct D : B { @id(1) long y; };"
      " struct E : D { }; @autoid(HASH) struct F : D { @id(2) long z; };",
      "D");
  EXPECT_TRUE(s.root().hashed_member_ids);
  EXPECT_EQ(field(s, 0, "y")->member_id, 1u);
  EXPECT_FALSE(read_ok("struct B { @id(4) long x; }; @autoid(HASH) struct D : B { @id(1) long y; };", "D")
                   .root()
                   .hashed_member_ids);
  // A base used as a member type too is its own message.
  MessageSchema both = read_ok("struct B { long x; }; struct D : B { B inner; };", "D");
  ASSERT_EQ(both.messages.size(), 2u);
  EXPECT_EQ(field_names(both.root()), (std::vector<std::string>{"x", "inner"}));
  EXPECT_EQ(field_names(both.messages[1]), std::vector<std::string>{"x"});
}

// A struct whose bases do not resolve to structs, lead back to it or nest
// deeper than the resolution bound cannot be read: as a member it is
// unresolved (skipped with a warning in a mutable struct, refused in any
// other), as the root it is not found.
TEST(IdlStructResolution, BrokenBasesAreRefused) {
  std::string deep = "struct L0 { long v; };";
  for (int i = 1; i <= 401; ++i)
    deep += " struct L" + std::to_string(i) + " : L" + std::to_string(i - 1) + " { };";
  const std::string_view broken[] = {
      "struct A : B { long a; }; struct B : A { long b; };",
      "struct A : A { long a; };",
      "struct A : Nope { long a; };",
      "union B switch (long) { case 1: long x; }; struct A : B { long a; };",
      "typedef long T; struct A : T { long a; };",
  };
  for (std::string_view text : broken) {
    EXPECT_EQ(read_error(text, "A"), "IDL root type 'A' not found") << text;
    CapturedLog log;
    MessageSchema s = read_ok(std::string(text) + " @mutable struct S { A a1; A a2; long z; };", "S");
    EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"z"}) << text;
    ASSERT_EQ(log.records.size(), 2u) << text;
    EXPECT_EQ(log.records[0].message, "IDL: skipping unresolved member 'a1' in 'S'");
    EXPECT_EQ(read_error(std::string(text) + " struct S { A a1; A a2; long z; };", "S"),
              "IDL: cannot read member 'a1' in 'S': its type 'A' does not resolve to one the decoder can read "
              "or step over")
        << text;
  }
  // 400 bases are read, 401 are not.
  MessageSchema s = read_ok(deep, "L400");
  EXPECT_EQ(field_names(s.root()), std::vector<std::string>{"v"});
  EXPECT_EQ(read_error(deep, "L401"), "IDL root type 'L401' not found");
}

// Two members of one name made two columns of that name, both filled from
// the first member. A struct is refused when one of its members repeats the
// name of a member before it, its bases' members counted (they come first),
// and so is a union whose case members do; the struct named is the one that
// declares the later member. A union's discriminator has no name to clash
// with, and names that differ in case read as two.
TEST(IdlStructResolution, RefusesMemberNamesDeclaredTwice) {
  constexpr std::string_view kBefore = "a member before it has the same name";
  struct Case {
    std::string_view text, root, member, in, why;
  };
  const Case cases[] = {
      {"struct T { int32 a; uint32 a; };", "T", "a", "T", kBefore},
      {"@final struct T { long a, b, a; };", "T", "a", "T", kBefore},
      {"struct T { long z; long a; long z; long a; };", "T", "z", "T", kBefore},
      {"struct B { int32 a; }; struct T : B { uint32 a; };", "T", "a", "T",
       "its base 'B' has a member of the same name"},
      {"module m { struct A { long a; }; struct B : A { long b; }; }; @mutable struct T : m::B { long b; long a; };",
       "T", "b", "T", "its base 'm::B' has a member of the same name"},
      {"struct B { long x; short x; }; struct T : B { long y; };", "T", "x", "B", kBefore},
      // Left out or not, a mutable struct's member has its name.
      {"@mutable struct T { Nope a; long a; };", "T", "a", "T", kBefore},
      {"struct In { long k; long k; }; struct S { long a; In i; };", "S", "k", "In", kBefore},
      {"union U switch (long) { case 1: long a; case 2: unsigned long a; }; struct S { U u; };", "S", "a", "U",
       kBefore},
      {"@mutable union U switch (short) { case 1: case 2: long a; default: long a; }; struct S { U u; };", "S", "a",
       "U", kBefore},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_error(c.text, c.root), "IDL: cannot read member '" + std::string(c.member) + "' in '" +
                                              std::string(c.in) + "': " + std::string(c.why))
        << c.text;
  struct Kept {
    std::string_view text, root;
    std::vector<std::string> fields;
  };
  const Kept kept[] = {
      {"struct T { long a; long A; };", "T", {"a", "A"}},
      {"struct In { long a; }; struct B { long b; }; struct T : B { long a; In b2; };", "T", {"b", "a", "b2"}},
      {"union U switch (long) { case 1: long d; case 2: long discriminator; };", "U",
       {"$discriminator", "d", "discriminator"}},
  };
  for (const Kept& k : kept) EXPECT_EQ(field_names(read_ok(k.text, k.root).root()), k.fields) << k.text;
}

// ---- unions ----

TEST(IdlUnions, CaseTables) {
  struct Case {
    std::string_view text;
    std::vector<std::string> fields;
    std::optional<UnionInfo> info;
  };
  const Case cases[] = {
      {"union U switch (long) { case 1: long a; default: double b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{2, {{1, 1}}}},
      // A label without a value is dropped from a mutable union, whose members
      // are found by their ids (one read by position is refused).
      {"@mutable union U switch (long) { case -0x10: case - 3: case 0b11: case +7: case 010: case -017: case 09:"
       " long a; case 'c': case N: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{-16, 1}, {-3, 1}, {3, 1}, {7, 1}, {8, 1}, {-15, 1}, {'c', 2}}}},
      {"union U switch (boolean) { case TRUE: long a; case FALSE: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{1, 1}, {0, 2}}}},
      {"enum E { @value(10) A, @value(20) B }; union U switch (E) { case E::B: long b; case A: long a; };",
       {"$discriminator", "b", "a"},
       UnionInfo{std::nullopt, {{20, 1}, {10, 2}}}},
      {"module m { enum E { A, B }; }; @mutable union U switch (m::E) { case m::E::B: long b; case A: long a; case C: long c; };",
       {"$discriminator", "b", "a", "c"},
       UnionInfo{std::nullopt, {{1, 1}, {0, 2}}}},
      // Members of a mutable union may be left out (a positional one refuses them).
      {"@mutable union U switch (long) { case 1: Nope a; default: long b; };",
       {"$discriminator", "b"},
       UnionInfo{1, {}}},
      {"@mutable union U switch (Nope) { case 1: long a; };", {"a"}, UnionInfo{std::nullopt, {{1, 0}}}},
      // A value that two enumerators share belongs to the later one; the
      // earlier one's label has none (refused in a union read by position).
      {"enum E { @value(1) A, @value(1) B, @value(2) C }; @mutable union U switch (E) { case A: long a; case B: long b; case C: long c; };",
       {"$discriminator", "a", "b", "c"},
       UnionInfo{std::nullopt, {{1, 2}, {2, 3}}}},
      {"union U switch (long) { case 1: long a; default: long b; default: long c; };",
       {"$discriminator", "a", "b", "c"},
       UnionInfo{3, {{1, 1}}}},
      // Character literals stand for their character code.
      {"union U switch (char) { case 'a': long a; case '\\n': case ':': case '\\x7f': long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{97, 1}, {10, 2}, {58, 2}, {127, 2}}}},
      {"@mutable union U switch (wchar) { case L'\xc3\xa9': long a; case 'ab': long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{0xE9, 1}}}},
      // Character labels that are braces and quotes, a comment with a quote
      // after them; annotations with parameters before members.
      {"union U switch (char) { case '{': long a; case '}': case '\"': long b; case '\\'': case '\\\\': long c; };"
       " /* a \" and a ' */",
       {"$discriminator", "a", "b", "c"},
       UnionInfo{std::nullopt, {{'{', 1}, {'}', 2}, {'"', 2}, {'\'', 3}, {'\\', 3}}}},
      {"union U switch (long) { case 1: @range(min=0, max=9) long a; case 2: @default(7) long b;"
       " default: @verbatim(language=\"c\", text=\"x: y;\") long c; };",
       {"$discriminator", "a", "b", "c"},
       UnionInfo{3, {{1, 1}, {2, 2}}}},
      // Constants, seen from the union's module first.
      {"const long KIND_A = 1; module m { const long K = -2; const long KIND_A = 3;"
       " @mutable union U switch (long) { case KIND_A: long a; case K: case ::KIND_A: case Nope: long b; }; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{3, 1}, {-2, 2}, {1, 2}}}},
      {"const char C = 'x'; union U switch (char) { case C: long a; };",
       {"$discriminator", "a"},
       UnionInfo{std::nullopt, {{'x', 1}}}},
      // The switch type is looked up as member types are.
      {"enum E { A, B }; union U switch (::E) { case B: long b; case ::E::A: long a; };",
       {"$discriminator", "b", "a"},
       UnionInfo{std::nullopt, {{1, 1}, {0, 2}}}},
      {"enum E { A, B }; typedef E T; union U switch (T) { case B: long b; case A: long a; };",
       {"$discriminator", "b", "a"},
       UnionInfo{std::nullopt, {{1, 1}, {0, 2}}}},
      // Enumerator values past the label lists still label the cases.
      {"enum E { A, @value(70000) B }; union U switch (E) { case B: long b; case A: long a; };",
       {"$discriminator", "b", "a"},
       UnionInfo{std::nullopt, {{70000, 1}, {0, 2}}}},
      // Labels keep their 64 bits; those the discriminator cannot hold are dropped.
      {"union U switch (unsigned long long) { case 9223372036854775808: long a;"
       " case 0xFFFFFFFFFFFFFFFF: long b; case -1: case 18446744073709551616: long c; };",
       {"$discriminator", "a", "b", "c"},
       UnionInfo{std::nullopt, {{INT64_MIN, 1}, {-1, 2}}}},
      {"union U switch (long long) { case -9223372036854775808: long a;"
       " case 9223372036854775807: case 9223372036854775808: case -9223372036854775809: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{INT64_MIN, 1}, {INT64_MAX, 2}}}},
      {"union U switch (octet) { case 256: case -1: long a; case 255: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{255, 2}}}},
      {"union U switch (short) { case 40000: long a; case -32768: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{-32768, 2}}}},
      {"union U switch (boolean) { case 2: long a; case TRUE: long b; };",
       {"$discriminator", "a", "b"},
       UnionInfo{std::nullopt, {{1, 2}}}},
  };
  for (const Case& c : cases) {
    MessageSchema s = read_ok(std::string(c.text) + " struct S { U u; };", "S");
    ASSERT_EQ(s.messages.size(), 2u) << c.text;
    const MessageDef& u = s.messages[1];
    EXPECT_TRUE(u.is_union);
    EXPECT_EQ(field_names(u), c.fields) << c.text;
    EXPECT_EQ(u.union_info, c.info) << c.text;
    EXPECT_EQ(field(s, 0, "u")->field_kind, FieldKind::Message);
  }
  MessageSchema s = read_ok("union U switch (unsigned short) { case 1: long a; }; struct S { U u; };", "S");
  EXPECT_EQ(s.messages.at(1).fields.at(0).primitive, PrimitiveType::UInt16);
}

// A union read by position without a case table (no label its discriminator
// can hold, no default) would be read as no bytes at all, and the members
// after it from its discriminator on: any struct or union that reaches it by
// position refuses the schema, naming the member and the union. Behind a
// member header (a mutable struct or union) it is passed over, and a
// mutable union finds its members by their ids.
TEST(IdlUnions, UnionsWithoutCaseTablesRefusePositionalReads) {
  struct Case {
    std::string_view text, root, member, in, union_name;
  };
  const Case refused[] = {
      {"union U switch (octet) { case 300: long a; }; @final struct S { U u; long z; };", "S", "u", "S", "U"},
      {"union U switch (long) { long a; long b; }; struct S { U u; };", "S", "u", "S", "U"},
      {"module m { @final union U switch (short) { case 40000: long a; }; };"
       " @appendable struct S { long k; sequence<m::U> us; };",
       "S", "us", "S", "m::U"},
      {"union U switch (octet) { case 256: long a; }; typedef U T[2]; struct S { T t; };", "S", "t", "S", "U"},
      {"union U switch (octet) { case -1: long a; }; @final union V switch (long) { case 1: U inner; };"
       " @mutable struct S { V v; };",
       "S", "inner", "V", "U"},
      // Met again while its own members are being resolved.
      {"union U switch (octet) { case 300: S s; }; @final struct S { sequence<U> next; long z; };", "U", "next",
       "S", "U"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(read_error(c.text, c.root),
              "IDL: cannot read member '" + std::string(c.member) + "' in '" + std::string(c.in) + "': its union '" +
                  std::string(c.union_name) +
                  "' has no case label its discriminator can hold and no default, so where it ends is not known")
        << c.text;
  }
  const std::string_view read[] = {
      "union U switch (octet) { case 300: long a; }; @mutable struct S { U u; long z; };",
      "union U switch (long) { long a; long b; }; @mutable union S switch (long) { case 1: U u; };",
      "@mutable union U switch (octet) { case 300: long a; }; @final struct S { U u; long z; };",
      "union U switch (octet) { case 300: long a; default: long b; }; @final struct S { U u; long z; };",
  };
  for (std::string_view text : read) {
    const MessageSchema s = read_ok(text, "S");
    const FieldDef* u = field(s, s.root_index, "u");
    ASSERT_NE(u, nullptr) << text;
    EXPECT_TRUE(s.messages.at(u->message_index).is_union) << text;
  }
  EXPECT_EQ(read_ok(read[0], "S").messages.at(1).union_info, std::nullopt);
  // A union that is the root is read by position too, unless it is mutable.
  for (std::string_view ext : {"", "@final ", "@appendable "}) {
    const std::string text = std::string(ext) + "union U switch (octet) { case 300: long a; };";
    EXPECT_EQ(read_error(text, "U"),
              "IDL: cannot read root union 'U': it has no case label its discriminator can hold and no default, so "
              "which case it holds is not known")
        << text;
  }
  const MessageSchema by_id = read_ok("@mutable union U switch (octet) { case 300: long a; };", "U");
  EXPECT_TRUE(by_id.root().is_union);
  EXPECT_EQ(by_id.root().union_info, std::nullopt);
}

// A discriminator is an integer, char, wchar, boolean, octet or enum,
// directly or through typedefs; no case label can be compared with any
// other, and such a union is refused wherever it is placed, naming it and
// its switch type as written. Behind a member header (a mutable struct or
// union) it is passed over with a warning.
TEST(IdlUnions, SwitchTypesNoDiscriminatorMayHaveRefuseTheUnion) {
  struct Case {
    std::string_view before, switch_type;
  };
  const Case refused[] = {
      {"", "float"},
      {"", "double"},
      {"", "long double"},
      {"", "string"},
      {"", "wstring"},
      {"", "string<8>"},
      {"", "sequence<long>"},
      {"struct P { long x; };", "P"},
      {"union V switch (long) { case 1: long a; };", "V"},
      {"module m { typedef long L2[2]; };", "m::L2"},
      {"typedef string Name; typedef Name Alias;", "Alias"},
      {"enum E { A }; typedef E Es[3]; typedef Es T;", "T"},
      // A struct that holds the union itself: its members are never reached.
      {"struct Holder { sequence<U> us; };", "Holder"},
  };
  for (const Case& c : refused) {
    const std::string u = std::string(c.before) + " union U switch (" + std::string(c.switch_type) +
                          ") { case 1: long a; case 2: short b; };";
    const std::string why =
        "switches on '" + std::string(c.switch_type) +
        "', which is not an integer type, char, wchar, boolean, octet or enum";
    EXPECT_EQ(read_error(u, "U"), "IDL: cannot read root union 'U': it " + why) << u;
    // However it is reached: as a member, a sequence, a typedef's array, a case.
    for (std::string_view holder : {"@final struct S { U u; long z; };", "struct S { long k; sequence<U> u; };",
                                    "typedef U T[2]; @appendable struct S { T u; };",
                                    "@final union S switch (long) { case 1: U u; };"}) {
      const std::string text = u + " " + std::string(holder);
      EXPECT_EQ(read_error(text, "S"), "IDL: cannot read member 'u' in 'S': its union 'U' " + why) << text;
    }
    CapturedLog log;
    const MessageSchema s =
        read_ok(u + " @mutable struct S { long k; U u; sequence<U> us; long z; };", "S");
    ASSERT_FALSE(s.messages.empty()) << u;
    EXPECT_EQ(field_names(s.root()), (std::vector<std::string>{"k", "z"})) << u;
    EXPECT_EQ(s.root().fields.at(1).member_id, 3u) << u;
    const MessageSchema by_id = read_ok(u + " @mutable union S switch (long) { case 1: U u; case 2: long z; };", "S");
    ASSERT_FALSE(by_id.messages.empty()) << u;
    EXPECT_EQ(field_names(by_id.root()), (std::vector<std::string>{"$discriminator", "z"})) << u;
    EXPECT_EQ(by_id.root().union_info, (UnionInfo{std::nullopt, {{2, 1}}})) << u;
    std::vector<std::string> warnings;
    for (const auto& r : log.records) warnings.push_back(r.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"IDL: skipping unresolved member 'u' in 'S'",
                                                  "IDL: skipping unresolved member 'us' in 'S'",
                                                  "IDL: skipping unresolved member 'u' in 'S'"}))
        << u;
  }
  // Every type a discriminator may have, directly or through typedefs of it;
  // a switch type that names nothing is left to its member, as any type.
  const std::string_view allowed[] = {
      "short", "unsigned short", "long", "unsigned long", "long long", "unsigned long long", "int8", "uint8",
      "int16", "uint16", "int32", "uint32", "int64", "uint64", "char", "wchar", "boolean", "octet", "E", "m::E",
      "TE", "TTL", "m::TL"};
  for (std::string_view sw : allowed) {
    const std::string text = "enum E { A, B }; typedef E TE; module m { enum E { C, D }; typedef long TL; };"
                             " typedef m::TL TTL; union U switch (" + std::string(sw) +
                             ") { case 1: long a; default: short b; }; struct S { U u; };";
    const MessageSchema s = read_ok(text, "S");
    ASSERT_EQ(s.messages.size(), 2u) << text;
    EXPECT_EQ(field_names(s.messages[1]), (std::vector<std::string>{"$discriminator", "a", "b"})) << text;
  }
  expect_member_refused("union U switch (Nope) { case 1: long a; }; struct S { U u; };", "$discriminator", "U",
                        "type", "Nope", "does not resolve to one the decoder can read or step over");
}

// Each union keeps its own case table, whatever other union has its name.
TEST(IdlUnions, SameNameInTwoModules) {
  MessageSchema s = read_ok(
      "module a { union U switch (long) { case 1: long x; case 2: long long y; }; };"
      " module b { union U switch (long) { case 2: long x; case 1: long long y; }; };"
      " module a { struct S { a::U u; b::U v; }; };",
      "a/S");
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[1].union_info, (UnionInfo{std::nullopt, {{1, 1}, {2, 2}}}));
  EXPECT_EQ(s.messages[2].union_info, (UnionInfo{std::nullopt, {{2, 1}, {1, 2}}}));
  // So does each enum its values, and an enumerator as a label.
  MessageSchema e = read_ok(
      "module a { enum E { @value(1) P, @value(2) Q }; union U switch (a::E) { case P: long x; case Q: long y; }; };"
      " module b { enum E { @value(2) P, @value(1) Q, @value(70000) R }; union V switch (b::E) { case P: long x;"
      " case Q: case R: long y; }; };"
      " struct S { a::U u; b::V v; };",
      "S");
  ASSERT_EQ(e.messages.size(), 3u);
  EXPECT_EQ(e.messages[1].union_info, (UnionInfo{std::nullopt, {{1, 1}, {2, 2}}}));
  EXPECT_EQ(e.messages[2].union_info, (UnionInfo{std::nullopt, {{2, 1}, {1, 2}, {70000, 2}}}));
}

}  // namespace
