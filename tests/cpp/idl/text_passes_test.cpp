#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/text/utf8.hpp"

namespace idl = dravon::decode::schema::idl;

namespace {

TEST(IdlLineFilter, DropsDirectivesSeparatorsAndSectionHeaders) {
  struct Case {
    std::string_view line;
    bool kept;
  };
  const Case cases[] = {
      {"#include \"a.idl\"", false},
      {"   #pragma once", false},
      {"\t#ifndef X", false},
      {"===", false},
      {std::string_view("================================================================================"), false},
      {"  ====  ", false},
      {"IDL: pkg/msg/Name", false},
      {" IDL:x", false},
      {"", true},
      {"==", true},
      {"=== x", true},
      {"long a; # not a directive", true},
      {"struct S {", true},
      {"\u00a0#nbsp-indented directive", false},
  };
  for (const Case& c : cases) EXPECT_EQ(idl::keep_idl_line(c.line), c.kept) << c.line;
}

TEST(IdlLineFilter, JoinsConcatenatedSectionsWithEitherLineEnd) {
  const std::string sep(80, '=');
  const std::string lf = "struct A { long x; };\n" + sep + "\nIDL: pkg/msg/B\nstruct B { long y; };\n" +
                         sep + "\nIDL: pkg/msg/C\nstruct C { long z; };\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string want = "struct A { long x; };\nstruct B { long y; };\nstruct C { long z; };";
  EXPECT_EQ(idl::filter_idl_lines(lf), want);
  EXPECT_EQ(idl::filter_idl_lines(crlf), want);
  // Comments go before lines are filtered, as they would in a generated
  // schema's sections: what is dropped is dropped as before.
  EXPECT_EQ(idl::filter_idl_lines(idl::blank_idl_comments(lf)), want);
  EXPECT_EQ(idl::filter_idl_lines(idl::blank_idl_comments(crlf)), want);
  // A final line without a line feed counts; a lone '\r' inside a line stays.
  EXPECT_EQ(idl::filter_idl_lines("a\r\nb\rc"), "a\nb\rc");
  EXPECT_EQ(idl::filter_idl_lines("\n\nx"), "\n\nx");
  // Every byte kept traces back to where it stood: each line to its own, and
  // the line feed between two kept lines to the one just before the second.
  for (const std::string& text : {lf, crlf}) {
    idl::TextEdits edits;
    ASSERT_EQ(idl::filter_idl_lines(text, &edits), want);
    for (std::string_view line : {"struct A { long x; };", "struct B { long y; };", "struct C { long z; };"}) {
      const std::size_t out = want.find(line), in = text.find(line);
      for (std::size_t k = 0; k < line.size(); ++k) EXPECT_EQ(edits.source(out + k), in + k) << line;
      if (out != 0) {
        EXPECT_EQ(edits.source(out - 1), in - 1) << line;
      }
    }
    EXPECT_EQ(edits.source(want.size()), text.size());
  }
}

// Comments are removed before lines are filtered: a line that a comment
// holds is the comment's text, whatever it starts with, and a comment before
// a directive on its line leaves the directive a line of its own.
TEST(IdlLineFilter, ReadsTextWhoseCommentsAreGone) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"long a; /* b was added later:\n  #see note 12 */ long b;\nlong c;", "long a; \n long b;\nlong c;"},
      {"/*\n#include \"x.idl\"\nIDL: p/msg/X\n====\n*/ long a;", "\n\n\n\n long a;"},
      {"// #pragma once\nlong a;", "\nlong a;"},
      {"/* c */ #pragma once\nlong a;", "long a;"},
      {"/* c */ =====\r\n\t/**/IDL: q\nlong a;", "long a;"},
      {"long a; /* c\n*/ #include \"y\"\nlong b;", "long a; \nlong b;"},
      {"const string S = \"a\n#b\";\nlong a;", "const string S = \"    \";\nlong a;"},
  };
  for (const Case& c : cases) EXPECT_EQ(idl::filter_idl_lines(idl::blank_idl_comments(c.in)), c.out) << c.in;
}

