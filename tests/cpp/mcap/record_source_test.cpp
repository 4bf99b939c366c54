#include <gtest/gtest.h>

#include "bytes.hpp"
#include "dravon/batch/mcap_input.hpp"

using namespace dravon;
using namespace dravon::batch;
using mcap_test::Bytes;
using mcap_test::record;

namespace {

struct Seen {
  std::vector<std::pair<std::uint8_t, std::string>> records;
  std::vector<std::uint64_t> offsets;
};

auto collect(Seen& seen, const RecordSource& src) {
  return [&seen, &src](std::uint8_t op, mcap::ByteView body) -> CodecResult<void> {
    seen.records.emplace_back(op, mcap_test::as_string(body));
    seen.offsets.push_back(src.record_offset());
    return {};
  };
}

std::string outcome(const CodecResult<PumpOutcome>& r) {
  if (!r.ok()) return r.error()->to_string();
  switch (*r) {
    case PumpOutcome::NeedBytes:
      return "need bytes";
    case PumpOutcome::BudgetSpent:
      return "budget spent";
    case PumpOutcome::Finished:
      return "finished";
    case PumpOutcome::Stopped:
      return "stopped";
  }
  return "?";
}

Bytes msg(std::string_view payload) { return record(0x05, Bytes().raw(payload)); }

}  // namespace

TEST(RecordSource, ZeroBudgetTouchesNothing) {
  for (StepBudget b : {StepBudget{0, 5}, StepBudget{100, 0}}) {
    RecordSource src(100, 100, SourceContext::file);
    src.supply(msg("abc").v);
    Seen seen;
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "budget spent");
    EXPECT_EQ(src.fed(), 0u);
    EXPECT_EQ(src.pending_bytes(), 12u);
  }
}

TEST(RecordSource, RecordBudgetOfOneStopsAfterTheFirstRecord) {
  Bytes stream = msg("a");
  stream.raw(msg("bb"));
  RecordSource src(100, stream.size(), SourceContext::file);
  src.supply(stream.v);
  Seen seen;
  StepBudget b{1000, 1};
  EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "budget spent");
  ASSERT_EQ(seen.records.size(), 1u);
  b = StepBudget{1000, 10};
  EXPECT_EQ(outcome(src.pump(b, false, collect(seen, src))), "finished");
  ASSERT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(seen.records[1].second, "bb");
  EXPECT_EQ(seen.offsets, (std::vector<std::uint64_t>{0, 10}));
}

TEST(RecordSource, FeedPortions) {
  RecordSource src(1000, 10, SourceContext::file);
  src.supply(std::vector<std::uint8_t>(10, 1));
  auto f = src.feed(9, 1000);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<Fed>(*f).n, 9u);
  EXPECT_EQ(src.pending_bytes(), 1u);
  // The byte budget caps a portion too.
  RecordSource capped(1000, 10, SourceContext::file);
  capped.supply(std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(std::get<Fed>(*capped.feed(9, 4)).n, 4u);
  // Nothing pending.
  RecordSource empty(1000, 10, SourceContext::file);
  EXPECT_TRUE(std::holds_alternative<NoPending>(*empty.feed(9, 4)));

  // A large want is fed at most 65,536 bytes at a time, fewer when the
  // pending piece or the byte budget is smaller; each feed reserves room for
  // the whole want as far as the stream's total reaches.
  struct Case {
    std::uint64_t pending, total, wanted, budget;
    std::uint64_t fed, window;
  } cases[] = {
      {150000, 200009, 200000, 1 << 30, 65536, 200000},
      {150000, 100000, 200000, 1 << 30, 65536, 100000},
      {150000, 10, 200000, 1 << 30, 65536, 65536},
      {30000, 200009, 200000, 1 << 30, 30000, 200000},
      {150000, 200009, 200000, 1000, 1000, 200000},
  };
  for (const auto& c : cases) {
    RecordSource src(1 << 20, c.total, SourceContext::chunk);
    src.supply(std::vector<std::uint8_t>(c.pending, 7));
    auto f = src.feed(c.wanted, c.budget);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(std::get<Fed>(*f).n, c.fed) << c.pending << " " << c.total << " " << c.budget;
    EXPECT_EQ(src.pending_bytes(), c.pending - c.fed);
    EXPECT_EQ(src.framer().window().buffer_size(), c.window) << c.pending << " " << c.total << " " << c.budget;
  }
}

