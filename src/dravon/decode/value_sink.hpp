// The interface between message decoders and whatever consumes their values.
// A decoder never builds a value tree: it asks the sink what it wants,
// charges the work it does against the sink, and hands every value over as
// one event. Numeric arrays cross as one event of packed little-endian bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/model.hpp"
#include "dravon/error/codec_error.hpp"
#include "dravon/result.hpp"

namespace dravon::decode {

// One scalar number. float32 values arrive widened, signed integers
// sign-extended, unsigned ones zero-extended.
struct NumericValue {
  enum class Kind : std::uint8_t { F64 = 0, I64 = 1, U64 = 2, Bool = 3 };

  Kind kind = Kind::I64;
  union {
    double f64;
    std::int64_t i64;
    std::uint64_t u64;
    bool boolean;
  };

  NumericValue() : i64(0) {}
  static NumericValue from_f64(double v) {
    NumericValue n;
    n.kind = Kind::F64;
    n.f64 = v;
    return n;
  }
  static NumericValue from_i64(std::int64_t v) {
    NumericValue n;
    n.kind = Kind::I64;
    n.i64 = v;
    return n;
  }
  static NumericValue from_u64(std::uint64_t v) {
    NumericValue n;
    n.kind = Kind::U64;
    n.u64 = v;
    return n;
  }
  static NumericValue from_bool(bool v) {
    NumericValue n;
    n.kind = Kind::Bool;
    n.u64 = 0;
    n.boolean = v;
    return n;
  }

  // Bitwise for floats (a NaN equals the same NaN), by value otherwise.
  friend bool operator==(const NumericValue& a, const NumericValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::F64: return a.u64 == b.u64;
      case Kind::I64: return a.i64 == b.i64;
      case Kind::U64: return a.u64 == b.u64;
      case Kind::Bool: return a.boolean == b.boolean;
    }
    return false;
  }
};

// Element kind of a typed numeric array, in this order.
enum class NumericKind : std::uint8_t { i8 = 0, u8, i16, u16, i32, u32, i64, u64, f32, f64 };

// Element width in bytes: 1, 1, 2, 2, 4, 4, 8, 8, 4, 8.
constexpr std::size_t numeric_kind_width(NumericKind k) {
  switch (k) {
    case NumericKind::i8:
    case NumericKind::u8: return 1;
    case NumericKind::i16:
    case NumericKind::u16: return 2;
    case NumericKind::i32:
    case NumericKind::u32:
    case NumericKind::f32: return 4;
    case NumericKind::i64:
    case NumericKind::u64:
    case NumericKind::f64: return 8;
  }
  return 1;
}

std::string_view numeric_kind_name(NumericKind k);

// The typed-array kind of a numeric primitive; none for bool, string and
// wstring, which never form a typed array.
constexpr std::optional<NumericKind> numeric_kind_of(schema::PrimitiveType p) {
  using P = schema::PrimitiveType;
  switch (p) {
    case P::Int8: return NumericKind::i8;
    case P::UInt8: return NumericKind::u8;
    case P::Int16: return NumericKind::i16;
    case P::UInt16: return NumericKind::u16;
    case P::Int32: return NumericKind::i32;
    case P::UInt32: return NumericKind::u32;
    case P::Int64: return NumericKind::i64;
    case P::UInt64: return NumericKind::u64;
    case P::Float32: return NumericKind::f32;
    case P::Float64: return NumericKind::f64;
    case P::Bool:
    case P::String:
    case P::WString: return std::nullopt;
  }
  return std::nullopt;
}

// Work a decoder charges against its sink. `ChargeEvent::Poll` etc. name the
// kinds; build events with the lower-case factories.
struct ChargeEvent {
  enum Kind : std::uint8_t { Poll = 0, Visits = 1, Container = 2, NumericArray = 3, Reserve = 4 };

  Kind kind = Poll;
  // Visits: n; Container: n; NumericArray: element count; Reserve: bytes.
  std::uint64_t count = 0;
  // NumericArray only: element width in bytes and byte length of the name.
  std::uint64_t width = 0;
  std::uint64_t name_length = 0;

  static constexpr ChargeEvent poll() { return {Poll, 0, 0, 0}; }
  static constexpr ChargeEvent visits(std::uint64_t n) { return {Visits, n, 0, 0}; }
  static constexpr ChargeEvent container(std::uint64_t n) { return {Container, n, 0, 0}; }
  static constexpr ChargeEvent numeric_array(std::uint64_t count, std::uint64_t width,
                                             std::uint64_t name_length) {
    return {NumericArray, count, width, name_length};
  }
  static constexpr ChargeEvent reserve(std::uint64_t bytes) { return {Reserve, bytes, 0, 0}; }

