// A wire format decodes one payload against a schema into sink events. The
// implementations hold no state, so one instance serves any number of
// payloads.
#pragma once

#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::wire {

class WireFormat {
 public:
  virtual ~WireFormat() = default;
  virtual DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                            ValueSink& sink) const = 0;
};

}  // namespace dravon::decode::wire
