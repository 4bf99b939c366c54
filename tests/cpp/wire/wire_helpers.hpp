// Hand-built schemas and payloads for the wire decoder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/model.hpp"
#include "dravon/log/log.hpp"

namespace wire_test {

namespace sc = dravon::decode::schema;
using P = sc::PrimitiveType;

inline sc::FieldDef prim(std::string name, P p) {
  sc::FieldDef f;
  f.name = std::move(name);
  f.primitive = p;
  f.type_name = std::string(sc::primitive_name(p));
  return f;
}
inline sc::FieldDef nested(std::string name, std::uint64_t index) {
  sc::FieldDef f;
  f.name = std::move(name);
  f.field_kind = sc::FieldKind::Message;
  f.message_index = index;
  return f;
}
inline sc::FieldDef time_field(std::string name, bool duration = false) {
  sc::FieldDef f;
  f.name = std::move(name);
  f.field_kind = duration ? sc::FieldKind::Duration : sc::FieldKind::Time;
  return f;
}
// Adds an outer dimension: 0 for a sequence, n for a fixed size.
inline sc::FieldDef seq(sc::FieldDef f) {
  f.dims.insert(f.dims.begin(), sc::ArrayDim::unbounded());
  f.array_kind = sc::ArrayKind::Sequence;
  return f;
}
inline sc::FieldDef fixed(sc::FieldDef f, std::uint64_t n) {
  const std::uint64_t inner = f.array_kind == sc::ArrayKind::Fixed ? f.array_count : 1;
  f.dims.insert(f.dims.begin(), sc::ArrayDim::fixed(n));
  f.array_kind = sc::ArrayKind::Fixed;
  f.array_count = n * inner;
  return f;
}
inline sc::FieldDef with_id(sc::FieldDef f, std::uint32_t id) {
  f.member_id = id;
  return f;
}
inline sc::FieldDef optional(sc::FieldDef f) {
  f.optional = true;
  return f;
}

inline sc::MessageDef msg(std::vector<sc::FieldDef> fields,
                          sc::Extensibility ext = sc::Extensibility::Final) {
  sc::MessageDef m;
  m.fields = std::move(fields);
  m.extensibility = ext;
  return m;
}
// A schema whose root is messages[0].
inline sc::MessageSchema schema_of(std::vector<sc::MessageDef> messages) {
  sc::MessageSchema s;
  s.messages = std::move(messages);
  return s;
}

// A root { Wide w; uint8 x } where Wide and the messages below it each hold
// two fields of the next and the last is empty: a Wide value takes no bytes
// yet unfolds into 2^levels empty structs. `wrap` gives the root's field `w`
// the given outer dimension (0: none).
inline sc::MessageSchema doubling_empty_schema(int levels, std::uint64_t wrap = 0) {
  sc::FieldDef w = nested("w", 1);
  if (wrap != 0) {
    w.dims.push_back(sc::ArrayDim::fixed(wrap));
    w.array_kind = sc::ArrayKind::Fixed;
    w.array_count = wrap;
  }
  sc::FieldDef x;
  x.name = "x";
  x.primitive = P::UInt8;
  std::vector<sc::MessageDef> ms{msg({w, x})};
  for (int k = 0; k < levels; ++k)
    ms.push_back(msg({nested("a", static_cast<std::uint64_t>(k + 2)),
                      nested("b", static_cast<std::uint64_t>(k + 2))}));
  ms.push_back(msg({}));
  return schema_of(std::move(ms));
}

// The failures of the bound on values that take no bytes: an array's count
// past it, and structs counted one by one past it.
inline std::string too_many_free(std::uint64_t n) {
  return "Decode error: array of " + std::to_string(n) +
         " elements that take no bytes exceeds the limit of 1048576 such elements per message";
}
inline const std::string too_many_free_structs =
    "Decode error: structs that take no bytes exceed the limit of 1048576 such values per message";

// Writes payload bytes; aligned writes count from `origin`.
struct W {
  std::vector<std::uint8_t> b;
  bool le = true;
  std::size_t origin = 0;
  bool packed = false;  // ROS 1: no alignment anywhere
  std::size_t max_align = 8;  // XCDR2: 4

  W& raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  W& raw(const std::vector<std::uint8_t>& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  W& align(std::size_t n) {
    n = std::min(n, max_align);
    while (!packed && (b.size() - origin) % n) b.push_back(0);
    return *this;
  }
  template <class T>
  W& put(T v, bool aligned = true) {
    if (aligned) align(sizeof(T));
    std::uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    if (!le) std::reverse(tmp, tmp + sizeof(T));
    b.insert(b.end(), tmp, tmp + sizeof(T));
    return *this;
  }
  W& u8(std::uint8_t v) { return put(v); }
  W& u16(std::uint16_t v) { return put(v); }
  W& u32(std::uint32_t v) { return put(v); }
  W& u64(std::uint64_t v) { return put(v); }
  W& i32(std::int32_t v) { return put(v); }
  W& f64(double v) { return put(v); }
  W& str(std::string_view s, bool nul = true) {
    u32(static_cast<std::uint32_t>(s.size() + (nul ? 1 : 0)));
    b.insert(b.end(), s.begin(), s.end());
    if (nul) b.push_back(0);
    return *this;
  }
};

// A CDR payload: the 4-byte header, then the body with its origin after it.
inline W cdr(std::uint16_t id) {
  W w;
  w.le = (id & 1) != 0;
  w.max_align = id >= 6 ? 4 : 8;
  w.b = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0, 0};
  w.origin = 4;
  return w;
}

// Collects log records while alive.
class LogCapture : public dravon::log::Sink {
 public:
  explicit LogCapture(dravon::log::Level max) { dravon::log::replace_sink(this, max); }
  ~LogCapture() override { dravon::log::replace_sink(nullptr, dravon::log::Level::Off); }
  bool enabled(dravon::log::Level, std::string_view) override { return true; }
  void write(dravon::log::Level, std::string_view target, std::string_view message) override {
    records.push_back(std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> records;
};

}  // namespace wire_test
