// The channel cursor: reads one channel of an indexed MCAP file without doing
// any I/O. The caller drives it:
//   step(budget)        -> one StepEvent, after at most one budget of work;
//   supply(request, b)  answers the one outstanding ByteRequest;
//   release(ticket)     gives back the one outstanding batch;
//   cancel()            ends it.
// At most one request and at most one batch are outstanding at any time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dravon/batch/chunk_reader.hpp"
#include "dravon/batch/config.hpp"
#include "dravon/batch/file_scan.hpp"
#include "dravon/batch/published.hpp"
#include "dravon/batch/step_budget.hpp"
#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// Largest piece of the summary section requested at once.
inline constexpr std::uint64_t SUMMARY_READ_CHUNK = 65536;

enum class CursorPhase : std::uint8_t {
  ScanningSummary = 0,
  SchemaReady = 1,
  NextChunk = 2,
  CheckingChunk = 3,
  DecodingChunk = 4,
  Completed = 5,
  Failed = 6,
  Cancelled = 7,
};

// The two ids given to open, copied into every request and ticket.
struct CursorId {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const CursorId&, const CursorId&) = default;
};

// One requested byte range; offset + length never exceeds the file size.
struct ByteRequest {
  CursorId cursor_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sequence = 0;  // one per request, from 0
  friend bool operator==(const ByteRequest&, const ByteRequest&) = default;
};

// The handle of a published batch.
struct BatchTicket {
  CursorId cursor_id;
  std::uint64_t sequence = 0;  // one per batch, from 0
  friend bool operator==(const BatchTicket&, const BatchTicket&) = default;
};

namespace step_event {
// The set-up after the summary is complete; returned exactly once.
struct Schema {
  std::shared_ptr<const PublishedSchema> schema;
};
// Answer the request with supply before stepping on.
struct NeedBytes {
  ByteRequest request;
};
// The budget ran out, or the summary scan paused, before anything was ready.
struct Yield {};
// A published batch, outstanding until released.
struct Batch {
  std::shared_ptr<PublishedBatch> batch;
  BatchTicket ticket;
};
// Every selected row has been published.
struct Done {};
struct Error {
  CodecErrorPtr error;
};
}  // namespace step_event

using StepEvent = std::variant<step_event::Schema, step_event::NeedBytes, step_event::Yield, step_event::Batch,
                               step_event::Done, step_event::Error>;

class ChannelCursor {
 public:
  // Checks the configuration (consumed) and starts scanning the summary.
  static CodecResult<ChannelCursor> open(CursorConfig config, std::uint64_t cursor_id_first,
                                         std::uint64_t cursor_id_second);

  StepEvent step(StepBudget budget);
  // Answers the outstanding request; the buffer is consumed in every case.
  CodecResult<void> supply(const ByteRequest& answered, std::vector<std::uint8_t> bytes);
  CodecResult<void> release(const BatchTicket& ticket);
  void cancel();

  // The channel's full Arrow schema once the set-up after the summary has run.
  std::shared_ptr<const PublishedSchema> channel_schema() const { return channel_schema_; }
  // The Chunk record ranges the cursor will read, in reading order.
  const std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& chunk_ranges() const {
    return chunk_ranges_;
  }
  CursorPhase phase() const { return phase_; }
  const std::optional<ByteRequest>& outstanding_request() const { return outstanding_request_; }

 private:
  ChannelCursor(CursorConfig config, CursorId id, RecordBodyLimits body_limits);

  StepEvent advance(StepBudget& budget);
  StepEvent scan_summary(StepBudget& budget);
  // The set-up of the channel from the finished summary.
  StepEvent set_up_after_summary(FileSummary summary);
  CodecResult<StepEvent> check_byte_range(std::uint64_t offset, std::uint64_t length);
  StepEvent request(std::uint64_t offset, std::uint64_t length);
  CodecErrorPtr fail(CodecErrorPtr error);
  void drop_phase_state();
  // The fixed answer of a terminal phase, if the cursor is in one.
  CodecErrorPtr terminal_answer() const;

  CursorConfig config_;
  CursorId cursor_id_;
  RecordBodyLimits record_body_limits_;
  CursorPhase phase_ = CursorPhase::ScanningSummary;
  bool schema_returned_ = false;
  std::optional<ByteRequest> outstanding_request_;
  std::uint64_t request_sequence_ = 0;
  std::optional<BatchTicket> outstanding_batch_;
  std::uint64_t batch_sequence_ = 0;

  std::optional<SummaryScan> summary_scan_;
  std::shared_ptr<const PublishedSchema> channel_schema_;
  std::deque<ChunkDescriptor> chunk_queue_;
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_ranges_;
  std::optional<ChunkDescriptor> requested_chunk_;
  struct PendingChunkBytes {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
  };
  std::optional<PendingChunkBytes> pending_chunk_bytes_;
  std::optional<ChunkReader> chunk_reader_;
};

}  // namespace dravon::batch
