/*
 * Tests for decode_record, which takes an opcode and a record body and returns either a
 * ParsedRecord variant or a ContainerError. Small builders assemble bodies field by field with the
 * test Bytes writer. The tests pin the exact failure texts for short, overrunning and malformed
 * bodies, and the fields decoded from each record type. They also cover bytes past the last field,
 * attachment CRC checking, unknown opcodes, payloads returned as views into the body, string
 * counts and map rules, and the index records.
 */
#include <gtest/gtest.h>

#include "bytes.hpp"
#include "mcap/read.hpp"

using namespace mcap;
using mcap_test::as_string;
using mcap_test::Bytes;

namespace {

// Passes a view of b, so any decoded field that is itself a view (message data, unknown bodies)
// points into b's storage, and b must outlive the result.
dravon::Result<ParsedRecord, ContainerError> decode(std::uint8_t op, const Bytes& b) {
  return decode_record(op, b.view());
}

// Returns a fixed marker on success, so a case that should fail but decodes gives a clean text
// mismatch instead of calling error() on a success.
std::string failure_text(std::uint8_t op, const Bytes& b) {
  auto r = decode(op, b);
  if (r.ok()) return "<decoded>";
  return r.error().text();
}

// The three fields take 8+8+4 = 20 bytes, and resize then cuts or pads to n. For example, n = 19
// drops the last CRC byte, and n = 21 adds one zero byte.
Bytes footer_body(std::size_t n) {
  Bytes b;
  b.u64(100).u64(200).u32(0xDEADBEEF);
  b.v.resize(n, 0);
  return b;
}

// A u16 id followed by two length-prefixed strings, stopping before the data length so each test
// can append its own count and data.
Bytes schema_head() {
  Bytes b;
  b.u16(3).str("pkg/Msg").str("ros2msg");
  return b;
}

// Two u64 fields, then the name and media type, stopping before the data count so the cases can
// vary what follows.
Bytes attachment_head() {
  Bytes b;
  b.u64(1).u64(2).str("a.txt").str("text/plain");
  return b;
}

// The attachment body with its crc computed (or forced).
Bytes attachment(std::string_view data, std::optional<std::uint32_t> crc) {
  // The checksum is taken over everything written so far (head, count and data), so passing
  // nullopt gives a CRC that matches. Passing 0 gives the value that
  // AttachmentCrcZeroIsNotCompared expects to go unchecked.
  Bytes b = attachment_head();
  b.u64(data.size()).raw(data);
  b.u32(crc ? *crc : mcap::crc32(b.view()));
  return b;
}

}  // namespace

