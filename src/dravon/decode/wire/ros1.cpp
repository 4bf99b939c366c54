/*
 * Decodes one ROS 1 payload against a MessageSchema by walking the root message's fields in schema
 * order with a single cursor (`pos_`), and turns what it reads into ValueSink events. Each step
 * goes through an `Out` view. When the view builds a tree, arrays, strings and structs are
 * delivered element by element. Otherwise arrays are passed over with the skip_* methods, which
 * only advance the cursor. Strict decoding fails when a value runs past the payload end. Lenient
 * decoding moves the cursor to the end, so every later value is dropped. Every visit, array and
 * poll is charged against the budget through `charge`. Messages whose encoding may take no bytes
 * are found through `takes_bytes` and `message_needs_bytes`, and are counted so that a huge
 * declared count cannot loop freely.
 */
#include "dravon/decode/wire/ros1.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dravon/decode/wire/decoder_base.hpp"
#include "dravon/decode/wire/wire_text.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::wire::ros1 {

namespace {

using schema::ArrayDim;
using schema::FieldDef;
using schema::FieldKind;
using schema::MessageDef;
using schema::MessageSchema;
using schema::PrimitiveType;
using Path = FieldPathStack::Path;
using PathScope = FieldPathStack::Scope;

using Out = SinkView;

// True only for scalar string kinds. These carry their own length prefix, so arrays of them are
// charged and skipped one element at a time rather than as a single fixed-width block.
bool is_text(const FieldDef& f) {
  return f.field_kind == FieldKind::Primitive &&
         (f.primitive == PrimitiveType::String || f.primitive == PrimitiveType::WString);
}

class Decoder : public DecoderBase {
 public:
  Decoder(const MessageSchema& schema, Bytes payload, ValueSink& sink)
      : DecoderBase(schema, sink), data_(payload.data()), len_(payload.size()) {}

  bool run();

 private:
  // Saturates at 0, so the checks below never wrap even if the cursor stands at or past the end.
  std::size_t remaining() const { return pos_ < len_ ? len_ - pos_ : 0; }
  bool at_end() const { return pos_ >= len_; }
  // Lenient readers stop here. After this, `at_end()` makes callers drop every remaining value
  // instead of reading it.
  void to_end() { pos_ = len_; }

