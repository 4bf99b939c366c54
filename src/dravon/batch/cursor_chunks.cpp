// The chunk phases of the channel cursor: requesting a Chunk record and
// checking it against its index, the integrity pass, the decode pass, and the
// publication of batches.
#include <algorithm>
#include <limits>
#include <utility>

#include "dravon/arrow/record_batch.hpp"
#include "dravon/batch/chunk_records.hpp"
#include "dravon/batch/cursor.hpp"
#include "dravon/batch/failures.hpp"
#include "dravon/batch/row_timestamp.hpp"
#include "dravon/decode/materializer.hpp"
#include "dravon/text.hpp"
#include "mcap/read.hpp"

namespace dravon::batch {

namespace {

// Wraps an error as the Error alternative of StepEvent.
StepEvent error_event(CodecErrorPtr e) { return step_event::Error{std::move(e)}; }

// Reads eight bytes as a little-endian integer, the byte order of MCAP, by shifting from the last
// byte down; e.g. bytes 05 01 00 00 00 00 00 00 give 0x105 = 261.
std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Adds without wrapping, clamping at the 64-bit maximum, so a large row cannot make the batch byte
// count fall back below the limit it passed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr const char* kEndsEarly = "chunk body ends before its advertised decompressed size";

}  // namespace

// ---------------------------------------------------------------------------
// NextChunk: the request of a Chunk record and the checks of its bytes

std::optional<StepEvent> ChannelCursor::next_chunk(StepBudget& budget) {
  // Bytes supplied for a chunk are handled before anything else, because supply only parks them
  // while the phase is NextChunk.
  if (pending_chunk_bytes_) {
    // The parked buffer is dropped before the error is returned, so no stale bytes survive; step
    // then fails the cursor.
    if (!requested_chunk_) {
      pending_chunk_bytes_.reset();
      return error_event(CodecError::make(ErrorCode::invalid_state, "chunk bytes arrived with no chunk requested"));
    }
    // On success the chunk pass exists and the integrity pass starts in the same step.
    auto opened = open_supplied_chunk(budget);
    if (!opened.ok()) return error_event(opened.take_error());
    phase_ = CursorPhase::CheckingChunk;
    return std::nullopt;
  }
  // Chunks are taken in the order set_up_channel queued them.
  if (!chunk_queue_.empty()) {
    ChunkDescriptor chunk = std::move(chunk_queue_.front());
    chunk_queue_.pop_front();
    const std::uint64_t limit = config_.limits.max_outer_record_bytes;
    // Checked before check_byte_range, so the error carries the chunk ordinal and file offset;
    // check_byte_range still enforces the separate response limit afterwards.
    if (chunk.chunk_length > limit) {
      CodecErrorPtr e = in_chunk(ErrorCode::resource_limit,
                                 text::cat("chunk record of ", chunk.chunk_length,
                                           " bytes exceeds the limit max_outer_record_bytes ", limit),
                                 chunk.ordinal);
      e->file_offset = chunk.chunk_start_offset;
      return error_event(std::move(e));
    }
    auto event = check_byte_range(chunk.chunk_start_offset, chunk.chunk_length);
    // Tags the range error with the chunk it belongs to.
    if (!event.ok()) return error_event(with_ordinal(event.take_error(), chunk.ordinal));
    // The descriptor is kept so the bytes supplied for it can be checked against the index.
    requested_chunk_ = std::move(chunk);
    return std::move(event).value();
  }
  // With the queue empty, any rows still in the batch in progress are published first; once the
  // batch is released, the next step returns here with no rows left and completes.
  if (!row_numbers_.empty()) {
    auto published = publish_batch();
    if (!published.ok()) return error_event(published.take_error());
    return std::move(published).value();
  }
  // This Done is returned directly rather than through advance's loop, so the Completed phase is
  // never run.
  drop_phase_state();
  phase_ = CursorPhase::Completed;
  return step_event::Done{};
}

CodecResult<void> ChannelCursor::open_supplied_chunk(StepBudget& budget) {
  // Both optionals are emptied up front, so the pending bytes and the requested chunk are consumed
  // whatever happens below.
  PendingChunkBytes pending = std::move(*pending_chunk_bytes_);
  pending_chunk_bytes_.reset();
  ChunkDescriptor descriptor = std::move(*requested_chunk_);
  requested_chunk_.reset();
  const std::uint64_t ordinal = descriptor.ordinal;
  auto refuse = [ordinal](ErrorCode code, std::string message) {
    return fail_with(in_chunk(code, std::move(message), ordinal));
  };

  const std::vector<std::uint8_t>& bytes = pending.bytes;
  const std::uint64_t n = bytes.size();
  const std::uint64_t p = pending.position;
  // The tests run in an order that keeps every read in bounds: the position within the buffer,
  // then room for the record prefix, and only then the eight length bytes after the opcode,
  // measured against what follows the prefix.
  if (p > n || n - p < mcap::kRecordPrefixBytes || read_u64_le(bytes.data() + p + 1) > n - p - mcap::kRecordPrefixBytes) {
    return refuse(ErrorCode::corrupt_input, "the supplied bytes end in the middle of a chunk record");
  }
  const std::uint64_t length = read_u64_le(bytes.data() + p + 1);
  // The opcode is tested once the length is known to fit, so both messages describe a record whose
  // bounds are in range.
  if (bytes[p] != mcap::opcode::Chunk) {
    return refuse(ErrorCode::corrupt_input,
                  text::cat("expected one chunk record, found opcode ", text::hex_prefixed(bytes[p], 4)));
  }
  // A view into the supplied buffer, so the body is not copied.
  const mcap::ByteView body(bytes.data() + p + mcap::kRecordPrefixBytes, static_cast<std::size_t>(length));
  auto decoded = mcap::decode_record(mcap::opcode::Chunk, body);
  if (!decoded.ok()) {
    return refuse(ErrorCode::corrupt_input, text::cat("chunk record failed to parse: ", decoded.error().text()));
  }
  const auto* chunk = std::get_if<mcap::Chunk>(&*decoded);
  if (chunk == nullptr) return refuse(ErrorCode::corrupt_input, "expected one chunk record");
  // Without compression the records are the decompressed bytes, so their length must equal
  // uncompressed_size.
  if (chunk->compression.empty() && chunk->records.size() != chunk->uncompressed_size) {
    return refuse(ErrorCode::corrupt_input, text::cat("an uncompressed chunk declares ", chunk->records.size(),
                                                      " compressed and ", chunk->uncompressed_size,
                                                      " uncompressed bytes"));
  }
  // The advertised size is bounded before any decompression starts.
  if (chunk->uncompressed_size > config_.limits.max_decompressed_chunk_bytes) {
    return refuse(ErrorCode::resource_limit, text::cat("chunk advertises ", chunk->uncompressed_size,
                                                       " decompressed bytes, above the limit ",
                                                       config_.limits.max_decompressed_chunk_bytes));
  }
  // The pass input below stores the records as offsets into the supplied buffer, so the parser
  // must have returned a view inside the body; any other payload would make those offsets
  // meaningless.
  if (!chunk->records.empty() &&
      (chunk->records.data() < body.data() || chunk->records.data() + chunk->records.size() > body.data() + body.size())) {
    return refuse(ErrorCode::invalid_state, "the record parser returned an owned payload");
  }
  // The Chunk record counts as one record, and its whole body counts as bytes against this step's
  // budget.
  budget.charge_record();
  budget.charge_bytes(length);

  // Bytes after the Chunk record: a complete record there is a second record
  // in a range meant for one, and anything else is a broken record.
  const std::uint64_t record_end = p + mcap::kRecordPrefixBytes + length;
  if (record_end < n) {
    // A framer over only the bytes after the record, sized to exactly their count; any complete
    // record it frames reaches a callback that always fails.
    RecordSource trailing(record_body_limits_.outer_body, n - record_end, SourceContext::file);
    trailing.supply(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(record_end), bytes.end()));
    for (;;) {
      // The trailing scan must finish within this call, so a spent budget is replaced by a new one
      // built from max_outer_record_bytes and 1, and the loop cannot stop partway.
      if (budget.spent()) budget = StepBudget{config_.limits.max_outer_record_bytes, 1};
      // false tells the framer no more bytes follow, so what it holds is the whole input.
      auto pumped = trailing.pump(budget, false, [ordinal](std::uint8_t opcode, mcap::ByteView) -> CodecResult<void> {
        return fail_with(trailing_record_error(ordinal, opcode));
      });
      if (!pumped.ok()) return fail_with(with_ordinal(pumped.take_error(), ordinal));
      if (*pumped == PumpOutcome::Finished) break;
    }
  }

