/*
 * Fills one Arrow array per column, recursing into structs and lists, from materialized values,
 * and estimates the Arrow bytes a value will add. check walks a value the way append will. With a
 * nonzero pass number it refuses list values whose 32-bit offsets would overflow, and values
 * longer than a fixed-size list's dimension; with kMeasure it also sums an estimate. Appending
 * never fails: values of the wrong kind become nulls, and a validity bitmap is made only at the
 * first null. finish_into hands the buffers to an array through a BufferRecycler, which keeps the
 * buffers a released batch gives back, from any thread, for the column's next batch.
 */
#include "dravon/arrow/column_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "dravon/arrow/library_call.hpp"
#include "dravon/text.hpp"

namespace dravon::arrow {

using decode::NumericKind;
using decode::ValueKind;
using decode::ValueRef;

namespace {

// List offsets are int32, so no list column may hold more elements than this in one batch.
constexpr std::uint64_t OFFSET_MAX = std::numeric_limits<std::int32_t>::max();
// Estimates saturate here instead of wrapping, so an overflowing estimate still compares above
// every smaller bound.
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? SATURATED : out;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? SATURATED : out;
}


using Kind = ColumnBuilder::Kind;

// Non-numeric kinds fall to f64; the callers check is_numeric first, as takes_numeric_array and
// fill_bytes do.
NumericKind numeric_kind_of(Kind kind) {
  switch (kind) {
    case Kind::Int8: return NumericKind::i8;
    case Kind::Int16: return NumericKind::i16;
    case Kind::Int32: return NumericKind::i32;
    case Kind::Int64: return NumericKind::i64;
    case Kind::UInt8: return NumericKind::u8;
    case Kind::UInt16: return NumericKind::u16;
    case Kind::UInt32: return NumericKind::u32;
    case Kind::UInt64: return NumericKind::u64;
    case Kind::Float32: return NumericKind::f32;
    default: return NumericKind::f64;
  }
}

// Bytes per value of a fixed-width column; 0 for booleans, texts, structs and lists.
std::uint8_t width_of(Kind kind) {
  switch (kind) {
    case Kind::Int8:
    case Kind::UInt8: return 1;
    case Kind::Int16:
    case Kind::UInt16: return 2;
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::Float32: return 4;
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Float64: return 8;
    default: return 0;
  }
}

// Elements of a List, NumericArray or Bytes value; 0 for anything else.
std::uint64_t element_count(ValueRef value) {
  if (!value.valid()) return 0;
  switch (value.kind()) {
    case ValueKind::List: return value.size();
    case ValueKind::NumericArray: return value.numeric_len();
    case ValueKind::Bytes: return value.as_bytes().size();
    default: return 0;
  }
}

// declared is filled only for RowDimension refusals.
BatchError error_of(BatchError::Kind kind, const decode::NamePath& path, std::uint64_t count,
                    std::uint64_t declared = 0) {
  BatchError e;
  e.kind = kind;
  e.path = path;
  e.count = count;
  e.declared = declared;
  return e;
}

}  // namespace


// --- LazyValidity ---

void LazyValidity::append_bits(std::int64_t n) { library_call(ArrowBitmapAppend(&bits_, 1, n)); }

// The bitmap is made only at the first null: the length_ values appended before it are set valid
// first, then n cleared bits follow. Example: 5 valid values then 2 nulls give bits 1,1,1,1,1,0,0,
// with at least 1024 bits reserved.
void LazyValidity::append_null(std::int64_t n) {
  if (bits_.buffer.data == nullptr) {
    library_call(ArrowBitmapReserve(&bits_, std::max<std::int64_t>(1024, length_ + n)));
    ArrowBitmapAppendUnsafe(&bits_, 1, length_);
  }
  library_call(ArrowBitmapAppend(&bits_, 0, n));
  length_ += n;
  nulls_ += n;
}

// With no nulls no validity buffer is set, which Arrow allows; the bitmap is cleared either way.
void LazyValidity::finish_into(ArrowArray* array) {
  array->length = length_;
  if (nulls_ != 0) ArrowArraySetValidityBitmap(array, &bits_);
  array->null_count = nulls_;
  clear();
}

void LazyValidity::clear() {
  ArrowBitmapReset(&bits_);
  length_ = 0;
  nulls_ = 0;
}

// --- BufferRecycler ---

void BufferRecycler::hand_over(const std::shared_ptr<BufferRecycler>& self, ArrowArray* array, std::int64_t i,
                               ArrowBuffer* buffer) {
  // A buffer with data gets a deallocator that returns its memory to this recycler instead of
  // freeing it. The heap copy of the shared pointer keeps the recycler alive until the last
  // handed-over buffer is released, even after the column is gone.
  if (buffer->data != nullptr) {
    ArrowBuffer out;
    ArrowBufferInit(&out);
    library_call(ArrowBufferSetAllocator(
        &out, ArrowBufferDeallocator(&BufferRecycler::give_back, new std::shared_ptr<BufferRecycler>(self))));
    out.data = buffer->data;
    out.size_bytes = buffer->size_bytes;
    out.capacity_bytes = buffer->capacity_bytes;
    // The column's buffer is emptied so that it no longer refers to memory the array now owns.
    ArrowBufferInit(buffer);
    library_call(ArrowArraySetBuffer(array, i, &out));
    return;
  }
  // An empty buffer is set as it is; there is nothing to recycle.
  library_call(ArrowArraySetBuffer(array, i, buffer));
}