  // The fail_* helpers record a decode error through `fail_decode` and return its result, which
  // callers return in turn. The messages report the bytes needed against the bytes left.
  bool fail_short(std::string_view name, std::uint64_t needs) {
    return fail_decode(text::cat("field '", name, "' ends before its value is complete: needs ",
                                 needs, " bytes, ", remaining(), " remaining"));
  }
  bool fail_prefix(std::string_view name) {
    return fail_decode(text::cat("truncated array-length prefix for '", name, "'"));
  }
  bool fail_lost_sync(std::string_view name, std::uint64_t count) {
    return fail_decode(text::cat("array '", name, "' length ", count, " > remaining ",
                                 remaining(), " bytes \xE2\x80\x94 decoder lost sync"));
  }
  bool fail_past_end(std::string_view name, std::uint64_t bytes) {
    return fail_decode(text::cat("array '", name, "' extends past payload end: needs ", bytes,
                                 " bytes, ", remaining(),
                                 " remaining \xE2\x80\x94 decoder lost sync"));
  }
  // Copies four bytes in host byte order with no bounds check. Every caller first checks
  // `remaining()` for the 4 or 8 bytes it reads, and the read itself always succeeds.
  bool u32(std::uint32_t& out) {
    std::memcpy(&out, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }

  bool message_fields(const MessageDef& m, Path parent, const Out& o);
  bool field(const FieldDef& f, Path parent, const Out& o);
  bool array(const FieldDef& f, std::size_t dim, std::string_view name, Path path, const Out& o);
  bool element(const FieldDef& f, Path path, const Out& o);
  bool read_primitive(std::string_view name, PrimitiveType p, NumericValue& v, bool& has);
  [[gnu::always_inline]] bool read_primitive_inline(std::string_view name, PrimitiveType p,
                                                    NumericValue& v, bool& has);
  bool take_string(std::string_view name, Bytes& bytes, bool& has);
  bool read_string(std::string_view name, std::string_view& text, bool& has);
  bool skip_string(std::string_view name);
  bool skip_sequence(const FieldDef& f, const Out& o);
  bool skip_elements(const FieldDef& f, std::uint64_t count, const Out& o);
  bool skip_message(std::uint64_t index, const Out& o);
  bool skip_bytes(std::string_view name, std::uint64_t count, std::uint64_t width);
  bool skip_field(const FieldDef& f, const Out& o);

  // Whether the encoding of `f` below `dim` array levels takes any byte.
  bool field_needs_bytes(const FieldDef& f, std::size_t dim);
  bool sequence_count_fits(const FieldDef& f, std::size_t dim, std::uint64_t count);
  bool message_needs_bytes(std::uint64_t index);
  // message_needs_bytes of a message of the schema, remembered for the call.
  bool takes_bytes(const MessageDef& m);
  // Bounds the elements that take no bytes, whose count no payload limits.
  bool count_free_elements(const FieldDef& f, std::size_t dim, std::uint64_t count);

  // A borrowed view of the payload; string and numeric-array events point into it, so the payload
  // must outlive the decoder.
  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  // Scratch state for `message_needs_bytes`, reset on each call: `seen_` marks messages already
  // queued and `walk_` is its explicit stack.
  std::vector<std::uint8_t> seen_;
  // Per message index: 0 not yet asked, 1 takes bytes, 2 may take none.
  std::vector<std::uint8_t> takes_bytes_;
  std::vector<std::uint64_t> walk_;
};

// Charges one visit for the root, decodes its fields into the real sink, then polls the budget
// once more. Bytes left after the root's last field are not examined.
bool Decoder::run() {
  if (!charge(real_, ChargeEvent::visits(1))) return false;
  const MessageDef* m = message(schema_.root_index);
  if (!m) return false;
  if (!message_fields(*m, Path{}, real_)) return false;
  return charge(real_, ChargeEvent::poll());
}

// All fields of the message are charged as visits up front. `enter` bounds the nesting depth, and
// each field is followed by a poll.
bool Decoder::message_fields(const MessageDef& m, Path parent, const Out& o) {
  if (!enter()) return false;
  if (!charge(o, ChargeEvent::visits(m.fields.size()))) return false;
  for (const FieldDef& f : m.fields) {
    const Out* fo = &o;
    Path fparent = parent;
    // A field the sink does not select is still decoded, so that the cursor stays in step with the
    // payload, but it goes to the skip view with an empty path.
    if (o.tree && o.selection) {
      PathScope s(paths_, parent, f.name);
      if (!o.sink->selects_field(s.view(), f.name)) {
        fo = &skip_;
        fparent = Path{};
      }
    }
    if (f.dims.empty() && f.field_kind == FieldKind::Primitive && !is_text(f)) {
      // The common case, a plain number or bool, read right here.
      NumericValue v;
      bool has;
      // A lenient short read returns true with `has` false, so nothing is emitted and the cursor
      // now stands at the end.
      if (!read_primitive_inline(f.name, f.primitive, v, has)) return false;
      if (has && fo->values) {
        PathScope s(paths_, fparent, f.name);
        fo->sink->number(s.view(), f.name, v);
      }
    } else if (!field(f, fparent, *fo)) {
      return false;
    }
    if (!charge(o, ChargeEvent::poll())) return false;
  }
  leave();
  return true;
}

// Routes one field. With a tree, arrays go to `array`, carrying a path only when the view has a
// selection. Without a tree, arrays are skipped, while scalars, times and structs are still read
// and delivered.
bool Decoder::field(const FieldDef& f, Path parent, const Out& o) {
  if (!f.dims.empty()) {
    if (o.tree) {
      std::optional<PathScope> scope;
      Path path;
      if (o.selection) {
        scope.emplace(paths_, parent, f.name);
        path = scope->path();
      }
      return array(f, 0, f.name, path, o);
    }
    // Without a tree, fixed arrays charge one visit per element only for structs and strings; a
    // block of fixed-width values costs a single visit.
    if (!f.dims[0].is_fixed()) return skip_sequence(f, o);
    const std::uint64_t count = f.array_count;
    const bool per_element = f.field_kind == FieldKind::Message || is_text(f);
    if (!charge(o, ChargeEvent::visits(per_element ? count : 1))) return false;
    return skip_elements(f, count, o);
  }
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: {
      // Time and Duration take eight bytes: a 32-bit seconds word followed by a 32-bit nanoseconds
      // word.
      if (remaining() < 8) {
        if (strict_) return fail_short(f.name, 8);
        to_end();
        return true;
      }
      std::uint32_t sec, nsec;
      u32(sec);
      u32(nsec);
      std::optional<PathScope> scope;
      if (o.values) scope.emplace(paths_, parent, f.name);
      o.sink->time_or_duration(f.field_kind, scope ? scope->view() : std::string_view(), f.name,
                               sec, nsec);
      return true;
    }
    case FieldKind::Message: {
      const MessageDef* m = message(f.message_index);
      if (!m) return false;
      // In lenient mode, once the data has ended, a struct whose encoding needs bytes is dropped
      // whole. A struct that takes no bytes is still emitted empty.
      if (!strict_ && at_end() && field_needs_bytes(f, 0)) return true;
      std::optional<PathScope> scope;
      Path path;
      if (o.values) {
        scope.emplace(paths_, parent, f.name);
        path = scope->path();
      }
      // A struct that takes no bytes is counted through `take_free_struct`, which can fail the
      // decode, so nested empty structs cannot be produced without limit.
      if (!takes_bytes(*m) && !take_free_struct()) return false;
      o.sink->begin_struct(f.name);
      if (!message_fields(*m, path, o)) return false;
      o.sink->end_struct();
      return true;
    }
    case FieldKind::Primitive: break;
  }
  // Only in tree mode is string text decoded and delivered. Otherwise `read_primitive` merely
  // skips the string's bytes.
  if (f.primitive == PrimitiveType::String && o.tree) {
    std::string_view text;
    bool has;
    if (!read_string(f.name, text, has)) return false;
    if (has) {
      PathScope s(paths_, parent, f.name);
      o.sink->string(s.view(), f.name, text);
    }
    return true;
  }
  NumericValue v;
  bool has;
  if (!read_primitive(f.name, f.primitive, v, has)) return false;
  if (has && o.values) {
    PathScope s(paths_, parent, f.name);
    o.sink->number(s.view(), f.name, v);
  }
  return true;
}

// An out-of-line entry to the same reader; only `message_fields` uses the always-inline form.
bool Decoder::read_primitive(std::string_view name, PrimitiveType p, NumericValue& v, bool& has) {
  return read_primitive_inline(name, p, v, has);
}

inline bool Decoder::read_primitive_inline(std::string_view name, PrimitiveType p,
                                           NumericValue& v, bool& has) {
  // `has` stays false for strings, which are skipped here and never delivered, and for lenient
  // short reads. In both cases callers emit nothing.
  has = false;
  if (p == PrimitiveType::String) return skip_string(name);
  if (p == PrimitiveType::WString) return fail_wstring();
  // The width comes from the type; for example, an Int16 needs 2 bytes, so with 1 byte left a
  // strict read fails and a lenient one moves to the end.
  const std::size_t w = schema::primitive_size(p);
  if (remaining() < w) {
    if (strict_) return fail_short(name, w);
    to_end();
    return true;
  }
  const std::uint8_t* b = data_ + pos_;
  pos_ += w;
  has = true;
  switch (p) {
    // Any nonzero byte reads as true, not only 1.
    case PrimitiveType::Bool: v = NumericValue::from_bool(b[0] != 0); break;
    case PrimitiveType::Int8: v = NumericValue::from_i64(static_cast<std::int8_t>(b[0])); break;
    case PrimitiveType::UInt8: v = NumericValue::from_u64(b[0]); break;
    case PrimitiveType::Int16: {
      std::int16_t x;
      std::memcpy(&x, b, 2);
      v = NumericValue::from_i64(x);
      break;
    }
    case PrimitiveType::UInt16: {
      std::uint16_t x;
      std::memcpy(&x, b, 2);
      v = NumericValue::from_u64(x);
      break;
    }
    case PrimitiveType::Int32: {
      std::int32_t x;
      std::memcpy(&x, b, 4);
      v = NumericValue::from_i64(x);
      break;
    }
    case PrimitiveType::UInt32: {
      std::uint32_t x;
      std::memcpy(&x, b, 4);
      v = NumericValue::from_u64(x);
      break;
    }
    case PrimitiveType::Int64: {
      std::int64_t x;
      std::memcpy(&x, b, 8);
      v = NumericValue::from_i64(x);
      break;
    }
    case PrimitiveType::UInt64: {
      std::uint64_t x;
      std::memcpy(&x, b, 8);
      v = NumericValue::from_u64(x);
      break;
    }
    case PrimitiveType::Float32: {
      float x;
      std::memcpy(&x, b, 4);
      // Float32 is widened to double, so every floating value reaches the sink as f64.
      v = NumericValue::from_f64(static_cast<double>(x));
      break;
    }
    case PrimitiveType::Float64: {
      double x;
      std::memcpy(&x, b, 8);
      v = NumericValue::from_f64(x);
      break;
    }
    // Not reached for strings, which return earlier; the cases are listed so the switch covers
    // every type.
    case PrimitiveType::String:
    case PrimitiveType::WString: has = false; break;
  }
  return true;
}

// The bytes of a string; `has` false when a lenient read found the payload
// ending first (the position then stands at the end).
bool Decoder::take_string(std::string_view name, Bytes& bytes, bool& has) {
  // A 4-byte length is read first, then that many bytes. For example, a prefix of 5 with 3 bytes
  // left fails strict decoding with "needs 5 bytes, 3 remaining", while lenient decoding moves to
  // the end. The prefix itself is consumed before that check.
  has = false;
  if (remaining() < 4) {
    if (strict_) return fail_short(name, 4);
    to_end();
    return true;
  }
  std::uint32_t n;
  u32(n);
  if (n > remaining()) {
    if (strict_) return fail_short(name, n);
    to_end();
    return true;
  }
  // The bytes are a view into the payload; nothing is copied here.
  bytes = Bytes(data_ + pos_, n);
  pos_ += n;
  has = true;
  return true;
}

bool Decoder::read_string(std::string_view name, std::string_view& text, bool& has) {
  Bytes bytes;
  if (!take_string(name, bytes, has)) return false;
  // `utf8_lossy` returns either a view of the payload or `text_scratch_`, which the next string
  // that needs repair overwrites. The sink receives the text before that can happen.
  if (has) text = utf8_lossy(bytes, text_scratch_);
  return true;
}

bool Decoder::skip_string(std::string_view name) {
  Bytes bytes;
  bool has;
  return take_string(name, bytes, has);
}

// Handles array level `dim`; past the last level it decodes one element. A fixed level takes its
// size from the schema, and a variable level reads a 4-byte count. A truncated count prefix fails
// even in lenient mode.
bool Decoder::array(const FieldDef& f, std::size_t dim, std::string_view name, Path path,
                    const Out& o) {
  if (dim >= f.dims.size()) return element(f, path, o);
  const ArrayDim& d = f.dims[dim];
  std::uint64_t count = d.size;
  if (!d.is_fixed()) {
    if (remaining() < 4) return fail_prefix(f.name);
    std::uint32_t n;
    u32(n);
    count = n;
  } else if (!strict_ && at_end() && field_needs_bytes(f, dim)) {
    return true;
  }
  const bool last = dim + 1 == f.dims.size();
  std::optional<NumericKind> kind;
  // Only the innermost level of a numeric primitive becomes one block event; structs, strings,
  // times and outer levels are walked element by element.
  if (last && f.field_kind == FieldKind::Primitive) kind = numeric_kind_of(f.primitive);
  if (kind) {
    const std::uint64_t width = numeric_kind_width(*kind);
    if (!charge(o, ChargeEvent::numeric_array(count, width, name.size()))) return false;
    if (!charge(o, ChargeEvent::visits(1))) return false;
  } else {
    // Fixed levels of zero-byte elements are counted here. Variable levels are checked below,
    // after the charge.
    if (d.is_fixed() && !count_free_elements(f, dim + 1, count)) return false;
    if (!charge(o, ChargeEvent::container(count))) return false;
    if (!charge(o, ChargeEvent::visits(count))) return false;
  }
  // Each element that needs bytes takes at least one, so a count above the remaining bytes cannot
  // be right and fails as lost sync.
  if (!d.is_fixed() && !sequence_count_fits(f, dim + 1, count)) return false;
  if (kind) {
    const std::uint64_t width = numeric_kind_width(*kind);
    std::uint64_t n = count;
    std::uint64_t bytes;
    if (strict_) {
      if (__builtin_mul_overflow(count, width, &bytes))
        return fail_decode(text::cat("array '", f.name, "' size overflow"));
      if (bytes > remaining()) return fail_past_end(f.name, bytes);
    } else {
      // Lenient decoding keeps only whole elements. For example, a count of 10 with width 4 and 18
      // bytes left gives 4 elements (16 bytes), and the leftover 2 bytes are dropped by moving to
      // the end.
      const std::uint64_t whole = remaining() / width;
      if (n > whole) n = whole;
      bytes = n * width;
    }
    // With no selection the path is empty and the sink gets an empty path view.
    o.sink->numeric_array(path.empty() ? std::string_view() : paths_.view(path), name, *kind,
                          Bytes(data_ + pos_, static_cast<std::size_t>(bytes)));
    if (n != count) to_end();
    else pos_ += static_cast<std::size_t>(bytes);
    return true;
  }
  if (!enter()) return false;
  // `begin_list` announces the full count even if a lenient read later stops early and delivers
  // fewer items.
  o.sink->begin_list(name, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Past the end a lenient read delivers nothing more for elements that
    // need bytes; the rest of the list is left out at once.
    if (!strict_ && at_end() && field_needs_bytes(f, dim + 1)) break;
    if (!last) {
      // Inner levels carry no name of their own; only the outermost list is named after the field.
      if (!array(f, dim + 1, std::string_view(), path, o)) return false;
    } else {
      if (!element(f, path, o)) return false;
    }
    if (!charge(o, ChargeEvent::poll())) return false;
  }
  o.sink->end_list();
  leave();
  return true;
}

// Decodes one leaf of an array and emits it with an empty path and name, as a list item.
bool Decoder::element(const FieldDef& f, Path path, const Out& o) {
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration:
      if (remaining() < 8) {
        if (strict_) return fail_short(f.name, 8);
        to_end();
        return true;
      } else {
        std::uint32_t sec, nsec;
        u32(sec);
        u32(nsec);
        o.sink->time_or_duration(f.field_kind, {}, {}, sec, nsec);
        return true;
      }
    case FieldKind::Message: {
      const MessageDef* m = message(f.message_index);
      if (!m) return false;
      // This uses the uncached reachability walk rather than `takes_bytes`, and it runs for each
      // element reached at the payload end.
      if (!strict_ && at_end() && message_needs_bytes(f.message_index)) return true;
      if (!takes_bytes(*m) && !take_free_struct()) return false;
      o.sink->begin_struct({});
      if (!message_fields(*m, path, o)) return false;
      o.sink->end_struct();
      return true;
    }
    case FieldKind::Primitive: break;
  }
  if (f.primitive == PrimitiveType::String) {
    std::string_view text;
    bool has;
    if (!read_string(f.name, text, has)) return false;
    if (has) o.sink->string({}, {}, text);
    return true;
  }
  NumericValue v;
  bool has;
  if (!read_primitive(f.name, f.primitive, v, has)) return false;
  if (has) o.sink->number({}, {}, v);
  return true;
}

