// Schema texts built to exhaust the stack or memory must neither crash nor
// balloon: deep struct nesting, long and cyclic typedef chains, labels and
// dimensions copied into many fields.
#include <gtest/gtest.h>

#include "dravon/decode/schema/idl/resolver.hpp"
#include "idl/idl_test_support.hpp"

namespace {

using namespace idl_test;
namespace idl = dravon::decode::schema::idl;

std::size_t label_bytes(const MessageSchema& s) {
  std::size_t n = 0;
  for (const MessageDef& m : s.messages)
    for (const FieldDef& f : m.fields)
      if (f.labels)
        for (const std::string& l : *f.labels) n += sizeof(std::string) + l.size();
  return n;
}

TEST(IdlRobustness, DeepStructNestingStopsAtTheBound) {
  // S0 holds S1 holds S2 ... : far deeper than any stack could follow.
  const std::size_t n = 20000;
  std::string text, mutable_text;
  for (std::size_t i = n; i-- > 0;) {
    const std::string decl = "struct S" + std::to_string(i) + " { S" + std::to_string(i + 1) + " next; long v; };\n";
    text += decl;
    mutable_text += "@mutable " + decl;
  }
  // Members that follow one another by position: the member that went too
  // far hides where the long after it begins.
  const std::string refusal = read_error(text, "S0");
  EXPECT_EQ(refusal.rfind("IDL: cannot read member 'next' in 'S", 0), 0u) << refusal;
  // Members behind headers of their own: that member is passed over.
  CapturedLog log;
  MessageSchema s = read_ok(mutable_text, "S0");
  ASSERT_GT(s.messages.size(), 100u);
  EXPECT_LT(s.messages.size(), idl::kMaxResolveDepth + 1);
  // Every message keeps its own long; the deepest loses the member that went too far.
  for (const MessageDef& m : s.messages) EXPECT_EQ(m.fields.back().name, "v");
  EXPECT_EQ(s.messages.back().fields.size(), 1u);
  for (std::size_t i = 0; i + 1 < s.messages.size(); ++i)
    EXPECT_EQ(s.messages[i].fields[0].message_index, i + 1);
  ASSERT_FALSE(log.records.empty());
  EXPECT_NE(log.records[0].message.find("IDL: skipping unresolved member 'next' in 'S"), std::string::npos);
}

TEST(IdlRobustness, TypedefChainsAndCycles) {
  struct Case {
    std::string text;  // declares S after "@EXT"
    std::vector<std::string> fields;  // of a mutable S
    std::string_view unresolved;  // the first member of S whose type does not resolve
  };
  std::string long_chain = "typedef long T0;\n";
  for (int i = 1; i < 20000; ++i)
    long_chain += "typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + ";\n";
  const Case cases[] = {
      {"typedef B A; typedef A B; @EXT struct S { A a; long k; };", {"k"}, "a"},
      {"typedef X X; @EXT struct S { X x; long k; };", {"k"}, "x"},
      {"typedef long A, B[2]; typedef B C; @EXT struct S { C c; long k; };", {"c", "k"}, ""},
      {"typedef long T0; typedef T0 T1; typedef T1 T2; @EXT struct S { T2 t; long k; };", {"t", "k"}, ""},
      {long_chain + "@EXT struct S { T19999 far; T10 near; long k; };", {"near", "k"}, "far"},
  };
  const auto with_ext = [](std::string text, std::string_view ext) {
    return text.replace(text.find("@EXT"), 4, ext);
  };
  for (const Case& c : cases) {
    MessageSchema s = read_ok(with_ext(c.text, "@mutable"), "S");
    EXPECT_EQ(field_names(s.root()), c.fields) << c.text.substr(0, 80);
    for (std::string_view ext : {"@final", "@appendable"}) {
      if (c.unresolved.empty()) {
        EXPECT_EQ(field_names(read_ok(with_ext(c.text, ext), "S").root()), c.fields) << c.text.substr(0, 80);
      } else {
        EXPECT_EQ(read_error(with_ext(c.text, ext), "S").rfind(
                      "IDL: cannot read member '" + std::string(c.unresolved) + "' in 'S'", 0),
                  0u)
            << c.text.substr(0, 80);
      }
    }
  }
}

TEST(IdlRobustness, DimensionsCopiedPerFieldAreBounded) {
  // A typedef with many dimensions used by many members.
  std::string dims;
  for (int i = 0; i < 5000; ++i) dims += "[1]";
  // Members of a mutable struct, which a type that does not resolve leaves out.
  std::string text = "typedef octet Wide" + dims + "; typedef octet Ok[1][2]; @mutable struct S {";
  for (int i = 0; i < 2000; ++i) text += " Wide w" + std::to_string(i) + "; Ok k" + std::to_string(i) + ";";
  text += " octet direct" + dims + "; };";
  MessageSchema s = read_ok(text, "S");
  ASSERT_EQ(s.root().fields.size(), 2001u);
  EXPECT_EQ(s.root().fields[0].name, "k0");
  EXPECT_EQ(s.root().fields[0].array_count, 2u);
  // Dimensions written on the member itself cost only their own text.
  EXPECT_EQ(s.root().fields.back().dims.size(), 5000u);
  // Sequences nested through typedefs stop at the same bound.
  std::string seq = "typedef sequence<long> Q0;";
  for (int i = 1; i < 100; ++i) seq += " typedef sequence<Q" + std::to_string(i - 1) + "> Q" + std::to_string(i) + ";";
  MessageSchema q = read_ok(seq + " @mutable struct S { Q60 ok; Q99 deep; };", "S");
  EXPECT_EQ(field_names(q.root()), std::vector<std::string>{"ok"});
  EXPECT_EQ(q.root().fields[0].dims.size(), 61u);
  EXPECT_EQ(read_error(seq + " struct S { Q60 ok; Q99 deep; };", "S"),
            "IDL: cannot read member 'deep' in 'S': its type 'Q99' does not resolve to one the decoder can "
            "read or step over");
}

TEST(IdlRobustness, SchemasExpandingPastTheModelBudgetFail) {
  // 64 dimensions of 20 digits each, copied into tens of thousands of fields.
  std::string dims;
  for (int i = 0; i < 64; ++i) dims += "[18446744073709551615]";
  std::string text = "typedef octet Wide" + dims + "; struct S { Wide w0";
  for (int i = 1; i < 40000; ++i) text += ",w" + std::to_string(i);
  text += "; };";
  ASSERT_LT(text.size(), 400000u);
  EXPECT_EQ(read_error(text, "S"),
            "IDL schema too large: reading it needs more than 67108864 bytes of messages and fields");
  // A tenth of it reads.
  std::string small = "typedef octet Wide" + dims + "; struct S { Wide w0";
  for (int i = 1; i < 4000; ++i) small += ",w" + std::to_string(i);
  EXPECT_EQ(read_ok(small + "; };", "S").root().fields.size(), 4000u);
}

TEST(IdlRobustness, LabelsCopiedPerFieldAreBounded) {
  // An enum of 65,537 labels used by thousands of members.
  std::string text = "enum Big { @value(65536) LAST }; struct S {";
  const int members = 2000;
  for (int i = 0; i < members; ++i) text += " Big b" + std::to_string(i) + ";";
  text += " };";
  MessageSchema s = read_ok(text, "S");
  ASSERT_EQ(s.root().fields.size(), static_cast<std::size_t>(members));
  EXPECT_TRUE(s.root().fields.front().labels);
  EXPECT_EQ(s.root().fields.front().labels->size(), 65537u);
  EXPECT_FALSE(s.root().fields.back().labels);
  EXPECT_LE(label_bytes(s), idl::kMaxLabelBytes);
  EXPECT_GT(label_bytes(s), idl::kMaxLabelBytes / 2);
  for (const FieldDef& f : s.root().fields) EXPECT_EQ(f.primitive, PrimitiveType::UInt32);
}

TEST(IdlRobustness, DeclarationTablesAndEnumLabelsAreBounded) {
  // Every struct key repeats the long names of its modules.
  std::string modules, closing;
  for (int i = 0; i < 10; ++i) {
    modules += "module m" + std::to_string(i) + std::string(1000, 'x') + " { ";
    closing += "}; ";
  }
  std::string many = modules;
  for (int i = 0; i < 20000; ++i) many += "struct s" + std::to_string(i) + " { long a; }; ";
  EXPECT_EQ(read_error(many + closing, "s1"),
            "IDL schema too large: filing its declarations needs more than 67108864 bytes of scoped names");
  EXPECT_EQ(read_ok(modules + "struct s1 { long a; }; " + closing, "s1").root().fields.size(), 1u);
  // So does every union's, filed by the union pass before the parser reads the text.
  std::string unions = modules;
  for (int i = 0; i < 20000; ++i) unions += "union u" + std::to_string(i) + " switch (long) { case 1: long a; }; ";
  EXPECT_EQ(read_error(unions + closing, "s1"),
            "IDL schema too large: its union case tables need more than 67108864 bytes");
  EXPECT_EQ(read_ok(modules + "union u switch (long) { case 1: long a; }; struct s1 { u v; }; " + closing, "s1")
                .messages.at(1)
                .union_info,
            (UnionInfo{std::nullopt, {{1, 1}}}));
  // And every enum's with "@value", even one whose values are not used.
  std::string enums_in_modules = modules;
  for (int i = 0; i < 20000; ++i) enums_in_modules += "enum e" + std::to_string(i) + " { @value(-1) A }; ";
  EXPECT_EQ(read_error(enums_in_modules + closing, "s1"),
            "IDL schema too large: its enum value labels need more than 33554432 bytes");
  // Each enum's table may hold 65,537 labels.
  std::string enums;
  for (int i = 0; i < 2000; ++i) enums += "enum E" + std::to_string(i) + " { @value(65536) A };";
  EXPECT_EQ(read_error(enums + " struct S { E1 e; };", "S"),
            "IDL schema too large: its enum value labels need more than 33554432 bytes");
  // Enums of one name replace one another before any table is built, so
  // many of them cost one table.
  std::string again;
  for (int i = 0; i < 2000; ++i) again += "enum E { @value(65536) A };";
  EXPECT_EQ(read_ok(again + " struct S { E e; };", "S").root().fields.at(0).labels->size(), 65537u);
  EXPECT_EQ(read_ok(again.substr(0, 10 * 27) + " struct S { E e; };", "S").root().fields.at(0).labels->size(),
            65537u);
}

TEST(IdlRobustness, TextsOfManyRepeatsStayLinear) {
  // Each of these took time growing with the square of its size: "@value("
  // without a ')', union labels and members looked up one by one, a typedef
  // of many declarators, and long typedef chains followed once per member.
  std::string open_values;
  for (int i = 0; i < 100000; ++i) open_values += "@value(";
  EXPECT_NE(read_error(open_values, "S").find("IDL parse error: "), std::string::npos);
  // So did arguments that never close, before or around ones that do.
  std::string nested_values;
  for (int i = 0; i < 50000; ++i) nested_values += "@value(( @value(1) ";
  EXPECT_NE(read_error(nested_values, "S").find("IDL parse error: "), std::string::npos);

  const int n = 20000;
  std::string enumerators, branches, declarators, members;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    enumerators += (i ? ", A" : "A") + k;
    branches += "case A" + k + ": long a" + k + "; ";
    declarators += (i ? ", T" : "T") + k;
    members += "T" + k + " t" + k + "; ";
  }
  MessageSchema u = read_ok("enum E { " + enumerators + " }; union U switch (E) { " + branches +
                                "}; struct S { U u; };",
                            "S");
  ASSERT_TRUE(u.messages.at(1).union_info);
  EXPECT_EQ(u.messages[1].union_info->cases.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(u.messages[1].union_info->cases.back(), (std::pair<std::int64_t, std::uint64_t>{n - 1, n}));
  EXPECT_EQ(read_ok("typedef long " + declarators + "; struct S { " + members + "};", "S").root().fields.size(),
            static_cast<std::size_t>(n));

  std::string chains = "typedef long C0;";
  for (int i = 1; i < 600; ++i)
    chains += " typedef C" + std::to_string(i - 1) + " C" + std::to_string(i) + ";";
  std::string uses;
  for (int i = 0; i < n; ++i) uses += " C599 far" + std::to_string(i) + "; C300 near" + std::to_string(i) + ";";
  MessageSchema c = read_ok(chains + " @mutable struct S {" + uses + " };", "S");
  ASSERT_EQ(c.root().fields.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(c.root().fields[0].name, "near0");
}

TEST(IdlRobustness, LiteralsKeepTheTextPassesLinear) {
  // Every search of the text passes steps over literals: many unions and
  // enums, with a literal only at the end of the text or in each of them,
  // have each stretch of the text looked at a bounded number of times.
  const int n = 20000;
  std::string quoted, plain;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    quoted += "union U" + k + " switch (char) { case '{': @range(min='(', max='}') long a; }; enum E" + k +
              " { @value(1) A }; ";
    plain += "union U" + k + " switch (long) { case 1: long a; }; enum E" + k + " { @value(1) A }; ";
  }
  for (const std::string& text : {quoted, plain}) {
    MessageSchema s = read_ok(text + "struct S { U" + std::to_string(n - 1) + " u; }; const char C = '}';", "S");
    ASSERT_EQ(s.messages.size(), 2u);
    ASSERT_TRUE(s.messages[1].union_info);
    EXPECT_EQ(s.messages[1].union_info->cases.size(), 1u);
  }
}

TEST(IdlRobustness, ConstantAndBaseLookupsAreBounded) {
  // Constant names looked up from inside long-named nested modules try the
  // name in every enclosing module: that work counts against the model
  // budget, so a short text cannot make it grow with the square of its size.
  std::string modules, closing;
  for (int i = 0; i < 90; ++i) {
    modules += "module m" + std::to_string(i) + std::string(2000, 'x') + " { ";
    closing += "}; ";
  }
  // (A mutable struct, so that the lookups that find nothing go on.)
  std::string dims = "@mutable struct S { long a0[N0]";
  for (int i = 1; i < 20000; ++i) dims += ", a" + std::to_string(i) + "[N" + std::to_string(i) + "]";
  EXPECT_EQ(read_error(modules + dims + "; }; " + closing, "S"),
            "IDL schema too large: reading it needs more than 67108864 bytes of messages and fields");
  // A few such lookups read.
  MessageSchema few = read_ok("const long N0 = 2; " + modules + "struct S { long a[N0], b[::N0]; }; " + closing, "S");
  for (const FieldDef& f : few.root().fields) EXPECT_EQ(f.array_count, 2u) << f.name;
  // So do the type names of members, and the constants enumerator values name.
  std::string members = "@mutable struct S {";
  std::string enumerators = "enum E { A0";
  for (int i = 0; i < 20000; ++i) {
    members += " T" + std::to_string(i) + " a" + std::to_string(i) + ";";
    enumerators += ", @value(N) A" + std::to_string(i + 1);
  }
  {
    CapturedLog log;  // the members that find nothing are skipped with a warning
    EXPECT_EQ(read_error(modules + members + " }; " + closing, "S"),
              "IDL schema too large: reading it needs more than 67108864 bytes of messages and fields");
  }
  EXPECT_EQ(read_error("const long N = 1; " + modules + enumerators + " }; struct S { E e; }; " + closing, "S"),
            "IDL schema too large: its enum value labels need more than 33554432 bytes");
  MessageSchema typed = read_ok("struct T { long t; }; " + modules + "struct S { T a; ::T b; }; " + closing, "S");
  EXPECT_EQ(typed.messages.size(), 2u);

  // Every derived struct follows its whole chain of bases once; many structs
  // at the end of a long chain spend the budget, not quadratic time.
  std::string chain = "struct B0 { };";
  for (int i = 1; i <= 399; ++i)
    chain += " struct B" + std::to_string(i) + " : B" + std::to_string(i - 1) + " { };";
  std::string users = "struct S {";
  for (int i = 0; i < 20000; ++i) {
    chain += " struct D" + std::to_string(i) + " : B399 { long v; };";
    users += " D" + std::to_string(i) + " d" + std::to_string(i) + ";";
  }
  EXPECT_EQ(read_error(chain + users + " };", "S"),
            "IDL schema too large: reading it needs more than 67108864 bytes of messages and fields");

  // A switch type behind a long chain of typedefs is followed only so far.
  std::string typedefs = "enum E { A, B }; typedef E T0;";
  for (int i = 1; i < 1000; ++i)
    typedefs += " typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + ";";
  MessageSchema u = read_ok(typedefs + " union U switch (T300) { case B: long b; };"
                            " @mutable union V switch (T999) { case B: long b; }; struct S { U u; V v; };",
                            "S");
  ASSERT_EQ(u.messages.size(), 3u);
  EXPECT_EQ(u.messages[1].union_info, (UnionInfo{std::nullopt, {{1, 1}}}));
  EXPECT_FALSE(u.messages[2].union_info);
  // A union read by position needs its discriminator.
  EXPECT_EQ(read_error(typedefs + " union V switch (T999) { case B: long b; }; struct S { V v; };", "S"),
            "IDL: cannot read member '$discriminator' in 'V': its type 'T999' does not resolve to one the "
            "decoder can read or step over");
}

TEST(IdlRobustness, RepeatedSectionsAndUnionsStayLinear) {
  // The same section repeated many times files the same keys again.
  std::string section = std::string(80, '=') + "\nIDL: pkg/msg/Inner\nmodule pkg { module msg { "
                        "union U switch (long) { case 1: long a; case 2: double b; }; "
                        "struct Inner { U u; sequence<Inner> again; }; }; };\n";
  std::string text = "module pkg { module msg { struct Root { Inner i; }; }; };\n";
  for (int i = 0; i < 5000; ++i) text += section;
  MessageSchema s = read_ok(text, "pkg/msg/Root");
  EXPECT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[2].union_info, (UnionInfo{std::nullopt, {{1, 1}, {2, 2}}}));
}

}  // namespace
