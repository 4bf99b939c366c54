// The timestamp of one decoded row: the message's log or publish time, or a
// field of the row, shifted by the cursor's offset. A value that cannot be
// told in signed 64-bit nanoseconds is an error; an absent or null field is a
// row without a timestamp.
#pragma once

#include <cstdint>
#include <optional>

#include "dravon/batch/config.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// `row` is the decoded row's root Struct; it is only read.
CodecResult<std::optional<std::int64_t>> row_timestamp(const TimestampSource& source, std::uint64_t log_time,
                                                       std::uint64_t publish_time, decode::ValueRef row,
                                                       std::int64_t offset_ns);

}  // namespace dravon::batch