// ---- sinks that build no tree -------------------------------------------------

bool Decoder::skip_sequence(const FieldDef& f, const Out& o) {
  // A truncated count prefix is an error in both modes.
  if (remaining() < 4) return fail_prefix(f.name);
  std::uint32_t count;
  u32(count);
  const bool per_element = f.field_kind == FieldKind::Message || is_text(f);
  if (!charge(o, ChargeEvent::visits(per_element ? count : 1))) return false;
  // Elements that take no bytes are bounded in skip_elements.
  if (count > remaining() && field_needs_bytes(f, 1)) return fail_lost_sync(f.name, count);
  return skip_elements(f, count, o);
}

// Skips `count` fixed-width values. The product is checked for overflow, and running past the end
// fails in lenient mode as well as strict.
bool Decoder::skip_bytes(std::string_view name, std::uint64_t count, std::uint64_t width) {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, width, &bytes))
    return fail_decode(text::cat("array '", name, "' size overflow"));
  if (bytes > remaining()) return fail_past_end(name, bytes);
  pos_ += static_cast<std::size_t>(bytes);
  return true;
}

bool Decoder::skip_elements(const FieldDef& f, std::uint64_t count, const Out& o) {
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: return skip_bytes(f.name, count, 8);
    case FieldKind::Message:
      // `dims.size()` as the level means the check concerns the message itself, with no array
      // levels left.
      if (!count_free_elements(f, f.dims.size(), count)) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!strict_ && at_end() && message_needs_bytes(f.message_index)) break;
        if (!skip_message(f.message_index, o)) return false;
      }
      return true;
    case FieldKind::Primitive: break;
  }
  // Each string has its own prefix, so they are skipped one by one; a lenient read stops at the
  // end.
  if (is_text(f)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!strict_ && at_end()) break;
      if (!skip_string(f.name)) return false;
    }
    return true;
  }
  return skip_bytes(f.name, count, schema::primitive_size(f.primitive));
}

