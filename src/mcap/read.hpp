// Hardened field readers for MCAP record bodies and `decode_record`, which
// turns one record body into a ParsedRecord. Pure: no I/O, no state between
// calls, byte payloads are views into the body given.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "dravon/result.hpp"
#include "mcap/records.hpp"

namespace mcap {

template <class T>
using ReadResult = dravon::Result<T, ReadFailure>;

// A read position within a record body, optionally confined to a section of
// it (a reader for a length-delimited section sees its end as the end of the
// data). Positions are always counted from the start of the body.
class BodyReader {
 public:
  explicit BodyReader(ByteView body, std::uint64_t position = 0)
      : base_(body.data()), end_(body.size()), pos_(position) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t remaining() const { return pos_ <= end_ ? end_ - pos_ : 0; }
  const std::uint8_t* here() const { return base_ + pos_; }

  ReadResult<std::uint8_t> u8();
  ReadResult<std::uint16_t> u16();
  ReadResult<std::uint32_t> u32();
  ReadResult<std::uint64_t> u64();
  // The next n bytes as a view (short read when fewer remain).
  ReadResult<ByteView> bytes(std::uint64_t n);

  // Unchecked little-endian loads for callers that checked remaining().
  std::uint16_t take_u16() { return load<std::uint16_t>(); }
  std::uint32_t take_u32() { return load<std::uint32_t>(); }
  std::uint64_t take_u64() { return load<std::uint64_t>(); }

  // A reader over [position, section_end) of the same body.
  BodyReader confined(std::uint64_t section_end) const {
    BodyReader r = *this;
    r.end_ = section_end;
    return r;
  }
  void set_position(std::uint64_t p) { pos_ = p; }

  ReadFailure short_read() const;
  ReadFailure check_failure(std::string_view text, std::uint64_t position) const;

 private:
  template <class T>
  T load() {
    T v;
    std::memcpy(&v, base_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;  // MCAP is little-endian, and so is every target we build for
  }
  template <class T>
  ReadResult<T> fixed();

  const std::uint8_t* base_;
  std::uint64_t end_;
  std::uint64_t pos_;
};

// Fixed texts of the hardening checks (diagnosis only).
namespace read_check {
inline constexpr std::string_view kFixedLengthExceeded = "footer or data end record is longer than its fixed length";
inline constexpr std::string_view kStringPastEnd = "string length runs past the end of the record";
inline constexpr std::string_view kNoStringStorage = "no storage for the declared string length";
inline constexpr std::string_view kSectionPastEnd = "length-delimited section runs past the end of the record";
inline constexpr std::string_view kSectionEndOverflows = "length-delimited section end overflows";
inline constexpr std::string_view kEntryConsumedNothing = "entry consumed no bytes of the section";
inline constexpr std::string_view kDuplicateKeys = "Duplicate keys in map";
inline constexpr std::string_view kSectionNotConsumed = "length-delimited section was not consumed exactly";
}  // namespace read_check

// Building blocks: a uint32-counted UTF-8 string, a string map, a uint16 to
// uint64 map. Each checks its declared count against the bytes left before
// reserving anything.
ReadResult<std::string> read_length_prefixed_string(BodyReader& r);
ReadResult<StringMap> read_string_map(BodyReader& r);
ReadResult<U16U64Map> read_u16_u64_map(BodyReader& r);

// One reader per record or record head. Each reads from the reader's current
// position and leaves it just after the fields it read.
ReadResult<Header> read_header(BodyReader& r);
ReadResult<Footer> read_footer(BodyReader& r);
ReadResult<SchemaHeader> read_schema_header(BodyReader& r);
ReadResult<Channel> read_channel(BodyReader& r);
ReadResult<MessageHeader> read_message_header(BodyReader& r);
ReadResult<ChunkHeader> read_chunk_header(BodyReader& r);
ReadResult<MessageIndex> read_message_index(BodyReader& r);
ReadResult<ChunkIndex> read_chunk_index(BodyReader& r);
ReadResult<AttachmentHeader> read_attachment_header(BodyReader& r);
ReadResult<AttachmentIndex> read_attachment_index(BodyReader& r);
ReadResult<Statistics> read_statistics(BodyReader& r);
ReadResult<Metadata> read_metadata(BodyReader& r);
ReadResult<MetadataIndex> read_metadata_index(BodyReader& r);
ReadResult<SummaryOffset> read_summary_offset(BodyReader& r);
ReadResult<DataEnd> read_data_end(BodyReader& r);

// Decodes one record body. Byte payloads of the result point into `body`.
dravon::Result<ParsedRecord, ContainerError> decode_record(std::uint8_t opcode, ByteView body);

// Decodes a Message body only: the hot path of chunk walks. Same result as
// decode_record for opcode 0x05.
dravon::Result<Message, ContainerError> decode_message(ByteView body);

// CRC-32 (IEEE, reflected, as zlib's crc32), continuing from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, ByteView bytes);
inline std::uint32_t crc32(ByteView bytes) { return crc32_update(0, bytes); }

}  // namespace mcap
