/*
 * Out-of-line helpers of the sink interface: a printable name for each array element kind, and the
 * dotted field path join.
 */
#include "dravon/decode/value_sink.hpp"

namespace dravon::decode {

std::string_view numeric_kind_name(NumericKind k) {
  static constexpr std::string_view kNames[] = {"i8",  "u8",  "i16", "u16", "i32",
                                                "u32", "i64", "u64", "f32", "f64"};
  auto i = static_cast<std::size_t>(k);
  // Indexed by the enum's numeric value, so kNames must follow NumericKind's order; a value
  // outside it reads as u8.
  return i < std::size(kNames) ? kNames[i] : std::string_view("u8");
}

std::string join_field_path(std::string_view parent, std::string_view name) {
  std::string out;
  if (parent.empty()) {
    out.assign(name);
    return out;
  }
  // Reserves the exact length so the appends allocate at most once.
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent);
  out.push_back('.');
  out.append(name);
  return out;
}

}  // namespace dravon::decode