// Runs when a consumer releases a batch, possibly on another thread. The buffer goes into the
// first slot claimed from Empty. With no such slot, or once the recycler is closed, it is freed.
void BufferRecycler::give_back(ArrowBufferAllocator* allocator, std::uint8_t* data, std::int64_t capacity) {
  auto* self = static_cast<std::shared_ptr<BufferRecycler>*>(allocator->private_data);
  BufferRecycler& r = **self;
  if (data != nullptr && r.open_) {
    for (Slot& slot : r.slots_) {
      if (!slot.claim(Empty)) continue;
      slot.data = data;
      slot.capacity = capacity;
      slot.state = Full;
      data = nullptr;
      // A close that ran since open_ was read may have passed this slot by:
      // then the buffer is freed here. (Both sides use sequentially
      // consistent operations, so at least one of them sees the other.)
      if (!r.open_ && slot.claim(Full)) data = slot.data;
      break;
    }
  }
  std::free(data);
  // Drops this buffer's reference to the recycler, which may be the last one and destroy it.
  delete self;
}

// Picks the largest kept buffer. Each Full slot is claimed in turn, and the smaller of the current
// pick and the new slot goes back to Full. Example: capacities 100, 300, 200 give 300 and keep the
// other two. With no kept buffer the result is an empty ArrowBuffer.
ArrowBuffer BufferRecycler::take() {
  ArrowBuffer out;
  ArrowBufferInit(&out);
  Slot* largest = nullptr;
  for (Slot& slot : slots_) {
    if (!slot.claim(Full)) continue;
    if (largest != nullptr && largest->capacity >= slot.capacity) {
      slot.state = Full;
      continue;
    }
    if (largest != nullptr) largest->state = Full;
    largest = &slot;
  }
  if (largest == nullptr) return out;
  out.data = largest->data;
  out.capacity_bytes = largest->capacity;
  // The slot is Empty again for the next buffer given back; size_bytes stays 0 from
  // ArrowBufferInit, so the caller gets an empty buffer with its capacity.
  largest->state = Empty;
  return out;
}

void BufferRecycler::close() {
  // open_ is cleared before the slots are swept, so a give_back that stores a buffer after the
  // sweep sees the close and frees the buffer itself.
  open_ = false;
  for (Slot& slot : slots_)
    if (slot.claim(Full)) std::free(slot.data);
}

// --- MemberMatcher ---

ValueRef MemberMatcher::search(std::string_view name) {
  // A missing value has no members, so every column gets a missing member.
  if (!value_.valid()) return {};
  // Once out of order, each name is looked up by the value's own lookup by name.
  if (!in_order_) return value_.member(name);
  // Every member before the cursor went to an earlier name, so the first
  // member of this name, if any, lies after it.
  for (auto it = cursor_; it != end_; ++it) {
    const ValueRef member = *it;
    if (!same_name(member.name(), name)) continue;
    // Members passed over may carry later names: search from the start from now on.
    in_order_ = false;
    cursor_ = ++it;
    return member;
  }
  return {};
}

// --- ColumnBuilder ---

ColumnBuilder::ColumnBuilder(const ArrowSchema& field, decode::NamePath path, Kind kind)
    : kind_(kind),
      width_(width_of(kind)),
      field_(&field),
      name_(field.name == nullptr ? std::string_view() : std::string_view(field.name)),
      path_(std::move(path)),
      recycler_(std::make_shared<BufferRecycler>()) {
  // int_max_ is the largest positive value: 127 for Int8 (7 bits), 255 for UInt8, 2^63-1 for
  // Int64. UInt64 takes SATURATED directly, because shifting by 64 bits is undefined; signed_
  // holds for the kinds up to Int64 in Kind's order.
  if (is_integer()) {
    signed_ = kind <= Kind::Int64;
    const unsigned bits = 8u * width_ - (signed_ ? 1u : 0u);
    int_max_ = bits == 64 ? SATURATED : (std::uint64_t{1} << bits) - 1;
  }
  ArrowBufferInit(&values_);
  ArrowBufferInit(&offsets_);
}

// Closing the recycler makes any buffer still held by a released batch be freed when it comes
// back, not kept.
ColumnBuilder::~ColumnBuilder() {
  ArrowBufferReset(&values_);
  ArrowBufferReset(&offsets_);
  recycler_->close();
}

