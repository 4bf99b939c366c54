/*
 * Tests the value-sink helpers: joining dotted field paths and building them with a stack of
 * scopes, the CountingSkipSink wrapper, the numeric kinds and their widths, byte swapping into a
 * buffer, and attempt_numeric_array. A RecordingSink serves as the wrapped or target sink and logs
 * each event it receives as one line, which the tests compare in order.
 */
#include <gtest/gtest.h>

#include "dravon/decode/numeric_array.hpp"
#include "dravon/decode/value_sink.hpp"
#include "recording_sink.hpp"

namespace {

using namespace dravon::decode;
using wire_test::RecordingSink;

TEST(JoinFieldPath, Cases) {
  // An empty parent adds no dot, but an empty child still does, which gives "a.".
  EXPECT_EQ(join_field_path("", "x"), "x");
  EXPECT_EQ(join_field_path("a.b", "c"), "a.b.c");
  EXPECT_EQ(join_field_path("a", ""), "a.");
}

// Each scope takes a parent path and a name. A parent that is not the innermost path is copied, so
// the inner scopes leave a and b unchanged, and e, made after they close, reads "a.e".
TEST(FieldPathStack, NestedScopesMatchJoinAndSurviveEmptyParents) {
  FieldPathStack s;
  FieldPathStack::Scope a(s, {}, "a");
  EXPECT_EQ(a.view(), "a");
  {
    FieldPathStack::Scope b(s, a.path(), "bb");
    EXPECT_EQ(b.view(), "a.bb");
    // An element below an unnamed list starts again from an empty parent.
    FieldPathStack::Scope c(s, {}, "c");
    EXPECT_EQ(c.view(), "c");
    // A child of a path that is not the innermost one gets a copy.
    FieldPathStack::Scope d(s, b.path(), "d");
    EXPECT_EQ(d.view(), "a.bb.d");
    EXPECT_EQ(b.view(), "a.bb");
  }
  FieldPathStack::Scope e(s, a.path(), "e");
  EXPECT_EQ(e.view(), "a.e");
  EXPECT_EQ(a.view(), "a");
}

// The wrapper asks for no values, tree or selection, selects every field and is never strict. It
// accepts every charge but forwards only poll and visits to the inner sink. Container, typed-array
// and reserve charges, release, and every value and struct event go nowhere, as the two-line inner
// log shows.
TEST(CountingSkipSink, PassesOnlyPollAndVisits) {
  RecordingSink inner;
  CountingSkipSink skip(inner);
  EXPECT_FALSE(skip.wants_values());
  EXPECT_FALSE(skip.wants_tree());
  EXPECT_FALSE(skip.has_selection());
  EXPECT_TRUE(skip.selects_field("a", "a"));
  EXPECT_FALSE(skip.is_strict());
  EXPECT_TRUE(skip.charge(ChargeEvent::poll()).ok());
  EXPECT_TRUE(skip.charge(ChargeEvent::visits(3)).ok());
  EXPECT_TRUE(skip.charge(ChargeEvent::container(4)).ok());
  EXPECT_TRUE(skip.charge(ChargeEvent::numeric_array(1, 2, 3)).ok());
  EXPECT_TRUE(skip.charge(ChargeEvent::reserve(9)).ok());
  skip.release(9);
  skip.number("a", "a", NumericValue::from_i64(1));
  skip.begin_struct("s");
  skip.numeric_array_owned("", "", NumericKind::u8, ByteBuffer{1, 2});
  skip.end_struct();
  EXPECT_EQ(inner.log, (std::vector<std::string>{"poll", "visits 3"}));

  // The wrapped sink's abort comes through.
  RecordingSink aborting;
  // abort_at_charge = 0 makes the first charge fail; the wrapped sink's error is returned with its
  // limit unchanged.
  aborting.abort_at_charge = 0;
  CountingSkipSink skip2(aborting);
  auto r = skip2.charge(ChargeEvent::visits(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().limit, 7u);
}

TEST(NumericKinds, WidthsAndPrimitiveMapping) {
  using P = schema::PrimitiveType;
  const std::pair<P, std::size_t> table[] = {
      {P::Int8, 1},  {P::UInt8, 1},  {P::Int16, 2},  {P::UInt16, 2},  {P::Int32, 4},
      {P::UInt32, 4}, {P::Int64, 8}, {P::UInt64, 8}, {P::Float32, 4}, {P::Float64, 8}};
  // Every numeric primitive maps to a kind whose width equals the schema's primitive size; Bool,
  // String and WString have none.
  for (auto [p, w] : table) {
    auto k = numeric_kind_of(p);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(numeric_kind_width(*k), w);
    EXPECT_EQ(w, schema::primitive_size(p));
  }
  EXPECT_FALSE(numeric_kind_of(P::Bool));
  EXPECT_FALSE(numeric_kind_of(P::String));
  EXPECT_FALSE(numeric_kind_of(P::WString));
}

TEST(AppendSwapped, Cases) {
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  // append_swapped reverses each whole element of width bytes, drops a trailing partial element,
  // and appends after the 9 already in out; with plain set, the bytes are copied unchanged. For
  // example, width 2 over 1..5 gives 2 1 4 3, and the 5 is dropped.
  struct Case {
    std::size_t width;
    bool plain;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {2, false, {2, 1, 4, 3}},
      {1, false, {1, 2, 3, 4, 5}},
      {4, false, {4, 3, 2, 1}},
      {8, false, {}},
      {3, false, {3, 2, 1}},
      {2, true, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    ByteBuffer out{9};
    append_swapped(out, Bytes(five), c.width, c.plain);
    std::vector<std::uint8_t> want{9};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.width << " " << c.plain;
  }
  // A full eight-byte element appended to an empty buffer is reversed whole.
  const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ByteBuffer out;
  append_swapped(out, Bytes(eight), 8, false);
  EXPECT_EQ(out, (ByteBuffer{8, 7, 6, 5, 4, 3, 2, 1}));
}

// The logs show the order: reserve count times width bytes (3 × 2 = 6), release them, then charge
// the typed array and hand the bytes over as owned. A converter that refuses leaves only the
// reserve and release and yields NotHandled.
TEST(AttemptNumericArray, ConvertedRefusedAndAborted) {
  const auto three_u16 = [](NumericKind) { return std::optional<ByteBuffer>(ByteBuffer{1, 0, 2, 0, 3, 0}); };
  const auto refuse = [](NumericKind) { return std::optional<ByteBuffer>(); };
  {
    RecordingSink s;
    auto r = attempt_numeric_array(s, "p", "abc", NumericKind::u16, 3, three_u16);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, NumericArrayAttempt::Handled);
    EXPECT_EQ(s.log, (std::vector<std::string>{"reserve 6", "release 6", "numarr 3 2 3",
                                               "owned p abc u16 = 010002000300"}));
  }
  {
    RecordingSink s;
    auto r = attempt_numeric_array(s, "p", "abc", NumericKind::u16, 3, refuse);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, NumericArrayAttempt::NotHandled);
    EXPECT_EQ(s.log, (std::vector<std::string>{"reserve 6", "release 6"}));
  }
  {
    // A refused reservation stops before any conversion.
    RecordingSink s;
    s.abort_at_charge = 0;
    bool converted = false;
    auto r = attempt_numeric_array(s, "", "x", NumericKind::f64, 2, [&](NumericKind) {
      converted = true;
      return std::optional<ByteBuffer>();
    });
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(converted);
  }
  {
    // A refused typed-array charge: the reservation is already given back.
    RecordingSink s;
    s.abort_at_charge = 1;
    auto r = attempt_numeric_array(s, "", "x", NumericKind::u16, 3, three_u16);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(s.log, (std::vector<std::string>{"reserve 6", "release 6", "numarr 3 2 1"}));
  }
  {
    // The byte count saturates instead of wrapping.
    RecordingSink s;
    // f64 is 8 bytes, and (UINT64_MAX / 2) × 8 exceeds 64 bits, so the reserve asks for
    // UINT64_MAX.
    auto r = attempt_numeric_array(s, "", "x", NumericKind::f64, UINT64_MAX / 2, refuse);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s.log.front(), "reserve 18446744073709551615");
  }
}

}  // namespace
