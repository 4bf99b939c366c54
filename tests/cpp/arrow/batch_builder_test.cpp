/*
 * Tests BatchBuilder, which turns decoded rows (MaterializedValue trees written with RowWriter)
 * into an Arrow struct array with one column per selected schema field. Each row is usually
 * checked with row_bytes, which gives a byte estimate and enforces fixed-dimension and list-offset
 * limits. The row is then added with append_row, and finish hands back the batch and empties the
 * builder. The batch is read back as JSON through values_of, with null struct members left out.
 * The cases cover per-type conversion rules, null padding of fixed lists, estimates, refused rows
 * that leave the batch unchanged, offset limits, buffer reuse across batches, projections and
 * error texts; the ColumnBuilder and MemberMatcher tests work on those classes directly.
 */
#include "dravon/arrow/batch_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arrow/arrow_test_util.hpp"
#include "dravon/arrow/column_builder.hpp"
#include "wire/wire_helpers.hpp"

namespace dravon::arrow {
namespace {

using namespace wire_test;
using arrow_test::RowWriter;
using arrow_test::values_of;
using decode::MaterializedValue;
using decode::NumericKind;
using nlohmann::json;
using D = sc::ArrayDim;

// Returns the field with its dimensions replaced. For example, {unbounded, fixed(3)} makes a list
// of fixed lists of 3.
sc::FieldDef dims(sc::FieldDef f, std::vector<sc::ArrayDim> d) {
  f.dims = std::move(d);
  return f;
}

// A null projection makes a column for every field of the root message.
BatchBuilder builder_of(const sc::MessageSchema& s) {
  auto b = BatchBuilder::make(s, nullptr);
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  return std::move(b).value();
}

// The rows of a finished batch, each an object without its null members.
json finish_rows(BatchBuilder& b) {
  auto r = b.finish();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  // On a failed finish the rows are returned as null, so the caller's comparison fails instead of
  // reading a missing array.
  if (!r.ok()) return nullptr;
  // The reported row count must match the struct array's length.
  EXPECT_EQ(r->rows, r->array->length);
  return values_of(b.schema(), *r->array.get());
}

// One value column "v" of the field's type; each row gives "v" through `write`.
struct ColumnCase {
  const char* what;
  sc::FieldDef field;
  std::function<void(RowWriter&)> write;
  // want is compared with rows[1]["v"], or with null when the row has no "v".
  json want;  // the column's value, null for a null entry
};

// A value that does not fit its column's type, or has the wrong kind, is stored as a null entry;
// append_row still succeeds. For example, int8 of 300 and int32 of a float both give null.
TEST(BatchBuilder, AppendRules) {
  // 2^32 + 5 would become 5 if only its low 32 bits were kept, so the null result shows that the
  // range is checked.
  const std::uint64_t two32_plus5 = (std::uint64_t{1} << 32) + 5;
  const std::vector<ColumnCase> cases = {
      {"int32 of an unsigned past its range", prim("v", P::Int32), [&](RowWriter& w) { w.u("v", two32_plus5); },
       nullptr},
      {"int32 of an unsigned 2^31", prim("v", P::Int32), [](RowWriter& w) { w.u("v", 0x80000000u); }, nullptr},
      {"int32 of an unsigned 2^31 - 1", prim("v", P::Int32), [](RowWriter& w) { w.u("v", 0x7FFFFFFFu); },
       0x7FFFFFFF},
      {"int32 takes a bool as 1", prim("v", P::Int32), [](RowWriter& w) { w.boolean("v", true); }, 1},
      {"int32 refuses a float", prim("v", P::Int32), [](RowWriter& w) { w.f("v", 1.0); }, nullptr},
      {"int32 refuses a text", prim("v", P::Int32), [](RowWriter& w) { w.str("v", "1"); }, nullptr},
      {"int32 of a missing member", prim("v", P::Int32), [](RowWriter& w) { w.i("other", 1); }, nullptr},
      {"int32 of a null", prim("v", P::Int32), [](RowWriter& w) { w.null("v"); }, nullptr},
      {"int8 of 300", prim("v", P::Int8), [](RowWriter& w) { w.i("v", 300); }, nullptr},
      {"int8 of 128", prim("v", P::Int8), [](RowWriter& w) { w.i("v", 128); }, nullptr},
      {"int8 of 127", prim("v", P::Int8), [](RowWriter& w) { w.i("v", 127); }, 127},
      {"int8 of -128", prim("v", P::Int8), [](RowWriter& w) { w.i("v", -128); }, -128},
      {"int8 of -129", prim("v", P::Int8), [](RowWriter& w) { w.i("v", -129); }, nullptr},
      {"int8 of an unsigned 255", prim("v", P::Int8), [](RowWriter& w) { w.u("v", 255); }, nullptr},
      {"int16 of -32768", prim("v", P::Int16), [](RowWriter& w) { w.i("v", -32768); }, -32768},
      {"int16 of 32768", prim("v", P::Int16), [](RowWriter& w) { w.i("v", 32768); }, nullptr},
      {"int32 of -2^31 - 1", prim("v", P::Int32), [](RowWriter& w) { w.i("v", -2147483649LL); }, nullptr},
      {"uint8 of 255", prim("v", P::UInt8), [](RowWriter& w) { w.i("v", 255); }, 255},
      {"uint8 of 256", prim("v", P::UInt8), [](RowWriter& w) { w.u("v", 256); }, nullptr},
      {"uint16 of -1", prim("v", P::UInt16), [](RowWriter& w) { w.i("v", -1); }, nullptr},
      {"uint32 of 2^32 - 1", prim("v", P::UInt32), [](RowWriter& w) { w.i("v", 0xFFFFFFFFLL); }, 0xFFFFFFFFu},
      {"uint32 of 2^32", prim("v", P::UInt32), [](RowWriter& w) { w.u("v", std::uint64_t{1} << 32); }, nullptr},
      {"uint64 of -1", prim("v", P::UInt64), [](RowWriter& w) { w.i("v", -1); }, nullptr},
      {"uint64 of the largest unsigned", prim("v", P::UInt64),
       [](RowWriter& w) { w.u("v", std::numeric_limits<std::uint64_t>::max()); },
       std::numeric_limits<std::uint64_t>::max()},
      {"uint64 takes a bool", prim("v", P::UInt64), [](RowWriter& w) { w.boolean("v", true); }, 1},
      {"int64 of the largest unsigned", prim("v", P::Int64),
       [](RowWriter& w) { w.u("v", std::numeric_limits<std::uint64_t>::max()); }, nullptr},
      {"int64 of an unsigned 2^63", prim("v", P::Int64), [](RowWriter& w) { w.u("v", std::uint64_t{1} << 63); },
       nullptr},
      {"int64 of an unsigned 2^63 - 1", prim("v", P::Int64),
       [](RowWriter& w) { w.u("v", (std::uint64_t{1} << 63) - 1); }, std::numeric_limits<std::int64_t>::max()},
      {"int64 of -2^63", prim("v", P::Int64),
       [](RowWriter& w) { w.i("v", std::numeric_limits<std::int64_t>::min()); },
       std::numeric_limits<std::int64_t>::min()},
      {"list of int64 nulls only the elements past its range", seq(prim("v", P::Int64)),
       [](RowWriter& w) {
         // Within an int64 list, 2^63 and 2^64 - 1 are out of range and become null elements. -1
         // and 5 are kept, and the list keeps all four positions.
         w.begin_list("v").u("", std::uint64_t{1} << 63).i("", -1).u("", 5).u("", ~std::uint64_t{0}).end();
       },
       json({nullptr, -1, 5, nullptr})},
      {"float32 of the int 3", prim("v", P::Float32), [](RowWriter& w) { w.i("v", 3); }, 3.0},
      {"float32 refuses a bool", prim("v", P::Float32), [](RowWriter& w) { w.boolean("v", true); }, nullptr},
      {"float32 rounds", prim("v", P::Float32), [](RowWriter& w) { w.f("v", 0.1); },
       static_cast<double>(0.1f)},
      {"float32 of a large unsigned", prim("v", P::Float32), [](RowWriter& w) { w.u("v", (std::uint64_t{1} << 63) + 1); },
       static_cast<double>(static_cast<float>(9223372036854775809.0))},
      {"float64 of a large unsigned", prim("v", P::Float64), [](RowWriter& w) { w.u("v", (std::uint64_t{1} << 53) + 1); },
       9007199254740992.0},
      {"float64 of a negative int", prim("v", P::Float64), [](RowWriter& w) { w.i("v", -7); }, -7.0},
      {"float64 of a float", prim("v", P::Float64), [](RowWriter& w) { w.f("v", 0.1); }, 0.1},
      {"float64 refuses a bool", prim("v", P::Float64), [](RowWriter& w) { w.boolean("v", true); }, nullptr},
      {"bool", prim("v", P::Bool), [](RowWriter& w) { w.boolean("v", false); }, false},
      {"bool refuses an int", prim("v", P::Bool), [](RowWriter& w) { w.i("v", 1); }, nullptr},
      {"utf8", prim("v", P::String), [](RowWriter& w) { w.str("v", "h\xC3\xA9llo"); }, "h\xC3\xA9llo"},
      {"utf8 refuses bytes", prim("v", P::String), [](RowWriter& w) { w.bytes("v", {104}); }, nullptr},
      {"fixed list pads with nulls", fixed(prim("v", P::Int32), 3),
       [](RowWriter& w) { w.begin_list("v").i("", 1).i("", 2).end(); }, json({1, 2, nullptr})},
      {"fixed list of elements of other kinds", fixed(prim("v", P::Int32), 3),
       [](RowWriter& w) { w.begin_list("v").str("", "x").null("").u("", 9).end(); }, json({nullptr, nullptr, 9})},
      {"fixed list of a non-list", fixed(prim("v", P::Int32), 3), [](RowWriter& w) { w.i("v", 1); }, nullptr},
      {"fixed list of uint8 takes bytes", fixed(prim("v", P::UInt8), 4),
       [](RowWriter& w) { w.bytes("v", {7, 8}); }, json({7, 8, nullptr, nullptr})},
      {"fixed list of int32 refuses bytes", fixed(prim("v", P::Int32), 2),
       [](RowWriter& w) { w.bytes("v", {7, 8}); }, nullptr},
      {"fixed list takes a numeric array of its kind", fixed(prim("v", P::Int16), 3),
       [](RowWriter& w) { w.array<std::int16_t>("v", NumericKind::i16, {-1, 2}); }, json({-1, 2, nullptr})},
      {"fixed list of a numeric array of another kind", fixed(prim("v", P::Int16), 2),
       [](RowWriter& w) { w.array<std::uint16_t>("v", NumericKind::u16, {1, 2}); }, json({nullptr, nullptr})},
      {"fixed list of no elements", fixed(prim("v", P::Int8), 0), [](RowWriter& w) { w.begin_list("v").end(); },
       json::array()},
      {"list of uint8 takes bytes", seq(prim("v", P::UInt8)), [](RowWriter& w) { w.bytes("v", {1, 2, 3}); },
       json({1, 2, 3})},
      {"list of int32 refuses bytes", seq(prim("v", P::Int32)), [](RowWriter& w) { w.bytes("v", {1, 2, 3}); },
       nullptr},
      {"list of float32 takes a numeric array", seq(prim("v", P::Float32)),
       [](RowWriter& w) {
         // A numeric array of the list's own element kind is read element by element, giving the
         // same result as a list of those values.
         w.array<float>("v", NumericKind::f32, {0.5f, 1, 2, 3, 4, 5, 6, 7, 8, -9.25f});
       },
       json({0.5, 1, 2, 3, 4, 5, 6, 7, 8, -9.25})},
      // A numeric array of another kind than its elements' column is a
      // null element for each of its elements, as a list of them would be.
      {"list of float32 given f64 elements", seq(prim("v", P::Float32)),
       [](RowWriter& w) { w.array<double>("v", NumericKind::f64, {1.0}); }, json({nullptr})},
      {"list of strings given a numeric array", seq(prim("v", P::String)),
       [](RowWriter& w) { w.array<std::uint8_t>("v", NumericKind::u8, {1, 2}); }, json({nullptr, nullptr})},
      {"list of lists given a numeric array", dims(prim("v", P::Int64), {D::unbounded(), D::unbounded()}),
       [](RowWriter& w) { w.array<std::int64_t>("v", NumericKind::i64, {1, 2, 3}); },
       json({nullptr, nullptr, nullptr})},
      {"list of lists of lists given a list of numeric arrays",
       dims(prim("v", P::Int64), {D::unbounded(), D::unbounded(), D::unbounded()}),
       [](RowWriter& w) { w.begin_list("v").array<std::int64_t>("", NumericKind::i64, {4, 5}).end(); },
       json({{nullptr, nullptr}})},
      {"list of a struct", seq(prim("v", P::Int64)), [](RowWriter& w) { w.begin_struct("v").end(); }, nullptr},
      {"list of lists", dims(prim("v", P::UInt8), {D::unbounded(), D::unbounded()}),
       [](RowWriter& w) { w.begin_list("v").bytes("", {1}).null("").begin_list("").u("", 2).end().end(); },
       json({{1}, nullptr, {2}})},
      {"time", time_field("v"), [](RowWriter& w) { w.begin_struct("v").u("sec", 7).u("nsec", 9).end(); },
       json({{"sec", 7}, {"nsec", 9}})},
      {"duration restores the sign", time_field("v", true),
       [](RowWriter& w) { w.begin_struct("v").u("sec", 0xFFFFFFFFu).u("nsec", 5).end(); },
       json({{"sec", -1}, {"nsec", 5}})},
      {"duration of halves past 32 bits", time_field("v", true),
       [](RowWriter& w) { w.begin_struct("v").u("sec", std::uint64_t{1} << 32).i("nsec", -2).end(); },
       json({{"nsec", -2}})},
      {"durations in a fixed list restore the sign", fixed(time_field("v", true), 2),
       [](RowWriter& w) { w.begin_list("v").begin_struct("").u("sec", 0xFFFFFFFEu).u("nsec", 0x80000000u).end().end(); },
       json({{{"sec", -2}, {"nsec", -2147483648LL}}, nullptr})},
      {"time halves stay unsigned", time_field("v"),
       [](RowWriter& w) { w.begin_struct("v").u("sec", 0xFFFFFFFFu).i("nsec", -1).end(); },
       json({{"sec", 0xFFFFFFFFu}})},
      {"struct members by name in any order", time_field("v"),
       [](RowWriter& w) { w.begin_struct("v").u("nsec", 1).u("x", 3).u("sec", 2).end(); },
       json({{"sec", 2}, {"nsec", 1}})},
      {"struct takes the first member of a name", time_field("v"),
       [](RowWriter& w) { w.begin_struct("v").u("nsec", 1).u("sec", 2).u("nsec", 3).end(); },
       json({{"sec", 2}, {"nsec", 1}})},
      {"struct of a non-struct", time_field("v"), [](RowWriter& w) { w.u("v", 1); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's column sits between the uint8 columns "before" and "after", so a column that
    // appends too many or too few entries shifts the values that follow.
    BatchBuilder b = builder_of(schema_of({msg({prim("before", P::UInt8), c.field, prim("after", P::UInt8)})}));
    // Rows around the case's row check that its column stays aligned.
    for (int round = 0; round < 2; ++round) {
      // Only row 1 carries the case's value. Rows 0 and 2 leave "v" missing, so the column must
      // append a null for them.
      for (int k = 0; k < 3; ++k) {
        RowWriter w;
        w.u("before", k);
        if (k == 1) c.write(w);
        w.u("after", k);
        const MaterializedValue row = w.done();
        // row_bytes runs before append_row, in the order a cursor uses.
        ASSERT_TRUE(b.row_bytes(row.root()).ok());
        ASSERT_TRUE(b.append_row(row.root()).ok());
      }
      // The second round checks that after finish the builder builds a new batch with the same
      // results.
      EXPECT_EQ(b.rows(), 3u);
      const json rows = finish_rows(b);
      EXPECT_EQ(b.rows(), 0u);
      ASSERT_EQ(rows.size(), 3u);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(rows[k]["before"], k);
        EXPECT_EQ(rows[k]["after"], k);
      }
      // A missing member is a null entry, and values_of leaves null members out, so row 0 has no
      // "v".
      EXPECT_FALSE(rows[0].contains("v"));
      EXPECT_EQ(rows[1].contains("v") ? rows[1]["v"] : json(nullptr), c.want) << rows.dump();
    }
  }
}

// Reads the element array of the fixed-size list column 0 of a finished batch.
TEST(BatchBuilder, NullFixedSizeListHoldsItsDeclaredNullElements) {
  // A single column: a fixed list of 3 int32.
  BatchBuilder b = builder_of(schema_of({msg({fixed(prim("v", P::Int32), 3)})}));
  for (int k = 0; k < 2; ++k) {
    RowWriter w;
    // Row 0 has no "v", so its list entry is null; row 1 gives one element out of 3.
    if (k == 1) w.begin_list("v").i("", 4).end();
    const MaterializedValue row = w.done();
    ASSERT_TRUE(b.append_row(row.root()).ok());
  }
  auto r = b.finish();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ArrowArray& column = *r->array->children[0];
  EXPECT_EQ(column.length, 2);
  EXPECT_EQ(column.null_count, 1);
  // Two rows of size 3 give 6 child slots. The null list still holds its 3 elements, all null, and
  // row 1 pads 2, for 5 nulls in all.
  EXPECT_EQ(column.children[0]->length, 6);
  EXPECT_EQ(column.children[0]->null_count, 5);
}

// The estimate of a row, and the part of it that is nulls standing for no
// value of the row (missing members, fixed-size list padding).
TEST(BatchBuilder, ByteEstimates) {
  // want is the row's whole estimate, and fill is the part spent on nulls that stand for no value
  // of the row.
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::function<void(RowWriter&)> write;
    std::uint64_t want;
    std::uint64_t fill;
  };
  // By these cases, a leaf costs its width plus one (int32 5, bool 2), and a string costs 1 + 4 +
  // its bytes ("abc" gives 8). A list adds 5, plus either width+1 per element or, for a numeric
  // array or bytes, width per element plus one bitmap byte per 8 elements. For example, ten f64
  // give 5 + 80 + 2 = 87. Fixed-list padding costs width+1 per element.
  const std::vector<Case> cases = {
      {"int32", prim("v", P::Int32), [](RowWriter& w) { w.i("v", 1); }, 5, 0},
      {"missing int32", prim("v", P::Int32), [](RowWriter&) {}, 5, 5},
      {"null int32", prim("v", P::Int32), [](RowWriter& w) { w.null("v"); }, 5, 0},
      {"bool", prim("v", P::Bool), [](RowWriter&) {}, 2, 2},
      {"int16", prim("v", P::Int16), [](RowWriter&) {}, 3, 3},
      {"uint64", prim("v", P::UInt64), [](RowWriter&) {}, 9, 9},
      {"utf8 of 3 bytes", prim("v", P::String), [](RowWriter& w) { w.str("v", "abc"); }, 8, 0},
      {"utf8 of a non-text", prim("v", P::String), [](RowWriter& w) { w.bytes("v", {1, 2}); }, 5, 0},
      {"list of float64, numeric array of 10", seq(prim("v", P::Float64)),
       [](RowWriter& w) { w.array<double>("v", NumericKind::f64, std::vector<double>(10, 1.0)); }, 87, 0},
      {"list of float64, list of 10", seq(prim("v", P::Float64)),
       [](RowWriter& w) {
         w.begin_list("v");
         for (int i = 0; i < 10; ++i) w.f("", i);
         w.end();
       },
       95, 0},
      {"list of strings, bytes of 3", seq(prim("v", P::String)), [](RowWriter& w) { w.bytes("v", {1, 2, 3}); },
       5 + 3 * 5, 0},
      {"list of uint8, bytes of 9", seq(prim("v", P::UInt8)),
       [](RowWriter& w) { w.bytes("v", std::vector<std::uint8_t>(9, 0)); }, 5 + 9 + 2, 0},
      {"null list", seq(prim("v", P::UInt8)), [](RowWriter& w) { w.null("v"); }, 5, 0},
      {"fixed list of 3 int32, two given", fixed(prim("v", P::Int32), 3),
       [](RowWriter& w) { w.begin_list("v").i("", 1).i("", 2).end(); }, 1 + 10 + 5, 5},
      {"missing fixed list of 3 int32", fixed(prim("v", P::Int32), 3), [](RowWriter&) {}, 1 + 15, 1 + 15},
      {"null fixed list of 3 int32", fixed(prim("v", P::Int32), 3), [](RowWriter& w) { w.null("v"); }, 1 + 15, 15},
      {"fixed list of 3 int32 given two u16", fixed(prim("v", P::Int32), 3),
       [](RowWriter& w) { w.array<std::uint16_t>("v", NumericKind::u16, {1, 2}); }, 1 + 8 + 1 + 5, 15},
      {"fixed list of 3 int32 given two i32", fixed(prim("v", P::Int32), 3),
       [](RowWriter& w) { w.array<std::int32_t>("v", NumericKind::i32, {1, 2}); }, 1 + 8 + 1 + 5, 5},
      {"fixed list of 4 uint8 given 3 bytes", fixed(prim("v", P::UInt8), 4),
       [](RowWriter& w) { w.bytes("v", {1, 2, 3}); }, 1 + 3 + 1 + 2, 2},
      {"time", time_field("v"), [](RowWriter& w) { w.begin_struct("v").u("sec", 1).end(); }, 1 + 5 + 5, 5},
      {"null time", time_field("v"), [](RowWriter& w) { w.null("v"); }, 1 + 5 + 5, 10},
      {"list of times, each without nsec, one null", seq(time_field("v")),
       [](RowWriter& w) { w.begin_list("v").begin_struct("").u("sec", 1).end().null("").end(); },
       5 + 2 * 11, 5 + 10},
      {"list of fixed lists of 3 int32 given two i32", dims(prim("v", P::Int32), {D::unbounded(), D::fixed(3)}),
       [](RowWriter& w) { w.array<std::int32_t>("v", NumericKind::i32, {1, 2}); }, 5 + 2 * 16, 2 * 15},
      {"fixed list of lists, one given", dims(prim("v", P::UInt8), {D::fixed(3), D::unbounded()}),
       [](RowWriter& w) { w.begin_list("v").bytes("", {1}).end(); }, 1 + (5 + 1 + 1) + 2 * 5, 2 * 5},
      {"saturating", dims(prim("v", P::Float64), {D::fixed(1048576), D::unbounded()}),
       [](RowWriter&) {}, 1 + 1048576 * 5, 1 + 1048576 * 5},
  };
  // Each case gets a builder with the case's field as the only column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BatchBuilder b = builder_of(schema_of({msg({c.field})}));
    RowWriter w;
    c.write(w);
    const MaterializedValue row = w.done();
    auto bytes = b.row_bytes(row.root());
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, c.want);
    EXPECT_EQ(b.row_fill_bytes(row.root()), c.fill);
    // row_bytes only estimates and checks; it appends nothing.
    EXPECT_EQ(b.rows(), 0u);
  }
}

