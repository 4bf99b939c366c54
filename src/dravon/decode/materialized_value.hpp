// One decoded row, the value tree the materializer builds and the batch
// builder and the row timestamp read.
//
// A row lives in three reusable buffers rather than as a tree of heap nodes:
// the values in preorder on a tape, names, texts and blobs in one byte arena,
// and typed array buffers the decoder handed over (already swapped to little
// endian) kept as they are. Building a row therefore allocates nothing per
// value, and a row object cleared and refilled for the next message reuses
// its capacity. Readers see values through `ValueRef`, a view that stays
// valid while the row is neither changed nor destroyed.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravon/decode/value_sink.hpp"

namespace dravon::decode {

// The ten value kinds, in this order.
enum class ValueKind : std::uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  String = 5,
  Bytes = 6,
  NumericArray = 7,
  List = 8,
  Struct = 9,
};

class MaterializedValue;

namespace detail {
// An allocator whose value-less construct leaves the element uninitialised,
// so that growing the arena before copying into it does not write every byte
// twice.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

// A view of one value of a row.
class ValueRef {
 public:
  ValueRef() = default;

  bool valid() const { return row_ != nullptr; }
  ValueKind kind() const;
  // The member name under which the value sits in its struct; empty for list
  // elements and the row itself.
  std::string_view name() const;

  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  double as_float() const;
  // String: the UTF-8 text.
  std::string_view as_string() const;
  // Bytes: the bytes; NumericArray: its packed little-endian elements.
  std::span<const std::uint8_t> as_bytes() const;
  // NumericArray only.
  NumericKind numeric_kind() const;
  // NumericArray only: byte length shifted right by log2 of the width (a
  // remainder is ignored).
  std::uint64_t numeric_len() const;

  // List and Struct: the number of elements or members.
  std::uint64_t size() const;

  // The root of a sealed row: the row's seal, which no other row shares and
  // which any change to the row drops. 0 for any other value.
  std::uint64_t sealed_row() const;

  // Iteration over the elements of a List or the members of a Struct, in
  // arrival order.
  class Iterator {
   public:
    ValueRef operator*() const { return ValueRef(row_, index_); }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return index_ == o.index_; }
    bool operator!=(const Iterator& o) const { return index_ != o.index_; }

   private:
    friend class ValueRef;
    Iterator(const MaterializedValue* row, std::uint64_t index) : row_(row), index_(index) {}
    const MaterializedValue* row_;
    std::uint64_t index_;
  };
  Iterator begin() const;
  Iterator end() const;

  // The first member of a Struct with that name; an invalid ref when there is
  // none or the value is not a Struct.
  ValueRef member(std::string_view name) const;

 private:
  friend class MaterializedValue;
  ValueRef(const MaterializedValue* row, std::uint64_t index) : row_(row), index_(index) {}
  const MaterializedValue* row_ = nullptr;
  std::uint64_t index_ = 0;
};

// The owning row. Empty (no values) after construction or clear(); the
// materializer fills it; root() is the row's Struct.
class MaterializedValue {
 public:
  MaterializedValue() = default;
  MaterializedValue(MaterializedValue&&) noexcept = default;
  MaterializedValue& operator=(MaterializedValue&&) noexcept = default;
  MaterializedValue(const MaterializedValue&) = delete;
  MaterializedValue& operator=(const MaterializedValue&) = delete;

  // The root value (node 0). Only meaningful when !empty().
  ValueRef root() const { return ValueRef(this, 0); }
  bool empty() const { return nodes_.empty(); }
  // Drops every value and keeps the buffers' capacity.
  void clear() {
    seal_.drop();
    nodes_.clear();
    arena_.clear();
    owned_.clear();
  }

