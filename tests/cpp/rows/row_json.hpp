// A row as JSON in the shape the wire tests' recording sink builds, so that
// rows compare with what the decoders deliver and with expected messages.
#pragma once

#include <nlohmann/json.hpp>

#include "dravon/decode/materialized_value.hpp"
#include "wire/recording_sink.hpp"

namespace rows_test {

inline nlohmann::json to_json(dravon::decode::ValueRef v) {
  using dravon::decode::ValueKind;
  switch (v.kind()) {
    case ValueKind::Null: return nullptr;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int();
    case ValueKind::UInt: return v.as_uint();
    case ValueKind::Float: return v.as_float();
    case ValueKind::String: return std::string(v.as_string());
    case ValueKind::Bytes: {
      auto b = v.as_bytes();
      return nlohmann::json(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    case ValueKind::NumericArray: return wire_test::array_json(v.numeric_kind(), v.as_bytes());
    case ValueKind::List: {
      nlohmann::json out = nlohmann::json::array();
      for (auto e : v) out.push_back(to_json(e));
      return out;
    }
    case ValueKind::Struct: {
      nlohmann::json out = nlohmann::json::object();
      for (auto m : v) out[std::string(m.name())] = to_json(m);
      return out;
    }
  }
  return nullptr;
}

}  // namespace rows_test