TEST(RecordSource, LargeWantsAreFedInPortionsReservingTheRest) {
  const std::uint64_t body = 200000;
  Bytes rec = record(0x05, Bytes().raw(std::string(body, 'z')));
  RecordSource src(1 << 20, rec.size(), SourceContext::file);
  // A piece that holds the prefix and part of the body: the rest goes
  // through the window.
  Bytes first = rec;
  first.v.resize(150000);
  src.supply(first.v);
  StepBudget b{1 << 30, 100};
  Seen seen;
  EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes");
  // 9 prefix bytes, then portions of 65,536, 65,536 and 18,919.
  EXPECT_EQ(src.fed(), 150000u);
  EXPECT_EQ(src.framer().window().buffer_size(), rec.size());  // room for the whole record reserved once
  Bytes second;
  second.v.assign(rec.v.begin() + 150000, rec.v.end());
  src.supply(second.v);
  EXPECT_EQ(outcome(src.pump(b, false, collect(seen, src))), "finished");
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0].second.size(), body);
}

TEST(RecordSource, EndOfInput) {
  struct Case {
    const char* name;
    SourceContext context;
    Bytes stream;
    std::string end;
  };
  Bytes cut = msg("abcdef");
  cut.v.resize(cut.size() - 2);
  const Case cases[] = {
      {"on a record boundary", SourceContext::file, msg("abc"), "finished"},
      {"inside a record", SourceContext::file, cut,
       "corrupt_input: file record parse failed: MCAP file ended in the middle of a record"},
      {"inside a chunk record", SourceContext::chunk, cut,
       "corrupt_input: chunk record parse failed: MCAP file ended in the middle of a record"},
      {"inside a prefix", SourceContext::file, Bytes().u8(5).u8(1),
       "corrupt_input: file record parse failed: MCAP file ended in the middle of a record"},
  };
  for (const auto& c : cases) {
    RecordSource src(100, c.stream.size(), c.context);
    src.supply(c.stream.v);
    Seen seen;
    StepBudget b{1000, 100};
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes") << c.name;
    EXPECT_EQ(outcome(src.pump(b, false, collect(seen, src))), c.end) << c.name;
  }
  // Feeding once the end has been signalled.
  for (auto [context, text] : {std::pair{SourceContext::file, "the supplied bytes ended in the middle of a record"},
                               std::pair{SourceContext::chunk, "the chunk ended in the middle of a record"}}) {
    RecordSource src(100, 10, context);
    StepBudget b{1000, 100};
    Seen seen;
    EXPECT_EQ(outcome(src.pump(b, false, collect(seen, src))), "finished");
    auto f = src.feed(9, 100);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error()->code, ErrorCode::corrupt_input);
    EXPECT_EQ(f.error()->message, text);
  }
}

TEST(RecordSource, OverLimitIsAResourceLimit) {
  Bytes big = record(0x07, Bytes().raw(std::string(101, 'x')));
  big.v.resize(9);  // the prefix alone is enough to refuse it
  RecordSource src(100, 1000, SourceContext::file);
  src.supply(msg("ok").v);
  StepBudget b{1000, 100};
  Seen seen;
  EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes");
  src.supply(big.v);
  EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))),
            "resource_limit: file record parse failed: record with opcode 07 length exceeds limit: `101`");
  EXPECT_EQ(src.record_offset(), 11u);
}

