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

#include "dravon/arrow/batch_builder.hpp"
#include "dravon/batch/channel_setup.hpp"
#include "dravon/batch/chunk_reader.hpp"
#include "dravon/batch/config.hpp"
#include "dravon/batch/file_scan.hpp"
#include "dravon/batch/mcap_input.hpp"
#include "dravon/batch/published.hpp"
#include "dravon/batch/step_budget.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// Bytes added to each row's Arrow estimate for its row-number and timestamp
// entries.
inline constexpr std::uint64_t ROW_BYTES_OVERHEAD = 17;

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
  // The schema of every batch, once the set-up after the summary has run.
  std::shared_ptr<const PublishedSchema> published_schema() const {
    return channel_decoder_ ? channel_decoder_->published_schema : nullptr;
  }
  const std::optional<ByteRequest>& outstanding_request() const { return outstanding_request_; }

 private:
  // A decoded row that did not fit the batch in progress; it opens the next.
  struct ParkedRow {
    std::optional<std::int64_t> timestamp;
    decode::MaterializedValue row;
    std::uint64_t row_number = 0;
    std::uint64_t row_bytes = 0;  // estimate plus ROW_BYTES_OVERHEAD
  };
  // One pass over the chunk being read: its decompression, the framer over
  // the decompressed bytes and, in the integrity pass, the message counts
  // its index leaves unaccounted for.
  struct ChunkPass {
    ChunkReader reader;
    RecordSource source;
    ChunkDescriptor descriptor;  // uncompressed_crc taken from the Chunk record
    mcap::U16U64Map remaining;
    bool done = false;  // the framer reached the end of the chunk
  };
  struct PendingChunkBytes {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
  };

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

  // The phases of a chunk; an absent event means the phase moved on and the
  // same step goes on.
  std::optional<StepEvent> next_chunk(StepBudget& budget);
  CodecResult<void> open_supplied_chunk(StepBudget& budget);
  std::optional<StepEvent> check_chunk(StepBudget& budget);
  CodecResult<void> end_integrity_pass();
  std::optional<StepEvent> decode_chunk(StepBudget& budget);
  // Runs one pass's framer over the chunk until it ends, stops, or the
  // budget is spent; decompresses the next piece whenever the framer wants
  // bytes.
  template <class OnRecord>
  CodecResult<PumpOutcome> walk_chunk(StepBudget& budget, OnRecord&& on_record);
  // Handles one record of the decode pass; true when the batch is full.
  CodecResult<bool> decode_message_row(std::uint8_t opcode, mcap::ByteView body);
  CodecResult<void> append_parked_row();
  CodecResult<StepEvent> publish_batch();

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
  std::optional<ChannelInfo> channel_info_;
  std::optional<SchemaInfo> schema_info_;
  std::unique_ptr<ChannelDecoder> channel_decoder_;
  std::shared_ptr<const PublishedSchema> channel_schema_;
  std::optional<arrow::BatchBuilder> batch_builder_;
  std::deque<ChunkDescriptor> chunk_queue_;
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_ranges_;
  std::optional<ChunkDescriptor> requested_chunk_;
  std::optional<PendingChunkBytes> pending_chunk_bytes_;
  std::optional<ChunkPass> chunk_pass_;

  // The batch in progress.
  std::vector<std::uint64_t> row_numbers_;
  std::vector<std::optional<std::int64_t>> row_timestamps_;
  std::uint64_t batch_bytes_ = 0;
  std::optional<ParkedRow> parked_row_;
  std::uint64_t row_counter_ = 0;
  // The last appended row's buffers, refilled by the next message.
  decode::MaterializedValue row_storage_;
};

}  // namespace dravon::batch
