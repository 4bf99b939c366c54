/*
 * Parses and checks a cursor's configuration values. The kind and unit names live in two tables
 * indexed by enum value, so naming and parsing are array lookups. TimestampSource::make parses the
 * texts and then runs the same validate used on values built directly. Each validate returns the
 * first problem it finds as one error. The limits are checked in a fixed order and, when they
 * pass, yield the record body sizes derived from them.
 */
#include "dravon/batch/config.hpp"

#include "dravon/text.hpp"

namespace dravon::batch {

using error::codec_fail;

namespace {

// Each name sits at the index of its enum value, so these tables and the enums must keep the same
// order.
constexpr std::array<std::string_view, 3> kKindNames = {"message_log_time", "message_publish_time", "schema_field"};
constexpr std::array<std::string_view, 4> kUnitNames = {"s", "ms", "us", "ns"};

auto config_fail(std::string message) { return codec_fail(ErrorCode::invalid_configuration, std::move(message)); }

}  // namespace

std::string_view timestamp_kind_name(TimestampKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view timestamp_unit_name(TimestampUnit unit) { return kUnitNames[static_cast<std::size_t>(unit)]; }

// Matching is exact and case-sensitive, and an unknown text yields nullopt rather than an error.
std::optional<TimestampKind> parse_timestamp_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<TimestampKind>(i);
  return std::nullopt;
}

std::optional<TimestampUnit> parse_timestamp_unit(std::string_view text) {
  for (std::size_t i = 0; i < kUnitNames.size(); ++i)
    if (kUnitNames[i] == text) return static_cast<TimestampUnit>(i);
  return std::nullopt;
}

CodecResult<TimestampSource> TimestampSource::make(std::string_view kind_text, const std::optional<FieldPath>& path,
                                                   const std::optional<std::string_view>& unit_text) {
  const auto kind = parse_timestamp_kind(kind_text);
  if (!kind)
    return config_fail(text::cat("timestamp kind ", text::quote_debug(kind_text),
                                 " is not one of message_log_time, message_publish_time, schema_field"));
  std::optional<TimestampUnit> unit;
  // A unit text is parsed only when given; whether the kind accepts a unit is left to validate.
  if (unit_text) {
    unit = parse_timestamp_unit(*unit_text);
    if (!unit)
      return config_fail(text::cat("timestamp unit ", text::quote_debug(*unit_text), " is not one of s, ms, us, ns"));
  }
  // This is checked here because validate sees only the resulting path and cannot tell an empty
  // list from no list at all.
  if (*kind != TimestampKind::schema_field && path)
    return config_fail(text::cat("a ", timestamp_kind_name(*kind), " timestamp takes no path"));
  TimestampSource source{*kind, path ? *path : FieldPath{}, unit};
  DRAVON_TRY(source.validate());
  return source;
}

CodecResult<void> TimestampSource::validate() const {
  if (kind == TimestampKind::schema_field) {
    // Both an empty path and a path with any empty component, such as {"a", ""}, are refused.
    bool bad = path.empty();
    for (const auto& c : path) bad = bad || c.empty();
    if (bad) return config_fail("a schema_field timestamp needs a path with no empty component");
    return {};
  }
  if (!path.empty()) return config_fail(text::cat("a ", timestamp_kind_name(kind), " timestamp takes no path"));
  // Log and publish times take no unit, while a schema_field timestamp may have one.
  if (unit)
    return config_fail(
        text::cat("a ", timestamp_kind_name(kind), " timestamp is always in nanoseconds and takes no unit"));
  return {};
}

CodecResult<void> TimeWindow::validate() const {
  // Both bounds are inclusive, so start == end is a one-instant window and is allowed.
  if (start && end && *end < *start)
    return codec_fail(ErrorCode::invalid_input, text::cat("the time window ", *start, "..=", *end, " ends before it starts"));
  return {};
}

CodecResult<void> RowNumberRange::validate() const {
  // end is exclusive, so start == end is an empty range and is allowed.
  if (end < start)
    return codec_fail(ErrorCode::invalid_input,
                      text::cat("the row number range ", start, "..", end, " ends before it starts"));
  return {};
}

CodecResult<void> Projection::validate() const {
  auto check = [](std::string_view list_name, const std::vector<FieldPath>& paths) -> CodecResult<void> {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      bool bad = paths[i].empty();
      for (const auto& c : paths[i]) bad = bad || c.empty();
      if (bad)
        return codec_fail(ErrorCode::invalid_projection,
                          text::cat("projection.", list_name, " entry ", i, " has an empty path or component"));
    }
    return {};
  };
  // The include list is checked only when present. exclude is always checked, and an empty exclude
  // list passes.
  if (include) DRAVON_TRY(check("include", *include));
  DRAVON_TRY(check("exclude", exclude));
  return {};
}

CodecResult<RecordBodyLimits> DecodeLimits::validate() const {
  struct Bounded {
    std::string_view name;
    std::uint64_t value;
    std::uint64_t bound;
  };
  // Each must lie in 1..=bound, checked in this order.
  const Bounded positive[] = {
      {"max_byte_response_bytes", max_byte_response_bytes, 268435456},
      {"max_outer_record_bytes", max_outer_record_bytes, 268435456},
      {"max_inner_record_body_bytes", max_inner_record_body_bytes, 67108864},
      {"max_schema_bytes", max_schema_bytes, 1048576},
      {"max_metadata_bytes", max_metadata_bytes, 8388608},
      {"max_metadata_records", max_metadata_records, 65536},
      {"max_decompressed_chunk_bytes", max_decompressed_chunk_bytes, 1073741824},
      {"max_materialized_row_bytes", max_materialized_row_bytes, 134217728},
      {"max_materialized_row_items", max_materialized_row_items, 1048576},
      {"max_batch_bytes", max_batch_bytes, 268435456},
      {"max_batch_rows", max_batch_rows, 1048576},
      {"max_schema_depth", max_schema_depth, 128},
      {"max_schema_fields", max_schema_fields, 65536},
      {"max_fixed_items", max_fixed_items, 1048576},
      {"max_message_value_visits", max_message_value_visits, 16777216},
      {"max_channels", max_channels, 65535},
      {"max_chunk_indexes", max_chunk_indexes, 65536},
  };
  auto above = [](std::string_view name, std::uint64_t value, std::uint64_t bound) {
    return config_fail(text::cat(name, " is ", value, ", above its upper bound ", bound));
  };
  // The first limit out of range in table order is reported, and zero is refused before the upper
  // bound is looked at.
  for (const auto& b : positive) {
    if (b.value == 0) return config_fail(text::cat(b.name, " must be positive"));
    if (b.value > b.bound) return above(b.name, b.value, b.bound);
  }
  // max_message_index_entries may be zero; only its upper bound is checked.
  if (max_message_index_entries > 1048576)
    return above("max_message_index_entries", max_message_index_entries, 1048576);
  // Requiring more than 8 keeps the subtraction of the 9-byte prefix below from wrapping; a value
  // of 9 gives an outer body limit of 0.
  if (max_outer_record_bytes <= 8)
    return config_fail(text::cat("max_outer_record_bytes must be at least ", 9, " to admit a record prefix"));
  if (zstd_window_log < kMinZstdWindowLog || zstd_window_log > kMaxZstdWindowLog)
    return config_fail(
        text::cat("zstd_window_log must be in ", kMinZstdWindowLog, "..=", kMaxZstdWindowLog, ", got ", zstd_window_log));
  // With the default 268435456, the outer body limit is 268435447.
  return RecordBodyLimits{max_outer_record_bytes - 9, max_inner_record_body_bytes};
}

}  // namespace dravon::batch
