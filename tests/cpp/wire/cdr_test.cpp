#include <gtest/gtest.h>

#include <functional>

#include "dravon/decode/wire/cdr.hpp"
#include "dravon/decode/wire/wire_text.hpp"
#include "recording_sink.hpp"
#include "wire_helpers.hpp"

namespace {

using namespace wire_test;
using dravon::DecodeError;
using dravon::decode::wire::cdr::CdrWire;
using Ext = sc::Extensibility;
using Lines = std::vector<std::string>;

dravon::DecodeResult<void> decode(const sc::MessageSchema& s, const std::vector<std::uint8_t>& p,
                                  dravon::decode::ValueSink& sink) {
  return CdrWire{}.decode_to_sink(s, dravon::decode::Bytes(p), sink);
}
std::string error_text(const dravon::DecodeResult<void>& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

TEST(CdrHeader, RefusedAndAcceptedHeaders) {
  const auto s = schema_of({msg({})});
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string want;
  } cases[] = {
      {{0, 1, 0}, "Decode error: CDR payload too short for encapsulation header"},
      {{0, 5, 0, 0}, "Decode error: unknown CDR encapsulation 0x0005"},
      {{0, 0x0C, 0, 0}, "Decode error: unknown CDR encapsulation 0x000C"},
      {{1, 0, 0, 0}, "Decode error: unknown CDR encapsulation 0x0100"},
      {{0, 1, 0xAB, 0xCD}, "ok"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(error_text(decode(s, c.payload, sink)), c.want);
  }
  RecordingSink sink;
  ASSERT_TRUE(decode(s, {0, 1, 0, 0}, sink).ok());
  EXPECT_EQ(sink.log, (Lines{"visits 1", "visits 0", "poll"}));
}

TEST(CdrAlignment, Float64AfterUint32AlignsTo8InXcdr1AndTo4InXcdr2) {
  const auto s = schema_of({msg({prim("a", P::UInt32), prim("b", P::Float64),
                                 seq(prim("c", P::Int64)), prim("d", P::UInt8),
                                 seq(prim("e", P::UInt64))})});
  for (std::uint16_t id : {0x0000, 0x0001, 0x0006, 0x0007}) {
    W w = cdr(id);
    w.u32(7).f64(2.5).u32(1).put<std::int64_t>(-3).u8(4).u32(1).u64(5);
    ASSERT_EQ(w.b.size(), id >= 6 ? 4u + 40u : 4u + 48u) << id;
    for (bool tree : {true, false}) {
      RecordingSink sink;
      sink.tree = tree;
      ASSERT_TRUE(decode(s, w.b, sink).ok()) << id << error_text(decode(s, w.b, sink));
      if (tree) {
        EXPECT_EQ(sink.root.dump(), R"({"a":7,"b":2.5,"c":[-3],"d":4,"e":[5]})") << id;
      }
    }
  }
  // The XCDR2 layout as writers produce it: 00070000 07000000 00000000 00000440.
  RecordingSink sink;
  ASSERT_TRUE(decode(schema_of({msg({prim("a", P::UInt32), prim("b", P::Float64)})}),
                     {0, 7, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x40}, sink)
                  .ok());
  EXPECT_EQ(sink.root.dump(), R"({"a":7,"b":2.5})");
}

TEST(CdrAlignment, AppendableBodyAlignsFromItsOwnStart) {
  // root: uint8 x, Inner in; Inner (appendable): uint8 a, uint64 b.
  const auto s = schema_of({msg({prim("x", P::UInt8), nested("in", 1)}),
                            msg({prim("a", P::UInt8), prim("b", P::UInt64)}, Ext::Appendable)});
  W body;
  body.max_align = 4;
  body.u8(1).u64(99);  // b at body offset 4
  W w = cdr(0x0007);
  w.u8(5).u32(static_cast<std::uint32_t>(body.b.size())).raw(body.b);
  // The DHEADER sits at offset 4; the body starts at 8, its uint64 at 12.
  RecordingSink sink;
  ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
  EXPECT_EQ(sink.values_only(),
            (Lines{"num x x = u5", "{ in", "num in.a a = u1", "num in.b b = u99", "}"}));
}

TEST(CdrPrimitives, BoolStringsAndReaderFailures) {
  struct Case {
    P type;
    std::vector<std::uint8_t> body;
    std::string want;  // value line, or the error
  } cases[] = {
      {P::Bool, {1}, "num v v = true"},
      {P::Bool, {2}, "Decode error: invalid bool byte 0x02 at offset 0"},
      {P::String, {3, 0, 0, 0, 'a', 'b', 0}, "str v v = \"ab\""},
      {P::String, {2, 0, 0, 0, 'a', 'b'}, "str v v = \"ab\""},
      {P::String, {3, 0, 0, 0, 'a', 0, 0}, "str v v = \"a\\0\""},
      {P::String, {0, 0, 0, 0}, "str v v = \"\""},
      {P::String, {2, 0, 0, 0, 0xFF, 'A'}, "str v v = \"\xEF\xBF\xBD" "A\""},
      {P::String, {9, 0, 0, 0, 'a'}, "Decode error: unexpected EOF: needed 9 more bytes at offset 4"},
      {P::Int32, {1, 2}, "Decode error: unexpected EOF: needed 4 more bytes at offset 0"},
      {P::Int16, {0xFE, 0xFF}, "num v v = i-2"},
      {P::Float32, {0, 0, 0xC0, 0x3F}, "num v v = f1.5"},
      {P::WString, {0, 0, 0, 0}, "unsupported field, message not decodable: wstring"},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({prim("v", c.type)})});
    W w = cdr(0x0001);
    w.raw(c.body);
    RecordingSink sink;
    auto r = decode(s, w.b, sink);
    const auto vals = sink.values_only();
    EXPECT_EQ(r.ok() ? (vals.empty() ? "" : vals[0]) : error_text(r), c.want)
        << static_cast<int>(c.type);
  }
  // The padding before a value that then does not fit is reported as such.
  const auto s = schema_of({msg({prim("a", P::UInt8), prim("b", P::UInt64)})});
  W w = cdr(0x0001);
  w.u8(1).raw({0, 0});
  RecordingSink sink;
  EXPECT_EQ(error_text(decode(s, w.b, sink)),
            "Decode error: unexpected EOF: needed 7 more bytes at offset 1");
}

