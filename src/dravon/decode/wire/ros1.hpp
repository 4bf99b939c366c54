// ROS 1 payloads (little-endian, unaligned, no header) decoded against a
// MessageSchema into ValueSink events. Strict sinks treat a payload that ends
// early as an error; lenient ones drop the values it no longer holds.
#pragma once

#include "dravon/decode/wire/wire_format.hpp"
#include "dravon/decode/wire/wire_limits.hpp"

namespace dravon::decode::wire::ros1 {

class Ros1Wire final : public WireFormat {
 public:
  DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                    ValueSink& sink) const override;
};

}  // namespace dravon::decode::wire::ros1
