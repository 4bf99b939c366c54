/*
 * Turns a channel's encoding texts, schema bytes and schema name into a decoder or a bare schema.
 * parse_schema_encoding and parse_message_encoding map texts to enums, read_schema picks the text
 * reader for each schema encoding, and make_codec pairs the schema it reads with a matching
 * decoder. The message encoding is checked first: msgpack always reads the schema as JSON Schema,
 * whatever the schema encoding says. Protocol Buffers schemas skip read_schema and are built
 * straight from the bytes. Any refusal or reader failure is passed back through DRAVON_TRY_ASSIGN
 * unchanged.
 */
#include "dravon/decode/codec.hpp"

#include "dravon/decode/json.hpp"
#include "dravon/decode/msgpack.hpp"
#include "dravon/decode/protobuf.hpp"
#include "dravon/decode/schema/idl/idl_schema.hpp"
#include "dravon/decode/schema/json_schema.hpp"
#include "dravon/decode/schema/ros_msg.hpp"
#include "dravon/decode/wire/cdr.hpp"
#include "dravon/decode/wire/ros1.hpp"

namespace dravon::decode {

namespace {

using schema::MessageSchema;

Failure<DecodeError> refuse(std::string text) {
  return fail(DecodeError::unsupported_schema_encoding(std::move(text)));
}

// Views the bytes as characters without copying, so the view is only valid while the schema bytes
// are.
std::string_view as_text(Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// How a schema encoding is read: which reader, and for a binary payload which
// wire format. Encodings without a reader are refused here.
DecodeResult<MessageSchema> read_schema(SchemaEncoding enc, Bytes data, std::string_view name) {
  switch (enc) {
    case SchemaEncoding::ros1msg:
      return schema::ros_msg::parse_ros_definition(schema::ros_msg::RosDialect::Ros1, as_text(data), name);
    case SchemaEncoding::ros2msg:
      return schema::ros_msg::parse_ros_definition(schema::ros_msg::RosDialect::Ros2, as_text(data), name);
    case SchemaEncoding::omgidl:
    case SchemaEncoding::ros2idl:
      return schema::idl::parse_idl_schema(as_text(data), name);
    case SchemaEncoding::jsonschema: return schema::parse_json_schema(as_text(data));
    case SchemaEncoding::protobuf: return refuse("protobuf");
    case SchemaEncoding::flatbuffer: return refuse("flatbuffer");
    // The empty encoding text maps here; there is no schema text to read, so it is refused like
    // the unsupported encodings.
    case SchemaEncoding::self_describing: return refuse("\"\" (self-describing)");
  }
  // Reached only when `enc` holds a value outside the listed enumerators, since the switch returns
  // for every one of them.
  return refuse("");
}

}  // namespace

DecodeResult<SchemaEncoding> parse_schema_encoding(std::string_view text) {
  if (text == "ros1msg") return SchemaEncoding::ros1msg;
  if (text == "ros2msg") return SchemaEncoding::ros2msg;
  if (text == "omgidl") return SchemaEncoding::omgidl;
  if (text == "ros2idl") return SchemaEncoding::ros2idl;
  if (text == "protobuf") return SchemaEncoding::protobuf;
  if (text == "flatbuffer") return SchemaEncoding::flatbuffer;
  if (text == "jsonschema" || text == "json") return SchemaEncoding::jsonschema;
  // The empty text is accepted here rather than refused; read_schema refuses it later, so
  // make_codec and parse_schema fail on it unless the message encoding is msgpack.
  if (text.empty()) return SchemaEncoding::self_describing;
  return refuse(std::string(text));
}

MessageEncoding parse_message_encoding(std::string_view text) {
  if (text == "ros1") return MessageEncoding::ros1;
  if (text == "cdr") return MessageEncoding::cdr;
  if (text == "protobuf") return MessageEncoding::protobuf;
  if (text == "flatbuffer") return MessageEncoding::flatbuffer;
  if (text == "cbor") return MessageEncoding::cbor;
  if (text == "msgpack") return MessageEncoding::msgpack;
  if (text == "json") return MessageEncoding::json;
  return MessageEncoding::other;
}

DecodeResult<std::unique_ptr<MessageCodec>> make_codec(std::string_view schema_encoding,
                                                       std::string_view message_encoding, Bytes schema_data,
                                                       std::string_view schema_name) {
  // This test comes before the schema encoding is parsed, so an unknown schema encoding text does
  // not stop a msgpack channel.
  if (parse_message_encoding(message_encoding) == MessageEncoding::msgpack) {
    DRAVON_TRY_ASSIGN(MessageSchema s, schema::parse_json_schema(as_text(schema_data)));
    return std::unique_ptr<MessageCodec>(std::make_unique<MsgpackCodec>(std::move(s)));
  }
  DRAVON_TRY_ASSIGN(SchemaEncoding enc, parse_schema_encoding(schema_encoding));
  // Protocol Buffers must be taken out before read_schema, which refuses it.
  if (enc == SchemaEncoding::protobuf) {
    DRAVON_TRY_ASSIGN(std::unique_ptr<ProtobufCodec> codec, ProtobufCodec::make(schema_data, schema_name));
    return std::unique_ptr<MessageCodec>(std::move(codec));
  }
  DRAVON_TRY_ASSIGN(MessageSchema s, read_schema(enc, schema_data, schema_name));
  // JSON Schema channels carry JSON text, decoded by JsonCodec rather than through a wire format.
  if (enc == SchemaEncoding::jsonschema) return std::unique_ptr<MessageCodec>(std::make_unique<JsonCodec>(std::move(s)));
  std::unique_ptr<wire::WireFormat> wire;
  // Only ros1msg gets the ROS 1 wire; ros2msg, omgidl and ros2idl all get CDR, and of those only
  // ros2msg has empty structs take a byte.
  if (enc == SchemaEncoding::ros1msg) wire = std::make_unique<wire::ros1::Ros1Wire>();
  else
    wire = std::make_unique<wire::cdr::CdrWire>(
        wire::cdr::CdrOptions{.empty_struct_takes_byte = enc == SchemaEncoding::ros2msg});
  return std::unique_ptr<MessageCodec>(std::make_unique<SchemaCodec>(std::move(s), std::move(wire)));
}

DecodeResult<MessageSchema> parse_schema(std::string_view schema_encoding, std::string_view message_encoding,
                                         Bytes schema_data, std::string_view schema_name) {
  if (parse_message_encoding(message_encoding) == MessageEncoding::msgpack)
    return schema::parse_json_schema(as_text(schema_data));
  DRAVON_TRY_ASSIGN(SchemaEncoding enc, parse_schema_encoding(schema_encoding));
  // With no Protocol Buffers branch here, that encoding reaches read_schema and is refused.
  return read_schema(enc, schema_data, schema_name);
}

}  // namespace dravon::decode