// Durations arrive as the unsigned patterns of their signed halves, wherever
// they sit: in nested messages, in arrays of messages, under a projection
// that leaves members out.
TEST(BatchBuilder, DurationHalvesInNestedMessages) {
  // root { S[] items; S one }, S { int32 x; duration d; time t }
  const auto s = schema_of({msg({seq(nested("items", 1)), nested("one", 1)}),
                            msg({prim("x", P::Int32), time_field("d", true), time_field("t")})});
  // The same sec pattern goes into a duration and into a time. Only the duration's halves are read
  // back as signed int32, so 0xFFFFFFFF becomes -1 in d and stays 4294967295 in t.
  auto element = [](RowWriter& w, std::uint64_t sec) {
    w.i("x", -1).begin_struct("d").u("sec", sec).u("nsec", 1).end().begin_struct("t").u("sec", sec).u("nsec", 1).end();
  };
  RowWriter w;
  w.begin_list("items").begin_struct("");
  element(w, 0xFFFFFFFFu);
  w.end().end().begin_struct("one");
  element(w, 0xFFFFFFFEu);
  w.end();
  const MaterializedValue row = w.done();
  const json whole = {
      {"items", {{{"x", -1}, {"d", {{"sec", -1}, {"nsec", 1}}}, {"t", {{"sec", 0xFFFFFFFFu}, {"nsec", 1}}}}}},
      {"one", {{"x", -1}, {"d", {{"sec", -2}, {"nsec", 1}}}, {"t", {{"sec", 0xFFFFFFFEu}, {"nsec", 1}}}}}};
  const json projected = {{"one", {{"d", {{"sec", -2}}}, {"t", {{"sec", 0xFFFFFFFEu}, {"nsec", 1}}}}}};
  // The projection selects all of one.t but only sec of one.d, and nothing of items or x. The
  // empty second list and nullopt leave nothing else out or added.
  auto tree = decode::resolve_projection(s, std::vector<decode::NamePath>{{"one", "t"}, {"one", "d", "sec"}},
                                         std::vector<decode::NamePath>{}, std::nullopt);
  ASSERT_TRUE(tree.ok());
  // The first pass, without a projection, must give the whole row; the second gives only the
  // projected members.
  const decode::ProjectionTree* trees[] = {nullptr, &*tree};
  for (const decode::ProjectionTree* t : trees) {
    auto made = BatchBuilder::make(s, t);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    BatchBuilder& b = *made;
    ASSERT_TRUE(b.append_row(row.root()).ok());
    EXPECT_EQ(finish_rows(b), json::array({t == nullptr ? whole : projected}));
  }
}

