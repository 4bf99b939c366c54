// The cursor's step protocol through the end of the summary scan: opening
// checks, byte requests and answers, budgets, terminal states.
#include <gtest/gtest.h>

#include "dravon/batch/cursor.hpp"
#include "scan_helpers.hpp"

namespace {

using namespace cursor_test;
using dravon::ErrorCode;
using dravon::batch::ByteRequest;
using dravon::batch::ChannelCursor;
using dravon::batch::CursorConfig;
using dravon::batch::CursorPhase;
using dravon::batch::StepBudget;
using dravon::batch::StepEvent;
namespace ev = dravon::batch::step_event;
namespace sel = dravon::batch::channel_selector;

// Budgets are {bytes, records}: 8 MiB (8388608 bytes) and 4096 records per step. The order follows
// from the one-record budget {1u << 20, 1} used below for one record per step, and from the
// zero-budget cases.
constexpr StepBudget kBudget{8u << 20, 4096};

// A configuration that passes every check of ChannelCursor::open. ChecksInOrder starts each case
// from it with a file size of 100 and spoils fields, so a field set here shapes what those cases
// prove.
CursorConfig config_for(std::uint64_t file_size) {
  CursorConfig c;
  c.channel = sel::ChannelId{1};
  c.file_size = file_size;
  c.timestamp_column_base = "log_time";
  c.row_number_column_base = "row";
  return c;
}

// Opens with the identifiers 3 and 4. Every ByteRequest then carries them as {3, 4}, and every
// mismatch message prints them as cursor 3/4. A failed open aborts after recording the error,
// since no test can go on without a cursor.
ChannelCursor open_ok(CursorConfig c) {
  auto r = ChannelCursor::open(std::move(c), 3, 4);
  if (!r.ok()) {
    ADD_FAILURE() << r.error()->to_string();
    std::abort();
  }
  return std::move(r).value();
}

// The correct answer to a request: the bytes from offset to offset + length of the whole file, so
// the request must lie within the file.
File answer(const File& file, const ByteRequest& r) {
  return File(file.begin() + r.offset, file.begin() + r.offset + r.length);
}

// A copy of the failure an event carries (events are often temporaries).
dravon::CodecError error_of(const StepEvent& e) {
  const auto* err = std::get_if<ev::Error>(&e);
  EXPECT_NE(err, nullptr);
  // The EXPECT above has already recorded the failure; returning an invalid_state error lets the
  // caller's own message checks fail too instead of reading through a null pointer.
  if (err == nullptr) return dravon::CodecError{ErrorCode::invalid_state, "no error event", {}, {}, {}, {}, {}, {}, {}};
  return *err->error;
}

// Steps and answers until an event other than NeedBytes or Yield.
struct Drive {
  // Every request the cursor made during the run, in order; a request answered before drive() was
  // called is not here.
  std::vector<ByteRequest> requests;
  // Steps that returned Yield, each followed at once by another step with the same budget.
  int yields = 0;
  // The event that stopped the run, or an Error built from a failed supply, so callers read both
  // kinds of failure through error_of.
  StepEvent last;
};
// Each NeedBytes is answered at once with the file's own bytes, so only the cursor's own checks
// can fail. The guard of 100000 steps turns a cursor that keeps asking or yielding into a test
// failure instead of a hang.
Drive drive(ChannelCursor& cursor, const File& file, StepBudget budget = kBudget) {
  Drive d;
  for (int guard = 0; guard < 100000; ++guard) {
    StepEvent e = cursor.step(budget);
    if (auto* need = std::get_if<ev::NeedBytes>(&e)) {
      d.requests.push_back(need->request);
      auto ok = cursor.supply(need->request, answer(file, need->request));
      if (!ok.ok()) {
        d.last = ev::Error{ok.take_error()};
        return d;
      }
      continue;
    }
    if (std::holds_alternative<ev::Yield>(e)) {
      ++d.yields;
      continue;
    }
    d.last = std::move(e);
    return d;
  }
  ADD_FAILURE() << "the cursor never stopped";
  return d;
}

// Each case spoils the field its message names, together with fields that only later checks would
// reject, so getting that message proves the order: limits, timestamp base, row number base,
// projection, timestamp, time window, row range, file size. For example, the first case also
// empties the file size and the timestamp base, yet must report max_channels.
TEST(CursorOpenTest, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*spoil)(CursorConfig&);
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"limits first", [](CursorConfig& c) { c.limits.max_channels = 0; c.file_size = 0; c.timestamp_column_base.clear(); },
       ErrorCode::invalid_configuration, "max_channels must be positive"},
      {"timestamp base", [](CursorConfig& c) { c.timestamp_column_base.clear(); c.row_number_column_base.clear(); },
       ErrorCode::invalid_configuration, "the timestamp column base name is empty"},
      {"row number base", [](CursorConfig& c) { c.row_number_column_base.clear(); c.file_size = 0; },
       ErrorCode::invalid_configuration, "the row number column base name is empty"},
      {"projection", [](CursorConfig& c) {
         // The exclude list's second path, index 1, is empty; the message counts entries from 0.
         c.projection = dravon::batch::Projection{std::nullopt, {{"a"}, {}}};
         c.timestamp.path = {"x"};
       },
       ErrorCode::invalid_projection, "projection.exclude entry 1 has an empty path or component"},
      {"timestamp", [](CursorConfig& c) { c.timestamp.path = {"x"}; c.time_window = dravon::batch::TimeWindow{5, 4}; },
       ErrorCode::invalid_configuration, "a message_log_time timestamp takes no path"},
      {"time window", [](CursorConfig& c) {
         // The window prints as 5..=4, an inclusive end, while the row range below prints as 2..1.
         c.time_window = dravon::batch::TimeWindow{5, 4};
         c.row_number_range = dravon::batch::RowNumberRange{2, 1};
       },
       ErrorCode::invalid_input, "the time window 5..=4 ends before it starts"},
      {"row range", [](CursorConfig& c) { c.row_number_range = dravon::batch::RowNumberRange{2, 1}; c.file_size = 0; },
       ErrorCode::invalid_input, "the row number range 2..1 ends before it starts"},
      {"file size", [](CursorConfig& c) { c.file_size = 0; }, ErrorCode::invalid_configuration,
       "a file of zero bytes carries no MCAP magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = config_for(100);
    c.spoil(config);
    auto r = ChannelCursor::open(std::move(config), 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->code, c.code);
    EXPECT_EQ(r.error()->message, c.message);
    // Failures found by open carry no file offset, since no byte has been read yet.
    EXPECT_FALSE(r.error()->file_offset.has_value());
  }
}

