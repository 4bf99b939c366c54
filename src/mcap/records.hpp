// MCAP records as the read side sees them: one struct per record type, the
// tagged union `ParsedRecord`, and `ContainerError`, the failure value of the
// record layer (record decoding and the framer).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mcap {

// A non-owning view of bytes: record bodies and byte payloads point into the
// buffer that held the record and live as long as it does.
using ByteView = std::span<const std::uint8_t>;

// Ordered by the key's bytes, ascending; each key at most once.
using StringMap = std::map<std::string, std::string>;
// Ordered by key, ascending; each key at most once. Kept flat: these maps sit
// in every ChunkIndex and a summary may hold tens of thousands of them.
using U16U64Map = std::vector<std::pair<std::uint16_t, std::uint64_t>>;

namespace opcode {
inline constexpr std::uint8_t Header = 0x01;
inline constexpr std::uint8_t Footer = 0x02;
inline constexpr std::uint8_t Schema = 0x03;
inline constexpr std::uint8_t Channel = 0x04;
inline constexpr std::uint8_t Message = 0x05;
inline constexpr std::uint8_t Chunk = 0x06;
inline constexpr std::uint8_t MessageIndex = 0x07;
inline constexpr std::uint8_t ChunkIndex = 0x08;
inline constexpr std::uint8_t Attachment = 0x09;
inline constexpr std::uint8_t AttachmentIndex = 0x0A;
inline constexpr std::uint8_t Statistics = 0x0B;
inline constexpr std::uint8_t Metadata = 0x0C;
inline constexpr std::uint8_t MetadataIndex = 0x0D;
inline constexpr std::uint8_t SummaryOffset = 0x0E;
inline constexpr std::uint8_t DataEnd = 0x0F;
}  // namespace opcode

// Bytes of the opcode and body length in front of every record body.
inline constexpr std::uint64_t kRecordPrefixBytes = 9;
inline constexpr std::uint64_t kFooterBodyBytes = 20;
inline constexpr std::uint64_t kDataEndBodyBytes = 4;

struct Header {
  std::string profile;
  std::string library;
};

struct Footer {
  std::uint64_t summary_start = 0;
  std::uint64_t summary_offset_start = 0;
  std::uint32_t summary_crc = 0;
};

// The head of a Schema record, read before its data.
struct SchemaHeader {
  std::uint16_t id = 0;
  std::string name;
  std::string encoding;
};

struct Schema : SchemaHeader {
  ByteView data;
};

struct Channel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  StringMap metadata;
};

// The four fixed fields of a Message record.
struct MessageHeader {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
};

struct Message : MessageHeader {
  ByteView data;
};

// The six fields in front of a Chunk's records.
struct ChunkHeader {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::string compression;
  std::uint64_t compressed_size = 0;
};

struct Chunk : ChunkHeader {
  ByteView records;
};

struct MessageIndexEntry {
  std::uint64_t log_time = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const MessageIndexEntry&, const MessageIndexEntry&) = default;
};

struct MessageIndex {
  std::uint16_t channel_id = 0;
  std::vector<MessageIndexEntry> records;  // file order, duplicates kept
};

struct ChunkIndex {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  U16U64Map message_index_offsets;
  std::uint64_t message_index_length = 0;
  std::string compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

// The fields of an Attachment in front of its data.
struct AttachmentHeader {
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::string name;
  std::string media_type;
};

struct Attachment : AttachmentHeader {
  ByteView data;
  std::uint32_t crc = 0;
};

struct AttachmentIndex {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::uint64_t data_size = 0;
  std::string name;
  std::string media_type;
};

struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  U16U64Map channel_message_counts;
};

struct Metadata {
  std::string name;
  StringMap metadata;
};

struct MetadataIndex {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string name;
};

struct SummaryOffset {
  std::uint8_t group_opcode = 0;
  std::uint64_t group_start = 0;
  std::uint64_t group_length = 0;
};

struct DataEnd {
  std::uint32_t data_section_crc = 0;
};

// Opcode 0x00 and 0x10..0xFF: carried through unread.
struct UnknownRecord {
  std::uint8_t opcode = 0;
  ByteView body;
};

// One decoded record. The variant index of a known record equals its opcode
// minus one; UnknownRecord comes last.
using ParsedRecord =
    std::variant<Header, Footer, Schema, Channel, Message, Chunk, MessageIndex, ChunkIndex, Attachment,
                 AttachmentIndex, Statistics, Metadata, MetadataIndex, SummaryOffset, DataEnd, UnknownRecord>;

// What a field reader reports. Kept for diagnosis only: the text of a
// ContainerError never shows it.
struct ReadFailure {
  enum class Kind : std::uint8_t {
    ShortRead,    // fewer bytes than a field needs
    Check,        // one of the hardening checks, `detail` says which
    InvalidUtf8,  // a string that is not valid UTF-8
  };
  Kind kind = Kind::ShortRead;
  // "failed to fill whole buffer" for a short read, the check's fixed text,
  // or "invalid utf-8".
  std::string_view detail;
  // Byte position within the body the failure concerns.
  std::uint64_t position = 0;
  // Innermost first: "While parsing field '{}' in {}".
  std::vector<std::string> context;

  // The detail, its position and the context lines, for logs and tests.
  std::string describe() const;
};

inline constexpr std::string_view kShortReadDetail = "failed to fill whole buffer";

namespace container_error {
struct ReaderFailure {
  ReadFailure failure;
};
struct DataLengthMissing {};
struct AttachmentCrcMismatch {
  std::uint32_t stored = 0;
  std::uint32_t computed = 0;
};
struct AttachmentDataOverrun {
  std::uint64_t count = 0;
  std::uint64_t room = 0;
};
struct ChunkRecordsOverrun {
  std::uint64_t count = 0;
  std::uint64_t room = 0;
};
struct SchemaDataOverrun {
  std::uint32_t count = 0;
  std::uint32_t room = 0;
};
struct InputEndedMidRecord {};
struct BodyTooShort {
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::uint64_t minimum = 0;
};
struct RecordOverLimit {
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
};
}  // namespace container_error

// The failure of the record layer.
struct ContainerError {
  using Kind = std::variant<container_error::ReaderFailure, container_error::DataLengthMissing,
                            container_error::AttachmentCrcMismatch, container_error::AttachmentDataOverrun,
                            container_error::ChunkRecordsOverrun, container_error::SchemaDataOverrun,
                            container_error::InputEndedMidRecord, container_error::BodyTooShort,
                            container_error::RecordOverLimit>;
  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }

  // The text shown to users; callers embed it in their own messages.
  std::string text() const;
};

}  // namespace mcap