TEST(BatchBuilder, RefusedRowsChangeNothing) {
  // root { uint8 a; int32[3] f; S s }, S { uint8[] l; int32[2] g }
  const auto s = schema_of({msg({prim("a", P::UInt8), fixed(prim("f", P::Int32), 3), nested("s", 1)}),
                            msg({seq(prim("l", P::UInt8)), fixed(prim("g", P::Int32), 2)})});
  BatchBuilder b = builder_of(s);
  // A good row k has a = k, f = [k] padded to 3, and s.l = [1]; s.g is missing.
  const auto good = [](int k) {
    RowWriter w;
    w.u("a", k).begin_list("f").i("", k).end().begin_struct("s").bytes("l", {1}).end();
    return w.done();
  };
  struct Case {
    const char* what;
    std::function<void(RowWriter&)> write;
    std::string text;
    decode::NamePath path;
  };
  const std::vector<Case> cases = {
      {"top-level fixed list too long",
       [](RowWriter& w) { w.u("a", 9).begin_list("f").i("", 1).i("", 2).i("", 3).i("", 4).end(); },
       "row for 'f' has 4 elements, fixed dimension declares 3", {"f"}},
      {"nested fixed list too long, given as bytes",
       [](RowWriter& w) { w.u("a", 9).begin_struct("s").bytes("g", {1, 2, 3}).end(); },
       "row for 's.g' has 3 elements, fixed dimension declares 2", {"s", "g"}},
      {"the first column decides",
       [](RowWriter& w) {
         // Both f and s.g are too long, and s comes first in the row. The error names f, so the
         // first offending column in schema order is the one reported.
         w.begin_struct("s").array<std::int32_t>("g", NumericKind::i32, {1, 2, 3}).end();
         w.begin_list("f").i("", 1).i("", 2).i("", 3).i("", 4).i("", 5).end();
       },
       "row for 'f' has 5 elements, fixed dimension declares 3", {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good row goes in before each bad one. The finished batch must then hold only the good
    // rows.
    ASSERT_TRUE(b.append_row(good(1).root()).ok());
    RowWriter w;
    c.write(w);
    const MaterializedValue bad = w.done();
    for (int call = 0; call < 2; ++call) {
      // Call 0 checks with row_bytes and call 1 with append_row. Each refusing call is made a
      // second time to take its error, and the second refusal must give the same error.
      auto r = call == 0 ? b.row_bytes(bad.root()).ok() ? std::optional<BatchError>() : b.row_bytes(bad.root()).error()
                         : b.append_row(bad.root()).ok() ? std::optional<BatchError>() : b.append_row(bad.root()).error();
      ASSERT_TRUE(r.has_value());
      // Both calls refuse with RowDimension, a dotted path text and the field path.
      EXPECT_EQ(r->kind, BatchError::Kind::RowDimension);
      EXPECT_EQ(r->to_string(), c.text);
      EXPECT_EQ(r->path, c.path);
    }
    ASSERT_TRUE(b.append_row(good(2).root()).ok());
    EXPECT_EQ(b.rows(), 2u);
    // After finish the batch holds only the two good rows, with f padded, so the refused appends
    // left no partial entries in any column.
    const json rows = finish_rows(b);
    EXPECT_EQ(rows, json::parse(R"([{"a":1,"f":[1,null,null],"s":{"l":[1]}},
                                    {"a":2,"f":[2,null,null],"s":{"l":[1]}}])"));
  }
}

// append_row skips its check only for the very sealed row row_bytes has just
// checked, with no other row appended, nor the batch finished, in between.
TEST(BatchBuilder, AppendChecksAgainAnyRowNotJustChecked) {
  // root { uint8 a; int32[3] f }
  const auto s = schema_of({msg({prim("a", P::UInt8), fixed(prim("f", P::Int32), 3)})});
  BatchBuilder b = builder_of(s);
  // Each row is sealed, as a row must be before append_row may skip a check that row_bytes has
  // already made.
  const auto row = [](int k, int elements) {
    RowWriter w;
    w.u("a", k).begin_list("f");
    for (int i = 0; i < elements; ++i) w.i("", i);
    w.end();
    MaterializedValue out = w.done();
    out.seal();
    return out;
  };
  const std::string too_long = "row for 'f' has 4 elements, fixed dimension declares 3";

  // A refused row refilled in the storage of a checked one.
  MaterializedValue storage = row(1, 1);
  // A checked one-element row is replaced in the same storage by a four-element row. append_row
  // must still check it and refuse it.
  ASSERT_TRUE(b.row_bytes(storage.root()).ok());
  storage = row(2, 4);
  auto refused = b.append_row(storage.root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), too_long);

  // A checked row changed afterwards.
  MaterializedValue changed = row(3, 3);
  ASSERT_TRUE(b.row_bytes(changed.root()).ok());
  // The second child of the root is the list f. With the root at index 0 and a at 1, f is
  // container 2.
  const auto list = (*++changed.root().begin());
  ASSERT_EQ(list.kind(), decode::ValueKind::List);
  // A fourth element is pushed into container 2, and f and the root are closed again, so the
  // already checked row now holds 4 elements.
  changed.push_int("", 3);
  changed.count_child(2);
  changed.close_container(2);
  changed.close_container(0);
  refused = b.append_row(changed.root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), too_long);

  // The same rows, checked and appended in turn, as a cursor does; then one
  // appended twice after a single check.
  const MaterializedValue good = row(4, 2);
  // One check followed by two appends: the second append is no longer right after a check, so it
  // checks again, and the row passes.
  ASSERT_TRUE(b.row_bytes(good.root()).ok());
  ASSERT_TRUE(b.append_row(good.root()).ok());
  ASSERT_TRUE(b.append_row(good.root()).ok());
  EXPECT_EQ(b.rows(), 2u);
  EXPECT_EQ(finish_rows(b), json::parse(R"([{"a":4,"f":[0,1,null]},{"a":4,"f":[0,1,null]}])"));
}