// Passes over one struct, charging its fields as visits, without emitting anything.
bool Decoder::skip_message(std::uint64_t index, const Out& o) {
  const MessageDef* m = message(index);
  if (!m) return false;
  if (!enter()) return false;
  if (!takes_bytes(*m) && !take_free_struct()) return false;
  if (!charge(o, ChargeEvent::visits(m->fields.size()))) return false;
  for (const FieldDef& f : m->fields)
    if (!skip_field(f, o)) return false;
  leave();
  return true;
}

bool Decoder::skip_field(const FieldDef& f, const Out& o) {
  if (!f.dims.empty()) {
    if (!f.dims[0].is_fixed()) return skip_sequence(f, o);
    const bool per_element = f.field_kind == FieldKind::Message || is_text(f);
    if (!charge(o, ChargeEvent::visits(per_element ? f.array_count : 1))) return false;
    return skip_elements(f, f.array_count, o);
  }
  if (f.field_kind == FieldKind::Message) return skip_message(f.message_index, o);
  if (is_text(f)) return skip_string(f.name);
  // A scalar that is neither a message nor text is a primitive or a Time/Duration, which takes 8
  // bytes.
  const std::size_t w = f.field_kind == FieldKind::Primitive ? schema::primitive_size(f.primitive) : 8;
  if (remaining() < w) {
    if (strict_) return fail_short(f.name, w);
    to_end();
    return true;
  }
  pos_ += w;
  return true;
}

