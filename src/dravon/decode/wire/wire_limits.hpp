// Bounds shared by the binary wire decoders, which read untrusted payloads
// against possibly self-referential schemas.
#pragma once

#include <cstdint>

namespace dravon::decode::wire {

// Nesting of structs, unions and array levels a payload may reach; deeper
// data (a self-referential type with a deep payload) is a decode error.
inline constexpr std::uint32_t kMaxNestingDepth = 256;
// Elements whose encoding may take no bytes (empty structs) that one payload
// may declare in all; more is a decode error rather than an endless loop.
inline constexpr std::uint64_t kMaxElementsWithoutBytes = 1u << 20;

}  // namespace dravon::decode::wire