Result<std::unique_ptr<ColumnBuilder>, BatchError> ColumnBuilder::make(const ArrowSchema& field,
                                                                       decode::NamePath path) {
  ArrowSchemaView view;
  ArrowError error;
  error.message[0] = '\0';
  const auto unsupported = [&](std::string_view type_name) {
    BatchError e;
    e.kind = BatchError::Kind::Unsupported;
    e.detail = text::cat("column '", text::join_dotted(path), "' maps to the Arrow type ", type_name);
    return e;
  };
  // A field nanoarrow cannot parse is Unsupported, unless its format declares a negative
  // fixed-size list dimension.
  if (ArrowSchemaViewInit(&view, &field, &error) != NANOARROW_OK) {
    // A fixed-size list of a negative size is a dimension no row can fill.
    if (field.format != nullptr && std::strncmp(field.format, "+w:-", 4) == 0)
      return fail(error_of(BatchError::Kind::FixedDimension, path, SATURATED));
    return fail(unsupported(field.format == nullptr ? "(none)" : field.format));
  }
  Kind kind;
  switch (view.type) {
    case NANOARROW_TYPE_BOOL: kind = Kind::Boolean; break;
    case NANOARROW_TYPE_INT8: kind = Kind::Int8; break;
    case NANOARROW_TYPE_INT16: kind = Kind::Int16; break;
    case NANOARROW_TYPE_INT32: kind = Kind::Int32; break;
    case NANOARROW_TYPE_INT64: kind = Kind::Int64; break;
    case NANOARROW_TYPE_UINT8: kind = Kind::UInt8; break;
    case NANOARROW_TYPE_UINT16: kind = Kind::UInt16; break;
    case NANOARROW_TYPE_UINT32: kind = Kind::UInt32; break;
    case NANOARROW_TYPE_UINT64: kind = Kind::UInt64; break;
    case NANOARROW_TYPE_FLOAT: kind = Kind::Float32; break;
    case NANOARROW_TYPE_DOUBLE: kind = Kind::Float64; break;
    case NANOARROW_TYPE_STRING: kind = Kind::Utf8; break;
    case NANOARROW_TYPE_BINARY: kind = Kind::Binary; break;
    case NANOARROW_TYPE_STRUCT: kind = Kind::Struct; break;
    case NANOARROW_TYPE_LIST: kind = Kind::List; break;
    case NANOARROW_TYPE_FIXED_SIZE_LIST:
      // A negative size reports as FixedDimension with a saturated count, the same as the
      // unparsable case above.
      if (view.fixed_size < 0) return fail(error_of(BatchError::Kind::FixedDimension, path, SATURATED));
      kind = Kind::FixedSizeList;
      break;
    default: return fail(unsupported(ArrowTypeString(view.type)));
  }

  std::unique_ptr<ColumnBuilder> out(new ColumnBuilder(field, path, kind));
  switch (kind) {
    case Kind::Struct: {
      // Children are named columns matched to struct members; a single repeated name turns off
      // in-order matching for this struct.
      std::set<std::string_view> names;
      for (std::int64_t i = 0; i < field.n_children; ++i) {
        const ArrowSchema& child = *field.children[i];
        const std::string_view name = child.name == nullptr ? std::string_view() : std::string_view(child.name);
        out->distinct_names_ = out->distinct_names_ && names.insert(name).second;
        decode::NamePath child_path = path;
        child_path.emplace_back(name);
        DRAVON_TRY_ASSIGN(std::unique_ptr<ColumnBuilder> c, make(child, std::move(child_path)));
        out->children_.push_back(std::move(c));
      }
      break;
    }
    case Kind::List:
    case Kind::FixedSizeList: {
      // The element column shares the list's path, so refusals inside elements name the list's
      // field.
      DRAVON_TRY_ASSIGN(std::unique_ptr<ColumnBuilder> c, make(*field.children[0], path));
      out->children_.push_back(std::move(c));
      // For a fixed-size list, size_ is its declared dimension.
      out->size_ = view.fixed_size;
      break;
    }
    default: break;
  }
  // The estimate of a missing value, which every row may need many times.
  switch (kind) {
    // none_bytes_ is one validity byte plus what a null adds to the value buffers: a byte for a
    // boolean bit, a 4-byte offset for texts and lists, width bytes for numbers. Examples: Int32
    // gives 5, a struct of two Float64 gives 1 + 9 + 9 = 19, and a fixed-size list of 3 Float64
    // gives 1 + 27 = 28.
    case Kind::Boolean: out->none_bytes_ = 2; break;
    case Kind::Utf8:
    case Kind::Binary:
    case Kind::List: out->none_bytes_ = 5; break;
    case Kind::Struct:
      out->none_bytes_ = 1;
      for (const auto& c : out->children_) out->none_bytes_ = sat_add(out->none_bytes_, c->none_bytes_);
      break;
    case Kind::FixedSizeList:
      out->none_bytes_ = sat_add(1, sat_mul(static_cast<std::uint64_t>(out->size_), out->children_[0]->none_bytes_));
      break;
    default: out->none_bytes_ = 1u + out->width_; break;
  }
  // can_refuse_ marks a column that holds a list anywhere, and varies_ one whose estimate depends
  // on the value. can_fill_ follows only the column's own kind, because fill_bytes recurses by
  // itself.
  out->can_refuse_ = kind == Kind::List || kind == Kind::FixedSizeList;
  out->varies_ = out->can_refuse_ || kind == Kind::Utf8 || kind == Kind::Binary;
  out->can_fill_ = out->can_refuse_ || kind == Kind::Struct;
  for (const auto& c : out->children_) {
    out->can_refuse_ = out->can_refuse_ || c->can_refuse_;
    out->varies_ = out->varies_ || c->varies_;
  }
  // Takes the first buffers and writes the leading zero offset.
  out->start();
  return out;
}

