/*
 * Parses MCAP record bodies. BodyReader steps through a body with bounds checks, and the read_*
 * functions read a record's fields in file order. When a field fails, its ReadFailure gains a
 * context line naming that field. decode_record chooses a reader by opcode and returns a
 * ParsedRecord or a ContainerError. Records that carry trailing data (schema, chunk, attachment,
 * message) read their header first and then take a view of the rest of the body, so that data is
 * not copied.
 */
#include "mcap/read.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <new>

#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace mcap {

using dravon::fail;

namespace {

// Wraps a field's failure in the line naming the field and its reader.
template <class T>
ReadResult<T> field(ReadResult<T>&& r, std::string_view name, std::string_view reader) {
  // Each wrapping level appends its own line. A field inside a nested entry therefore gets the
  // inner line first and the outer one after it, which is the order describe() prints them in.
  if (!r.ok()) {
    ReadFailure f = r.take_error();
    f.context.push_back(dravon::text::cat("While parsing field '", name, "' in ", reader));
    return fail(std::move(f));
  }
  return std::move(r);
}

// Declares or assigns target from the wrapped result and returns from the enclosing reader on
// failure, so a reader stops at its first bad field.
#define MCAP_FIELD(target, expr, name, reader) DRAVON_TRY_ASSIGN(target, field((expr), name, reader))

// Reads a length-delimited section: a uint32 byte count, then entries read
// one by one by `entry` through a reader confined to the section.
template <class Entry>
ReadResult<bool> read_section(BodyReader& r, Entry&& entry) {
  // The count is read before start is taken, so start is the first entry byte and the section
  // spans start to start + size.
  DRAVON_TRY_ASSIGN(std::uint32_t size, r.u32());
  const std::uint64_t start = r.position();
  if (size > r.remaining()) return fail(r.check_failure(read_check::kSectionPastEnd, start));
  const std::uint64_t end = start + size;  // start <= body length, size <= remaining: no overflow
  BodyReader s = r.confined(end);
  while (s.position() < end) {
    const std::uint64_t before = s.position();
    DRAVON_TRY(entry(s, before));
    // An entry that read no bytes would loop forever, so it becomes a check failure placed at its
    // own start.
    if (s.position() == before) return fail(s.check_failure(read_check::kEntryConsumedNothing, before));
  }
  if (s.position() != end) return fail(s.check_failure(read_check::kSectionNotConsumed, s.position()));
  // The outer reader moves past the whole section, whatever the entries consumed.
  r.set_position(end);
  return true;
}

}  // namespace

std::string ReadFailure::describe() const {
  // With detail "x" at 12 and one context line, the result is "x at position 12; While parsing
  // field 'name' in Channel".
  std::string out = dravon::text::cat(detail, " at position ", position);
  for (const auto& c : context) dravon::text::append(out, "; ", c);
  return out;
}

ReadFailure BodyReader::short_read() const {
  return ReadFailure{ReadFailure::Kind::ShortRead, kShortReadDetail, pos_, {}};
}

ReadFailure BodyReader::check_failure(std::string_view text, std::uint64_t position) const {
  return ReadFailure{ReadFailure::Kind::Check, text, position, {}};
}

template <class T>
ReadResult<T> BodyReader::fixed() {
  // Fails before load is called, so the position is unchanged when the body is too short.
  if (remaining() < sizeof(T)) return fail(short_read());
  return load<T>();
}

ReadResult<std::uint8_t> BodyReader::u8() { return fixed<std::uint8_t>(); }
ReadResult<std::uint16_t> BodyReader::u16() { return fixed<std::uint16_t>(); }
ReadResult<std::uint32_t> BodyReader::u32() { return fixed<std::uint32_t>(); }
ReadResult<std::uint64_t> BodyReader::u64() { return fixed<std::uint64_t>(); }

