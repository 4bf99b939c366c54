/*
 * Builds the value columns of one Arrow batch at a time from materialized rows. make maps the
 * message schema to a struct-typed Arrow schema and makes one ColumnBuilder per top-level field; a
 * MemberMatcher pairs each row's members with the columns by name. row_bytes checks and measures a
 * row without changing anything and remembers the row's seal. append_row skips the check for that
 * same row; for any other row it first checks every column that can refuse, before any column
 * takes a value. finish hands the columns' buffers to a single struct array and leaves the builder
 * ready for the next batch.
 */
#include "dravon/arrow/batch_builder.hpp"

#include <string_view>
#include <unordered_map>

#include "dravon/arrow/column_builder.hpp"
#include "dravon/arrow/schema_mapping.hpp"
#include "dravon/text.hpp"

namespace dravon::arrow {

namespace {

// Errors reported by nanoarrow itself, carrying its message text.
BatchError arrow_error(std::string text) {
  BatchError e;
  e.kind = BatchError::Kind::Arrow;
  e.detail = std::move(text);
  return e;
}

}  // namespace

std::string BatchError::to_string() const {
  switch (kind) {
    case Kind::Unsupported: return "batch materialization is unsupported: " + detail;
    case Kind::FixedDimension:
      return text::cat("fixed dimension for '", text::join_dotted(path), "' is not representable: ", count, " elements");
    case Kind::RowDimension:
      return text::cat("row for '", text::join_dotted(path), "' has ", count, " elements, fixed dimension declares ", declared);
    case Kind::ListOffset: return text::cat("list offset for '", text::join_dotted(path), "' overflows: ", count, " elements");
    case Kind::Arrow: return "arrow builder error: " + detail;
  }
  // Reached only when kind holds a value not named in the enum.
  return detail;
}

BatchBuilder::BatchBuilder() = default;
BatchBuilder::BatchBuilder(BatchBuilder&&) noexcept = default;
BatchBuilder& BatchBuilder::operator=(BatchBuilder&&) noexcept = default;
BatchBuilder::~BatchBuilder() = default;

Result<BatchBuilder, BatchError> BatchBuilder::make(const decode::schema::MessageSchema& schema,
                                                    const decode::ProjectionTree* output_tree) {
  // A null tree maps every top-level field, otherwise only the selected paths; a mapping failure
  // becomes an Unsupported error carrying the mapper's text.
  auto mapped = arrow_schema_with_projection(schema, output_tree == nullptr ? nullptr : &output_tree->selected_paths);
  if (!mapped.ok()) {
    BatchError e;
    e.kind = BatchError::Kind::Unsupported;
    e.detail = mapped.take_error();
    return fail(std::move(e));
  }
  // Top-level fields by name, the first of each name, for the duration marks.
  std::unordered_map<std::string_view, const decode::schema::FieldDef*> root_fields;
  // A root index past the message list leaves the map empty, so no column gets duration marks;
  // emplace keeps the first field of a repeated name.
  if (schema.root_index < schema.messages.size())
    for (const auto& f : schema.messages[schema.root_index].fields) root_fields.emplace(f.name, &f);
  BatchBuilder out;
  out.schema_ = std::move(mapped).value();
  // The columns refer to the schema's fields, which stay in place when the
  // builder moves.
  for (std::int64_t i = 0; i < out.schema_->n_children; ++i) {
    const ArrowSchema& field = *out.schema_->children[i];
    // Any repeated column name turns off in-order member matching for every row; the quadratic
    // scan is paid once, at make.
    for (std::int64_t j = 0; j < i; ++j)
      if (std::string_view(out.schema_->children[j]->name) == field.name) out.distinct_names_ = false;
    DRAVON_TRY_ASSIGN(std::unique_ptr<ColumnBuilder> column,
                      ColumnBuilder::make(field, decode::NamePath{std::string(field.name)}));
    // A column named like a root field learns which of its integer children hold halves of
    // durations.
    if (auto found = root_fields.find(field.name); found != root_fields.end())
      column->mark_durations(schema, *found->second);
    out.builders_.push_back(std::move(column));
  }
  return out;
}

Result<std::uint64_t, BatchError> BatchBuilder::row_bytes(decode::ValueRef row) const {
  // Cleared first, so a row refused below leaves no seal behind for append_row to trust.
  checked_row_ = 0;
  const std::uint64_t pass = ColumnBuilder::new_pass();
  MemberMatcher members(row, distinct_names_);
  std::uint64_t total = 0;
  for (const auto& column : builders_) {
    const decode::ValueRef member = members.next(column->name_);
    // A column whose estimate is fixed adds its missing-value size without visiting the member;
    // the matcher still steps past it.
    std::uint64_t bytes = column->none_bytes_;
    if (column->varies_) {
      DRAVON_TRY_ASSIGN(bytes, column->check<true>(member, pass));
    }
    // The total saturates at the largest u64 instead of wrapping.
    if (__builtin_add_overflow(total, bytes, &total)) total = ~std::uint64_t{0};
  }
  // Checking a row depends only on the row and on what the columns hold;
  // until either changes, append_row need not check this row again.
  checked_row_ = row.sealed_row();
  return total;
}

std::uint64_t BatchBuilder::row_fill_bytes(decode::ValueRef row) const {
  MemberMatcher members(row, distinct_names_);
  std::uint64_t total = 0;
  for (const auto& column : builders_) {
    const std::uint64_t bytes = column->fill_bytes(members.next(column->name_));
    if (__builtin_add_overflow(total, bytes, &total)) total = ~std::uint64_t{0};
  }
  return total;
}

Result<void, BatchError> BatchBuilder::append_row(decode::ValueRef row) {
  // A seal of 0 never counts as checked. The seal is cleared before appending because appending
  // grows list columns, which changes what the offset checks accept.
  const bool checked = checked_row_ != 0 && checked_row_ == row.sealed_row();
  checked_row_ = 0;
  if (!checked) {
    const std::uint64_t pass = ColumnBuilder::new_pass();
    MemberMatcher members(row, distinct_names_);
    for (const auto& column : builders_) {
      // Every column takes its member, so that the next ones are found in order.
      const decode::ValueRef member = members.next(column->name_);
      // Only columns holding a list anywhere are checked; a refusal returns here, before the
      // second pass, so no column has taken a value.
      if (column->can_refuse_) DRAVON_TRY(column->check<false>(member, pass));
    }
  }
  // A fresh matcher, because the first one's cursor has already moved past the members.
  MemberMatcher members(row, distinct_names_);
  for (const auto& column : builders_) column->append(members.next(column->name_));
  ++rows_;
  return {};
}

Result<ValueColumns, BatchError> BatchBuilder::finish() {
  // Rows and the seal are cleared before anything can fail, so even a failing finish begins a new
  // batch.
  checked_row_ = 0;
  const auto rows = static_cast<std::int64_t>(rows_);
  rows_ = 0;
  OwnedArray out;
  ArrowError error;
  error.message[0] = '\0';
  if (ArrowArrayInitFromSchema(out.get(), schema_.get(), &error) != NANOARROW_OK) {
    // On an init failure, the rows appended so far are dropped.
    reset();
    return fail(arrow_error(error.message));
  }
  // Each column moves its buffers into the child array at its own index, which matches builders_'
  // order, and then starts over.
  for (std::size_t i = 0; i < builders_.size(); ++i) builders_[i]->finish_into(out->children[i]);
  out->length = rows;
  out->null_count = 0;
  // Full validation checks the offsets, lengths and buffer sizes of every child before the array
  // is returned.
  if (ArrowArrayFinishBuilding(out.get(), NANOARROW_VALIDATION_LEVEL_FULL, &error) != NANOARROW_OK)
    return fail(arrow_error(error.message));
  return ValueColumns{std::move(out), rows};
}

void BatchBuilder::reset() {
  checked_row_ = 0;
  for (const auto& column : builders_) column->reset();
  rows_ = 0;
}

}  // namespace dravon::arrow
