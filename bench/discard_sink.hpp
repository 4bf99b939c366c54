// A sink for benchmarks that wants every value and keeps nothing, so that
// the cost left is the decoder's own.
#pragma once

#include <cstdint>
#include <string_view>

#include "dravon/decode/value_sink.hpp"

namespace bench {

using dravon::decode::ByteBuffer;
using dravon::decode::Bytes;
using dravon::decode::ChargeEvent;
using dravon::decode::ChargeResult;
using dravon::decode::NumericKind;
using dravon::decode::NumericValue;
using dravon::decode::ValueSink;

// Every wants and selects hook answers true and no selection is set, so the decoder walks and
// emits every value, while each callback only adds to events.
class DiscardSink final : public ValueSink {
 public:
  // A tally a benchmark can pass to DoNotOptimize; scalars, times, nulls and struct or list bounds
  // add one each.
  std::uint64_t events = 0;
  bool wants_values() override { return true; }
  bool wants_tree() override { return true; }
  bool has_selection() override { return false; }
  bool selects_path(std::string_view, std::string_view) override { return true; }
  bool selects_field(std::string_view, std::string_view) override { return true; }
  bool is_strict() override { return true; }
  // Every charge returns a default ChargeResult and release does nothing, so no budget is tracked
  // here.
  ChargeResult charge(const ChargeEvent&) override { return {}; }
  void release(std::uint64_t) override {}
  void number(std::string_view, std::string_view, NumericValue) override { ++events; }
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override { ++events; }
  // A string adds one only when non-empty, and byte blobs and numeric arrays add their byte count,
  // so events is a tally rather than a count of calls.
  void string(std::string_view, std::string_view, std::string_view t) override { events += t.size() != 0; }
  void null(std::string_view, std::string_view) override { ++events; }
  void bytes(std::string_view, std::string_view, Bytes b) override { events += b.size(); }
  void numeric_array(std::string_view, std::string_view, NumericKind, Bytes b) override {
    events += b.size();
  }
  void numeric_array_owned(std::string_view, std::string_view, NumericKind, ByteBuffer&& b) override {
    events += b.size();
  }
  void begin_struct(std::string_view) override { ++events; }
  void end_struct() override { ++events; }
  void begin_list(std::string_view, std::uint64_t) override { ++events; }
  void end_list() override { ++events; }
};

}  // namespace bench
