/*
 * Implements RecordSource. The owner supplies a piece of the stream, pump calls turn again and
 * again, and each turn either frames a whole record straight out of the piece or feeds the framer
 * a capped portion and takes its next event. Records come out with their stream offsets. A used-up
 * piece yields NeedBytes, or ends the input when no more bytes can come. Framer failures become
 * CodecErrors that name the file or chunk stream.
 */
#include "dravon/batch/mcap_input.hpp"

#include <algorithm>
#include <cstring>

#include "dravon/text.hpp"

namespace dravon::batch {

using mcap::ByteView;
namespace sans_io = mcap::sans_io;

std::string_view context_word(SourceContext context) {
  return context == SourceContext::file ? "file" : "chunk";
}

// Only an over-limit record maps to resource_limit; every other framer error counts as corrupt
// input.
CodecErrorPtr record_parse_failure(SourceContext context, const mcap::ContainerError& e) {
  const ErrorCode code = e.is<mcap::container_error::RecordOverLimit>() ? ErrorCode::resource_limit
                                                                         : ErrorCode::corrupt_input;
  return CodecError::make(code, text::cat(context_word(context), " record parse failed: ", e.text()));
}

RecordSource::RecordSource(std::uint64_t limit, std::uint64_t total, SourceContext context)
    : framer_(sans_io::FramerOptions{limit}), limit_(limit), total_(total), context_(context) {}

// pending_ points into owned_, which is left untouched until the next supply or end_input, so the
// view stays valid while the piece is fed.
void RecordSource::supply(std::vector<std::uint8_t> piece) {
  owned_ = std::move(piece);
  pending_ = ByteView(owned_.data(), owned_.size());
  read_index_ = 0;
}

void RecordSource::supply_view(ByteView piece) {
  owned_.clear();
  pending_ = piece;
  read_index_ = 0;
}

CodecResult<FeedOutcome> RecordSource::feed(std::uint64_t wanted, std::uint64_t byte_budget) {
  // Once input has ended, a framer that still asks for bytes means the stream stopped inside a
  // record.
  if (input_ended_)
    return error::codec_fail(ErrorCode::corrupt_input, context_ == SourceContext::file
                                                           ? "the supplied bytes ended in the middle of a record"
                                                           : "the chunk ended in the middle of a record");
  const std::uint64_t left = pending_bytes();
  if (left == 0) return FeedOutcome(NoPending{});
  const std::uint64_t n = std::min({left, wanted, byte_budget, kMaxFeedBytes});
  // Room for the rest of the wanted record lets the window grow once per
  // record rather than once per portion.
  const std::uint64_t rest = total_ > fed_ ? total_ - fed_ : 0;
  // Example: 200,000 wanted, a budget of 70,000, plenty pending and 500,000 bytes still expected
  // give n = 65,536 but room = 200,000.
  const std::uint64_t room = std::max(n, std::min(rest, wanted));
  auto space = framer_.input_space(room);
  std::memcpy(space.data(), pending_.data() + read_index_, static_cast<std::size_t>(n));
  read_index_ += n;
  fed_ = fed_ > UINT64_MAX - n ? UINT64_MAX : fed_ + n;
  framer_.notify_read(n);
  return FeedOutcome(Fed{n});
}

void RecordSource::end_input() {
  // Reports a zero-byte read to the framer and drops the pending piece; after this, feed fails and
  // turn skips the in-place path.
  framer_.notify_read(0);
  input_ended_ = true;
  owned_.clear();
  owned_.shrink_to_fit();
  pending_ = ByteView();
  read_index_ = 0;
}

CodecResult<RecordSource::Turn> RecordSource::turn(StepBudget& budget, bool more_bytes_can_come) {
  Turn t;
  // A record lying whole in the pending piece is answered as a view of it
  // instead of being copied through the framer's window. The charges are
  // those of feeding it: with a budget above 9 + L no feed would have hit
  // the budget, so the budget ends exactly where feeding would leave it.
  if (!input_ended_ && pending_bytes() != 0) {
    const ByteView rest = pending_.subspan(static_cast<std::size_t>(read_index_));
    if (auto in_place = framer_.frame_in_place(rest)) {
      const std::uint64_t n = mcap::kRecordPrefixBytes + in_place->body.size();
      if (budget.bytes > n) {
        read_index_ += n;
        fed_ = fed_ > UINT64_MAX - n ? UINT64_MAX : fed_ + n;
        budget.charge_bytes(n);
        // record_offset_ takes the record's start before framed_ moves past it.
        record_offset_ = framed_;
        framed_ += n;
        t.record = *in_place;
        return t;
      }
    }
  }
  auto event = framer_.next_event();
  if (!event.ok()) {
    // The failing record starts where the last answered record ended.
    record_offset_ = framed_;
    return fail(record_parse_failure(context_, event.error()));
  }
  if (std::holds_alternative<sans_io::Finished>(*event)) {
    t.outcome = PumpOutcome::Finished;
    return t;
  }
  if (auto* rec = std::get_if<sans_io::RecordEvent>(&*event)) {
    record_offset_ = framed_;
    framed_ += mcap::kRecordPrefixBytes + rec->body.size();
    // Only the framer path grows the framer's window, so the in-place path never asks for a
    // rebuild.
    t.rebuild_after = rec->body.size() > RECORD_READER_REBUILD_BYTES;
    t.record = *rec;
    return t;
  }
  const std::uint64_t wanted = std::get<sans_io::NeedMore>(*event).n;
  DRAVON_TRY_ASSIGN(FeedOutcome fed, feed(wanted, budget.bytes));
  if (auto* f = std::get_if<Fed>(&fed)) {
    budget.charge_bytes(f->n);
  } else if (more_bytes_can_come) {
    t.outcome = PumpOutcome::NeedBytes;
  } else {
    // With nothing more to come, the input is closed; the empty Turn returned below makes pump ask
    // the framer again.
    end_input();
  }
  return t;
}

}  // namespace dravon::batch