TEST(CdrArrays, TypedArraysListsAndByteOrder) {
  const auto s = schema_of({msg({seq(prim("s", P::Int16)), seq(prim("e", P::Float64)),
                                 prim("after", P::UInt8), seq(prim("flags", P::Bool)),
                                 fixed(fixed(prim("m", P::Int32), 2), 2)})});
  for (bool le : {true, false}) {
    W w = cdr(le ? 0x0001 : 0x0000);
    w.u32(3).put<std::int16_t>(1).put<std::int16_t>(-2).put<std::int16_t>(3);
    w.u32(0);   // empty float64 sequence: no alignment to 8 follows
    w.u8(9);    // so this byte stands right after the count
    w.u32(2).u8(1).u8(0);
    w.i32(1).i32(2).i32(3).i32(4);
    RecordingSink sink;
    ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
    const std::string kind = le ? "arr" : "owned";
    EXPECT_EQ(sink.values_only(),
              (Lines{kind + "  s i16 = 0100feff0300", kind + "  e f64 = ", "num after after = u9",
                     "[ flags 2", "num   = true", "num   = false", "]", "[ m 2",
                     kind + "   i32 = 0100000002000000", kind + "   i32 = 0300000004000000", "]"}))
        << le;
  }
  // Charges around one typed array and one list.
  const auto s2 = schema_of({msg({seq(prim("xy", P::UInt8)), seq(prim("b", P::Bool))})});
  W w = cdr(0x0001);
  w.u32(1).u8(7).align(4).u32(0);
  RecordingSink sink;
  ASSERT_TRUE(decode(s2, w.b, sink).ok());
  EXPECT_EQ(sink.log, (Lines{"visits 1", "visits 2", "numarr 1 1 2", "visits 1", "arr  xy u8 = 07",
                             "poll", "container 0", "visits 0", "[ b 0", "]", "poll", "poll"}));
}

sc::FieldDef enum_field(std::string name) {
  sc::FieldDef f = prim(std::move(name), P::UInt32);
  f.is_enum = true;
  return f;
}

// XCDR2 puts a DHEADER before every sequence and array whose elements are
// not primitive; a run of fixed dimensions is one array.
TEST(CdrArrays, Xcdr2CollectionsOfNonPrimitivesAreDelimited) {
  const auto point = msg({prim("x", P::Int16)});
  // Writes a DHEADER, then what `body` writes, then `spare` bytes the
  // decoder must pass over.
  const auto delimited = [](W& w, auto&& body, int spare = 0) {
    W b;
    b.le = w.le;
    b.max_align = 4;
    body(b);
    for (int i = 0; i < spare; ++i) b.u8(0xEE);
    w.u32(static_cast<std::uint32_t>(b.b.size())).raw(b.b);
  };
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::function<void(W&)> write;
    std::string want;
  } cases[] = {
      {"sequence of structs", seq(nested("v", 1)),
       [&](W& w) { delimited(w, [](W& b) { b.u32(2).u16(3).u16(4); }, 2); }, "[{\"x\":3},{\"x\":4}]"},
      {"sequence of strings", seq(prim("v", P::String)),
       [&](W& w) { delimited(w, [](W& b) { b.u32(2).str("ab").str("c"); }, 3); }, R"(["ab","c"])"},
      {"array of structs", fixed(nested("v", 1), 2),
       [&](W& w) { delimited(w, [](W& b) { b.u16(5).u16(6); }); }, "[{\"x\":5},{\"x\":6}]"},
      {"2 x 1 array of sequences: one header", fixed(fixed(seq(prim("v", P::Int16)), 1), 2),
       [&](W& w) { delimited(w, [](W& b) { b.u32(1).u16(1).u32(1).u16(2); }); }, "[[[1]],[[2]]]"},
      {"sequence of arrays of structs", seq(fixed(nested("v", 1), 2)),
       [&](W& w) {
         delimited(w, [&](W& b) {
           b.u32(1);
           delimited(b, [](W& c) { c.u16(7).u16(8); });
         });
       },
       "[[{\"x\":7},{\"x\":8}]]"},
      {"sequence of arrays of strings", seq(fixed(prim("v", P::String), 2)),
       [&](W& w) {
         delimited(w, [&](W& b) {
           b.u32(1);
           delimited(b, [](W& c) { c.str("p").str("q"); });
         });
       },
       R"([["p","q"]])"},
      {"sequence of sequences: outer header only", seq(seq(prim("v", P::Int16))),
       [&](W& w) { delimited(w, [](W& b) { b.u32(2).u32(1).u16(9).u32(0); }); }, "[[9],[]]"},
      {"sequence of 2 x 1 int16 arrays", seq(fixed(fixed(prim("v", P::Int16), 1), 2)),
       [&](W& w) { delimited(w, [](W& b) { b.u32(1).u16(1).u16(2); }); }, "[[[1],[2]]]"},
      {"sequence of times", seq(time_field("v")),
       [&](W& w) { delimited(w, [](W& b) { b.u32(1).u32(6).u32(7); }); },
       R"([{"nsec":7,"sec":6}])"},
      {"sequence of enums", seq(enum_field("v")),
       [&](W& w) { delimited(w, [](W& b) { b.u32(2).u32(1).u32(0); }); }, "[1,0]"},
      {"primitives: no header", seq(prim("v", P::Float64)),
       [](W& w) { w.u32(1).f64(1.5); }, "[1.5]"},
      {"2 x 2 int16 array: no header", fixed(fixed(prim("v", P::Int16), 2), 2),
       [](W& w) { w.u16(1).u16(2).u16(3).u16(4); }, "[[1,2],[3,4]]"},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({prim("a", P::UInt8), c.field, prim("z", P::UInt8)}), point});
    for (std::uint16_t id : {0x0006, 0x0007}) {
      W w = cdr(id);
      w.u8(1);
      c.write(w);
      w.u8(2);
      RecordingSink whole;
      ASSERT_TRUE(decode(s, w.b, whole).ok()) << c.what << ": " << error_text(decode(s, w.b, whole));
      EXPECT_EQ(whole.root["v"].dump(), c.want) << c.what;
      EXPECT_EQ(whole.root["z"], 2) << c.what;
      RecordingSink skipping;
      skipping.selection = std::set<std::string>{"z"};
      ASSERT_TRUE(decode(s, w.b, skipping).ok()) << c.what;
      EXPECT_EQ(skipping.values_only(), (Lines{"num z z = u2"})) << c.what;
    }
  }
}

