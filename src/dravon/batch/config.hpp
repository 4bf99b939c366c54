// A cursor's configuration: which channel, where row timestamps come from,
// which fields, which rows and time range, and the limits on what hostile
// input may make it spend, with the checks each value passes before anything
// is read. Every check returns success or one CodecError without context.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

using FieldPath = std::vector<std::string>;

enum class TimestampKind : std::uint8_t {
  message_log_time = 0,
  message_publish_time = 1,
  schema_field = 2,
};
enum class TimestampUnit : std::uint8_t { s = 0, ms = 1, us = 2, ns = 3 };

std::string_view timestamp_kind_name(TimestampKind kind);
std::string_view timestamp_unit_name(TimestampUnit unit);
std::optional<TimestampKind> parse_timestamp_kind(std::string_view text);
std::optional<TimestampUnit> parse_timestamp_unit(std::string_view text);

struct TimestampSource {
  TimestampKind kind = TimestampKind::message_log_time;
  FieldPath path;                     // empty for the two time kinds
  std::optional<TimestampUnit> unit;  // absent: nanoseconds

  // Parses the kind and unit texts and checks the whole. A path given at all
  // (an empty list included) is refused for the two time kinds.
  static CodecResult<TimestampSource> make(std::string_view kind, const std::optional<FieldPath>& path,
                                           const std::optional<std::string_view>& unit);
  CodecResult<void> validate() const;
  friend bool operator==(const TimestampSource&, const TimestampSource&) = default;
};

// Both bounds inclusive, in nanoseconds; an absent bound is open.
struct TimeWindow {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  CodecResult<void> validate() const;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// `start` inclusive, `end` exclusive.
struct RowNumberRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  CodecResult<void> validate() const;
  friend bool operator==(const RowNumberRange&, const RowNumberRange&) = default;
};

struct Projection {
  std::optional<std::vector<FieldPath>> include;  // absent: the whole message
  std::vector<FieldPath> exclude;
  CodecResult<void> validate() const;
  friend bool operator==(const Projection&, const Projection&) = default;
};

namespace channel_selector {
// The file's only channel.
struct Only {
  friend bool operator==(const Only&, const Only&) = default;
};
struct ChannelId {
  std::uint16_t channel_id = 0;
  friend bool operator==(const ChannelId&, const ChannelId&) = default;
};
// The channel on a topic, narrowed by schema name when one is given.
struct TopicName {
  std::string topic_name;
  std::optional<std::string> schema_name;
  friend bool operator==(const TopicName&, const TopicName&) = default;
};
}  // namespace channel_selector

using ChannelSelector =
    std::variant<channel_selector::Only, channel_selector::ChannelId, channel_selector::TopicName>;

// What a successful limits check yields: the largest record body outside
// chunks (max_outer_record_bytes minus the 9-byte prefix) and inside them.
struct RecordBodyLimits {
  std::uint64_t outer_body = 0;
  std::uint64_t inner_body = 0;
  friend bool operator==(const RecordBodyLimits&, const RecordBodyLimits&) = default;
};

// The nineteen limits, in their declared order. A default-constructed value
// is the native preset: every limit at its upper bound except max_batch_rows.
struct DecodeLimits {
  std::uint64_t max_byte_response_bytes = 268435456;
  std::uint64_t max_outer_record_bytes = 268435456;
  std::uint64_t max_inner_record_body_bytes = 67108864;
  std::uint64_t max_schema_bytes = 1048576;
  std::uint64_t max_metadata_bytes = 8388608;
  std::uint64_t max_metadata_records = 65536;
  std::uint64_t max_chunk_indexes = 65536;
  std::uint64_t max_message_index_entries = 1048576;
  std::uint64_t max_decompressed_chunk_bytes = 1073741824;
  std::uint64_t max_materialized_row_bytes = 134217728;
  std::uint64_t max_materialized_row_items = 1048576;
  std::uint64_t max_batch_bytes = 268435456;
  std::uint64_t max_batch_rows = 65536;
  std::uint64_t max_schema_depth = 128;
  std::uint64_t max_schema_fields = 65536;
  std::uint64_t max_fixed_items = 1048576;
  std::uint64_t max_message_value_visits = 16777216;
  std::uint32_t zstd_window_log = 27;
  std::uint64_t max_channels = 65535;

  static constexpr std::size_t kCount = 19;
  static DecodeLimits native() { return DecodeLimits{}; }

  CodecResult<RecordBodyLimits> validate() const;
  friend bool operator==(const DecodeLimits&, const DecodeLimits&) = default;

  // Calls f(name, field) for each limit in declared order; `field` is a
  // reference to the std::uint64_t or (zstd_window_log) std::uint32_t.
  template <class Self, class F>
  static void for_each(Self& self, F&& f) {
    f(std::string_view("max_byte_response_bytes"), self.max_byte_response_bytes);
    f(std::string_view("max_outer_record_bytes"), self.max_outer_record_bytes);
    f(std::string_view("max_inner_record_body_bytes"), self.max_inner_record_body_bytes);
    f(std::string_view("max_schema_bytes"), self.max_schema_bytes);
    f(std::string_view("max_metadata_bytes"), self.max_metadata_bytes);
    f(std::string_view("max_metadata_records"), self.max_metadata_records);
    f(std::string_view("max_chunk_indexes"), self.max_chunk_indexes);
    f(std::string_view("max_message_index_entries"), self.max_message_index_entries);
    f(std::string_view("max_decompressed_chunk_bytes"), self.max_decompressed_chunk_bytes);
    f(std::string_view("max_materialized_row_bytes"), self.max_materialized_row_bytes);
    f(std::string_view("max_materialized_row_items"), self.max_materialized_row_items);
    f(std::string_view("max_batch_bytes"), self.max_batch_bytes);
    f(std::string_view("max_batch_rows"), self.max_batch_rows);
    f(std::string_view("max_schema_depth"), self.max_schema_depth);
    f(std::string_view("max_schema_fields"), self.max_schema_fields);
    f(std::string_view("max_fixed_items"), self.max_fixed_items);
    f(std::string_view("max_message_value_visits"), self.max_message_value_visits);
    f(std::string_view("zstd_window_log"), self.zstd_window_log);
    f(std::string_view("max_channels"), self.max_channels);
  }
};

inline constexpr std::uint32_t kMinZstdWindowLog = 10;
inline constexpr std::uint32_t kMaxZstdWindowLog = 27;

struct CursorConfig {
  ChannelSelector channel;
  std::optional<Projection> projection;
  TimestampSource timestamp;
  std::optional<TimeWindow> time_window;
  std::optional<RowNumberRange> row_number_range;
  std::uint64_t file_size = 0;
  std::int64_t timestamp_offset_ns = 0;
  std::string timestamp_column_base;
  std::string row_number_column_base;
  DecodeLimits limits;
};

}  // namespace dravon::batch