TEST(RecordSource, OnRecordFailurePassesThrough) {
  RecordSource src(100, 100, SourceContext::chunk);
  src.supply(msg("abc").v);
  StepBudget b{1000, 100};
  auto r = src.pump(b, true, [](std::uint8_t, mcap::ByteView) -> CodecResult<void> {
    return error::codec_fail(ErrorCode::invalid_state, "mine");
  });
  EXPECT_EQ(outcome(r), "invalid_state: mine");
}

TEST(RecordSource, BodyBytesAreChargedWhenFedAndWhenAnswered) {
  // Whole in the piece (answered in place) and split across the budget
  // (fed through the window): the same charges.
  Bytes stream = msg("0123456789");  // 19 bytes
  {
    RecordSource src(100, stream.size(), SourceContext::file);
    src.supply(stream.v);
    StepBudget b{1000, 100};
    Seen seen;
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes");
    EXPECT_EQ(b.bytes, 1000u - 19 - 10);
    EXPECT_EQ(b.records, 99u);
  }
  {
    RecordSource src(100, stream.size(), SourceContext::file);
    src.supply(stream.v);
    StepBudget b{15, 100};
    Seen seen;
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "budget spent");
    EXPECT_EQ(src.fed(), 15u);
    EXPECT_TRUE(seen.records.empty());
    b = StepBudget{100, 100};
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes");
    EXPECT_EQ(b.bytes, 100u - 4 - 10);
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].second, "0123456789");
  }
  {
    // A budget of exactly 9 + L takes the copying road and ends spent
    // after the feeds, before the record is answered.
    RecordSource src(100, stream.size(), SourceContext::file);
    src.supply(stream.v);
    StepBudget b{19, 100};
    Seen seen;
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "budget spent");
    EXPECT_TRUE(seen.records.empty());
    b = StepBudget{100, 100};
    EXPECT_EQ(outcome(src.pump(b, true, collect(seen, src))), "need bytes");
    EXPECT_EQ(b.bytes, 90u);
  }
}

TEST(RecordSource, LargeRecordsRebuildTheFramer) {
  for (std::uint64_t body : {std::uint64_t{1048576}, std::uint64_t{1048577}}) {
    Bytes stream = record(0x05, Bytes().raw(std::string(body, 'q')));
    stream.raw(msg("after"));
    RecordSource src(2 << 20, stream.size(), SourceContext::file);
    Seen seen;
    // Pieces of 100,000 bytes push the large record through the window. A
    // record budget of one stops the pump right after the large record, so
    // the framer can be looked at before the next record is framed.
    StepBudget b{std::uint64_t{1} << 40, 1};
    std::size_t at = 0;
    bool looked = false;
    while (at < stream.size()) {
      std::size_t n = std::min<std::size_t>(100000, stream.size() - at);
      src.supply(std::vector<std::uint8_t>(stream.v.begin() + at, stream.v.begin() + at + n));
      at += n;
      auto r = src.pump(b, true, collect(seen, src));
      if (!looked && outcome(r) == "budget spent") {
        looked = true;
        ASSERT_EQ(seen.records.size(), 1u);
        // A rebuilt framer starts with an empty window; a kept one still
        // holds the room it reserved for the large record.
        EXPECT_EQ(src.framer().window().buffer_size() == 0, body > RECORD_READER_REBUILD_BYTES) << body;
        b = StepBudget{std::uint64_t{1} << 40, 1000};
        r = src.pump(b, true, collect(seen, src));
      }
      ASSERT_EQ(outcome(r), "need bytes") << body;
    }
    EXPECT_TRUE(looked);
    EXPECT_EQ(outcome(src.pump(b, false, collect(seen, src))), "finished");
    ASSERT_EQ(seen.records.size(), 2u);
    EXPECT_EQ(seen.records[0].second.size(), body);
    EXPECT_EQ(seen.records[1].second, "after");
    EXPECT_EQ(seen.offsets[1], 9 + body);
  }
}
