// The array step shared by the decoders of self-describing payloads (JSON,
// MessagePack): an array whose field is declared numeric is first offered as
// one typed array; when an element does not convert, or the field is not
// numeric, the array goes out as a list of its elements.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dravon/decode/message_codec.hpp"
#include "dravon/decode/numeric_array.hpp"
#include "dravon/decode/schema/model.hpp"

namespace dravon::decode {

// The typed-array attempt for a field of a numeric type: true when a typed
// array was delivered. Kept out of line: the list form recurses through the
// caller, whose frame should stay small for deeply nested payloads.
template <class Convert>
[[gnu::noinline]] DecodeResult<bool> try_typed_array(ValueSink& sink, const schema::FieldDef* type,
                                                     std::string_view path, std::string_view name,
                                                     std::uint64_t count, Convert& convert) {
  if (type == nullptr || type->field_kind != schema::FieldKind::Primitive) return false;
  auto kind = numeric_kind_of(type->primitive);
  if (!kind) return false;
  auto attempt = attempt_numeric_array(sink, path, name, *kind, count, convert);
  if (!attempt.ok()) return fail(DecodeError::aborted(attempt.error()));
  if (attempt.value() == NumericArrayAttempt::Handled) return true;
  // The elements are visited once more as a list.
  DRAVON_TRY(charge_sink(sink, ChargeEvent::visits(count)));
  return false;
}

// `convert(kind)` packs the elements or yields nothing; `each()` delivers
// the elements of the list form (and returns its DecodeResult).
template <class Convert, class Each>
DecodeResult<void> deliver_tree_array(ValueSink& sink, const schema::FieldDef* type,
                                      std::string_view path, std::string_view name,
                                      std::uint64_t count, Convert&& convert, Each&& each) {
  DRAVON_TRY(charge_sink(sink, ChargeEvent::visits(count)));
  {
    auto typed = try_typed_array(sink, type, path, name, count, convert);
    if (!typed.ok()) return fail(typed.take_error());
    if (typed.value()) return {};
  }
  DRAVON_TRY(charge_sink(sink, ChargeEvent::container(count)));
  sink.begin_list(name, count);
  DRAVON_TRY(each());
  sink.end_list();
  return {};
}

// The message a nested object is read against: the field's message when its
// index is within the table.
inline const schema::MessageDef* nested_definition(const schema::MessageSchema& schema,
                                                   const schema::FieldDef* type) {
  if (type == nullptr || type->field_kind != schema::FieldKind::Message) return nullptr;
  if (type->message_index >= schema.messages.size()) return nullptr;
  return &schema.messages[type->message_index];
}

// The fields of every message of a schema ordered by name, so that the
// member of a payload object finds its field in logarithmic time: objects
// with many members against messages with many fields stay linear.
class FieldNameIndex {
 public:
  explicit FieldNameIndex(const schema::MessageSchema& schema);

  // The first field of `def` named `name`; `def` is null or a message of
  // `schema`, the schema the index was built from.
  const schema::FieldDef* find(const schema::MessageSchema& schema, const schema::MessageDef* def,
                               std::string_view name) const;

 private:
  // Per message: positions of its fields, ordered by name, then position.
  std::vector<std::vector<std::uint32_t>> by_name_;
};

// Packs one element into `out` as `kind`, from its integer or float
// value; false when it does not fit the kind. Floats never fill integer kinds.
bool pack_unsigned(std::uint8_t* out, NumericKind kind, std::uint64_t v);
bool pack_negative(std::uint8_t* out, NumericKind kind, std::int64_t v);
bool pack_float(std::uint8_t* out, NumericKind kind, double v);

}  // namespace dravon::decode
