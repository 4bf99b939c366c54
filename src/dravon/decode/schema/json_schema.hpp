// Reads a JSON Schema text into a MessageSchema. It does not validate JSON
// Schema: it infers a typed record layout from a few keywords ("type",
// "properties", "items", "oneOf", "anyOf", "allOf", "const", "enum",
// "description") so that the JSON and MessagePack decoders can type numeric
// arrays and name nested objects. Everything else is ignored.
#pragma once

#include <string_view>

#include "dravon/decode/schema/model.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::schema {

// Nested messages are pushed before the messages that contain them; the root
// is the last message. An empty or blank text is an empty object schema. A
// text that is not valid JSON is a DecodeError of kind Json.
DecodeResult<MessageSchema> parse_json_schema(std::string_view schema_text);

}  // namespace dravon::decode::schema
