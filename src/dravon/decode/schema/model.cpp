#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema {

std::string_view primitive_name(PrimitiveType p) {
  static constexpr std::string_view kNames[] = {
      "bool",   "int8",   "int16",   "int32",   "int64",  "uint8",   "uint16",
      "uint32", "uint64", "float32", "float64", "string", "wstring",
  };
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
    case PrimitiveType::String:
    case PrimitiveType::WString: return 0;
  }
  return 0;
}

}  // namespace dravon::decode::schema