// ---- how many bytes a value needs -----------------------------------------------

bool Decoder::field_needs_bytes(const FieldDef& f, std::size_t dim) {
  for (std::size_t i = dim; i < f.dims.size(); ++i) {
    if (!f.dims[i].is_fixed()) return true;
    if (f.dims[i].size == 0) return false;
  }
  if (f.field_kind == FieldKind::Message)
    return f.message_index < schema_.messages.size() &&
           takes_bytes(schema_.messages[f.message_index]);
  return true;
}

// Whether any message reachable through fields that defer to their nested
// message has a field that takes bytes of its own. Each message is looked
// at once per question, so cyclic definitions end; the walk keeps its own
// stack so that a long chain of definitions cannot exhaust the call stack.
bool Decoder::message_needs_bytes(std::uint64_t index) {
  // An out-of-range index answers false.
  if (index >= schema_.messages.size()) return false;
  seen_.assign(schema_.messages.size(), 0);
  walk_.clear();
  walk_.push_back(index);
  seen_[index] = 1;
  while (!walk_.empty()) {
    const MessageDef& m = schema_.messages[walk_.back()];
    walk_.pop_back();
    for (const FieldDef& f : m.fields) {
      // A field defers when every level is fixed and nonzero. A zero-size fixed level met before
      // any variable level means the field encodes nothing, so it is skipped.
      bool defers = true;
      for (const ArrayDim& d : f.dims) {
        if (!d.is_fixed()) return true;
        if (d.size == 0) {
          defers = false;
          break;
        }
      }
      if (!defers) continue;
      // A primitive, string or time field that is not emptied by a zero-size level takes bytes, so
      // the answer is known at once.
      if (f.field_kind != FieldKind::Message) return true;
      if (f.message_index < seen_.size() && !seen_[f.message_index]) {
        seen_[f.message_index] = 1;
        walk_.push_back(f.message_index);
      }
    }
  }
  return false;
}

