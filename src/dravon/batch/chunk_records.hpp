// The records inside a chunk as both chunk passes see them: only Schema,
// Channel and Message records belong there, and the Schema and Channel
// records of the selected channel must agree with the summary.
#pragma once

#include <cstdint>
#include <variant>

#include "dravon/batch/channel_setup.hpp"
#include "dravon/error/codec_error.hpp"
#include "mcap/records.hpp"

namespace dravon::batch {

// Data of Schema and Message records are views into the record body.
using ChunkRecord = std::variant<mcap::Schema, mcap::Channel, mcap::Message>;

// Decodes one record of a chunk; failures carry the chunk ordinal.
CodecResult<ChunkRecord> parse_chunk_record(std::uint8_t opcode, mcap::ByteView body, std::uint64_t chunk_ordinal);

// A Schema record of the selected channel's schema must equal the summary's.
CodecResult<void> check_chunk_schema(const mcap::Schema& record, const ChannelInfo& channel,
                                     const SchemaInfo& schema);
// A Channel record of the selected channel must equal the summary's.
CodecResult<void> check_chunk_channel(const mcap::Channel& record, const ChannelInfo& channel);

// The integrity check of one record: parsed, counted against the message
// counts left for its channel (ascending channel id), and checked against
// the summary.
CodecResult<void> check_chunk_record(mcap::U16U64Map& remaining, const ChannelInfo& channel,
                                     const SchemaInfo& schema, std::uint64_t chunk_ordinal, std::uint8_t opcode,
                                     mcap::ByteView body);

// The failure for a complete record found after the one Chunk record of a
// supplied range.
CodecErrorPtr trailing_record_error(std::uint64_t chunk_ordinal, std::uint8_t opcode);

}  // namespace dravon::batch