  // The record must agree with its index on compression and on both sizes, since the index values
  // sized the request and the limits checked so far.
  if (chunk->compression != descriptor.compression || chunk->records.size() != descriptor.compressed_size ||
      chunk->uncompressed_size != descriptor.uncompressed_size) {
    CodecErrorPtr e = in_chunk(ErrorCode::corrupt_input,
                               "a chunk index describes different compression or sizes than its chunk record", ordinal);
    e->file_offset = descriptor.chunk_start_offset;
    return fail_with(std::move(e));
  }

  // The CRC is known only from the record, so it is copied into the descriptor for
  // end_integrity_pass.
  descriptor.uncompressed_crc = chunk->uncompressed_crc;
  ChunkPassInput input;
  // Offsets rather than pointers locate the records; moving the vector into the input keeps its
  // storage, so these offsets stay valid.
  input.records_start = static_cast<std::size_t>(chunk->records.data() - bytes.data());
  input.records_end = input.records_start + chunk->records.size();
  input.compression = chunk->compression;
  input.chunk_ordinal = ordinal;
  input.uncompressed_size = chunk->uncompressed_size;
  input.uncompressed_crc = chunk->uncompressed_crc;
  input.zstd_window_log = config_.limits.zstd_window_log;
  input.chunk_bytes = std::move(pending.bytes);  // the records stay where they were supplied
  // Opened with true; end_integrity_pass restarts the same reader with false for the decode pass.
  DRAVON_TRY_ASSIGN(ChunkReader reader, ChunkReader::open(std::move(input), true));
  // A copy of the index's message counts, which check_chunk_record counts down while the
  // descriptor keeps the declared values for the error text.
  mcap::U16U64Map remaining = descriptor.message_counts;
  const std::uint64_t total = descriptor.uncompressed_size;
  chunk_pass_.emplace(ChunkPass{std::move(reader),
                                RecordSource(record_body_limits_.inner_body, total, SourceContext::chunk),
                                std::move(descriptor), std::move(remaining), false});
  return {};
}