ReadResult<ByteView> BodyReader::bytes(std::uint64_t n) {
  if (remaining() < n) return fail(short_read());
  ByteView v(base_ + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return v;
}

ReadResult<std::string> read_length_prefixed_string(BodyReader& r) {
  // at is the position of the length prefix, so every failure names where the string starts, not
  // where its bytes begin.
  const std::uint64_t at = r.position();
  DRAVON_TRY_ASSIGN(std::uint32_t n, r.u32());
  // The count is judged against the bytes present before anything is reserved.
  if (n > r.remaining()) return fail(r.check_failure(read_check::kStringPastEnd, at));
  const std::uint8_t* p = r.here();
  // Invalid text fails with the InvalidUtf8 kind at the prefix position, and the reader is left
  // just past the count.
  if (!dravon::text::is_valid_utf8(p, n)) return fail(ReadFailure{ReadFailure::Kind::InvalidUtf8, "invalid utf-8", at, {}});
  std::string s;
  try {
    s.assign(reinterpret_cast<const char*>(p), n);
  } catch (const std::bad_alloc&) {
    return fail(r.check_failure(read_check::kNoStringStorage, at));
  }
  // The position moves past the text only after the copy succeeds.
  r.set_position(r.position() + n);
  return s;
}

ReadResult<StringMap> read_string_map(BodyReader& r) {
  StringMap map;
  DRAVON_TRY(read_section(r, [&](BodyReader& s, std::uint64_t entry_start) -> ReadResult<bool> {
    DRAVON_TRY_ASSIGN(std::string key, read_length_prefixed_string(s));
    DRAVON_TRY_ASSIGN(std::string value, read_length_prefixed_string(s));
    // emplace keeps the first value of a repeated key and reports false. That becomes a failure at
    // the start of the repeated entry.
    if (!map.emplace(std::move(key), std::move(value)).second)
      return fail(s.check_failure(read_check::kDuplicateKeys, entry_start));
    return true;
  }));
  return map;
}

ReadResult<U16U64Map> read_u16_u64_map(BodyReader& r) {
  U16U64Map map;
  bool ascending = true;
  // Positions of the entries, needed only to name a duplicate once sorted.
  std::vector<std::uint64_t> starts;
  DRAVON_TRY(read_section(r, [&](BodyReader& s, std::uint64_t entry_start) -> ReadResult<bool> {
    // Each entry is exactly 10 bytes (a u16 key and a u64 value), so the section's length divided
    // by 10 bounds the entry count; a 30-byte section reserves 3.
    if (map.empty()) map.reserve(static_cast<std::size_t>((s.end() - entry_start) / 10));
    DRAVON_TRY_ASSIGN(std::uint16_t key, s.u16());
    DRAVON_TRY_ASSIGN(std::uint64_t value, s.u64());
    // While keys stay strictly ascending no sort is needed, and a key equal to its neighbour is
    // caught as a duplicate at once.
    if (!map.empty() && key <= map.back().first) {
      if (key == map.back().first) return fail(s.check_failure(read_check::kDuplicateKeys, entry_start));
      if (ascending) {
        // Out of order: remember where each entry began from here on.
        ascending = false;
        starts.resize(map.size());
        // The earlier entries were 10 bytes each and back to back, so entry i began 10*(size-i)
        // bytes before this one. With 3 entries and entry_start 34, they began at 4, 14 and 24.
        for (std::size_t i = 0; i < map.size(); ++i) starts[i] = entry_start - 10 * (map.size() - i);
      }
    }
    // From here on every entry records its start, so starts stays parallel to map.
    if (!ascending) starts.push_back(entry_start);
    map.emplace_back(key, value);
    return true;
  }));
  if (!ascending) {
    std::vector<std::uint32_t> order(map.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps equal keys in file order. Adjacent equal keys therefore mark
    // duplicates, and the later entry of each pair is the one that repeats.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return map[a].first < map[b].first; });
    // The first entry in file order that repeats an earlier key.
    std::uint64_t dup_at = UINT64_MAX;
    // Keys 5, 2, 5 in file order sort to 2, 5, 5. The second 5 matches the first, so its start
    // becomes a candidate for dup_at, and the smallest candidate wins.
    for (std::size_t i = 1; i < order.size(); ++i)
      if (map[order[i]].first == map[order[i - 1]].first) dup_at = std::min(dup_at, starts[order[i]]);
    // Fails through the outer reader, because the section has already been consumed.
    if (dup_at != UINT64_MAX) return fail(r.check_failure(read_check::kDuplicateKeys, dup_at));
    // The map is rebuilt in key order, so the caller receives ascending keys in either case.
    U16U64Map sorted;
    sorted.reserve(map.size());
    for (auto i : order) sorted.push_back(map[i]);
    map = std::move(sorted);
  }
  return map;
}

ReadResult<Header> read_header(BodyReader& r) {
  Header h;
  MCAP_FIELD(h.profile, read_length_prefixed_string(r), "profile", "Header");
  MCAP_FIELD(h.library, read_length_prefixed_string(r), "library", "Header");
  return h;
}

ReadResult<Footer> read_footer(BodyReader& r) {
  Footer f;
  // fixed_length has already matched the body length to kFooterBodyBytes before this runs.
  MCAP_FIELD(f.summary_start, r.u64(), "summary_start", "Footer");
  MCAP_FIELD(f.summary_offset_start, r.u64(), "summary_offset_start", "Footer");
  MCAP_FIELD(f.summary_crc, r.u32(), "summary_crc", "Footer");
  return f;
}

ReadResult<SchemaHeader> read_schema_header(BodyReader& r) {
  SchemaHeader h;
  MCAP_FIELD(h.id, r.u16(), "id", "SchemaHeader");
  MCAP_FIELD(h.name, read_length_prefixed_string(r), "name", "SchemaHeader");
  MCAP_FIELD(h.encoding, read_length_prefixed_string(r), "encoding", "SchemaHeader");
  return h;
}

ReadResult<Channel> read_channel(BodyReader& r) {
  Channel c;
  MCAP_FIELD(c.id, r.u16(), "id", "Channel");
  MCAP_FIELD(c.schema_id, r.u16(), "schema_id", "Channel");
  MCAP_FIELD(c.topic, read_length_prefixed_string(r), "topic", "Channel");
  MCAP_FIELD(c.message_encoding, read_length_prefixed_string(r), "message_encoding", "Channel");
  // The metadata map is a length-delimited section, so a duplicate key or an overrun inside it
  // fails with this field's context added.
  MCAP_FIELD(c.metadata, read_string_map(r), "metadata", "Channel");
  return c;
}

ReadResult<MessageHeader> read_message_header(BodyReader& r) {
  MessageHeader h;
  // 22 bytes covers all four fields (2 + 4 + 8 + 8), so unchecked take_ reads are used when that
  // much remains. Otherwise the checked path names the first field that comes up short.
  if (r.remaining() >= 22) {
    h.channel_id = r.take_u16();
    h.sequence = r.take_u32();
    h.log_time = r.take_u64();
    h.publish_time = r.take_u64();
    return h;
  }
  MCAP_FIELD(h.channel_id, r.u16(), "channel_id", "MessageHeader");
  MCAP_FIELD(h.sequence, r.u32(), "sequence", "MessageHeader");
  MCAP_FIELD(h.log_time, r.u64(), "log_time", "MessageHeader");
  MCAP_FIELD(h.publish_time, r.u64(), "publish_time", "MessageHeader");
  return h;
}

ReadResult<ChunkHeader> read_chunk_header(BodyReader& r) {
  ChunkHeader h;
  MCAP_FIELD(h.message_start_time, r.u64(), "message_start_time", "ChunkHeader");
  MCAP_FIELD(h.message_end_time, r.u64(), "message_end_time", "ChunkHeader");
  MCAP_FIELD(h.uncompressed_size, r.u64(), "uncompressed_size", "ChunkHeader");
  MCAP_FIELD(h.uncompressed_crc, r.u32(), "uncompressed_crc", "ChunkHeader");
  // compressed_size follows the compression string, so where it sits depends on that string's
  // length.
  MCAP_FIELD(h.compression, read_length_prefixed_string(r), "compression", "ChunkHeader");
  MCAP_FIELD(h.compressed_size, r.u64(), "compressed_size", "ChunkHeader");
  return h;
}

ReadResult<MessageIndex> read_message_index(BodyReader& r) {
  MessageIndex m;
  MCAP_FIELD(m.channel_id, r.u16(), "channel_id", "MessageIndex");
  auto entries = read_section(r, [&](BodyReader& s, std::uint64_t) -> ReadResult<bool> {
    // The section's size was checked against the body: reserving for it is safe.
    if (m.records.empty()) m.records.reserve(static_cast<std::size_t>(s.remaining() / 16));
    MessageIndexEntry e;
    MCAP_FIELD(e.log_time, s.u64(), "log_time", "MessageIndexEntry");
    MCAP_FIELD(e.offset, s.u64(), "offset", "MessageIndexEntry");
    m.records.push_back(e);
    return true;
  });
  // The section's result is wrapped only after the loop. An entry's failure therefore carries its
  // MessageIndexEntry line first and the records line after it.
  MCAP_FIELD([[maybe_unused]] bool done, std::move(entries), "records", "MessageIndex");
  return m;
}

ReadResult<ChunkIndex> read_chunk_index(BodyReader& r) {
  ChunkIndex c;
  MCAP_FIELD(c.message_start_time, r.u64(), "message_start_time", "ChunkIndex");
  MCAP_FIELD(c.message_end_time, r.u64(), "message_end_time", "ChunkIndex");
  MCAP_FIELD(c.chunk_start_offset, r.u64(), "chunk_start_offset", "ChunkIndex");
  MCAP_FIELD(c.chunk_length, r.u64(), "chunk_length", "ChunkIndex");
  MCAP_FIELD(c.message_index_offsets, read_u16_u64_map(r), "message_index_offsets", "ChunkIndex");
  MCAP_FIELD(c.message_index_length, r.u64(), "message_index_length", "ChunkIndex");
  MCAP_FIELD(c.compression, read_length_prefixed_string(r), "compression", "ChunkIndex");
  MCAP_FIELD(c.compressed_size, r.u64(), "compressed_size", "ChunkIndex");
  MCAP_FIELD(c.uncompressed_size, r.u64(), "uncompressed_size", "ChunkIndex");
  return c;
}

ReadResult<AttachmentHeader> read_attachment_header(BodyReader& r) {
  AttachmentHeader a;
  MCAP_FIELD(a.log_time, r.u64(), "log_time", "AttachmentHeader");
  MCAP_FIELD(a.create_time, r.u64(), "create_time", "AttachmentHeader");
  MCAP_FIELD(a.name, read_length_prefixed_string(r), "name", "AttachmentHeader");
  MCAP_FIELD(a.media_type, read_length_prefixed_string(r), "media_type", "AttachmentHeader");
  return a;
}

ReadResult<AttachmentIndex> read_attachment_index(BodyReader& r) {
  AttachmentIndex a;
  MCAP_FIELD(a.offset, r.u64(), "offset", "AttachmentIndex");
  MCAP_FIELD(a.length, r.u64(), "length", "AttachmentIndex");
  MCAP_FIELD(a.log_time, r.u64(), "log_time", "AttachmentIndex");
  MCAP_FIELD(a.create_time, r.u64(), "create_time", "AttachmentIndex");
  MCAP_FIELD(a.data_size, r.u64(), "data_size", "AttachmentIndex");
  MCAP_FIELD(a.name, read_length_prefixed_string(r), "name", "AttachmentIndex");
  MCAP_FIELD(a.media_type, read_length_prefixed_string(r), "media_type", "AttachmentIndex");
  return a;
}

ReadResult<Statistics> read_statistics(BodyReader& r) {
  Statistics s;
  MCAP_FIELD(s.message_count, r.u64(), "message_count", "Statistics");
  MCAP_FIELD(s.schema_count, r.u16(), "schema_count", "Statistics");
  MCAP_FIELD(s.channel_count, r.u32(), "channel_count", "Statistics");
  MCAP_FIELD(s.attachment_count, r.u32(), "attachment_count", "Statistics");
  MCAP_FIELD(s.metadata_count, r.u32(), "metadata_count", "Statistics");
  MCAP_FIELD(s.chunk_count, r.u32(), "chunk_count", "Statistics");
  MCAP_FIELD(s.message_start_time, r.u64(), "message_start_time", "Statistics");
  MCAP_FIELD(s.message_end_time, r.u64(), "message_end_time", "Statistics");
  MCAP_FIELD(s.channel_message_counts, read_u16_u64_map(r), "channel_message_counts", "Statistics");
  return s;
}

ReadResult<Metadata> read_metadata(BodyReader& r) {
  Metadata m;
  MCAP_FIELD(m.name, read_length_prefixed_string(r), "name", "Metadata");
  MCAP_FIELD(m.metadata, read_string_map(r), "metadata", "Metadata");
  return m;
}

ReadResult<MetadataIndex> read_metadata_index(BodyReader& r) {
  MetadataIndex m;
  MCAP_FIELD(m.offset, r.u64(), "offset", "MetadataIndex");
  MCAP_FIELD(m.length, r.u64(), "length", "MetadataIndex");
  MCAP_FIELD(m.name, read_length_prefixed_string(r), "name", "MetadataIndex");
  return m;
}

ReadResult<SummaryOffset> read_summary_offset(BodyReader& r) {
  SummaryOffset s;
  MCAP_FIELD(s.group_opcode, r.u8(), "group_opcode", "SummaryOffset");
  MCAP_FIELD(s.group_start, r.u64(), "group_start", "SummaryOffset");
  MCAP_FIELD(s.group_length, r.u64(), "group_length", "SummaryOffset");
  return s;
}

ReadResult<DataEnd> read_data_end(BodyReader& r) {
  DataEnd d;
  MCAP_FIELD(d.data_section_crc, r.u32(), "data_section_crc", "DataEnd");
  return d;
}

#undef MCAP_FIELD

std::uint32_t crc32_update(std::uint32_t crc, ByteView bytes) {
  // libdeflate_crc32 continues from crc, so chained calls over consecutive pieces give the CRC of
  // the pieces joined together.
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

namespace {

namespace ce = container_error;

dravon::Failure<ContainerError> reader_failure(ReadFailure f) {
  return fail(ContainerError{ce::ReaderFailure{std::move(f)}});
}

template <class T>
dravon::Result<ParsedRecord, ContainerError> whole(ReadResult<T> r) {
  if (!r.ok()) return reader_failure(r.take_error());
  return ParsedRecord(std::move(r).value());
}

// Footer and DataEnd bodies have exactly their fixed length.
template <class T, class Read>
dravon::Result<ParsedRecord, ContainerError> fixed_length(std::uint8_t op, ByteView body, std::uint64_t length,
                                                          Read read) {
  BodyReader r(body);
  // A body that is too short is a container error naming both lengths. A body that is too long is
  // a reader check failure placed at the expected length, where the extra bytes begin.
  if (body.size() < length) return fail(ContainerError{ce::BodyTooShort{op, body.size(), length}});
  if (body.size() > length) return reader_failure(r.check_failure(read_check::kFixedLengthExceeded, length));
  return whole<T>(read(r));
}

dravon::Result<ParsedRecord, ContainerError> decode_schema(ByteView body) {
  BodyReader r(body);
  auto head = read_schema_header(r);
  if (!head.ok()) return reader_failure(head.take_error());
  // The four-byte data length must follow the header; the check is needed before the unchecked
  // take_u32.
  if (r.remaining() < 4) return fail(ContainerError{ce::DataLengthMissing{}});
  const std::uint32_t count = r.take_u32();
  // The cast is lossless here, because remaining is below count, which is a uint32.
  if (count > r.remaining())
    return fail(ContainerError{ce::SchemaDataOverrun{count, static_cast<std::uint32_t>(r.remaining())}});
  // The schema data is a view into the body, and any bytes after count are ignored.
  return ParsedRecord(Schema{std::move(head).value(), ByteView(r.here(), count)});
}

dravon::Result<ParsedRecord, ContainerError> decode_chunk(ByteView body) {
  BodyReader r(body);
  auto head = read_chunk_header(r);
  if (!head.ok()) return reader_failure(head.take_error());
  // compressed_size is bounded by what remains, so the size_t cast below keeps its value.
  if (head->compressed_size > r.remaining())
    return fail(ContainerError{ce::ChunkRecordsOverrun{head->compressed_size, r.remaining()}});
  const ByteView records(r.here(), static_cast<std::size_t>(head->compressed_size));
  return ParsedRecord(Chunk{std::move(head).value(), records});
}

dravon::Result<ParsedRecord, ContainerError> decode_attachment(ByteView body) {
  BodyReader r(body);
  auto head = read_attachment_header(r);
  if (!head.ok()) return reader_failure(head.take_error());
  // p is where the data length begins. After it come 8 bytes of count, count bytes of data, then a
  // 4-byte CRC.
  const std::uint64_t p = r.position();
  if (r.remaining() < 8) return fail(ContainerError{ce::DataLengthMissing{}});
  const std::uint64_t count = r.take_u64();
  const std::uint64_t length = body.size();
  // p + 8 <= length here, so p + 12 cannot overflow.
  if (p + 12 > length) return fail(ContainerError{ce::BodyTooShort{opcode::Attachment, length, p + 12}});
  // room is the data space between the count and the trailing CRC. A 100-byte body with p = 40
  // leaves 96 - 48 = 48.
  const std::uint64_t room = (length - 4) - (p + 8);
  if (count > room) return fail(ContainerError{ce::AttachmentDataOverrun{count, room}});
  Attachment a{std::move(head).value(), ByteView(r.here(), static_cast<std::size_t>(count)), 0};
  r.set_position(p + 8 + count);
  a.crc = r.take_u32();
  // A stored CRC of zero skips the check. Otherwise the CRC covers the body from its start through
  // the data, excluding the CRC itself.
  if (a.crc != 0) {
    const std::uint32_t computed = crc32(body.first(static_cast<std::size_t>(p + 8 + count)));
    if (computed != a.crc) return fail(ContainerError{ce::AttachmentCrcMismatch{a.crc, computed}});
  }
  return ParsedRecord(std::move(a));
}

}  // namespace

dravon::Result<Message, ContainerError> decode_message(ByteView body) {
  BodyReader r(body);
  auto head = read_message_header(r);
  if (!head.ok()) return reader_failure(head.take_error());
  // Everything after the 22-byte header is the message data, taken as a view in place.
  return Message{*head, ByteView(r.here(), static_cast<std::size_t>(r.remaining()))};
}

dravon::Result<ParsedRecord, ContainerError> decode_record(std::uint8_t op, ByteView body) {
  // r serves only the readers that take a BodyReader; the other cases build their own reader from
  // body.
  BodyReader r(body);
  switch (op) {
    case opcode::Header:
      return whole(read_header(r));
    case opcode::Footer:
      return fixed_length<Footer>(op, body, kFooterBodyBytes, read_footer);
    case opcode::Schema:
      return decode_schema(body);
    case opcode::Channel:
      return whole(read_channel(r));
    case opcode::Message: {
      auto m = decode_message(body);
      if (!m.ok()) return fail(m.take_error());
      return ParsedRecord(std::move(m).value());
    }
    case opcode::Chunk:
      return decode_chunk(body);
    case opcode::MessageIndex:
      return whole(read_message_index(r));
    case opcode::ChunkIndex:
      return whole(read_chunk_index(r));
    case opcode::Attachment:
      return decode_attachment(body);
    case opcode::AttachmentIndex:
      return whole(read_attachment_index(r));
    case opcode::Statistics:
      return whole(read_statistics(r));
    case opcode::Metadata:
      return whole(read_metadata(r));
    case opcode::MetadataIndex:
      return whole(read_metadata_index(r));
    case opcode::SummaryOffset:
      return whole(read_summary_offset(r));
    case opcode::DataEnd:
      return fixed_length<DataEnd>(op, body, kDataEndBodyBytes, read_data_end);
    default:
      // Unknown opcodes are not errors: the body is kept as an UnknownRecord view.
      return ParsedRecord(UnknownRecord{op, body});
  }
}

std::string ContainerError::text() const {
  using dravon::text::cat;
  using dravon::text::hex_lower;
  using dravon::text::hex_upper;
  // Each alternative of kind maps to its own message. The static_assert in the last branch stops
  // the build if kind gains an alternative that is not handled above.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ce::ReaderFailure>) {
          // Only the fixed text is produced; the ReaderFailure's own description is not included.
          return "Record parse failed";
        } else if constexpr (std::is_same_v<K, ce::DataLengthMissing>) {
          return "I/O error from writing, or reading a compression stream";
        } else if constexpr (std::is_same_v<K, ce::AttachmentCrcMismatch>) {
          return cat("Attachment CRC failed (expeted ", hex_upper(k.stored, 8), ", got ", hex_upper(k.computed, 8));
        } else if constexpr (std::is_same_v<K, ce::AttachmentDataOverrun>) {
          return cat("Attachment length (", k.count, ") exceeds space in record (", k.room, ")");
        } else if constexpr (std::is_same_v<K, ce::ChunkRecordsOverrun>) {
          return cat("Chunk length (", k.count, ") exceeds space in record (", k.room, ")");
        } else if constexpr (std::is_same_v<K, ce::SchemaDataOverrun>) {
          return cat("Schema length (", k.count, ") exceeds space in record (", k.room, ")");
        } else if constexpr (std::is_same_v<K, ce::InputEndedMidRecord>) {
          return "MCAP file ended in the middle of a record";
        } else if constexpr (std::is_same_v<K, ce::BodyTooShort>) {
          // Opcode 0x9 with length 3 and minimum 16 reads "Record with opcode 09 has length 3,
          // need at least 16 to parse".
          return cat("Record with opcode ", hex_upper(k.opcode, 2), " has length ", k.length, ", need at least ",
                     k.minimum, " to parse");
        } else {
          static_assert(std::is_same_v<K, ce::RecordOverLimit>);
          return cat("record with opcode ", hex_lower(k.opcode, 2), " length exceeds limit: `", k.length, "`");
        }
      },
      kind);
}

}  // namespace mcap
