// The summary scan, channel selection and chunk plan on small files built in code.
#include <gtest/gtest.h>

#include "dravon/text.hpp"
#include "scan_helpers.hpp"

namespace {

using namespace cursor_test;
using dravon::ErrorCode;
using dravon::batch::DecodeLimits;
using dravon::batch::ScanStep;
using dravon::batch::StepBudget;
using dravon::batch::SummaryScan;
namespace sel = dravon::batch::channel_selector;
namespace op = mcap::opcode;

// One schema, one channel, one chunk holding one message index of channel 1.
FileBuilder one_channel_file() {
  // chunk_index_body takes the chunk's start and length, a map from channel to message index
  // offset, and the length of the message index region after the chunk. Here the chunk spans
  // 8..58, and channel 1's index at 58 fills the 31-byte region: a 15-byte index with one 16-byte
  // entry, so one message.
  FileBuilder f;
  f.add(op::Schema, schema_body(1, "pkg/Msg", "ros2msg", "int32 x"));
  f.add(op::Channel, channel_body(1, 1, "/t", "cdr"));
  f.add(op::ChunkIndex, chunk_index_body(8, 50, {{1, 58}}, 31));  // one entry: 15 + 16
  return f;
}

// ASSERT returns from this helper when the error is missing, so the checks below never read a null
// pointer. The offset defaults to none, for failures that name no record.
void expect_error(const ScanRun& run, ErrorCode code, const std::string& message,
                  std::optional<std::uint64_t> file_offset = std::nullopt) {
  ASSERT_NE(run.error, nullptr) << message;
  EXPECT_EQ(run.error->code, code);
  EXPECT_EQ(run.error->message, message);
  EXPECT_EQ(run.error->file_offset, file_offset);
}

// The smallest file is 45 bytes: 8 bytes of magic, the 29-byte Footer record and 8 more bytes of
// magic. One byte less is refused before any request.
TEST(SummaryScanTest, SmallestFiles) {
  // 44 bytes: refused before any request.
  SummaryScan tiny(44, {}, 100);
  StepBudget b{100, 100};
  ScanStep s = tiny.next_request(b);
  ASSERT_EQ(s.kind, ScanStep::Kind::Error);
  EXPECT_EQ(s.error->message, "a file of 44 bytes cannot hold the MCAP magic at both ends and a Footer record");

  // 45 bytes: magic, Footer of an empty summary section, magic.
  FileBuilder f;
  // With no data section, the Footer starts right after the leading magic, at 8, and the summary
  // is empty.
  f.data_bytes = 0;
  const File file = f.build();
  ASSERT_EQ(file.size(), 45u);
  ScanRun run = run_scan(file, sel::Only{});
  // Pairs are offset and length: the leading magic, then the Footer together with the closing
  // magic.
  EXPECT_EQ(run.requests, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8}, {8, 37}}));
  expect_error(run, ErrorCode::unknown_channel, "the summary section lists no channel");

  // The CRC of an empty section covers the 25 Footer bytes alone.
  const std::uint32_t computed = mcap::crc32(mcap::ByteView(file).subspan(8, 25));
  File bad = file;
  // MCAP stores integers little-endian, so flipping bit 0 of the CRC's first byte gives a stored
  // value of computed ^ 1. The error names the Footer's offset, 8.
  bad[8 + 25] ^= 1;  // the stored CRC
  expect_error(run_scan(bad, sel::Only{}), ErrorCode::corrupt_input,
               "the summary section CRC is " + dravon::text::hex_prefixed(computed ^ 1, 10) + ", computed " +
                   dravon::text::hex_prefixed(computed, 10),
               8);
}