// ---------------------------------------------------------------------------
// Both passes: the framer over the decompressed bytes

template <class OnRecord>
CodecResult<PumpOutcome> ChannelCursor::walk_chunk(StepBudget& budget, OnRecord&& on_record) {
  ChunkPass& pass = *chunk_pass_;
  const std::uint64_t ordinal = pass.descriptor.ordinal;
  for (;;) {
    // Checked before each pump, so a budget spent during decompression ends the walk with
    // BudgetSpent.
    if (budget.spent()) return PumpOutcome::BudgetSpent;
    // Tells the framer whether more decompressed bytes can still come; once the reader is
    // finished, running out of bytes means the end.
    auto pumped = pass.source.pump(budget, !pass.reader.finished(), on_record);
    if (!pumped.ok()) return fail_with(with_ordinal(pumped.take_error(), ordinal));
    // Any outcome other than NeedBytes ends the walk; only Finished marks the pass done, so a
    // budget stop resumes from the same state on the next step.
    if (*pumped != PumpOutcome::NeedBytes) {
      if (*pumped == PumpOutcome::Finished) pass.done = true;
      return *pumped;
    }
    // decompress_step charges the bytes it produces.
    DRAVON_TRY_ASSIGN(ChunkPiece piece, pass.reader.decompress_step(budget));
    switch (piece.kind) {
      case ChunkPiece::Kind::Data:
        pass.source.supply_view(mcap::ByteView(piece.data.data(), piece.data.size()));
        break;
      case ChunkPiece::Kind::End:
        break;  // the next pump signals the end of input
      case ChunkPiece::Kind::BudgetSpent:
        return PumpOutcome::BudgetSpent;
    }
  }
}

