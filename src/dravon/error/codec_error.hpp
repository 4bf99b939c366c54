// The failure records the core shares: CodecError (the one record that
// leaves the core), DecodeAbort (a refused row limit) and their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/result.hpp"

namespace dravon::error {

enum class ErrorCode : std::uint8_t {
  invalid_configuration = 0,
  invalid_projection = 1,
  invalid_schema_dimension = 2,
  unsupported_encoding = 3,
  unsupported_mcap_layout = 4,
  unsupported_materialization = 5,
  invalid_timestamp = 6,
  corrupt_input = 7,
  invalid_input = 8,
  input_answer_mismatch = 9,
  resource_limit = 10,
  invalid_state = 11,
  cancelled = 12,
  reserved_column_metadata = 13,
  unknown_channel = 14,
  ambiguous_channel = 15,
};

inline constexpr std::size_t kErrorCodeCount = 16;
extern const std::array<std::string_view, kErrorCodeCount> kErrorCodeNames;
std::string_view error_code_name(ErrorCode code);

enum class AbortResource : std::uint8_t {
  materialized_row_items = 0,
  materialized_row_bytes = 1,
  message_value_visits = 2,
};
std::string_view abort_resource_label(AbortResource r);

struct DecodeAbort {
  AbortResource resource = AbortResource::materialized_row_items;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> required;

  std::string to_string() const;
  friend bool operator==(const DecodeAbort&, const DecodeAbort&) = default;
};

struct CodecError;
// A failure travels as exactly one heap record, owned by whoever holds it.
using CodecErrorPtr = std::unique_ptr<CodecError>;

struct CodecError {
  ErrorCode code;
  std::string message;
  std::optional<std::uint64_t> row_number;
  std::optional<std::uint64_t> chunk_ordinal;
  std::optional<std::uint64_t> file_offset;
  std::optional<std::uint16_t> channel_id;
  std::optional<std::uint16_t> schema_id;
  std::optional<std::vector<std::string>> field_path;
  std::optional<DecodeAbort> decode_abort;

  static CodecErrorPtr make(ErrorCode code, std::string message);
  static CodecErrorPtr from_abort(const DecodeAbort& abort);

  // Replace (never merge) the field path.
  static CodecErrorPtr with_field_path(CodecErrorPtr e, std::string_view name);
  static CodecErrorPtr with_field_path(CodecErrorPtr e, std::vector<std::string>&& path);
  static CodecErrorPtr with_field_path(CodecErrorPtr e, const std::vector<std::string>& path);

  // "{code}[ row number N][ chunk N][ offset N][ channel N][ schema N][ field a.b]: {message}"
  std::string to_string() const;
};

template <class T>
using CodecResult = Result<T, CodecErrorPtr>;

// Shorthand for returning a fresh record from a function returning CodecResult.
inline Failure<CodecErrorPtr> codec_fail(ErrorCode code, std::string message) {
  return Failure<CodecErrorPtr>{CodecError::make(code, std::move(message))};
}

}  // namespace dravon::error

namespace dravon {
using error::CodecError;
using error::CodecErrorPtr;
using error::CodecResult;
using error::DecodeAbort;
using error::ErrorCode;
}  // namespace dravon