// The summary offset section may start anywhere from the summary start up to the Footer's own
// offset, size - 37, which leaves it empty. One byte further is outside, and the error is reported
// at the Footer's offset.
TEST(SummaryScanTest, FooterChecks) {
  FileBuilder f = one_channel_file();
  f.summary_offset_start = f.summary_start();
  EXPECT_EQ(run_scan(f.build(), sel::Only{}).error, nullptr);
  const File base = f.build();
  f.summary_offset_start = base.size() - 37;
  EXPECT_EQ(run_scan(f.build(), sel::Only{}).error, nullptr);
  f.summary_offset_start = base.size() - 36;
  expect_error(run_scan(f.build(), sel::Only{}), ErrorCode::corrupt_input,
               "the Footer places the summary offset section at " + std::to_string(base.size() - 36) +
                   ", outside the summary section",
               base.size() - 37);

  // A stored CRC of 0 is never compared.
  FileBuilder no_crc = one_channel_file();
  // with_crc false stores a CRC of 0, so changed summary bytes go unnoticed.
  no_crc.with_crc = false;
  File changed = no_crc.build();
  // Skips the 9-byte record header (opcode and u64 length), the u16 schema id and the u32 length
  // of the name, landing on the first letter of pkg/Msg.
  changed[no_crc.summary_start() + 9 + 2 + 4] ^= 0x01;  // a letter of the schema name
  EXPECT_EQ(run_scan(changed, sel::Only{}).error, nullptr);
}

// Each case builds a summary from its records alone. The expected offset is where the failing
// record starts, summed from the sizes of the records before it.
TEST(SummaryScanTest, RecordRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> records;
    DecodeLimits limits;
    ErrorCode code;
    std::string message;
    std::size_t failing_record;  // index of the record whose offset the failure names
  };
  DecodeLimits one_channel;
  one_channel.max_channels = 1;
  DecodeLimits two_records;
  two_records.max_metadata_records = 2;
  DecodeLimits small_schema;
  small_schema.max_schema_bytes = 4;
  DecodeLimits one_index;
  one_index.max_chunk_indexes = 1;
  DecodeLimits one_entry;
  one_entry.max_message_index_entries = 1;
  DecodeLimits few_bytes;
  few_bytes.max_metadata_bytes = 10;
  const Bytes schema = schema_body(1, "pkg/Msg", "ros2msg", "int32 x");
  const Bytes stats = statistics_body(0, {});
  Bytes garbled_channel;
  // Channel id 1 and schema 1, then a u32 topic length of 99 with no bytes behind it, so the
  // record cannot parse.
  garbled_channel.u16(1).u16(1).u32(99);
  // max_channels caps Schema and Channel records separately, so the second of either kind fails at
  // limit 1. The unknown opcode 0x42 counts toward max_metadata_records, which makes SummaryOffset
  // the third counted record. The schema data int32 x is 7 bytes, over 4, and the one Schema
  // record retains more than 10 bytes.
  Case cases[] = {
      {"reserved opcode", {{0x00, Bytes{}}}, {}, ErrorCode::corrupt_input, "record opcode 0 is reserved", 0},
      {"message record", {{op::Schema, schema}, {op::Message, Bytes{}}}, {}, ErrorCode::corrupt_input,
       "a record with opcode 0x05 is not valid in the summary section", 1},
      {"data end record", {{op::DataEnd, Bytes{}.u32(0)}}, {}, ErrorCode::corrupt_input,
       "a record with opcode 0x0f is not valid in the summary section", 0},
      {"unparsable channel", {{op::Channel, garbled_channel}}, {}, ErrorCode::corrupt_input,
       "record with opcode 0x04 failed to parse: Record parse failed", 0},
      {"schema changed", {{op::Schema, schema}, {op::Schema, schema_body(1, "pkg/Msg", "ros2msg", "int32 y")}}, {},
       ErrorCode::corrupt_input, "schema 1 is defined twice with different content", 1},
      {"channel changed", {{op::Channel, channel_body(4, 1, "/a", "cdr")}, {op::Channel, channel_body(4, 1, "/b", "cdr")}},
       {}, ErrorCode::corrupt_input, "channel 4 is defined twice with different content", 1},
      {"second channel over max_channels",
       {{op::Schema, schema}, {op::Channel, channel_body(1, 1, "/a", "cdr")}, {op::Channel, channel_body(2, 1, "/b", "cdr")}},
       one_channel, ErrorCode::resource_limit, "the file defines more than 1 Channel records, the limit max_channels", 2},
      {"second schema over max_channels", {{op::Schema, schema}, {op::Schema, schema_body(2, "b", "e", "")}}, one_channel,
       ErrorCode::resource_limit, "the file defines more than 1 Schema records, the limit max_channels", 1},
      {"third counted record", {{op::Schema, schema}, {0x42, Bytes{}}, {op::SummaryOffset, Bytes{}.u8(1).u64(0).u64(0)}},
       two_records, ErrorCode::resource_limit, "summary records exceed the limit max_metadata_records 2", 2},
      {"schema data over max_schema_bytes", {{op::Schema, schema}}, small_schema, ErrorCode::resource_limit,
       "schema of 7 bytes exceeds the limit 4", 0},
      {"second chunk index", {{op::ChunkIndex, chunk_index_body(8, 5, {}, 0)}, {op::ChunkIndex, chunk_index_body(13, 5, {}, 0)}},
       one_index, ErrorCode::resource_limit,
       "the summary has more ChunkIndex records than the limit max_chunk_indexes 1", 1},
      {"message index entries", {{op::ChunkIndex, chunk_index_body(8, 5, {{1, 13}, {2, 28}}, 30)}}, one_entry,
       ErrorCode::resource_limit, "the chunk indexes name more per-channel message indexes than the limit 1", 0},
      {"retained bytes", {{op::Schema, schema}}, few_bytes, ErrorCode::resource_limit,
       "retained metadata bytes exceed the limit max_metadata_bytes 10", 0},
      {"second statistics", {{op::Statistics, stats}, {op::Statistics, stats}}, {}, ErrorCode::corrupt_input,
       "the summary carries a second Statistics record", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder f;
    for (const auto& [o, body] : c.records) f.add(o, body);
    std::uint64_t at = f.summary_start();
    // Summing the sizes of the records before the failing one gives its start offset; each entry
    // of f.summary is a whole record, header included.
    for (std::size_t i = 0; i < c.failing_record; ++i) at += f.summary[i].size();
    ScanRun run = run_scan(f.build(), sel::Only{}, c.limits);
    expect_error(run, c.code, c.message, at);
  }
}

