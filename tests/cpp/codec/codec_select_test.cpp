/*
 * Checks how make_codec chooses a codec from schema and message encodings, naming the result by
 * dynamic_cast to the four concrete codec types, or the full error text when none is made. A
 * jsonschema schema or json messages give JsonCodec, msgpack messages give MsgpackCodec under any
 * schema encoding though the schema text must still parse as JSON, protobuf resolves a message
 * name in a serialized FileDescriptorSet, and ROS and IDL schemas give SchemaCodec. Encoding names
 * are matched case-sensitively, parse_schema refuses protobuf schemas, and SchemaCodec picks its
 * wire format from the schema encoding alone.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "codec/codec_test_util.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/json.hpp"
#include "dravon/decode/msgpack.hpp"
#include "dravon/decode/protobuf.hpp"
#include "wire/recording_sink.hpp"

using namespace dravon;
using namespace dravon::decode;
using codec_test::as_bytes;

namespace {

enum class Made { Json, Msgpack, Protobuf, Schema };

// The final empty string is only reached for a value outside the four enumerators.
const char* made_name(Made m) {
  switch (m) {
    case Made::Json: return "json";
    case Made::Msgpack: return "msgpack";
    case Made::Protobuf: return "protobuf";
    case Made::Schema: return "schema";
  }
  return "";
}

// The casts are tried in order, and a codec of any other type reads as "?", which no table entry
// expects.
std::string kind_of(const MessageCodec& c) {
  if (dynamic_cast<const JsonCodec*>(&c)) return made_name(Made::Json);
  if (dynamic_cast<const MsgpackCodec*>(&c)) return made_name(Made::Msgpack);
  if (dynamic_cast<const ProtobufCodec*>(&c)) return made_name(Made::Protobuf);
  if (dynamic_cast<const SchemaCodec*>(&c)) return made_name(Made::Schema);
  return "?";
}

// A serialized set with one file in package p declaring message A, so p.A is its only available
// type.
std::string proto_set() {
  google::protobuf::FileDescriptorSet set;
  auto* f = set.add_file();
  f->set_name("a.proto");
  f->set_package("p");
  f->add_message_type()->set_name("A");
  return set.SerializeAsString();
}

}  // namespace

TEST(CodecSelection, MakeCodecTable) {
  const std::string json_schema = R"({"properties": {"x": {"type": "integer"}}})";
  const std::string proto = proto_set();
  struct Case {
    const char* schema_encoding;
    const char* message_encoding;
    std::string data;
    const char* name;
    const char* expected;  // codec kind, or the whole error text
  };
  // msgpack still parses the schema as JSON, so "{" fails; "p/A" resolves to p.A, while "p.B"
  // fails listing the available names; an empty schema encoding is refused for cdr messages.
  const Case cases[] = {
      {"jsonschema", "json", json_schema, "", "json"},
      {"json", "json", json_schema, "", "json"},
      {"jsonschema", "cdr", json_schema, "", "json"},
      {"flatbuffer", "msgpack", json_schema, "", "msgpack"},
      {"", "msgpack", json_schema, "", "msgpack"},
      {"ros1msg", "msgpack", json_schema, "", "msgpack"},
      {"whatever", "msgpack", json_schema, "", "msgpack"},
      {"JSON", "json", json_schema, "", "Unsupported schema encoding: JSON"},
      {"", "msgpack", "{", "", "JSON error: parse error at line 1, column 2: syntax error while parsing object key - "
                             "unexpected end of input; expected string literal"},
      {"jsonschema", "json", "[", "", "JSON error: parse error at line 1, column 2: syntax error while parsing value - "
                                      "unexpected end of input; expected '[', '{', or a literal"},
      {"flatbuffer", "flatbuffer", "", "", "Unsupported schema encoding: flatbuffer"},
      {"", "cdr", "", "", "Unsupported schema encoding: \"\" (self-describing)"},
      {"protobuf", "protobuf", proto, "p/A", "protobuf"},
      {"protobuf", "protobuf", proto, "p.B",
       "Decode error: Message type 'p.B' (normalised: 'p.B') not found in FileDescriptorSet. Available: [\"p.A\"]"},
      {"ros2msg", "cdr", "int32 x\nstring name\n", "", "schema"},
      {"ros2msg", "ros1", "int32 x\n", "", "schema"},
      {"ros1msg", "ros1", "int32 x\n", "", "schema"},
      {"omgidl", "cdr", "module m { struct T { long x; }; };", "m::T", "schema"},
      {"ros2idl", "cdr", "module m { struct T { long x; }; };", "m/T", "schema"},
      {"omgidl", "cdr", "module m { struct T { long x; }; };", "m::U", "Decode error: IDL root type 'm::U' not found"},
  };
  for (const Case& c : cases) {
    auto r = make_codec(c.schema_encoding, c.message_encoding, as_bytes(c.data), c.name);
    // A kind name and a full error message land in the same string, so each row's expected text
    // covers both outcomes.
    std::string got = r.ok() ? kind_of(**r) : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.schema_encoding << " / " << c.message_encoding;
  }
}

TEST(CodecSelection, EncodingNames) {
  // Unknown or differently cased message encodings fall back to other, while unknown schema
  // encodings are errors; "json" is accepted as jsonschema and "" as self-describing.
  EXPECT_EQ(parse_message_encoding(""), MessageEncoding::other);
  EXPECT_EQ(parse_message_encoding("CDR"), MessageEncoding::other);
  EXPECT_EQ(parse_message_encoding("cbor"), MessageEncoding::cbor);
  EXPECT_EQ(*parse_schema_encoding("ros2idl"), SchemaEncoding::ros2idl);
  EXPECT_EQ(*parse_schema_encoding("json"), SchemaEncoding::jsonschema);
  EXPECT_EQ(*parse_schema_encoding(""), SchemaEncoding::self_describing);
  // The trailing space is not trimmed, and the error text keeps the name exactly as given.
  auto bad = parse_schema_encoding("ros2msg ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), DecodeError::Kind::UnsupportedSchemaEncoding);
  EXPECT_EQ(bad.error().text(), "ros2msg ");
}

TEST(CodecSelection, ParseSchemaRefusesProtobufButReadsTheRest) {
  const std::string proto = proto_set();
  auto p = parse_schema("protobuf", "protobuf", as_bytes(proto), "p.A");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "Unsupported schema encoding: protobuf");
  // The message encoding decides: with msgpack messages the protobuf-labelled schema is read as
  // the JSON schema "{}" and yields one message.
  auto m = parse_schema("protobuf", "msgpack", as_bytes("{}"), "p.A");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->messages.size(), 1u);
  auto ros = parse_schema("ros1msg", "ros1", as_bytes("int32 x\n"), "");
  ASSERT_TRUE(ros.ok());
  EXPECT_EQ(ros->root().fields.size(), 1u);
  auto empty = parse_schema("", "cdr", as_bytes(""), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "\"\" (self-describing)");
  // Twenty characters: the two quote marks are literal text, followed by a space and
  // "(self-describing)".
  EXPECT_EQ(empty.error().text().size(), 20u);
}

TEST(CodecSelection, SchemaCodecDecodesThroughItsWireFormat) {
  // The schema encoding alone picks the wire format: a ROS 1 schema read for
  // a "cdr" channel still decodes ROS 1 bytes (no encapsulation header).
  const std::uint8_t cdr[] = {0x00, 0x01, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00};
  const std::uint8_t ros1[] = {0x2a, 0x00, 0x00, 0x00};
  struct Case {
    const char* schema_encoding;
    Bytes payload;
  };
  for (const Case& c : {Case{"ros2msg", Bytes(cdr)}, Case{"ros1msg", Bytes(ros1)}}) {
    // Both cases name "cdr" as the message encoding, so only the schema encoding separates the two
    // wire formats.
    auto r = make_codec(c.schema_encoding, "cdr", as_bytes("int32 x\n"), "pkg/msg/T");
    ASSERT_TRUE(r.ok());
    wire_test::RecordingSink sink;
    sink.log_charges = false;
    ASSERT_TRUE((*r)->decode_to_sink(c.payload, sink).ok()) << c.schema_encoding;
    EXPECT_EQ(sink.root["x"], 42);
  }
}
