/*
 * Turns one decoded element into the bytes of a typed numeric array, and finds a message's field
 * by name. The pack functions check the value against the element kind's range and write at `out`
 * only on success, so a false return tells the caller to give up the typed form. FieldNameIndex
 * sorts each message's field positions by name once per schema, and find then binary-searches
 * them.
 */
#include "dravon/decode/tree_array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dravon::decode {

namespace {

// Copies through memcpy so that `out` needs no alignment for T.
template <class T>
void store(std::uint8_t* out, T v) {
  // Little-endian hosts only: the packed arrays are little-endian.
  std::memcpy(out, &v, sizeof v);
}

template <class T>
bool store_if_within(std::uint8_t* out, std::int64_t v) {
  // The lower bound is compared as int64, and the upper bound as uint64 and only for positive v.
  // For T = int8, -128 fits while -129 and 128 do not.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
    return false;
  store(out, static_cast<T>(v));
  return true;
}

template <class T>
bool store_unsigned_if_within(std::uint8_t* out, std::uint64_t v) {
  // v is never negative, so only the upper bound is checked: 200 fits u8 but not i8.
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
    // Any uint64 fits u64; the float kinds take every value, rounded (through double for f32),
    // with no range check.
    case NumericKind::u64: store(out, v); return true;
    case NumericKind::f32: store(out, static_cast<float>(static_cast<double>(v))); return true;
    case NumericKind::f64: store(out, static_cast<double>(v)); return true;
  }
  // Reached only for a kind outside the enum.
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
    // Unsigned kinds take only v >= 0 and then reuse the unsigned range checks; a negative value
    // makes the typed form fail.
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
    // Integer kinds never take a float, not even one with an integral value such as 3.0.
    default: return false;
  }
}

FieldNameIndex::FieldNameIndex(const schema::MessageSchema& schema) {
  by_name_.resize(schema.messages.size());
  for (std::size_t m = 0; m < schema.messages.size(); ++m) {
    const auto& fields = schema.messages[m].fields;
    std::vector<std::uint32_t>& order = by_name_[m];
    order.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // stable_sort keeps equal names in declaration order, so lower_bound in find lands on the
    // first field of a repeated name.
    std::stable_sort(order.begin(), order.end(),
                     [&fields](std::uint32_t a, std::uint32_t b) { return fields[a].name < fields[b].name; });
  }
}

const schema::FieldDef* FieldNameIndex::find(const schema::MessageSchema& schema, const schema::MessageDef* def,
                                             std::string_view name) const {
  if (def == nullptr) return nullptr;
  // The message's index is its position in schema.messages, so `def` must point into that vector;
  // an index past what the constructor indexed yields null.
  const auto m = static_cast<std::size_t>(def - schema.messages.data());
  if (m >= by_name_.size()) return nullptr;
  const auto& fields = def->fields;
  const std::vector<std::uint32_t>& order = by_name_[m];
  auto it = std::lower_bound(order.begin(), order.end(), name,
                             [&fields](std::uint32_t i, std::string_view n) { return fields[i].name < n; });
  // Null when no field sorts at or after `name`, or when the one lower_bound found has a different
  // name.
  if (it == order.end() || fields[*it].name != name) return nullptr;
  return &fields[*it];
}

}  // namespace dravon::decode
