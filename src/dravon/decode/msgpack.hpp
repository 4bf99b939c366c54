// Decoder of MessagePack messages: the same walk as the JSON decoder over a
// MessagePack value tree. Map entries keep payload order (duplicates too),
// integer keys are named by their decimal text, and other keys are skipped.
#pragma once

#include "dravon/decode/message_codec.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/tree_array.hpp"

namespace dravon::decode {

class MsgpackCodec final : public MessageCodec {
 public:
  explicit MsgpackCodec(schema::MessageSchema schema) : schema_(std::move(schema)), names_(schema_) {}

  DecodeResult<void> decode_to_sink(Bytes payload, ValueSink& sink) const override;
  const schema::MessageSchema& schema() const { return schema_; }

 private:
  schema::MessageSchema schema_;
  FieldNameIndex names_;  // built from schema_, declared after it
};

}  // namespace dravon::decode
