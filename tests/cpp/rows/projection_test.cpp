/*
 * Tests resolve_projection, which turns include, exclude and extra name paths over a parsed
 * message schema into a projection tree. Table-driven cases compare the tree's ordered
 * selected_paths, the whole flag on its nodes, and its selects() answer for name sequences. One
 * test pushes a path of 200000 levels through a self-referential struct. Another checks each
 * ProjectionError kind, its path and count, and its text, using a schema built by hand with
 * fixed-size array dimensions around the representable bound.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/codec.hpp"
#include "dravon/decode/projection.hpp"

namespace dravon::decode {
namespace {

using schema::ArrayDim;
using schema::MessageSchema;
using Kind = ProjectionError::Kind;

// Chooses the message encoding from the schema encoding: "ros1" for ros1msg and "cdr" for anything
// else. A parse failure is reported through EXPECT_TRUE with the error text before the value is
// moved out.
MessageSchema parse(std::string_view encoding, std::string_view text, std::string_view name = "") {
  auto s = parse_schema(encoding, encoding == "ros1msg" ? "ros1" : "cdr",
                        Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), name);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return std::move(s).value();
}

// p: primitive, a: struct {b, c, d}, t: time, arr: array of structs {b, c}.
const MessageSchema& ros_schema() {
  // A function-local static, so the schema is parsed once and every caller gets the same object;
  // the Case table stores pointers to it.
  static const MessageSchema s = parse("ros1msg",
                                       "int32 p\n"
                                       "pkg/Inner a\n"
                                       "time t\n"
                                       "pkg/Pair[] arr\n"
                                       "================\nMSG: pkg/Inner\nint8 b\nstring c\npkg/Pair d\n"
                                       "================\nMSG: pkg/Pair\nint8 b\nfloat64 c\n");
  return s;
}

// u: a union member with cases x and y; q: a number.
const MessageSchema& union_schema() {
  // The root is struct M, so union members appear as paths under "u".
  static const MessageSchema s = parse("omgidl",
                                       "union U switch (long) { case 1: long x; case 2: double y; };\n"
                                       "struct M { U u; long q; };\n",
                                       "M");
  return s;
}

// The union itself is the root, so its cases and discriminator are top-level names.
const MessageSchema& union_root_schema() {
  static const MessageSchema s =
      parse("omgidl", "union U switch (long) { case 1: long x; case 2: double y; };\n", "U");
  return s;
}

// In include, nullopt means no include list and selects every member, while an empty vector
// selects nothing. An extra path is kept even when it or a parent is excluded, and it is listed
// after the other paths.
struct Case {
  const char* what;
  const MessageSchema* schema;
  std::optional<std::vector<NamePath>> include;
  std::vector<NamePath> exclude;
  std::optional<NamePath> extra;
  std::vector<NamePath> want;
};

// The table shows the rules: a longer include beats a shorter exclude, and excludes of unknown
// fields change nothing. Excluding every member of a struct removes the struct. Selecting any
// union case adds "$discriminator" after the cases, and excluding every case drops it.
TEST(Projection, SelectedPathsFollowIncludesExcludesAndUnions) {
  const MessageSchema* ros = &ros_schema();
  const MessageSchema* uni = &union_schema();
  const std::vector<Case> cases = {
      {"exclude one top-level member", ros, std::nullopt, {{"a"}}, std::nullopt, {{"p"}, {"t"}, {"arr"}}},
      {"no include, no exclude", ros, std::nullopt, {}, std::nullopt, {{"p"}, {"a"}, {"t"}, {"arr"}}},
      {"longer include survives a shorter exclude", ros, std::vector<NamePath>{{"a", "b"}}, {{"a"}}, std::nullopt,
       {{"a", "b"}}},
      {"exclude inside an included struct lists the rest", ros, std::vector<NamePath>{{"a"}}, {{"a", "c"}},
       std::nullopt, {{"a", "b"}, {"a", "d"}}},
      {"excluding every member removes the struct", ros, std::nullopt, {{"a", "b"}, {"a", "c"}, {"a", "d"}},
       std::nullopt, {{"p"}, {"t"}, {"arr"}}},
      {"excluding down two levels", ros, std::vector<NamePath>{{"a"}}, {{"a", "d", "b"}}, std::nullopt,
       {{"a", "b"}, {"a", "c"}, {"a", "d", "c"}}},
      {"exclude of an unknown field changes nothing", ros, std::nullopt, {{"zz"}, {"p", "x"}, {"a", "zz"}},
       std::nullopt, {{"p"}, {"a"}, {"t"}, {"arr"}}},
      {"exclude below a time member", ros, std::nullopt, {{"t", "sec"}}, std::nullopt,
       {{"p"}, {"a"}, {"t", "nsec"}, {"arr"}}},
      {"exclude of something not selected", ros, std::vector<NamePath>{{"p"}}, {{"a"}}, std::nullopt, {{"p"}}},
      {"members of array elements take the array's name", ros, std::vector<NamePath>{{"arr", "c"}}, {},
       std::nullopt, {{"arr", "c"}}},
      {"include and a longer include below it", ros, std::vector<NamePath>{{"a"}, {"a", "b"}}, {}, std::nullopt,
       {{"a"}}},
      {"empty include selects nothing", ros, std::vector<NamePath>{}, {}, std::nullopt, {}},
      {"empty include with an extra path", ros, std::vector<NamePath>{}, {}, NamePath{"t", "sec"},
       {{"t", "sec"}}},
      {"extra path survives an exclude of itself and its parent", ros, std::nullopt, {{"a", "c"}, {"a"}},
       NamePath{"a", "c"}, {{"p"}, {"t"}, {"arr"}, {"a", "c"}}},
      {"shorter excludes apply first", ros, std::vector<NamePath>{{"a", "d", "c"}}, {{"a", "d"}, {"a"}},
       std::nullopt, {{"a", "d", "c"}}},
      {"one union case keeps the discriminator", uni, std::vector<NamePath>{{"u", "y"}}, {}, std::nullopt,
       {{"u", "y"}, {"u", "$discriminator"}}},
      {"whole union member", uni, std::vector<NamePath>{{"u"}}, {}, std::nullopt, {{"u"}}},
      {"union with one case excluded", uni, std::nullopt, {{"u", "x"}}, std::nullopt,
       {{"u", "y"}, {"u", "$discriminator"}, {"q"}}},
      {"union with every case excluded loses its discriminator", uni, std::nullopt, {{"u", "x"}, {"u", "y"}},
       std::nullopt, {{"q"}}},
      {"union root lists its discriminator last", &union_root_schema(), std::nullopt, {}, std::nullopt,
       {{"x"}, {"y"}, {"$discriminator"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resolves independently; the schemas outlive the loop because they are statics.
    auto tree = resolve_projection(*c.schema, c.include, c.exclude, c.extra);
    ASSERT_TRUE(tree.ok()) << tree.error().to_string();
    // The comparison is on an ordered vector, so the listing order (schema order, discriminator
    // after cases, extra last) is part of what is checked.
    EXPECT_EQ(tree->selected_paths, c.want);
  }
}

// The include a.b beats the exclude a, so node a stays in the tree but only partly selected, and
// its child b is whole.
TEST(Projection, LongerIncludeLeavesItsParentPartial) {
  auto tree = resolve_projection(ros_schema(), std::vector<NamePath>{{"a", "b"}}, {{"a"}}, std::nullopt);
  ASSERT_TRUE(tree.ok());
  const ProjectionNode* a = tree->root.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->whole);
  ASSERT_NE(a->find("b"), nullptr);
  EXPECT_TRUE(a->find("b")->whole);
}

TEST(Projection, SelectsWalksToTheFirstWholeNode) {
  // The tree has a.d whole and p whole; a itself is partial.
  auto tree = resolve_projection(ros_schema(), std::vector<NamePath>{{"a", "d"}, {"p"}}, {}, std::nullopt);
  ASSERT_TRUE(tree.ok());
  struct Ask {
    std::vector<std::string_view> names;
    bool want;
  };
  // An empty name list asks about the root. A path below a whole node is selected without a node
  // for it, and an unknown first name is not selected.
  const std::vector<Ask> asks = {
      {{}, true},
      {{"a"}, true},  // a partly selected struct is entered
      {{"a", "d"}, true},
      {{"a", "d", "b"}, true},  // below a whole node
      {{"a", "b"}, false},
      {{"p"}, true},
      {{"t"}, false},
      {{"zz", "a"}, false},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(testing::PrintToString(ask.names));
    EXPECT_EQ(tree->selects(ask.names), ask.want);
  }
  // An empty include leaves only the root selected: the root still answers true, but no member
  // does.
  auto nothing = resolve_projection(ros_schema(), std::vector<NamePath>{}, {}, std::nullopt);
  ASSERT_TRUE(nothing.ok());
  const std::string_view p[] = {"p"};
  EXPECT_FALSE(nothing->selects(p));
  EXPECT_TRUE(nothing->selects({}));
}

// A self-referential schema admits include paths of any length; resolving,
// excluding, listing and dropping such a tree must not recurse per level.
TEST(Projection, VeryLongPathsThroughASelfReferentialSchema) {
  // N holds a sequence of N, so "kids" can be repeated to any depth and each level still resolves.
  const MessageSchema s =
      parse("omgidl", "module m { struct N; struct N { sequence<N> kids; long v; }; };\n", "m::N");
  constexpr std::size_t kDepth = 200000;
  // kDepth copies of "kids" followed by "v" gives a path of 200001 names.
  NamePath deep(kDepth, "kids");
  deep.push_back("v");
  // Excluding the deep path itself empties every level of the chain, which
  // goes level by level.
  auto tree = resolve_projection(s, std::vector<NamePath>{deep, {"v"}}, {deep, {"kids", "zz"}}, std::nullopt);
  ASSERT_TRUE(tree.ok());
  // The deep include is cancelled by its own exclude, and kids.zz names no field, so only the
  // top-level v is left.
  EXPECT_EQ(tree->selected_paths, (std::vector<NamePath>{{"v"}}));

  // With no exclude the deep include is kept as one selected path of kDepth + 1 names.
  auto kept = resolve_projection(s, std::vector<NamePath>{deep}, {}, std::nullopt);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->selected_paths.size(), 1u);
  EXPECT_EQ(kept->selected_paths[0].size(), kDepth + 1);
  std::vector<std::string_view> names(deep.begin(), deep.end());
  EXPECT_TRUE(kept->selects(names));
}

// A root with one field per dimension shape, built by hand: the readers have
// bounds of their own.
MessageSchema dimension_schema() {
  // Built without a schema parser, so dimensions the parsers might reject can still reach
  // resolve_projection. Every field is a uint8 array.
  MessageSchema s;
  schema::MessageDef root;
  const auto field = [](std::string name, std::vector<ArrayDim> dims) {
    schema::FieldDef f;
    f.name = std::move(name);
    f.primitive = schema::PrimitiveType::UInt8;
    f.dims = std::move(dims);
    return f;
  };
  // The error texts below show the bound: "over" is FIXED_DIMENSION_MAX + 1 and is reported as
  // 1048577.
  root.fields.push_back(field("max", {ArrayDim::fixed(FIXED_DIMENSION_MAX)}));
  root.fields.push_back(field("over", {ArrayDim::fixed(FIXED_DIMENSION_MAX + 1)}));
  // Each dimension is within the bound, but 1024 × 1025 = 1049600 exceeds it, so the product of
  // the dimensions is what gets checked.
  root.fields.push_back(field("product", {ArrayDim::fixed(1024), ArrayDim::fixed(1025)}));
  // The fixed levels multiply to 1024 × 1024 = 1048576, exactly the bound; unbounded levels do not
  // count toward the product.
  root.fields.push_back(field("unbounded", {ArrayDim::unbounded(), ArrayDim::fixed(1024), ArrayDim::unbounded(),
                                            ArrayDim::fixed(1024)}));
  // The reported count is 2^40, not 2^80, so the check stops at the first level whose running
  // product passes the bound.
  root.fields.push_back(field("huge", {ArrayDim::fixed(std::uint64_t{1} << 40), ArrayDim::fixed(std::uint64_t{1} << 40)}));
  // The running product reaches 2^63 at the second level and is reported there, before a multiply
  // by 4 would wrap to zero.
  root.fields.push_back(field("wrap", {ArrayDim::fixed(1), ArrayDim::fixed(std::uint64_t{1} << 63),
                                       ArrayDim::fixed(4)}));
  s.push(std::move(root));
  return s;
}

TEST(Projection, StrictValidationErrorsAndTexts) {
  const MessageSchema dims = dimension_schema();
  struct Bad {
    const MessageSchema* schema;
    std::optional<std::vector<NamePath>> include;
    std::vector<NamePath> exclude;
    std::optional<NamePath> extra;
    ProjectionError want;
    std::string text;
  };
  // kAll is the saturated count reported when a product overflows 64 bits.
  const std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Bad> bad = {
      {&ros_schema(), std::vector<NamePath>{{}}, {}, std::nullopt, {Kind::Empty, {}, 0}, "projected path is empty"},
      {&ros_schema(), std::nullopt, {{"p"}, {}}, std::nullopt, {Kind::Empty, {}, 0}, "projected path is empty"},
      {&ros_schema(), std::nullopt, {}, NamePath{}, {Kind::Empty, {}, 0}, "projected path is empty"},
      {&ros_schema(), std::vector<NamePath>{{"a", "zz", "q"}}, {}, std::nullopt,
       {Kind::NotAField, {"a", "zz"}, 0}, "projected path a.zz is not a field of the message schema"},
      {&ros_schema(), std::vector<NamePath>{{"t", "x"}}, {}, std::nullopt, {Kind::NotAField, {"t", "x"}, 0},
       "projected path t.x is not a field of the message schema"},
      {&ros_schema(), std::vector<NamePath>{{"t", "sec", "x"}}, {}, std::nullopt,
       {Kind::NoMembers, {"t", "sec", "x"}, 0},
       "projected path t.sec.x descends into a value that has no members"},
      {&ros_schema(), std::vector<NamePath>{{"p", "x"}}, {}, std::nullopt, {Kind::NoMembers, {"p", "x"}, 0},
       "projected path p.x descends into a value that has no members"},
      // The first include fails before a bad extra path is looked at; an
      // extra path is checked like an include.
      {&ros_schema(), std::vector<NamePath>{{"p"}, {"zz"}}, {}, NamePath{"p", "x"},
       {Kind::NotAField, {"zz"}, 0}, "projected path zz is not a field of the message schema"},
      {&ros_schema(), std::vector<NamePath>{{"p"}}, {}, NamePath{"p", "x"}, {Kind::NoMembers, {"p", "x"}, 0},
       "projected path p.x descends into a value that has no members"},
      {&dims, std::vector<NamePath>{{"over"}}, {}, std::nullopt, {Kind::FixedDimension, {"over"}, 1048577},
       "fixed dimension on projected path over is not representable: 1048577 elements"},
      {&dims, std::vector<NamePath>{{"product"}}, {}, std::nullopt,
       {Kind::FixedDimension, {"product"}, 1049600},
       "fixed dimension on projected path product is not representable: 1049600 elements"},
      {&dims, std::vector<NamePath>{{"huge"}}, {}, std::nullopt, {Kind::FixedDimension, {"huge"}, std::uint64_t{1} << 40},
       "fixed dimension on projected path huge is not representable: 1099511627776 elements"},
      {&dims, std::vector<NamePath>{{"wrap"}}, {}, std::nullopt, {Kind::FixedDimension, {"wrap"}, std::uint64_t{1} << 63},
       "fixed dimension on projected path wrap is not representable: 9223372036854775808 elements"},
      {&dims, std::vector<NamePath>{{"max", "x"}}, {}, std::nullopt, {Kind::NoMembers, {"max", "x"}, 0},
       "projected path max.x descends into a value that has no members"},
  };
  // Each entry checks both the structured error and its rendered text.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = resolve_projection(*b.schema, b.include, b.exclude, b.extra);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.want);
    EXPECT_EQ(r.error().to_string(), b.text);
  }
  // A product that overflows 64 bits reports the largest count.
  MessageSchema wraps = dimension_schema();
  // Index 5 is "wrap". 2 × 2^63 would wrap to 0 in 64 bits, so the expected count is kAll.
  wraps.messages[0].fields[5].dims = {ArrayDim::fixed(2), ArrayDim::fixed(std::uint64_t{1} << 63)};
  auto r = resolve_projection(wraps, std::vector<NamePath>{{"wrap"}}, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ProjectionError{Kind::FixedDimension, {"wrap"}, kAll}));

  // Exactly the bound passes, and so do unbounded levels between fixed ones;
  // exclude paths are not checked for dimensions.
  auto ok = resolve_projection(dims, std::vector<NamePath>{{"max"}, {"unbounded"}}, {{"over"}}, std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->selected_paths, (std::vector<NamePath>{{"max"}, {"unbounded"}}));
}

}  // namespace
}  // namespace dravon::decode
