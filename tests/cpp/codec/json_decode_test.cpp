/*
 * Runs JsonCodec::decode_to_sink over small JSON payloads and compares the RecordingSink log of
 * charges (visits, reserve, release, poll) and delivered values with expected text. The schema
 * decides which members are first tried as typed numeric arrays. The tests cover key order, scalar
 * kinds, the ranges a typed array accepts, selection through the sink, sinks without a tree,
 * aborts at each charge, malformed payloads and the FieldNameIndex lookup. A malformed payload
 * must leave the sink log empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravon/decode/json.hpp"
#include "dravon/decode/schema/json_schema.hpp"
#include "codec/codec_test_util.hpp"
#include "wire/recording_sink.hpp"

using namespace dravon;
using namespace dravon::decode;
using wire_test::RecordingSink;
using codec_test::as_bytes;
using codec_test::joined;

namespace {

JsonCodec codec_for(std::string_view schema_text) { return codec_test::codec_for<JsonCodec>(schema_text); }

// Every property but obj is an array, so the typed-array path is tried for each of them. i32 and
// nested hold integers, f holds numbers and s holds strings. obj nests one number array x, which
// the logs show under the dotted path obj.x.
const char* kSchema = R"({"properties": {
  "i32": {"type": "array", "items": {"type": "integer"}},
  "f": {"type": "array", "items": {"type": "number"}},
  "nested": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
  "s": {"type": "array", "items": {"type": "string"}},
  "obj": {"type": "object", "properties": {"x": {"type": "array", "items": {"type": "number"}}}}
}})";

}  // namespace

TEST(JsonDecoder, EventsAndChargesTable) {
  struct Case {
    const char* payload;
    const char* expected;  // the whole log
  };
  // Patterns in the rows: the root charges visits 1 and then its member count. Members come in
  // sorted key order (a before b), each followed by poll. A typed array first reserves 8 bytes per
  // element (24 for three) and releases them before numarr and owned. When an element does not
  // fit, such as 2.5 in an integer array, the reserve is still charged and released, and a generic
  // container with one num per element follows. A member missing from the schema, such as unknown,
  // is still delivered as a container.
  const Case cases[] = {
      {"{}", "visits 1\nvisits 0\npoll\n"},
      {R"({"b":1,"a":2})", "visits 1\nvisits 2\nnum a a = i2\npoll\nnum b b = i1\npoll\npoll\n"},
      {R"({"i32": [1, 2, 3]})",
       "visits 1\nvisits 1\nvisits 3\nreserve 24\nrelease 24\nnumarr 3 8 3\nowned i32 i32 i64 = "
       "010000000000000002000000000000000300000000000000\npoll\npoll\n"},
      {R"({"i32": [1, 2.5]})",
       "visits 1\nvisits 1\nvisits 2\nreserve 16\nrelease 16\nvisits 2\ncontainer 2\n[ i32 2\n"
       "num i32  = i1\npoll\nnum i32  = f2.5\npoll\n]\npoll\npoll\n"},
      {R"({"f": [1, -2, 18446744073709551615]})",
       "visits 1\nvisits 1\nvisits 3\nreserve 24\nrelease 24\nnumarr 3 8 1\nowned f f f64 = "
       "000000000000f03f00000000000000c0000000000000f043\npoll\npoll\n"},
      {R"({"nested": [[1, 2], [3]]})",
       "visits 1\nvisits 1\nvisits 2\nreserve 16\nrelease 16\nvisits 2\ncontainer 2\n[ nested 2\n"
       "visits 2\nreserve 16\nrelease 16\nnumarr 2 8 0\nowned nested  i64 = 01000000000000000200000000000000\npoll\n"
       "visits 1\nreserve 8\nrelease 8\nnumarr 1 8 0\nowned nested  i64 = 0300000000000000\npoll\n]\npoll\npoll\n"},
      {R"({"s": ["a", null]})",
       "visits 1\nvisits 1\nvisits 2\ncontainer 2\n[ s 2\nstr s  = \"a\"\npoll\nnull s \npoll\n]\npoll\npoll\n"},
      {R"({"unknown": [1]})",
       "visits 1\nvisits 1\nvisits 1\ncontainer 1\n[ unknown 1\nnum unknown  = i1\npoll\n]\npoll\npoll\n"},
      {R"({"obj": {"x": [], "y": {}}})",
       "visits 1\nvisits 1\n{ obj\nvisits 2\nvisits 0\nreserve 0\nrelease 0\nnumarr 0 8 1\nowned obj.x x f64 = \npoll\n"
       "{ y\nvisits 0\n}\npoll\n}\npoll\npoll\n"},
  };
  // Each case gets a fresh codec and sink so no state carries between payloads; open_brackets must
  // be zero at the end, so the sink is left with no bracket open.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    JsonCodec codec = codec_for(kSchema);
    RecordingSink sink;
    auto r = codec.decode_to_sink(as_bytes(c.payload), sink);
    ASSERT_TRUE(r.ok()) << c.payload << " " << r.error().to_string();
    EXPECT_EQ(joined(sink.log), c.expected) << c.payload;
    EXPECT_EQ(sink.open_brackets(), 0);
  }
}

TEST(JsonDecoder, ScalarsByTheirJsonKind) {
  JsonCodec codec = codec_for(R"({"properties": {"f": {"type": "number"}}})");
  RecordingSink sink;
  // Charges are kept out of the log so that only delivered values are compared.
  sink.log_charges = false;
  auto r = codec.decode_to_sink(
      as_bytes(R"({"u": 18446744073709551615, "n": -5, "x": 9223372036854775807, "t": true, "z": null,
                  "g": 2.5, "f": 3, "m": -0, "big": 1e30, "s": "h\u00e9"})"),
      sink);
  ASSERT_TRUE(r.ok());
  // Scalars keep the kind the JSON text gives them, not the schema's. f is declared number, yet 3
  // arrives as i3, and -0 arrives as i0. A value beyond int64 arrives unsigned, and 1e30 arrives
  // as a float. Members come in sorted key order.
  EXPECT_EQ(joined(sink.values_only()),
            "num big big = f1e+30\nnum f f = i3\nnum g g = f2.5\nnum m m = i0\nnum n n = i-5\nstr s s = \"hé\"\n"
            "num t t = true\nnum u u = u18446744073709551615\nnum x x = i9223372036854775807\nnull z z\n");
}

TEST(JsonDecoder, TypedArrayConversionLimits) {
  struct Case {
    const char* type;
    const char* array;
    bool typed;
  };
  // Fields of each primitive are made with a hand-built schema, as JSON
  // Schema itself only yields int64 and float64.
  const Case cases[] = {
      {"int8", "[-128, 127]", true},   {"int8", "[128]", false},      {"uint8", "[255, 0]", true},
      {"uint8", "[256]", false},       {"uint8", "[-1]", false},      {"uint8", "[]", true},
      {"int16", "[-32769]", false},    {"uint16", "[65535]", true},   {"int32", "[2147483648]", false},
      {"uint32", "[4294967295]", true}, {"int64", "[9223372036854775808]", false},
      {"int64", "[-9223372036854775808]", true}, {"uint64", "[18446744073709551615]", true},
      {"uint64", "[-1]", false},       {"int32", "[2.0]", false},     {"float32", "[1, 0.1, -3]", true},
      {"float64", "[true]", false},    {"float64", "[null]", false},  {"bool", "[1]", false},
      {"string", "[1]", false},
  };
  // Maps the case's type text to the primitive set on the one field a.
  const std::pair<const char*, schema::PrimitiveType> types[] = {
      {"int8", schema::PrimitiveType::Int8},       {"uint8", schema::PrimitiveType::UInt8},
      {"int16", schema::PrimitiveType::Int16},     {"uint16", schema::PrimitiveType::UInt16},
      {"int32", schema::PrimitiveType::Int32},     {"uint32", schema::PrimitiveType::UInt32},
      {"int64", schema::PrimitiveType::Int64},     {"uint64", schema::PrimitiveType::UInt64},
      {"float32", schema::PrimitiveType::Float32}, {"float64", schema::PrimitiveType::Float64},
      {"bool", schema::PrimitiveType::Bool},       {"string", schema::PrimitiveType::String},
  };
  // A member is typed only when every element fits the primitive exactly. 128 overflows int8, -1
  // fails every unsigned type, and 9223372036854775808 is one past the int64 maximum. The integral
  // 2.0 is still refused for int32 because it is written as a float. An empty array is typed,
  // while bool and string columns never are.
  for (const Case& c : cases) {
    schema::MessageSchema s;
    schema::FieldDef f;
    f.name = "a";
    for (auto& [n, p] : types)
      if (std::string_view(n) == c.type) f.primitive = p;
    // One unbounded sequence dimension makes a an array of the chosen primitive, the shape the
    // typed-array path handles.
    f.array_kind = schema::ArrayKind::Sequence;
    f.dims.push_back(schema::ArrayDim::unbounded());
    schema::MessageDef root;
    root.fields.push_back(f);
    s.push(root);
    JsonCodec codec(std::move(s));
    RecordingSink sink;
    auto r = codec.decode_to_sink(as_bytes(std::string("{\"a\": ") + c.array + "}"), sink);
    ASSERT_TRUE(r.ok());
    bool typed = false;
    // A case counts as typed when any log line starts with owned, the event a typed array
    // produces; rfind with position 0 is a starts-with test.
    for (const auto& l : sink.log) typed = typed || l.rfind("owned", 0) == 0;
    EXPECT_EQ(typed, c.typed) << c.type << " " << c.array;
    if (std::string_view(c.type) == "float32" && typed) {
      ASSERT_EQ(sink.root["a"].size(), 3u);
      // float32 rounds each element, so 0.1 comes back as the float nearest 0.1 widened to double,
      // not as the double 0.1.
      EXPECT_EQ(sink.root["a"][1].get<double>(), static_cast<double>(0.1f));
    }
  }
}

// Selects exactly the listed paths, so that a nested member can be refused
// while its parent is selected.
class ExactSelectionSink : public RecordingSink {
 public:
  // Answers by exact dotted path and logs each question as select path yes or no, so the test sees
  // when it is asked; selection must hold a set before decoding because it is dereferenced here.
  bool selects_field(std::string_view path, std::string_view) override {
    const bool yes = selection->count(std::string(path)) != 0;
    log.push_back(dravon::text::cat("select ", path, yes ? " yes" : " no"));
    return yes;
  }
};

TEST(JsonDecoder, SelectionSkipsUnselectedMembersForFree) {
  JsonCodec codec = codec_for(kSchema);
  ExactSelectionSink sink;
  sink.selection = std::set<std::string>{"obj", "obj.x"};
  auto r = codec.decode_to_sink(as_bytes(R"({"a": [1, 2], "obj": {"x": [1.5], "y": 2}})"), sink);
  ASSERT_TRUE(r.ok());
  // A refused member costs only its select line. a is counted in the root's visits 2 but gets no
  // visits, reserve or poll. obj.y is refused after obj.x is decoded inside obj's brackets.
  EXPECT_EQ(joined(sink.log),
            "visits 1\nvisits 2\nselect a no\nselect obj yes\n{ obj\nvisits 2\nselect obj.x yes\nvisits 1\n"
            "reserve 8\nrelease 8\nnumarr 1 8 1\nowned obj.x x f64 = 000000000000f83f\npoll\nselect obj.y no\n}\n"
            "poll\npoll\n");
}

TEST(JsonDecoder, SinkWithoutTreeSkipsStringsArraysAndDeepObjects) {
  JsonCodec codec = codec_for("{}");
  RecordingSink sink;
  sink.tree = false;
  std::string payload = R"({"s": "x", "a": [1], "n": 1, "o": )";
  // Nests eight objects, each with members k and o, under the root's o, and ends the chain with an
  // empty object.
  for (int i = 0; i < 8; ++i) payload += R"({"k": 1, "o": )";
  payload += "{}";
  for (int i = 0; i < 8; ++i) payload += "}";
  payload += "}";
  auto r = codec.decode_to_sink(as_bytes(payload), sink);
  ASSERT_TRUE(r.ok());
  // Objects at depths 1..7 are walked (two members each); the one at depth 8
  // only gets its brackets, and what it holds is never reached.
  std::string log = joined(sink.log);
  // With the tree off, neither the string s nor the array a produces a str event or a container.
  EXPECT_EQ(log.find("str "), std::string::npos);
  EXPECT_EQ(log.find("[ "), std::string::npos);
  std::size_t opens = 0, visits2 = 0;
  for (const auto& l : sink.log) {
    opens += l.rfind("{ ", 0) == 0;
    visits2 += l == "visits 2";
  }
  EXPECT_EQ(opens, 8u);
  EXPECT_EQ(visits2, 7u);
  EXPECT_EQ(sink.open_brackets(), 0);
}

TEST(JsonDecoder, AbortsStopAtTheRefusedCharge) {
  JsonCodec codec = codec_for(kSchema);
  // Each tested position must fail with Aborted and report the same limit, 7. Refusing the very
  // first charge delivers no value at all.
  for (std::size_t at : {0u, 1u, 3u, 4u, 6u}) {
    RecordingSink sink;
    sink.abort_at_charge = at;
    auto r = codec.decode_to_sink(as_bytes(R"({"i32": [1, 2]})"), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Aborted) << at;
    EXPECT_EQ(r.error().abort().limit, 7u);
    if (at == 0) {
      EXPECT_TRUE(sink.values_only().empty());
    }
  }
}

TEST(JsonDecoder, BadPayloads) {
  JsonCodec codec = codec_for(kSchema);
  struct Case {
    std::string payload;
    const char* expected_prefix;
  };
  // Columns count bytes from 1: in {} {} the second brace is at column 4. In the nested rows, the
  // five bytes of {"a": come first, so the 127th [ sits at column 132 as the 128th nesting level,
  // which is refused. The 100000-bracket row fails at the same column.
  const Case cases[] = {
      {"", "Decode error: invalid JSON message: parse error at line 1, column 1"},
      {"[1]", "Decode error: JSON message root is not an object"},
      {"5", "Decode error: JSON message root is not an object"},
      {"\"x\"", "Decode error: JSON message root is not an object"},
      {"{} {}", "Decode error: invalid JSON message: parse error at line 1, column 4"},
      {"{\"a\": [1,", "Decode error: invalid JSON message: parse error"},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "Decode error: invalid JSON message: recursion limit exceeded at line 1, column 132"},
      {"{\"a\":" + std::string(100000, '['), "Decode error: invalid JSON message: recursion limit exceeded at line 1, column 132"},
      // The reader stops at a NUL byte: what follows one is looked at too.
      {std::string("{\"i\": 1}\0garbage{{{", 20),
       "Decode error: invalid JSON message: parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal; last read: '1}<U+0000>'; expected end of input"},
      {std::string("{}\n \0\0 ", 7), "Decode error: invalid JSON message: parse error at line 2, column 2"},
      {std::string("{}\0\0\n", 5), "Decode error: invalid JSON message: parse error at line 1, column 3"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    auto r = codec.decode_to_sink(as_bytes(c.payload), sink);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
    EXPECT_EQ(r.error().to_string().rfind(c.expected_prefix, 0), 0u) << r.error().to_string();
    // Parsing completes before the sink is touched, so no charge or value is logged for any
    // malformed payload.
    EXPECT_TRUE(sink.log.empty());
  }
  // 126 arrays inside the root object are fine.
  RecordingSink sink;
  EXPECT_TRUE(codec.decode_to_sink(as_bytes("{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"), sink).ok());
  // NUL bytes alone after the value end the text, as a C writer's terminator.
  for (std::string text : {std::string("{\"i\": 1}\0", 9), std::string("{\"i\": 1} \n\0\0", 12)}) {
    RecordingSink terminated;
    // NUL bytes after the value are accepted only when nothing but NULs follows them, with
    // whitespace allowed before them. The rejected rows show that a space or newline after a NUL
    // fails at the first NUL.
    EXPECT_TRUE(codec.decode_to_sink(as_bytes(text), terminated).ok()) << text.size();
    EXPECT_EQ(joined(terminated.values_only()), "num i i = i1\n");
  }
}

TEST(FieldNameIndex, FindsTheFirstFieldOfANameInEachMessage) {
  using schema::FieldDef;
  using schema::MessageDef;
  schema::MessageSchema s;
  MessageDef a;
  // Message 0 repeats a and holds an empty name, message 1 is empty, and message 2 has its own ab,
  // so lookups must stay within one message.
  for (const char* n : {"zeta", "a", "ab", "a", "", "b"}) a.fields.push_back(FieldDef{.name = n});
  s.push(a);
  s.push(MessageDef{});
  s.push(MessageDef{.fields = {FieldDef{.name = "ab"}}});
  const FieldNameIndex index(s);
  const MessageDef* m0 = &s.messages[0];
  const struct {
    std::string_view name;
    const FieldDef* want;
  } cases[] = {{"a", &m0->fields[1]}, {"ab", &m0->fields[2]}, {"zeta", &m0->fields[0]}, {"", &m0->fields[4]},
               {"b", &m0->fields[5]},  {"aa", nullptr},         {"zz", nullptr},          {"A", nullptr}};
  // a resolves to fields[1], not the later fields[3], and the empty name is found like any other.
  // A is refused because lookups are case-sensitive, while aa and zz fall between and after the
  // stored names.
  for (const auto& c : cases) EXPECT_EQ(index.find(s, m0, c.name), c.want) << c.name;
  EXPECT_EQ(index.find(s, &s.messages[1], "a"), nullptr);
  EXPECT_EQ(index.find(s, &s.messages[2], "ab"), &s.messages[2].fields[0]);
  // A null message yields null rather than a failure.
  EXPECT_EQ(index.find(s, nullptr, "a"), nullptr);
}
