// The checks of a requested Chunk record and of its records: every broken or
// lying chunk fails with its own text and context, before any row of it is
// published.
#include <gtest/gtest.h>

#include "mcap_writer.hpp"

namespace {

using namespace cursor_test;
using dravon::ErrorCode;
using dravon::batch::CursorPhase;

// Checks that a second chunk made inconsistent in one way makes the cursor fail with the expected
// code, message and context: a wrong CRC, message counts that disagree with its message index,
// records not allowed in a chunk, Channel or Schema records that contradict the summary, index
// fields that contradict the Chunk record, or extra bytes in its range. Each case is a tweak of a
// ChunkSpec that file_with places after one good chunk. build_with_ranges returns the bytes and
// each chunk's offset and length, and read_file drives a cursor to its end. Further tests cover
// limits on the Chunk record, ranges that begin with another record, which check reports first,
// and flipped bytes.
constexpr const char* kRowSchema = "int32 a\nstring s\n";

// Builds one message whose CDR payload matches kRowSchema (int32 a, then the string "x"), with log
// time 100 + a and publish time 0; for example row(2, 2) is on channel 2 with log time 102.
Bytes row(std::int32_t a, std::uint16_t channel = 1) {
  return message_record(channel, 100 + static_cast<std::uint64_t>(a), 0, Cdr().i32(a).str("x").b);
}

// With the defaults this repeats schema 1 exactly as file_with's summary declares it, so a default
// call inside a chunk is consistent, and any changed argument is a contradiction.
Bytes schema_record(std::string_view name = "test_msgs/msg/Row", std::string_view data = kRowSchema,
                    std::uint16_t id = 1) {
  return record(mcap::opcode::Schema, schema_body(id, name, "ros2msg", data));
}
// Wraps a Channel body (id, schema id, topic, message encoding) in a record, for placing inside a
// tested chunk.
Bytes channel_record(std::uint16_t id, std::uint16_t schema, std::string_view topic, std::string_view encoding) {
  return record(mcap::opcode::Channel, channel_body(id, schema, topic, encoding));
}

// Channels 1 (/rows) and 2 (/other) on schema 1, and schema 2 of another
// name. The chunk under test comes second, after a good chunk of one row.
McapFile file_with(const ChunkSpec& tested) {
  McapFile f;
  f.schemas.push_back(schema_body(1, "test_msgs/msg/Row", "ros2msg", kRowSchema));
  // Schema 2 has another name and text, so a chunk that moves channel 1 onto it differs from the
  // summary.
  f.schemas.push_back(schema_body(2, "test_msgs/msg/Other", "ros2msg", "int8 z\n"));
  f.channels.push_back(channel_body(1, 1, "/rows", "cdr"));
  // Channels 2 and 3 both use schema 2; channel 3 has no message in the default tested chunk and
  // is used only by the case that gives it one its index does not count.
  f.channels.push_back(channel_body(2, 2, "/other", "cdr"));
  f.channels.push_back(channel_body(3, 2, "/third", "cdr"));
  // The good chunk holds only row 0, so the tested chunk is chunk ordinal 1, which every expected
  // failure carries.
  ChunkSpec good = chunk_of("zstd");
  good.records = {row(0)};
  f.chunks = {good, tested};
  return f;
}

// Sums the byte sizes of the chunk's records and renders the total in decimal; expected messages
// quote it as the size a stored chunk declares and the size a compressed chunk advertises after
// decompression.
std::string plain_size(const ChunkSpec& c) {
  std::size_t n = 0;
  for (const Bytes& r : c.records) n += r.size();
  return std::to_string(n);
}

// The default records put a = 1 and a = 3 on channel 1 and a = 2 on channel 2, so channel 1
// carries two messages and channel 2 one; the count cases shift those numbers in the message
// index.
ChunkSpec tested_chunk(std::string compression, std::vector<Bytes> records = {row(1), row(2, 2), row(3)}) {
  ChunkSpec c = chunk_of(std::move(compression));
  c.records = std::move(records);
  return c;
}

// One expected failure: its code, the exact message or, when the text ends in a space or 'x', its
// leading part, and which context fields the error must carry.
struct Case {
  std::string name;
  ChunkSpec chunk;
  ErrorCode code;
  std::string message;
  bool file_offset = false;                      // the Chunk record's offset
  // Expected channel and schema ids of the error; left empty when the failure is not tied to one.
  std::optional<std::uint16_t> channel_id = std::nullopt;
  std::optional<std::uint16_t> schema_id = std::nullopt;
};

TEST(ChunkIntegrityTest, BrokenChunksFailWithTheirContext) {
  std::vector<Case> cases;
  // Each case below is built once per compression; the empty name is a stored chunk, tagged as
  // such in the case name.
  for (std::string compression : {"", "zstd", "lz4"}) {
    const std::string tag = compression.empty() ? "stored" : compression;
    {
      ChunkSpec c = tested_chunk(compression);
      // The computed CRC depends on the bytes, so the expected text stops at "0x" and is matched
      // as a prefix.
      c.crc = 0x12345678;
      cases.push_back({tag + ": CRC mismatch", c, ErrorCode::corrupt_input, "chunk CRC is 0x12345678, computed 0x"});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      // The index claims one more message on channel 1 than the two the chunk carries: 2 + 1 = 3.
      c.index_count_change[1] = 1;
      cases.push_back({tag + ": one message fewer than indexed", c, ErrorCode::corrupt_input,
                       "chunk carries 2 messages on channel 1, but its message index accounts for 3", false, 1});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      // The index claims 1 − 1 = 0 messages on channel 2, so the chunk's single channel-2 message
      // is one too many.
      c.index_count_change[2] = -1;
      cases.push_back({tag + ": a message more than indexed", c, ErrorCode::corrupt_input,
                       "chunk carries more messages on channel 2 than its message index accounts for", false, 2});
    }
    {
      // Channel 3 gets one message and its index count is lowered to zero, as if it had no index
      // entry at all.
      ChunkSpec c = tested_chunk(compression, {row(1), row(2, 3)});
      c.index_count_change[3] = -1;
      cases.push_back({tag + ": a channel without a message index", c, ErrorCode::corrupt_input,
                       "chunk carries more messages on channel 3 than its message index accounts for", false, 3});
    }
    {
      // Metadata is a valid file record but not a chunk record, so it is refused by its opcode
      // rather than read.
      ChunkSpec c = tested_chunk(compression, {row(1), record(mcap::opcode::Metadata, Bytes().str("m").section(Bytes()))});
      cases.push_back({tag + ": a Metadata record", c, ErrorCode::corrupt_input,
                       "a record with opcode 0x0c is not valid inside a chunk"});
    }
    {
      ChunkSpec c = tested_chunk(compression, {row(1), record(0x42, Bytes().u8(1))});
      cases.push_back({tag + ": an unknown opcode", c, ErrorCode::corrupt_input,
                       "a record with opcode 0x42 is not valid inside a chunk"});
    }
    {
      // A Message record with only a two-byte body cannot hold its fixed fields; the parser's own
      // detail follows the colon, so only the prefix is matched.
      ChunkSpec c = tested_chunk(compression, {row(1), record(mcap::opcode::Message, Bytes().u16(1))});
      cases.push_back({tag + ": a message too short to parse", c, ErrorCode::corrupt_input,
                       "inner record with opcode 0x05 failed to parse: "});
    }
    {
      // Redeclaring channel 1 inside the chunk is accepted only if it matches the summary; a
      // different topic fails and names the channel.
      ChunkSpec c = tested_chunk(compression, {row(1), channel_record(1, 1, "/elsewhere", "cdr")});
      cases.push_back({tag + ": the channel changes its topic", c, ErrorCode::corrupt_input,
                       "a chunk declares the channel on schema 1 with topic \"/elsewhere\", which differs from the "
                       "summary's schema 1 and topic \"/rows\"",
                       false, 1});
    }
    {
      ChunkSpec c = tested_chunk(compression, {row(1), channel_record(1, 2, "/rows", "cdr")});
      cases.push_back({tag + ": the channel changes its schema", c, ErrorCode::corrupt_input,
                       "a chunk declares the channel on schema 2 with topic \"/rows\", which differs from the "
                       "summary's schema 1 and topic \"/rows\"",
                       false, 1});
    }
    {
      // A different message encoding is reported as unsupported_encoding, unlike the topic and
      // schema changes, which are corrupt input.
      ChunkSpec c = tested_chunk(compression, {row(1), channel_record(1, 1, "/rows", "ros1")});
      cases.push_back({tag + ": the channel changes its message encoding", c, ErrorCode::unsupported_encoding,
                       "a chunk declares the channel's message encoding \"ros1\", which differs from the summary's "
                       "\"cdr\"",
                       false, 1});
    }
    {
      // Schema 1 keeps its name and encoding but changes its text; this error carries the schema
      // id and no channel id.
      ChunkSpec c = tested_chunk(compression, {schema_record("test_msgs/msg/Row", "int64 a\n"), row(1)});
      cases.push_back({tag + ": the schema changes", c, ErrorCode::corrupt_input,
                       "a chunk declares schema \"test_msgs/msg/Row\" with encoding \"ros2msg\", which differs from "
                       "the schema the summary declares for the selected channel",
                       false, std::nullopt, 1});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      // The chunk index must agree with the Chunk record it points at; these mismatches carry the
      // Chunk record's file offset.
      c.index_uncompressed_size = 999;
      cases.push_back({tag + ": the index lies about the size", c, ErrorCode::corrupt_input,
                       "a chunk index describes different compression or sizes than its chunk record", true});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      // after holds bytes placed behind the Chunk record within the tested chunk's range; the
      // range must contain exactly one Chunk record and nothing else.
      c.after = record(mcap::opcode::Chunk, Bytes().u64(0));
      cases.push_back({tag + ": a second Chunk record in the range", c, ErrorCode::corrupt_input,
                       "the supplied bytes carry more than one chunk record"});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      c.after = record(mcap::opcode::Metadata, Bytes().str("m").section(Bytes()));
      cases.push_back({tag + ": another record in the range", c, ErrorCode::corrupt_input,
                       "expected one chunk record, found opcode 0x0c"});
    }
    {
      ChunkSpec c = tested_chunk(compression);
      // A Message opcode and a length of 100 with no body behind it: the outer record parse fails,
      // and its detail is left out of the comparison.
      c.after = Bytes().u8(0x05).u64(100);
      cases.push_back({tag + ": a broken record in the range", c, ErrorCode::corrupt_input,
                       "file record parse failed: "});
    }
  }
  {
    ChunkSpec c = tested_chunk("zstd");
    // These cases need a compressed chunk, so they run once, on zstd.
    c.index_compression = "lz4";
    cases.push_back({"the index lies about the compression", c, ErrorCode::corrupt_input,
                     "a chunk index describes different compression or sizes than its chunk record", true});
  }
  {
    ChunkSpec c = tested_chunk("zstd");
    c.index_compressed_size = 7;
    cases.push_back({"the index lies about the compressed size", c, ErrorCode::corrupt_input,
                     "a chunk index describes different compression or sizes than its chunk record", true});
  }
  {
    // Both the record and the index declare 10, so the index check passes and the stored-size rule
    // is what fails: a stored chunk's two sizes must be equal.
    ChunkSpec c = tested_chunk("");
    c.stored_uncompressed_size = 10;
    c.index_uncompressed_size = 10;
    cases.push_back({"stored chunk with two sizes", c, ErrorCode::corrupt_input,
                     "an uncompressed chunk declares " + plain_size(c) + " compressed and 10 uncompressed bytes"});
  }
  {
    // Advertising 1000 decompressed bytes, more than the records hold, makes decompression run out
    // before reaching that size.
    ChunkSpec c = tested_chunk("zstd");
    c.stored_uncompressed_size = 1000;
    c.index_uncompressed_size = 1000;
    cases.push_back({"zstd chunk shorter than it says", c, ErrorCode::corrupt_input,
                     "chunk body ends before its advertised decompressed size"});
  }
  {
    // Advertising 20 bytes, fewer than the three rows hold, makes decompression overrun the
    // advertised size.
    ChunkSpec c = tested_chunk("lz4");
    c.stored_uncompressed_size = 20;
    c.index_uncompressed_size = 20;
    cases.push_back({"lz4 chunk longer than it says", c, ErrorCode::corrupt_input,
                     "chunk produced more than the 20 decompressed bytes it advertises"});
  }

  // Each case gets a fresh file and cursor; SCOPED_TRACE names the case in any failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = file_with(c.chunk).build_with_ranges();
    CursorRun run = read_file(built.bytes, cursor_config(built.bytes.size()));
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, c.code) << run.error->to_string();
    // Texts ending in a space or 'x' go on with parts that vary (a parser's detail or a computed
    // CRC), so only their start is matched.
    if (c.message.back() == ' ' || c.message.back() == 'x') {
      EXPECT_EQ(run.error->message.rfind(c.message, 0), 0u) << run.error->message;
    } else {
      EXPECT_EQ(run.error->message, c.message);
    }
    EXPECT_EQ(run.error->chunk_ordinal, std::optional<std::uint64_t>(1));
    // Only cases flagged file_offset expect an offset, and it is the start of the tested chunk's
    // range.
    EXPECT_EQ(run.error->file_offset,
              c.file_offset ? std::optional<std::uint64_t>(built.chunk_ranges[1].first) : std::nullopt);
    EXPECT_EQ(run.error->channel_id, c.channel_id);
    EXPECT_EQ(run.error->schema_id, c.schema_id);
    // Chunk-level failures are never tied to a row.
    EXPECT_FALSE(run.error->row_number.has_value());
    // Nothing of the broken chunk was published.
    EXPECT_EQ(run.rows(), (std::vector<std::uint64_t>{}));
  }
}