TEST(IdlCommentBlanking, RemovesCommentsAndBlanksStrings) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"long a; // trailing\nlong b;", "long a; \nlong b;"},
      {"a /* one\ntwo\nthree */ b", "a \n\n b"},
      {"x \"a\\\"b\" y", "x \"    \" y"},
      {"\"q\\", "\"  "},  // a final backslash inside a string
      {"a / b /", "a / b /"},
      {"\"// not a comment\"", "\"                \""},
      // Character literals stay whole: no quote, slash or star in one opens
      // a string or a comment.
      {"case '\"': long a; // \"b\"\nx", "case '\"': long a; \nx"},
      {R"('/' /* c */ '*' '\\' "" '\'' d)", R"('/'   '*' '\\' "" '\'' d)"},
      {R"('\'' "'" '\\' /**/)", R"('\'' " " '\\'  )"},
      // A comment parts the tokens around it as a blank does: one that
      // keeps no line feed leaves a space.
      {"long long/**/l;", "long long l;"},
      {"unsigned/* u */short a;", "unsigned short a;"},
      {"long//x\nb;", "long\nb;"},
      {"a/*\n*/b", "a\nb"},
      // Whatever a comment holds is the comment's: '#' and "IDL:" lines, a
      // quote, the start of another comment.
      {"a; /* b:\n  #see 12 */ long b;", "a; \n long b;"},
      {"x /* \"\nIDL: p/msg/Q\n=== /* */y", "x \n\ny"},
      {"x // it's \"/*\ny", "x \ny"},
      {"'a\n\"b\"", "'a\n\" \""},  // one left open ends at its line's end
      // A string left open in a directive or section line ends there too,
      // not at the next quote.
      {"#error \"oops\nlong a; \"x\"", "#error \"    \nlong a; \" \""},
      {"/* c */ #error 'it\"s\"\n\"x\"", "  #error 'it\"s\"\n\" \""},
      {"IDL: a\"b\n\"c\"", "IDL: a\" \n\" \""},
      {"long a; \"b\n#c\"", "long a; \"    \""},  // elsewhere a string may span lines
      {"/* unterminated", ""},
      {"\"\xc3\xa9\"", "\"  \""},  // multi-byte contents: one space per byte
  };
  for (const Case& c : cases) EXPECT_EQ(idl::blank_idl_comments(c.in), c.out) << c.in;
}

TEST(IdlUnionRewrite, RewritesToStructAndRecordsBranches) {
  std::vector<std::size_t> discriminators;
  auto [text, shapes] = idl::rewrite_idl_unions(
      "union U switch (long) { case 1: long a; case 2: case 3: double b; default: string c; };"
      " union V switch (char) { case '$': long d; };",
      nullptr, &discriminators);
  EXPECT_EQ(text,
            "struct U { long $discriminator;   long a;   double b;  string c;  };"
            " struct V { char $discriminator;   long d;  };");
  EXPECT_EQ(discriminators, (std::vector<std::size_t>{16, 85}));
  ASSERT_EQ(shapes.count("U"), 1u);
  const idl::IdlUnionShape want{
      "long",
      {{"a", {"1"}, false}, {"b", {"2", "3"}, false}, {"c", {}, true}},
  };
  EXPECT_EQ(shapes.at("U"), want);
}

