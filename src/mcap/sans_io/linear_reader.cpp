/*
 * Implements the framer's input window and its record-cutting state machine. The owner asks
 * input_space for room, writes into it, reports the count with notify_read, then calls next_event
 * until it returns NeedMore or Finished. An ordinary record is taken whole once its 9-byte prefix
 * and body are present. Footer and DataEnd first take their prefix and then read their body in a
 * second state, where the body is also decoded, so a bad one fails the stream here. A zero-byte
 * notify_read ends the input, after which any leftover byte means a cut record.
 */
#include "mcap/sans_io/linear_reader.hpp"

#include <cstring>

#include "dravon/panic.hpp"
#include "mcap/read.hpp"

namespace mcap::sans_io {

using dravon::fail;
namespace ce = container_error;


std::span<std::uint8_t> ByteWindow::room_for(std::uint64_t n) {
  // Compacts only past 4096 consumed bytes, and only when fewer bytes are unread than consumed, so
  // a move copies less than it frees; e.g. start 5000, end 7000 moves 2000 bytes and leaves start
  // 0, end 2000. Both the move and the resize below can invalidate every ByteView handed out
  // earlier.
  if (start_ > 4096 && end_ - start_ < start_) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  buffer_.resize(end_ + static_cast<std::size_t>(n));
  return std::span<std::uint8_t>(buffer_.data() + end_, static_cast<std::size_t>(n));
}

void ByteWindow::consume(std::uint64_t n) {
  if (n > end_ - start_) internal_fault("attempted to read past end of buffer");
  start_ += n;
}

ByteView ByteWindow::consume_bytes(std::uint64_t n) {
  if (n > end_ - start_) internal_fault("attempted to read past end of buffer");
  ByteView v(buffer_.data() + start_, static_cast<std::size_t>(n));
  start_ += n;
  return v;
}

std::span<std::uint8_t> RecordFramer::input_space(std::uint64_t n) {
  last_room_ = n;
  return input_.room_for(n);
}

// Several calls may commit parts of one room, since last_room_ shrinks by each n.
void RecordFramer::notify_read(std::uint64_t n) {
  // Zero commits nothing and only ends the input; later next_event calls report Finished or
  // InputEndedMidRecord.
  if (n == 0) {
    end_of_input_ = true;
    return;
  }
  if (n > last_room_) internal_fault("notify_read called with n > last inserted length");
  input_.commit(n);
  last_room_ -= n;
}

namespace {
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The error starts from its default, whose largest alternative is fully
// initialised, and then takes the small one. Built straight from the small
// one, GCC under AddressSanitizer cannot see that the moves into the result
// never read the bytes beyond it, and warns of a use before initialisation.
ContainerError over_limit(std::uint8_t op, std::uint64_t length) {
  ContainerError e;
  e.kind = ce::RecordOverLimit{op, length};
  return e;
}
}  // namespace

std::optional<RecordEvent> RecordFramer::frame_in_place(ByteView bytes) const {
  // Declines while bytes sit in the window or a Footer/DataEnd body is pending, since `bytes`
  // would then not start at a record boundary.
  if (end_of_input_ || state_ != State::Records || input_.unread_size() != 0) return std::nullopt;
  if (bytes.size() < kRecordPrefixBytes) return std::nullopt;
  const std::uint8_t op = bytes[0];
  if (op == opcode::Footer || op == opcode::DataEnd) return std::nullopt;
  const std::uint64_t length = load_u64(bytes.data() + 1);
  // Comparing with size minus 9, which cannot wrap after the check above, avoids overflowing 9 +
  // length; e.g. 20 bytes with length 11 qualify, length 12 does not.
  if (length > options_.record_length_limit || length > bytes.size() - kRecordPrefixBytes) return std::nullopt;
  return RecordEvent{op, bytes.subspan(kRecordPrefixBytes, static_cast<std::size_t>(length))};
}

dravon::Result<FramerEvent, ContainerError> RecordFramer::next_event() {
  for (;;) {
    if (end_of_input_) {
      // A Footer or DataEnd whose prefix was taken but whose body never came
      // is a cut record too, even with no byte left unconsumed.
      if (input_.unread_size() != 0 || state_ == State::FooterBody || state_ == State::DataEndBody)
        return fail(ContainerError{ce::InputEndedMidRecord{}});
      return FramerEvent(Finished{});
    }
    const std::uint64_t have = input_.unread_size();
    switch (state_) {
      case State::Records: {
        if (have < kRecordPrefixBytes) return FramerEvent(NeedMore{kRecordPrefixBytes - have});
        const ByteView prefix = input_.unread();
        const std::uint8_t op = prefix[0];
        const std::uint64_t length = load_u64(prefix.data() + 1);
        // These two are taken before the limit check, which their body state applies instead; the
        // loop then tries that state at once.
        if (op == opcode::Footer || op == opcode::DataEnd) {
          input_.consume(kRecordPrefixBytes);
          state_ = op == opcode::Footer ? State::FooterBody : State::DataEndBody;
          body_length_ = length;
          continue;
        }
        if (length > options_.record_length_limit) return fail(over_limit(op, length));
        // The limit keeps 9 + length far from overflowing.
        if (have < kRecordPrefixBytes + length) return FramerEvent(NeedMore{kRecordPrefixBytes + length - have});
        input_.consume(kRecordPrefixBytes);
        return FramerEvent(RecordEvent{op, input_.consume_bytes(length)});
      }
      case State::FooterBody:
      case State::DataEndBody: {
        const bool footer = state_ == State::FooterBody;
        const std::uint8_t op = footer ? opcode::Footer : opcode::DataEnd;
        const std::uint64_t length = body_length_;
        if (length > options_.record_length_limit) return fail(over_limit(op, length));
        if (have < length) return FramerEvent(NeedMore{length - have});
        const ByteView body = input_.consume_bytes(length);
        BodyReader r(body);
        // A body the reader rejects fails the whole stream rather than being passed on as a
        // RecordEvent.
        if (footer) {
          auto f = read_footer(r);
          if (!f.ok()) return fail(ContainerError{ce::ReaderFailure{f.take_error()}});
          state_ = State::AfterFooter;
        } else {
          auto d = read_data_end(r);
          if (!d.ok()) return fail(ContainerError{ce::ReaderFailure{d.take_error()}});
          state_ = State::Records;
        }
        return FramerEvent(RecordEvent{op, body});
      }
      // Once the Footer is read every call finishes, even before the end of input; bytes after it
      // are never looked at.
      case State::AfterFooter:
        return FramerEvent(Finished{});
    }
  }
}

}  // namespace mcap::sans_io