namespace {

// Whether the message has a field that takes bytes of its own (not through
// a nested message): yes, no, or only nested messages could tell.
enum class Own : std::uint8_t { Yes, Nested, No };
// Scans the fields in order. The first variable level, or the first non-message field not emptied
// by a zero-size level, answers Yes. Fields that are only messages give Nested. A message with no
// contributing field gives No.
Own own_bytes(const MessageDef& m) {
  bool nested = false;
  for (const FieldDef& f : m.fields) {
    bool empty = false;
    for (const ArrayDim& d : f.dims) {
      if (!d.is_fixed()) return Own::Yes;
      if (d.size == 0) {
        empty = true;
        break;
      }
    }
    if (empty) continue;
    if (f.field_kind != FieldKind::Message) return Own::Yes;
    nested = true;
  }
  return nested ? Own::Nested : Own::No;
}

}  // namespace

bool Decoder::takes_bytes(const MessageDef& m) {
  // Nearly every message answers from its own fields or those of the
  // messages it holds, without the walk and its tables.
  const Own own = own_bytes(m);
  if (own != Own::Nested) return own == Own::Yes;
  // The second pass looks one level into the held messages. Here a zero-size level anywhere in a
  // field's dims removes it from the quick check, and such cases fall through to the cached walk.
  for (const FieldDef& f : m.fields) {
    if (f.field_kind != FieldKind::Message || f.message_index >= schema_.messages.size()) continue;
    bool empty = false;
    for (const ArrayDim& d : f.dims) empty |= d.size == 0;
    if (!empty && own_bytes(schema_.messages[f.message_index]) == Own::Yes) return true;
  }
  // The index is taken from the reference's address, so `m` must be an element of
  // `schema_.messages`.
  const std::size_t index = static_cast<std::size_t>(&m - schema_.messages.data());
  // The cache is allocated lazily, on the first message that needs the full walk, and keeps its
  // answers for the rest of this payload.
  if (takes_bytes_.empty()) takes_bytes_.assign(schema_.messages.size(), 0);
  if (takes_bytes_[index] == 0) takes_bytes_[index] = message_needs_bytes(index) ? 1 : 2;
  return takes_bytes_[index] == 1;
}