TEST(IdlUnionRewrite, EdgeCases) {
  {  // a scoped enumerator label keeps its "::"
    auto [text, shapes] = idl::rewrite_idl_unions("union V switch(m::E) { case m::E::A: long a; };");
    EXPECT_EQ(shapes.at("V").branches.at(0).label_texts, std::vector<std::string>{"m::E::A"});
    EXPECT_EQ(shapes.at("V").switch_type, "m::E");
    EXPECT_EQ(text, "struct V { m::E $discriminator;   long a;  };");
  }
  {  // no parenthesis: the rest of the text is lost, and no discriminator written
    std::vector<std::size_t> discriminators;
    auto [text, shapes] = idl::rewrite_idl_unions("x union W { long a; }; struct S {};", nullptr, &discriminators);
    EXPECT_EQ(text, "x struct W {  };");
    EXPECT_TRUE(discriminators.empty());
    EXPECT_EQ(shapes.at("W"), idl::IdlUnionShape{});
  }
  {  // unions are filed by their names scoped by the modules around them,
     // as the structs they become; a later one of the same key replaces one
     // before, and one inside an interface is not filed
    auto [text, shapes] = idl::rewrite_idl_unions(
        "module a { union U switch (long) { case 1: long x; }; };"
        "module b { const char C = '{'; module c { struct S { long s; }; union U switch (short) { case 2: long y; };"
        " }; union U switch (char) { case 'z': long z; }; };"
        "module a { union U switch (octet) { case 3: long w; }; interface I { union V switch (long) {}; }; };"
        "union U switch (int8) { case 4: long v; }; module my_unions { union U switch (long long) {}; };");
    std::map<std::string, std::string> switch_types;
    for (const auto& [key, shape] : shapes) switch_types[key] = shape.switch_type;
    EXPECT_EQ(switch_types, (std::map<std::string, std::string>{{"a::U", "octet"},
                                                                {"b::c::U", "short"},
                                                                {"b::U", "char"},
                                                                {"U", "int8"},
                                                                {"my_unions::U", "long long"}}));
  }
  {  // labels after the last member or before a nameless declaration are dropped
    auto [text, shapes] =
        idl::rewrite_idl_unions("union U switch (long) { case 1: ; case 2: long a; case 3: };");
    EXPECT_EQ(shapes.at("U").branches,
              (std::vector<idl::IdlCaseEntry>{{"a", {"2"}, false}}));
  }
  {  // words that merely contain "union" stay
    auto [text, shapes] = idl::rewrite_idl_unions("struct reunion { union_t x; };");
    EXPECT_EQ(text, "struct reunion { union_t x; };");
    EXPECT_TRUE(shapes.empty());
  }
  {  // member text is cut before '[' and '='
    auto [text, shapes] =
        idl::rewrite_idl_unions("union U switch (long) { case 1: long arr[3]; case 2: long v = 4; };");
    EXPECT_EQ(shapes.at("U").branches.at(0).member_name, "arr");
    EXPECT_EQ(shapes.at("U").branches.at(1).member_name, "v");
  }
  {  // a ':' inside a character literal label does not end the label
    auto [text, shapes] = idl::rewrite_idl_unions(
        "union U switch (char) { case ':': case '\\'': long a; case 'b' : long b; };");
    EXPECT_EQ(shapes.at("U").branches,
              (std::vector<idl::IdlCaseEntry>{{"a", {"':'", "'\\''"}, false}, {"b", {"'b'"}, false}}));
    EXPECT_EQ(text, "struct U { char $discriminator;    long a;  long b;  };");
  }
  {  // a nameless union is rewritten but not recorded; no matching ')' ends the text
    auto [text, shapes] = idl::rewrite_idl_unions("union (long x");
    EXPECT_TRUE(shapes.empty());
    EXPECT_EQ(text, "struct  { long $discriminator;  };");
  }
}

