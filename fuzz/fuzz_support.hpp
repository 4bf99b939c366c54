// Shared pieces of the fuzz harnesses: a reader that takes values from the
// front of the input, a value sink that builds a bounded row and checks the
// promises decoders make to every sink, and checks that turn a broken
// invariant into a crash the fuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/value_sink.hpp"
#include "dravon/error/codec_error.hpp"
#include "dravon/error/decode_error.hpp"
#include "dravon/text/utf8.hpp"

namespace fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

// Shows a text with its non-printable bytes escaped, for a broken check.
inline void show(std::string_view label, std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(label.size()), label.data(), out.c_str());
}

// Takes small values from the front of the input, and hands out the rest.
// Reads past the end yield zeros, so every input is usable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Little-endian. The low part is read in a statement of its own: the
  // operands of `|` may be evaluated in either order.
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }

  // The bytes up to the first `stop` byte (which is consumed), or all of them.
  std::string_view until(std::uint8_t stop) {
    const void* hit = n_ ? std::memchr(p_, stop, n_) : nullptr;
    const std::size_t len = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p_) : n_;
    std::string_view out(reinterpret_cast<const char*>(p_), len);
    const std::size_t used = hit ? len + 1 : len;
    p_ += used;
    n_ -= used;
    return out;
  }

  std::span<const std::uint8_t> rest() const { return {p_, n_}; }
  std::size_t size() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A deterministic source of piece sizes and choices, seeded from the input.
class Choices {
 public:
  explicit Choices(std::uint32_t seed) : s_(seed | 1u) {}
  std::uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  // 1..max, mostly small, sometimes the whole of max.
  std::uint64_t piece(std::uint64_t max) {
    if (max <= 1) return 1;
    const std::uint32_t r = next();
    switch (r & 3) {
      case 0: return 1 + (r >> 8) % std::min<std::uint64_t>(max, 16);
      case 1: return 1 + (r >> 8) % std::min<std::uint64_t>(max, 4096);
      case 2: return 1 + (static_cast<std::uint64_t>(r >> 8) * 977) % max;
      default: return max;
    }
  }

 private:
  std::uint32_t s_;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every CodecError must carry a message, and its text form must be buildable.
inline void check_error(const dravon::CodecError& e) {
  check(!e.message.empty(), "CodecError without a message");
  const std::string text = e.to_string();
  check(dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        "CodecError text is not UTF-8");
}

// The value sink under the decoder harnesses. It charges work against the
// row limits of the default DecodeLimits as the row materializer does, keeps
// a small digest of what it was given instead of a tree, and checks what
// every decoder promises a sink: balanced brackets, UTF-8 texts, whole
// elements in typed arrays, releases that match reservations, and no events
// after a refused charge has been answered.
class CheckingSink final : public dravon::decode::ValueSink {
 public:
  using ChargeEvent = dravon::decode::ChargeEvent;
  using ChargeResult = dravon::decode::ChargeResult;

  struct Mode {
    bool tree = true;
    bool strict = true;
    bool selection = false;
    std::uint32_t select_salt = 0;  // which names a selection keeps
  };

  static constexpr std::uint64_t kMaxItems = 1048576;
  static constexpr std::uint64_t kMaxBytes = 134217728;
  static constexpr std::uint64_t kMaxVisits = 16777216;

  explicit CheckingSink(Mode mode) : mode_(mode) {}

  bool wants_values() override { return true; }
  bool wants_tree() override { return mode_.tree; }
  bool has_selection() override { return mode_.selection; }
  bool selects_path(std::string_view, std::string_view) override { return true; }
  bool selects_field(std::string_view path, std::string_view name) override {
    check_text(path);
    check_text(name);
    if (!mode_.selection) return true;
    std::uint32_t h = mode_.select_salt;
    for (char c : name) h = h * 31 + static_cast<unsigned char>(c);
    return (h & 3) != 0;
  }
  bool is_strict() override { return mode_.strict; }