// --- validation and estimate ---

// Validations of different rows never share a number.
std::uint64_t ColumnBuilder::new_pass() {
  // The count starts at 1, because pass 0 means measuring without the offset and dimension checks.
  // Relaxed ordering is enough, since only distinctness matters.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Result<void, BatchError> ColumnBuilder::validate(ValueRef value) const {
  // A column with no list anywhere accepts every value.
  if (!can_refuse_) return {};
  DRAVON_TRY(check<false>(value, new_pass()));
  return {};
}

Result<std::uint64_t, BatchError> ColumnBuilder::validate_and_measure(ValueRef value) const {
  return check<true>(value, new_pass());
}

std::uint64_t ColumnBuilder::value_bytes(ValueRef value) const {
  // Pass 0 measures without checking, so it cannot fail.
  return *check<true>(value, 0);
}

std::uint64_t ColumnBuilder::fill_bytes(ValueRef value) const {
  // A missing value is all fill: the nulls it stands for.
  if (!value.valid()) return none_bytes_;
  // A present scalar or text is the value itself and holds no fill.
  if (!can_fill_) return 0;
  const ValueKind vk = value.kind();
  switch (kind_) {
    case Kind::Struct: {
      // A non-struct value is appended as a null struct, whose children all take nulls.
      if (vk != ValueKind::Struct) return null_fill_bytes();
      std::uint64_t total = 0;
      MemberMatcher members(value, distinct_names_);
      for (const auto& child : children_) total = sat_add(total, child->fill_bytes(members.next(child->name_)));
      return total;
    }
    case Kind::List: {
      const ColumnBuilder& element = *children_[0];
      // A typed array the element column cannot take becomes one null per element, as in
      // append_elements.
      if (vk == ValueKind::NumericArray && !element.takes_numeric_array(value))
        return sat_mul(value.numeric_len(), element.null_fill_bytes());
      // Only list values whose elements can hold fill add anything.
      if (vk != ValueKind::List || !element.can_fill_) return 0;
      std::uint64_t total = 0;
      for (ValueRef e : value) total = sat_add(total, element.fill_bytes(e));
      return total;
    }
    case Kind::FixedSizeList: {
      const ColumnBuilder& element = *children_[0];
      const auto size = static_cast<std::uint64_t>(size_);
      // The elements the value itself gives; every other one is a null.
      std::uint64_t given = 0, total = 0;
      if (vk == ValueKind::List) {
        given = value.size();
        if (element.can_fill_)
          for (ValueRef e : value) total = sat_add(total, element.fill_bytes(e));
      } else if ((vk == ValueKind::NumericArray && element.is_numeric() &&
                  value.numeric_kind() == numeric_kind_of(element.kind_)) ||
                 (vk == ValueKind::Bytes && element.kind_ == Kind::UInt8)) {
        given = element_count(value);
      }
      // Example: size 4 given a list of 3 Float64 elements adds 1 × 9 = 9. A value given in no
      // accepted form counts all 4 elements as padding.
      return sat_add(total, sat_mul(given < size ? size - given : 0, element.none_bytes_));
    }
    default: return 0;
  }
}

std::uint64_t ColumnBuilder::null_fill_bytes() const {
  switch (kind_) {
    // A null struct holds a null in every child, for values it does not hold.
    case Kind::Struct: return none_bytes_ - 1;
    // A null fixed-size list holds its declared number of null elements.
    case Kind::FixedSizeList: return sat_mul(static_cast<std::uint64_t>(size_), children_[0]->none_bytes_);
    default: return 0;
  }
}

void ColumnBuilder::mark_durations(const decode::schema::MessageSchema& schema,
                                   const decode::schema::FieldDef& field) {
  using decode::schema::FieldKind;
  ColumnBuilder* at = this;
  // Descends one list level per declared dimension of the field, down to the element column; any
  // other kind on the way ends the marking.
  for (std::size_t i = 0; i < field.dims.size(); ++i) {
    if (at->kind_ != Kind::List && at->kind_ != Kind::FixedSizeList) return;
    at = at->children_[0].get();
  }
  // Marks apply only to structs.
  if (at->kind_ != Kind::Struct) return;
  if (field.field_kind == FieldKind::Duration) {
    // Both Int32 halves of a duration accept unsigned values up to the u32 maximum (see holds).
    for (const auto& half : at->children_) half->duration_half_ = half->kind_ == Kind::Int32;
    return;
  }
  // Other field kinds, or a message index out of range, mark nothing.
  if (field.field_kind != FieldKind::Message || field.message_index >= schema.messages.size()) return;
  // The struct's members follow the message's declaration order, some left out.
  const auto& fields = schema.messages[field.message_index].fields;
  std::size_t next = 0;
  for (const auto& child : at->children_) {
    // Searches forward from the last match. A child with no field of its name from there on is
    // skipped and leaves next unchanged.
    std::size_t i = next;
    while (i < fields.size() && fields[i].name != child->name_) ++i;
    if (i == fields.size()) continue;
    child->mark_durations(schema, fields[i]);
    next = i + 1;
  }
}

