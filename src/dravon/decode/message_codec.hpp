// The object that decodes one channel's message payloads into sink events.
// A codec keeps no state between payloads, so one codec decodes any number
// of them in sequence.
#pragma once

#include "dravon/decode/value_sink.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode {

class MessageCodec {
 public:
  virtual ~MessageCodec() = default;
  // `payload` is the whole message; `sink` is owned by the caller and used
  // for this call only.
  virtual DecodeResult<void> decode_to_sink(Bytes payload, ValueSink& sink) const = 0;
};

// Turns a sink's answer into the decoders' failure value.
inline DecodeResult<void> charge_sink(ValueSink& sink, const ChargeEvent& event) {
  auto r = sink.charge(event);
  if (!r.ok()) return fail(DecodeError::aborted(r.error()));
  return {};
}

}  // namespace dravon::decode