  // --- building, in preorder (used by the materializer) ---
  // Each push returns the new node's index. A container's members follow it;
  // close_container marks where its subtree ends.
  std::uint64_t push_null(std::string_view name) { return push_node(ValueKind::Null, name); }
  std::uint64_t push_bool(std::string_view name, bool v) {
    auto i = push_node(ValueKind::Bool, name);
    nodes_[i].scalar.u = v ? 1 : 0;
    return i;
  }
  std::uint64_t push_int(std::string_view name, std::int64_t v) {
    auto i = push_node(ValueKind::Int, name);
    nodes_[i].scalar.i = v;
    return i;
  }
  std::uint64_t push_uint(std::string_view name, std::uint64_t v) {
    auto i = push_node(ValueKind::UInt, name);
    nodes_[i].scalar.u = v;
    return i;
  }
  std::uint64_t push_float(std::string_view name, double v) {
    auto i = push_node(ValueKind::Float, name);
    nodes_[i].scalar.f = v;
    return i;
  }
  std::uint64_t push_string(std::string_view name, std::string_view text) {
    return push_blob(ValueKind::String, name, reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size());
  }
  std::uint64_t push_bytes(std::string_view name, std::span<const std::uint8_t> data) {
    return push_blob(ValueKind::Bytes, name, data.data(), data.size());
  }
  std::uint64_t push_numeric_array(std::string_view name, NumericKind kind,
                                   std::span<const std::uint8_t> data) {
    auto i = push_blob(ValueKind::NumericArray, name, data.data(), data.size());
    nodes_[i].numeric_kind = kind;
    return i;
  }
  // Takes the buffer without copying it.
  std::uint64_t push_numeric_array_owned(std::string_view name, NumericKind kind, ByteBuffer&& data) {
    auto i = push_node(ValueKind::NumericArray, name);
    Node& n = nodes_[i];
    n.numeric_kind = kind;
    n.owned = true;
    n.blob.offset = owned_.size();
    n.blob.length = data.size();
    owned_.push_back(std::move(data));
    return i;
  }
  // A time or duration: a closed Struct of "sec" then "nsec", UInt each.
  std::uint64_t push_time(std::string_view name, std::uint32_t sec, std::uint32_t nsec) {
    seal_.drop();
    const std::uint64_t i = nodes_.size();
    const std::uint64_t at = arena_.size();
    arena_.resize(at + name.size() + 7);
    copy_short(arena_.data() + at, name.data(), name.size());
    std::memcpy(arena_.data() + at + name.size(), "secnsec", 7);
    nodes_.resize(i + 3);
    Node* n = nodes_.data() + i;
    n[0].kind = ValueKind::Struct;
    n[0].name_length = static_cast<std::uint32_t>(name.size());
    n[0].name_offset = at;
    n[0].next = i + 3;
    n[0].container.count = 2;
    n[1].kind = ValueKind::UInt;
    n[1].name_length = 3;
    n[1].name_offset = at + name.size();
    n[1].next = i + 2;
    n[1].scalar.u = sec;
    n[2].kind = ValueKind::UInt;
    n[2].name_length = 4;
    n[2].name_offset = at + name.size() + 3;
    n[2].next = i + 3;
    n[2].scalar.u = nsec;
    return i;
  }
  // Opens a List or Struct; `open_container` then `close_container(index)`.
  [[gnu::always_inline]] std::uint64_t open_container(ValueKind kind, std::string_view name) {
    assert(kind == ValueKind::List || kind == ValueKind::Struct);
    auto i = push_node(kind, name);
    nodes_[i].container.count = 0;
    return i;
  }
  void close_container(std::uint64_t index) {
    seal_.drop();
    nodes_[index].next = nodes_.size();
  }
  // Counts one more element or member of the open container `index`.
  void count_child(std::uint64_t index) {
    seal_.drop();
    ++nodes_[index].container.count;
  }

  // Marks the row as complete with a seal no other row has had, so that
  // whoever checked this very row may skip checking it again. Any change
  // afterwards drops the seal.
  void seal() { seal_.set(); }

  // Bytes held (for tests and statistics).
  std::size_t node_count() const { return nodes_.size(); }

 private:
  friend class ValueRef;

  struct Node {
    ValueKind kind = ValueKind::Null;
    NumericKind numeric_kind = NumericKind::u8;
    bool owned = false;  // NumericArray data lives in owned_[blob.offset]
    std::uint32_t name_length = 0;
    std::uint64_t name_offset = 0;
    // Index of the next sibling: the node after this one's subtree.
    std::uint64_t next = 0;
    union {
      union {
        std::int64_t i;
        std::uint64_t u;
        double f;
      } scalar;
      struct {
        std::uint64_t offset;
        std::uint64_t length;
      } blob;
      struct {
        std::uint64_t count;
      } container;
    };
    Node() : blob{0, 0} {}
  };