template <bool kMeasure>
Result<std::uint64_t, BatchError> ColumnBuilder::check(ValueRef value, std::uint64_t pass) const {
  const bool present = value.valid();
  switch (kind_) {
    case Kind::Utf8:
    case Kind::Binary: {
      // Texts are never refused: the batch byte limit keeps a batch's bytes
      // far below what 32-bit offsets reach.
      const ValueKind accepted = kind_ == Kind::Utf8 ? ValueKind::String : ValueKind::Bytes;
      // A missing or wrongly typed value is appended as a null and costs the missing-value size. A
      // 10-byte text is estimated at 15: 10 value bytes, a 4-byte offset and a validity byte.
      if (!present || value.kind() != accepted) return none_bytes_;
      return sat_add(5, value.as_bytes().size());
    }
    case Kind::Struct: {
      // Starts at 1 for the struct's own validity byte.
      std::uint64_t total = 1;
      MemberMatcher members(value, distinct_names_);
      for (const auto& child : children_) {
        // Every column takes its member, so that the next ones are found in order.
        const ValueRef member = members.next(child->name_);
        if (kMeasure ? !child->varies_ : !child->can_refuse_) {
          // Nothing to check, and an estimate that does not depend on the value.
          if (kMeasure) total = sat_add(total, child->none_bytes_);
          continue;
        }
        DRAVON_TRY_ASSIGN(std::uint64_t bytes, child->check<kMeasure>(member, pass));
        total = sat_add(total, bytes);
      }
      return total;
    }
    case Kind::List: {
      const std::uint64_t n = element_count(value);
      // Pass 0 measures without these checks.
      if (pass != 0) {
        // An oversize count is refused first, so the sum below cannot wrap in 64 bits.
        if (n > OFFSET_MAX) return fail(error_of(BatchError::Kind::ListOffset, path_, n));
        // pending_ sums the elements this column takes during one pass, because lists inside lists
        // append several values to this column per row; a new pass starts it again at zero.
        if (pending_pass_ != pass) {
          pending_pass_ = pass;
          pending_ = 0;
        }
        const auto last = static_cast<std::uint64_t>(children_[0]->length());
        // Refused when the offset after all of them would pass the int32 maximum. Example: with
        // 2,147,483,000 elements held, 500 pending and 200 more, the total 2,147,483,700 exceeds
        // 2,147,483,647.
        if (last + pending_ + n > OFFSET_MAX) return fail(error_of(BatchError::Kind::ListOffset, path_, n));
        pending_ += n;
      }
      DRAVON_TRY_ASSIGN(std::uint64_t elements, check_list_elements<kMeasure>(value, n, pass));
      // The 5 covers the list's own offset and validity byte.
      return sat_add(5, elements);
    }
    case Kind::FixedSizeList: {
      const std::uint64_t n = element_count(value);
      const auto size = static_cast<std::uint64_t>(size_);
      // A value longer than the declared dimension is refused; a shorter one is padded with nulls.
      if (pass != 0 && n > size) return fail(error_of(BatchError::Kind::RowDimension, path_, n, size));
      DRAVON_TRY_ASSIGN(std::uint64_t elements, check_list_elements<kMeasure>(value, n, pass));
      const std::uint64_t padding = n < size ? size - n : 0;
      // Example: size 3 of Float64 given 2 as a typed array costs 1 + (16 + 1) + 1 × 9 = 27.
      return sat_add(sat_add(1, elements), sat_mul(padding, children_[0]->none_bytes_));
    }
    // Numbers and booleans cost the same whether present, null or mistyped.
    default: return none_bytes_;
  }
}

template <bool kMeasure>
Result<std::uint64_t, BatchError> ColumnBuilder::check_list_elements(ValueRef value, std::uint64_t n,
                                                                     std::uint64_t pass) const {
  // A missing list adds no elements.
  if (!value.valid()) return std::uint64_t{0};
  const ColumnBuilder& element = *children_[0];
  switch (value.kind()) {
    case ValueKind::List: {
      // Elements that cannot be refused and whose estimate does not vary
      // need no visit.
      if (kMeasure ? !element.varies_ : !element.can_refuse_)
        return kMeasure ? sat_mul(n, element.none_bytes_) : std::uint64_t{0};
      std::uint64_t total = 0;
      for (ValueRef e : value) {
        DRAVON_TRY_ASSIGN(std::uint64_t bytes, element.check<kMeasure>(e, pass));
        total = sat_add(total, bytes);
      }
      return total;
    }
    case ValueKind::NumericArray:
    case ValueKind::Bytes:
      // A typed array or byte string is estimated as raw values plus one validity bit each,
      // rounded up to whole bytes. Example: 10 Float32 elements give 40 + 2 = 42.
      if (element.is_numeric()) return sat_add(sat_mul(n, element.width_), n / 8 + (n % 8 != 0 ? 1 : 0));
      // Other element kinds count each element at its missing-value size.
      return sat_mul(n, element.none_bytes_);
    // Any other value is appended as a null list and adds no elements.
    default: return std::uint64_t{0};
  }
}

