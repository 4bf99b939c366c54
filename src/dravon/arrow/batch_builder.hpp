// Value columns of Arrow record batches, filled row by row from materialized
// rows. A row is validated against every column before any column changes,
// so a refused row leaves the builder as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dravon/arrow/c_data.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/decode/projection.hpp"
#include "dravon/decode/schema/model.hpp"
#include "dravon/result.hpp"

namespace dravon::arrow {

struct BatchError {
  enum class Kind : std::uint8_t { Unsupported = 0, FixedDimension = 1, RowDimension = 2, ListOffset = 3, Arrow = 4 };
  Kind kind = Kind::Unsupported;
  std::string detail;          // Unsupported and Arrow: the text inside the message
  decode::NamePath path;       // column path (FixedDimension, RowDimension, ListOffset)
  std::uint64_t count = 0;     // element count
  std::uint64_t declared = 0;  // RowDimension: the declared size

  // "batch materialization is unsupported: {}", "fixed dimension for '{}' is
  // not representable: {} elements", ... with the path joined by ".".
  std::string to_string() const;
  friend bool operator==(const BatchError&, const BatchError&) = default;
};

// The value columns of one batch: a struct-typed ("+s") array of `rows` rows
// whose children are the columns, fully validated against the builder's schema.
struct ValueColumns {
  OwnedArray array;
  std::int64_t rows = 0;
};

class ColumnBuilder;

class BatchBuilder {
 public:
  // `output_tree` may be null (every top-level field).
  static Result<BatchBuilder, BatchError> make(const decode::schema::MessageSchema& schema,
                                               const decode::ProjectionTree* output_tree);

  BatchBuilder(BatchBuilder&&) noexcept;
  BatchBuilder& operator=(BatchBuilder&&) noexcept;
  ~BatchBuilder();

  // The struct-typed schema of the value columns.
  const ArrowSchema& schema() const { return *schema_.get(); }
  std::uint64_t rows() const { return rows_; }

  // Validates the row against every column, then its Arrow byte estimate
  // (saturating). Changes nothing.
  Result<std::uint64_t, BatchError> row_bytes(decode::ValueRef row) const;
  // The part of row_bytes that is nulls standing for values the row does not
  // hold (missing members, fixed-size list padding), for a row row_bytes
  // accepted; saturating.
  std::uint64_t row_fill_bytes(decode::ValueRef row) const;
  // Validates, then appends the row to every column.
  Result<void, BatchError> append_row(decode::ValueRef row);
  // The value columns of the rows appended so far; leaves the builder empty.
  Result<ValueColumns, BatchError> finish();
  // Drops everything appended.
  void reset();

 private:
  BatchBuilder();
  OwnedSchema schema_;
  std::vector<std::unique_ptr<ColumnBuilder>> builders_;
  std::uint64_t rows_ = 0;
  bool distinct_names_ = true;  // the column names differ from one another
  // The seal of the row row_bytes last checked, while the columns are as
  // they were then; 0 for none.
  mutable std::uint64_t checked_row_ = 0;
};

}  // namespace dravon::arrow
