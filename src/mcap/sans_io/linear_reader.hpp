// The record framer: cuts a stream of MCAP records into single records
// without doing any I/O. Its owner writes bytes in and asks for the next
// event: how many more bytes are needed, one whole record, or the end.
#pragma once

#include <cstdint>
#include <vector>

#include "dravon/result.hpp"
#include "dravon/panic.hpp"
#include "mcap/records.hpp"

namespace mcap::sans_io {

// A programming error of the framer's owner is an internal fault.
using dravon::internal_fault;

// The framer's input buffer: a growable byte array with a consumed index
// (start) and a filled index (end), compacted lazily.
class ByteWindow {
 public:
  // Writable room of n bytes after the filled ones (moves the unconsumed
  // bytes to the front first when that frees more than it moves).
  std::span<std::uint8_t> room_for(std::uint64_t n);
  // Marks n bytes of the room last handed out as filled.
  void commit(std::uint64_t n) { end_ += n; }
  ByteView unread() const { return ByteView(buffer_.data() + start_, end_ - start_); }
  std::uint64_t unread_size() const { return end_ - start_; }
  void consume(std::uint64_t n);
  ByteView consume_bytes(std::uint64_t n);

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t buffer_size() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

struct FramerOptions {
  // The largest accepted body length (the uint64 after the opcode).
  std::uint64_t record_length_limit = 0;
};

struct NeedMore {
  std::uint64_t n = 0;  // bytes beyond the unconsumed ones, at least 1
};
struct RecordEvent {
  std::uint8_t opcode = 0;
  ByteView body;  // valid until the next call that writes into or advances the framer
};
struct Finished {};

using FramerEvent = std::variant<NeedMore, RecordEvent, Finished>;

class RecordFramer {
 public:
  explicit RecordFramer(FramerOptions options) : options_(options) {}

  // A writable view of n bytes to fill before notify_read.
  std::span<std::uint8_t> input_space(std::uint64_t n);
  // Commits the first n bytes of the last input_space; 0 marks the end of input.
  void notify_read(std::uint64_t n);
  dravon::Result<FramerEvent, ContainerError> next_event();

  // A whole record found directly in `bytes` (which follow the bytes fed so
  // far) when the framer holds no partial record: the caller then skips the
  // record's 9 + body length bytes of `bytes` instead of feeding them. Only
  // ordinary records within the limit qualify; Footer and DataEnd records,
  // over-long and incomplete ones go through the window as usual.
  std::optional<RecordEvent> frame_in_place(ByteView bytes) const;

  const FramerOptions& options() const { return options_; }
  const ByteWindow& window() const { return input_; }

 private:
  enum class State : std::uint8_t { Records, FooterBody, DataEndBody, AfterFooter };

  FramerOptions options_;
  ByteWindow input_;
  State state_ = State::Records;
  std::uint64_t body_length_ = 0;  // for FooterBody and DataEndBody
  std::uint64_t last_room_ = 0;
  bool end_of_input_ = false;
};

}  // namespace mcap::sans_io
