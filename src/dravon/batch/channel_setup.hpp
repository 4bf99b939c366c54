// What a cursor builds for its channel once the summary has been read: the
// encoding check, the decoder, the schema checks against the limits, the two
// projection trees, the Arrow schemas of the batches and of the channel, the
// column names, and the chunks worth reading.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravon/arrow/batch_builder.hpp"
#include "dravon/arrow/c_data.hpp"
#include "dravon/batch/config.hpp"
#include "dravon/batch/file_scan.hpp"
#include "dravon/batch/published.hpp"
#include "dravon/batch/row_timestamp.hpp"
#include "dravon/decode/materializer.hpp"
#include "dravon/decode/message_codec.hpp"
#include "dravon/decode/projection.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/error/codec_error.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::batch {

// Field metadata keys of the two columns every batch starts with.
inline constexpr const char* kRowNumberMetadataKey = "veskor.topic_data.row_number";
inline constexpr const char* kTimestampMetadataKey = "veskor.topic_data.timestamp";

// The selected channel as the summary declares it.
struct ChannelInfo {
  std::string topic;
  std::string message_encoding;
  std::uint16_t channel_id = 0;
  std::uint16_t schema_id = 0;
};

// The selected channel's schema as the summary declares it.
struct SchemaInfo {
  std::string encoding;
  std::string message_encoding;
  std::string name;
  std::vector<std::uint8_t> data;
};

// What the cursor keeps to decode its channel's rows.
struct ChannelDecoder {
  decode::schema::MessageSchema schema;
  std::optional<decode::ProjectionTree> output_tree;  // the columns; absent: every top-level field
  std::optional<decode::ProjectionTree> decode_tree;  // the columns plus the timestamp field
  std::unique_ptr<decode::MessageCodec> codec;
  std::shared_ptr<const PublishedSchema> published_schema;  // row number, timestamp, value columns
  std::shared_ptr<const PublishedSchema> channel_schema;    // the whole message
  decode::MaterializerLimits row_limits;
  TimestampHalves timestamp_halves = TimestampHalves::as_given;  // how a schema_field timestamp reads numbers

  const decode::ProjectionTree* decode_tree_ptr() const { return decode_tree ? &*decode_tree : nullptr; }
};

// The result of a successful set-up.
struct ChannelSetUp {
  std::unique_ptr<ChannelDecoder> decoder;  // kept in place: the builder was made from its schema
  std::optional<arrow::BatchBuilder> builder;
  std::deque<ChunkDescriptor> chunks;  // the chunks to read, in plan order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges;
};

// Builds everything the channel needs, in the documented order; the first
// failure is returned with the channel and schema ids (and a field path
// where one is known).
CodecResult<ChannelSetUp> set_up_channel(const CursorConfig& config, const FileSummary& summary,
                                         const ChannelInfo& channel, const SchemaInfo& schema);

// The steps of the set-up, exposed for their own tests. None of them adds
// the channel or schema id; set_up_channel does.
CodecResult<void> check_encoding_pair(std::string_view schema_encoding, std::string_view message_encoding);
CodecResult<void> check_schema_limits(const decode::schema::MessageSchema& schema, const DecodeLimits& limits);
CodecResult<void> check_positional_wstrings(const decode::schema::MessageSchema& schema,
                                            const decode::ProjectionTree* decode_tree);
// pyarrow imports an ArrowSchema nested at most 64 levels deep, the record
// batch's own struct being the first: a column, with everything below it,
// may span 63.
inline constexpr std::uint64_t kMaxColumnDepth = 63;
// The levels of the deepest value column of `values` (a column without
// children is 1); a value past kMaxColumnDepth is refused, naming that column.
CodecResult<void> check_column_depth(const ArrowSchema& values);
// The timestamp and row-number column names, made unique against the value
// fields (and each other) by appending "_".
std::pair<std::string, std::string> column_names(const std::string& timestamp_base,
                                                 const std::string& row_number_base,
                                                 std::span<const std::string> value_names);
// The names of the value fields; a field carrying either reserved metadata
// key (timestamp first) is refused.
CodecResult<std::vector<std::string>> value_field_names(const ArrowSchema& values);
// True when the chunk can hold a selected row.
bool chunk_is_wanted(const ChunkDescriptor& chunk, const CursorConfig& config);

CodecErrorPtr projection_error_to_codec_error(const decode::ProjectionError& e);
CodecErrorPtr batch_error_to_codec_error(const arrow::BatchError& e);
CodecErrorPtr decode_error_to_codec_error(const DecodeError& e);

}  // namespace dravon::batch