// A forward declaration stays as written, and the declaration after it is
// left alone. A union whose switch or body the text ends inside of is
// reported, the first one only.
TEST(IdlUnionRewrite, ForwardDeclarationsAndUnionsLeftOpen) {
  using Open = std::optional<idl::IdlOpenUnion>;
  struct Case {
    std::string_view in, out;
    Open open;
  };
  const Case cases[] = {
      {"union Later; @extensibility(FINAL) struct P { long x; };",
       "union Later; @extensibility(FINAL) struct P { long x; };", std::nullopt},
      {"union L ;\nstruct S; union U switch (long) { case 1: long a; }; union L switch (short) {};",
       "union L ;\nstruct S; struct U { long $discriminator;   long a;  }; struct L { short $discriminator;  };",
       std::nullopt},
      {"struct T {}; union U switch (long) { case 1: long a;", "struct T {}; struct U { long $discriminator;  };",
       idl::IdlOpenUnion{13, "U"}},
      {"union U switch (wstring", "struct U { wstrin $discriminator;  };", idl::IdlOpenUnion{0, "U"}},
      {"union U switch (long)", "struct U { long $discriminator;  };", idl::IdlOpenUnion{0, "U"}},
      {"x union W { long a; }; struct S {};", "x struct W {  };", idl::IdlOpenUnion{2, "W"}},
      {"union (long x", "struct  { long $discriminator;  };", idl::IdlOpenUnion{0, ""}},
      {"union A switch (long) {}; union B switch (long) { union C",
       "struct A { long $discriminator;  }; struct B { long $discriminator;  };", idl::IdlOpenUnion{26, "B"}},
  };
  for (const Case& c : cases) {
    Open open;
    auto [text, shapes] = idl::rewrite_idl_unions(c.in, nullptr, nullptr, nullptr, &open);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(open, c.open) << c.in;
  }
  auto [text, shapes] = idl::rewrite_idl_unions("module m { union U; union U switch (long) { case 1: long a; }; };");
  EXPECT_EQ(shapes.at("m::U").branches, (std::vector<idl::IdlCaseEntry>{{"a", {"1"}, false}}));
}

TEST(IdlUnionRewrite, AnnotatedMembersAndCharacterLabels) {
  // Annotations are passed over before labels and member names are read,
  // and nothing inside a literal ends a label, a member or the body.
  using Entries = std::vector<idl::IdlCaseEntry>;
  struct Case {
    std::string_view text;
    Entries entries;
    std::string_view rewritten;
  };
  const Case cases[] = {
      {"union U switch (long) { case 1: @range(min=0, max=9) long a; case 2: long b; };",
       Entries{{"a", {"1"}, false}, {"b", {"2"}, false}},
       "struct U { long $discriminator;   @range(min=0, max=9) long a;  long b;  };"},
      {R"(union U switch (long) { case 1: @default(7) long a; default: @verbatim(language="c", text="x") long b; };)",
       Entries{{"a", {"1"}, false}, {"b", {}, true}},
       R"(struct U { long $discriminator;   @default(7) long a;  @verbatim(language="c", text="x") long b;  };)"},
      {R"(union U switch (long) { @ ::m::note ( "case 9: x;" ) case 1: @key @ m::range ( min = 0 , max = 9 ) long a; };)",
       Entries{{"a", {"1"}, false}},
       R"(struct U { long $discriminator;  @ ::m::note ( "case 9: x;" )  @key @ m::range ( min = 0 , max = 9 ) long a;  };)"},
      {R"(union U switch (char) { case 'q': @range(min=')', max='~') long a[2]; case '=': long b = 1; };)",
       Entries{{"a", {"'q'"}, false}, {"b", {"'='"}, false}},
       R"(struct U { char $discriminator;   @range(min=')', max='~') long a[2];  long b = 1;  };)"},
      {R"(union U switch (char) { case '{': long a; case '}': case '"': long b; case '\'': case '\\': long c;)"
       R"( case ';': case '@': long d; default: long e; };)",
       Entries{{"a", {"'{'"}, false},
               {"b", {"'}'", "'\"'"}, false},
               {"c", {R"('\'')", R"('\\')"}, false},
               {"d", {"';'", "'@'"}, false},
               {"e", {}, true}},
       "struct U { char $discriminator;   long a;   long b;   long c;   long d;  long e;  };"},
  };
  for (const Case& c : cases) {
    auto [text, shapes] = idl::rewrite_idl_unions(c.text);
    ASSERT_EQ(shapes.count("U"), 1u) << c.text;
    EXPECT_EQ(shapes.at("U").branches, c.entries) << c.text;
    EXPECT_EQ(text, c.rewritten) << c.text;
  }
  // A brace in a literal of the union's body ends neither the body nor the
  // text's modules: the struct after it is filed in its module.
  auto [text, shapes] = idl::rewrite_idl_unions(
      "module m { union U switch (char) { case '}': long a; }; union V switch (long) { case 1: long v; }; };");
  EXPECT_EQ(shapes.count("m::U"), 1u);
  EXPECT_EQ(shapes.count("m::V"), 1u);
}