// ---------------------------------------------------------------------------
// CheckingChunk: the integrity pass

std::optional<StepEvent> ChannelCursor::check_chunk(StepBudget& budget) {
  // The integrity pass needs the chunk pass and both infos; a missing one is an internal state
  // error.
  if (!chunk_pass_ || !channel_info_ || !schema_info_) {
    return error_event(CodecError::make(ErrorCode::invalid_state, "no chunk integrity check is active"));
  }
  ChunkPass& pass = *chunk_pass_;
  const std::uint64_t ordinal = pass.descriptor.ordinal;
  // Each record is checked against the channel and schema from the summary and counted down in
  // remaining.
  auto walked = walk_chunk(budget, [&](std::uint8_t opcode, mcap::ByteView body) {
    return check_chunk_record(pass.remaining, *channel_info_, *schema_info_, ordinal, opcode, body);
  });
  if (!walked.ok()) return error_event(walked.take_error());
  // Anything short of Finished yields; the pass resumes on the next step.
  if (*walked != PumpOutcome::Finished) return StepEvent(step_event::Yield{});
  auto ended = end_integrity_pass();
  if (!ended.ok()) return error_event(ended.take_error());
  // The decode pass begins in the same step on what is left of the budget.
  phase_ = CursorPhase::DecodingChunk;
  return std::nullopt;
}

CodecResult<void> ChannelCursor::end_integrity_pass() {
  ChunkPass& pass = *chunk_pass_;
  const ChunkDescriptor& chunk = pass.descriptor;
  const std::uint64_t ordinal = chunk.ordinal;
  // The pass must have produced exactly the advertised size, and a compressed chunk's frame must
  // have ended; falling short of either means the body ends early.
  if (pass.reader.produced() != chunk.uncompressed_size || (pass.reader.compressed() && !pass.reader.frame_ended())) {
    return fail_with(in_chunk(ErrorCode::corrupt_input, kEndsEarly, ordinal));
  }
  // A reader that computed no CRC counts as 0 here.
  const std::uint32_t computed = pass.reader.crc().value_or(0);
  // A recorded CRC of 0 is not compared.
  if (chunk.uncompressed_crc != 0 && computed != chunk.uncompressed_crc) {
    return fail_with(in_chunk(ErrorCode::corrupt_input,
                              text::cat("chunk CRC is ", text::hex_prefixed(chunk.uncompressed_crc, 10),
                                        ", computed ", text::hex_prefixed(computed, 10)),
                              ordinal));
  }
  // remaining is walked by index alongside message_counts, whose copy it is, so both list channels
  // in the same order; e.g. declared 10 with 3 left reports 7 messages found against 10 indexed.
  for (std::size_t i = 0; i < pass.remaining.size(); ++i) {
    const auto [channel, left] = pass.remaining[i];
    if (left == 0) continue;
    const std::uint64_t declared = chunk.message_counts[i].second;
    CodecErrorPtr e = in_chunk(ErrorCode::corrupt_input,
                               text::cat("chunk carries ", declared - left, " messages on channel ", channel,
                                         ", but its message index accounts for ", declared),
                               ordinal);
    e->channel_id = channel;
    return fail_with(std::move(e));
  }
  // The decode pass decompresses the chunk again from its first byte.
  pass.reader.restart_pass(false);
  // A new framer replaces the one that reached the end, with the same size.
  pass.source = RecordSource(record_body_limits_.inner_body, chunk.uncompressed_size, SourceContext::chunk);
  pass.done = false;
  // Row numbering for the decode pass starts at the descriptor's first_row, and it is reset only
  // after the integrity pass has succeeded.
  row_counter_ = chunk.first_row;
  return {};
}

// ---------------------------------------------------------------------------
// DecodingChunk: the decode pass

