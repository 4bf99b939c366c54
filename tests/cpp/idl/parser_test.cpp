/*
 * Checks parse_idl_definitions on short IDL texts: the tree of definitions it returns, the kind
 * and value it gives each constant expression, and the exact position and wording of its errors.
 * Texts that should parse go through parse_ok. Tests that need names beginning with '$' pass a
 * second argument, a list of byte offsets; a '$' at any other place is rejected. The nesting tests
 * build texts far deeper than the parser's limit and expect an error in place of a crash.
 */
#include <gtest/gtest.h>

#include "dravon/decode/schema/idl/parser.hpp"

namespace idl = dravon::decode::schema::idl;
using idl::Definition;

namespace {

// Uses EXPECT rather than ASSERT so the helper can still return. On failure it returns an empty
// vector, so the caller's later ASSERT_EQ on the size stops the test instead of reading an error
// as a value.
std::vector<Definition> parse_ok(std::string_view text) {
  auto r = idl::parse_idl_definitions(text);
  // The conditional calls error() only when the result failed.
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : std::vector<Definition>{};
}

// A single member statement with two declarators, "__veskor_x, y[2][N]", stays one member that
// holds two declarators. The bound N is kept as a name and is not evaluated.
TEST(IdlParser, DefinitionsInTextOrder) {
  auto defs = parse_ok(
      "module __veskor_m { @final struct _S : base::B { @key long __veskor_x, y[2][N]; }; struct F; };\n"
      "enum E { A, @default_literal B, C };\n"
      "typedef sequence<long, 3> Seq, Arr[4];\n"
      "const unsigned long long K = 0x1F;\n");
  // Only the four top-level definitions count: the module, enum, typedef and const. The struct and
  // the forward declaration are listed inside the module.
  ASSERT_EQ(defs.size(), 4u);
  const Definition& m = defs[0];
  EXPECT_EQ(m.kind, Definition::Kind::Module);
  EXPECT_EQ(m.name, "__veskor_m");  // identifiers stay verbatim
  ASSERT_EQ(m.definitions.size(), 2u);
  const Definition& s = m.definitions[0];
  EXPECT_EQ(s.kind, Definition::Kind::Struct);
  EXPECT_EQ(s.name, "_S");
  ASSERT_TRUE(s.base);
  EXPECT_EQ(s.base->joined(), "base::B");
  // The @key annotation belongs to the member, so the struct carries only @final.
  ASSERT_EQ(s.annotations.size(), 1u);
  EXPECT_EQ(s.annotations[0].name.joined(), "final");
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].declarators.at(0).name, "__veskor_x");
  EXPECT_EQ(s.members[0].declarators.at(1).dims.size(), 2u);
  EXPECT_EQ(s.members[0].declarators.at(1).dims[1].kind, idl::ConstExpr::Kind::Name);
  EXPECT_EQ(m.definitions[1].kind, Definition::Kind::StructForward);
  // The @default_literal annotation on B leaves its name in the list unchanged.
  EXPECT_EQ(defs[1].enumerators, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(defs[2].kind, Definition::Kind::Typedef);
  EXPECT_EQ(defs[2].type.kind, idl::TypeSpec::Kind::Sequence);
  EXPECT_EQ(defs[2].declarators.size(), 2u);
  EXPECT_EQ(defs[3].kind, Definition::Kind::Const);
  EXPECT_EQ(defs[3].name, "K");
  // A type name of several keywords joins them with single spaces.
  EXPECT_EQ(defs[3].type.name.joined(), "unsigned long long");
  EXPECT_EQ(defs[3].value.kind, idl::ConstExpr::Kind::IntLiteral);
  // 0x1F is read as hexadecimal: 1*16 + 15 = 31.
  EXPECT_EQ(defs[3].value.value, 31u);
}

