// A wire format decodes one payload against a schema into sink events. The
// implementations keep no state between payloads, so one instance serves any
// number of them; what they derive from the schema alone they may build once,
// in `prepare`.
#pragma once

#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::wire {

class WireFormat {
 public:
  virtual ~WireFormat() = default;
  // Called once with the schema that every later payload is decoded against
  // (same object, never changed afterwards).
  virtual void prepare(const schema::MessageSchema& schema) { (void)schema; }
  virtual DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                            ValueSink& sink) const = 0;
};

}  // namespace dravon::decode::wire