TEST(SummaryScanTest, AcceptedRecords) {
  // Identical repeats are not counted; schema 0 is counted whatever its size;
  // unknown opcodes are skipped but counted; one schema and one channel fit
  // max_channels 1.
  DecodeLimits limits;
  // After the edits below, the summary holds Schema 1 twice and identically, Channel 1 twice, the
  // ChunkIndex, schema 0, the unknown 0xA0 and a MetadataIndex. Of these 8 records, the 2 repeats
  // are not counted, leaving exactly the limit of 6.
  limits.max_channels = 1;
  limits.max_schema_bytes = 4;
  limits.max_metadata_records = 6;
  FileBuilder f = one_channel_file();
  // Puts Schema 1 with 4 bytes of data first, just within max_schema_bytes 4. The next line turns
  // the original schema into an identical repeat of it.
  f.summary.insert(f.summary.begin(), record(op::Schema, schema_body(1, "pkg/Msg", "ros2msg", "int3")));
  f.summary[1] = record(op::Schema, schema_body(1, "pkg/Msg", "ros2msg", "int3"));
  // Schema 0 carries 100 bytes, far over max_schema_bytes, yet it is accepted.
  f.add(op::Schema, schema_body(0, "none", "", std::string(100, 'x')));
  f.add(op::Channel, channel_body(1, 1, "/t", "cdr"));
  f.add(0xA0, Bytes{}.u32(7));
  f.add(op::MetadataIndex, Bytes{}.u64(1).u64(2).str("m"));
  ScanRun run = run_scan(f.build(), sel::Only{}, limits);
  ASSERT_EQ(run.error, nullptr) << run.error->to_string();
  EXPECT_EQ(run.summary->schema_data, (std::vector<std::uint8_t>{'i', 'n', 't', '3'}));
  // One more counted record is one too many.
  f.add(0xA1, Bytes{});
  // The empty 0xA1 record is just its 9-byte header and is the last record before the Footer, so
  // it starts at size - 37 - 9.
  expect_error(run_scan(f.build(), sel::Only{}, limits), ErrorCode::resource_limit,
               "summary records exceed the limit max_metadata_records 6",
               f.build().size() - 37 - 9);
}