  constexpr std::uint64_t bytes() const { return count; }

  friend constexpr bool operator==(const ChargeEvent&, const ChargeEvent&) = default;
};

// Success, or the abort a sink records when a limit is exceeded.
using ChargeResult = Result<void, error::DecodeAbort>;

// An owned buffer of packed little-endian array elements.
using ByteBuffer = std::vector<std::uint8_t>;
using Bytes = std::span<const std::uint8_t>;

// The consumer of one payload's values. Texts and byte ranges passed in are
// borrowed for the call only, except the buffer of numeric_array_owned.
// `path` is the field's dotted path where a decoder builds one (otherwise
// empty); `name` the field's own name, empty for list elements.
class ValueSink {
 public:
  virtual ~ValueSink() = default;

  // False only for sinks that discard everything.
  virtual bool wants_values() = 0;
  // True for sinks that build a value tree.
  virtual bool wants_tree() = 0;
  // A field selection is in force.
  virtual bool has_selection() = 0;
  // No decoder calls it.
  virtual bool selects_path(std::string_view path, std::string_view name) = 0;
  virtual bool selects_field(std::string_view path, std::string_view name) = 0;
  virtual bool is_strict() = 0;
  virtual ChargeResult charge(const ChargeEvent& event) = 0;
  // Gives back a ChargeEvent::Reserve of the same amount.
  virtual void release(std::uint64_t bytes) = 0;
  virtual void number(std::string_view path, std::string_view name, NumericValue value) = 0;
  virtual void time(std::string_view path, std::string_view name, std::uint32_t sec,
                    std::uint32_t nsec) = 0;
  // A duration's halves are both signed. A sink that keeps times and
  // durations alike takes the same bits as a time.
  virtual void duration(std::string_view path, std::string_view name, std::int32_t sec,
                        std::int32_t nsec) {
    time(path, name, static_cast<std::uint32_t>(sec), static_cast<std::uint32_t>(nsec));
  }
  // The two halves as read off the wire, given to time or duration by kind.
  void time_or_duration(schema::FieldKind kind, std::string_view path, std::string_view name,
                        std::uint32_t sec, std::uint32_t nsec) {
    if (kind == schema::FieldKind::Duration)
      duration(path, name, static_cast<std::int32_t>(sec), static_cast<std::int32_t>(nsec));
    else
      time(path, name, sec, nsec);
  }
  // `text` is valid UTF-8.
  virtual void string(std::string_view path, std::string_view name, std::string_view text) = 0;
  virtual void null(std::string_view path, std::string_view name) = 0;
  virtual void bytes(std::string_view path, std::string_view name, Bytes data) = 0;
  // `data` holds packed little-endian elements of `kind`, borrowed.
  virtual void numeric_array(std::string_view path, std::string_view name, NumericKind kind,
                             Bytes data) = 0;
  // As numeric_array, but the sink takes the buffer.
  virtual void numeric_array_owned(std::string_view path, std::string_view name,
                                   NumericKind kind, ByteBuffer&& data) = 0;
  virtual void begin_struct(std::string_view name) = 0;
  virtual void end_struct() = 0;
  virtual void begin_list(std::string_view name, std::uint64_t count) = 0;
  virtual void end_list() = 0;
  // Kept for future use; no decoder calls it.
  virtual void spare_hook() {}
};

// Stands in for the real sink while a decoder consumes data it does not
// deliver: values are dropped, while polls and visit charges still reach the
// wrapped sink so that its budgets and aborts hold during a skip.
class CountingSkipSink final : public ValueSink {
 public:
  explicit CountingSkipSink(ValueSink& inner) : inner_(inner) {}

  bool wants_values() override { return false; }
  bool wants_tree() override { return false; }
  bool has_selection() override { return false; }
  bool selects_path(std::string_view, std::string_view) override { return true; }
  bool selects_field(std::string_view, std::string_view) override { return true; }
  bool is_strict() override { return false; }
  ChargeResult charge(const ChargeEvent& event) override {
    if (event.kind == ChargeEvent::Poll || event.kind == ChargeEvent::Visits)
      return inner_.charge(event);
    return {};
  }
  void release(std::uint64_t) override {}
  void number(std::string_view, std::string_view, NumericValue) override {}
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {}
  void string(std::string_view, std::string_view, std::string_view) override {}
  void null(std::string_view, std::string_view) override {}
  void bytes(std::string_view, std::string_view, Bytes) override {}
  void numeric_array(std::string_view, std::string_view, NumericKind, Bytes) override {}
  void numeric_array_owned(std::string_view, std::string_view, NumericKind,
                           ByteBuffer&& data) override {
    ByteBuffer dropped(std::move(data));
  }
  void begin_struct(std::string_view) override {}
  void end_struct() override {}
  void begin_list(std::string_view, std::uint64_t) override {}
  void end_list() override {}
  void spare_hook() override {}