// Footer and DataEnd are fixed-length: one byte short gives the length error, and one byte over
// gives the generic parse failure. Variable-length records instead ignore trailing bytes (see
// TrailingBytesAreIgnored).
TEST(DecodeRecord, FailureTexts) {
  struct Case {
    const char* name;
    std::uint8_t op;
    Bytes body;
    std::string text;
  };
  // Declares 5 data bytes but only 4 follow, which produces "(5) exceeds space in record (4)".
  Bytes schema_overrun = schema_head();
  schema_overrun.u32(5).raw("abcd");
  Bytes chunk_overrun;
  // Three u64 fields, a u32 CRC and the compression string, then a records length of 10 over only
  // 9 bytes.
  chunk_overrun.u64(1).u64(2).u64(3).u32(0).str("zstd").u64(10).raw("123456789");
  Bytes att_short = attachment_head();
  // One of the four CRC bytes is present, so the required length is the body size plus the 3 bytes
  // still missing.
  att_short.u64(0).u8(0);  // room for the count but not for the crc
  Bytes att_overrun = attachment_head();
  // Eight bytes follow the count, but the trailing 4-byte CRC is set aside first, so only 8 − 4 =
  // 4 bytes are available for the declared 5.
  att_overrun.u64(5).raw("abcd").u32(0);
  Bytes att_no_count = attachment_head();
  // Only 4 bytes stand where the 8-byte data count belongs, which gives the I/O error text rather
  // than a length error.
  att_no_count.u32(0);
  Bytes u16_map_cut;  // a uint16 map of 11 bytes: the second entry is cut by the section end
  // The fixed Statistics fields take 8+2+4·4+8+8 = 42 bytes before the map section.
  u16_map_cut.u64(0).u16(0).u32(0).u32(0).u32(0).u32(0).u64(0).u64(0);
  // Inside the section, the first 10-byte entry is whole and one byte remains. The bytes after the
  // section lie outside it and must not be read as the rest of the entry.
  u16_map_cut.section(Bytes().u16(1).u64(1).u8(2)).raw("more bytes after the map");
  Bytes dup_strings;
  // The key "k" appears twice in one string map.
  dup_strings.str("n").section(Bytes().str("k").str("a").str("k").str("b"));
  Bytes bad_utf8;
  // The first string's bytes are not valid UTF-8, which fails the Header's string field.
  bad_utf8.str("\xC0\xAF").str("lib");
  Bytes string_past;
  // The string declares 4 bytes but only 3 follow.
  string_past.u32(4).raw("abc");

  const Case cases[] = {
      {"footer 19", opcode::Footer, footer_body(19), "Record with opcode 02 has length 19, need at least 20 to parse"},
      {"footer 21", opcode::Footer, footer_body(21), "Record parse failed"},
      {"data end 3", opcode::DataEnd, Bytes().u8(1).u8(2).u8(3),
       "Record with opcode 0F has length 3, need at least 4 to parse"},
      {"data end 5", opcode::DataEnd, Bytes().u32(7).u8(0), "Record parse failed"},
      {"schema without data count", opcode::Schema, schema_head(),
       "I/O error from writing, or reading a compression stream"},
      {"schema data overrun", opcode::Schema, schema_overrun, "Schema length (5) exceeds space in record (4)"},
      {"chunk records overrun", opcode::Chunk, chunk_overrun, "Chunk length (10) exceeds space in record (9)"},
      {"attachment without data count", opcode::Attachment, att_no_count,
       "I/O error from writing, or reading a compression stream"},
      {"attachment without room for crc", opcode::Attachment, att_short,
       "Record with opcode 09 has length " + std::to_string(att_short.size()) + ", need at least " +
           std::to_string(att_short.size() + 3) + " to parse"},
      {"attachment data overrun", opcode::Attachment, att_overrun,
       "Attachment length (5) exceeds space in record (4)"},
      {"attachment wrong crc", opcode::Attachment, attachment("hello", 0x0000ABCD),
       "Attachment CRC failed (expeted 0000ABCD, got " +
           [] {
             // The expected "got" value is the CRC of the head, count and data without the
             // trailing forced CRC, computed the same way the builder would.
             Bytes b = attachment_head();
             b.u64(5).raw("hello");
             char buf[16];
             std::snprintf(buf, sizeof buf, "%08X", mcap::crc32(b.view()));
             return std::string(buf);
           }()},
      {"u16 map cut by its section", opcode::Statistics, u16_map_cut, "Record parse failed"},
      {"duplicate string keys", opcode::Metadata, dup_strings, "Record parse failed"},
      {"invalid utf-8", opcode::Header, bad_utf8, "Record parse failed"},
      {"string one byte past the end", opcode::Header, string_past, "Record parse failed"},
      {"message of 21 bytes", opcode::Message, Bytes().u16(1).u32(2).u64(3).raw("1234567"), "Record parse failed"},
      {"empty channel", opcode::Channel, Bytes(), "Record parse failed"},
  };
  // The case name is streamed into the failure message so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.op, c.body), c.text) << c.name;
}

// Exactly 20 bytes for Footer and exactly 4 for DataEnd decode, the only lengths the failure cases
// leave.
TEST(DecodeRecord, FixedLengthRecordsDecode) {
  auto f = decode(opcode::Footer, footer_body(20));
  ASSERT_TRUE(f.ok());
  const auto& footer = std::get<Footer>(*f);
  EXPECT_EQ(footer.summary_start, 100u);
  EXPECT_EQ(footer.summary_offset_start, 200u);
  EXPECT_EQ(footer.summary_crc, 0xDEADBEEFu);
  auto d = decode(opcode::DataEnd, Bytes().u32(0x01020304));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<DataEnd>(*d).data_section_crc, 0x01020304u);
}

// Channel, Schema, Chunk and Attachment stop after their last field, so the appended "extra" bytes
// are ignored.
TEST(DecodeRecord, TrailingBytesAreIgnored) {
  Bytes channel;
  channel.u16(7).u16(3).str("/t").str("cdr").section(Bytes().str("k").str("v")).raw("extra");
  auto c = decode(opcode::Channel, channel);
  ASSERT_TRUE(c.ok());
  const auto& ch = std::get<Channel>(*c);
  EXPECT_EQ(ch.id, 7);
  EXPECT_EQ(ch.schema_id, 3);
  EXPECT_EQ(ch.topic, "/t");
  EXPECT_EQ(ch.message_encoding, "cdr");
  EXPECT_EQ(ch.metadata, (StringMap{{"k", "v"}}));

  Bytes schema = schema_head();
  // The data length of 3 takes only "abc", and the following bytes are left unread.
  schema.u32(3).raw("abc").raw("extra");
  auto s = decode(opcode::Schema, schema);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(as_string(std::get<Schema>(*s).data), "abc");
  EXPECT_EQ(std::get<Schema>(*s).name, "pkg/Msg");

  Bytes chunk;
  // The fields are three u64 values, the u32 uncompressed CRC (4), the compression string, and the
  // records length (3), which the decoder reports as compressed_size.
  chunk.u64(1).u64(2).u64(3).u32(4).str("lz4").u64(3).raw("xyz").raw("extra");
  auto k = decode(opcode::Chunk, chunk);
  ASSERT_TRUE(k.ok());
  const auto& ck = std::get<Chunk>(*k);
  EXPECT_EQ(as_string(ck.records), "xyz");
  EXPECT_EQ(ck.compression, "lz4");
  EXPECT_EQ(ck.uncompressed_crc, 4u);
  EXPECT_EQ(ck.compressed_size, 3u);

  // The CRC is computed before "extra" is appended and covers only the bytes up to the data, so it
  // still matches.
  Bytes att = attachment("data", std::nullopt);
  att.raw("extra");
  auto a = decode(opcode::Attachment, att);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(as_string(std::get<Attachment>(*a).data), "data");
}