  ChargeResult charge(const ChargeEvent& e) override {
    if (aborted_) return dravon::fail(abort_);
    switch (e.kind) {
      case ChargeEvent::Poll: break;
      case ChargeEvent::Visits:
        if (!add(visits_, e.count, kMaxVisits)) return refuse(dravon::error::AbortResource::message_value_visits);
        break;
      case ChargeEvent::Container:
        if (!add(items_, e.count, kMaxItems)) return refuse(dravon::error::AbortResource::materialized_row_items);
        break;
      case ChargeEvent::NumericArray: {
        check(e.width == 1 || e.width == 2 || e.width == 4 || e.width == 8, "numeric array charge of odd width");
        const std::uint64_t b = e.count > kMaxBytes / 8 ? kMaxBytes + 1 : e.count * e.width;
        if (!add(items_, 1, kMaxItems)) return refuse(dravon::error::AbortResource::materialized_row_items);
        if (!add(bytes_, b, kMaxBytes)) return refuse(dravon::error::AbortResource::materialized_row_bytes);
        break;
      }
      case ChargeEvent::Reserve:
        if (!add(bytes_, e.count, kMaxBytes)) return refuse(dravon::error::AbortResource::materialized_row_bytes);
        reserved_ += e.count;
        break;
      default: broken("unknown charge kind");
    }
    return {};
  }
  void release(std::uint64_t n) override {
    if (!aborted_) check(n <= reserved_, "release of more than was reserved");
    const std::uint64_t m = n < reserved_ ? n : reserved_;
    reserved_ -= m;
    bytes_ -= m;
  }

  void number(std::string_view path, std::string_view name, dravon::decode::NumericValue v) override {
    value(path, name);
    digest_ = digest_ * 131 + static_cast<std::uint64_t>(v.kind) + v.u64;
  }
  void time(std::string_view path, std::string_view name, std::uint32_t sec, std::uint32_t nsec) override {
    value(path, name);
    digest_ = digest_ * 131 + sec + nsec;
  }
  void string(std::string_view path, std::string_view name, std::string_view text) override {
    value(path, name);
    check_text(text);
    digest_ = digest_ * 131 + text.size();
  }
  void null(std::string_view path, std::string_view name) override { value(path, name); }
  void bytes(std::string_view path, std::string_view name, dravon::decode::Bytes data) override {
    value(path, name);
    touch(data);
  }
  void numeric_array(std::string_view path, std::string_view name, dravon::decode::NumericKind kind,
                     dravon::decode::Bytes data) override {
    value(path, name);
    check(data.size() % dravon::decode::numeric_kind_width(kind) == 0, "typed array of partial elements");
    touch(data);
  }
  void numeric_array_owned(std::string_view path, std::string_view name, dravon::decode::NumericKind kind,
                           dravon::decode::ByteBuffer&& data) override {
    dravon::decode::ByteBuffer owned(std::move(data));
    numeric_array(path, name, kind, owned);
  }
  void begin_struct(std::string_view name) override { open(name); }
  void end_struct() override { close("end_struct without begin_struct"); }
  void begin_list(std::string_view name, std::uint64_t) override { open(name); }
  void end_list() override { close("end_list without begin_list"); }

  // After a successful decode every bracket must be closed.
  void finish(bool decode_ok) const {
    if (decode_ok && !aborted_) check(depth_ == 0, "decode succeeded with open brackets");
  }
  bool aborted() const { return aborted_; }
  std::uint64_t digest() const { return digest_; }

 private:
  static bool add(std::uint64_t& counter, std::uint64_t n, std::uint64_t limit) {
    if (n > limit || counter > limit - n) return false;
    counter += n;
    return true;
  }
  ChargeResult refuse(dravon::error::AbortResource r) {
    aborted_ = true;
    abort_ = dravon::error::DecodeAbort{r, 0, std::nullopt};
    return dravon::fail(abort_);
  }
  void check_text(std::string_view t) const {
    check(dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()),
          "a text handed to the sink is not UTF-8");
  }
  void value(std::string_view path, std::string_view name) {
    check_text(path);
    check_text(name);
    ++values_;
    check(values_ <= 64 * (kMaxVisits + kMaxItems), "values beyond every limit");
  }
  void open(std::string_view name) {
    check_text(name);
    ++depth_;
    check(depth_ < 100000, "unbounded nesting");
  }
  void close(const char* unmatched) {
    check(depth_ > 0, unmatched);
    --depth_;
  }
  void touch(dravon::decode::Bytes data) {
    // Reads the first and last byte so ASan sees a range that is not there.
    if (!data.empty()) digest_ = digest_ * 131 + data.front() + data.back();
  }

  Mode mode_;
  bool aborted_ = false;
  dravon::error::DecodeAbort abort_{};
  std::uint64_t visits_ = 0;
  std::uint64_t items_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t depth_ = 0;
  std::uint64_t digest_ = 0;
};

}  // namespace fuzz

namespace fuzz {

// A reader's or decoder's failure must have a printable UTF-8 text.
inline void check_decode_error(const dravon::error::DecodeError& e) {
  const std::string text = e.to_string();
  check(!text.empty(), "DecodeError without a text");
  if (!dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    show("error", text);
    broken("DecodeError text is not UTF-8");
  }
}

}  // namespace fuzz