// Both forms are emitted here because BatchBuilder calls check<true> and check<false>, and the
// template body is in this file.
template Result<std::uint64_t, BatchError> ColumnBuilder::check<true>(ValueRef, std::uint64_t) const;
template Result<std::uint64_t, BatchError> ColumnBuilder::check<false>(ValueRef, std::uint64_t) const;

// --- appending ---

void ColumnBuilder::grow_values(std::int64_t bytes) {
  const std::int64_t needed = values_.size_bytes + bytes;
  if (values_.data == nullptr) {
    // The first values of a batch: a buffer a released batch gave back, or
    // room for as many as the last batch held.
    const std::int64_t least = kind_ == Kind::Utf8 || kind_ == Kind::Binary ? 1024 : 0;
    // Example: a Utf8 column whose last batch held 5000 bytes starts at 5000 even for a first text
    // of 10 bytes; a fresh fixed-width column starts at exactly the bytes needed.
    prepare(values_, std::max({needed, room_values_, least}));
    if (needed <= values_.capacity_bytes) return;
  }
  const std::int64_t capacity = values_.capacity_bytes;
  // Capacity doubles below 64 KiB, then grows by a quarter, but never to less than needed.
  // Example: 100000 bytes grow to 125000.
  const std::int64_t grown = capacity < 65536 ? capacity * 2 : capacity + capacity / 4;
  const std::int64_t target = std::max(grown, needed);
  auto* data = values_.allocator.reallocate(&values_.allocator, values_.data, values_.capacity_bytes, target);
  // A failed reallocation throws before the buffer's fields change.
  if (data == nullptr) throw std::bad_alloc();
  values_.data = data;
  values_.capacity_bytes = target;
}

void ColumnBuilder::append_nulls(std::int64_t n) {
  // Zero or negative counts append nothing, so a padding count of zero needs no guard at the call.
  if (n <= 0) return;
  switch (kind_) {
    case Kind::Boolean: {
      // Boolean values are bits: room is grown to whole bytes and n cleared bits are written.
      // Example: 5 values held plus 4 nulls need (5 + 4 + 7) / 8 = 2 bytes.
      const std::int64_t bytes = (value_count_ + n + 7) / 8;
      reserve_values(bytes - values_.size_bytes);
      ArrowBitsSetTo(values_.data, value_count_, n, 0);
      value_count_ += n;
      values_.size_bytes = bytes;
      break;
    }
    case Kind::Utf8:
    case Kind::Binary:
    case Kind::List: {
      // offsets_ holds one entry more than the column has values, so index length() is the last
      // offset; each null repeats it as an empty span.
      const std::int32_t last = reinterpret_cast<const std::int32_t*>(offsets_.data)[validity_.length()];
      library_call(ArrowBufferReserve(&offsets_, n * 4));
      for (std::int64_t i = 0; i < n; ++i) ArrowBufferAppendUnsafe(&offsets_, &last, 4);
      break;
    }
    case Kind::Struct:
      // Children take nulls too, so every child keeps the struct's length.
      for (const auto& child : children_) child->append_nulls(n);
      break;
    // A null fixed-size list still holds its declared number of elements.
    case Kind::FixedSizeList: children_[0]->append_nulls(n * size_); break;
    default: {
      // Fixed-width nulls are zero bytes under a cleared validity bit.
      const std::int64_t bytes = n * width_;
      reserve_values(bytes);
      std::memset(values_.data + values_.size_bytes, 0, static_cast<std::size_t>(bytes));
      values_.size_bytes += bytes;
      break;
    }
  }
  validity_.append_null(n);
}

bool ColumnBuilder::takes_numeric_array(ValueRef value) const {
  return is_numeric() && value.numeric_kind() == numeric_kind_of(kind_);
}

void ColumnBuilder::append_numeric_array(ValueRef value) {
  // An array of another numeric kind is not taken here; append_elements appends nulls for it
  // instead.
  if (!takes_numeric_array(value)) return;
  const std::uint64_t n = value.numeric_len();
  const std::int64_t bytes = static_cast<std::int64_t>(n) * width_;
  reserve_values(bytes);
  // The array's bytes are copied as they stand, in the element kind's width.
  if (bytes != 0) std::memcpy(values_.data + values_.size_bytes, value.as_bytes().data(), static_cast<std::size_t>(bytes));
  values_.size_bytes += bytes;
  validity_.append_valid(static_cast<std::int64_t>(n));
}

bool ColumnBuilder::append_elements(ValueRef value) {
  // A false result means the value gives no elements, and the caller appends a null list.
  if (!value.valid()) return false;
  ColumnBuilder& element = *children_[0];
  switch (value.kind()) {
    case ValueKind::List:
      for (ValueRef e : value) element.append(e);
      return true;
    case ValueKind::NumericArray:
      // A typed array not of the element column's type (a column of arrays,
      // say) still gives the list its length: a null for each element.
      if (element.takes_numeric_array(value)) element.append_numeric_array(value);
      else element.append_nulls(static_cast<std::int64_t>(value.numeric_len()));
      return true;
    case ValueKind::Bytes: {
      // Bytes fill only a UInt8 element column, one element per byte.
      if (element.kind_ != Kind::UInt8) return false;
      const auto bytes = value.as_bytes();
      const auto n = static_cast<std::int64_t>(bytes.size());
      element.reserve_values(n);
      if (n != 0) std::memcpy(element.values_.data + element.values_.size_bytes, bytes.data(), bytes.size());
      element.values_.size_bytes += n;
      element.validity_.append_valid(n);
      return true;
    }
    default: return false;
  }
}