// The label lists of the enums of `text`, their values read as integer
// literals only.
idl::EnumLabelTable literal_enum_labels(std::string_view text, idl::EnumValueTable* values = nullptr,
                                        idl::UnreadEnumValueTable* unread = nullptr) {
  const auto literal = [](std::string_view, std::string_view value, std::size_t&) {
    return idl::read_enum_value(value);
  };
  return idl::enum_value_labels(idl::collect_valued_enums(text), literal, nullptr, values, unread);
}

TEST(IdlEnumLabels, ValuesAndFailures) {
  using Labels = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view text;
    Labels want;
  };
  const std::vector<std::string> four{"", "A", "", "B"};
  const Case cases[] = {
      {"enum E { @value(1) A, @value(3) B };", four},
      {"enum E { @value(5) A, B };", std::vector<std::string>{"", "", "", "", "", "A", "B"}},
      {"enum E { @value(0x2) A, @value(+1) B, @value(0b0) C };", std::vector<std::string>{"C", "B", "A"}},
      // As in every IDL integer literal, a leading 0 makes the digits octal.
      {"enum E { @value(010) A, @value(0X1f) B };",
       [] {
         std::vector<std::string> v(32);
         v[8] = "A";
         v[31] = "B";
         return v;
       }()},
      {"enum E { @value(00) A, @value(+03) B };", std::vector<std::string>{"A", "", "", "B"}},
      {"enum E { @value(08) A };", std::nullopt},
      {"enum E { @value(1) A, @value(1) B, };", std::vector<std::string>{"", "B"}},
      {"enum E { @value(-1) A };", std::nullopt},
      {"enum E { @value(1_000) A };", std::nullopt},
      {"enum E { @value(0x) A };", std::nullopt},
      {"enum E { @value(18446744073709551615) A };", std::nullopt},
      {"enum E { @value(18446744073709551616) A };", std::nullopt},
      {"enum E { @value(65537) A };", std::nullopt},
  };
  for (const Case& c : cases) {
    auto table = literal_enum_labels(c.text);
    ASSERT_EQ(table.count("E"), 1u) << c.text;
    EXPECT_EQ(table.at("E"), c.want) << c.text;
  }
  idl::EnumValueTable values;
  auto big = literal_enum_labels(
      "enum E { @value(65536) A }; enum F { A, @value(70000) B, C }; enum G { @value(-1) A };", &values);
  ASSERT_TRUE(big.at("E").has_value());
  EXPECT_EQ(big.at("E")->size(), 65537u);
  EXPECT_EQ(big.at("E")->back(), "A");
  // Values past the label lists are kept as pairs; unreadable ones are not.
  EXPECT_FALSE(big.at("F").has_value());
  EXPECT_EQ(values, (idl::EnumValueTable{{"F", {{0, "A"}, {70000, "B"}, {70001, "C"}}}}));
  // Enums without "@value" get no record; each is filed under its name
  // scoped by its modules, and a later enum of the same key replaces an
  // earlier one.
  auto t = literal_enum_labels(
      "enum P { X, Y }; module m { enum Q { @value(2) A }; struct S { char c; }; };"
      " enum Q { @value(3) C }; enum Q { @value(1) B }; module enums_of_m { enum Q { @value(0) Z }; };");
  EXPECT_EQ(t.count("P"), 0u);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("m::Q"), (std::vector<std::string>{"", "", "A"}));
  EXPECT_EQ(t.at("enums_of_m::Q"), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(t.at("Q"), (std::vector<std::string>{"", "B"}));
}

