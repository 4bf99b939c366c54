/*
 * Builds Arrow arrays with nanoarrow: a UInt64 array that adopts a vector's storage, a nullable
 * Int64 array copied into a fresh buffer, and a struct array whose children are given columns.
 * Each result is finished with full validation, and a refusal comes back as the library's message
 * text. Out-of-memory surfaces as std::bad_alloc through library_call. make_record_batch also
 * checks the finished array against the schema through an array view.
 */
#include "dravon/arrow/record_batch.hpp"

#include <cstring>

#include "dravon/arrow/library_call.hpp"
#include "dravon/text.hpp"

namespace dravon::arrow {
namespace {

// An ArrowBuffer over a non-empty vector's storage, which it takes without a
// copy: its deallocator destroys the vector.
template <class T>
void take_vector(ArrowBuffer* buffer, std::vector<T>&& values) {
  // The vector moves to the heap so the buffer's deallocator can own it; the lambda reaches it
  // through private_data and ignores the data pointer it is handed.
  auto* owner = new std::vector<T>(std::move(values));
  ArrowBufferInit(buffer);
  library_call(ArrowBufferSetAllocator(
      buffer, ArrowBufferDeallocator(
                  [](ArrowBufferAllocator* allocator, std::uint8_t*, std::int64_t) {
                    delete static_cast<std::vector<T>*>(allocator->private_data);
                  },
                  owner)));
  // Sizes are in bytes: three values in a vector with capacity four give size 24 and capacity 32.
  buffer->data = reinterpret_cast<std::uint8_t*>(owner->data());
  buffer->size_bytes = static_cast<std::int64_t>(owner->size() * sizeof(T));
  buffer->capacity_bytes = static_cast<std::int64_t>(owner->capacity() * sizeof(T));
}

Result<void, std::string> finish(ArrowArray* array, ArrowValidationLevel level) {
  ArrowError error;
  // Cleared first so the message is a terminated string even when the call writes none.
  error.message[0] = '\0';
  if (ArrowArrayFinishBuilding(array, level, &error) != NANOARROW_OK) return fail(std::string(error.message));
  return {};
}

}  // namespace

Result<OwnedArray, std::string> make_uint64_array(std::vector<std::uint64_t>&& values) {
  OwnedArray out;
  library_call(ArrowArrayInitFromType(out.get(), NANOARROW_TYPE_UINT64));
  const auto length = static_cast<std::int64_t>(values.size());
  // An empty vector gets no buffer, since take_vector needs a non-empty one; buffer 1 is the
  // values buffer.
  if (length != 0) {
    ArrowBuffer buffer;
    take_vector(&buffer, std::move(values));
    library_call(ArrowArraySetBuffer(out.get(), 1, &buffer));
  }
  out->length = length;
  out->null_count = 0;
  DRAVON_TRY(finish(out.get(), NANOARROW_VALIDATION_LEVEL_FULL));
  return out;
}

Result<OwnedArray, std::string> make_nullable_int64_array(const std::vector<std::optional<std::int64_t>>& values) {
  OwnedArray out;
  library_call(ArrowArrayInitFromType(out.get(), NANOARROW_TYPE_INT64));
  const auto length = static_cast<std::int64_t>(values.size());
  ArrowBuffer data;
  ArrowBufferInit(&data);
  // One 8-byte slot per value; an absent value stores 0, so no slot is left unwritten.
  library_call(ArrowBufferResize(&data, length * 8, false));
  auto* slots = reinterpret_cast<std::int64_t*>(data.data);
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < length; ++i) {
    slots[i] = values[i].value_or(0);
    nulls += values[i].has_value() ? 0 : 1;
  }
  library_call(ArrowArraySetBuffer(out.get(), 1, &data));
  // With no nulls the validity buffer stays absent and null_count 0 marks every value valid; {5,
  // none, 7} gives slots 5, 0, 7, bits 1, 0, 1 and null_count 1.
  if (nulls != 0) {
    ArrowBitmap validity;
    ArrowBitmapInit(&validity);
    // Reserving all bits first keeps ArrowBitmapAppendUnsafe, which does not grow the bitmap,
    // within its room.
    library_call(ArrowBitmapReserve(&validity, length));
    for (std::int64_t i = 0; i < length; ++i) ArrowBitmapAppendUnsafe(&validity, values[i].has_value() ? 1 : 0, 1);
    ArrowArraySetValidityBitmap(out.get(), &validity);
  }
  out->length = length;
  out->null_count = nulls;
  DRAVON_TRY(finish(out.get(), NANOARROW_VALIDATION_LEVEL_FULL));
  return out;
}

Result<OwnedArray, std::string> make_record_batch(const ArrowSchema& schema, std::vector<OwnedArray>&& columns,
                                                  std::int64_t rows) {
  // These checks run before any column is moved, so a failure leaves the columns in the caller's
  // vector.
  if (schema.n_children != static_cast<std::int64_t>(columns.size()))
    return fail(text::cat("the schema has ", schema.n_children, " fields but ", columns.size(),
                          " columns were given"));
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!columns[i].valid() || columns[i]->length != rows)
      return fail(text::cat("column ", i, " has ", columns[i].valid() ? columns[i]->length : 0,
                            " rows, the batch ", rows));
  OwnedArray out;
  library_call(ArrowArrayInitFromType(out.get(), NANOARROW_TYPE_STRUCT));
  library_call(ArrowArrayAllocateChildren(out.get(), static_cast<std::int64_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].move_to(out->children[i]);
  out->length = rows;
  out->null_count = 0;
  // Full validation checks buffers and lengths but not the schema's field types, hence the view
  // below.
  DRAVON_TRY(finish(out.get(), NANOARROW_VALIDATION_LEVEL_FULL));

  // The columns must also have the types the schema declares.
  ArrowError error;
  error.message[0] = '\0';
  ArrowArrayView view;
  if (ArrowArrayViewInitFromSchema(&view, &schema, &error) != NANOARROW_OK) return fail(std::string(error.message));
  int code = ArrowArrayViewSetArray(&view, out.get(), &error);
  if (code == NANOARROW_OK) code = ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_DEFAULT, &error);
  // The view is released on every path; the message lives in `error`, apart from the view.
  ArrowArrayViewReset(&view);
  if (code != NANOARROW_OK) return fail(std::string(error.message));
  return out;
}

}  // namespace dravon::arrow