void ColumnBuilder::append_other(ValueRef value) {
  // A missing value counts as Null, which every kind below appends as a null.
  const ValueKind vk = value.valid() ? value.kind() : ValueKind::Null;
  switch (kind_) {
    case Kind::Boolean: {
      if (vk != ValueKind::Bool) return append_nulls(1);
      // Example: with 8 values held, (8 + 1 + 7) / 8 = 2, so a second byte is added for the new
      // bit.
      const std::int64_t bytes = (value_count_ + 1 + 7) / 8;
      reserve_values(bytes - values_.size_bytes);
      ArrowBitSetTo(values_.data, value_count_, value.as_bool() ? 1 : 0);
      ++value_count_;
      values_.size_bytes = bytes;
      validity_.append_valid(1);
      return;
    }
    case Kind::Utf8:
    case Kind::Binary: {
      if (vk != (kind_ == Kind::Utf8 ? ValueKind::String : ValueKind::Bytes)) return append_nulls(1);
      const auto bytes = value.as_bytes();
      const auto n = static_cast<std::int64_t>(bytes.size());
      reserve_values(n);
      if (n != 0) std::memcpy(values_.data + values_.size_bytes, bytes.data(), bytes.size());
      values_.size_bytes += n;
      // The end offset of this text is the count of value bytes so far.
      library_call(ArrowBufferAppendInt32(&offsets_, static_cast<std::int32_t>(values_.size_bytes)));
      validity_.append_valid(1);
      return;
    }
    case Kind::Struct: {
      if (vk != ValueKind::Struct) return append_nulls(1);
      MemberMatcher members(value, distinct_names_);
      for (const auto& child : children_) {
        child->append(members.next(child->name_));
      }
      validity_.append_valid(1);
      return;
    }
    case Kind::List: {
      if (!append_elements(value)) return append_nulls(1);
      // The list's end offset is the element column's length after its elements.
      library_call(ArrowBufferAppendInt32(&offsets_, static_cast<std::int32_t>(children_[0]->length())));
      validity_.append_valid(1);
      return;
    }
    case Kind::FixedSizeList: {
      const std::int64_t before = children_[0]->length();
      if (!append_elements(value)) return append_nulls(1);
      // Pads with nulls up to the declared size; append_row's check has refused longer values.
      // Example: size 4 given 3 elements adds 1 null.
      children_[0]->append_nulls(size_ - (children_[0]->length() - before));
      validity_.append_valid(1);
      return;
    }
    default: break;
  }
}

// Whether an integer value fits this integer column's range.
bool ColumnBuilder::holds(ValueRef value) const {
  if (value.kind() == ValueKind::UInt) {
    const std::uint64_t u = value.as_uint();
    // A duration half also takes unsigned values up to the u32 maximum, stored as their low 32
    // bits. Example: an Int32 half given 3,000,000,000 holds it.
    return u <= int_max_ || (duration_half_ && u <= std::numeric_limits<std::uint32_t>::max());
  }
  const std::int64_t v = value.as_int();
  // The negative bound is -int_max_ - 1: -128 for Int8 and the int64 minimum for Int64. Unsigned
  // columns take no negatives.
  if (v < 0) return signed_ && v >= -static_cast<std::int64_t>(int_max_) - 1;
  return static_cast<std::uint64_t>(v) <= int_max_;
}

