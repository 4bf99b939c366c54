// CDR payloads (XCDR1 and XCDR2 of OMG XTypes, both byte orders) decoded
// against a MessageSchema into ValueSink events.
#pragma once

#include <cstdint>

#include "dravon/decode/wire/wire_format.hpp"

namespace dravon::decode::wire::cdr {

// Nesting of structs, unions and array levels a payload may reach; deeper
// data (a self-referential type with a deep payload) is a decode error.
inline constexpr std::uint32_t kMaxNestingDepth = 256;
// Elements whose encoding may take no bytes (empty structs) that one payload
// may declare in all; more is a decode error rather than an endless loop.
inline constexpr std::uint64_t kMaxElementsWithoutBytes = 1u << 20;

class CdrWire final : public WireFormat {
 public:
  DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                    ValueSink& sink) const override;
};

}  // namespace dravon::decode::wire::cdr