TEST(CdrHostileInput, ShortOrLyingCollectionHeaders) {
  const auto point = msg({prim("x", P::Int16)});
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::vector<std::uint8_t> body;  // after the header
    std::string want;
  } cases[] = {
      {"body shorter than its elements", seq(nested("v", 1)), {4, 0, 0, 0, 2, 0, 0, 0, 1, 0},
       "Decode error: array of 2 elements needs at least 4 bytes, 0 remaining"},
      {"struct cut by the body's end", seq(nested("v", 1)), {5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0},
       "Decode error: array of 1 elements needs at least 2 bytes, 1 remaining"},
      {"string past the body's end", seq(prim("v", P::String)),
       {8, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0},
       "Decode error: unexpected EOF: needed 4 more bytes at offset 8"},
      {"header beyond the payload", fixed(nested("v", 1), 1), {9, 0, 0, 0, 1, 0},
       "Decode error: unexpected EOF: needed 9 more bytes at offset 4"},
      {"truncated header", fixed(prim("v", P::String), 1), {9, 0},
       "Decode error: unexpected EOF: needed 4 more bytes at offset 0"},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({c.field, prim("z", P::UInt8)}), point});
    W w = cdr(0x0007);
    w.raw(c.body);
    for (bool tree : {true, false}) {
      RecordingSink sink;
      sink.tree = tree;
      sink.log_charges = false;
      EXPECT_EQ(error_text(decode(s, w.b, sink)), c.want) << c.what << " tree " << tree;
    }
  }
}

TEST(CdrSelection, UnselectedFieldsChargeVisitsButDeliverNothing) {
  // root: Inner a; uint32[] b; uint8 c. Inner: string[] names, uint8 k.
  const auto s = schema_of({msg({nested("a", 1), seq(prim("b", P::UInt32)), prim("c", P::UInt8)}),
                            msg({seq(prim("names", P::String)), prim("k", P::UInt8)})});
  W w = cdr(0x0001);
  w.u32(2).str("x").str("yz").u8(4);
  w.u32(2).u32(10).u32(11).u8(3);
  RecordingSink sink;
  sink.selection = std::set<std::string>{"c"};
  ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
  EXPECT_EQ(sink.log,
            (Lines{"visits 1", "visits 3", "select a no", "visits 2", "visits 2", "poll", "poll",
                   "poll", "poll", "poll", "select b no", "visits 1", "poll", "select c yes",
                   "num c c = u3", "poll", "poll"}));
}

TEST(CdrSelection, SkippedArraysPassOverEveryElementTheirDimensionsHold) {
  // A typedef of an array type may leave array_count at its target's (3)
  // while the dimensions say 2 x 3.
  auto typedef_of_array = fixed(fixed(prim("m", P::Int32), 3), 2);
  typedef_of_array.array_count = 3;
  W six = cdr(0x0001);
  for (int i = 1; i <= 6; ++i) six.i32(i);
  six.u8(9);
  W fixed_of_seqs = cdr(0x0001);
  fixed_of_seqs.u32(2).i32(1).i32(2).u32(1).i32(3).u8(9);
  W seq_of_fixed = cdr(0x0001);
  seq_of_fixed.u32(2);
  for (int i = 1; i <= 6; ++i) seq_of_fixed.i32(i);
  seq_of_fixed.u8(9);
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::vector<std::uint8_t> payload;
  } cases[] = {
      {"fixed 2 x 3", typedef_of_array, six.b},
      {"fixed 2 of sequences", fixed(seq(prim("m", P::Int32)), 2), fixed_of_seqs.b},
      {"sequence of fixed 3", seq(fixed(prim("m", P::Int32), 3)), seq_of_fixed.b},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({c.field, prim("after", P::UInt8)})});
    RecordingSink selected;
    selected.selection = std::set<std::string>{"after"};
    ASSERT_TRUE(decode(s, c.payload, selected).ok()) << c.what;
    EXPECT_EQ(selected.values_only(), (Lines{"num after after = u9"})) << c.what;
    RecordingSink whole;
    ASSERT_TRUE(decode(s, c.payload, whole).ok()) << c.what;
    EXPECT_EQ(whole.root["after"], 9) << c.what;
  }
}

TEST(CdrHeader, DelimitedRootReadsItsBodyWithItsOwnAlignment) {
  // The root's declared extensibility does not matter; the uint64 sits at
  // offset 4 of the DHEADER body (offset 8 after the header), and bytes
  // after the body are ignored.
  const auto s = schema_of({msg({prim("a", P::UInt8), prim("b", P::UInt64)})});
  for (std::uint16_t id : {0x0008, 0x0009}) {
    W body;
    body.max_align = 4;
    body.le = (id & 1) != 0;
    body.u8(1).u64(99);
    W w = cdr(id);
    w.u32(static_cast<std::uint32_t>(body.b.size())).raw(body.b).raw({0xEE, 0xEE, 0xEE, 0xEE});
    RecordingSink sink;
    ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
    EXPECT_EQ(sink.values_only(), (Lines{"num a a = u1", "num b b = u99"})) << id;
  }
}

