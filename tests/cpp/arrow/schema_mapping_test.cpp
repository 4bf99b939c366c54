/*
 * Maps decoded message schemas to Arrow schemas and compares them as describe() text, errors
 * prefixed "error: ". arrow_schema_with_projection maps the whole schema or only given name paths
 * and refuses any selected wstring, while arrow_schema_all drops wstring fields and structs made
 * only of them. Cases cover primitive formats, nested fixed and unbounded dimensions under the
 * 1048576-element cap, projection order and unknown paths, the root index in error text, and a
 * self-referencing schema stopped at depth 128.
 */
#include "dravon/arrow/schema_mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_test_util.hpp"
#include "wire/wire_helpers.hpp"

namespace dravon::arrow {
namespace {

using namespace wire_test;
using arrow_test::describe;
using decode::NamePath;

// Dimensions are listed outermost first: {unbounded, fixed(3)} maps to a list of fixed-size lists
// of 3.
sc::FieldDef dims(sc::FieldDef f, std::vector<sc::ArrayDim> d) {
  f.dims = std::move(d);
  return f;
}

// A null path list maps every field of the root.
std::string strict(const sc::MessageSchema& s, const std::vector<NamePath>* paths = nullptr) {
  auto r = arrow_schema_with_projection(s, paths);
  return r.ok() ? describe(*r.value().get()) : "error: " + r.error();
}
std::string lenient(const sc::MessageSchema& s) {
  auto r = arrow_schema_all(s);
  return r.ok() ? describe(*r.value().get()) : "error: " + r.error();
}

TEST(ArrowSchemaMapping, TypesAndDimensions) {
  using D = sc::ArrayDim;
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::string want;
  };
  // Only fixed dimensions multiply: 1024 x 1024 = 1048576 passes, 1024 x 1025 = 1049600 fails,
  // four dimensions of 1048576 give 2^80, which would wrap to 0 in 64 bits yet is still refused,
  // and each single dimension is checked before the product. Times map to unsigned Int32 halves,
  // durations to signed.
  const std::vector<Case> cases = {
      {"primitives", prim("v", P::Bool), "+s<v:b>"},
      {"uint8", prim("v", P::UInt8), "+s<v:C>"},
      {"int64", prim("v", P::Int64), "+s<v:l>"},
      {"float32", prim("v", P::Float32), "+s<v:f>"},
      {"string", prim("v", P::String), "+s<v:u>"},
      {"sequence then fixed", dims(prim("v", P::Float64), {D::unbounded(), D::fixed(3)}),
       "+s<v:+l<item:+w:3<item:g>>>"},
      {"fixed then sequence", dims(prim("v", P::Float64), {D::fixed(3), D::unbounded()}),
       "+s<v:+w:3<item:+l<item:g>>>"},
      {"time", time_field("t"), "+s<t:+s<sec:I,nsec:I>>"},
      {"duration", time_field("t", true), "+s<t:+s<sec:i,nsec:i>>"},
      {"dimensions of exactly the maximum", dims(prim("v", P::UInt8), {D::fixed(1024), D::fixed(1024)}),
       "+s<v:+w:1024<item:+w:1024<item:C>>>"},
      {"one element past the maximum", dims(prim("v", P::UInt8), {D::fixed(1024), D::fixed(1025)}),
       "error: nested fixed dimensions expand past the 1048576 element maximum"},
      {"unbounded dimensions do not count", dims(prim("v", P::UInt8), {D::fixed(1048576), D::unbounded()}),
       "+s<v:+w:1048576<item:+l<item:C>>>"},
      {"a fixed dimension of 0", fixed(prim("v", P::Int8), 0), "+s<v:+w:0<item:c>>"},
      {"single dimension too large", dims(prim("v", P::UInt8), {D::fixed(1048577)}),
       "error: fixed dimension 1048577 exceeds the 1048576 element maximum"},
      {"size checked before the product", dims(prim("v", P::UInt8), {D::fixed(2048), D::fixed(1048577)}),
       "error: fixed dimension 1048577 exceeds the 1048576 element maximum"},
      {"product overflowing 64 bits", dims(prim("v", P::UInt8), {D::fixed(1048576), D::fixed(1048576),
                                                                  D::fixed(1048576), D::fixed(1048576)}),
       "error: nested fixed dimensions expand past the 1048576 element maximum"},
  };
  // Without wstring fields the strict and lenient mappings must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = schema_of({msg({c.field})});
    EXPECT_EQ(strict(s), c.want);
    EXPECT_EQ(lenient(s), c.want);
  }
}

