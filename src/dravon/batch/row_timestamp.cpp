/*
 * Turns one decoded row into a nanosecond timestamp for a TimestampSource. The value is either the
 * message's log or publish time, or a value reached by following a field path through the row's
 * structs. Integers and floats are scaled by the source's unit, sec/nsec (or sec/nanosec) structs
 * are combined, and each step checks the signed 64-bit range before the offset shift is applied. A
 * missing or null value along the way yields no timestamp rather than an error. timestamp_halves
 * reads the message schema to decide whether unsigned 32-bit halves of a Duration field are read
 * back as signed.
 */
#include "dravon/batch/row_timestamp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/text.hpp"

namespace dravon::batch {

namespace {

using decode::ValueKind;
using decode::ValueRef;
using TimestampResult = CodecResult<std::optional<std::int64_t>>;

// Unsigned values at or above 2^63 cannot become an int64, so unsigned inputs are checked against
// this before any cast.
constexpr std::uint64_t kSigned64Limit = std::uint64_t{1} << 63;

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool:
      return "a boolean";
    case ValueKind::Float:
      return "a float";
    case ValueKind::String:
      return "a string";
    case ValueKind::Bytes:
      return "a byte blob";
    case ValueKind::NumericArray:
      return "a numeric array";
    case ValueKind::List:
      return "a list";
    case ValueKind::Struct:
      return "a struct";
    case ValueKind::Null:
      return "a null";
    case ValueKind::Int:
    case ValueKind::UInt:
      return "an integer";
  }
  return "a value";
}


Failure<CodecErrorPtr> timestamp_error(std::string message, const FieldPath& path) {
  return Failure<CodecErrorPtr>{
      CodecError::with_field_path(CodecError::make(ErrorCode::invalid_timestamp, std::move(message)), path)};
}

Failure<CodecErrorPtr> timestamp_path_error(const FieldPath& path) {
  return timestamp_error(
      text::cat("the timestamp at ", text::quote_debug(text::join_dotted(path)), " leaves the signed 64-bit nanosecond range"),
      path);
}

// Nanoseconds per unit; with no unit given, the value is taken as nanoseconds already.
std::int64_t multiplier(const std::optional<TimestampUnit>& unit) {
  if (!unit) return 1;
  switch (*unit) {
    case TimestampUnit::s:
      return 1'000'000'000;
    case TimestampUnit::ms:
      return 1'000'000;
    case TimestampUnit::us:
      return 1'000;
    case TimestampUnit::ns:
      return 1;
  }
  return 1;
}

// A duration half given as its unsigned 32-bit pattern, read back as the
// signed number it stands for.
bool signed_half(ValueRef value, TimestampHalves halves, std::int64_t& out) {
  // Applies only under signed32 and only to values that fit 32 bits. Example: 4294967295 reads
  // back as -1, while 4294967296 falls through to the unsigned checks.
  if (halves != TimestampHalves::signed32 || value.as_uint() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.as_uint()));
  return true;
}

// One member of a time struct as a signed count: absent when missing or null.
TimestampResult time_member(ValueRef time, std::string_view name, const FieldPath& path, TimestampHalves halves) {
  ValueRef m = time.member(name);
  if (!m.valid()) return std::optional<std::int64_t>();
  std::int64_t half = 0;
  switch (m.kind()) {
    case ValueKind::Null:
      return std::optional<std::int64_t>();
    case ValueKind::Int:
      return std::optional<std::int64_t>(m.as_int());
    case ValueKind::UInt:
      if (signed_half(m, halves, half)) return std::optional<std::int64_t>(half);
      // A UInt that is not a signed32 half must still fit int64 before the cast.
      if (m.as_uint() >= kSigned64Limit) {
        return timestamp_error(
            text::cat("time struct member ", name, " is ", m.as_uint(), ", which does not fit a signed 64-bit integer"),
            path);
      }
      return std::optional<std::int64_t>(static_cast<std::int64_t>(m.as_uint()));
    default:
      return timestamp_error(text::cat("time struct member ", name, " is ", kind_name(m.kind()), ", which is not an integer"),
                             path);
  }
}

