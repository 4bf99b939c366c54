// The record framer fed a stream in pieces of sizes chosen by the input,
// either directly or through the record source that the cursor uses (with
// step budgets also chosen by the input). Every record handed out must be
// exactly the bytes found at its offset in the stream.
//
// Input: a 4-byte seed for the piece sizes, a mode byte, then the stream.
#include <algorithm>

#include "dravon/batch/mcap_input.hpp"
#include "fuzz_support.hpp"
#include "mcap/read.hpp"

namespace {

using mcap::ByteView;

// The write limit is chosen by mode bits 3 and up, taken modulo the six entries, so it may be
// zero. For example, mode 0x28 gives 0x28 >> 3 = 5, and 5 % 6 = 5, which picks the last entry.
constexpr std::uint64_t kLimits[] = {0, 16, 4096, 1048576, 67108864, 268435447};

// A record in the stream is an opcode byte, an 8-byte length and then the body at offset + 9. The
// first check compares by subtraction, so it cannot overflow, and it must pass before any byte is
// read. The length is copied with memcpy because the offset need not be aligned. Decoding the body
// is done only so the sanitizers see it; its result is not checked.
void check_record(ByteView stream, std::uint64_t offset, std::uint8_t opcode, ByteView body) {
  fuzz::check(offset <= stream.size() && stream.size() - offset >= mcap::kRecordPrefixBytes + body.size(),
              "a record reaches past the stream");
  fuzz::check(stream[offset] == opcode, "a record's opcode is not the stream's");
  std::uint64_t length;
  std::memcpy(&length, stream.data() + offset + 1, 8);
  fuzz::check(length == body.size(), "a record's length is not the stream's");
  fuzz::check(body.empty() || std::memcmp(body.data(), stream.data() + offset + 9, body.size()) == 0,
              "a record's body is not the stream's");
  (void)mcap::decode_record(opcode, body);
}

// `fed` counts the bytes handed to the framer, and `framed` counts the bytes of the records it has
// handed out. Each record must begin where the previous one ended, starting at offset 0.
void run_framer(ByteView stream, std::uint64_t limit, fuzz::Choices& choices) {
  mcap::sans_io::RecordFramer framer(mcap::sans_io::FramerOptions{limit});
  std::uint64_t fed = 0;
  std::uint64_t framed = 0;
  bool ended = false;
  for (std::uint64_t turns = 0;; ++turns) {
    // The number of turns is bounded so that a framer that neither asks for bytes nor yields
    // records is caught as a hang.
    fuzz::check(turns < 4 * stream.size() + 64, "the framer makes no progress");
    auto event = framer.next_event();
    if (!event.ok()) {
      fuzz::check(!event.error().text().empty(), "framer failure without a text");
      return;
    }
    if (std::holds_alternative<mcap::sans_io::Finished>(*event)) return;
    if (auto* rec = std::get_if<mcap::sans_io::RecordEvent>(&*event)) {
      check_record(stream, framed, rec->opcode, rec->body);
      framed += mcap::kRecordPrefixBytes + rec->body.size();
      fuzz::check(framed <= fed, "the framer answered bytes it was never given");
      continue;
    }
    const std::uint64_t need = std::get<mcap::sans_io::NeedMore>(*event).n;
    fuzz::check(need >= 1, "the framer asks for nothing");
    fuzz::check(!ended, "the framer asks for more after the end of input");
    // Once the stream is used up, a read of zero bytes tells the framer the input has ended. Any
    // later request for bytes breaks the check above.
    const std::uint64_t left = stream.size() - fed;
    if (left == 0) {
      framer.notify_read(0);
      ended = true;
      continue;
    }
    // The framer is offered room for `room` bytes but may be given fewer, down to one. This way it
    // also sees short reads.
    const std::uint64_t room = std::min(need, left);
    const std::uint64_t n = std::min(room, choices.piece(room));
    auto space = framer.input_space(room);
    std::memcpy(space.data(), stream.data() + fed, n);
    framer.notify_read(n);
    fed += n;
  }
}

// `chunk_context` picks the source's context. `views` picks between borrowed subspans of the
// stream and owned copies. `next_offset` is where the next record must begin.
void run_source(ByteView stream, std::uint64_t limit, fuzz::Choices& choices, bool chunk_context, bool views) {
  using namespace dravon::batch;
  RecordSource source(limit, stream.size(), chunk_context ? SourceContext::chunk : SourceContext::file);
  std::uint64_t supplied = 0;
  std::uint64_t next_offset = 0;
  auto on_record = [&](std::uint8_t opcode, ByteView body) -> dravon::CodecResult<void> {
    fuzz::check(source.record_offset() == next_offset, "records are not contiguous");
    check_record(stream, source.record_offset(), opcode, body);
    next_offset += mcap::kRecordPrefixBytes + body.size();
    return {};
  };
  std::vector<std::uint8_t> piece;
  for (std::uint64_t turns = 0;; ++turns) {
    fuzz::check(turns < 4 * stream.size() + 64, "the record source makes no progress");
    StepBudget budget{1 + choices.piece(1u << 20), static_cast<std::uint32_t>(1 + choices.next() % 64)};
    // `more` tells pump whether further bytes will come. Once everything has been supplied, a
    // NeedBytes answer breaks the check below.
    const bool more = supplied < stream.size();
    auto r = source.pump(budget, more, on_record);
    if (!r.ok()) {
      fuzz::check_error(*r.error());
      return;
    }
    if (*r == PumpOutcome::Finished) return;
    if (*r == PumpOutcome::NeedBytes) {
      fuzz::check(more, "the source waits for bytes after the last piece");
      // `more` holds here, so at least one byte is left, and `piece` returns a size from 1 up to
      // what remains.
      const std::uint64_t n = choices.piece(stream.size() - supplied);
      if (views) {
        source.supply_view(stream.subspan(supplied, n));
      } else {
        // `piece` was moved from on the previous turn, so `assign` refills it before it is
        // supplied again.
        piece.assign(stream.begin() + supplied, stream.begin() + supplied + n);
        source.supply(std::move(piece));
      }
      supplied += n;
    }
  }
}

}  // namespace

// Mode 0 runs the framer directly. Modes 1 and 2 run the source as a file with owned pieces and as
// a chunk with views. Mode 3 uses bit 4 to flip both together: for example, mode 7 runs a chunk
// with owned pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  fuzz::Choices choices(in.u32());
  const std::uint8_t mode = in.u8();
  const ByteView stream = in.rest();
  const std::uint64_t limit = kLimits[(mode >> 3) % std::size(kLimits)];
  switch (mode & 3) {
    case 0: run_framer(stream, limit, choices); break;
    case 1: run_source(stream, limit, choices, false, false); break;
    case 2: run_source(stream, limit, choices, true, true); break;
    default: run_source(stream, limit, choices, (mode & 4) != 0, (mode & 4) == 0); break;
  }
  return 0;
}