std::optional<StepEvent> ChannelCursor::decode_chunk(StepBudget& budget) {
  // A row parked when the last batch filled opens this batch before the framer runs again.
  if (parked_row_) {
    auto appended = append_parked_row();
    if (!appended.ok()) return error_event(appended.take_error());
  }
  const DecodeLimits& limits = config_.limits;
  // A batch already full by rows or bytes skips the walk and is published below.
  if (batch_bytes_ < limits.max_batch_bytes && row_numbers_.size() < limits.max_batch_rows) {
    if (!chunk_pass_ || !channel_decoder_ || !batch_builder_ || !channel_info_ || !schema_info_) {
      return error_event(CodecError::make(ErrorCode::invalid_state, "no chunk is being decoded"));
    }
    // A finished pass is not walked again; this case arises when a chunk's last rows are still
    // waiting to be published.
    if (!chunk_pass_->done) {
      auto walked = walk_chunk(budget, [this](std::uint8_t opcode, mcap::ByteView body) {
        return decode_message_row(opcode, body);
      });
      if (!walked.ok()) return error_event(walked.take_error());
    }
  }
  // A parked row means the next row did not fit, so the batch counts as full.
  const bool full = parked_row_.has_value() || row_numbers_.size() >= limits.max_batch_rows ||
                    batch_bytes_ >= limits.max_batch_bytes;
  if (!full) {
    // The budget ran out mid-chunk: yield and resume from the same pass.
    if (!chunk_pass_->done) return StepEvent(step_event::Yield{});
    // The chunk ended without filling the batch, so its rows stay in the batch in progress and the
    // next chunk keeps filling it.
    chunk_pass_.reset();
    phase_ = CursorPhase::NextChunk;
    return std::nullopt;
  }
  // The batch becomes outstanding; the chunk pass is kept, so decoding resumes after release.
  auto published = publish_batch();
  if (!published.ok()) return error_event(published.take_error());
  return std::move(published).value();
}