void ColumnBuilder::append_number(ValueRef value) {
  const ValueKind vk = value.valid() ? value.kind() : ValueKind::Null;
  // The most common numbers of robotics messages, doubles into a double
  // column, without the conversions below.
  if (kind_ == Kind::Float64 && vk == ValueKind::Float) {
    const double v = value.as_float();
    reserve_values(8);
    std::memcpy(values_.data + values_.size_bytes, &v, 8);
    values_.size_bytes += 8;
    validity_.append_valid(1);
    return;
  }
  std::uint64_t bits = 0;
  switch (kind_) {
    case Kind::Float32:
    case Kind::Float64: {
      double v;
      // Integers convert to double and a Float32 column narrows further; any other kind becomes a
      // null.
      if (vk == ValueKind::Int)
        v = static_cast<double>(value.as_int());
      else if (vk == ValueKind::UInt)
        v = static_cast<double>(value.as_uint());
      else if (vk == ValueKind::Float)
        v = value.as_float();
      else
        return append_nulls(1);
      if (kind_ == Kind::Float32) {
        const float f = static_cast<float>(v);
        std::uint32_t raw;
        std::memcpy(&raw, &f, 4);
        bits = raw;
      } else {
        std::memcpy(&bits, &v, 8);
      }
      break;
    }
    default:
      if (vk == ValueKind::Bool)
        bits = value.as_bool() ? 1 : 0;
      else if ((vk == ValueKind::Int || vk == ValueKind::UInt) && holds(value))
        bits = value.as_uint();  // the same 64 bits either way; a value in range keeps them in its width
      else
        return append_nulls(1);
      break;
  }
  reserve_values(width_);
  std::uint8_t* at = values_.data + values_.size_bytes;
  // Only the low width bytes are stored. Example: -5 into Int8 arrives as 0xFF..FB and keeps the
  // byte 0xFB, which reads back as -5.
  switch (width_) {
    case 1: *at = static_cast<std::uint8_t>(bits); break;
    case 2: {
      const auto v = static_cast<std::uint16_t>(bits);
      std::memcpy(at, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(bits);
      std::memcpy(at, &v, 4);
      break;
    }
    default: std::memcpy(at, &bits, 8); break;
  }
  values_.size_bytes += width_;
  validity_.append_valid(1);
}

// --- finishing ---

void ColumnBuilder::prepare(ArrowBuffer& buffer, std::int64_t bytes) {
  if (bytes <= 0) return;
  // A kept buffer large enough replaces the current one; otherwise the kept one is freed and the
  // current buffer reserves the room.
  ArrowBuffer kept = recycler_->take();
  if (kept.data != nullptr && kept.capacity_bytes >= bytes) {
    ArrowBufferReset(&buffer);
    buffer = kept;
    return;
  }
  ArrowBufferReset(&kept);
  library_call(ArrowBufferReserve(&buffer, bytes));
}

void ColumnBuilder::start() {
  // value_count_ counts the boolean bits of the batch being built.
  value_count_ = 0;
  switch (kind_) {
    // Text offsets start with room for 1024 texts plus the leading zero, or for the last batch's
    // offsets if that is larger.
    case Kind::Utf8:
    case Kind::Binary:
      // The bytes' buffer is taken at the first text (grow_values).
      prepare(offsets_, std::max<std::int64_t>(4 * 1025, room_offsets_));
      // Every offsets buffer begins with 0, so n values take n + 1 offsets.
      library_call(ArrowBufferAppendInt32(&offsets_, 0));
      break;
    case Kind::List:
      prepare(offsets_, std::max<std::int64_t>(4, room_offsets_));
      library_call(ArrowBufferAppendInt32(&offsets_, 0));
      break;
    case Kind::Struct:
    case Kind::FixedSizeList: break;
    default: break;  // the values' buffer is taken at the first value (grow_values)
  }
}

void ColumnBuilder::finish_into(ArrowArray* array) {
  switch (kind_) {
    case Kind::Utf8:
    case Kind::Binary:
      // The sizes just used become the starting room for the next batch.
      room_values_ = values_.size_bytes;
      room_offsets_ = offsets_.size_bytes;
      // Buffer 0 is validity, set by validity_.finish_into below; offsets go to buffer 1 and text
      // bytes to buffer 2.
      BufferRecycler::hand_over(recycler_, array, 1, &offsets_);
      BufferRecycler::hand_over(recycler_, array, 2, &values_);
      break;
    case Kind::List:
      room_offsets_ = offsets_.size_bytes;
      BufferRecycler::hand_over(recycler_, array, 1, &offsets_);
      children_[0]->finish_into(array->children[0]);
      break;
    case Kind::Struct:
      for (std::size_t i = 0; i < children_.size(); ++i) children_[i]->finish_into(array->children[i]);
      break;
    case Kind::FixedSizeList: children_[0]->finish_into(array->children[0]); break;
    default:
      room_values_ = values_.size_bytes;
      BufferRecycler::hand_over(recycler_, array, 1, &values_);
      break;
  }
  validity_.finish_into(array);
  // hand_over emptied the buffers, so start takes recycled or new ones and writes the leading
  // offsets.
  start();
}

Result<OwnedArray, BatchError> ColumnBuilder::finish() {
  OwnedArray out;
  ArrowError error;
  error.message[0] = '\0';
  // A column finished alone, with its own field as the schema.
  if (ArrowArrayInitFromSchema(out.get(), field_, &error) != NANOARROW_OK) {
    // On failure, everything appended is dropped.
    reset();
    BatchError e;
    e.kind = BatchError::Kind::Arrow;
    e.detail = error.message;
    return fail(std::move(e));
  }
  finish_into(out.get());
  if (ArrowArrayFinishBuilding(out.get(), NANOARROW_VALIDATION_LEVEL_FULL, &error) != NANOARROW_OK) {
    BatchError e;
    e.kind = BatchError::Kind::Arrow;
    e.detail = error.message;
    return fail(std::move(e));
  }
  return out;
}

void ColumnBuilder::reset() {
  validity_.clear();
  ArrowBufferReset(&values_);
  ArrowBufferReset(&offsets_);
  room_values_ = 0;
  room_offsets_ = 0;
  // Buffers of earlier batches still out are freed when released.
  recycler_->close();
  // A fresh recycler serves the next batches, because the closed one keeps nothing.
  recycler_ = std::make_shared<BufferRecycler>();
  for (const auto& child : children_) child->reset();
  start();
}

}  // namespace dravon::arrow
