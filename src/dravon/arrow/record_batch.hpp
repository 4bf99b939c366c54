// Assembly of published record batches from columns: the cursor's row-number
// and timestamp columns in front of the builder's value columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravon/arrow/c_data.hpp"
#include "dravon/result.hpp"

namespace dravon::arrow {

// A non-null UInt64 array that takes the values' buffer without a copy.
Result<OwnedArray, std::string> make_uint64_array(std::vector<std::uint64_t>&& values);
// An Int64 array, null where a value is absent.
Result<OwnedArray, std::string> make_nullable_int64_array(const std::vector<std::optional<std::int64_t>>& values);

// A struct-typed ("+s") array of `rows` rows whose children are `columns`
// (moved in), checked with full validation against `schema` (a struct-typed
// schema with as many children). Failures carry the library's text.
Result<OwnedArray, std::string> make_record_batch(const ArrowSchema& schema, std::vector<OwnedArray>&& columns,
                                                  std::int64_t rows);

}  // namespace dravon::arrow