TEST(SummaryScanTest, BudgetAndPieces) {
  FileBuilder f = one_channel_file();
  for (int i = 0; i < 20; ++i) f.add(0x80, Bytes{}.raw("filler"));
  const File file = f.build();
  // One record per step: the scan pauses after every record.
  ScanRun run = run_scan(file, sel::Only{}, {}, {1u << 20, 1});
  ASSERT_EQ(run.error, nullptr);
  // The 3 records of one_channel_file plus 20 fillers make 23 summary records; at one record per
  // step, the scan pauses at least 22 times.
  EXPECT_GE(run.yields, 22);
  // Pieces of 7 bytes: records are framed across pieces.
  ScanRun small = run_scan(file, sel::Only{}, {}, {1u << 20, 4096}, 7);
  ASSERT_EQ(small.error, nullptr);
  // Two requests for the magic and the Footer, then the summary length divided by 7 and rounded
  // up; adding 6 before dividing does the rounding.
  EXPECT_EQ(small.requests.size(), 2 + (file.size() - 37 - f.summary_start() + 6) / 7);

  // A record running into the Footer: the framer's failure at that record.
  FileBuilder cut = one_channel_file();
  // Removing the record's last byte leaves its length field one byte too large, so the ChunkIndex
  // runs into the Footer. The failure names the start of that third record.
  cut.summary.back().v.pop_back();
  const File cut_file = cut.build();
  std::uint64_t last = cut.summary_start() + cut.summary[0].size() + cut.summary[1].size();
  expect_error(run_scan(cut_file, sel::Only{}), ErrorCode::corrupt_input,
               "file record parse failed: MCAP file ended in the middle of a record", last);

  // Bytes after Done.
  SummaryScan scan(file.size(), {}, 1000);
  // The scan is driven by hand, asking and answering until Done. Bytes offered after Done are
  // refused as invalid_state rather than read.
  StepBudget b{1u << 20, 4096};
  for (;;) {
    ScanStep s = scan.next_request(b);
    ASSERT_NE(s.kind, ScanStep::Kind::Error);
    if (s.kind == ScanStep::Kind::Done) break;
    ASSERT_TRUE(scan.on_bytes(s.offset, File(file.begin() + s.offset, file.begin() + s.offset + s.length)).ok());
  }
  auto late = scan.on_bytes(0, File(8, 0));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error()->code, ErrorCode::invalid_state);
  EXPECT_EQ(late.error()->message, "the summary scan requested no more bytes");
}

TEST(ChannelSelectionTest, BySelector) {
  // Channels 3 and 7 share a topic on different schemas, and channel 9 names schema 5, which the
  // summary does not define.
  FileBuilder f;
  f.add(op::Schema, schema_body(1, "a/A", "ros2msg", ""));
  f.add(op::Schema, schema_body(2, "b/B", "ros2msg", ""));
  f.add(op::Channel, channel_body(3, 1, "/shared", "cdr"));
  f.add(op::Channel, channel_body(7, 2, "/shared", "cdr"));
  f.add(op::Channel, channel_body(9, 5, "/x\"y", "cdr"));
  f.add(op::ChunkIndex, chunk_index_body(8, 50, {{3, 58}, {7, 73}}, 30));
  const File file = f.build();
  // Only{} needs the file to have a single channel and fails when there are several.
  expect_error(run_scan(file, sel::Only{}), ErrorCode::ambiguous_channel,
               "the file defines 3 channels, so the request must select one");
  expect_error(run_scan(file, sel::TopicName{"/shared", std::nullopt}), ErrorCode::ambiguous_channel,
               "channels 3, 7 of the file all have topic \"/shared\"");
  // A schema name settles the shared topic: channel 7 is the one on b/B.
  ScanRun by_schema = run_scan(file, sel::TopicName{"/shared", "b/B"});
  ASSERT_EQ(by_schema.error, nullptr) << by_schema.error->to_string();
  EXPECT_EQ(by_schema.summary->channel_id, 7);
  EXPECT_EQ(by_schema.summary->schema_name, "b/B");
  expect_error(run_scan(file, sel::TopicName{"/none", std::nullopt}), ErrorCode::unknown_channel,
               "no channel of the file has topic \"/none\"");
  // Quotes in topics and schema names appear backslash-escaped inside the quoted names of
  // messages.
  expect_error(run_scan(file, sel::TopicName{"/shared", "c/\"C"}), ErrorCode::unknown_channel,
               "no channel of the file has topic \"/shared\" on schema \"c/\\\"C\"");
  // Channel 9's schema is missing from the summary, so it may be on any
  // schema name: the missing schema is the failure, with a name or without.
  for (const std::optional<std::string>& name : {std::optional<std::string>{}, std::optional<std::string>{"a/A"}}) {
    ScanRun undefined = run_scan(file, sel::TopicName{"/x\"y", name});
    expect_error(undefined, ErrorCode::unsupported_mcap_layout,
                 "channel 9 references schema 5, which the summary does not define");
    // The failure also carries the channel and schema ids in their own fields, not only in the
    // message.
    EXPECT_EQ(undefined.error->channel_id, 9);
    EXPECT_EQ(undefined.error->schema_id, 5);
  }
}