  [[gnu::always_inline]] std::uint64_t append_arena(const void* data, std::size_t n) {
    const std::uint64_t at = arena_.size();
    if (n != 0) {
      arena_.resize(at + n);
      copy_short(arena_.data() + at, data, n);
    }
    return at;
  }
  [[gnu::always_inline]] std::uint64_t push_node(ValueKind kind, std::string_view name) {
    seal_.drop();
    Node n;
    n.kind = kind;
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.name_offset = append_arena(name.data(), name.size());
    n.next = nodes_.size() + 1;
    nodes_.push_back(n);
    return nodes_.size() - 1;
  }
  std::uint64_t push_blob(ValueKind kind, std::string_view name, const std::uint8_t* data,
                          std::size_t n) {
    auto i = push_node(kind, name);
    nodes_[i].blob.offset = append_arena(data, n);
    nodes_[i].blob.length = n;
    return i;
  }
  const Node& node(std::uint64_t i) const { return nodes_[i]; }

  // A seal travels with the values it was given to: a moved-from row has none.
  class Seal {
   public:
    Seal() = default;
    Seal(Seal&& o) noexcept : value_(std::exchange(o.value_, 0)) {}
    Seal& operator=(Seal&& o) noexcept {
      value_ = std::exchange(o.value_, 0);
      return *this;
    }
    std::uint64_t value() const { return value_; }
    void drop() { value_ = 0; }
    void set() {
      static std::atomic<std::uint64_t> counter{0};
      value_ = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

   private:
    std::uint64_t value_ = 0;
  };
  Seal seal_;

  std::vector<Node> nodes_;
  std::vector<std::uint8_t, detail::UninitAllocator<std::uint8_t>> arena_;
  std::vector<ByteBuffer> owned_;
};

// --- ValueRef, inline: the batch builder reads every value through it ---

inline ValueKind ValueRef::kind() const { return row_->node(index_).kind; }
inline std::string_view ValueRef::name() const {
  const auto& n = row_->node(index_);
  return std::string_view(reinterpret_cast<const char*>(row_->arena_.data()) + n.name_offset,
                          n.name_length);
}
inline bool ValueRef::as_bool() const { return row_->node(index_).scalar.u != 0; }
inline std::int64_t ValueRef::as_int() const { return row_->node(index_).scalar.i; }
inline std::uint64_t ValueRef::as_uint() const { return row_->node(index_).scalar.u; }
inline double ValueRef::as_float() const { return row_->node(index_).scalar.f; }
inline std::span<const std::uint8_t> ValueRef::as_bytes() const {
  const auto& n = row_->node(index_);
  if (n.owned) return std::span<const std::uint8_t>(row_->owned_[n.blob.offset]);
  return std::span<const std::uint8_t>(row_->arena_.data() + n.blob.offset, n.blob.length);
}
inline std::string_view ValueRef::as_string() const {
  auto b = as_bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline NumericKind ValueRef::numeric_kind() const { return row_->node(index_).numeric_kind; }
inline std::uint64_t ValueRef::numeric_len() const {
  const std::size_t w = numeric_kind_width(numeric_kind());
  const unsigned shift = w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
  return row_->node(index_).blob.length >> shift;
}
inline std::uint64_t ValueRef::size() const { return row_->node(index_).container.count; }
inline std::uint64_t ValueRef::sealed_row() const {
  return row_ != nullptr && index_ == 0 ? row_->seal_.value() : 0;
}
inline ValueRef::Iterator& ValueRef::Iterator::operator++() {
  index_ = row_->node(index_).next;
  return *this;
}
inline ValueRef::Iterator ValueRef::begin() const { return Iterator(row_, index_ + 1); }
inline ValueRef::Iterator ValueRef::end() const { return Iterator(row_, row_->node(index_).next); }
inline ValueRef ValueRef::member(std::string_view name) const {
  if (row_ == nullptr || kind() != ValueKind::Struct) return {};
  for (ValueRef m : *this)
    if (m.name() == name) return m;
  return {};
}

}  // namespace dravon::decode
