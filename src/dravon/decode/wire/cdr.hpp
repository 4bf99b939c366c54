// CDR payloads (XCDR1 and XCDR2 of OMG XTypes, both byte orders) decoded
// against a MessageSchema into ValueSink events.
#pragma once

#include <cstdint>

#include "dravon/decode/wire/wire_format.hpp"
#include "dravon/decode/wire/wire_limits.hpp"

namespace dravon::decode::wire::cdr {

class CdrWire final : public WireFormat {
 public:
  DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                    ValueSink& sink) const override;
};

}  // namespace dravon::decode::wire::cdr