TEST(MemberMatcher, ComparesNamesOfEveryLength) {
  // Names of every length from 0 to 40 are tried.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    // Letters vary with position (a plus 7i mod 26), so a misplaced comparison shows as a
    // mismatch.
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
    EXPECT_TRUE(MemberMatcher::same_name(a, std::string(a))) << n;
    // A name must not match a longer name that starts with it.
    EXPECT_FALSE(MemberMatcher::same_name(a, a + "q")) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      // XOR with 0x20 flips the ASCII case of a letter, so each position must be compared
      // case-sensitively.
      b[i] = static_cast<char>(b[i] ^ 0x20);
      EXPECT_FALSE(MemberMatcher::same_name(a, b)) << n << " differing at " << i;
    }
  }
}

TEST(BatchBuilder, ErrorTexts) {
  // FixedDimension and ListOffset texts use only count, while RowDimension uses both count and
  // declared.
  BatchError e;
  e.path = {"s", "v"};
  e.count = 7;
  e.declared = 3;
  e.kind = BatchError::Kind::FixedDimension;
  EXPECT_EQ(e.to_string(), "fixed dimension for 's.v' is not representable: 7 elements");
  e.kind = BatchError::Kind::RowDimension;
  EXPECT_EQ(e.to_string(), "row for 's.v' has 7 elements, fixed dimension declares 3");
  e.kind = BatchError::Kind::ListOffset;
  EXPECT_EQ(e.to_string(), "list offset for 's.v' overflows: 7 elements");
  e.kind = BatchError::Kind::Unsupported;
  e.detail = "wstring has no portable Arrow type";
  EXPECT_EQ(e.to_string(), "batch materialization is unsupported: wstring has no portable Arrow type");
  e.kind = BatchError::Kind::Arrow;
  e.detail = "boom";
  EXPECT_EQ(e.to_string(), "arrow builder error: boom");

  // The mapping's failures become Unsupported.
  auto b = BatchBuilder::make(schema_of({msg({prim("w", P::WString)})}), nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, BatchError::Kind::Unsupported);
  EXPECT_EQ(b.error().to_string(), "batch materialization is unsupported: wstring has no portable Arrow type");
  // 1048577 is one past the largest fixed dimension, 1048576 (2^20).
  auto too_big = BatchBuilder::make(schema_of({msg({fixed(prim("v", P::Int8), 1048577)})}), nullptr);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(),
            "batch materialization is unsupported: fixed dimension 1048577 exceeds the 1048576 element maximum");
}

