/*
 * Runs MsgpackCodec::decode_to_sink over hand-built MessagePack payloads and compares the
 * RecordingSink log with expected text, under the same schema-driven typed-array rules as the JSON
 * decoder. The tests cover how keys of each kind are read, repeated keys, scalar and string kinds,
 * and typed and untyped arrays. They also cover charges that line up with the JSON walk, aborts at
 * each charge, when paths are reported, malformed and too deep payloads, and text::is_valid_utf8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravon/decode/msgpack.hpp"
#include "dravon/decode/msgpack_value.hpp"
#include "dravon/text/utf8.hpp"
#include "dravon/decode/schema/json_schema.hpp"
#include "codec/codec_test_util.hpp"
#include "wire/recording_sink.hpp"

using namespace dravon;
using namespace dravon::decode;
using wire_test::RecordingSink;
using codec_test::as_bytes;
using codec_test::joined;

namespace {

MsgpackCodec codec_for(std::string_view schema_text) { return codec_test::codec_for<MsgpackCodec>(schema_text); }

// Narrows each int to one byte, so payloads can be written as plain lists of byte values.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// f and i are number and integer arrays for the typed-array path; o nests an integer array x.
const char* kSchema = R"({"properties": {
  "f": {"type": "array", "items": {"type": "number"}},
  "i": {"type": "array", "items": {"type": "integer"}},
  "o": {"type": "object", "properties": {"x": {"type": "array", "items": {"type": "integer"}}}}
}})";

}  // namespace

TEST(MsgpackDecoder, ValuesTable) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    const char* expected;  // values only
  };
  // Read from the rows: bytes after the root map are ignored. Integer keys are delivered as
  // decimal text, so integer 1 and text "1" are one key. Nil, float, binary and non-UTF-8 keys are
  // dropped, and members stay in payload order. A later value replaces an earlier one, even a map
  // replaced by nil. A string that is not UTF-8, and bin and ext data, are delivered as bytes.
  const Case cases[] = {
      {"empty map", bytes_of({0x80}), ""},
      {"map then trailing bytes", bytes_of({0x81, 0xa1, 'a', 0x01, 0xc1, 0xff}), "num  a = i1\n"},
      {"integer keys", bytes_of({0x82, 0x01, 0xc3, 0xfe, 0xc2}), "num  1 = true\nnum  -2 = false\n"},
      {"nil, float and binary keys skipped",
       bytes_of({0x84, 0xc0, 0x01, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xc4, 0x01, 'k', 0x03, 0xa1, 'z', 0x04}),
       "num  z = i4\n"},
      {"non-UTF-8 string key skipped", bytes_of({0x82, 0xa1, 0xff, 0x01, 0xa1, 'y', 0x02}), "num  y = i2\n"},
      // A repeated key reads as a dict keeps it: its last value, in its first place.
      {"repeated key", bytes_of({0x83, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02, 0xa1, 'b', 0x03}),
       "num  b = i3\nnum  a = i2\n"},
      {"integer key 1 and text key \"1\"", bytes_of({0x82, 0x01, 0x05, 0xa1, '1', 0x06}), "num  1 = i6\n"},
      {"repeated key in a nested map", bytes_of({0x81, 0xa1, 'o', 0x82, 0xa1, 'y', 0x01, 0xa1, 'y', 0x02}),
       "{ o\nnum  y = i2\n}\n"},
      {"repeated keys among many", bytes_of({0x8a, 0xa1, 'b', 1, 0xa1, 'c', 2, 0xa1, 'a', 3, 0xa1, 'd', 4, 0xa1, 'b', 5,
                                             0xa1, 'e', 6, 0xa1, 'a', 7, 0xa1, 'f', 8, 0xa1, 'g', 9, 0xa1, 'b', 10}),
       "num  b = i10\nnum  c = i2\nnum  a = i7\nnum  d = i4\nnum  e = i6\nnum  f = i8\nnum  g = i9\n"},
      {"map replaced by a later nil", bytes_of({0x82, 0xa1, 'o', 0x81, 0xa1, 'y', 0x01, 0xa1, 'o', 0xc0}),
       "null  o\n"},
      {"payload order, not key order", bytes_of({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02}),
       "num  b = i1\nnum  a = i2\n"},
      {"integers", bytes_of({0x84, 0xa1, 'u', 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xa1, 'n', 0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0,
                             0xa1, 'p', 0xd0, 0x05, 0xa1, 'q', 0xe0}),
       "num  u = u18446744073709551615\nnum  n = i-9223372036854775808\nnum  p = i5\nnum  q = i-32\n"},
      {"floats", bytes_of({0x82, 0xa1, 'f', 0xca, 0x3f, 0xc0, 0, 0, 0xa1, 'd', 0xcb, 0x40, 0x09, 0x21, 0xfb,
                           0x54, 0x44, 0x2d, 0x18}),
       "num  f = f1.5\nnum  d = f3.141592653589793\n"},
      {"strings, invalid UTF-8, bin and ext",
       bytes_of({0x84, 0xa1, 's', 0xa2, 0xc3, 0xa9, 0xa1, 'x', 0xa1, 0xff, 0xa1, 'b', 0xc4, 0x02, 0x01, 0x02,
                 0xa1, 'e', 0xd4, 0x07, 0x09}),
       "str  s = \"é\"\nbytes  x = ff\nbytes  b = 0102\nbytes  e = 09\n"},
      {"nil inside map and list", bytes_of({0x82, 0xa1, 'z', 0xc0, 0xa1, 'l', 0x91, 0xc0}),
       "null  z\n[ l 1\nnull  \n]\n"},
      {"typed float32 from float32 array", bytes_of({0x81, 0xa1, 'f', 0x92, 0xca, 0x3f, 0xc0, 0, 0, 0x01}),
       "owned  f f64 = 000000000000f83f000000000000f03f\n"},
      {"untyped mix becomes a list", bytes_of({0x81, 0xa1, 'i', 0x92, 0x01, 0xca, 0x3f, 0xc0, 0, 0}),
       "[ i 2\nnum   = i1\nnum   = f1.5\n]\n"},
      {"nested map with its definition",
       bytes_of({0x81, 0xa1, 'o', 0x81, 0xa1, 'x', 0x92, 0x01, 0xff}),
       "{ o\nowned  x i64 = 0100000000000000ffffffffffffffff\n}\n"},
  };
  // The float array f takes a float32 and an integer alike and is typed as f64, while the integer
  // array i falls back to a list on meeting 1.5. Paths print empty because this sink has a tree
  // and no selection.
  for (const Case& c : cases) {
    MsgpackCodec codec = codec_for(kSchema);
    RecordingSink sink;
    auto r = codec.decode_to_sink(Bytes(c.payload), sink);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(joined(sink.values_only()), c.expected) << c.what;
    EXPECT_EQ(sink.open_brackets(), 0);
  }
}

TEST(MsgpackDecoder, ChargesMatchTheJsonWalk) {
  MsgpackCodec codec = codec_for(kSchema);
  RecordingSink sink;
  // {"i": [1, "a"], nil: 1}: the nil-keyed entry counts in the visits only.
  auto payload = bytes_of({0x82, 0xa1, 'i', 0x92, 0x01, 0xa1, 'a', 0xc0, 0x01});
  ASSERT_TRUE(codec.decode_to_sink(Bytes(payload), sink).ok());
  // As in the JSON decoder, the typed attempt on i reserves and releases 16 bytes before falling
  // back to a container, and each element and member ends in poll.
  EXPECT_EQ(joined(sink.log),
            "visits 1\nvisits 2\nvisits 2\nreserve 16\nrelease 16\nvisits 2\ncontainer 2\n[ i 2\n"
            "num   = i1\npoll\nstr   = \"a\"\npoll\n]\npoll\npoll\n");
}

TEST(MsgpackDecoder, AbortsStopAtTheRefusedCharge) {
  MsgpackCodec codec = codec_for(kSchema);
  // {"i": [1, 2]}: visits 1, visits 1, visits 2, reserve, typed array, poll, poll.
  auto payload = bytes_of({0x81, 0xa1, 'i', 0x92, 0x01, 0x02});
  // Each of the seven charges is refused in turn; every one gives Aborted with the same limit of
  // 7.
  for (std::size_t at = 0; at < 7; ++at) {
    RecordingSink sink;
    sink.abort_at_charge = at;
    auto r = codec.decode_to_sink(Bytes(payload), sink);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Aborted) << at;
    EXPECT_EQ(r.error().abort().limit, 7u);
    // Nothing is delivered when a charge up to the typed array's own is refused.
    EXPECT_EQ(sink.values_only().empty(), at < 5) << at;
  }
}

TEST(MsgpackDecoder, PathsOnlyForSelectionOrSinksWithoutTree) {
  MsgpackCodec codec = codec_for(kSchema);
  // q is not in the schema, and o.x holds a scalar where the schema has an array.
  auto payload = bytes_of({0x82, 0xa1, 'o', 0x81, 0xa1, 'x', 0x01, 0xa1, 'q', 0x02});
  {
    RecordingSink sink;
    sink.selection = std::set<std::string>{"o", "o.x"};
    ASSERT_TRUE(codec.decode_to_sink(Bytes(payload), sink).ok());
    // With a selection, q is refused and the dotted path o.x is reported with its value.
    EXPECT_EQ(joined(sink.values_only()), "{ o\nnum o.x x = i1\n}\n");
  }
  {
    RecordingSink sink;
    sink.tree = false;
    ASSERT_TRUE(codec.decode_to_sink(Bytes(payload), sink).ok());
    // A sink without a tree gets paths for every value, including q, since no selection filters
    // here.
    EXPECT_EQ(joined(sink.values_only()), "{ o\nnum o.x x = i1\n}\nnum q q = i2\n");
  }
}

TEST(MsgpackDecoder, BadPayloads) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    const char* expected;
  };
  // 1024 one-element arrays wrapping a map put a value beneath 1024 containers, past the depth
  // limit.
  std::vector<std::uint8_t> deep(1024, 0x91);
  deep.push_back(0x80);
  std::vector<std::uint8_t> deepest_empty(1024, 0x91);
  deepest_empty.back() = 0x90;  // the innermost array holds nothing
  // Announced lengths fail only when the reader runs out of bytes. So the huge array and map
  // report the same message as a map announcing two entries and holding one.
  std::vector<Case> cases = {
      {"empty", {}, "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"},
      {"map announcing more entries", bytes_of({0x82, 0xa1, 'a', 0x01}),
       "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"},
      {"huge announced array", bytes_of({0x81, 0xa1, 'a', 0xdd, 0xff, 0xff, 0xff, 0xff}),
       "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"},
      {"huge announced map", bytes_of({0xdf, 0xff, 0xff, 0xff, 0xff}),
       "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"},
      {"cut length", bytes_of({0x81, 0xa1, 'a', 0xda, 0x01}),
       "invalid MessagePack message: I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {"cut string", bytes_of({0x81, 0xa1, 'a', 0xdb, 0xff, 0xff, 0xff, 0xff, 'x'}),
       "invalid MessagePack message: I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {"cut integer", bytes_of({0x81, 0xa1, 'a', 0xcf, 0x01}),
       "invalid MessagePack message: I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {"cut ext type", bytes_of({0x81, 0xa1, 'a', 0xc7, 0x01}),
       "invalid MessagePack message: I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {"value under 1024 containers", deep, "invalid MessagePack message: depth limit exceeded"},
      {"root array", bytes_of({0x90}), "MessagePack message root is not a map"},
      {"root nil", bytes_of({0xc0}), "MessagePack message root is not a map"},
  };
  for (const Case& c : cases) {
    MsgpackCodec codec = codec_for(kSchema);
    RecordingSink sink;
    auto r = codec.decode_to_sink(Bytes(c.payload), sink);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
    EXPECT_EQ(r.error().text(), c.expected) << c.what;
    // Every failure here, the non-map roots included, leaves the sink log empty.
    EXPECT_TRUE(sink.log.empty());
  }
  // The innermost of 1024 nested arrays may be read when it holds nothing;
  // maps nested 8 deep and more are walked for tree sinks.
  MsgpackDocument doc;
  // MsgpackDocument reads the payload by itself, without a codec or sink; 1023 one-element arrays
  // and an empty innermost one stay within the limit.
  EXPECT_TRUE(doc.read(deepest_empty.data(), deepest_empty.size()).ok());
  std::vector<std::uint8_t> maps;
  for (int i = 0; i < 1000; ++i) maps.insert(maps.end(), {0x81, 0xa1, 'm'});
  maps.push_back(0x01);
  MsgpackCodec codec = codec_for("{}");
  RecordingSink sink;
  sink.log_charges = false;
  ASSERT_TRUE(codec.decode_to_sink(Bytes(maps), sink).ok());
  // The root map holds 999 nested maps under key m. Each nested map logs one opening and one
  // closing line (999 × 2), and the innermost 1 logs one num line, 1999 in all.
  EXPECT_EQ(sink.values_only().size(), 999u * 2 + 1);
}

TEST(MsgpackValue, Utf8Validation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {bytes_of({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}), true},
      {bytes_of({0xc3, 0xa9}), true},
      {bytes_of({0xc0, 0x80}), false},               // overlong
      {bytes_of({0xe0, 0x80, 0x80}), false},         // overlong
      {bytes_of({0xed, 0xa0, 0x80}), false},         // surrogate
      {bytes_of({0xef, 0xbf, 0xbf}), true},
      {bytes_of({0xf4, 0x8f, 0xbf, 0xbf}), true},    // U+10FFFF
      {bytes_of({0xf4, 0x90, 0x80, 0x80}), false},   // above U+10FFFF
      {bytes_of({0xf0, 0x9f, 0x98}), false},         // cut
      {bytes_of({'a', 'a', 'a', 'a', 'a', 'a', 'a', 0x80}), false},
  };
  // The ASCII-only cases are longer than any multibyte sequence, so the last one checks that a
  // stray continuation byte is caught after a run of plain bytes.
  for (const Case& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes.data(), c.bytes.size()), c.valid);
}
