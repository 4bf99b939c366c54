// Codec selection: a channel's schema encoding, message encoding, schema bytes
// and schema name become one MessageCodec (or, for callers that need the
// schema itself, one MessageSchema).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "dravon/decode/message_codec.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/wire/wire_format.hpp"

namespace dravon::decode {

enum class SchemaEncoding : std::uint8_t {
  ros1msg,
  ros2msg,
  omgidl,
  ros2idl,
  protobuf,
  flatbuffer,
  jsonschema,  // "jsonschema" or "json"
  self_describing,  // the empty text
};

enum class MessageEncoding : std::uint8_t { ros1, cdr, protobuf, flatbuffer, cbor, msgpack, json, other };

// Exact, case-sensitive; an unknown text is refused with that text.
DecodeResult<SchemaEncoding> parse_schema_encoding(std::string_view text);
// Never fails: unknown texts (the empty one too) are `other`.
MessageEncoding parse_message_encoding(std::string_view text);

// A schema read from text and the wire format that decodes its payloads.
class SchemaCodec final : public MessageCodec {
 public:
  SchemaCodec(schema::MessageSchema schema, std::unique_ptr<wire::WireFormat> wire)
      : schema_(std::move(schema)), wire_(std::move(wire)) {
    wire_->prepare(schema_);
  }

  DecodeResult<void> decode_to_sink(Bytes payload, ValueSink& sink) const override {
    return wire_->decode_to_sink(schema_, payload, sink);
  }
  const schema::MessageSchema& schema() const { return schema_; }

 private:
  schema::MessageSchema schema_;
  std::unique_ptr<wire::WireFormat> wire_;
};

// The message encoding "msgpack" reads the schema as JSON Schema whatever the
// schema encoding says; otherwise the schema encoding alone picks the reader
// and the decoder. A reader's failure is returned unchanged.
DecodeResult<std::unique_ptr<MessageCodec>> make_codec(std::string_view schema_encoding,
                                                       std::string_view message_encoding, Bytes schema_data,
                                                       std::string_view schema_name);

// The same reading without building a codec; a Protocol Buffers schema has
// no MessageSchema and is refused.
DecodeResult<schema::MessageSchema> parse_schema(std::string_view schema_encoding,
                                                 std::string_view message_encoding, Bytes schema_data,
                                                 std::string_view schema_name);

}  // namespace dravon::decode
