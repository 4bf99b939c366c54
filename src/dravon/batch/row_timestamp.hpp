// The timestamp of one decoded row: the message's log or publish time, or a
// field of the row, shifted by the cursor's offset. A value that cannot be
// told in signed 64-bit nanoseconds is an error; an absent or null field is a
// row without a timestamp.
#pragma once

#include <cstdint>
#include <optional>

#include "dravon/batch/config.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// How the numbers of a timestamp field are read. The decoders deliver both
// halves of a duration as the unsigned 32-bit patterns of signed numbers.
enum class TimestampHalves : std::uint8_t {
  as_given = 0,
  signed32 = 1,  // a duration, or one of its halves: an unsigned value below 2^32 is an int32
};

// signed32 when `path` leads through the schema's messages to a duration
// field, or to its "sec" or "nsec"; as_given otherwise.
TimestampHalves timestamp_halves(const decode::schema::MessageSchema& schema, const FieldPath& path);

// `row` is the decoded row's root Struct; it is only read. `halves` tells
// how a schema_field timestamp reads its numbers.
CodecResult<std::optional<std::int64_t>> row_timestamp(const TimestampSource& source, std::uint64_t log_time,
                                                       std::uint64_t publish_time, decode::ValueRef row,
                                                       std::int64_t offset_ns,
                                                       TimestampHalves halves = TimestampHalves::as_given);

}  // namespace dravon::batch