CodecResult<bool> ChannelCursor::decode_message_row(std::uint8_t opcode, mcap::ByteView body) {
  const std::uint64_t ordinal = chunk_pass_->descriptor.ordinal;
  const ChannelInfo& channel = *channel_info_;
  DRAVON_TRY_ASSIGN(ChunkRecord record, parse_chunk_record(opcode, body, ordinal));
  // Schema and Channel records inside the chunk are checked against the summary and produce no
  // row.
  if (const auto* schema = std::get_if<mcap::Schema>(&record)) {
    auto checked = check_chunk_schema(*schema, channel, *schema_info_);
    if (!checked.ok()) return fail_with(with_ordinal(checked.take_error(), ordinal));
    return false;
  }
  if (const auto* other = std::get_if<mcap::Channel>(&record)) {
    auto checked = check_chunk_channel(*other, channel);
    if (!checked.ok()) return fail_with(with_ordinal(checked.take_error(), ordinal));
    return false;
  }
  const mcap::Message& message = std::get<mcap::Message>(record);
  // Messages on other channels are skipped without taking a row number.
  if (message.channel_id != channel.channel_id) return false;
  // Every message on the channel takes the next row number before the range and window filters, so
  // a row's number does not depend on which rows are selected.
  const std::uint64_t row_number = row_counter_++;
  // The range is half-open: e.g. start 10 and end 20 keep rows 10 to 19.
  if (const auto& range = config_.row_number_range; range && (row_number < range->start || row_number >= range->end)) {
    return false;
  }

  // Tags a row error with its row number, chunk and channel.
  auto row_failure = [&](CodecErrorPtr e) {
    e->row_number = row_number;
    e->chunk_ordinal = ordinal;
    e->channel_id = channel.channel_id;
    return fail_with(std::move(e));
  };
  const ChannelDecoder& decoder = *channel_decoder_;
  // row_storage_ is handed over so the buffers of the previous row are reused; the drop and append
  // paths below put a row back into it, while a parked row keeps its own.
  decode::Materializer sink(decoder.decode_tree_ptr(), decoder.row_limits, std::move(row_storage_));
  auto decoded = decoder.codec->decode_to_sink(decode::Bytes(message.data.data(), message.data.size()), sink);
  // The sink's abort is checked before the codec's result, so a limit hit during materializing is
  // reported as that abort.
  if (const DecodeAbort* abort = sink.status()) return row_failure(CodecError::from_abort(*abort));
  if (!decoded.ok()) return row_failure(decode_error_to_codec_error(decoded.error()));
  // Read before finish, which consumes the sink.
  const std::uint64_t charged_bytes = sink.charged_bytes();
  auto finished = std::move(sink).finish();
  if (!finished.ok()) return row_failure(CodecError::from_abort(finished.error()));
  decode::MaterializedValue row = std::move(finished).value();

  // The row's timestamp is chosen by config_.timestamp from log time, publish time and the row
  // itself, with the configured offset; it may be absent.
  auto stamped = row_timestamp(config_.timestamp, message.log_time, message.publish_time, row.root(),
                               config_.timestamp_offset_ns, decoder.timestamp_halves);
  if (!stamped.ok()) return row_failure(stamped.take_error());
  const std::optional<std::int64_t> timestamp = *stamped;
  // With a time window, a row lacking a timestamp is dropped; both bounds are inclusive and either
  // may be open.
  if (const auto& window = config_.time_window) {
    if (!timestamp || (window->start && *timestamp < *window->start) || (window->end && *timestamp > *window->end)) {
      // The dropped row's buffers go back for reuse by the next message.
      row_storage_ = std::move(row);
      return false;
    }
  }

  const DecodeLimits& limits = config_.limits;
  auto estimate = batch_builder_->row_bytes(row.root());
  if (!estimate.ok()) return row_failure(batch_error_to_codec_error(estimate.error()));
  // Keeps row_bytes from wrapping when the overhead is added.
  if (*estimate > std::numeric_limits<std::uint64_t>::max() - ROW_BYTES_OVERHEAD) {
    return row_failure(CodecError::make(ErrorCode::resource_limit,
                                        text::cat("the row's Arrow bytes overflow a 64-bit count; the batch byte limit is ",
                                                  limits.max_batch_bytes)));
  }
  const std::uint64_t row_bytes = *estimate + ROW_BYTES_OVERHEAD;
  // A few bytes of payload can stand for nulls the columns must hold: an
  // absent fixed-size list is a million of them, a missing member of a wide
  // struct in every list element as many as the struct has leaves. Those
  // nulls are charged to the row byte limit as if they were values, so that
  // the limit bounds what the row builds. Only a row whose estimate could
  // pass the limit is measured.
  if (*estimate > limits.max_materialized_row_bytes - std::min(charged_bytes, limits.max_materialized_row_bytes)) {
    // The test above compares the estimate with what the limit leaves after charged_bytes, where
    // min keeps the subtraction from wrapping; e.g. a limit of 1000 with 900 charged measures any
    // row estimated above 100.
    std::uint64_t total = 0;
    // The fill bytes of the nulls the row will hold are added to the charged bytes; an overflowing
    // sum fails as well.
    const bool wraps = __builtin_add_overflow(charged_bytes, batch_builder_->row_fill_bytes(row.root()), &total);
    if (wraps || total > limits.max_materialized_row_bytes) {
      std::optional<std::uint64_t> required;
      // No required size is reported when the sum wrapped or reached the 64-bit maximum.
      if (!wraps && total != std::numeric_limits<std::uint64_t>::max()) required = total;
      return row_failure(CodecError::from_abort(
          DecodeAbort{error::AbortResource::materialized_row_bytes, limits.max_materialized_row_bytes, required}));
    }
  }
  // A row that would push a non-empty batch past the byte limit is parked for the next batch; the
  // first row of a batch is appended whatever its size, so a parked row always opens the batch
  // that follows.
  if (!row_numbers_.empty() &&
      (row_bytes > std::numeric_limits<std::uint64_t>::max() - batch_bytes_ || batch_bytes_ + row_bytes > limits.max_batch_bytes)) {
    // Returning true reports the batch full.
    parked_row_ = ParkedRow{timestamp, std::move(row), row_number, row_bytes};
    return true;
  }
  auto appended = batch_builder_->append_row(row.root());
  if (!appended.ok()) return row_failure(batch_error_to_codec_error(appended.error()));
  row_numbers_.push_back(row_number);
  row_timestamps_.push_back(timestamp);
  // Saturating, so a huge row leaves the count at the maximum, which still reads as full.
  batch_bytes_ = saturating_add(batch_bytes_, row_bytes);
  row_storage_ = std::move(row);
  // The batch is full once either limit is reached, and reaching a limit exactly counts.
  return row_numbers_.size() >= limits.max_batch_rows || batch_bytes_ >= limits.max_batch_bytes;
}

