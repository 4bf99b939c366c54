// One value column of a batch, filled row by row. A builder is chosen by the
// column's Arrow type; nested types hold the builders of their children.
//
// Numeric values go straight into buffers of our own that grow by doubling
// while small and by a quarter beyond 64 KiB; validity bits exist only once
// the first null arrives. Finishing hands every buffer to nanoarrow without a
// copy and leaves the builder empty, with room for as many values as the
// finished column held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/arrow/batch_builder.hpp"
#include "dravon/arrow/c_data.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/result.hpp"
#include "dravon/text.hpp"

namespace dravon::arrow {

// Validity bits made on the first null: until then only the count exists.
class LazyValidity {
 public:
  LazyValidity() { ArrowBitmapInit(&bits_); }
  LazyValidity(const LazyValidity&) = delete;
  LazyValidity& operator=(const LazyValidity&) = delete;
  ~LazyValidity() { ArrowBitmapReset(&bits_); }

  std::int64_t length() const { return length_; }
  std::int64_t nulls() const { return nulls_; }
  void append_valid(std::int64_t n) {
    if (bits_.buffer.data != nullptr) append_bits(n);
    length_ += n;
  }
  void append_null(std::int64_t n);
  // Gives the bits (when any null arrived) to `array` and sets its null count.
  void finish_into(ArrowArray* array);
  void clear();

 private:
  void append_bits(std::int64_t n);
  ArrowBitmap bits_;
  std::int64_t length_ = 0;
  std::int64_t nulls_ = 0;
};

// The first member of each name of a struct value, asked for in column order.
// Rows mostly list their members in column order, so the member after the
// last one found is tried before any search.
class MemberMatcher {
 public:
  // `value` may be none (invalid) or of any kind; only a Struct has members.
  // `distinct_names`: the names asked for differ from one another.
  MemberMatcher(decode::ValueRef value, bool distinct_names) : cursor_(value.begin()), end_(cursor_) {
    if (value.valid() && value.kind() == decode::ValueKind::Struct) {
      value_ = value;
      end_ = value.end();
      in_order_ = distinct_names;
    }
  }
  decode::ValueRef next(std::string_view name) {
    if (in_order_ && cursor_ != end_) {
      const decode::ValueRef member = *cursor_;
      if (same_name(member.name(), name)) {
        ++cursor_;
        return member;
      }
    }
    return search(name);
  }

  static bool same_name(std::string_view a, std::string_view b) { return text::same_short_text(a, b); }

 private:
  decode::ValueRef search(std::string_view name);
  decode::ValueRef value_;
  decode::ValueRef::Iterator cursor_;
  decode::ValueRef::Iterator end_;
  bool in_order_ = false;
};

// Buffers of finished batches that their consumers released, kept for the
// next batches of the same column: their pages are already mapped, so
// filling them again costs no page faults. Consumers may release on any
// thread. Each kept buffer has a slot that a thread claims by an atomic
// exchange rather than a lock: the process may fork while another thread is
// in here, and the child, which may go on reading with the builder, would
// wait for ever on a lock that thread held. A slot claimed at the fork stays
// claimed in the child, which keeps one buffer fewer (and leaks that one).
class BufferRecycler {
 public:
  static constexpr std::size_t KEPT = 2;

  // Hands `buffer` (allocated with malloc) to `array` as its buffer `i`;
  // when the array is released the buffer comes back here.
  static void hand_over(const std::shared_ptr<BufferRecycler>& self, ArrowArray* array, std::int64_t i,
                        ArrowBuffer* buffer);
  // The largest kept buffer, or null data.
  ArrowBuffer take();
  // Frees what is kept; later returns are freed at once.
  void close();

 private:
  enum State : std::uint8_t { Empty, Claimed, Full };
  struct Slot {
    std::atomic<State> state{Empty};
    std::uint8_t* data = nullptr;
    std::int64_t capacity = 0;
    bool claim(State from) {
      State expected = from;
      return state.compare_exchange_strong(expected, Claimed);
    }
  };
  static void give_back(ArrowBufferAllocator* allocator, std::uint8_t* data, std::int64_t capacity);
  std::array<Slot, KEPT> slots_;
  std::atomic<bool> open_{true};
};

class ColumnBuilder {
 public:
  enum class Kind : std::uint8_t {
    Boolean = 0,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    Binary,
    Struct,
    List,
    FixedSizeList,
  };

  // A builder for the Arrow field `field`, which must outlive it. `path`
  // names the column in errors.
  static Result<std::unique_ptr<ColumnBuilder>, BatchError> make(const ArrowSchema& field, decode::NamePath path);

  ColumnBuilder(const ColumnBuilder&) = delete;
  ColumnBuilder& operator=(const ColumnBuilder&) = delete;
  ~ColumnBuilder();

  Kind kind() const { return kind_; }
  const decode::NamePath& path() const { return path_; }
  const ArrowSchema& field() const { return *field_; }
  std::int64_t length() const { return validity_.length(); }

