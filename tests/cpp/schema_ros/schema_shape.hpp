// A compact text of a schema's shape, so tests compare whole schemas at a
// glance: one line per message, "#<index> " then "name:type" per field, where
// type is the primitive word, "time", "duration" or "@<message index>",
// followed by "[n]" per fixed and "[]" per unbounded dimension.
#pragma once

#include <string>

#include "dravon/decode/schema/model.hpp"
#include "dravon/text.hpp"

namespace schema_test {

inline std::string field_shape(const dravon::decode::schema::FieldDef& f) {
  using dravon::decode::schema::FieldKind;
  std::string out = f.name + ":";
  switch (f.field_kind) {
    case FieldKind::Primitive: out += dravon::decode::schema::primitive_name(f.primitive); break;
    case FieldKind::Message: dravon::text::append(out, "@", f.message_index); break;
    case FieldKind::Time: out += "time"; break;
    case FieldKind::Duration: out += "duration"; break;
  }
  for (const auto& d : f.dims) {
    if (d.is_fixed()) {
      dravon::text::append(out, "[", d.size, "]");
    } else {
      out += "[]";
    }
  }
  return out;
}

inline std::string schema_shape(const dravon::decode::schema::MessageSchema& s) {
  std::string out;
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    if (i != 0) out += "\n";
    dravon::text::append(out, "#", i);
    for (const auto& f : s.messages[i].fields) dravon::text::append(out, " ", field_shape(f));
  }
  return out;
}

}  // namespace schema_test
