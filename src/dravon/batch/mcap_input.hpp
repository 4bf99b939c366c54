// Feeding supplied bytes into a record framer. `RecordSource` keeps the last
// piece its owner supplied, feeds the framer from it in the portions the
// framer asks for, charges the step budget, rebuilds the framer after a very
// large record, and turns framer failures into CodecError values naming the
// stream ("file" or "chunk") they came from. No I/O: when it has nothing left
// to feed it says so, and its owner supplies more.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "dravon/batch/step_budget.hpp"
#include "dravon/error/codec_error.hpp"
#include "mcap/records.hpp"
#include "mcap/sans_io/linear_reader.hpp"

namespace dravon::batch {

enum class SourceContext : std::uint8_t { file, chunk };
std::string_view context_word(SourceContext context);

// A record over this many body bytes makes the source rebuild its framer, so
// that one huge record does not pin a huge window for the rest of the stream.
inline constexpr std::uint64_t RECORD_READER_REBUILD_BYTES = 1048576;
// The most one feed copies into the framer.
inline constexpr std::uint64_t kMaxFeedBytes = 65536;

// A framer failure as a CodecError: "{context} record parse failed: {text}",
// resource_limit for an over-long record, corrupt_input otherwise. No context
// field is set; the caller adds what it knows.
CodecErrorPtr record_parse_failure(SourceContext context, const mcap::ContainerError& e);

struct Fed {
  std::uint64_t n = 0;
};
struct NoPending {};
using FeedOutcome = std::variant<Fed, NoPending>;

enum class PumpOutcome : std::uint8_t {
  NeedBytes,    // nothing left to feed, and more bytes will come
  BudgetSpent,  // the step budget is used up: step again
  Finished,     // the framer reached the end of the stream
  Stopped,      // on_record asked to stop after the record it was given
};

class RecordSource {
 public:
  // `limit`: the largest record body; `total`: how many bytes the source
  // will be given in all (only sizes the framer's window).
  RecordSource(std::uint64_t limit, std::uint64_t total, SourceContext context);

  // Hands over the next piece of the stream, replacing the previous one
  // (which must have been fed completely: pump answered NeedBytes).
  void supply(std::vector<std::uint8_t> piece);
  // The same for bytes the owner keeps alive until the source asks for more.
  void supply_view(mcap::ByteView piece);

  // Feeds up to `wanted` bytes (never more than `byte_budget` or 65,536) of
  // the pending piece into the framer.
  CodecResult<FeedOutcome> feed(std::uint64_t wanted, std::uint64_t byte_budget);

  // Runs the framer until it needs bytes that are not there, the budget is
  // spent, or the stream ends. Each record goes to
  // `on_record(std::uint8_t opcode, mcap::ByteView body) -> CodecResult<void>`
  // (the body is valid during the call only); its failure passes through.
  // An on_record answering CodecResult<bool> stops the pump after a record
  // it answers true for (the record is charged first).
  template <class OnRecord>
  CodecResult<PumpOutcome> pump(StepBudget& budget, bool more_bytes_can_come, OnRecord&& on_record);

  // Stream offset of the record being handed to on_record, or, after a
  // framer failure, of the record the framer was reading.
  std::uint64_t record_offset() const { return record_offset_; }
  std::uint64_t fed() const { return fed_; }
  std::uint64_t total() const { return total_; }
  bool input_ended() const { return input_ended_; }
  SourceContext context() const { return context_; }
  // Bytes of the pending piece not yet fed.
  std::uint64_t pending_bytes() const { return pending_.size() - read_index_; }
  const mcap::sans_io::RecordFramer& framer() const { return framer_; }

 private:
  // One turn of the pump loop: frame one record in place from the pending
  // piece when the framer holds nothing and the budget covers it, else ask
  // the framer. Returns the record to hand on, or an outcome to return.
  struct Turn {
    std::optional<mcap::sans_io::RecordEvent> record;
    bool rebuild_after = false;
    std::optional<PumpOutcome> outcome;
  };
  CodecResult<Turn> turn(StepBudget& budget, bool more_bytes_can_come);
  void end_input();

  mcap::sans_io::RecordFramer framer_;
  std::vector<std::uint8_t> owned_;
  mcap::ByteView pending_;
  std::uint64_t read_index_ = 0;
  std::uint64_t limit_;
  std::uint64_t total_;
  std::uint64_t fed_ = 0;
  std::uint64_t framed_ = 0;  // stream offset just past the last record answered
  std::uint64_t record_offset_ = 0;
  SourceContext context_;
  bool input_ended_ = false;
};

template <class OnRecord>
CodecResult<PumpOutcome> RecordSource::pump(StepBudget& budget, bool more_bytes_can_come, OnRecord&& on_record) {
  for (;;) {
    if (budget.spent()) return PumpOutcome::BudgetSpent;
    DRAVON_TRY_ASSIGN(Turn t, turn(budget, more_bytes_can_come));
    if (t.outcome) return *t.outcome;
    if (t.record) {
      bool stop = false;
      if constexpr (std::is_same_v<decltype(on_record(t.record->opcode, t.record->body)), CodecResult<bool>>) {
        DRAVON_TRY_ASSIGN(stop, on_record(t.record->opcode, t.record->body));
      } else {
        DRAVON_TRY(on_record(t.record->opcode, t.record->body));
      }
      budget.charge_record();
      budget.charge_bytes(t.record->body.size());
      if (t.rebuild_after) framer_ = mcap::sans_io::RecordFramer(mcap::sans_io::FramerOptions{limit_});
      if (stop) return PumpOutcome::Stopped;
    }
  }
}

}  // namespace dravon::batch