TEST(CdrStructs, EmptyRos2MessagesTakeTheirPlaceholderByte) {
  // Empty e; int32 x; Empty[] es; uint8 z, with Empty {} as a ROS 2
  // message definition reads it (appendable).
  const auto s = schema_of({msg({nested("e", 1), prim("x", P::Int32), seq(nested("es", 1)),
                                 prim("z", P::UInt8)}),
                            msg({}, Ext::Appendable)});
  const CdrWire ros2(dravon::decode::wire::cdr::CdrOptions{.empty_struct_takes_byte = true});
  W x1 = cdr(0x0001);
  x1.u8(0).i32(7).u32(2).u8(0).u8(0).u8(5);
  // In XCDR2 each empty message is a DHEADER whose body holds the byte.
  W x2 = cdr(0x0007);
  x2.u32(1).u8(0).i32(7).u32(17).u32(2).u32(1).u8(0).u32(1).u8(0).u8(5);
  for (const auto* w : {&x1, &x2}) {
    RecordingSink whole;
    ASSERT_TRUE(ros2.decode_to_sink(s, dravon::decode::Bytes(w->b), whole).ok());
    EXPECT_EQ(whole.root.dump(), R"({"e":{},"es":[{},{}],"x":7,"z":5})");
    RecordingSink skipping;
    skipping.selection = std::set<std::string>{"z"};
    ASSERT_TRUE(ros2.decode_to_sink(s, dravon::decode::Bytes(w->b), skipping).ok());
    EXPECT_EQ(skipping.root.dump(), R"({"z":5})");
  }
  // A missing byte is missing data; IDL schemas declare the member themselves.
  RecordingSink cut;
  EXPECT_EQ(error_text(ros2.decode_to_sink(s, dravon::decode::Bytes(std::vector<std::uint8_t>{0, 1, 0, 0}), cut)),
            "Decode error: unexpected EOF: needed 1 more bytes at offset 0");
  W idl = cdr(0x0001);
  idl.i32(7).u32(2).u8(5);
  RecordingSink plain;
  ASSERT_TRUE(decode(s, idl.b, plain).ok());
  EXPECT_EQ(plain.root.dump(), R"({"e":{},"es":[{},{}],"x":7,"z":5})");
}

TEST(CdrFailures, NestedErrorLeavesStructOpenAndAbortStopsEverything) {
  const auto s = schema_of({msg({nested("a", 1)}), msg({prim("x", P::UInt8), prim("y", P::UInt32)})});
  W w = cdr(0x0001);
  w.u8(1).raw({0});
  RecordingSink sink;
  EXPECT_EQ(error_text(decode(s, w.b, sink)),
            "Decode error: unexpected EOF: needed 3 more bytes at offset 1");
  EXPECT_EQ(sink.values_only(), (Lines{"{ a", "num a.x x = u1"}));

  RecordingSink aborting;
  aborting.abort_at_charge = 0;
  auto r = decode(s, w.b, aborting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Aborted);
  EXPECT_EQ(r.error().abort().limit, 7u);
  EXPECT_TRUE(aborting.values_only().empty());
}

// ---- member encodings -------------------------------------------------------

TEST(CdrMutable, ParameterListsAndMemberIds) {
  const auto s = schema_of({msg({prim("a", P::UInt32), with_id(prim("b", P::UInt16), 5),
                                 prim("c", P::UInt8)})});
  // Final root, PL_CDR_LE header: read as a parameter list all the same.
  W w = cdr(0x0003);
  w.u16(5).u16(2).u16(7).align(4);    // b (id 5)
  w.u16(0x4000 | 6).u16(1).u8(8).align(4);  // c (id 6), flag bit ignored
  w.u16(99).u16(4).u32(0).align(4);   // unknown id: skipped
  w.u16(0).u16(4).u32(3);             // a (id 0)
  w.u16(0).u16(4).u32(4);             // a again: delivered twice
  w.u16(0x4000 | 0x3F02).u16(0);      // sentinel with a flag bit
  w.u16(0).u16(4).u32(1000);          // after the sentinel: ignored
  RecordingSink sink;
  ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
  EXPECT_EQ(sink.values_only(), (Lines{"num b b = u7", "num c c = u8", "num a a = u3", "num a a = u4"}));
  EXPECT_EQ(sink.log.front(), "visits 1");
  EXPECT_EQ(sink.log[1], "visits 5");

  // Without sentinel the list ends when fewer than 4 bytes remain.
  W w2 = cdr(0x0003);
  w2.u16(0).u16(4).u32(3).raw({1, 2});
  RecordingSink sink2;
  ASSERT_TRUE(decode(s, w2.b, sink2).ok());
  EXPECT_EQ(sink2.values_only(), (Lines{"num a a = u3"}));

  // Ids 10, 11, 12; an automatic id after u32::MAX overflows.
  const auto ids = schema_of({msg({with_id(prim("x", P::UInt8), 10), prim("y", P::UInt8),
                                   prim("z", P::UInt8)})});
  W w3 = cdr(0x0003);
  w3.u16(12).u16(1).u8(3).align(4).u16(11).u16(1).u8(2).align(4).u16(10).u16(1).u8(1);
  RecordingSink sink3;
  ASSERT_TRUE(decode(ids, w3.b, sink3).ok());
  EXPECT_EQ(sink3.values_only(), (Lines{"num z z = u3", "num y y = u2", "num x x = u1"}));
  const auto overflow = schema_of({msg({with_id(prim("x", P::UInt8), 0xFFFFFFFFu), prim("y", P::UInt8)})});
  RecordingSink sink4;
  EXPECT_EQ(error_text(decode(overflow, {0, 3, 0, 0}, sink4)),
            "Decode error: auto member id for field y overflows u32 (previous @id is u32::MAX)");
}

TEST(CdrMutable, MemberIdTables) {
  using dravon::decode::wire::cdr::MemberIdTable;
  struct Case {
    sc::MessageDef m;
    std::vector<std::pair<std::uint32_t, int>> lookups;  // id, field index or -1
  } cases[] = {
      // Dense ids, one shared by two fields: the first declared wins.
      {msg({prim("a", P::UInt8), with_id(prim("b", P::UInt8), 0), prim("c", P::UInt8)}),
       {{0, 0}, {1, 2}, {2, -1}, {1000, -1}}},
      // Sparse ids, found by search.
      {msg({with_id(prim("a", P::UInt8), 4000000000u), prim("b", P::UInt8), with_id(prim("c", P::UInt8), 7),
            with_id(prim("d", P::UInt8), 4000000000u)}),
       {{4000000000u, 0}, {4000000001u, 1}, {7, 2}, {8, -1}, {0, -1}}},
      {msg({}), {{0, -1}}},
  };
  for (const auto& c : cases) {
    const MemberIdTable t = MemberIdTable::build(c.m);
    EXPECT_FALSE(t.overflow_field);
    for (const auto& [id, want] : c.lookups)
      EXPECT_EQ(t.find(id) ? static_cast<int>(*t.find(id)) : -1, want) << id;
  }
  const auto over = MemberIdTable::build(
      msg({prim("a", P::UInt8), with_id(prim("b", P::UInt8), 0xFFFFFFFFu), prim("c", P::UInt8)}));
  EXPECT_EQ(over.overflow_field, std::optional<std::size_t>(2));
}