TEST(CursorProtocolTest, ReadsTheSummaryThroughRequests) {
  const File file = read_fixture("plain_zstd.mcap");
  CursorConfig config = config_for(file.size());
  config.limits.max_byte_response_bytes = 300;  // summary pieces of 300 bytes
  ChannelCursor cursor = open_ok(std::move(config));
  EXPECT_EQ(cursor.phase(), CursorPhase::ScanningSummary);
  EXPECT_EQ(cursor.channel_schema(), nullptr);

  // The first request is sequence 0; stepping again repeats it unchanged.
  StepEvent first = cursor.step(kBudget);
  // Fields are the cursor's identifiers, offset, length and sequence: here, the 8-byte leading
  // magic at offset 0 with sequence 0.
  const ByteRequest want{{3, 4}, 0, 8, 0};
  ASSERT_TRUE(std::holds_alternative<ev::NeedBytes>(first));
  EXPECT_EQ(std::get<ev::NeedBytes>(first).request, want);
  // A step while a request is outstanding returns the same request and does not advance the
  // sequence.
  EXPECT_EQ(std::get<ev::NeedBytes>(cursor.step(kBudget)).request, want);
  ASSERT_TRUE(cursor.supply(want, answer(file, want)).ok());

  Drive d = drive(cursor, file);
  // Where this file's summary section begins; the summary runs up to the Footer at file.size() -
  // 37.
  const std::uint64_t summary_start = 3043;
  ASSERT_GE(d.requests.size(), 3u);
  // Sequence 1 reads the last 37 bytes: the Footer record (1 opcode byte, 8 length bytes, 20 body
  // bytes) and the closing 8-byte magic.
  EXPECT_EQ(d.requests[0], (ByteRequest{{3, 4}, file.size() - 37, 37, 1}));
  std::uint64_t next = summary_start;
  for (std::size_t i = 1; i < d.requests.size(); ++i) {
    EXPECT_EQ(d.requests[i].sequence, i + 1);
    EXPECT_EQ(d.requests[i].offset, next);
    // Pieces are capped at 300 bytes, so only the last may be shorter. Summing lengths into next
    // checks that the pieces are contiguous and end exactly at the Footer.
    EXPECT_EQ(d.requests[i].length, std::min<std::uint64_t>(300, file.size() - 37 - next));
    next += d.requests[i].length;
  }
  EXPECT_EQ(next, file.size() - 37);
  // The summary is read, the channel set up and its schema published.
  EXPECT_TRUE(std::holds_alternative<ev::Schema>(d.last));
  EXPECT_EQ(cursor.phase(), CursorPhase::SchemaReady);
}