// The chunk redeclares schema 2 and channel 2 unlike the summary, but the cursor reads channel 1,
// so those records are not compared; schema 1 and channel 1 are redeclared unchanged, and rows 0
// (good chunk), 1 and 2 are published.
TEST(ChunkIntegrityTest, RecordsOfOtherIdsAndAZeroCrcAreNotChecked) {
  ChunkSpec c = tested_chunk("zstd", {schema_record("other/Name", "int8 q\n", 2), channel_record(2, 2, "/moved", "json"),
                                      schema_record(), channel_record(1, 1, "/rows", "cdr"), row(1), row(2)});
  // with_crc false writes the chunk without a computed CRC, which the cursor must not compare.
  c.with_crc = false;
  const File file = file_with(c).build();
  CursorRun run = read_file(file, cursor_config(file.size()));
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(ChunkIntegrityTest, LimitsOnTheChunkRecord) {
  const auto built = file_with(tested_chunk("zstd")).build_with_ranges();
  // One limit case: a config change, the expected code and message, and whether a file offset is
  // expected.
  struct Limit {
    const char* name;
    void (*configure)(CursorConfig&);
    ErrorCode code;
    std::string message;
    bool file_offset;
  } cases[] = {
      {"decompressed size", [](CursorConfig& c) { c.limits.max_decompressed_chunk_bytes = 60; },
       ErrorCode::resource_limit,
       "chunk advertises " + plain_size(tested_chunk("zstd")) + " decompressed bytes, above the limit 60", false},
  };
  // The 60-byte limit is below the decompressed size the tested chunk advertises, so that chunk
  // fails with resource_limit.
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = cursor_config(built.bytes.size());
    c.configure(config);
    CursorRun run = read_file(built.bytes, config);
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, c.code);
    EXPECT_EQ(run.error->message, c.message);
    EXPECT_EQ(run.error->chunk_ordinal, std::optional<std::uint64_t>(1));
  }
  // A Chunk record longer than max_outer_record_bytes is not requested.
  CursorConfig config = cursor_config(built.bytes.size());
  // One byte below the Chunk record's length: the record is refused from the index alone, and the
  // loop at the end confirms no request for it was ever made.
  config.limits.max_outer_record_bytes = built.chunk_ranges[1].second - 1;
  CursorRun run = read_file(built.bytes, config);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->message, "chunk record of " + std::to_string(built.chunk_ranges[1].second) +
                                    " bytes exceeds the limit max_outer_record_bytes " +
                                    std::to_string(built.chunk_ranges[1].second - 1));
  EXPECT_EQ(run.error->file_offset, built.chunk_ranges[1].first);
  EXPECT_EQ(run.error->chunk_ordinal, std::optional<std::uint64_t>(1));
  for (const auto& r : run.requests) EXPECT_NE(r.offset, built.chunk_ranges[1].first);
}

