#include <gtest/gtest.h>

#include <string>

#include "dravon/decode/schema/idl/literals.hpp"

namespace idl = dravon::decode::schema::idl;

namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(IdlLiterals, EndAsTheLexerReadsThem) {
  struct Case {
    std::string_view text;  // the literal opens at 0
    std::size_t end;
    bool closed;
  };
  const Case cases[] = {
      {"'a' x", 3, true},
      {"'{'", 3, true},
      {"'\"' \"", 3, true},
      {"'\\'' x", 4, true},
      {"'\\\\' '", 4, true},
      {"'ab'", 4, true},
      {"''", 2, true},
      {"'a\nb'", 2, false},      // left open: ends at its line's end
      {"'\\\nb' x", 5, true},    // an escaped line feed stays inside
      {"'\\", 2, false},          // a final backslash
      {"\"a'b\" x", 5, true},
      {"\"a\\\"b\"", 6, true},
      {"\"a\nb\"", 5, true},     // a string may span lines
      {"\"open", 5, false},
      {"\"q\\", 3, false},
  };
  for (const Case& c : cases) {
    const idl::IdlLiteral got = idl::idl_literal_at(c.text, 0);
    EXPECT_EQ(got.end, c.end) << c.text;
    EXPECT_EQ(got.closed, c.closed) << c.text;
  }
  EXPECT_EQ(idl::skip_idl_literal("x'a'", 0), 0u);
  EXPECT_EQ(idl::skip_idl_literal("x'a'", 1), 4u);
  EXPECT_EQ(idl::skip_idl_literal("x", 1), 1u);
}

TEST(IdlLiterals, SearchesPassOverThem) {
  struct Find {
    std::string_view text, what;
    std::size_t pos, want;
  };
  const Find finds[] = {
      {"case '{': x {", "{", 0, 12},
      {"\"{\" '{' {", "{", 0, 8},
      {"'\\'' : b", ":", 0, 5},
      {"'union' union", "union", 0, 8},
      {"a '{", "{", 0, npos},        // the open literal holds it
      {"'\n{", "{", 0, 2},            // a character literal ends at its line
      {"\"\n{", "{", 0, npos},        // a string does not
      {"{ '{' {", "{", 1, 6},
      {"x", "x", 2, npos},
  };
  for (const Find& f : finds)
    EXPECT_EQ(idl::find_outside_literals(f.text, f.pos, f.what), f.want) << f.text;

  struct Match {
    std::string_view text;  // the opening bracket stands at 0
    char open, close;
    std::size_t want;
  };
  const Match matches[] = {
      {"{ case '{': long a; case '}': long b; } x }", '{', '}', 38},
      {"{ \"}\" { } }", '{', '}', 10},
      {"( ')' (x) )", '(', ')', 10},
      {"{ '\\'' '}' }", '{', '}', 11},
      {"{ '}", '{', '}', npos},
  };
  for (const Match& m : matches)
    EXPECT_EQ(idl::matching_outside_literals(m.text, 0, m.open, m.close), m.want) << m.text;
}

}  // namespace