TEST(CdrMutable, EmheaderLengthCodes) {
  // Mutable root through a PL_CDR2_LE header: DHEADER, then EMHEADERs.
  const auto s = schema_of({msg({prim("a", P::UInt8), prim("b", P::UInt16), prim("c", P::UInt32),
                                 prim("d", P::UInt64), prim("e", P::UInt32),
                                 prim("f", P::String), seq(prim("g", P::Int32)),
                                 seq(prim("h", P::Float64))},
                                Ext::Mutable)});
  W m;  // members, aligned from the body's start
  m.u32((0u << 28) | 0).u8(1).align(4);
  m.u32((1u << 28) | 1).u16(2).align(4);
  m.u32((2u << 28) | 2).u32(3);
  m.u32((3u << 28) | 3).u32(0).u32(4);  // 8 bytes; unaligned uint64 inside its own reader
  m.u32((4u << 28) | 4).u32(4).u32(5);
  m.u32((5u << 28) | 5).u32(3).raw({'h', 'i', 0}).align(4);
  m.u32((6u << 28) | 6).u32(2).i32(-1).i32(7);
  m.u32((7u << 28) | 7).u32(2).put(1.5, false).put(-2.0, false);
  W w = cdr(0x000B);
  w.u32(static_cast<std::uint32_t>(m.b.size())).raw(m.b);
  RecordingSink sink;
  ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
  EXPECT_EQ(sink.values_only(),
            (Lines{"num a a = u1", "num b b = u2", "num c c = u3", "num d d = u17179869184",
                   "num e e = u5", "str f f = \"hi\"", "arr  g i32 = ffffffff07000000",
                   "arr  h f64 = 000000000000f83f00000000000000c0"}));
}

TEST(CdrMutable, MemberFailuresStrictAndLenient) {
  // root (mutable): uint32 a (id 0), Inner b (id 1), uint8 c (id 2);
  // Inner (final): uint8 x, uint32 y.
  const auto s = schema_of({msg({prim("a", P::UInt32), nested("b", 1), prim("c", P::UInt8)},
                                Ext::Mutable),
                            msg({prim("x", P::UInt8), prim("y", P::UInt32)})});
  W m;
  m.u32((4u << 28) | 0).u32(2).raw({1, 2}).align(4);        // a: 2 bytes for an int32
  m.u32((4u << 28) | 1).u32(2).raw({9, 0}).align(4);        // b: y is cut off
  m.u32((0u << 28) | 2).u8(7).align(4);                    // c
  W w = cdr(0x000B);
  w.u32(static_cast<std::uint32_t>(m.b.size())).raw(m.b);

  RecordingSink strict;
  EXPECT_EQ(error_text(decode(s, w.b, strict)),
            "Decode error: mutable member 'a' (id 0): unexpected EOF: needed 4 more bytes at offset 0");

  LogCapture logs(dravon::log::Level::Debug);
  RecordingSink lenient;
  lenient.strict = false;
  ASSERT_TRUE(decode(s, w.b, lenient).ok());
  // The half-read struct is closed before its sibling arrives.
  EXPECT_EQ(lenient.values_only(), (Lines{"{ b", "num b.x x = u9", "}", "num c c = u7"}));
  EXPECT_EQ(lenient.open_brackets(), 0);
  EXPECT_EQ(lenient.root.dump(), R"({"b":{"x":9},"c":7})");
  ASSERT_EQ(logs.records.size(), 2u);
  EXPECT_EQ(logs.records[0],
            "dravon::decode::wire::cdr: skipping member id=0: Decode error: unexpected EOF: "
            "needed 4 more bytes at offset 0");
}

TEST(CdrMutable, WstringMemberIsBytesAndHashedIdsAreRefused) {
  auto m = msg({prim("w", P::WString)}, Ext::Mutable);
  const auto s = schema_of({m});
  W w = cdr(0x0003);
  w.u16(0).u16(4).raw({'a', 0, 'b', 0});
  RecordingSink sink;
  ASSERT_TRUE(decode(s, w.b, sink).ok());
  EXPECT_EQ(sink.values_only(), (Lines{"bytes w w = 61006200"}));

  m.hashed_member_ids = true;
  const auto hashed = schema_of({m});
  RecordingSink sink2;
  EXPECT_EQ(error_text(decode(hashed, w.b, sink2)),
            "unsupported field, message not decodable: @autoid(HASH)");
}

TEST(CdrOptional, FlagsAndParameterHeaders) {
  const auto s = schema_of({msg({optional(prim("a", P::UInt16)), optional(prim("b", P::UInt16)),
                                 prim("c", P::UInt8)})});
  W x2 = cdr(0x0007);
  x2.u8(2).u16(5).u8(0).u8(1);
  RecordingSink sink;
  ASSERT_TRUE(decode(s, x2.b, sink).ok()) << error_text(decode(s, x2.b, sink));
  EXPECT_EQ(sink.values_only(), (Lines{"num a a = u5", "num c c = u1"}));

  W x1 = cdr(0x0001);
  x1.u16(77).u16(0);                                     // absent, whatever the id
  x1.u16(0x3F01).u16(0).u32(1).u32(2).u16(6);            // extended header, present
  x1.u8(4);
  RecordingSink sink1;
  ASSERT_TRUE(decode(s, x1.b, sink1).ok()) << error_text(decode(s, x1.b, sink1));
  EXPECT_EQ(sink1.values_only(), (Lines{"num b b = u6", "num c c = u4"}));
}