// The range the index names does not start with a whole Chunk record.
TEST(ChunkIntegrityTest, RangesThatHoldNoChunkRecord) {
  auto built = file_with(tested_chunk("zstd")).build_with_ranges();
  // Overwrites the opcode byte and, optionally, the 8-byte length at the start of the tested
  // chunk's range.
  struct Spoil {
    const char* name;
    std::uint8_t opcode;
    std::optional<std::uint64_t> length;
    std::string message;
  } cases[] = {
      {"another opcode", 0x07, std::nullopt, "expected one chunk record, found opcode 0x07"},
      {"a length past the range", 0x06, std::uint64_t{1} << 40, "the supplied bytes end in the middle of a chunk record"},
  };
  for (const Spoil& c : cases) {
    SCOPED_TRACE(c.name);
    File file = built.bytes;
    const std::uint64_t at = built.chunk_ranges[1].first;
    // The opcode replaced at the range start; 0x07 in the first case is the value the expected
    // message names.
    file[at] = c.opcode;
    if (c.length) {
      // Writes the length least significant byte first; 2^40 reaches far past the range the index
      // names.
      for (int i = 0; i < 8; ++i) file[at + 1 + i] = static_cast<std::uint8_t>(*c.length >> (8 * i));
    }
    CursorRun run = read_file(file, cursor_config(file.size()));
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, ErrorCode::corrupt_input);
    EXPECT_EQ(run.error->message, c.message);
    EXPECT_EQ(run.error->chunk_ordinal, std::optional<std::uint64_t>(1));
  }
}

