// Helpers shared by the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/json_schema.hpp"
#include "dravon/decode/value_sink.hpp"

namespace codec_test {

inline dravon::decode::Bytes as_bytes(std::string_view s) {
  return dravon::decode::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A codec of type C over the schema read from a JSON Schema text.
template <class C>
C codec_for(std::string_view schema_text) {
  auto s = dravon::decode::schema::parse_json_schema(schema_text);
  EXPECT_TRUE(s.ok());
  return C(std::move(s).value());
}

}  // namespace codec_test
