// The body shared by the schema reader and decoder harnesses.
//
// Input: one mode byte, one selection byte, the schema name up to a line
// feed, the schema text up to a NUL byte, then the payload (for the schema
// harnesses, which decode nothing, the schema is all the rest). The mode byte
// picks one of the given encoding pairs and the sink's switches, so one
// input exercises a schema reader and a decoder under every kind of sink.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "dravon/decode/codec.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

struct EncodingPair {
  std::string_view schema_encoding;
  std::string_view message_encoding;
};

inline void run_codec(const std::uint8_t* data, std::size_t size, std::initializer_list<EncodingPair> pairs,
                      bool decode) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  const std::uint8_t salt = in.u8();
  std::string_view name = in.until('\n');
  // Schema names reach the codec as UTF-8 (an MCAP string or a Python str);
  // schema texts and payloads are arbitrary bytes.
  if (!dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) name = {};
  // A descriptor set is binary, so a harness that only reads schemas takes
  // the whole rest as the schema.
  const std::string_view schema =
      decode ? in.until('\0') : std::string_view(reinterpret_cast<const char*>(in.rest().data()), in.rest().size());
  const auto payload = decode ? in.rest() : std::span<const std::uint8_t>();
  const EncodingPair pair = pairs.begin()[mode % pairs.size()];

  auto codec = dravon::decode::make_codec(pair.schema_encoding, pair.message_encoding, bytes_of(schema), name);
  if (!codec.ok()) {
    check_decode_error(codec.error());
    return;
  }
  if (!decode) return;
  CheckingSink::Mode sink_mode;
  sink_mode.tree = (mode & 0x10) == 0;
  sink_mode.strict = (mode & 0x20) == 0;
  sink_mode.selection = (mode & 0x40) != 0;
  sink_mode.select_salt = salt;
  CheckingSink sink(sink_mode);
  auto r = (*codec)->decode_to_sink(payload, sink);
  if (!r.ok()) {
    check_decode_error(r.error());
    if (r.error().kind() == dravon::error::DecodeError::Kind::Aborted) {
      check(sink.aborted(), "decoder reports an abort the sink never made");
    }
  }
  sink.finish(r.ok());
}

}  // namespace fuzz
