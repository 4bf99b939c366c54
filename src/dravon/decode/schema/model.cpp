/*
 * Names and fixed byte sizes of the primitive types, and a search for the first name that repeats
 * in a list.
 */
#include "dravon/decode/schema/model.hpp"

#include <algorithm>
#include <numeric>

namespace dravon::decode::schema {

std::string_view primitive_name(PrimitiveType p) {
  static constexpr std::string_view kNames[] = {
      "bool",   "int8",   "int16",   "int32",   "int64",  "uint8",   "uint16",
      "uint32", "uint64", "float32", "float64", "string", "wstring",
  };
  // Entry i names the PrimitiveType whose value is i; a value past the table falls back to "bool".
  auto i = static_cast<std::size_t>(p);
  return i < std::size(kNames) ? kNames[i] : std::string_view("bool");
}

std::size_t primitive_size(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::Bool:
    case PrimitiveType::Int8:
    case PrimitiveType::UInt8: return 1;
    case PrimitiveType::Int16:
    case PrimitiveType::UInt16: return 2;
    case PrimitiveType::Int32:
    case PrimitiveType::UInt32:
    case PrimitiveType::Float32: return 4;
    case PrimitiveType::Int64:
    case PrimitiveType::UInt64:
    case PrimitiveType::Float64: return 8;
    // Strings have no fixed size, so they report 0.
    case PrimitiveType::String:
    case PrimitiveType::WString: return 0;
  }
  return 0;
}

std::optional<RepeatedName> first_repeated_name(std::span<const std::string_view> names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // By name, and each name's positions in order.
  std::sort(order.begin(), order.end(), [names](std::size_t a, std::size_t b) {
    const int by_name = names[a].compare(names[b]);
    return by_name != 0 ? by_name < 0 : a < b;
  });
  std::optional<RepeatedName> found;
  std::size_t run = 0;  // where the current name's positions begin in `order`
  // In a run of equal names the entry after the run's start is that name's second occurrence; the
  // pair kept is the one whose second occurrence comes earliest. For {a, b, b, a} the runs are a
  // at 0, 3 and b at 1, 2, so {1, 2} wins over {0, 3}. Fewer than two names, or no repeat, give
  // nothing.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (names[order[i]] != names[order[run]]) {
      run = i;
    } else if (i == run + 1 && (!found || order[i] < found->again)) {
      found = RepeatedName{order[run], order[i]};
    }
  }
  return found;
}

}  // namespace dravon::decode::schema
