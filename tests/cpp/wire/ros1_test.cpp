/*
 * Drives the ROS 1 wire decoder over hand-built schemas and packed little-endian payloads, then
 * checks what reaches a RecordingSink: the rendered value lines, the logged charge and selection
 * events, or the built tree. Most tests go through run, which decodes once and flattens the result
 * to an error string plus value lines. That lets strict and lenient runs of one payload be
 * compared side by side. The cases cover every value kind, truncation, skipping of unselected
 * fields, and the bounds on nesting depth and on values that take no bytes.
 */
#include <gtest/gtest.h>

#include "dravon/decode/wire/ros1.hpp"
#include "recording_sink.hpp"
#include "wire_helpers.hpp"

namespace {

using namespace wire_test;
using dravon::decode::wire::ros1::Ros1Wire;
using Lines = std::vector<std::string>;

// The result of one decode, compared whole against a table entry; values keeps what reached the
// sink even when decoding fails, so output written before an error is checked too.
struct Outcome {
  std::string error;  // "ok" on success
  Lines values;
};

// Decodes p against s into the caller's sink when keep is given, so its log or tree can be read
// afterwards, else into a local one; strict is set on the sink before decoding because Ros1Wire is
// built with no settings.
Outcome run(const sc::MessageSchema& s, const std::vector<std::uint8_t>& p, bool strict,
            RecordingSink* keep = nullptr) {
  RecordingSink local;
  RecordingSink& sink = keep ? *keep : local;
  sink.strict = strict;
  auto r = Ros1Wire{}.decode_to_sink(s, dravon::decode::Bytes(p), sink);
  return {r.ok() ? "ok" : r.error().to_string(), sink.values_only()};
}

TEST(Ros1, ValuesOfEveryKind) {
  const auto s = schema_of(
      {msg({prim("b", P::Bool), prim("i8", P::Int8), prim("u16", P::UInt16), prim("i64", P::Int64),
            prim("f32", P::Float32), prim("s", P::String), time_field("t"),
            time_field("d", true), nested("n", 1), seq(prim("arr", P::UInt16)),
            fixed(prim("fx", P::Float64), 1), seq(prim("names", P::String)),
            seq(nested("pts", 1))}),
       msg({prim("x", P::UInt8)})});
  W w;
  w.packed = true;
  w.put<std::uint8_t>(2, false).put<std::int8_t>(-3, false).put<std::uint16_t>(513, false);
  w.put<std::int64_t>(-5, false).put<float>(0.5f, false);
  // String s has length 2 and then the bytes 0xFF and 'A'; 0xFF is not valid UTF-8, and the
  // expected line shows it replaced while 'A' stays.
  w.u32(2).raw({0xFF, 'A'});
  // Time t is seconds 1 then nanoseconds 2, rendered "1.2"; duration d has seconds 0xFFFFFFFF and
  // renders as 4294967295.3, not as a negative value.
  w.put<std::uint32_t>(1, false).put<std::uint32_t>(2, false);
  w.put<std::uint32_t>(0xFFFFFFFF, false).put<std::uint32_t>(3, false);
  w.u8(9);
  // Sequence arr is count 2 then two u16 values; numeric arrays reach the sink as raw bytes, so
  // the expected line is their hex, 01000200.
  w.u32(2).raw({1, 0, 2, 0});
  // Fixed fx holds one f64 and has no count prefix; 1.25 shows as its eight little-endian bytes.
  w.put<double>(1.25, false);
  // names is one element, a string of length 1 holding a NUL that the sink escapes as \0; pts then
  // has count 2 and one byte for each nested element.
  w.u32(1).u32(1).raw({0});
  w.u32(2).raw({4, 5});
  const auto out = run(s, w.b, true);
  ASSERT_EQ(out.error, "ok");
  EXPECT_EQ(out.values,
            (Lines{"num b b = true", "num i8 i8 = i-3", "num u16 u16 = u513", "num i64 i64 = i-5",
                   "num f32 f32 = f0.5", "str s s = \"\xEF\xBF\xBD" "A\"", "time t t = 1.2",
                   "time d d = 4294967295.3", "{ n", "num n.x x = u9", "}",
                   "arr  arr u16 = 01000200", "arr  fx f64 = 000000000000f43f", "[ names 1",
                   "str   = \"\\0\"", "]", "[ pts 2", "{ ", "num x x = u4", "}", "{ ",
                   "num x x = u5", "}", "]"}));
}

// Lenient mode stops with "ok" where a plain field or a fixed array runs out of bytes and keeps
// what was read. A missing sequence count, a count larger than the bytes left, and a wstring fail
// in both modes.
TEST(Ros1, TruncationStrictAndLenient) {
  const auto one_i32 = schema_of({msg({prim("v", P::Int32)})});
  const auto three_u8 = schema_of({msg({prim("a", P::UInt8), prim("b", P::UInt16), prim("c", P::UInt8)})});
  const auto trailing_seq = schema_of({msg({prim("a", P::UInt8), seq(prim("s", P::UInt8))})});
  // The nested struct n holds only an int32 array of size 0, so it needs no bytes and decodes
  // fully after a even though the payload is used up.
  const auto trailing_empty_struct =
      schema_of({msg({prim("a", P::UInt8), nested("n", 1)}), msg({fixed(prim("z", P::Int32), 0)})});
  const auto u16_seq = schema_of({msg({seq(prim("s", P::UInt16))})});
  const auto bool_seq = schema_of({msg({seq(prim("s", P::Bool))})});
  const auto wstr = schema_of({msg({prim("w", P::WString)})});
  // 2^62 elements of 4 bytes make 2^64 bytes, so the byte total overflows 64 bits; lenient mode
  // still reads the one whole element that the five bytes hold.
  const auto huge_fixed = schema_of({msg({fixed(prim("v", P::Int32), 1ull << 62)})});
  // The suffix on errors after which the decoder cannot keep its place in the payload, here for
  // array overruns.
  const std::string sync = " \xE2\x80\x94 decoder lost sync";
  // A u16 sequence with count 5 but only seven body bytes: three whole elements fit, and the
  // seventh byte is half of a fourth.
  std::vector<std::uint8_t> count5{5, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4};
  // Count 100 in the low byte of a little-endian u32, followed by 50 zero bytes; 100 exceeds even
  // the byte count itself, so this fails in both modes.
  std::vector<std::uint8_t> count100(4 + 50, 0);
  count100[0] = 100;
  struct Case {
    const char* what;
    sc::MessageSchema s;
    std::vector<std::uint8_t> payload;
    Outcome strict, lenient;
  } cases[] = {
      {"empty payload", one_i32, {},
       {"Decode error: field 'v' ends before its value is complete: needs 4 bytes, 0 remaining", {}},
       {"ok", {}}},
      {"ends in the second field", three_u8, {7, 1},
       {"Decode error: field 'b' ends before its value is complete: needs 2 bytes, 1 remaining",
        {"num a a = u7"}},
       {"ok", {"num a a = u7"}}},
      {"no sequence count", trailing_seq, {7, 0},
       {"Decode error: truncated array-length prefix for 's'", {"num a a = u7"}},
       {"Decode error: truncated array-length prefix for 's'", {"num a a = u7"}}},
      {"struct that needs no bytes", trailing_empty_struct, {7},
       {"ok", {"num a a = u7", "{ n", "arr  z i32 = ", "}"}},
       {"ok", {"num a a = u7", "{ n", "arr  z i32 = ", "}"}}},
      {"typed array cut short", u16_seq, count5,
       {"Decode error: array 's' extends past payload end: needs 10 bytes, 7 remaining" + sync, {}},
       {"ok", {"arr  s u16 = 010002000300"}}},
      {"count beyond the bytes", bool_seq, count100,
       {"Decode error: array 's' length 100 > remaining 50 bytes" + sync, {}},
       {"Decode error: array 's' length 100 > remaining 50 bytes" + sync, {}}},
      {"fixed array whose size overflows", huge_fixed, {1, 2, 3, 4, 5},
       {"Decode error: array 'v' size overflow", {}},
       {"ok", {"arr  v i32 = 01020304"}}},
      {"wstring", wstr, {0, 0, 0, 0},
       {"unsupported field, message not decodable: wstring", {}},
       {"unsupported field, message not decodable: wstring", {}}},
  };
  // Each case runs strict and then lenient on the same payload; c.what names the failing case.
  for (const auto& c : cases) {
    const auto st = run(c.s, c.payload, true);
    EXPECT_EQ(st.error, c.strict.error) << c.what;
    EXPECT_EQ(st.values, c.strict.values) << c.what;
    const auto le = run(c.s, c.payload, false);
    EXPECT_EQ(le.error, c.lenient.error) << c.what;
    EXPECT_EQ(le.values, c.lenient.values) << c.what;
  }
}

// In lenient mode the u16 array still charges for the declared 5 elements of width 2, though only
// three reach the sink.
TEST(Ros1, LenientTypedArrayKeepsFullCharges) {
  const auto s = schema_of({msg({seq(prim("s", P::UInt16))})});
  RecordingSink sink;
  run(s, {5, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4}, false, &sink);
  EXPECT_EQ(sink.log, (Lines{"visits 1", "visits 1", "numarr 5 2 1", "visits 1",
                             "arr  s u16 = 010002000300", "poll", "poll"}));
}

// Only c is selected, so a, s and w are each passed over. Each still logs its select decision, its
// visit charges and a poll, and c then reads 42, which shows that skipping used up exactly their
// bytes.
TEST(Ros1, UnselectedFieldsAreSkippedWithTheirVisits) {
  // root: Inner[2] a (fixed), string[] s, wstring[] w, uint8 c; Inner: uint8 x, string y.
  const auto s = schema_of({msg({fixed(nested("a", 1), 2), seq(prim("s", P::String)),
                                 seq(prim("w", P::WString)), prim("c", P::UInt8)}),
                            msg({prim("x", P::UInt8), prim("y", P::String)})});
  W w;
  w.packed = true;
  // Field a is two Inner elements with no count prefix: x=1 with y "q", then x=2 with an empty y.
  w.u8(1).u32(1).raw({'q'}).u8(2).u32(0);
  w.u32(1).u32(2).raw({'h', 'i'});
  // w is count 1 then a 2-byte element; a wstring cannot be decoded, but while unselected it is
  // passed over and c is still reached.
  w.u32(1).u32(2).raw({'h', 0});
  w.u8(42);
  RecordingSink sink;
  sink.selection = std::set<std::string>{"c"};
  run(s, w.b, true, &sink);
  EXPECT_EQ(sink.log, (Lines{"visits 1", "visits 4", "select a no", "visits 2", "visits 2",
                             "visits 2", "poll", "select s no", "visits 1", "poll", "select w no",
                             "visits 1", "poll", "select c yes", "num c c = u42", "poll",
                             "poll"}));
}

TEST(Ros1, SequencesOfElementsThatTakeNoBytes) {
  // Empty[] e; Byte[] n with Empty {} and Byte { uint8 k }.
  const auto s = schema_of({msg({seq(nested("e", 1)), seq(nested("n", 2))}), msg({}),
                            msg({prim("k", P::UInt8)})});
  // Three empty elements take no payload bytes yet each yields {} in the tree, and n has count 0;
  // with only n selected, e is skipped and leaves nothing.
  for (bool strict : {true, false}) {
    RecordingSink whole;
    EXPECT_EQ(run(s, {3, 0, 0, 0, 0, 0, 0, 0}, strict, &whole).error, "ok") << strict;
    EXPECT_EQ(whole.root.dump(), R"({"e":[{},{},{}],"n":[]})") << strict;
    RecordingSink skipping;
    skipping.selection = std::set<std::string>{"n"};
    EXPECT_EQ(run(s, {3, 0, 0, 0, 0, 0, 0, 0}, strict, &skipping).error, "ok") << strict;
    EXPECT_EQ(skipping.root.dump(), R"({"n":[]})") << strict;
  }
  const std::string sync = " \xE2\x80\x94 decoder lost sync";
  // 4294967295 is the all-ones count of the second case below; 1048576 is 2^20.
  const std::string too_many =
      "Decode error: array of 4294967295 elements that take no bytes exceeds the limit of 1048576 "
      "such elements per message";
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string want;
  } cases[] = {
      // Elements that take bytes still must fit.
      {{0, 0, 0, 0, 2, 0, 0, 0, 1}, "Decode error: array 'n' length 2 > remaining 1 bytes" + sync},
      // A huge count of empty messages fails at once.
      {{0xFF, 0xFF, 0xFF, 0xFF}, too_many},
  };
  // Both failures must be the same whether or not the sink builds a tree, so an array of empties
  // is bounded when skipped too.
  for (const auto& c : cases) {
    for (bool tree : {true, false}) {
      RecordingSink sink;
      sink.tree = tree;
      sink.log_charges = false;
      EXPECT_EQ(run(s, c.payload, true, &sink).error, c.want) << tree;
    }
  }
}