TEST(IdlParser, IntegerLiteralsFollowIdl) {
  // fits and value are compared only for the two literal kinds; for every other kind they are
  // ignored.
  struct Case {
    std::string_view literal;
    idl::ConstExpr::Kind kind;
    bool fits;
    std::uint64_t value;
  };
  using K = idl::ConstExpr::Kind;
  const Case cases[] = {
      {"10", K::IntLiteral, true, 10},
      {"010", K::IntLiteral, true, 8},
      {"0", K::IntLiteral, true, 0},
      {"0x1f", K::IntLiteral, true, 31},
      {"0XFF", K::IntLiteral, true, 255},
      {"18446744073709551615", K::IntLiteral, true, UINT64_MAX},
      {"18446744073709551616", K::IntLiteral, false, 0},
      {"0x10000000000000000", K::IntLiteral, false, 0},
      {"-1", K::Unary, false, 0},
      {"+a::B", K::Unary, false, 0},
      {"~1", K::Other, false, 0},
      {"-(1)", K::Other, false, 0},
      {"(5)", K::Other, false, 0},
      {"1.5", K::Other, false, 0},
      {"2e3", K::Other, false, 0},
      {"1.5d", K::Other, false, 0},
      {"'a'", K::CharLiteral, true, 97},
      {"L'\\n'", K::CharLiteral, true, 10},
      {"'\\x41'", K::CharLiteral, true, 65},
      {"'\\101'", K::CharLiteral, true, 65},
      {"'\\u00e9'", K::CharLiteral, true, 0xE9},
      {"'\xc3\xa9'", K::CharLiteral, true, 0xE9},
      {"'\\''", K::CharLiteral, true, 39},
      {"'ab'", K::CharLiteral, false, 0},
      {"'\\q'", K::CharLiteral, false, 0},
      {"\"s\" \"t\"", K::Other, false, 0},
      {"1 << 4", K::Other, false, 0},
      {"a::B", K::Name, false, 0},
      {"::B", K::Name, false, 0},
  };
  for (const Case& c : cases) {
    // Each literal is placed as the single argument of a member annotation, so it is parsed by the
    // annotation argument path.
    auto defs = parse_ok(std::string("struct S { @id(") + std::string(c.literal) + ") long x; };");
    ASSERT_EQ(defs.size(), 1u) << c.literal;
    const idl::Annotation& a = defs[0].members.at(0).annotations.at(0);
    EXPECT_EQ(a.params, idl::Annotation::Params::Single);
    EXPECT_EQ(a.single.kind, c.kind) << c.literal;
    if (c.kind == K::IntLiteral || c.kind == K::CharLiteral) {
      EXPECT_EQ(a.single.fits_u64, c.fits) << c.literal;
      if (c.fits) {
        EXPECT_EQ(a.single.value, c.value) << c.literal;
      }
    }
  }
}

// An annotation with no parentheses or with empty ones gives None. One bare value gives Single,
// even with a space before '('. Pairs of the form key=value give Named, kept in the order written,
// and a value may span lines.
TEST(IdlParser, AnnotationForms) {
  auto defs = parse_ok(
      "struct S { @optional @id (3) @verbatim (language=\"comment\", text=\n  \"a\" \"\\n\"\n  \"b\") "
      "@default() long x; };");
  const auto& as = defs.at(0).members.at(0).annotations;
  ASSERT_EQ(as.size(), 4u);
  EXPECT_EQ(as[0].params, idl::Annotation::Params::None);
  EXPECT_EQ(as[1].params, idl::Annotation::Params::Single);
  EXPECT_EQ(as[2].params, idl::Annotation::Params::Named);
  ASSERT_EQ(as[2].named.size(), 2u);
  EXPECT_EQ(as[2].named[1].first, "text");
  EXPECT_EQ(as[3].params, idl::Annotation::Params::None);
}

// Only checks that these texts parse. A ">>" closes two nested templates, while a shift written
// inside parentheses is kept as an operator.
TEST(IdlParser, TemplateBoundsAndShifts) {
  parse_ok("const long N = 1 >> 2; struct S { sequence<sequence<long, (8 >> 1)>> a; sequence<long, N> b; };");
  parse_ok("typedef map<string, sequence<long>, 4> M; typedef fixed<8, 2> F; typedef string<(1 << 3)> T;");
}