// code and message are read only in Failures; RowNumbersAndCounts sets them but never reads them.
struct PlanCase {
  const char* name;
  std::vector<Bytes> chunk_indexes;
  std::optional<Bytes> statistics;
  ErrorCode code;
  std::string message;
  std::optional<std::uint64_t> file_offset;
  std::optional<std::uint64_t> chunk_ordinal;
  std::optional<std::uint16_t> channel_id;
};

// 1000 data bytes put the summary at 1008, after the 8-byte magic. Channels 1 and 2 share schema
// 1, and each case adds only its chunk indexes and Statistics.
FileBuilder plan_file(const PlanCase& c) {
  FileBuilder f;
  f.data_bytes = 1000;
  f.add(op::Schema, schema_body(1, "pkg/Msg", "ros2msg", ""));
  f.add(op::Channel, channel_body(1, 1, "/a", "cdr"));
  f.add(op::Channel, channel_body(2, 1, "/b", "cdr"));
  for (const Bytes& ci : c.chunk_indexes) f.add(op::ChunkIndex, ci);
  if (c.statistics) f.add(op::Statistics, *c.statistics);
  return f;
}

TEST(ChunkPlanTest, Failures) {
  const std::string overlap = "chunk index ranges overlap, or one starts inside the leading magic";
  // A chunk without message indexes, among chunks that have them, is refused unless Statistics
  // shows the indexes count every message. In the second such case, Statistics counts 5 but the
  // indexes only 1, so the bare chunk at 20, ordinal 0, is refused.
  const std::string unindexed =
      "the chunk index names no message index for this chunk, although other chunks have them, so the messages it "
      "holds of each channel cannot be counted";
  // Ordinals follow chunk start offsets, not summary order: in the overlap case, the chunk at 20
  // is ordinal 0 and the one at 100, which it overlaps, is ordinal 1. A message index region
  // starts at its chunk's end: 20 + 900 + 89 = 1009 passes 1008. In the span case, region 30..90
  // splits into 31 and 29 bytes, and 29 is not 15 + 16k.
  PlanCase cases[] = {
      {"first chunk inside the magic", {chunk_index_body(7, 10, {}, 0)}, {}, ErrorCode::corrupt_input, overlap, 7, 0,
       {}},
      {"overlapping chunks, found by offset",
       {chunk_index_body(100, 50, {}, 0), chunk_index_body(20, 90, {}, 0)}, {}, ErrorCode::corrupt_input, overlap, 100,
       1, {}},
      {"chunk range end overflows", {chunk_index_body(20, ~0ull - 10, {}, 0)}, {}, ErrorCode::corrupt_input,
       "a chunk index's chunk range end overflows", 20, 0, {}},
      {"index range end overflows", {chunk_index_body(20, 10, {}, ~0ull - 10)}, {}, ErrorCode::corrupt_input,
       "a chunk index's message index range end overflows", 20, 0, {}},
      {"past the summary", {chunk_index_body(20, 900, {}, 89)}, {}, ErrorCode::corrupt_input,
       "a chunk and its message indexes end at 1009, past the start of the summary section at 1008", 20, 0, {}},
      {"index outside its region", {chunk_index_body(20, 10, {{1, 29}}, 15)}, {}, ErrorCode::corrupt_input,
       "the message index of channel 1 is at 29, outside the message index region 30..45", 20, 0, 1},
      {"span not whole entries", {chunk_index_body(20, 10, {{1, 30}, {2, 61}}, 60)}, {}, ErrorCode::corrupt_input,
       "the message index of channel 2 spans 29 bytes, which is not 15 bytes plus whole 16-byte entries, so the "
       "message indexes after this chunk are not contiguous",
       20, 0, 2},
      {"two indexes at one offset", {chunk_index_body(20, 10, {{1, 30}, {2, 30}}, 31)}, {}, ErrorCode::corrupt_input,
       "two message indexes of one chunk share the offset 30", 20, 0, 1},
      {"undefined channel in an index", {chunk_index_body(20, 10, {{1, 30}, {6, 45}}, 30)}, {},
       ErrorCode::corrupt_input, "a chunk index names channel 6, which the summary does not define", 20, 0, 6},
      {"no chunk index", {}, {}, ErrorCode::unsupported_mcap_layout,
       "the summary has no ChunkIndex records, so the file's chunks cannot be found", {}, {}, {}},
      {"no message index and no statistics", {chunk_index_body(20, 10, {}, 0)}, {}, ErrorCode::unsupported_mcap_layout,
       "the file's chunk indexes name no message index, so the messages of each channel cannot be counted", {}, {},
       {}},
      {"no message index, statistics total 0 but a channel count", {chunk_index_body(20, 10, {}, 0)},
       statistics_body(0, {{2, 5}}), ErrorCode::corrupt_input,
       "the summary's Statistics record counts 5 messages on channel 2, but the chunk indexes' message indexes "
       "account for 0",
       {}, {}, 2},
      // A chunk without message indexes may hold any channel's messages:
      // refused unless Statistics shows the indexes count every message.
      {"a chunk without message indexes, no statistics",
       {chunk_index_body(20, 10, {{1, 30}}, 31), chunk_index_body(61, 10, {}, 0)}, {},
       ErrorCode::unsupported_mcap_layout, unindexed, 61, 1, {}},
      {"a chunk without message indexes, statistics counting its messages",
       {chunk_index_body(20, 10, {}, 0), chunk_index_body(30, 10, {{1, 40}}, 31), chunk_index_body(71, 10, {}, 0)},
       statistics_body(5, {{1, 5}}), ErrorCode::unsupported_mcap_layout, unindexed, 20, 0, {}},
      {"a chunk without message indexes, statistics counting fewer than the indexes",
       {chunk_index_body(20, 10, {{1, 30}}, 31), chunk_index_body(61, 10, {}, 0)}, statistics_body(0, {}),
       ErrorCode::corrupt_input,
       "the summary's Statistics record counts 0 messages, but the chunk indexes' message indexes account for 1", {},
       {}, {}},
      {"statistics total", {chunk_index_body(20, 10, {{1, 30}}, 31)}, statistics_body(2, {}), ErrorCode::corrupt_input,
       "the summary's Statistics record counts 2 messages, but the chunk indexes' message indexes account for 1", {},
       {}, {}},
      {"statistics names a channel without messages", {chunk_index_body(20, 10, {{1, 30}}, 31)},
       statistics_body(1, {{1, 1}, {2, 5}}), ErrorCode::corrupt_input,
       "the summary's Statistics record counts 5 messages on channel 2, but the chunk indexes' message indexes "
       "account for 0",
       {}, {}, 2},
      {"statistics including the extra five", {chunk_index_body(20, 10, {{1, 30}}, 31)},
       statistics_body(6, {{1, 1}, {2, 5}}), ErrorCode::corrupt_input,
       "the summary's Statistics record counts 6 messages, but the chunk indexes' message indexes account for 1", {},
       {}, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case selects channel 1, yet faults naming channels 2 or 6 still fail the plan.
    ScanRun run = run_scan(plan_file(c).build(), sel::ChannelId{1});
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, c.code);
    EXPECT_EQ(run.error->message, c.message);
    EXPECT_EQ(run.error->file_offset, c.file_offset);
    EXPECT_EQ(run.error->chunk_ordinal, c.chunk_ordinal);
    EXPECT_EQ(run.error->channel_id, c.channel_id);
  }
}