TEST(Ros1, HostileSchemasAndPayloads) {
  // A self-referential type with a deep payload.
  const auto node = schema_of({msg({seq(nested("children", 0))})});
  W deep;
  deep.packed = true;
  // Each of the 100000 children has count 1, which would recurse 100000 levels; decoding stops at
  // 256.
  for (int i = 0; i < 100000; ++i) deep.u32(1);
  EXPECT_EQ(run(node, deep.b, true).error, "Decode error: nesting deeper than 256 levels");
  // Four billion empty structs in a fixed array, tree or not.
  const auto empties = schema_of({msg({fixed(nested("e", 1), 4000000000u)}), msg({})});
  const std::string too_many =
      "Decode error: array of 4000000000 elements that take no bytes exceeds the limit of 1048576 "
      "such elements per message";
  // An empty payload is enough because empties need no bytes; the count alone fails before any
  // element is made, with and without a tree.
  EXPECT_EQ(run(empties, {}, true).error, too_many);
  RecordingSink skipping;
  skipping.tree = false;
  EXPECT_EQ(run(empties, {}, true, &skipping).error, too_many);
  // Structs that take no bytes, nested two to a level, are bounded, in a
  // nested field and in an array skipped for a sink that builds no tree;
  // a few levels of them are fine.
  const std::string too_many_structs =
      "Decode error: structs that take no bytes exceed the limit of 1048576 such values per "
      "message";
  // doubling_empty_schema(24) unfolds w into at least 2^24 empty structs, past the 2^20 limit.
  // With only x selected w is skipped, and wrap 1 puts it in a one-element fixed array, yet both
  // count the structs and fail.
  for (std::uint64_t wrap : {0, 1}) {
    RecordingSink wide;
    wide.selection = std::set<std::string>{"x"};
    wide.log_charges = false;
    EXPECT_EQ(run(doubling_empty_schema(24, wrap), {7}, false, &wide).error, too_many_structs)
        << wrap;
  }
  // Two levels give w, its a and b, and four empty leaves, printed as nested braces, before x
  // reads the payload's single byte.
  EXPECT_EQ(run(doubling_empty_schema(2), {7}, true).values,
            (Lines{"{ w", "{ a", "{ a", "}", "{ b", "}", "}", "{ b", "{ a", "}", "{ b", "}", "}",
                   "}", "num x x = u7"}));
  // Skipped, the overflowing size fails in both modes.
  const auto huge = schema_of({msg({fixed(prim("v", P::Int32), 1ull << 62)})});
  // Without a tree the fixed array is skipped, and the skip computes the same 2^64-byte size, so
  // lenient mode reports the overflow too.
  for (bool strict : {true, false}) {
    RecordingSink no_tree;
    no_tree.tree = false;
    EXPECT_EQ(run(huge, {1, 2, 3, 4, 5}, strict, &no_tree).error,
              "Decode error: array 'v' size overflow");
  }
  // A lenient read of a huge fixed array past the payload's end stops at once.
  const auto big = schema_of({msg({fixed(prim("s", P::String), 4000000000u)})});
  // Four billion strings, but the payload holds just one, "a"; lenient mode stops at the payload's
  // end and reports ok.
  EXPECT_EQ(run(big, {1, 0, 0, 0, 'a'}, false).error, "ok");
}

