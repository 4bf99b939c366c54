// The one in-memory description of a channel's message type. Every schema
// reader produces a MessageSchema; every decoder, the projection and the Arrow
// mapping read it. Plain data: built once by a reader, then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravon::decode::schema {

enum class PrimitiveType : std::uint8_t {
  Bool = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float32 = 9,
  Float64 = 10,
  String = 11,
  WString = 12,
};

// The model's own type word ("bool", "int8", ..., "wstring").
std::string_view primitive_name(PrimitiveType p);
// Size in bytes of a fixed-size primitive; 0 for String and WString.
std::size_t primitive_size(PrimitiveType p);

// Two positions of one name in a list of a message's member names.
struct RepeatedName {
  std::size_t first;  // where the name is first given
  std::size_t again;  // where it comes again
};
// The earliest position in `names` whose name an earlier one already gave,
// and that earlier one; nothing when the names all differ. A message read
// with such a pair would give both columns one name and fill them from
// either member. Sorts positions rather than hashing names, so that no
// choice of names costs more than n log n comparisons.
std::optional<RepeatedName> first_repeated_name(std::span<const std::string_view> names);

enum class Extensibility : std::uint8_t { Final = 0, Appendable = 1, Mutable = 2 };

enum class ArrayKind : std::uint8_t { None = 0, Fixed = 1, Sequence = 2 };

enum class FieldKind : std::uint8_t { Primitive = 0, Message = 1, Time = 2, Duration = 3 };

struct ArrayDim {
  enum class Kind : std::uint8_t { Fixed = 0, Unbounded = 1 };
  Kind kind = Kind::Fixed;
  std::uint64_t size = 0;  // meaningful for Fixed only

  static ArrayDim fixed(std::uint64_t n) { return {Kind::Fixed, n}; }
  static ArrayDim unbounded() { return {Kind::Unbounded, 0}; }
  bool is_fixed() const { return kind == Kind::Fixed; }
  friend bool operator==(const ArrayDim&, const ArrayDim&) = default;
};

struct FieldDef {
  std::string name = {};
  std::string type_name = {};
  FieldKind field_kind = FieldKind::Primitive;
  PrimitiveType primitive = PrimitiveType::Bool;
  std::uint64_t message_index = 0;
  ArrayKind array_kind = ArrayKind::None;
  std::uint64_t array_count = 0;
  std::vector<ArrayDim> dims = {};  // outermost first
  bool optional = false;
  // An IDL enum, read as uint32: XCDR2 delimits collections of them.
  bool is_enum = false;
  std::optional<std::uint32_t> member_id = {};
  std::optional<std::string> description = {};
  std::optional<std::vector<std::string>> labels = {};

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// The name of a union's discriminator, the first field of its message. No
// schema language's identifier can hold a '$', so no member a text declares
// takes it.
inline constexpr std::string_view kUnionDiscriminator = "$discriminator";

struct UnionInfo {
  std::optional<std::uint64_t> default_member;
  // (label, member index). A label holds its value modulo 2^64, so that
  // labels of an unsigned 64-bit discriminator at or above 2^63 read as
  // negative here; it matches a discriminator whose value, extended to 64
  // bits in the discriminator's own type, has the same bits.
  std::vector<std::pair<std::int64_t, std::uint64_t>> cases;

  friend bool operator==(const UnionInfo&, const UnionInfo&) = default;
};

struct MessageDef {
  std::vector<FieldDef> fields = {};
  std::optional<UnionInfo> union_info = {};
  bool is_union = false;
  bool hashed_member_ids = false;
  Extensibility extensibility = Extensibility::Appendable;

  friend bool operator==(const MessageDef&, const MessageDef&) = default;
};

struct MessageSchema {
  std::vector<MessageDef> messages;
  std::uint64_t root_index = 0;

  // Appends a message (possibly a placeholder whose fields come later) and
  // returns its index.
  std::uint64_t push(MessageDef def) {
    messages.push_back(std::move(def));
    return messages.size() - 1;
  }
  void set_fields(std::uint64_t index, std::vector<FieldDef> fields) {
    messages[index].fields = std::move(fields);
  }
  const MessageDef& root() const { return messages[root_index]; }

  friend bool operator==(const MessageSchema&, const MessageSchema&) = default;
};

}  // namespace dravon::decode::schema