// A CRC mismatch is found only after the whole chunk was walked: the count
// check of a record before the end would report first.
TEST(ChunkIntegrityTest, CountsAreCheckedRecordByRecordBeforeTheCrc) {
  ChunkSpec c = tested_chunk("zstd");
  c.crc = 1;
  // Channel 2's message is the second of the three records, so its excess count is found during
  // the walk, before the end where the CRC of 1 would be compared.
  c.index_count_change[2] = -1;
  const File file = file_with(c).build();
  CursorRun run = read_file(file, cursor_config(file.size()));
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->message, "chunk carries more messages on channel 2 than its message index accounts for");
}

}  // namespace

namespace {

// Every byte of a Chunk record flipped in turn: the cursor ends each read
// with rows or a failure, never past the file, whatever the budget.
TEST(ChunkIntegrityTest, EveryFlippedByteEndsTheRead) {
  // Runs over stored, zstd and lz4 chunks; each flip XORs one byte of the tested Chunk record with
  // 0xA5.
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    const auto built = file_with(tested_chunk(compression)).build_with_ranges();
    const auto [at, length] = built.chunk_ranges[1];
    int failures = 0;
    for (std::uint64_t i = at; i < at + length; ++i) {
      File file = built.bytes;
      file[i] ^= 0xA5;
      // The budget varies with the byte position, 1 to 97 bytes and 1 to 3 records per step, so
      // pauses fall at many different points of the checks.
      CursorRun run = read_file(file, cursor_config(file.size()), StepBudget{1 + i % 97, 1 + static_cast<std::uint32_t>(i % 3)});
      // read_file must come back with Done or an error for every flip.
      ASSERT_TRUE(run.done || run.error != nullptr);
      if (run.error) ++failures;
    }
    // At least some flips must be detected as failures.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