// With no limit configured, the summary comes in 65536-byte pieces. A 150000-byte schema then
// takes the magic, the Footer and three pieces (65536, 65536 and the rest). The scan fails only
// after the whole summary is read, since the file has no ChunkIndex.
TEST(CursorProtocolTest, LongSummariesComeInPiecesOf64KiB) {
  FileBuilder f;
  f.add(mcap::opcode::Schema, schema_body(1, "pkg/Msg", "ros2msg", std::string(150000, 'd')));
  f.add(mcap::opcode::Channel, channel_body(1, 1, "/t", "cdr"));
  const File file = f.build();
  ChannelCursor cursor = open_ok(config_for(file.size()));
  Drive d = drive(cursor, file);
  ASSERT_EQ(d.requests.size(), 5u);
  EXPECT_EQ(d.requests[2].length, 65536u);
  EXPECT_EQ(d.requests[3].length, 65536u);
  EXPECT_EQ(d.requests[4].offset + d.requests[4].length, file.size() - 37);
  EXPECT_EQ(error_of(d.last).message, "the summary has no ChunkIndex records, so the file's chunks cannot be found");
}

// A budget of one record makes the cursor yield after each summary record. drive() keeps stepping,
// so the run still ends at the Schema event.
TEST(CursorProtocolTest, SpentBudgetYieldsAndResumes) {
  const File file = read_fixture("plain_lz4.mcap");
  ChannelCursor cursor = open_ok(config_for(file.size()));
  Drive d = drive(cursor, file, StepBudget{1u << 20, 1});
  EXPECT_GT(d.yields, 10);  // one summary record per step
  EXPECT_TRUE(std::holds_alternative<ev::Schema>(d.last));
}

// An overlap found while planning chunks fails the cursor with that chunk's ordinal and offset.
// Each later step returns the fixed failed message, not the first error.
TEST(CursorProtocolTest, FailuresOfTheScanFailTheCursor) {
  const File file = read_fixture("chunk_overlap.mcap");
  ChannelCursor cursor = open_ok(config_for(file.size()));
  Drive d = drive(cursor, file);
  const dravon::CodecError e = error_of(d.last);
  EXPECT_EQ(e.message, "chunk index ranges overlap, or one starts inside the leading magic");
  EXPECT_EQ(e.chunk_ordinal, 1u);
  EXPECT_EQ(e.file_offset, 44u);
  EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
  EXPECT_EQ(error_of(cursor.step(kBudget)).message, "the cursor failed; start a new cursor to read again");

  // A byte range the limit refuses: the Footer request of 37 bytes.
  CursorConfig small = config_for(file.size());
  // The 8-byte magic request fits a limit of 20, so the first refusal is the 37-byte Footer
  // request, reported at its offset.
  small.limits.max_byte_response_bytes = 20;
  ChannelCursor c2 = open_ok(std::move(small));
  Drive d2 = drive(c2, file);
  const dravon::CodecError e2 = error_of(d2.last);
  EXPECT_EQ(e2.code, ErrorCode::resource_limit);
  EXPECT_EQ(e2.message, "a 37-byte request exceeds the limit max_byte_response_bytes 20");
  EXPECT_EQ(e2.file_offset, file.size() - 37);
}