TEST(CdrUnion, CasesDefaultsAndSkips) {
  // root: U u; uint8 after. U: int32 $discriminator; uint8 small (case 1); uint32 big (case 2).
  auto u = msg({prim("$discriminator", P::Int32), prim("small", P::UInt8), prim("big", P::UInt32)});
  u.is_union = true;
  u.union_info = sc::UnionInfo{std::nullopt, {{1, 1}, {2, 2}}};
  auto with_default = u;
  with_default.union_info->default_member = 1;
  const auto root = msg({nested("u", 1), prim("after", P::UInt8)});
  struct Case {
    sc::MessageDef un;
    std::int32_t disc;
    Lines want;
  } cases[] = {
      {u, 2, {"{ u", "num  $discriminator = i2", "num u.big big = u300", "}", "num after after = u1"}},
      {u, 7, {"{ u", "num  $discriminator = i7", "}", "num after after = u44"}},
      {with_default, 7, {"{ u", "num  $discriminator = i7", "num u.small small = u44", "}", "num after after = u1"}},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({root, c.un});
    W w = cdr(0x0001);
    w.i32(c.disc).u32(300).u8(1);
    if (c.disc == 7) {
      w = cdr(0x0001);
      w.i32(7).u8(44).u8(1);
    }
    RecordingSink sink;
    ASSERT_TRUE(decode(s, w.b, sink).ok()) << error_text(decode(s, w.b, sink));
    EXPECT_EQ(sink.values_only(), c.want);
  }
  // An unselected union is read through and its siblings stay in place; one
  // with a float discriminator cannot be, which is logged.
  auto float_union = u;
  float_union.fields[0] = prim("$discriminator", P::Float32);
  LogCapture logs(dravon::log::Level::Warn);
  for (bool floaty : {false, true}) {
    const auto s = schema_of({root, floaty ? float_union : u});
    W w = cdr(0x0001);
    w.i32(2).u32(300).u8(1);
    RecordingSink sink;
    sink.selection = std::set<std::string>{"after"};
    ASSERT_TRUE(decode(s, w.b, sink).ok());
    EXPECT_EQ(sink.values_only(), (Lines{floaty ? "num after after = u2" : "num after after = u1"}));
  }
  EXPECT_EQ(logs.records, (Lines{"dravon::decode::wire::cdr: IDL: cannot skip positional union "
                                 "for statistics; sibling fields may misalign"}));
}

// Under a selection a union delivers its discriminator wherever a path
// reaches into it, and its case only when that case is asked for; what it
// does not deliver is still read through, so its siblings stay in place.
TEST(CdrUnion, SelectionTakesTheDiscriminatorAndTheCasesAskedFor) {
  // root: U u; uint8 after. U: int32 $discriminator; uint8 small (case 1);
  // uint32 big (case 2), read by position or by member id (0, 1, 2).
  auto positional = msg({prim("$discriminator", P::Int32), prim("small", P::UInt8), prim("big", P::UInt32)});
  positional.is_union = true;
  positional.union_info = sc::UnionInfo{std::nullopt, {{1, 1}, {2, 2}}};
  auto by_id = positional;
  by_id.extensibility = Ext::Mutable;
  const auto root = msg({nested("u", 1), prim("after", P::UInt8)});
  // Case big, 300, then after, 1.
  W final1 = cdr(0x0001);
  final1.i32(2).u32(300).u8(1);
  W final2 = cdr(0x0007);
  final2.i32(2).u32(300).u8(1);
  W mutable1 = cdr(0x0001);
  mutable1.u16(0).u16(4).i32(2).u16(2).u16(4).u32(300).u16(0x3F02).u16(0).u8(1);
  W mutable2 = cdr(0x0007);
  mutable2.u32(16).u32(0x20000000).i32(2).u32(0x20000002).u32(300).u8(1);
  const struct {
    const char* what;
    const sc::MessageDef& u;
    const W& payload;
  } payloads[] = {{"final xcdr1", positional, final1},
                  {"final xcdr2", positional, final2},
                  {"mutable xcdr1", by_id, mutable1},
                  {"mutable xcdr2", by_id, mutable2}};
  const struct {
    std::set<std::string> selection;
    const char* want;
  } cases[] = {
      {{"u.$discriminator"}, R"({"u":{"$discriminator":2}})"},
      {{"u.small", "after"}, R"({"after":1,"u":{"$discriminator":2}})"},
      {{"u.big"}, R"({"u":{"$discriminator":2,"big":300}})"},
      {{"u.small", "u.big"}, R"({"u":{"$discriminator":2,"big":300}})"},
      {{"u"}, R"({"u":{"$discriminator":2,"big":300}})"},
      {{"after"}, R"({"after":1})"},
  };
  for (const auto& p : payloads) {
    const auto s = schema_of({root, p.u});
    for (const auto& c : cases) {
      RecordingSink sink;
      sink.selection = c.selection;
      ASSERT_TRUE(decode(s, p.payload.b, sink).ok()) << p.what << error_text(decode(s, p.payload.b, sink));
      EXPECT_EQ(sink.root.dump(), c.want) << p.what << " " << *c.selection.begin();
    }
  }
}