// A stored CRC of 0 decodes without comparison even though it does not match. The computed CRC for
// the same data is nonzero, so the two cases differ.
TEST(DecodeRecord, AttachmentCrcZeroIsNotCompared) {
  auto a = decode(opcode::Attachment, attachment("whatever", 0));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<Attachment>(*a).crc, 0u);
  auto b = decode(opcode::Attachment, attachment("whatever", std::nullopt));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(std::get<Attachment>(*b).crc, 0u);
  EXPECT_EQ(std::get<Attachment>(*b).name, "a.txt");
  EXPECT_EQ(std::get<Attachment>(*b).media_type, "text/plain");
}

TEST(DecodeRecord, UnknownOpcodesCarryTheWholeBody) {
  // Opcodes with no known record become UnknownRecord. The body is not copied: its view has the
  // same address and size as the input.
  for (std::uint8_t op : {std::uint8_t{0x00}, std::uint8_t{0x10}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    Bytes body;
    body.raw("anything at all");
    auto r = decode(op, body);
    ASSERT_TRUE(r.ok());
    const auto& u = std::get<UnknownRecord>(*r);
    EXPECT_EQ(u.opcode, op);
    EXPECT_EQ(u.body.data(), body.v.data());
    EXPECT_EQ(u.body.size(), body.size());
  }
}

TEST(DecodeRecord, MessageDataIsAViewOfTheRest) {
  Bytes exact;
  // 2+4+8+8 = 22 bytes fill the fixed fields exactly, so the data view is empty.
  exact.u16(9).u32(8).u64(7).u64(6);
  auto e = decode(opcode::Message, exact);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(std::get<Message>(*e).data.empty());
  Bytes m = exact;
  m.raw("payload");
  auto r = decode(opcode::Message, m);
  ASSERT_TRUE(r.ok());
  const auto& msg = std::get<Message>(*r);
  EXPECT_EQ(msg.channel_id, 9);
  EXPECT_EQ(msg.sequence, 8u);
  EXPECT_EQ(msg.log_time, 7u);
  EXPECT_EQ(msg.publish_time, 6u);
  // The payload view starts at offset 22 of the original buffer, right after the fixed fields.
  EXPECT_EQ(msg.data.data(), m.v.data() + 22);
  EXPECT_EQ(as_string(msg.data), "payload");
}

TEST(DecodeRecord, StringCountExactlyTheBytesLeft) {
  // The string's count exactly uses the last bytes of the body and is accepted.
  auto ok = decode(opcode::MetadataIndex, Bytes().u64(1).u64(2).str("name"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::get<MetadataIndex>(*ok).name, "name");
  // A count far beyond the body is refused before anything is reserved.
  auto huge = decode(opcode::MetadataIndex, Bytes().u64(1).u64(2).u32(0xFFFFFFFF).raw("x"));
  ASSERT_FALSE(huge.ok());
  const auto* rf = huge.error().get_if<container_error::ReaderFailure>();
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->failure.detail, read_check::kStringPastEnd);
  // Position 16 is the offset of the string count, just after the two u64 fields. The context line
  // names the field and record being parsed.
  EXPECT_EQ(rf->failure.position, 16u);
  ASSERT_EQ(rf->failure.context.size(), 1u);
  EXPECT_EQ(rf->failure.context[0], "While parsing field 'name' in MetadataIndex");
}

TEST(DecodeRecord, Maps) {
  // Empty string map.
  auto empty = decode(opcode::Metadata, Bytes().str("m").u32(0));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<Metadata>(*empty).metadata.empty());

  // String map keys come out ordered by their bytes.
  auto sorted = decode(opcode::Metadata, Bytes().str("m").section(Bytes().str("\xC3\xA9").str("1").str("b").str("2")));
  ASSERT_TRUE(sorted.ok());
  const auto& md = std::get<Metadata>(*sorted).metadata;
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md.begin()->first, "b");

  // uint16 maps are sorted by key; a repeated key fails even out of order.
  Bytes stats_head;
  // 42 bytes: message_count 10, a u16, four u32 counts (the last is chunk_count 1), and start and
  // end times 5 and 6.
  stats_head.u64(10).u16(1).u32(2).u32(0).u32(0).u32(1).u64(5).u64(6);
  Bytes unsorted = stats_head;
  // The entries arrive with keys 5, 2, 9 and are stored sorted.
  unsorted.section(Bytes().u16(5).u64(50).u16(2).u64(20).u16(9).u64(90));
  auto s = decode(opcode::Statistics, unsorted);
  ASSERT_TRUE(s.ok());
  const auto& st = std::get<Statistics>(*s);
  EXPECT_EQ(st.channel_message_counts, (U16U64Map{{2, 20}, {5, 50}, {9, 90}}));
  EXPECT_EQ(st.message_count, 10u);
  EXPECT_EQ(st.chunk_count, 1u);
  EXPECT_EQ(st.message_end_time, 6u);

  Bytes dup = stats_head;
  dup.section(Bytes().u16(5).u64(50).u16(2).u64(20).u16(5).u64(51));
  auto d = decode(opcode::Statistics, dup);
  ASSERT_FALSE(d.ok());
  const auto* rf = d.error().get_if<container_error::ReaderFailure>();
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->failure.detail, read_check::kDuplicateKeys);
  // Duplicate detection happens at the repeated entry. The map starts after 42 header bytes and
  // the 4-byte section length, and two 10-byte entries come before it: 42+4+20.
  EXPECT_EQ(rf->failure.position, 42u + 4 + 20);

  Bytes section_past = stats_head;
  // The section claims 100 bytes but only 10 follow.
  section_past.u32(100).u16(1).u64(1);
  auto p = decode(opcode::Statistics, section_past);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().get_if<container_error::ReaderFailure>()->failure.detail, read_check::kSectionPastEnd);
}