// A sequence count larger than the bytes left means the decoder lost its
// place, unless the elements take no bytes (empty messages): those may be
// that many, within the bound on such values.
bool Decoder::sequence_count_fits(const FieldDef& f, std::size_t dim, std::uint64_t count) {
  if (count > remaining() && field_needs_bytes(f, dim)) return fail_lost_sync(f.name, count);
  return count_free_elements(f, dim, count);
}

bool Decoder::count_free_elements(const FieldDef& f, std::size_t dim, std::uint64_t count) {
  // A zero count, or a non-message leaf with no levels left, has nothing to bound.
  if (count == 0 || (f.field_kind != FieldKind::Message && dim >= f.dims.size())) return true;
  // Elements that need bytes are bounded by the payload itself; only zero-byte ones are counted by
  // the base class.
  if (field_needs_bytes(f, dim)) return true;
  return DecoderBase::count_free_elements(f, dim, count, true);
}

}  // namespace

DecodeResult<void> Ros1Wire::decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                            ValueSink& sink) const {
  // A fresh decoder per call keeps all cursor and cache state out of the shared wire-format
  // instance; on failure, the recorded error is taken from the decoder.
  Decoder d(schema, payload, sink);
  if (!d.run()) return fail(d.take_error());
  return {};
}

}  // namespace dravon::decode::wire::ros1