TEST(ArrowSchemaMapping, NestedMessagesAndWideStrings) {
  // root { int32 a; Inner in; wstring w; Only o; Empty e; wstring[] ws }
  const auto s = schema_of({
      msg({prim("a", P::Int32), nested("in", 1), prim("w", P::WString), nested("o", 2), nested("e", 3),
           seq(prim("ws", P::WString))}),
      msg({prim("x", P::Float64), prim("y", P::WString)}),
      msg({prim("only", P::WString)}),
      msg({}),
  });
  // Lenient drops w, ws and o, whose only field is a wstring, but keeps the empty struct e.
  EXPECT_EQ(lenient(s), "+s<a:i,in:+s<x:g>,e:+s<>>");
  EXPECT_EQ(strict(s), "error: wstring has no portable Arrow type");
  // Strict succeeds once the selected paths avoid every wstring.
  const std::vector<NamePath> paths = {{"a"}, {"in", "x"}, {"e"}};
  EXPECT_EQ(strict(s, &paths), "+s<a:i,in:+s<x:g>,e:+s<>>");
  const std::vector<NamePath> inner_wide = {{"in", "y"}};
  EXPECT_EQ(strict(s, &inner_wide), "error: wstring has no portable Arrow type");
  const std::vector<NamePath> wide_array = {{"ws"}};
  EXPECT_EQ(strict(s, &wide_array), "error: wstring has no portable Arrow type");
}

TEST(ArrowSchemaMapping, ProjectedColumns) {
  // root { int8 a; S s; int16 b; time t }, S { uint8 x; uint8 y; uint8 z }
  const auto s = schema_of({msg({prim("a", P::Int8), nested("s", 1), prim("b", P::Int16), time_field("t")}),
                            msg({prim("x", P::UInt8), prim("y", P::UInt8), prim("z", P::UInt8)})});
  struct Case {
    std::vector<NamePath> paths;
    std::string want;
  };
  // Root columns follow path order while nested fields follow schema order; a whole-struct path
  // after a partial one widens it to all fields in its first position; an unknown nested name
  // leaves an empty struct, an unknown root name is an error.
  const std::vector<Case> cases = {
      {{{"b"}, {"a"}}, "+s<b:s,a:c>"},
      {{{"s", "y"}, {"s", "x"}}, "+s<s:+s<x:C,y:C>>"},
      {{{"s", "y"}, {"b"}, {"s"}}, "+s<s:+s<x:C,y:C,z:C>,b:s>"},
      {{{"t", "nsec"}}, "+s<t:+s<nsec:I>>"},
      {{{"s", "nope"}}, "+s<s:+s<>>"},
      {{}, "+s<>"},
      {{{"a"}, {"zz", "q"}}, "error: projected path root zz is not a field of struct #0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(strict(s, &c.paths), c.want);
  }
  // The root's index names the struct.
  auto shifted = s;
  shifted.messages.insert(shifted.messages.begin(), msg({}));
  shifted.root_index = 1;
  shifted.messages[1].fields[1].message_index = 2;
  const std::vector<NamePath> missing = {{"zz"}};
  EXPECT_EQ(strict(shifted, &missing), "error: projected path root zz is not a field of struct #1");
}

TEST(ArrowSchemaMapping, CyclicSchemaIsRefusedWithoutExhaustingTheStack) {
  // A { A[] children } refers to itself.
  const auto s = schema_of({msg({seq(nested("children", 0))})});
  EXPECT_EQ(strict(s), "error: the schema nests deeper than the limit 128");
  EXPECT_EQ(lenient(s), "error: the schema nests deeper than the limit 128");
}

}  // namespace
}  // namespace dravon::arrow
