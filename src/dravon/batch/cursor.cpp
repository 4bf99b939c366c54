/*
 * Drives the I/O-free channel cursor through opening, stepping, the summary scan, byte requests
 * and their answers, batch release and its terminal phases. step checks the caller's protocol,
 * then runs advance, which loops over phases until one yields an event; every Error from advance
 * passes through fail, which drops the per-phase state and marks the cursor Failed. Byte ranges
 * leave through request as the single outstanding ByteRequest with a rising sequence and return
 * through supply, which must match that request exactly before routing the bytes to the summary
 * scan or parking them for next_chunk. After the summary, set_up_after_summary installs the
 * decoder, builder and chunk queue that the chunk phases consume.
 */
#include "dravon/batch/cursor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "dravon/batch/failures.hpp"
#include "dravon/text.hpp"

namespace dravon::batch {

namespace {

// Wraps an error as the Error alternative of StepEvent, so failing paths can return a StepEvent
// directly.
StepEvent error_event(CodecErrorPtr e) { return step_event::Error{std::move(e)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Opening

ChannelCursor::ChannelCursor(CursorConfig config, CursorId id, RecordBodyLimits body_limits)
    : config_(std::move(config)), cursor_id_(id), record_body_limits_(body_limits) {
  // The summary scan exists from construction, bounded by the file size, the limits and the outer
  // record body limit, so the first step already has work to do.
  summary_scan_.emplace(config_.file_size, config_.limits, record_body_limits_.outer_body);
}

CodecResult<ChannelCursor> ChannelCursor::open(CursorConfig config, std::uint64_t cursor_id_first,
                                               std::uint64_t cursor_id_second) {
  // validate both checks the limits and derives the record body limits the cursor keeps; a failure
  // returns before any other check runs.
  DRAVON_TRY_ASSIGN(RecordBodyLimits body_limits, config.limits.validate());
  if (config.timestamp_column_base.empty()) {
    return codec_fail(ErrorCode::invalid_configuration, "the timestamp column base name is empty");
  }
  if (config.row_number_column_base.empty()) {
    return codec_fail(ErrorCode::invalid_configuration, "the row number column base name is empty");
  }
  if (config.projection) DRAVON_TRY(config.projection->validate());
  DRAVON_TRY(config.timestamp.validate());
  if (config.time_window) DRAVON_TRY(config.time_window->validate());
  if (config.row_number_range) DRAVON_TRY(config.row_number_range->validate());
  // An empty file cannot hold the MCAP magic, so it is refused before any byte is requested.
  if (config.file_size == 0) {
    return codec_fail(ErrorCode::invalid_configuration, "a file of zero bytes carries no MCAP magic");
  }
  // The two raw ids become the CursorId stamped on every request and ticket, which supply and
  // release compare against.
  return ChannelCursor(std::move(config), CursorId{cursor_id_first, cursor_id_second}, body_limits);
}

// ---------------------------------------------------------------------------
// Terminal states and failure

CodecErrorPtr ChannelCursor::terminal_answer() const {
  // Returns null for every non-terminal phase, so callers treat a non-null answer as the signal to
  // refuse; Completed and Failed give invalid_state and Cancelled gives cancelled. A new error is
  // made on each call.
  switch (phase_) {
    case CursorPhase::Completed:
      return CodecError::make(ErrorCode::invalid_state, "the cursor completed; start a new cursor to read again");
    case CursorPhase::Failed:
      return CodecError::make(ErrorCode::invalid_state, "the cursor failed; start a new cursor to read again");
    case CursorPhase::Cancelled:
      return CodecError::make(ErrorCode::cancelled, "the cursor was cancelled");
    default:
      return nullptr;
  }
}

// Hands the error back unchanged after dropping the phase state, so a caller can wrap it in one
// expression; every refusal in step, supply and release that is not a terminal answer goes through
// here and leaves the cursor Failed.
CodecErrorPtr ChannelCursor::fail(CodecErrorPtr error) {
  drop_phase_state();
  phase_ = CursorPhase::Failed;
  return error;
}

void ChannelCursor::drop_phase_state() {
  // The configuration, the channel schema, the chunk ranges and both
  // counters stay: channel_schema answers in every phase.
  summary_scan_.reset();
  chunk_pass_.reset();
  chunk_queue_.clear();
  requested_chunk_.reset();
  pending_chunk_bytes_.reset();
  parked_row_.reset();
  // The builder is emptied through its own reset, but the optional stays engaged.
  if (batch_builder_) batch_builder_->reset();
  row_numbers_.clear();
  row_timestamps_.clear();
  batch_bytes_ = 0;
  outstanding_batch_.reset();
}

// Works from any phase, a terminal one included: afterwards every step, supply or release is
// answered with the cancelled error.
void ChannelCursor::cancel() {
  drop_phase_state();
  phase_ = CursorPhase::Cancelled;
}

// ---------------------------------------------------------------------------
// Stepping

StepEvent ChannelCursor::step(StepBudget budget) {
  // Refused without calling fail: the phase is unchanged, so the caller may step again with a
  // usable budget.
  if (budget.spent()) {
    return error_event(CodecError::make(ErrorCode::invalid_configuration,
                                        "a step budget must allow at least one record and one byte"));
  }
  // A terminal phase answers with its fixed error and fail is not called again, so a Cancelled
  // cursor stays Cancelled rather than turning Failed.
  if (CodecErrorPtr fixed = terminal_answer()) return error_event(std::move(fixed));
  // Stepping with a batch still outstanding breaks the protocol and fails the cursor; the batch
  // must be released first.
  if (outstanding_batch_) {
    return error_event(fail(CodecError::make(
        ErrorCode::invalid_state, text::cat("batch ", outstanding_batch_->sequence,
                                            " is still outstanding; release it before stepping"))));
  }
  // An unanswered request is handed back again with the same sequence and nothing advances, so a
  // step between NeedBytes and supply is harmless.
  if (outstanding_request_) return step_event::NeedBytes{*outstanding_request_};
  StepEvent event = advance(budget);
  // Any phase method can report an error simply by returning it; here it is routed through fail,
  // leaving the cursor Failed with its phase state dropped.
  if (auto* e = std::get_if<step_event::Error>(&event)) e->error = fail(std::move(e->error));
  return event;
}

StepEvent ChannelCursor::advance(StepBudget& budget) {
  // A phase that moves on without an event lets the next one run in the same
  // step, on what is left of the same budget.
  for (;;) {
    switch (phase_) {
      case CursorPhase::ScanningSummary: {
        if (!summary_scan_) {
          return error_event(CodecError::make(ErrorCode::invalid_state, "the summary scan is not active"));
        }
        StepEvent event = scan_summary(budget);
        // The loop goes on only when the scan finished without error and moved the phase on; a
        // request, a Yield or an error ends the step. The Yield from set_up_after_summary is
        // discarded by the continue.
        if (phase_ == CursorPhase::ScanningSummary || std::holds_alternative<step_event::Error>(event)) {
          return event;
        }
        continue;
      }
      case CursorPhase::SchemaReady:
        // The Schema event is returned once; on the next step this case falls through to NextChunk
        // within the same call.
        if (!schema_returned_) {
          schema_returned_ = true;
          return step_event::Schema{published_schema()};
        }
        phase_ = CursorPhase::NextChunk;
        continue;
      case CursorPhase::NextChunk:
        // An empty optional means the phase changed, so the loop runs the new phase on what
        // remains of the budget.
        if (auto event = next_chunk(budget)) return std::move(*event);
        continue;
      case CursorPhase::CheckingChunk:
        if (auto event = check_chunk(budget)) return std::move(*event);
        continue;
      case CursorPhase::DecodingChunk:
        if (auto event = decode_chunk(budget)) return std::move(*event);
        continue;
      case CursorPhase::Completed:
      case CursorPhase::Failed:
      case CursorPhase::Cancelled:
        return error_event(CodecError::make(ErrorCode::invalid_state, "the cursor reached a terminal state"));
    }
  }
}

StepEvent ChannelCursor::scan_summary(StepBudget& budget) {
  // The scan chooses its next need from the budget: an Exact range must be read as given, while an
  // Upto range may be shortened here.
  ScanStep next = summary_scan_->next_request(budget);
  switch (next.kind) {
    case ScanStep::Kind::Exact: {
      // An exact range passes the full range checks; a refusal comes back as an error event, which
      // step then turns into a failure.
      auto event = check_byte_range(next.offset, next.length);
      if (!event.ok()) return error_event(event.take_error());
      return std::move(event).value();
    }
    case ScanStep::Kind::Upto: {
      // Bytes left in the file from the offset, or zero when the offset lies past the end, so the
      // subtraction cannot wrap.
      const std::uint64_t left = next.offset > config_.file_size ? 0 : config_.file_size - next.offset;
      // The read is capped by the scan's wish, the response limit, the file end and
      // SUMMARY_READ_CHUNK; e.g. wanting 200000 bytes at offset 1000 of a 150000-byte file with a
      // 1048576-byte limit gives min(200000, 1048576, 149000, 65536) = 65536.
      const std::uint64_t length = std::min({next.length, config_.limits.max_byte_response_bytes, left,
                                             SUMMARY_READ_CHUNK});
      // Zero means neither the file nor the limit can give the parser anything more, so it can
      // never be satisfied; this is reported as corrupt input at that offset.
      if (length == 0) {
        return error_event(error_at(ErrorCode::corrupt_input,
                                    "the parser needs more bytes, but none remain in the requested range or the file",
                                    next.offset));
      }
      // Goes straight to request without check_byte_range, because the min already keeps the range
      // inside the file and under the response limit.
      return request(next.offset, length);
    }
    case ScanStep::Kind::Yield:
      // A pause from the scan ends the step with a Yield even when budget remains.
      return step_event::Yield{};
    case ScanStep::Kind::Error:
      return error_event(std::move(next.error));
    case ScanStep::Kind::Done:
      break;
  }
  // The scan is moved out and the optional emptied before finish, so the cursor holds no scan
  // whichever way finish ends.
  SummaryScan scan = std::move(*summary_scan_);
  summary_scan_.reset();
  auto summary = std::move(scan).finish(config_.channel);
  if (!summary.ok()) return error_event(summary.take_error());
  return set_up_after_summary(std::move(summary).value());
}

StepEvent ChannelCursor::set_up_after_summary(FileSummary summary) {
  // message_encoding is copied into ChannelInfo before the next line moves it into SchemaInfo;
  // swapping these two lines would leave ChannelInfo with a moved-from string.
  channel_info_ = ChannelInfo{summary.topic, summary.message_encoding, summary.channel_id, summary.schema_id};
  schema_info_ = SchemaInfo{std::move(summary.schema_encoding), std::move(summary.message_encoding),
                            std::move(summary.schema_name), std::move(summary.schema_data)};
  // set_up_channel builds the decoder, the batch builder, the queue of chunks to read and their
  // ranges; if it fails, only the two infos above have changed.
  auto set_up = set_up_channel(config_, summary, *channel_info_, *schema_info_);
  if (!set_up.ok()) return error_event(set_up.take_error());
  ChannelSetUp& done = *set_up;
  channel_decoder_ = std::move(done.decoder);
  // Kept in a member of its own, which drop_phase_state never touches, so channel_schema keeps
  // answering in every phase.
  channel_schema_ = channel_decoder_->channel_schema;
  batch_builder_ = std::move(done.builder);
  chunk_queue_ = std::move(done.chunks);
  chunk_ranges_ = std::move(done.chunk_ranges);
  phase_ = CursorPhase::SchemaReady;
  return step_event::Yield{};  // not returned: the phase moved on
}

// ---------------------------------------------------------------------------
// Requests and answers

StepEvent ChannelCursor::request(std::uint64_t offset, std::uint64_t length) {
  // Each request takes the next sequence number; together with the cursor id it lets supply tell a
  // stale or foreign answer from the current one.
  outstanding_request_ = ByteRequest{cursor_id_, offset, length, request_sequence_};
  ++request_sequence_;
  return step_event::NeedBytes{*outstanding_request_};
}

CodecResult<StepEvent> ChannelCursor::check_byte_range(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t limit = config_.limits.max_byte_response_bytes;
  // Checked first, so an oversized range reports resource_limit rather than corrupt_input.
  if (length > limit) {
    return fail_with(error_at(ErrorCode::resource_limit,
                              text::cat("a ", length, "-byte request exceeds the limit max_byte_response_bytes ", limit),
                              offset));
  }
  // Tests for overflow without computing offset + length: e.g. offset 2^64 - 10 with length 20
  // fails here instead of wrapping to an end of 9.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    return fail_with(error_at(ErrorCode::corrupt_input, "a byte range end overflows", offset));
  }
  // The sum is now known not to wrap; an end equal to the file size passes, so a range reaching
  // the last byte is allowed.
  if (offset + length > config_.file_size) {
    return fail_with(error_at(ErrorCode::corrupt_input,
                              text::cat("a byte range ends at ", offset + length, ", past the file size ",
                                        config_.file_size),
                              offset));
  }
  return request(offset, length);
}

CodecResult<void> ChannelCursor::supply(const ByteRequest& answered, std::vector<std::uint8_t> bytes) {
  // A terminal cursor refuses without changing its phase; the refusals below go through fail and
  // leave it Failed.
  if (CodecErrorPtr fixed = terminal_answer()) return fail_with(std::move(fixed));
  auto refuse = [this](CodecErrorPtr e) -> CodecResult<void> { return fail_with(fail(std::move(e))); };
  if (outstanding_batch_) {
    return refuse(CodecError::make(ErrorCode::invalid_state, "bytes were supplied while a batch is outstanding"));
  }
  if (!outstanding_request_) {
    return refuse(CodecError::make(ErrorCode::invalid_input, "bytes were supplied while no request was outstanding"));
  }
  const ByteRequest& want = *outstanding_request_;
  // The whole request must match, cursor id, offset, length and sequence alike, so an answer to an
  // earlier request or to another cursor is refused.
  if (answered != want) {
    return refuse(CodecError::make(
        ErrorCode::invalid_input,
        text::cat("the answer names sequence ", answered.sequence, " of cursor ", answered.cursor_id.first, "/",
                  answered.cursor_id.second, " at ", answered.offset, "+", answered.length,
                  ", but the outstanding request is sequence ", want.sequence, " of cursor ", want.cursor_id.first,
                  "/", want.cursor_id.second, " at ", want.offset, "+", want.length)));
  }
  const std::uint64_t limit = config_.limits.max_byte_response_bytes;
  // The buffer's capacity is bounded as well as its size, so an allocation larger than the
  // response limit is refused even when its length would fit.
  if (bytes.capacity() > limit) {
    return refuse(error_at(ErrorCode::input_answer_mismatch,
                           text::cat("the answer's buffer has a capacity of ", bytes.capacity(),
                                     " bytes, above max_byte_response_bytes ", limit),
                           want.offset));
  }
  if (bytes.size() != want.length) {
    return refuse(error_at(ErrorCode::input_answer_mismatch,
                           text::cat("the answer carries ", bytes.size(), " bytes for a request of ", want.length),
                           want.offset));
  }
  const std::uint64_t offset = want.offset;
  // Cleared only once the answer is accepted, so the next step advances instead of repeating the
  // request.
  outstanding_request_.reset();
  switch (phase_) {
    case CursorPhase::ScanningSummary: {
      if (!summary_scan_) {
        return refuse(CodecError::make(ErrorCode::invalid_state, "the summary scan is not active"));
      }
      // The summary scan takes the bytes, together with the offset they start at.
      auto taken = summary_scan_->on_bytes(offset, std::move(bytes));
      if (!taken.ok()) return refuse(taken.take_error());
      return {};
    }
    case CursorPhase::NextChunk:
      // In NextChunk the bytes are only parked at position 0; next_chunk opens and checks them on
      // the next step, when a budget is available.
      pending_chunk_bytes_ = PendingChunkBytes{std::move(bytes), 0};
      return {};
    default:
      return refuse(CodecError::make(ErrorCode::invalid_state, "no byte range is outstanding in this phase"));
  }
}

CodecResult<void> ChannelCursor::release(const BatchTicket& ticket) {
  if (CodecErrorPtr fixed = terminal_answer()) return fail_with(std::move(fixed));
  if (!outstanding_batch_) {
    return fail_with(
        fail(CodecError::make(ErrorCode::invalid_input, "release names a batch that is not outstanding")));
  }
  // Only the exact ticket releases, cursor id and sequence both; afterwards step may continue.
  if (ticket == *outstanding_batch_) {
    outstanding_batch_.reset();
    return {};
  }
  return fail_with(fail(CodecError::make(ErrorCode::invalid_input,
                                         text::cat("release names batch ", ticket.sequence, " but batch ",
                                                   outstanding_batch_->sequence, " is outstanding"))));
}

}  // namespace dravon::batch
