/*
 * Gives error codes and abort resources their text names and builds the CodecError records: plain
 * ones, ones from a refused limit, and ones with a field path. It also renders CodecError and
 * DecodeError as single lines of text.
 */
#include "dravon/error/codec_error.hpp"

#include "dravon/error/decode_error.hpp"
#include "dravon/text.hpp"

namespace dravon::error {

// Indexed by the numeric value of ErrorCode, so the order must match the enum values 0 to 15.
const std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "invalid_configuration",   "invalid_projection",
    "invalid_schema_dimension", "unsupported_encoding",
    "unsupported_mcap_layout",  "unsupported_materialization",
    "invalid_timestamp",        "corrupt_input",
    "invalid_input",            "input_answer_mismatch",
    "resource_limit",           "invalid_state",
    "cancelled",                "reserved_column_metadata",
    "unknown_channel",          "ambiguous_channel",
};

std::string_view error_code_name(ErrorCode code) {
  // The modulo keeps any value in range; for example, 17 wraps to 1, "invalid_projection".
  return kErrorCodeNames[static_cast<std::size_t>(code) % kErrorCodeCount];
}

std::string_view abort_resource_label(AbortResource r) {
  switch (r) {
    case AbortResource::materialized_row_items: return "materialized_row_items";
    case AbortResource::materialized_row_bytes: return "materialized_row_bytes";
    case AbortResource::message_value_visits: return "message_value_visits";
  }
  // A value outside the enum falls back to the first label.
  return "materialized_row_items";
}

std::string DecodeAbort::to_string() const {
  // Renders, for example, "message_value_visits limit 100 exceeded: 250 required". When `required`
  // is absent, the text says the total could not be represented.
  if (required) {
    return text::cat(abort_resource_label(resource), " limit ", limit, " exceeded: ", *required,
                     " required");
  }
  return text::cat(abort_resource_label(resource), " limit ", limit,
                   " exceeded: required total is not representable");
}

CodecErrorPtr CodecError::make(ErrorCode code, std::string message) {
  auto e = std::make_unique<CodecError>();
  e->code = code;
  e->message = std::move(message);
  return e;
}

// Uses the resource_limit code and the abort's own text, and keeps the abort record so callers can
// read its numbers.
CodecErrorPtr CodecError::from_abort(const DecodeAbort& abort) {
  auto e = make(ErrorCode::resource_limit, abort.to_string());
  e->decode_abort = abort;
  return e;
}

// Each overload replaces any earlier path; a single name becomes a path of one element.
CodecErrorPtr CodecError::with_field_path(CodecErrorPtr e, std::string_view name) {
  e->field_path = std::vector<std::string>{std::string(name)};
  return e;
}
CodecErrorPtr CodecError::with_field_path(CodecErrorPtr e, std::vector<std::string>&& path) {
  e->field_path = std::move(path);
  return e;
}
CodecErrorPtr CodecError::with_field_path(CodecErrorPtr e, const std::vector<std::string>& path) {
  e->field_path = path;
  return e;
}

// Optional parts appear only when set, always in this order. For example, corrupt_input with row 3
// and path [a, b] gives "corrupt_input row number 3 field a.b: " followed by the message.
std::string CodecError::to_string() const {
  std::string out(error_code_name(code));
  if (row_number) text::append(out, " row number ", *row_number);
  if (chunk_ordinal) text::append(out, " chunk ", *chunk_ordinal);
  if (file_offset) text::append(out, " offset ", *file_offset);
  if (channel_id) text::append(out, " channel ", *channel_id);
  if (schema_id) text::append(out, " schema ", *schema_id);
  if (field_path) {
    out.append(" field ");
    text::append_dotted(out, *field_path);
  }
  out.append(": ");
  out.append(message);
  return out;
}

std::string DecodeError::to_string() const {
  // Each kind gets its own prefix; an aborted error takes its text from the abort record instead
  // of `text_`.
  switch (kind_) {
    case Kind::UnsupportedSchemaEncoding: return "Unsupported schema encoding: " + text_;
    case Kind::Decode: return "Decode error: " + text_;
    case Kind::Aborted: return "decode aborted: " + abort_.to_string();
    case Kind::UnsupportedField: return "unsupported field, message not decodable: " + text_;
    case Kind::Json: return "JSON error: " + text_;
  }
  // A kind outside the switch returns the bare text.
  return text_;
}

}  // namespace dravon::error