TEST(IdlParser, ErrorsCarryAPosition) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"struct S { long x; }", "line 1, column 21: expected ';', found the end of the text"},
      {"\n\n  strukt S {};", "line 3, column 3: expected a definition, found 'strukt'"},
      {"struct S {\n long 08x; };", "line 2, column 7: invalid digit in octal literal"},
      {"struct S { long x[0x]; };", "line 1, column 19: hexadecimal literal without digits"},
      {"struct S { long $x; };", "line 1, column 17: unexpected character '$'"},
      {"struct S { \x01 };", "line 1, column 12: unexpected byte 0x01"},
      {"struct S { string s = \"abc; };", "line 1, column 23: unterminated string literal"},
      {"struct S { unsigned char c; };", "line 1, column 21: expected 'short' or 'long' after 'unsigned', found 'char'"},
      {"struct S { sequence<long x; };", "line 1, column 26: expected '>', found 'x'"},
      {"struct S { struct long x; };", "line 1, column 12: expected a type, found 'struct'"},
      {"interface I { long f(; };", "line 1, column 24: unbalanced '}'"},
      {"exception E { long a;", "line 1, column 22: expected ';', found the end of the text"},
      {"enum E { A B };", "line 1, column 12: expected '}', found 'B'"},
  };
  for (const Case& c : cases) {
    auto r = idl::parse_idl_definitions(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// The names the rewrites write (a union's discriminator, the wide string's
// stand-in) are read only at the offsets given: a '$' anywhere else is a
// stray character, and an offset inside a literal names nothing.
TEST(IdlParser, WrittenNamesOnlyWhereTheRewritesWroteThem) {
  // Offsets are 0-based byte positions and columns are 1-based, so the '$' at offset 16 is
  // reported as column 17, and the one at 37 as column 38. An offset on a '$' whose name is not
  // one of those written, such as "$wstrin", is still refused.
  const std::string_view two = "struct S { long $discriminator; long $discriminator; };";
  const std::string_view wide = "struct S { $wstring w; long $wstring; };";
  struct Case {
    std::string_view text;
    std::vector<std::size_t> at;
    std::string_view error;  // empty when the text parses
  };
  const Case cases[] = {
      {two, {16, 37}, ""},
      {two, {16}, "line 1, column 38: unexpected character '$'"},
      {two, {37}, "line 1, column 17: unexpected character '$'"},
      {two, {}, "line 1, column 17: unexpected character '$'"},
      {"const char C = '$discriminator';", {16}, ""},
      {wide, {11, 28}, ""},
      {wide, {11}, "line 1, column 29: unexpected character '$'"},
      {wide, {}, "line 1, column 12: unexpected character '$'"},
      {"struct S { $wstrin w; };", {11}, "line 1, column 12: unexpected character '$'"},
  };
  // An empty expected error means the text must parse.
  for (const Case& c : cases) {
    auto r = idl::parse_idl_definitions(c.text, c.at);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
  // The accepted name keeps its leading '$'.
  auto both = idl::parse_idl_definitions(two, std::vector<std::size_t>{16, 37});
  ASSERT_TRUE(both.ok());
  const auto& members = both.value().at(0).members;
  ASSERT_EQ(members.size(), 2u);
  for (const auto& m : members) EXPECT_EQ(m.declarators.at(0).name, "$discriminator");
  auto wides = idl::parse_idl_definitions(wide, std::vector<std::size_t>{11, 28});
  ASSERT_TRUE(wides.ok());
  const auto& typed = wides.value().at(0).members;
  ASSERT_EQ(typed.size(), 2u);
  // A '$' name used as a type is a scoped name with a single part.
  EXPECT_EQ(typed[0].type.name.parts, std::vector<std::string>{"$wstring"});
  EXPECT_EQ(typed[1].declarators.at(0).name, "$wstring");
}

// Moderate depths parse (50 modules, and 40 sequences or parentheses). Depths of 100000 fail with
// the nesting message instead of exhausting the stack. This holds for modules, template arguments,
// constant expressions, annotation arguments and the braces of an interface body.
TEST(IdlParser, NestingIsBounded) {
  // Builds n copies of open, then mid, then n copies of close.
  const auto nested = [](std::size_t n, std::string_view open, std::string_view mid, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += mid;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(50, "module m { ", "struct S { long x; };", "}; "), true},
      {nested(100000, "module m { ", "", "}; "), false},
      {"typedef " + nested(40, "sequence<", "long", ">") + " T;", true},
      {"typedef " + nested(100000, "sequence<", "long", ">") + " T;", false},
      {"const long N = " + nested(40, "(", "1", ")") + ";", true},
      {"const long N = " + nested(100000, "(", "1", ")") + ";", false},
      {"struct S { @a(" + nested(100000, "(", "1", ")") + ") long x; };", false},
      {"interface I " + nested(100000, "{", "", "}") + ";", false},
  };
  for (const Case& c : cases) {
    auto r = idl::parse_idl_definitions(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    // Whatever construct is nested, each failure must carry the same depth message.
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find("nesting deeper than 100 levels"), std::string::npos)
          << r.error().to_string();
    }
  }
}

}  // namespace