  // An invalid ValueRef stands for a missing value ("none").
  Result<void, BatchError> validate(decode::ValueRef value) const;
  // validate, then the value's Arrow byte estimate (saturating).
  Result<std::uint64_t, BatchError> validate_and_measure(decode::ValueRef value) const;
  // The estimate alone.
  std::uint64_t value_bytes(decode::ValueRef value) const;
  // The part of the estimate that is nulls standing for values the row does
  // not hold: missing members, and the elements a fixed-size list pads or
  // fills when its value is short, null or of another kind (saturating).
  std::uint64_t fill_bytes(decode::ValueRef value) const;
  // fill_bytes of a null, or of any value the column does not take.
  std::uint64_t null_fill_bytes() const;
  // Appends a value that passed validate.
  void append(decode::ValueRef value) {
    if (is_numeric())
      append_number(value);
    else
      append_other(value);
  }
  // Whether a NumericArray's kind is the column's type.
  bool takes_numeric_array(decode::ValueRef value) const;
  // A NumericArray's elements as valid values, in one copy, when the column
  // takes it; nothing otherwise.
  void append_numeric_array(decode::ValueRef value);
  // The column as an array of its type; the builder is left empty.
  Result<OwnedArray, BatchError> finish();
  // Drops everything appended and the room kept for the next batch.
  void reset();

  // A fresh validation pass, for validating several columns as one row.
  static std::uint64_t new_pass();

 private:
  friend class BatchBuilder;
  ColumnBuilder(const ArrowSchema& field, decode::NamePath path, Kind kind);

  bool is_numeric() const { return kind_ >= Kind::Int8 && kind_ <= Kind::Float64; }
  bool is_integer() const { return kind_ >= Kind::Int8 && kind_ <= Kind::UInt64; }
  // True when an Int or UInt value lies within the integer column's range.
  bool holds(decode::ValueRef value) const;
  // Marks the Int32 members of the duration structs of `field`, which this
  // builder was made for: durations arrive as the 32-bit patterns of their
  // signed halves.
  void mark_durations(const decode::schema::MessageSchema& schema, const decode::schema::FieldDef& field);
  // Validates and measures a value. `pass` tells rows apart, so that the
  // elements that earlier values of the same row would add to a list count
  // too; pass 0 only measures.
  // Without kMeasure, only the columns that can refuse a value are visited
  // and the estimate is not made.
  template <bool kMeasure>
  Result<std::uint64_t, BatchError> check(decode::ValueRef value, std::uint64_t pass) const;
  template <bool kMeasure>
  Result<std::uint64_t, BatchError> check_list_elements(decode::ValueRef value, std::uint64_t n,
                                                        std::uint64_t pass) const;
  void append_nulls(std::int64_t n);
  void append_number(decode::ValueRef value);
  void append_other(decode::ValueRef value);
  // Appends the elements of a List, NumericArray or Bytes value; false when
  // the value makes the row null.
  bool append_elements(decode::ValueRef value);
  void reserve_values(std::int64_t bytes) {
    if (values_.size_bytes + bytes > values_.capacity_bytes) grow_values(bytes);
  }
  void grow_values(std::int64_t bytes);
  void start();
  // Gives `buffer` room for `bytes`, from the recycler when it keeps one.
  void prepare(ArrowBuffer& buffer, std::int64_t bytes);
  void finish_into(ArrowArray* array);

  Kind kind_;
  std::uint8_t width_ = 0;  // numeric kinds: bytes per value
  bool distinct_names_ = true;
  // Lists and fixed-size lists, or structs holding any: only they can
  // refuse a value.
  bool can_refuse_ = false;
  // Those and texts: only their estimates depend on the value (the others'
  // is none_bytes_ whatever the value).
  bool varies_ = false;
  // Lists, fixed-size lists and structs: only they can hold nulls that stand
  // for no value of the row, besides a missing member.
  bool can_fill_ = false;
  // Integer kinds: the largest value, and whether the smallest is negative.
  std::uint64_t int_max_ = 0;
  bool signed_ = false;
  // An Int32 half of a duration: an unsigned value below 2^32 is the bit
  // pattern of a signed one.
  bool duration_half_ = false;
  std::int32_t size_ = 0;  // FixedSizeList: the declared size
  const ArrowSchema* field_;
  std::string_view name_;  // the field's name, kept by the schema
  decode::NamePath path_;
  LazyValidity validity_;
  std::uint64_t none_bytes_ = 0;  // value_bytes of a missing value

  // Numeric values, Boolean bits, Utf8/Binary bytes.
  ArrowBuffer values_;
  std::int64_t value_count_ = 0;  // Boolean: bits in values_
  // Utf8, Binary, List: signed 32-bit offsets, starting with one 0.
  ArrowBuffer offsets_;
  std::int64_t room_values_ = 0;  // bytes of values_ to reserve after a finish
  std::int64_t room_offsets_ = 0;
  std::shared_ptr<BufferRecycler> recycler_;
  // List, FixedSizeList: the element builder; Struct: one per field.
  std::vector<std::unique_ptr<ColumnBuilder>> children_;

  // List: elements that earlier values of the row under validation would add.
  mutable std::uint64_t pending_pass_ = 0;
  mutable std::uint64_t pending_ = 0;
};

}  // namespace dravon::arrow
