#include "dravon/decode/tree_array.hpp"

#include <cstring>
#include <limits>

namespace dravon::decode {

namespace {

template <class T>
void store(std::uint8_t* out, T v) {
  // Little-endian hosts only: the packed arrays are little-endian.
  std::memcpy(out, &v, sizeof v);
}

template <class T>
bool store_if_within(std::uint8_t* out, std::int64_t v) {
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return false;
  store(out, static_cast<T>(v));
  return true;
}

template <class T>
bool store_unsigned_if_within(std::uint8_t* out, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  store(out, static_cast<T>(v));
  return true;
}

}  // namespace

bool pack_unsigned(std::uint8_t* out, NumericKind kind, std::uint64_t v) {
  switch (kind) {
    case NumericKind::i8: return store_unsigned_if_within<std::int8_t>(out, v);
    case NumericKind::u8: return store_unsigned_if_within<std::uint8_t>(out, v);
    case NumericKind::i16: return store_unsigned_if_within<std::int16_t>(out, v);
    case NumericKind::u16: return store_unsigned_if_within<std::uint16_t>(out, v);
    case NumericKind::i32: return store_unsigned_if_within<std::int32_t>(out, v);
    case NumericKind::u32: return store_unsigned_if_within<std::uint32_t>(out, v);
    case NumericKind::i64: return store_unsigned_if_within<std::int64_t>(out, v);
    case NumericKind::u64: store(out, v); return true;
    case NumericKind::f32: store(out, static_cast<float>(static_cast<double>(v))); return true;
    case NumericKind::f64: store(out, static_cast<double>(v)); return true;
  }
  return false;
}

bool pack_negative(std::uint8_t* out, NumericKind kind, std::int64_t v) {
  switch (kind) {
    case NumericKind::i8: return store_if_within<std::int8_t>(out, v);
    case NumericKind::i16: return store_if_within<std::int16_t>(out, v);
    case NumericKind::i32: return store_if_within<std::int32_t>(out, v);
    case NumericKind::i64: store(out, v); return true;
    case NumericKind::u8:
    case NumericKind::u16:
    case NumericKind::u32:
    case NumericKind::u64: return v >= 0 && pack_unsigned(out, kind, static_cast<std::uint64_t>(v));
    case NumericKind::f32: store(out, static_cast<float>(static_cast<double>(v))); return true;
    case NumericKind::f64: store(out, static_cast<double>(v)); return true;
  }
  return false;
}

bool pack_float(std::uint8_t* out, NumericKind kind, double v) {
  switch (kind) {
    case NumericKind::f32: store(out, static_cast<float>(v)); return true;
    case NumericKind::f64: store(out, v); return true;
    default: return false;
  }
}

}  // namespace dravon::decode