// A count comes from an index's span, up to the next index or the region's end: (span - 15) / 16.
// The chunk at 20 owns 30..92, two spans of 31 bytes. The chunk at 200 owns 210..257, 47 bytes.
// The chunk at 300 gives channel 1 47 bytes and channel 2 15 bytes. The totals of 6, and of 3 per
// channel, match Statistics.
TEST(ChunkPlanTest, RowNumbersAndCounts) {
  PlanCase c{"plan",
             {chunk_index_body(200, 10, {{2, 210}}, 47),              // channel 2 only: 2 messages
              chunk_index_body(20, 10, {{1, 30}, {2, 61}}, 62),       // chunk end 30: 1 and 1
              chunk_index_body(300, 10, {{1, 310}, {2, 357}}, 62)},  // 2 and 0
             statistics_body(6, {{1, 3}, {2, 3}, {4, 0}}),
             ErrorCode::corrupt_input,
             "",
             {},
             {},
             {}};
  // Channel 4 of the Statistics record has no messages and no index: fine.
  ScanRun run = run_scan(plan_file(c).build(), sel::ChannelId{1});
  ASSERT_EQ(run.error, nullptr) << run.error->to_string();
  const auto& chunks = run.summary->chunks;
  // The plan is sorted by chunk start (20, 200, 300), not by summary order, and ordinals follow
  // that order.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].chunk_start_offset, 20u);
  EXPECT_EQ(chunks[0].message_counts, (mcap::U16U64Map{{1, 1}, {2, 1}}));
  EXPECT_EQ(chunks[1].message_counts, (mcap::U16U64Map{{2, 2}}));
  EXPECT_EQ(chunks[2].message_counts, (mcap::U16U64Map{{1, 2}, {2, 0}}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (const auto& d : chunks) rows.emplace_back(d.first_row, d.row_count);
  // Rows count channel 1 only. first_row accumulates earlier row counts: 0, then 0 + 1 = 1, then 1
  // + 0 = 1.
  EXPECT_EQ(rows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}, {1, 2}}));
  for (std::size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].ordinal, k);
  EXPECT_EQ(run.summary->message_count, 3u);

  // No message index anywhere, with Statistics counting no message: an empty channel.
  PlanCase empty{"empty", {chunk_index_body(20, 10, {}, 0)}, statistics_body(0, {}), ErrorCode::corrupt_input, "",
                 {}, {}, {}};
  // Channel 2 has no index and Statistics counts 0 messages, so the chunk stays in the plan with
  // no messages.
  ScanRun none = run_scan(plan_file(empty).build(), sel::ChannelId{2});
  ASSERT_EQ(none.error, nullptr) << none.error->to_string();
  EXPECT_EQ(none.summary->message_count, 0u);
  EXPECT_EQ(none.summary->chunks.size(), 1u);

  // Chunks without message indexes whose messages Statistics shows to be
  // none (Schema and Channel records alone) stay in the plan with no rows.
  PlanCase bare{"bare chunks",
                {chunk_index_body(20, 10, {}, 0), chunk_index_body(30, 10, {{1, 40}}, 31),
                 chunk_index_body(71, 10, {}, 0)},
                statistics_body(1, {{1, 1}}),
                ErrorCode::corrupt_input,
                "",
                {},
                {},
                {}};
  // The Statistics total of 1 equals the one message in the middle chunk's 31-byte index, so the
  // bare chunks are accepted with 0 rows.
  ScanRun with_bare = run_scan(plan_file(bare).build(), sel::ChannelId{1});
  ASSERT_EQ(with_bare.error, nullptr) << with_bare.error->to_string();
  rows.clear();
  for (const auto& d : with_bare.summary->chunks) rows.emplace_back(d.first_row, d.row_count);
  EXPECT_EQ(rows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {1, 0}}));

  // A Statistics record without per-channel counts is compared by its total alone.
  PlanCase total_only{"total only", {chunk_index_body(20, 10, {{1, 30}, {2, 45}}, 46)}, statistics_body(1, {}),
                      ErrorCode::corrupt_input, "", {}, {}, {}};
  // In region 30..76, channel 1's index 30..45 is 15 bytes with no message, and channel 2's 45..76
  // holds one, matching the total of 1.
  ScanRun by_total = run_scan(plan_file(total_only).build(), sel::ChannelId{2});
  ASSERT_EQ(by_total.error, nullptr) << by_total.error->to_string();
  EXPECT_EQ(by_total.summary->message_count, 1u);
}

}  // namespace