TimestampResult field_timestamp(ValueRef value, const TimestampSource& source, TimestampHalves halves) {
  const FieldPath& path = source.path;
  const std::int64_t scale = multiplier(source.unit);
  std::int64_t out = 0;
  std::int64_t half = 0;
  switch (value.kind()) {
    case ValueKind::Null:
      return std::optional<std::int64_t>();
    case ValueKind::Struct: {
      // The source's unit scale is not applied here: sec counts seconds and the nanos member
      // counts nanoseconds, whatever the unit.
      DRAVON_TRY_ASSIGN(std::optional<std::int64_t> sec, time_member(value, "sec", path, halves));
      if (!sec) return std::optional<std::int64_t>();
      // nsec wins when both names exist. A missing or null sec or nanos member, or a struct with
      // neither nanos name, gives no timestamp.
      const std::string_view nanos_name = value.member("nsec").valid()      ? "nsec"
                                          : value.member("nanosec").valid() ? "nanosec"
                                                                            : "";
      if (nanos_name.empty()) return std::optional<std::int64_t>();
      DRAVON_TRY_ASSIGN(std::optional<std::int64_t> nanos, time_member(value, nanos_name, path, halves));
      if (!nanos) return std::optional<std::int64_t>();
      // Example: sec 2 and nsec 500 give 2,000,000,500; with signed32 halves, a sec of 4294967295
      // gives -1,000,000,000 plus the nanos.
      if (__builtin_mul_overflow(*sec, std::int64_t{1'000'000'000}, &out) ||
          __builtin_add_overflow(out, *nanos, &out)) {
        return timestamp_path_error(path);
      }
      return std::optional<std::int64_t>(out);
    }
    case ValueKind::Int:
      if (__builtin_mul_overflow(value.as_int(), scale, &out)) return timestamp_path_error(path);
      return std::optional<std::int64_t>(out);
    case ValueKind::UInt:
      if (signed_half(value, halves, half)) {
        if (__builtin_mul_overflow(half, scale, &out)) return timestamp_path_error(path);
        return std::optional<std::int64_t>(out);
      }
      if (value.as_uint() >= kSigned64Limit) {
        return timestamp_error(
            text::cat("timestamp field value ", value.as_uint(), " does not fit a signed 64-bit integer"), path);
      }
      if (__builtin_mul_overflow(static_cast<std::int64_t>(value.as_uint()), scale, &out)) {
        return timestamp_path_error(path);
      }
      return std::optional<std::int64_t>(out);
    case ValueKind::Float: {
      // Multiplying in double before converting keeps fractional units: 1.5 with unit s becomes
      // 1,500,000,000.
      const double x = static_cast<double>(scale) * value.as_float();
      if (!std::isfinite(x)) {
        return timestamp_error(text::cat("timestamp field value ", value.as_float(), " is not finite after scaling"),
                               path);
      }
      constexpr double kTwo63 = 9223372036854775808.0;
      // 2^63 itself is excluded because the largest int64 is one below it. In range, the cast
      // truncates toward zero, so 2.9 becomes 2.
      if (x < -kTwo63 || x >= kTwo63) return timestamp_path_error(path);
      return std::optional<std::int64_t>(static_cast<std::int64_t>(x));
    }
    default:
      return timestamp_error(
          text::cat("timestamp field value is ", kind_name(value.kind()), ", which is not a numeric value"), path);
  }
}

// `path` is made only when the shift fails: the message-time kinds would
// otherwise build their one-name path for every row.
template <class MakePath>
TimestampResult shift_timestamp(std::optional<std::int64_t> timestamp, std::int64_t offset_ns, MakePath&& path) {
  // An absent timestamp passes through unshifted.
  if (!timestamp) return timestamp;
  std::int64_t out = 0;
  // Overflow of the sum is reported with the path. Example: INT64_MAX shifted by 1 fails.
  if (__builtin_add_overflow(*timestamp, offset_ns, &out)) {
    return timestamp_error(text::cat("the timestamp ", *timestamp, " shifted by the offset ", offset_ns,
                                     " does not fit a signed 64-bit integer"),
                           path());
  }
  return std::optional<std::int64_t>(out);
}

}  // namespace

TimestampHalves timestamp_halves(const decode::schema::MessageSchema& schema, const FieldPath& path) {
  using decode::schema::FieldKind;
  // Walks the schema from the root message along the path, following nested message fields. Any
  // step it cannot follow ends the walk with as_given.
  std::uint64_t message = schema.root_index;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (message >= schema.messages.size()) break;
    const auto& fields = schema.messages[message].fields;
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == path[i]; });
    // An array is a list in the row, which a timestamp path cannot enter.
    if (field == fields.end() || !field->dims.empty()) break;
    // Only the Duration field itself, or its sec or nsec member, uses signed halves. A longer path
    // below it, or another member name, falls back to as_given.
    if (field->field_kind == FieldKind::Duration) {
      const std::size_t rest = path.size() - i - 1;
      if (rest == 0 || (rest == 1 && (path[i + 1] == "sec" || path[i + 1] == "nsec"))) return TimestampHalves::signed32;
      break;
    }
    // Any other non-message field ends the walk with as_given, whether or not the path continues
    // past it.
    if (field->field_kind != FieldKind::Message) break;
    message = field->message_index;
  }
  return TimestampHalves::as_given;
}

CodecResult<std::optional<std::int64_t>> row_timestamp(const TimestampSource& source, std::uint64_t log_time,
                                                       std::uint64_t publish_time, ValueRef row,
                                                       std::int64_t offset_ns, TimestampHalves halves) {
  // Log and publish times come from the message record, not the row. Any kind other than
  // schema_field and message_log_time reads publish_time.
  if (source.kind != TimestampKind::schema_field) {
    const bool log = source.kind == TimestampKind::message_log_time;
    const std::uint64_t value = log ? log_time : publish_time;
    auto name = [&] { return FieldPath{std::string(timestamp_kind_name(source.kind))}; };
    // The times are unsigned 64-bit; those at or above 2^63 are refused before the cast.
    if (value >= kSigned64Limit) {
      return timestamp_error(
          text::cat(timestamp_kind_name(source.kind), " is ", value, ", which does not fit a signed 64-bit integer"),
          name());
    }
    return shift_timestamp(static_cast<std::int64_t>(value), offset_ns, name);
  }

  // An empty path leaves current at the row itself.
  ValueRef current = row;
  for (const std::string& name : source.path) {
    // A missing or null member anywhere along the path gives no timestamp; only descending into a
    // value that is not a struct is an error.
    if (!current.valid() || current.kind() == ValueKind::Null) return std::optional<std::int64_t>();
    if (current.kind() != ValueKind::Struct) {
      return timestamp_error(text::cat("the timestamp path ", text::quote_debug(text::join_dotted(source.path)),
                                       " descends into a value with no members"),
                             source.path);
    }
    current = current.member(name);
  }
  // The last member may be absent. A null final value goes on to field_timestamp, which also gives
  // no timestamp for it.
  if (!current.valid()) return std::optional<std::int64_t>();
  DRAVON_TRY_ASSIGN(std::optional<std::int64_t> timestamp, field_timestamp(current, source, halves));
  return shift_timestamp(timestamp, offset_ns, [&]() -> const FieldPath& { return source.path; });
}

}  // namespace dravon::batch
