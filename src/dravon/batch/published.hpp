// What a cursor publishes: the Arrow schema of its batches (and the channel
// schema), and each batch. Published values belong to whoever holds them;
// their release callbacks touch nothing but their own memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "dravon/arrow/c_data.hpp"
#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// A struct-typed ("+s") schema: the row-number and timestamp fields with
// their metadata, then the value columns (or, for the channel schema, every
// top-level field of the message).
struct PublishedSchema {
  arrow::OwnedSchema schema;
  // Set when a column nests deeper than pyarrow imports: what handing the
  // schema over raises instead. The set-up refuses such value columns, so
  // only a channel schema, whose projection kept the columns shallow, has it.
  std::optional<CodecError> too_deep;
};

// A struct-typed ("+s") array whose children are the batch's columns, fully
// validated against `schema`. The receiver may move `array` out (it is handed
// over exactly once).
struct PublishedBatch {
  arrow::OwnedArray array;
  std::int64_t rows = 0;
  std::shared_ptr<const PublishedSchema> schema;
};

}  // namespace dravon::batch
