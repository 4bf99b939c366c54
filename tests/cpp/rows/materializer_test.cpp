/*
 * Tests for Materializer, which takes decoder events (values, struct and list begins and ends) and
 * charge events. It builds a MaterializedValue row while counting items, bytes and visits against
 * MaterializerLimits. The first limit passed is kept as a DecodeAbort, and later events leave it
 * unchanged. finish is called on an rvalue and returns the row, with open containers closed, or
 * that abort. With a ProjectionTree, selects_field tells the decoder which fields below the
 * current container are wanted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"
#include "rows/row_json.hpp"

namespace dravon::decode {
namespace {

using error::AbortResource;
using error::DecodeAbort;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The limits are given in the order items, bytes, visits, as the cases below use them.
constexpr MaterializerLimits kUnlimited{kMax, kMax, kMax};

// The Bytes value views s's characters, so s must outlive it.
Bytes bytes_of(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A poll event charges nothing new and reports any abort already raised by a value event.
ChargeResult poll(Materializer& m) { return m.charge(ChargeEvent::poll()); }

DecodeAbort abort_of(AbortResource r, std::uint64_t limit, std::optional<std::uint64_t> required) {
  return DecodeAbort{r, limit, required};
}

// A message's events, fed to a materializer.
using Events = std::function<void(Materializer&)>;

// Runs the events and finishes; the row as JSON or the abort.
Result<nlohmann::json, DecodeAbort> run(const Events& events, MaterializerLimits limits,
                                        const ProjectionTree* tree = nullptr) {
  Materializer m(tree, limits);
  events(m);
  // Containers the events left open are closed by finish.
  auto row = std::move(m).finish();
  if (!row.ok()) return fail(row.error());
  return rows_test::to_json(row->root());
}

// Each message costs exactly `items` items and `bytes` bytes: it fits limits
// equal to those, and one less of either aborts with the exact total (from a
// value event or from a charge event, whichever passes the limit).
TEST(Materializer, ChargesExactItemsAndBytes) {
  const std::uint8_t four[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    Events events;
    std::uint64_t items;
    std::uint64_t bytes;
  };
  // Each value costs one item and 32 bytes plus its name and payload bytes. For example, "a" = 33
  // and "hi" named "a" = 35. A time named "a" is three items: 33 + "sec" 35 + "nsec" 36 = 104. A
  // pre-charged f32 array of 10 named "abc" costs 32 + 3 + 40 = 75, and is paid once only when its
  // array follows.
  const std::vector<Case> cases = {
      {"number", [](Materializer& m) { m.number("", "a", NumericValue::from_i64(-3)); }, 1, 33},
      {"two numbers", [](Materializer& m) {
         m.number("", "a", NumericValue::from_u64(3));
         m.number("", "bb", NumericValue::from_f64(0.5));
       }, 2, 67},
      {"string", [](Materializer& m) { m.string("", "a", "hi"); }, 1, 35},
      {"time", [](Materializer& m) { m.time("", "a", 1, 2); }, 3, 104},
      {"null", [](Materializer& m) { m.null("", "a"); }, 1, 33},
      {"bytes", [&](Materializer& m) { m.bytes("", "a", Bytes(four, 3)); }, 1, 36},
      {"typed array", [&](Materializer& m) { m.numeric_array("", "a", NumericKind::u16, Bytes(four, 4)); }, 1, 37},
      {"owned typed array", [](Materializer& m) {
         m.numeric_array_owned("", "a", NumericKind::f64, ByteBuffer(8, 0));
       }, 1, 41},
      {"struct", [](Materializer& m) {
         m.begin_struct("s");
         m.number("", "x", NumericValue::from_bool(true));
         m.end_struct();
       }, 2, 66},
      {"list elements carry no name", [](Materializer& m) {
         m.begin_list("l", 2);
         m.number("", "", NumericValue::from_i64(1));
         m.null("", "");
         m.end_list();
       }, 3, 97},
      {"pre-charged typed array is charged once", [](Materializer& m) {
         (void)m.charge(ChargeEvent::numeric_array(10, 4, 3));
         m.numeric_array_owned("", "abc", NumericKind::f32, ByteBuffer(40, 0));
       }, 1, 75},
      {"a second typed array is charged again", [](Materializer& m) {
         (void)m.charge(ChargeEvent::numeric_array(10, 4, 3));
         m.numeric_array_owned("", "abc", NumericKind::f32, ByteBuffer(40, 0));
         m.numeric_array_owned("", "abc", NumericKind::f32, ByteBuffer(40, 0));
       }, 2, 150},
      {"container checks commit nothing", [](Materializer& m) {
         (void)m.charge(ChargeEvent::container(0));
         m.number("", "a", NumericValue::from_i64(0));
       }, 1, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With limits set to exactly the totals the row fits. With one less, the abort carries the
    // lowered limit and the exact required total.
    auto fits = run(c.events, {c.items, c.bytes, kMax});
    EXPECT_TRUE(fits.ok()) << fits.error().to_string();
    auto items = run(c.events, {c.items - 1, kMax, kMax});
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error(), abort_of(AbortResource::materialized_row_items, c.items - 1, c.items));
    auto bytes = run(c.events, {kMax, c.bytes - 1, kMax});
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), abort_of(AbortResource::materialized_row_bytes, c.bytes - 1, c.bytes));
  }
}

TEST(Materializer, SecondTopLevelNumberOverOneItem) {
  Materializer m(nullptr, {1, kMax, kMax});
  // The over-limit value is recorded as the status at once, before any poll, and each later poll
  // repeats the same abort.
  m.number("a", "a", NumericValue::from_i64(1));
  EXPECT_TRUE(poll(m).ok());
  m.number("b", "b", NumericValue::from_i64(2));
  const DecodeAbort want = abort_of(AbortResource::materialized_row_items, 1, 2);
  ASSERT_NE(m.status(), nullptr);
  EXPECT_EQ(*m.status(), want);
  ASSERT_FALSE(poll(m).ok());
  EXPECT_EQ(poll(m).error(), want);
}

// Every charge event's answer and what it leaves behind.
TEST(Materializer, ChargeEvents) {
  struct Case {
    const char* what;
    MaterializerLimits limits;
    std::vector<ChargeEvent> events;  // all but the last succeed
    std::optional<DecodeAbort> last;  // the last one's abort, or success
  };
  using R = AbortResource;
  const std::vector<Case> cases = {
      {"visits up to the limit", {kMax, kMax, 5}, {ChargeEvent::visits(2), ChargeEvent::visits(3)}, std::nullopt},
      {"visits over the limit", {kMax, kMax, 5}, {ChargeEvent::visits(5), ChargeEvent::visits(1)},
       abort_of(R::message_value_visits, 5, 6)},
      {"visits wrapping", {kMax, kMax, kMax}, {ChargeEvent::visits(2), ChargeEvent::visits(kMax)},
       abort_of(R::message_value_visits, kMax, std::nullopt)},
      {"container of 2^64-1", {kMax, kMax, kMax}, {ChargeEvent::container(kMax)},
       abort_of(R::materialized_row_items, kMax, std::nullopt)},
      {"container over the items", {6, kMax, kMax}, {ChargeEvent::container(5), ChargeEvent::container(6)},
       abort_of(R::materialized_row_items, 6, 7)},
      {"container over the bytes", {kMax, 192, kMax}, {ChargeEvent::container(5), ChargeEvent::container(6)},
       abort_of(R::materialized_row_bytes, 192, 224)},
      {"container bytes wrapping", {kMax, kMax, kMax}, {ChargeEvent::container(kMax / 16)},
       abort_of(R::materialized_row_bytes, kMax, std::nullopt)},
      {"typed array count times width wrapping", {kMax, kMax, kMax},
       {ChargeEvent::numeric_array(kMax / 2, 4, 1)}, abort_of(R::materialized_row_bytes, kMax, std::nullopt)},
      {"typed array of 2^64-32 bytes", {kMax, kMax, kMax}, {ChargeEvent::numeric_array(kMax - 31, 1, 0)},
       abort_of(R::materialized_row_bytes, kMax, std::nullopt)},
      {"typed array name wrapping", {kMax, kMax, kMax}, {ChargeEvent::numeric_array(kMax - 32, 1, 1)},
       abort_of(R::materialized_row_bytes, kMax, std::nullopt)},
      {"typed array over the items", {1, kMax, kMax},
       {ChargeEvent::numeric_array(1, 1, 0), ChargeEvent::numeric_array(1, 1, 0)},
       abort_of(R::materialized_row_items, 1, 2)},
      {"reserve over the bytes", {kMax, 100, kMax}, {ChargeEvent::reserve(60), ChargeEvent::reserve(41)},
       abort_of(R::materialized_row_bytes, 100, 101)},
      {"reserve wrapping", {kMax, kMax, kMax}, {ChargeEvent::reserve(10), ChargeEvent::reserve(kMax - 5)},
       abort_of(R::materialized_row_bytes, kMax, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Materializer m(nullptr, c.limits);
    // Every event before the last must succeed; the index is streamed on failure.
    for (std::size_t i = 0; i + 1 < c.events.size(); ++i) ASSERT_TRUE(m.charge(c.events[i]).ok()) << i;
    auto r = m.charge(c.events.back());
    if (!c.last) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.last);
  }
}

TEST(Materializer, ReservationsCountUntilReleased) {
  // 100 reserved: a 33-byte number needs 133.
  Materializer held(nullptr, {kMax, 120, kMax});
  ASSERT_TRUE(held.charge(ChargeEvent::reserve(100)).ok());
  held.number("", "a", NumericValue::from_i64(1));
  ASSERT_FALSE(poll(held).ok());
  EXPECT_EQ(poll(held).error(), abort_of(AbortResource::materialized_row_bytes, 120, 133));

  Materializer released(nullptr, {kMax, 120, kMax});
  ASSERT_TRUE(released.charge(ChargeEvent::reserve(100)).ok());
  // Releasing the full reservation returns those bytes, so the 33-byte number fits under 120.
  released.release(100);
  released.number("", "a", NumericValue::from_i64(1));
  EXPECT_TRUE(poll(released).ok());

  // A release larger than the reservation leaves none, not a credit.
  Materializer over(nullptr, {kMax, 33, kMax});
  ASSERT_TRUE(over.charge(ChargeEvent::reserve(10)).ok());
  over.release(500);
  // 33 bytes exactly meet the limit of 33; the second number needs 66.
  over.number("", "a", NumericValue::from_i64(1));
  EXPECT_TRUE(poll(over).ok());
  over.number("", "a", NumericValue::from_i64(1));
  EXPECT_EQ(poll(over).error(), abort_of(AbortResource::materialized_row_bytes, 33, 66));
}

TEST(Materializer, FirstAbortSticks) {
  Materializer m(nullptr, {2, kMax, 10});
  m.begin_struct("s");
  m.number("", "x", NumericValue::from_i64(1));
  // Struct s plus x are two items, so y is the third. The visits limit of 10 is never the abort
  // reported, even for visits(100).
  m.number("", "y", NumericValue::from_i64(2));  // the third item
  const DecodeAbort want = abort_of(AbortResource::materialized_row_items, 2, 3);
  // Every later event changes nothing and every charge answers the same.
  for (const ChargeEvent& e : {ChargeEvent::poll(), ChargeEvent::visits(100), ChargeEvent::container(1),
                               ChargeEvent::numeric_array(1, 1, 1), ChargeEvent::reserve(1)}) {
    auto r = m.charge(e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
  }
  // After the abort, values, closes and releases leave the status and finish's result unchanged.
  m.numeric_array_owned("", "z", NumericKind::u8, ByteBuffer(4, 0));
  m.end_struct();
  m.string("", "t", "x");
  m.release(kMax);
  ASSERT_NE(m.status(), nullptr);
  EXPECT_EQ(*m.status(), want);
  auto row = std::move(m).finish();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), want);
}

TEST(Materializer, BuildsTheRowAndClosesWhatTheDecoderLeftOpen) {
  const std::uint8_t i16[4] = {0xff, 0xff, 0x02, 0x00};
  auto row = run(
      [&](Materializer& m) {
        // The time is written as a sec/nsec object, and nsec is not checked against a second's
        // range.
        m.time("", "stamp", 7, 4000000000u);
        m.begin_list("l", 1000000);  // an announced length reserves nothing up front
        m.begin_struct("");
        m.string("", "name", "n");
        m.end_struct();
        m.time("", "", 1, 2);
        m.end_list();
        m.numeric_array("", "v", NumericKind::i16, Bytes(i16, 4));
        m.begin_struct("open");
        m.number("", "x", NumericValue::from_i64(-1));
        m.begin_list("inner", 0);
        m.bytes("", "", Bytes(i16, 2));
      },
      kUnlimited);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, nlohmann::json::parse(R"({
      "stamp": {"sec": 7, "nsec": 4000000000},
      "l": [{"name": "n"}, {"sec": 1, "nsec": 2}],
      "v": [-1, 2],
      "open": {"x": -1, "inner": [[255, 255]]}})"));

  // Closing the root itself leaves an empty row.
  auto emptied = run(
      [](Materializer& m) {
        m.number("", "a", NumericValue::from_i64(1));
        // Ending a struct at top level closes the root itself, so the later events add nothing to
        // the row.
        m.end_struct();
        m.begin_struct("b");
        m.number("", "c", NumericValue::from_i64(1));
      },
      kUnlimited);
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, nlohmann::json::object());
}

TEST(Materializer, ReusesTheStorageItIsGiven) {
  MaterializedValue storage;
  std::uint64_t last_seal = 0;
  for (int round = 0; round < 3; ++round) {
    // The storage is moved in, and the finished row is moved back out to feed the next round.
    Materializer m(nullptr, kUnlimited, std::move(storage));
    m.number("", "round", NumericValue::from_i64(round));
    auto row = std::move(m).finish();
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(rows_test::to_json(row->root()), (nlohmann::json{{"round", round}}));
    // Each finished row is sealed anew, though it lives in the same storage.
    EXPECT_NE(row->root().sealed_row(), 0u);
    EXPECT_NE(row->root().sealed_row(), last_seal);
    last_seal = row->root().sealed_row();
    storage = std::move(row).value();
  }
}

TEST(Materializer, SelectsFieldsFromTheDecodeTree) {
  auto parsed = parse_schema("ros1msg", "ros1",
                             bytes_of("pkg/A a\nint8 c\npkg/A[] arr\n================\nMSG: pkg/A\nint8 b\nint8 z\n"),
                             "");
  ASSERT_TRUE(parsed.ok());
  // The selection asks for a.b and arr.z, leaving c and the other fields unasked.
  auto tree = resolve_projection(*parsed, std::vector<NamePath>{{"a", "b"}, {"arr", "z"}}, {}, std::nullopt);
  ASSERT_TRUE(tree.ok());

  // selects_field's second argument is the field name checked against the current tree node.
  Materializer m(&*tree, kUnlimited);
  EXPECT_TRUE(m.has_selection());
  EXPECT_TRUE(m.selects_field("a", "a"));
  EXPECT_FALSE(m.selects_field("c", "c"));
  m.begin_struct("a");
  EXPECT_TRUE(m.selects_field("", "b"));  // the dotted path is not consulted
  EXPECT_FALSE(m.selects_field("a.b", "z"));
  m.end_struct();
  m.begin_list("arr", 1);
  m.begin_struct("");  // list elements stay at their list's node
  EXPECT_TRUE(m.selects_field("", "z"));
  EXPECT_FALSE(m.selects_field("", "b"));
  m.end_struct();
  m.end_list();
  m.begin_struct("x");  // opened unasked: nothing below is selected
  EXPECT_FALSE(m.selects_field("", "b"));
  m.end_struct();
  // Back at top level after closing x, the node for "a" is current again.
  EXPECT_TRUE(m.selects_field("", "a"));

  // Without a tree there is no selection and every field is accepted.
  Materializer all(nullptr, kUnlimited);
  EXPECT_FALSE(all.has_selection());
  EXPECT_TRUE(all.selects_field("", "anything"));

  // A whole node selects everything below it.
  auto whole = resolve_projection(*parsed, std::vector<NamePath>{{"a"}}, {}, std::nullopt);
  ASSERT_TRUE(whole.ok());
  Materializer w(&*whole, kUnlimited);
  w.begin_struct("a");
  // Selecting "a" whole accepts any field below it, at any depth.
  EXPECT_TRUE(w.selects_field("", "z"));
  w.begin_struct("deeper");
  EXPECT_TRUE(w.selects_field("", "anything"));
}

}  // namespace
}  // namespace dravon::decode
