/*
 * Decodes a JSON payload by walking its parsed document and feeding each member to a ValueSink.
 * decode_to_sink parses the text, requires an object root and starts JsonWalk at the schema root
 * with depth 0. object visits the members, skips those the sink's selection rejects, and hands
 * each one to value together with the schema definition found by its name. value dispatches on the
 * JSON kind: scalars go out directly, nested objects recurse with the nested definition and depth
 * + 1, and arrays go through deliver_tree_array. Charges to the sink are made per object and after
 * each member or element, and any failing charge ends the walk.
 */
#include "dravon/decode/json.hpp"

#include <optional>

#include "dravon/decode/json_value.hpp"
#include "dravon/decode/tree_array.hpp"
#include "dravon/text.hpp"

namespace dravon::decode {

namespace {

using schema::FieldDef;
using schema::MessageDef;
using Path = FieldPathStack::Path;

// Packs the elements of a JSON array as `kind`; nothing as soon as one is not
// a number that fits.
std::optional<ByteBuffer> json_numbers_to_bytes(const JsonDocument& doc, const JsonNode& array,
                                                NumericKind kind) {
  // The buffer is sized up front, so element i lands at i * width: three elements of a 4-byte kind
  // fill 12 bytes.
  const std::size_t width = numeric_kind_width(kind);
  ByteBuffer out(array.count * width);
  const JsonNode* e = doc.first_element(array);
  for (std::size_t i = 0; i < array.count; ++i, e = doc.next_element(e)) {
    std::uint8_t* at = out.data() + i * width;
    bool ok = false;
    // Nulls, bools, strings and nested containers leave `ok` false, so one of them makes the whole
    // array unpackable.
    switch (e->kind) {
      case JsonKind::Unsigned: ok = pack_unsigned(at, kind, e->u); break;
      case JsonKind::Negative: ok = pack_negative(at, kind, e->i); break;
      case JsonKind::Float: ok = pack_float(at, kind, e->f); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

class JsonWalk {
 public:
  JsonWalk(const schema::MessageSchema& schema, const FieldNameIndex& names, ValueSink& sink, const JsonDocument& doc)
      : schema_(schema), names_(names), sink_(sink), doc_(doc), tree_(sink.wants_tree()) {}

  DecodeResult<void> object(const JsonNode& obj, const MessageDef* def, Path path, std::size_t depth) {
    // For sinks that build no tree, objects eight or more levels below the root are skipped whole
    // and charge nothing.
    if (depth >= kUntreedObjectDepth && !tree_) return {};
    DRAVON_TRY(charge_sink(sink_, ChargeEvent::visits(obj.count)));
    for (const JsonMember* m = doc_.members_begin(obj); m != doc_.members_end(obj); ++m) {
      std::string_view name = doc_.key(*m);
      // The scope extends the path stack by this member's name for the rest of the iteration; its
      // path is what value receives.
      FieldPathStack::Scope member_path(paths_, path, name);
      // Rejected members are skipped, though the visits charge above already counted them.
      if (sink_.has_selection() && !sink_.selects_field(member_path.view(), name)) continue;
      DRAVON_TRY(value(doc_.value(*m), names_.find(schema_, def, name), member_path.path(), name, depth));
      DRAVON_TRY(charge_sink(sink_, ChargeEvent::poll()));
    }
    return {};
  }

 private:
  DecodeResult<void> value(const JsonNode& v, const FieldDef* type, Path path, std::string_view name,
                           std::size_t depth) {
    std::string_view p = paths_.view(path);
    switch (v.kind) {
      case JsonKind::Null: sink_.null(p, name); return {};
      case JsonKind::Bool: sink_.number(p, name, NumericValue::from_bool(v.b)); return {};
      // Values up to INT64_MAX go out as signed, only larger ones as unsigned: 5 becomes i64 5,
      // while 2^63 becomes u64.
      case JsonKind::Unsigned:
        sink_.number(p, name,
                     v.u <= static_cast<std::uint64_t>(INT64_MAX)
                         ? NumericValue::from_i64(static_cast<std::int64_t>(v.u))
                         : NumericValue::from_u64(v.u));
        return {};
      case JsonKind::Negative: sink_.number(p, name, NumericValue::from_i64(v.i)); return {};
      case JsonKind::Float: sink_.number(p, name, NumericValue::from_f64(v.f)); return {};
      // Strings reach only tree-building sinks; others get nothing for this member.
      case JsonKind::String:
        if (tree_) sink_.string(p, name, doc_.string(v));
        return {};
      case JsonKind::Array:
        // Arrays are not delivered at all to sinks that build no tree.
        if (!tree_) return {};
        // The first callback tries to pack the array as one typed block; the second delivers it
        // element by element.
        return deliver_tree_array(
            sink_, type, p, name, v.count,
            [&](NumericKind kind) { return json_numbers_to_bytes(doc_, v, kind); },
            [&]() -> DecodeResult<void> {
              const JsonNode* e = doc_.first_element(v);
              for (std::size_t i = 0; i < v.count; ++i, e = doc_.next_element(e)) {
                // Elements share the array's path and field type and carry an empty name.
                DRAVON_TRY(value(*e, type, path, std::string_view(), depth));
                DRAVON_TRY(charge_sink(sink_, ChargeEvent::poll()));
              }
              return {};
            });
      case JsonKind::Object:
        sink_.begin_struct(name);
        // Depth rises only with nested objects; arrays between them do not count toward the limit.
        DRAVON_TRY(object(v, nested_definition(schema_, type), path, depth + 1));
        sink_.end_struct();
        return {};
    }
    return {};
  }

  const schema::MessageSchema& schema_;
  const FieldNameIndex& names_;
  ValueSink& sink_;
  const JsonDocument& doc_;
  const bool tree_;
  FieldPathStack paths_;
};

}  // namespace

DecodeResult<void> JsonCodec::decode_to_sink(Bytes payload, ValueSink& sink) const {
  JsonDocument doc;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto r = doc.parse(text); !r.ok()) return error::decode_fail(text::cat("invalid JSON message: ", r.error()));
  if (doc.root().kind != JsonKind::Object) return error::decode_fail("JSON message root is not an object");
  // The root object's own visit is charged here; object charges its members.
  DRAVON_TRY(charge_sink(sink, ChargeEvent::visits(1)));
  JsonWalk walk(schema_, names_, sink, doc);
  DRAVON_TRY(walk.object(doc.root(), &schema_.root(), Path{}, 0));
  return charge_sink(sink, ChargeEvent::poll());
}

}  // namespace dravon::decode