TEST(CursorProtocolTest, WrongAnswersFailTheCursor) {
  const File file = read_fixture("plain_zstd.mcap");
  const ByteRequest want{{3, 4}, 0, 8, 0};
  struct Case {
    const char* name;
    ByteRequest answered;
    File bytes;
    ErrorCode code;
    std::string message;
    // The offset the error names: none for a wrong identity, and the request's offset 0 for faults
    // in the bytes.
    std::optional<std::uint64_t> file_offset;
  } cases[] = {
      {"other sequence", ByteRequest{{3, 4}, 0, 8, 1}, File(8), ErrorCode::invalid_input,
       "the answer names sequence 1 of cursor 3/4 at 0+8, but the outstanding request is sequence 0 of cursor 3/4 "
       "at 0+8",
       {}},
      {"other cursor", ByteRequest{{4, 3}, 0, 8, 0}, File(8), ErrorCode::invalid_input,
       "the answer names sequence 0 of cursor 4/3 at 0+8, but the outstanding request is sequence 0 of cursor 3/4 "
       "at 0+8",
       {}},
      {"short answer", want, File(7), ErrorCode::input_answer_mismatch, "the answer carries 7 bytes for a request of 8",
       0},
      {"capacity over the limit", want,
       [] {
         // The size stays 8 while reserve raises the capacity, so only the capacity check against
         // max_byte_response_bytes can fail.
         File b(8);
         b.reserve(1000);
         return b;
       }(),
       ErrorCode::input_answer_mismatch, "the answer's buffer has a capacity of 1000 bytes, above max_byte_response_bytes 500",
       0},
      {"bad magic", want, File(8, 'x'), ErrorCode::corrupt_input, "the file does not begin with the MCAP magic", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = config_for(file.size());
    // A limit of 500 admits the 8-byte magic request but not a buffer capacity of 1000.
    config.limits.max_byte_response_bytes = 500;
    ChannelCursor cursor = open_ok(std::move(config));
    ASSERT_TRUE(std::holds_alternative<ev::NeedBytes>(cursor.step(kBudget)));
    // supply takes the buffer by move, which is why the loop runs over non-const cases.
    auto r = cursor.supply(c.answered, std::move(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->code, c.code);
    EXPECT_EQ(r.error()->message, c.message);
    EXPECT_EQ(r.error()->file_offset, c.file_offset);
    EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
    // Once the cursor has failed, even the correct answer is refused with the failed message.
    auto again = cursor.supply(want, File(8));
    EXPECT_EQ(again.error()->message, "the cursor failed; start a new cursor to read again");
  }
}

// Both out-of-turn calls fail the cursor itself, not just the call.
TEST(CursorProtocolTest, CallsOutOfTurn) {
  const File file = read_fixture("plain_zstd.mcap");
  // Bytes with no request outstanding.
  ChannelCursor c1 = open_ok(config_for(file.size()));
  auto r1 = c1.supply(ByteRequest{{3, 4}, 0, 8, 0}, File(8));
  EXPECT_EQ(r1.error()->code, ErrorCode::invalid_input);
  EXPECT_EQ(r1.error()->message, "bytes were supplied while no request was outstanding");
  EXPECT_EQ(c1.phase(), CursorPhase::Failed);
  // A release with no batch outstanding.
  ChannelCursor c2 = open_ok(config_for(file.size()));
  auto r2 = c2.release(dravon::batch::BatchTicket{{3, 4}, 0});
  EXPECT_EQ(r2.error()->code, ErrorCode::invalid_input);
  EXPECT_EQ(r2.error()->message, "release names a batch that is not outstanding");
  EXPECT_EQ(c2.phase(), CursorPhase::Failed);
}

// A zero in either budget field is refused without failing the cursor and before any request is
// made. The same refusal still comes first in the Failed and Cancelled phases, so the budget is
// checked before the phase.
TEST(CursorProtocolTest, ZeroBudgetsAndTerminalStates) {
  const File file = read_fixture("plain_zstd.mcap");
  ChannelCursor cursor = open_ok(config_for(file.size()));
  auto refused = [&](StepBudget b) {
    const dravon::CodecError e = error_of(cursor.step(b));
    EXPECT_EQ(e.code, ErrorCode::invalid_configuration);
    EXPECT_EQ(e.message, "a step budget must allow at least one record and one byte");
  };
  refused({0, 10});
  refused({10, 0});
  EXPECT_EQ(cursor.phase(), CursorPhase::ScanningSummary);
  EXPECT_FALSE(cursor.outstanding_request().has_value());

  // A failure, then cancel: every later call answers `cancelled`, a zero
  // budget is still refused as such.
  ASSERT_FALSE(cursor.release(dravon::batch::BatchTicket{}).ok());
  EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
  refused({0, 0});
  EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
  // cancel moves even a failed cursor to Cancelled. From then on, each step, supply and release
  // reports cancelled instead of the failed message.
  cursor.cancel();
  EXPECT_EQ(cursor.phase(), CursorPhase::Cancelled);
  const dravon::CodecError s = error_of(cursor.step(kBudget));
  EXPECT_EQ(s.code, ErrorCode::cancelled);
  EXPECT_EQ(s.message, "the cursor was cancelled");
  EXPECT_EQ(cursor.supply(ByteRequest{}, File()).error()->code, ErrorCode::cancelled);
  EXPECT_EQ(cursor.release(dravon::batch::BatchTicket{}).error()->code, ErrorCode::cancelled);
  refused({1, 0});
  EXPECT_EQ(cursor.channel_schema(), nullptr);

  // Cancel in the middle of the scan: the outstanding request is never answered.
  ChannelCursor mid = open_ok(config_for(file.size()));
  ASSERT_TRUE(std::holds_alternative<ev::NeedBytes>(mid.step(kBudget)));
  // A cancel while a request is outstanding drops that request: its correct answer is refused as
  // cancelled.
  mid.cancel();
  EXPECT_EQ(mid.supply(ByteRequest{{3, 4}, 0, 8, 0}, answer(file, {{3, 4}, 0, 8, 0})).error()->message,
            "the cursor was cancelled");
}

}  // namespace
