// The codec of Protocol Buffers channels. Building it checks the schema: the
// bytes must hold a FileDescriptorSet that links into a descriptor pool, and
// the schema name must name a message of it. It decodes no payload: every
// decode is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dravon/decode/message_codec.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace dravon::decode {

class ProtobufCodec final : public MessageCodec {
 public:
  // `schema_name` may use "/" between its parts (a/b/C is looked up as a.b.C).
  static DecodeResult<std::unique_ptr<ProtobufCodec>> make(Bytes schema_data, std::string_view schema_name);

  DecodeResult<void> decode_to_sink(Bytes payload, ValueSink& sink) const override;

  const google::protobuf::Descriptor& message() const { return *message_; }

  struct Pool;  // the descriptor pool and the database behind it
  ProtobufCodec(std::shared_ptr<const Pool> pool, const google::protobuf::Descriptor* message)
      : pool_(std::move(pool)), message_(message) {}

 private:
  std::shared_ptr<const Pool> pool_;
  const google::protobuf::Descriptor* message_;
};

}  // namespace dravon::decode
