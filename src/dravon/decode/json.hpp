// Decoder of JSON messages. The payload, not the schema, decides which members
// are delivered and what kind of value each is: the schema (read from JSON
// Schema) only names nested definitions and lets arrays of numeric fields go
// out as typed arrays.
#pragma once

#include "dravon/decode/message_codec.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/tree_array.hpp"

namespace dravon::decode {

// Objects nested this deep or deeper are not walked for sinks that build no
// tree.
inline constexpr std::size_t kUntreedObjectDepth = 8;

class JsonCodec final : public MessageCodec {
 public:
  explicit JsonCodec(schema::MessageSchema schema) : schema_(std::move(schema)), names_(schema_) {}

  DecodeResult<void> decode_to_sink(Bytes payload, ValueSink& sink) const override;
  const schema::MessageSchema& schema() const { return schema_; }

 private:
  schema::MessageSchema schema_;
  FieldNameIndex names_;  // built from schema_, declared after it
};

}  // namespace dravon::decode
