// Reads an OMG IDL or ROS 2 IDL schema text (schema encodings "omgidl" and
// "ros2idl", the latter possibly several IDL files concatenated with "IDL:"
// headers) into a MessageSchema whose root is the struct or union the schema
// name names.
#pragma once

#include <string>
#include <string_view>

#include "dravon/decode/schema/model.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::schema::idl {

// `schema_data`: the schema bytes; `schema_name`: e.g. "pkg/msg/Name".
// Failures are DecodeError::Decode with one of "IDL schema not UTF-8: {}",
// "IDL parse error: {}" or "IDL root type '{}' not found", or one of the
// refusals of the resolver and of a root union read by position without a
// case table ("IDL: cannot read ...").
DecodeResult<MessageSchema> parse_idl_schema(std::string_view schema_data,
                                             std::string_view schema_name);

// The name trimmed, with every "/" replaced by "::".
std::string ros_name_to_idl_name(std::string_view name);

}  // namespace dravon::decode::schema::idl