TEST(Ros1, EachMessageThatTakesNoBytesCountsOnceAgainstTheBound) {
  // Messages: 1 Empty {}; 2 Outer { Empty in }. The root of a fixed array
  // of empty messages takes no bytes either; it is not counted.
  constexpr std::uint32_t kLimit = 1u << 20;
  // structs is how many structs a tree sink gets: 0 when an oversized count is refused before any
  // element, and kLimit for the nested case, which fails only while counting structs one by one.
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::uint32_t count;  // written for a sequence
    std::uint64_t structs;  // delivered to a tree-building sink
    std::string want;
  } cases[] = {
      {"sequence", seq(nested("e", 1)), kLimit, kLimit, "ok"},
      {"sequence", seq(nested("e", 1)), kLimit + 1, 0, too_many_free(kLimit + 1)},
      {"fixed", fixed(nested("e", 1), kLimit), 0, kLimit, "ok"},
      {"fixed", fixed(nested("e", 1), kLimit + 1), 0, 0, too_many_free(kLimit + 1)},
      // Each element is two empty messages.
      {"nested", seq(nested("o", 2)), kLimit / 2, kLimit, "ok"},
      {"nested", seq(nested("o", 2)), kLimit / 2 + 1, kLimit, too_many_free_structs},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({c.field}), msg({}), msg({nested("in", 1)})});
    std::vector<std::uint8_t> payload;
    // Only sequences carry a count in the payload; a fixed array's size comes from the schema, so
    // its payload stays empty.
    if (!c.field.dims[0].is_fixed()) {
      W w;
      w.packed = true;
      w.u32(c.count);
      payload = w.b;
    }
    // Neither the strict flag nor tree building may change the outcome.
    for (bool strict : {true, false}) {
      for (bool tree : {true, false}) {
        StructCountingSink sink;
        sink.strict = strict;
        sink.tree = tree;
        auto r = Ros1Wire{}.decode_to_sink(s, dravon::decode::Bytes(payload), sink);
        EXPECT_EQ(r.ok() ? "ok" : r.error().to_string(), c.want)
            << c.what << " " << c.count << " strict " << strict << " tree " << tree;
        // Only tree-building runs check how many structs arrived.
        if (tree) {
          EXPECT_EQ(sink.structs, c.structs) << c.what << " " << c.count;
        }
      }
    }
  }
}

}  // namespace