// A union that is the root holds its discriminator and one case, as one
// below the root does, with the root's own members for brackets: read by
// position under a plain or delimited header, by member id under a
// parameter-list one; under a selection its discriminator always comes.
TEST(CdrUnion, RootUnionReadsItsDiscriminatorAndOneCase) {
  // U: int32 $discriminator; uint8 small (case 1); int64 big (case 2, default).
  auto positional = msg({prim("$discriminator", P::Int32), prim("small", P::UInt8), prim("big", P::Int64)});
  positional.is_union = true;
  positional.union_info = sc::UnionInfo{2, {{1, 1}, {2, 2}}};
  auto appendable = positional;
  appendable.extensibility = Ext::Appendable;
  auto by_id = positional;
  by_id.extensibility = Ext::Mutable;
  // Case big (2 by its label, 9 by default), -300; then bytes no member holds.
  const auto body = [](W w, std::int32_t disc) {
    w.i32(disc).put(std::int64_t{-300}).u8(1);
    return w;
  };
  W delimited = cdr(0x0009);
  delimited.u32(12).i32(9).put(std::int64_t{-300});
  W parameters1 = cdr(0x0003);
  // The member's own bytes start its alignment again.
  parameters1.u16(0).u16(4).i32(2).u16(2).u16(8).put(std::int64_t{-300}, false).u16(0x3F02).u16(0);
  W parameters2 = cdr(0x000B);
  parameters2.u32(20).u32(0x20000000).i32(2).u32(0x30000002).put(std::int64_t{-300});
  const struct {
    const char* what;
    const sc::MessageDef& u;
    W payload;
    std::int32_t disc;
  } payloads[] = {{"final xcdr1", positional, body(cdr(0x0001), 2), 2},
                  {"final xcdr1 big-endian", positional, body(cdr(0x0000), 9), 9},
                  {"final xcdr2", positional, body(cdr(0x0007), 2), 2},
                  {"appendable xcdr1", appendable, body(cdr(0x0001), 9), 9},
                  {"appendable xcdr2", appendable, delimited, 9},
                  {"mutable xcdr1", by_id, parameters1, 2},
                  {"mutable xcdr2", by_id, parameters2, 2}};
  const struct {
    std::optional<std::set<std::string>> selection;
    bool big;
  } cases[] = {{std::nullopt, true}, {{{"big"}}, true},  {{{"small"}}, false},
               {{{"$discriminator"}}, false}, {{{"small", "big"}}, true}};
  for (const auto& p : payloads) {
    const auto s = schema_of({p.u});
    for (const auto& c : cases) {
      RecordingSink sink;
      sink.selection = c.selection;
      ASSERT_TRUE(decode(s, p.payload.b, sink).ok()) << p.what << error_text(decode(s, p.payload.b, sink));
      const std::string disc = std::to_string(p.disc);
      EXPECT_EQ(sink.root.dump(), c.big ? R"({"$discriminator":)" + disc + R"(,"big":-300})"
                                        : R"({"$discriminator":)" + disc + "}")
          << p.what;
    }
  }
  // A discriminator that selects no case leaves the union at it; one without
  // a case table cannot be read by position.
  auto no_default = positional;
  no_default.union_info->default_member.reset();
  auto caseless = by_id;
  caseless.union_info.reset();
  W seven = cdr(0x0001);
  seven.i32(7).u8(44);
  RecordingSink sink;
  ASSERT_TRUE(decode(schema_of({no_default}), seven.b, sink).ok());
  EXPECT_EQ(sink.root.dump(), R"({"$discriminator":7})");
  EXPECT_EQ(error_text(decode(schema_of({caseless}), seven.b, sink)),
            "Decode error: root union read by position has no case label its discriminator can hold and no "
            "default");
}

// ---- input that must not hurt ------------------------------------------------

TEST(CdrHostileInput, DeepSelfReferenceIsRefusedWithoutOverflow) {
  // Node: Node[] children. Each level holds one child: count 1, count 1, ...
  const auto s = schema_of({msg({seq(nested("children", 0))})});
  W w = cdr(0x0001);
  for (int i = 0; i < 100000; ++i) w.u32(1);
  w.u32(0);
  RecordingSink sink;
  sink.log_charges = false;
  EXPECT_EQ(error_text(decode(s, w.b, sink)), "Decode error: nesting deeper than 256 levels");
  // Within the bound it decodes.
  W ok = cdr(0x0001);
  for (int i = 0; i < 50; ++i) ok.u32(1);
  ok.u32(0);
  RecordingSink sink2;
  EXPECT_TRUE(decode(s, ok.b, sink2).ok());
}

// The body of an S whose one member t (id 0, length code 7) holds a T whose
// S holds the next level: S (mutable) { T t }; T { uint32 x, y; S s }. The
// NEXTINT is read again as T's x.
std::vector<std::uint8_t> nested_code7_body(std::uint32_t depth) {
  if (depth == 0) return {};
  const auto inner = nested_code7_body(depth - 1);
  W rest;
  rest.max_align = 4;
  rest.u32(depth).u32(static_cast<std::uint32_t>(inner.size())).raw(inner);
  while (rest.b.size() % 8) rest.b.push_back(0);
  W e;
  e.u32(7u << 28).u32(static_cast<std::uint32_t>(rest.b.size() / 8)).raw(rest.b);
  return e.b;
}

TEST(CdrMutable, LengthCode7MembersAreReadInPlace) {
  // NEXTINT counts the 8-byte elements after it, which follow it directly.
  const auto two = schema_of({msg({seq(prim("a", P::Float64)), seq(prim("b", P::UInt64))},
                                  Ext::Mutable)});
  W m;
  m.u32((7u << 28) | 0).u32(1).put(0.5, false);
  m.u32((7u << 28) | 1).u32(2).put<std::uint64_t>(1, false).put<std::uint64_t>(2, false);
  W ok = cdr(0x000B);
  ok.u32(static_cast<std::uint32_t>(m.b.size())).raw(m.b);
  RecordingSink sink;
  ASSERT_TRUE(decode(two, ok.b, sink).ok()) << error_text(decode(two, ok.b, sink));
  EXPECT_EQ(sink.root.dump(), R"({"a":[0.5],"b":[1,2]})");

  // Members nested in such members are views of the payload as well.
  const auto s = schema_of({msg({nested("t", 1)}, Ext::Mutable),
                            msg({prim("x", P::UInt32), prim("y", P::UInt32), nested("s", 0)})});
  const auto body = nested_code7_body(3);
  W w = cdr(0x000B);
  w.u32(static_cast<std::uint32_t>(body.size())).raw(body);
  RecordingSink nested;
  ASSERT_TRUE(decode(s, w.b, nested).ok()) << error_text(decode(s, w.b, nested));
  EXPECT_EQ(nested.root["t"]["y"], 3);
  EXPECT_EQ(nested.root["t"]["s"]["t"]["y"], 2);
  EXPECT_EQ(nested.root["t"]["s"]["t"]["s"]["t"]["y"], 1);
  EXPECT_EQ(nested.root["t"]["s"]["t"]["s"]["t"]["s"].dump(), "{}");
}