CodecResult<void> ChannelCursor::append_parked_row() {
  // Emptied up front, so a failed append cannot try the same row again.
  ParkedRow parked = std::move(*parked_row_);
  parked_row_.reset();
  if (!batch_builder_) {
    return codec_fail(ErrorCode::invalid_state, "no channel decoder has been built");
  }
  auto appended = batch_builder_->append_row(parked.row.root());
  if (!appended.ok()) {
    CodecErrorPtr e = batch_error_to_codec_error(appended.error());
    e->row_number = parked.row_number;
    if (chunk_pass_) e->chunk_ordinal = chunk_pass_->descriptor.ordinal;
    if (channel_info_) e->channel_id = channel_info_->channel_id;
    return fail_with(std::move(e));
  }
  row_numbers_.push_back(parked.row_number);
  row_timestamps_.push_back(parked.timestamp);
  // Assigned rather than added: the parked row is the first of a new batch, whose count
  // publish_batch set to 0.
  batch_bytes_ = parked.row_bytes;
  row_storage_ = std::move(parked.row);
  return {};
}

// ---------------------------------------------------------------------------
// Publication

CodecResult<StepEvent> ChannelCursor::publish_batch() {
  if (!channel_decoder_ || !batch_builder_) {
    return codec_fail(ErrorCode::invalid_state, "no channel decoder has been built");
  }
  // The numbers move into the row-number column, and clear puts the moved-from vector in a known
  // empty state.
  std::vector<std::uint64_t> numbers = std::move(row_numbers_);
  row_numbers_.clear();
  const std::int64_t rows = static_cast<std::int64_t>(numbers.size());
  // Reset before finish, so the next batch starts from zero bytes whether or not assembly
  // succeeds.
  batch_bytes_ = 0;
  auto values = batch_builder_->finish();
  if (!values.ok()) {
    // On a builder failure the timestamps are dropped as well, keeping both row vectors empty
    // together.
    row_timestamps_.clear();
    return fail_with(batch_error_to_codec_error(values.error()));
  }
  auto assembly_failure = [](const std::string& why) {
    return codec_fail(ErrorCode::invalid_state, text::cat("assembling the published batch failed: ", why));
  };
  std::vector<arrow::OwnedArray> columns;
  // Two leading columns, row number then timestamp, followed by one column per child of the value
  // struct.
  columns.reserve(static_cast<std::size_t>(values->array->n_children) + 2);
  auto row_column = arrow::make_uint64_array(std::move(numbers));
  auto timestamp_column = arrow::make_nullable_int64_array(row_timestamps_);
  row_timestamps_.clear();  // keeps its storage for the next batch
  if (!row_column.ok()) return assembly_failure(row_column.error());
  if (!timestamp_column.ok()) return assembly_failure(timestamp_column.error());
  columns.push_back(std::move(row_column).value());
  columns.push_back(std::move(timestamp_column).value());
  // The value columns leave their struct without a copy: a child whose
  // release is cleared is skipped when the struct is released.
  ArrowArray& value_struct = *values->array.get();
  for (std::int64_t i = 0; i < value_struct.n_children; ++i) columns.emplace_back(value_struct.children[i]);

  const std::shared_ptr<const PublishedSchema>& schema = channel_decoder_->published_schema;
  auto batch = arrow::make_record_batch(*schema->schema.get(), std::move(columns), rows);
  if (!batch.ok()) return assembly_failure(batch.error());

  // The ticket takes the next batch sequence and becomes the one outstanding batch; step and
  // supply refuse until release names it.
  const BatchTicket ticket{cursor_id_, batch_sequence_};
  ++batch_sequence_;
  outstanding_batch_ = ticket;
  auto published = std::make_shared<PublishedBatch>(PublishedBatch{std::move(batch).value(), rows, schema});
  return StepEvent(step_event::Batch{std::move(published), ticket});
}

}  // namespace dravon::batch