TEST(DecodeRecord, IndexRecords) {
  Bytes mi;
  mi.u16(4).section(Bytes().u64(10).u64(100).u64(10).u64(100).u64(5).u64(50));
  auto m = decode(opcode::MessageIndex, mi);
  ASSERT_TRUE(m.ok());
  const auto& idx = std::get<MessageIndex>(*m);
  EXPECT_EQ(idx.channel_id, 4);
  // Message index entries stay in input order, including the repeated {10, 100}; they are neither
  // sorted nor deduplicated.
  EXPECT_EQ(idx.records, (std::vector<MessageIndexEntry>{{10, 100}, {10, 100}, {5, 50}}));

  Bytes ci;
  // ChunkIndex has four u64 fields, a u16-to-u64 map section, the map's u64 length, the
  // compression string, and two sizes.
  ci.u64(1).u64(2).u64(3).u64(4).section(Bytes().u16(1).u64(11)).u64(5).str("zstd").u64(6).u64(7);
  auto c = decode(opcode::ChunkIndex, ci);
  ASSERT_TRUE(c.ok());
  const auto& ch = std::get<ChunkIndex>(*c);
  EXPECT_EQ(ch.chunk_start_offset, 3u);
  EXPECT_EQ(ch.chunk_length, 4u);
  EXPECT_EQ(ch.message_index_offsets, (U16U64Map{{1, 11}}));
  EXPECT_EQ(ch.message_index_length, 5u);
  EXPECT_EQ(ch.compression, "zstd");
  EXPECT_EQ(ch.compressed_size, 6u);
  EXPECT_EQ(ch.uncompressed_size, 7u);

  auto ai = decode(opcode::AttachmentIndex, Bytes().u64(1).u64(2).u64(3).u64(4).u64(5).str("n").str("t"));
  ASSERT_TRUE(ai.ok());
  EXPECT_EQ(std::get<AttachmentIndex>(*ai).data_size, 5u);
  EXPECT_EQ(std::get<AttachmentIndex>(*ai).media_type, "t");

  // SummaryOffset is a u8 group opcode followed by two u64 fields.
  auto so = decode(opcode::SummaryOffset, Bytes().u8(0x08).u64(1000).u64(64));
  ASSERT_TRUE(so.ok());
  EXPECT_EQ(std::get<SummaryOffset>(*so).group_opcode, 0x08);
  EXPECT_EQ(std::get<SummaryOffset>(*so).group_length, 64u);

  // An entry list cut inside an entry fails.
  Bytes cut;
  // The section holds 24 bytes, one and a half 16-byte entries, so the second entry is cut.
  cut.u16(4).section(Bytes().u64(10).u64(100).u64(1));
  EXPECT_EQ(failure_text(opcode::MessageIndex, cut), "Record parse failed");
}