TEST(IdlEnumLabels, ValueTextsAreReadOnceConstantsAreKnown) {
  // The pass keeps each enumerator's value text as written between the
  // parentheses, trimmed; "@" and "value" may stand apart, as the parser
  // reads them.
  using Enumerators = std::vector<idl::IdlEnumerator>;
  const auto valued = idl::collect_valued_enums(
      "module m { enum E { @value(3) A, @ value( K ) B, C, @value D, @\t\n\vvalue(m::K) F, @value(2+2) G }; };"
      " enum P { @ value(6) X }; enum Q { @valued Y }; struct S { enum I { @value(1) Z }; };");
  EXPECT_EQ(valued, (idl::EnumeratorTable{
                        {"m::E", Enumerators{{"A", "3"}, {"B", "K"}, {"C", std::nullopt}, {"D", std::nullopt},
                                             {"F", "m::K"}, {"G", "2+2"}}},
                        {"P", Enumerators{{"X", "6"}}},
                        {"Q", Enumerators{{"Y", std::nullopt}}}}));
  // The reader gives each text its value; the first enumerator without one
  // leaves its enum without labels.
  const auto read = [](std::string_view key, std::string_view text, std::size_t& work) {
    work += 1;
    if (key == "m::E" && (text == "K" || text == "m::K")) return std::optional<std::uint64_t>(4);
    return idl::read_enum_value(text);
  };
  idl::UnreadEnumValueTable unread;
  auto labels = idl::enum_value_labels(valued, read, nullptr, nullptr, &unread);
  EXPECT_EQ(labels.at("m::E"), std::nullopt);
  EXPECT_EQ(labels.at("P"), (std::vector<std::string>{"", "", "", "", "", "", "X"}));
  EXPECT_EQ(labels.at("Q"), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(unread, (idl::UnreadEnumValueTable{{"m::E", {"G", "2+2"}}}));
  // A value text runs to the ')' that balances the first '('.
  EXPECT_EQ(idl::collect_valued_enums("enum E { @value((4)) A, @value( (2) * 2 ) B, @value((1) C };"),
            (idl::EnumeratorTable{
                {"E", Enumerators{{"A", "(4)"}, {"B", "(2) * 2"}, {"C", std::nullopt}}}}));
  unread.clear();
  labels = idl::enum_value_labels(
      idl::collect_valued_enums("enum E { @value(3) A, @value(K) B, C };"
                                " enum F { @value(18446744073709551615) A, B }; enum G { @value(18446744073709551615) A };"),
      [](std::string_view, std::string_view text, std::size_t&) {
        return text == "K" ? std::optional<std::uint64_t>(5) : idl::read_enum_value(text);
      },
      nullptr, nullptr, &unread);
  EXPECT_EQ(labels.at("E"), (std::vector<std::string>{"", "", "", "A", "", "B", "C"}));
  EXPECT_EQ(unread, (idl::UnreadEnumValueTable{{"F", {"B", std::nullopt}}}));
  EXPECT_EQ(labels.at("G"), std::nullopt);
  // The work of reading the values counts against the bound.
  bool too_large = false;
  idl::enum_value_labels(
      valued, [](std::string_view, std::string_view, std::size_t& work) {
        work += idl::kMaxEnumLabelBytes;
        return std::optional<std::uint64_t>(1);
      },
      &too_large);
  EXPECT_TRUE(too_large);
}

std::string wide_strings(std::string_view text, idl::TextEdits* edits) {
  return idl::rewrite_wide_strings(text, edits);
}

TEST(IdlTextRewrites, ValueUnsignedShortAndWideString) {
  struct Case {
    std::string (*pass)(std::string_view, idl::TextEdits*);
    std::string_view in, out;
  };
  const Case cases[] = {
      {idl::remove_value_annotations, "@value(5) A", " A"},
      {idl::remove_value_annotations, "@value \t ( 5 ) A", " A"},
      {idl::remove_value_annotations, "@value B", " B"},
      {idl::remove_value_annotations, "@value (5 A", " (5 A"},
      {idl::remove_value_annotations, "@ value(5) A @\n\vvalue (6) B", " A  B"},
      // The argument ends at the ')' that balances its '('; one that never
      // closes stays, and a later one closed inside it goes.
      {idl::remove_value_annotations, "@value((4)) A", " A"},
      {idl::remove_value_annotations, "@value((2)*(2)) A, @value(')') B", " A,  B"},
      {idl::remove_value_annotations, "@value((4) A, @value(5) B", "((4) A,  B"},
      {idl::rewrite_unsigned_short, "unsigned\n\tshort x;", "uint16 x;"},
      {idl::rewrite_unsigned_short, "unsigned  long x;", "unsigned  long x;"},
      {idl::rewrite_unsigned_short, "unsignedshort x;", "unsignedshort x;"},
      {idl::rewrite_unsigned_short, "unsigned shorts x;", "unsigned shorts x;"},
      {idl::rewrite_unsigned_short, "my_unsigned short", "my_unsigned short"},
      {wide_strings, "sequence<wstring<32>, 5> w;", "sequence<$wstring, 5> w;"},
      {wide_strings, "wstring <8> a; wstring b;", "$wstring a; $wstring b;"},
      {wide_strings, "wstring_t a; my_wstring b;", "wstring_t a; my_wstring b;"},
      {wide_strings, "wstring< 8", "$wstring"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pass(c.in, nullptr), c.out) << c.in;
}

// "abcdefghij" with "cd" and then "e" cut, "g" written as three bytes and
// two bytes added at the end: "ab" "f" "XYZ" "hij" "QQ".
TEST(IdlTextEdits, TracePositionsBothWays) {
  idl::TextEdits edits;
  edits.replace(2, 4, 0);
  edits.replace(4, 5, 0);
  edits.replace(6, 7, 3);
  edits.replace(10, 10, 2);
  // By output position 0 to 11: a copied byte's own, a written one's start
  // of the stretch it replaced; the end of each prefix.
  const std::size_t source[] = {0, 1, 5, 6, 6, 6, 7, 8, 9, 10, 10, 10};
  const std::size_t source_end[] = {0, 1, 2, 6, 7, 7, 7, 8, 9, 10, 10, 10};
  for (std::size_t pos = 0; pos < std::size(source); ++pos) {
    EXPECT_EQ(edits.source(pos), source[pos]) << pos;
    EXPECT_EQ(edits.source_end(pos), source_end[pos]) << pos;
  }
  // By input position 0 to 10: nothing for a byte cut or replaced.
  const std::optional<std::size_t> target[] = {0, 1, std::nullopt, std::nullopt, std::nullopt, 2,
                                               std::nullopt, 6, 7, 8, 11};
  for (std::size_t pos = 0; pos < std::size(target); ++pos) EXPECT_EQ(edits.target(pos), target[pos]) << pos;
  EXPECT_EQ(idl::TextEdits().source(7), 7u);
  EXPECT_EQ(idl::TextEdits().target(7), 7u);
}

// Each pass that changes lengths traces its output back: a copied byte to
// where it stood, a written one to the start of the text it stands for, the
// end of the output to the end of the text it was made of; and a copied
// byte forward again.
TEST(IdlTextEdits, EachPassTracesItsOutputBack) {
  using Pass = std::string (*)(std::string_view, idl::TextEdits*);
  struct Trace {
    std::string_view out, in;  // traced from the first of one to the first of the other
    bool copied;
  };
  struct Case {
    Pass pass;
    std::string_view in, out;
    std::vector<Trace> traces;
    std::size_t end;  // where the whole output ends in the input
  };
  const Pass lines = [](std::string_view t, idl::TextEdits* e) { return idl::filter_idl_lines(t, e); };
  const Pass comments = [](std::string_view t, idl::TextEdits* e) { return idl::blank_idl_comments(t, e); };
  const Pass unions = [](std::string_view t, idl::TextEdits* e) {
    return idl::rewrite_idl_unions(t, nullptr, nullptr, e).first;
  };
  const std::string_view sections = "#d\r\nX a\r\n===\nIDL: b\n\nY\n";
  const std::string_view blanked = "X /* a\nb */ Y // c\nZ \"s\"";
  const std::string_view valued = "X @value(3) Y @value Z";
  const std::string_view shorts = "X unsigned\n short Y";
  const std::string_view wides = "X wstring <8> Y wstring<3";
  const std::string_view union_text = "X union U switch (long) { case 1: long Y; default: Z z; }; W";
  const Case cases[] = {
      {lines, sections, "X a\n\nY", {{"X", "X", true}, {"\n\n", "\n\nY", true}, {"\nY", "\nY", true}},
       sections.find('Y') + 1},
      {comments, blanked, "X \n Y \nZ \" \"", {{"Y", "Y", true}, {"\n Y", "\nb", true}, {"Z", "Z", true}},
       blanked.size()},
      {comments, "X /* a", "X ", {{"X", "X", true}}, 2},
      {idl::remove_value_annotations, valued, "X  Y  Z", {{"Y", "Y", true}, {"Z", "Z", true}}, valued.size()},
      {idl::rewrite_unsigned_short, shorts, "X uint16 Y",
       {{"uint16", "unsigned", false}, {"16", "unsigned", false}, {"Y", "Y", true}}, shorts.size()},
      {wide_strings, wides, "X $wstring Y $wstring", {{"$wstring Y", "wstring <8>", false}, {"Y", "Y", true}},
       wides.size()},
      {unions, union_text, "X struct U { long $discriminator;   long Y;  Z z;  }; W",
       {{"struct", "union", false},
        {"U {", "U switch", true},
        {" { long", " switch", false},
        {"long $", "long)", true},
        {"$discriminator", ")", false},
        {"Y", "Y", true},
        {"Z", "Z", true},
        {" };", "}", false},
        {"W", "W", true}},
       union_text.size()},
      {unions, "union V () { long Y; }; W", "struct V {  long Y;  }; W",
       {{" {  long", " ()", false}, {"Y", "Y", true}, {"W", "W", true}}, 25},
      {unions, "union V; W", "union V; W", {{"V", "V", true}, {"W", "W", true}}, 10},
      {comments, "X/* a */Y", "X Y", {{" ", "/*", false}, {"Y", "Y", true}}, 9},
  };
  for (const Case& c : cases) {
    idl::TextEdits edits;
    const std::string out = c.pass(c.in, &edits);
    ASSERT_EQ(out, c.out) << c.in;
    for (const Trace& t : c.traces) {
      const std::size_t from = out.find(t.out), to = c.in.find(t.in);
      EXPECT_EQ(edits.source(from), to) << c.in << " | " << t.out;
      EXPECT_EQ(edits.target(to), t.copied ? std::optional(from) : std::nullopt) << c.in << " | " << t.in;
    }
    EXPECT_EQ(edits.source_end(out.size()), c.end) << c.in;
  }
  idl::TextEdits open_comment;
  idl::blank_idl_comments("X /* a", &open_comment);
  EXPECT_EQ(open_comment.target(5), std::nullopt);
}

TEST(IdlUtf8, DescribesFirstInvalidPosition) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3(", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(dravon::text::utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
