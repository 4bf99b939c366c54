// Typed numeric arrays that are not ready-made in the payload: the byte swap
// of big-endian arrays, and the attempt of the text-based decoders (JSON,
// MessagePack) to deliver a numeric array as one typed array.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "dravon/decode/value_sink.hpp"

namespace dravon::decode {

// Appends `bytes` to `out`: unchanged when `plain`, else element by element
// (`width` bytes each, width >= 1) with each element's bytes reversed; a
// trailing partial element is dropped.
void append_swapped(ByteBuffer& out, Bytes bytes, std::size_t width, bool plain);

enum class NumericArrayAttempt : std::uint8_t { Handled, NotHandled };

// count * width, saturating at the largest 64-bit value.
inline std::uint64_t saturating_array_bytes(std::uint64_t count, std::uint64_t width) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(count, width, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// Reserves the array's bytes with the sink, converts every element with
// `convert(kind)` (which yields a packed little-endian buffer, or nothing
// when an element does not fit the kind), gives the reservation back, and
// delivers one owned typed array. NotHandled: nothing was delivered and the
// caller must deliver a list.
template <class Convert>
Result<NumericArrayAttempt, error::DecodeAbort> attempt_numeric_array(
    ValueSink& sink, std::string_view path, std::string_view name, NumericKind kind,
    std::uint64_t count, Convert&& convert) {
  const std::uint64_t width = numeric_kind_width(kind);
  const std::uint64_t bytes = saturating_array_bytes(count, width);
  {
    auto r = sink.charge(ChargeEvent::reserve(bytes));
    if (!r.ok()) return fail(r.take_error());
  }
  std::optional<ByteBuffer> buffer = convert(kind);
  sink.release(bytes);
  if (!buffer) return NumericArrayAttempt::NotHandled;
  {
    auto r = sink.charge(ChargeEvent::numeric_array(count, width, name.size()));
    if (!r.ok()) return fail(r.take_error());
  }
  sink.numeric_array_owned(path, name, kind, std::move(*buffer));
  return NumericArrayAttempt::Handled;
}

}  // namespace dravon::decode
