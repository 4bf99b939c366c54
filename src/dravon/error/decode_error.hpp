// DecodeError: the failure value of the schema readers and message decoders.
#pragma once

#include <string>
#include <utility>

#include "dravon/error/codec_error.hpp"

namespace dravon::error {

class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedSchemaEncoding,
    Decode,
    Aborted,
    UnsupportedField,
    Json,
  };

  static DecodeError unsupported_schema_encoding(std::string text) {
    return DecodeError(Kind::UnsupportedSchemaEncoding, std::move(text));
  }
  static DecodeError decode(std::string text) { return DecodeError(Kind::Decode, std::move(text)); }
  static DecodeError aborted(const DecodeAbort& abort) {
    DecodeError e(Kind::Aborted, {});
    e.abort_ = abort;
    return e;
  }
  static DecodeError unsupported_field(std::string text) {
    return DecodeError(Kind::UnsupportedField, std::move(text));
  }
  // `text` is the JSON reader's own message.
  static DecodeError json(std::string text) { return DecodeError(Kind::Json, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (empty for Aborted).
  const std::string& text() const { return text_; }
  // Meaningful only for Aborted.
  const DecodeAbort& abort() const { return abort_; }

  // The kind's prefix followed by the payload's text.
  std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  DecodeAbort abort_{};
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

inline Failure<DecodeError> decode_fail(std::string text) {
  return Failure<DecodeError>{DecodeError::decode(std::move(text))};
}

}  // namespace dravon::error

namespace dravon {
using error::DecodeError;
using error::DecodeResult;
}  // namespace dravon