TEST(ColumnBuilder, TypesWithoutABuilder) {
  struct Case {
    const char* format;
    std::string want;
  };
  // "tsn:" is a timestamp column, which has no builder. "+w:-1" is a fixed-size list of size -1,
  // which is reported as the unsigned 18446744073709551615.
  const std::vector<Case> cases = {
      {"tsn:", "batch materialization is unsupported: column 'x.y' maps to the Arrow type timestamp"},
      {"+w:-1", "fixed dimension for 'x.y' is not representable: 18446744073709551615 elements"},
  };
  for (const auto& c : cases) {
    OwnedSchema field;
    ArrowSchemaInit(field.get());
    ASSERT_EQ(ArrowSchemaSetFormat(field.get(), c.format), NANOARROW_OK);
    // A "+w" format needs a child schema, so an int8 element is added before the builder is made.
    if (std::string_view(c.format).rfind("+w", 0) == 0) {
      ASSERT_EQ(ArrowSchemaAllocateChildren(field.get(), 1), NANOARROW_OK);
      ArrowSchemaInit(field->children[0]);
      ASSERT_EQ(ArrowSchemaSetType(field->children[0], NANOARROW_TYPE_INT8), NANOARROW_OK);
    }
    // The path {"x", "y"} appears as 'x.y' in the error text.
    auto r = ColumnBuilder::make(*field.get(), {"x", "y"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // Binary has no schema type of its own but a builder all the same.
  OwnedSchema binary;
  ArrowSchemaInit(binary.get());
  ASSERT_EQ(ArrowSchemaSetType(binary.get(), NANOARROW_TYPE_BINARY), NANOARROW_OK);
  auto column = ColumnBuilder::make(*binary.get(), {"b"});
  ASSERT_TRUE(column.ok());
  RowWriter w;
  w.bytes("b", {0, 255}).str("t", "x");
  const MaterializedValue row = w.done();
  // Two bytes are estimated at 7, that is 1 + 4 + 2, in the same way a string's size is estimated.
  EXPECT_EQ((*column)->value_bytes(row.root().member("b")), 7u);
  (*column)->append(row.root().member("b"));
  (*column)->append(row.root().member("t"));
  (*column)->append({});
  auto array = (*column)->finish();
  ASSERT_TRUE(array.ok());
  ArrowArrayView view;
  ASSERT_EQ(ArrowArrayViewInitFromSchema(&view, binary.get(), nullptr), NANOARROW_OK);
  ASSERT_EQ(ArrowArrayViewSetArray(&view, array->get(), nullptr), NANOARROW_OK);
  EXPECT_EQ(arrow_test::value_at(*binary.get(), view, 0), json(std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(arrow_test::value_at(*binary.get(), view, 1), json(nullptr));
  EXPECT_EQ(arrow_test::value_at(*binary.get(), view, 2), json(nullptr));
  ArrowArrayViewReset(&view);
}

TEST(BatchBuilder, BatchWithoutValueColumnsKeepsItsRowCount) {
  const auto s = schema_of({msg({prim("a", P::Int8)})});
  // An empty projection tree leaves the batch without any value column.
  decode::ProjectionTree tree;  // selects nothing
  auto b = BatchBuilder::make(s, &tree);
  ASSERT_TRUE(b.ok());
  const MaterializedValue row = RowWriter().i("a", 1).done();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->append_row(row.root()).ok());
  auto r = b->finish();
  ASSERT_TRUE(r.ok());
  // The row count is kept even though the struct array has no children.
  EXPECT_EQ(r->rows, 3);
  EXPECT_EQ(r->array->length, 3);
  EXPECT_EQ(r->array->n_children, 0);
}

}  // namespace
}  // namespace dravon::arrow

namespace dravon::arrow {
namespace {

// A list value that claims `n` elements: only its count is kept, so lists
// near the 32-bit offset limit cost no memory.
void counted_list(MaterializedValue& row, std::uint64_t parent, std::string_view name, std::uint64_t n) {
  // The list is opened and counted in its parent. Then n children are counted without any value
  // being pushed, so the list claims n elements at almost no memory cost.
  const auto list = row.open_container(decode::ValueKind::List, name);
  row.count_child(parent);
  for (std::uint64_t i = 0; i < n; ++i) row.count_child(list);
  row.close_container(list);
}

TEST(BatchBuilder, ListOffsetsNearTheLimit) {
  // This is the int32 maximum, the largest offset a 32-bit Arrow list can hold.
  constexpr std::uint64_t kMaxOffset = 2147483647;
  // root { uint8[] v; uint8[][] w }
  BatchBuilder b = builder_of(
      schema_of({msg({seq(prim("v", P::UInt8)), dims(prim("w", P::UInt8), {D::unbounded(), D::unbounded()})})}));
  // The first row leaves 1000 elements already held in v's child array.
  const MaterializedValue first = RowWriter().bytes("v", std::vector<std::uint8_t>(1000, 1)).done();
  ASSERT_TRUE(b.append_row(first.root()).ok());

  struct Case {
    const char* what;
    std::function<void(MaterializedValue&, std::uint64_t root)> write;
    std::string error;  // empty: accepted
  };
  // The limit covers the elements already held: 1000 plus kMaxOffset - 1000 is exactly the limit,
  // and one more is past it. The error reports only the row's own count, 2147482648.
  const std::vector<Case> cases = {
      {"up to the limit with the elements already held",
       [&](MaterializedValue& r, std::uint64_t root) { counted_list(r, root, "v", kMaxOffset - 1000); }, ""},
      {"one past it", [&](MaterializedValue& r, std::uint64_t root) { counted_list(r, root, "v", kMaxOffset - 999); },
       "list offset for 'v' overflows: 2147482648 elements"},
      {"more than the limit alone",
       [&](MaterializedValue& r, std::uint64_t root) { counted_list(r, root, "w", kMaxOffset + 1); },
       "list offset for 'w' overflows: 2147483648 elements"},
      {"two lists of one row that only together pass it",
       [&](MaterializedValue& r, std::uint64_t root) {
         const auto outer = r.open_container(decode::ValueKind::List, "w");
         r.count_child(root);
         // Each inner list holds 2^30 elements. Together the two reach 2^31, and the error names
         // the second list's count, 1073741824.
         counted_list(r, outer, "", kMaxOffset / 2 + 1);
         counted_list(r, outer, "", kMaxOffset / 2 + 1);
         r.close_container(outer);
       },
       "list offset for 'w' overflows: 1073741824 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MaterializedValue row;
    const auto root = row.open_container(decode::ValueKind::Struct, "");
    c.write(row, root);
    row.close_container(root);
    auto bytes = b.row_bytes(row.root());
    // Accepted cases are only checked, never appended, so each later case still sees only the 1000
    // elements held.
    if (c.error.empty()) {
      EXPECT_TRUE(bytes.ok());
      continue;
    }
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().kind, BatchError::Kind::ListOffset);
    EXPECT_EQ(bytes.error().to_string(), c.error);
    // append_row repeats the same refusal without a prior successful check.
    auto appended = b.append_row(row.root());
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().to_string(), c.error);
  }
  // Only the first row was ever appended, so "w" stays missing and v keeps its 1000 elements.
  EXPECT_EQ(b.rows(), 1u);
  const json rows = finish_rows(b);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"].size(), 1000u);
  EXPECT_FALSE(rows[0].contains("w"));
}

}  // namespace
}  // namespace dravon::arrow

namespace dravon::arrow {
namespace {

TEST(BatchBuilder, RowsWithoutMembers) {
  BatchBuilder b = builder_of(schema_of({msg({prim("a", P::Int32), time_field("t")})}));
  const MaterializedValue row = RowWriter().i("x", 1).i("a", 2).done();
  // A member's value instead of a Struct, and no value at all.
  for (decode::ValueRef r : {row.root().member("x"), decode::ValueRef()}) {
    ASSERT_EQ(*b.row_bytes(r), 5u + 11u);
    ASSERT_TRUE(b.append_row(r).ok());
  }
  ASSERT_TRUE(b.append_row(row.root()).ok());
  // Such rows become empty objects, and only the real root row gives "a".
  EXPECT_EQ(finish_rows(b), json::parse(R"([{}, {}, {"a": 2}])"));
}

TEST(BatchBuilder, NullsAfterManyValidEntriesAndReset) {
  BatchBuilder b = builder_of(schema_of({msg({prim("a", P::UInt16), prim("s", P::String), prim("f", P::Bool)})}));
  json want = json::array();
  // 3000 rows are appended, and rows 1499 and 2999 are given no members. Nulls then follow long
  // runs of valid entries in every column.
  for (int i = 0; i < 3000; ++i) {
    RowWriter w;
    if (i % 1500 != 1499) w.u("a", i).str("s", std::to_string(i)).boolean("f", i % 3 == 0);
    const MaterializedValue row = w.done();
    ASSERT_TRUE(b.append_row(row.root()).ok());
    want.push_back(i % 1500 == 1499 ? json::object()
                                    : json{{"a", i}, {"s", std::to_string(i)}, {"f", i % 3 == 0}});
  }
  EXPECT_EQ(finish_rows(b), want);

  // reset drops what was appended; the builder goes on as new.
  const MaterializedValue one = RowWriter().u("a", 1).done();
  ASSERT_TRUE(b.append_row(one.root()).ok());
  // reset drops the appended row without giving a batch, and the next batch starts again from row
  // 0.
  b.reset();
  EXPECT_EQ(b.rows(), 0u);
  ASSERT_TRUE(b.append_row(one.root()).ok());
  EXPECT_EQ(finish_rows(b), json::parse(R"([{"a": 1}])"));
}

TEST(BatchBuilder, BuffersOfReleasedBatchesServeTheNextOnes) {
  const auto s = schema_of({msg({seq(prim("v", P::Float64))})});
  const MaterializedValue row = RowWriter().array<double>("v", NumericKind::f64, std::vector<double>(100, 2.5)).done();
  // This is the values buffer of the doubles: the child of v's list, which is itself the first
  // child of the struct.
  const auto values_buffer = [](const ValueColumns& c) { return c.array->children[0]->children[0]->buffers[1]; };

  auto b = std::make_unique<BatchBuilder>(builder_of(s));
  ASSERT_TRUE(b->append_row(row.root()).ok());
  auto first = b->finish();
  ASSERT_TRUE(first.ok());
  const void* first_values = values_buffer(*first);
  // Releasing the first batch lets the builder use its buffers again.
  first->array.reset();  // the consumer releases the batch
  ASSERT_TRUE(b->append_row(row.root()).ok());
  auto second = b->finish();
  ASSERT_TRUE(second.ok());
  // The second batch's doubles sit at the first batch's address, so the released buffer was
  // reused.
  EXPECT_EQ(values_buffer(*second), first_values);
  EXPECT_EQ(values_of(b->schema(), *second->array.get())[0]["v"].size(), 100u);

  // A batch may outlive its builder; its buffers are freed when it is released.
  ASSERT_TRUE(b->append_row(row.root()).ok());
  auto third = b->finish();
  ASSERT_TRUE(third.ok());
  OwnedSchema schema;
  // The schema is deep-copied because the builder's own schema goes with the builder.
  ASSERT_EQ(ArrowSchemaDeepCopy(&b->schema(), schema.get()), NANOARROW_OK);
  // Destroying the builder leaves the third batch readable, since the batch holds its own buffers.
  b.reset();
  EXPECT_EQ(values_of(*schema.get(), *third->array.get())[0]["v"][99], 2.5);
}

}  // namespace
}  // namespace dravon::arrow

namespace dravon::arrow {
namespace {

TEST(BatchBuilder, FixedDimensionsOfTheLargestSize) {
  // 1048576 is 2^20, the largest fixed dimension accepted; m's 1024 by 1024 elements reach that
  // limit too.
  constexpr std::uint64_t kMaxFixed = 1048576;
  // root { uint8[1048576] a; float32[1024][1024] m }
  BatchBuilder b = builder_of(schema_of({msg({fixed(prim("a", P::UInt8), kMaxFixed),
                                             dims(prim("m", P::Float32), {D::fixed(1024), D::fixed(1024)})})}));
  std::vector<std::uint8_t> full(kMaxFixed);
  // Each byte gets the value i * 7 mod 256, so a byte copied to the wrong place shows in the
  // memcmp below.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
  RowWriter w;
  w.bytes("a", full).begin_list("m");
  // Even rows of m give all 1024 floats. Odd rows give only 3, and each odd row is padded with
  // 1021 nulls.
  for (int r = 0; r < 1024; ++r) w.array<float>("", NumericKind::f32, std::vector<float>(r % 2 == 0 ? 1024 : 3, 0.5f));
  const MaterializedValue row = w.done();
  auto bytes = b.row_bytes(row.root());
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  // a: 1 + 2^20 + 2^17; m: 1 + 512 * (1 + 4096 + 128) + 512 * (1 + 12 + 1 + 1021 * 5)
  EXPECT_EQ(*bytes, (1 + kMaxFixed + kMaxFixed / 8) + (1 + 512 * (1 + 4096 + 128) + 512 * (1 + 12 + 1 + 1021 * 5)));
  ASSERT_TRUE(b.append_row(row.root()).ok());
  // An empty row makes every element of both fixed columns null, 2^20 each.
  ASSERT_TRUE(b.append_row(RowWriter().done().root()).ok());

  const MaterializedValue too_long = RowWriter().bytes("a", std::vector<std::uint8_t>(kMaxFixed + 1)).done();
  // The too-long row is refused, and the batch keeps its two rows.
  auto refused = b.append_row(too_long.root());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "row for 'a' has 1048577 elements, fixed dimension declares 1048576");

  auto r = b.finish();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const ArrowArray& a = *r->array->children[0];
  // Two rows of 2^20 elements each give 2 * 2^20 child entries; only the empty row's half is null.
  ASSERT_EQ(a.children[0]->length, static_cast<std::int64_t>(2 * kMaxFixed));
  EXPECT_EQ(a.children[0]->null_count, static_cast<std::int64_t>(kMaxFixed));
  // The row's bytes land contiguous and unchanged at the start of the values buffer.
  EXPECT_EQ(std::memcmp(a.children[0]->buffers[1], full.data(), full.size()), 0);
  const ArrowArray& m = *r->array->children[1];
  EXPECT_EQ(m.children[0]->children[0]->length, static_cast<std::int64_t>(2 * kMaxFixed));
  // m's nulls are the empty row's 2^20 plus 1021 padding nulls for each of the 512 short rows.
  EXPECT_EQ(m.children[0]->children[0]->null_count, static_cast<std::int64_t>(kMaxFixed + 512 * 1021));
}

}  // namespace
}  // namespace dravon::arrow
