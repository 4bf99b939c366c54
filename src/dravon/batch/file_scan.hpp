// The summary scan of an indexed MCAP file and what comes of it: the channel
// a request selects and the plan of the chunks to read.
//
// The scan reads nothing itself. It names the byte range it needs next (the
// leading magic, the Footer with the trailing magic, then the summary section
// in pieces), is handed those bytes, and keeps what the summary records say
// within the limits of DecodeLimits. `finish` then selects the channel and
// validates the chunk indexes into a chunk plan.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/batch/config.hpp"
#include "dravon/batch/mcap_input.hpp"
#include "dravon/batch/step_budget.hpp"
#include "dravon/error/codec_error.hpp"
#include "mcap/records.hpp"

namespace dravon::batch {

// The 8 bytes at both ends of an MCAP file.
inline constexpr std::array<std::uint8_t, 8> kMcapMagic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// Leading magic, Footer record (9-byte prefix, 20-byte body) and trailing magic.
inline constexpr std::uint64_t kSmallestMcapFile = 45;
// The Footer record and the trailing magic at the very end of a file.
inline constexpr std::uint64_t kFooterAndMagicBytes = 37;

// What the scan needs next.
struct ScanStep {
  enum class Kind : std::uint8_t {
    Exact,  // exactly [offset, offset + length)
    Upto,   // bytes from offset on, at most length of them (a shorter prefix is fine)
    Yield,  // the step budget is spent; ask again in the next step
    Done,   // the summary has been read and checked; call finish
    Error,
  };
  Kind kind = Kind::Done;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  CodecErrorPtr error;
};

struct SchemaEntry {
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
};

// A Channel record without its metadata, which nothing reads.
struct ChannelEntry {
  std::string topic;
  std::string message_encoding;
  std::uint16_t schema_id = 0;
};

// The counts of the first Statistics record; its other fields are not kept.
struct StatisticsSummary {
  std::uint64_t message_count = 0;
  mcap::U16U64Map channel_message_counts;  // ascending channel id
};

// One chunk of the plan, in file order.
struct ChunkDescriptor {
  std::string compression;
  std::uint64_t ordinal = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;  // the whole Chunk record, prefix included
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  // Messages per channel in this chunk, from the sizes of its message indexes; ascending channel id.
  mcap::U16U64Map message_counts;
  std::uint64_t first_row = 0;  // row number of the chunk's first message of the selected channel
  std::uint64_t row_count = 0;  // messages of the selected channel in this chunk
  std::uint32_t uncompressed_crc = 0;  // 0 in the plan; set from the Chunk record when it is read
};

// The selected channel, its schema and the chunk plan.
struct FileSummary {
  std::uint16_t channel_id = 0;
  std::string topic;
  std::string message_encoding;
  std::uint16_t schema_id = 0;
  std::string schema_name;
  std::string schema_encoding;
  std::vector<std::uint8_t> schema_data;
  std::vector<ChunkDescriptor> chunks;  // ascending chunk_start_offset
  std::uint64_t message_count = 0;      // the selected channel's messages over all chunks
};

class SummaryScan {
 public:
  enum class State : std::uint8_t { ReadingMagic, ReadingFooter, ReadingSummary, SummaryDone };

  // `outer_body` is the largest record body outside chunks (RecordBodyLimits).
  SummaryScan(std::uint64_t file_size, const DecodeLimits& limits, std::uint64_t outer_body);

  // The next range to read; frames and handles the summary records already
  // supplied, charging `budget`, while the summary section is being read.
  ScanStep next_request(StepBudget& budget);
  // The bytes of the range last asked for, starting at `offset` (for an
  // "up to" range, the prefix the caller chose to request).
  CodecResult<void> on_bytes(std::uint64_t offset, std::vector<std::uint8_t> bytes);
  // Handles one framed summary record.
  CodecResult<void> on_record(std::uint8_t opcode, mcap::ByteView body);
  // Selects the channel and builds the chunk plan; consumes what the scan kept.
  CodecResult<FileSummary> finish(const ChannelSelector& selector) &&;

  State state() const { return state_; }

 private:
  struct Reading {
    RecordSource source;
    std::array<std::uint8_t, 25> footer_prefix{};
    std::uint32_t crc = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t end = 0;
    std::uint32_t summary_crc = 0;
  };

  CodecResult<void> on_footer(const std::vector<std::uint8_t>& bytes);
  CodecResult<void> count_record();
  CodecResult<void> admit_definition(std::size_t kept, std::string_view record_name, std::uint64_t retained_a,
                                     std::uint64_t retained_b);
  CodecResult<void> on_schema(const mcap::Schema& s);
  CodecResult<void> on_channel(const mcap::Channel& c);
  CodecResult<void> on_chunk_index(mcap::ChunkIndex&& ci);
  CodecResult<void> on_statistics(mcap::Statistics&& st);

  State state_ = State::ReadingMagic;
  std::uint64_t file_size_;
  DecodeLimits limits_;
  std::uint64_t outer_body_;
  std::uint64_t summary_start_ = 0;
  std::uint64_t record_offset_ = 0;
  std::optional<StatisticsSummary> statistics_;
  std::vector<mcap::ChunkIndex> chunk_indexes_;
  std::map<std::uint16_t, SchemaEntry> schemas_;
  std::map<std::uint16_t, ChannelEntry> channels_;
  std::uint64_t summary_records_ = 0;
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t message_index_entries_ = 0;
  std::optional<Reading> reading_;
};

// The channels on `topic` (narrowed to those whose schema is named
// `schema_name`, when given), in ascending channel id.
std::vector<std::uint16_t> select_channels_by_topic(const std::map<std::uint16_t, ChannelEntry>& channels,
                                                    const std::map<std::uint16_t, SchemaEntry>& schemas,
                                                    std::string_view topic,
                                                    const std::optional<std::string>& schema_name);

// Compares the Statistics record, if any, with the message counts of all
// message indexes per channel (ascending channel id). `unindexed` is the first
// chunk whose index names no message index, if any: such a chunk may hold
// messages nobody counted, so the file is refused unless the Statistics
// record shows that the message indexes count every message of the file.
CodecResult<void> check_statistics_counts(const std::optional<StatisticsSummary>& statistics,
                                          const std::map<std::uint16_t, std::uint64_t>& totals,
                                          const ChunkDescriptor* unindexed);

}  // namespace dravon::batch