 private:
  ValueSink& inner_;
};

// "{parent}.{name}", or `name` alone when `parent` is empty.
std::string join_field_path(std::string_view parent, std::string_view name);

// Copies n bytes. Field names and most texts are short: a few fixed-size
// moves that the compiler inlines beat a call to memcpy for them.
[[gnu::always_inline]] inline void copy_short(void* dst, const void* from, std::size_t n) {
  auto* w = static_cast<unsigned char*>(dst);
  const auto* src = static_cast<const unsigned char*>(from);
  if (n >= 8 && n <= 16) {
    std::memcpy(w, src, 8);
    std::memcpy(w + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(w, src, 4);
    std::memcpy(w + n - 4, src + n - 4, 4);
  } else if (n > 0 && n < 4) {
    w[0] = src[0];
    w[n / 2] = src[n / 2];
    w[n - 1] = src[n - 1];
  } else if (n != 0) {
    std::memcpy(w, src, n);
  }
}

// A reusable path buffer for decoders. Paths live on a stack inside one
// text: a child's path is written after its parent's (in place when the
// parent is the innermost path, so nothing is copied), and the scope that
// made it gives the space back. The first few hundred bytes live inside the
// stack itself, so a decode of ordinary paths touches no heap at all; deeper
// paths grow one heap buffer, once per decode.
class FieldPathStack {
 public:
  // A path held in the buffer, as offsets (the text may move as it grows).
  struct Path {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
  };

  // The path `join_field_path(parent, name)` for as long as it lives.
  class Scope {
   public:
    [[gnu::always_inline]] Scope(FieldPathStack& stack, Path parent, std::string_view name)
        : stack_(stack), saved_top_(stack.top_), path_(stack.push(parent, name)) {}
    ~Scope() { stack_.top_ = saved_top_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Path path() const { return path_; }
    std::string_view view() const { return stack_.view(path_); }

   private:
    FieldPathStack& stack_;
    std::size_t saved_top_;
    Path path_;
  };

  FieldPathStack() = default;
  FieldPathStack(const FieldPathStack&) = delete;
  FieldPathStack& operator=(const FieldPathStack&) = delete;

  std::string_view view(Path p) const { return std::string_view(base_ + p.begin, p.end - p.begin); }

 private:
  static constexpr std::size_t kInline = 256;

  // Room for `n` bytes from `top_` on; existing paths keep their offsets.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (top_ + n > cap_) grow(top_ + n);
    return base_ + top_;
  }
  [[gnu::noinline]] void grow(std::size_t need) {
    const std::size_t cap = need < 2 * kInline ? 2 * kInline : 2 * need;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), base_, top_);
    heap_ = std::move(bigger);
    base_ = heap_.get();
    cap_ = cap;
  }

  [[gnu::always_inline]] static void put(char* w, const char* src, std::size_t n) { copy_short(w, src, n); }

  [[gnu::always_inline]] Path push(Path parent, std::string_view name) {
    Path out;
    if (parent.empty()) {
      out.begin = top_;
      put(room(name.size()), name.data(), name.size());
      top_ += name.size();
    } else if (parent.end == top_) {
      out.begin = parent.begin;
      char* w = room(1 + name.size());
      w[0] = '.';
      put(w + 1, name.data(), name.size());
      top_ += 1 + name.size();
    } else {
      // The parent is not the innermost path: copy it up first.
      const std::size_t plen = parent.end - parent.begin;
      out.begin = top_;
      char* w = room(plen + 1 + name.size());
      std::memcpy(w, base_ + parent.begin, plen);
      w[plen] = '.';
      put(w + plen + 1, name.data(), name.size());
      top_ += plen + 1 + name.size();
    }
    out.end = top_;
    return out;
  }

  // The storage is `inline_` until a path outgrows it, then `heap_`; the
  // stack is neither copied nor moved, so `base_` stays valid.
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* base_ = inline_;
  std::size_t cap_ = kInline;
  std::size_t top_ = 0;
};

}  // namespace dravon::decode