TEST(CdrHostileInput, CountsAreCheckedAgainstTheBytesTheyNeed) {
  const auto empty = msg({});
  struct Case {
    sc::MessageSchema s;
    std::vector<std::uint8_t> payload;
    std::string want;
  } cases[] = {
      // Empty structs take no bytes: a huge count in an 8-byte payload.
      {schema_of({msg({seq(nested("e", 1))}), empty}), {0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       "Decode error: array of 4294967295 elements that take no bytes exceeds the limit of "
       "1048576 such elements per message"},
      // Strings need 4 bytes each, checked before the list opens.
      {schema_of({msg({seq(prim("s", P::String))})}), {0, 1, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0},
       "Decode error: array of 1073741824 elements needs at least 4294967296 bytes, 4 remaining"},
      // Typed arrays check their bytes before taking them.
      {schema_of({msg({seq(prim("d", P::Float64))})}), {0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       "Decode error: unexpected EOF: needed 34359738360 more bytes at offset 8"},
      // A skipped array of empty structs is bounded as well.
      {schema_of({msg({fixed(nested("e", 1), 4000000000u)}), empty}), {0, 1, 0, 0},
       "Decode error: array of 4000000000 elements that take no bytes exceeds the limit of "
       "1048576 such elements per message"},
      // A fixed numeric array whose byte count does not fit 64 bits.
      {schema_of({msg({fixed(prim("v", P::Int32), 1ull << 62)})}), {0, 1, 0, 0, 1, 2, 3, 4},
       "Decode error: numeric array size overflow"},
  };
  for (auto& c : cases) {
    for (bool tree : {true, false}) {
      RecordingSink sink;
      sink.tree = tree;
      sink.log_charges = false;
      EXPECT_EQ(error_text(decode(c.s, c.payload, sink)), c.want) << tree;
      EXPECT_EQ(sink.values_only().size(), 0u);
    }
  }
  // Structs that take no bytes, nested two to a level, are bounded as well
  // (here unselected, so that only the skipping sink sees them); a few
  // levels of them are fine.
  RecordingSink wide;
  wide.selection = std::set<std::string>{"x"};
  wide.log_charges = false;
  EXPECT_EQ(error_text(decode(doubling_empty_schema(24), {0, 1, 0, 0, 7}, wide)),
            "Decode error: structs that take no bytes exceed the limit of 1048576 such values "
            "per message");
  RecordingSink few;
  ASSERT_TRUE(decode(doubling_empty_schema(2), {0, 1, 0, 0, 7}, few).ok());
  EXPECT_EQ(few.root.dump(), R"({"w":{"a":{"a":{},"b":{}},"b":{"a":{},"b":{}}},"x":7})");
  // A modest count of empty structs is fine.
  const auto s = schema_of({msg({seq(nested("e", 1))}), empty});
  RecordingSink sink;
  ASSERT_TRUE(decode(s, {0, 1, 0, 0, 3, 0, 0, 0}, sink).ok());
  EXPECT_EQ(sink.root.dump(), R"({"e":[{},{},{}]})");
}

TEST(CdrHostileInput, EachValueThatTakesNoBytesCountsOnceAgainstTheBound) {
  // Messages: 1 Empty {}; 2 Outer { Empty in }; 3 a mutable union whose
  // parameter list may be empty in XCDR1.
  auto un = msg({prim("$discriminator", P::Int32), prim("a", P::Int32)}, Ext::Mutable);
  un.is_union = true;
  un.union_info = sc::UnionInfo{std::nullopt, {{1, 1}}};
  constexpr std::uint32_t kLimit = 1u << 20;
  struct Case {
    const char* what;
    sc::FieldDef field;
    std::uint32_t count;  // written for a sequence
    bool xcdr1_only;
    std::uint64_t structs;  // delivered to a tree-building sink
    std::string want;
    std::string want_skip;  // when it differs from `want`
  } cases[] = {
      {"sequence", seq(nested("e", 1)), kLimit, false, kLimit, "ok", ""},
      {"sequence", seq(nested("e", 1)), kLimit + 1, false, 0, too_many_free(kLimit + 1), ""},
      {"fixed", fixed(nested("e", 1), kLimit), 0, false, kLimit, "ok", ""},
      {"fixed", fixed(nested("e", 1), kLimit + 1), 0, false, 0, too_many_free(kLimit + 1), ""},
      // The inner lists hold the structs; only the structs count.
      {"fixed 2d", fixed(fixed(nested("e", 1), 1024), 1024), 0, false, kLimit, "ok", ""},
      {"fixed 2d", fixed(fixed(nested("e", 1), 1025), 1024), 0, false, kLimit - 1,
       too_many_free(1025), too_many_free(1025 * 1024)},
      // Each element is two empty structs.
      {"nested", seq(nested("o", 2)), kLimit / 2, false, kLimit, "ok", ""},
      {"nested", seq(nested("o", 2)), kLimit / 2 + 1, false, kLimit + 1, too_many_free_structs, ""},
      {"union", seq(nested("u", 3)), kLimit, true, kLimit, "ok", ""},
      {"union", seq(nested("u", 3)), kLimit + 1, true, 0, too_many_free(kLimit + 1), ""},
  };
  for (const auto& c : cases) {
    const auto s = schema_of({msg({c.field}), msg({}), msg({nested("in", 1)}), un});
    for (std::uint16_t id : {0x0001, 0x0007}) {
      if (c.xcdr1_only && id != 0x0001) continue;
      W w = cdr(id);
      // XCDR2 delimits arrays of structs: an empty body for fixed ones.
      const bool is_seq = !c.field.dims[0].is_fixed();
      if (id == 0x0007) w.u32(is_seq ? 4 : 0);
      if (is_seq) w.u32(c.count);
      for (bool tree : {true, false}) {
        StructCountingSink sink;
        sink.tree = tree;
        const std::string want = !tree && !c.want_skip.empty() ? c.want_skip : c.want;
        EXPECT_EQ(error_text(decode(s, w.b, sink)), want)
            << c.what << " " << c.count << " id " << id << " tree " << tree;
        if (tree) {
          EXPECT_EQ(sink.structs, c.structs) << c.what << " " << c.count << " id " << id;
        }
      }
    }
  }
}

}  // namespace
