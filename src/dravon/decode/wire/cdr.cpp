/*
 * Decodes a CDR payload in XCDR1 or XCDR2, in either byte order, against a message schema and
 * streams its values to a ValueSink. decode_to_sink reads the 4-byte encapsulation header to
 * choose the byte order, the XCDR version and the root's layout. It then builds a Decoder whose
 * run reads the root by position, inside one DHEADER, or as a mutable parameter list. A mutable
 * struct is first scanned into scanned_ entries of id and bytes, then matched to fields through a
 * MemberIdTable; a union picks its case through a UnionCaseTable or by scanning its case list.
 * CdrWire::prepare builds both tables once per schema, and otherwise the decoder builds them as
 * needed. Before any element count is honoured, check_count compares it with a lower bound of
 * bytes per element, computed by min_bytes_message and min_bytes_element.
 */
#include "dravon/decode/wire/cdr.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravon/decode/numeric_array.hpp"
#include "dravon/decode/wire/decoder_base.hpp"
#include "dravon/decode/wire/wire_text.hpp"
#include "dravon/log/log.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::wire::cdr {

namespace {

using schema::ArrayDim;
using schema::Extensibility;
using schema::FieldDef;
using schema::FieldKind;
using schema::MessageDef;
using schema::MessageSchema;
using schema::PrimitiveType;
using Path = FieldPathStack::Path;
using PathScope = FieldPathStack::Scope;

constexpr std::string_view kLogTarget = "dravon::decode::wire::cdr";
// Saturation value for byte bounds whose sum or product would overflow, and the base of the two
// cache markers in min_bytes_message.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A view of one byte range with its own alignment origin at position 0.
struct Reader {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  // Offset of the next byte within data; every advance checks remaining() first, so pos never
  // passes len and remaining() cannot wrap.
  std::size_t pos = 0;

  Reader() = default;
  Reader(const std::uint8_t* d, std::size_t n) : data(d), len(n) {}
  std::size_t remaining() const { return len - pos; }
};

using Out = SinkView;

// One member of a mutable struct as scanned: its id and a view of its bytes.
struct Scanned {
  std::uint32_t id;
  // For a member whose length code is 5 or above, this points at the NEXTINT rather than past it,
  // and len counts those 4 bytes too.
  const std::uint8_t* data;
  std::size_t len;
};

// The least bytes of one primitive value: its width, or the length prefix
// of a string.
std::uint64_t wire_size(PrimitiveType p) {
  if (p == PrimitiveType::String || p == PrimitiveType::WString) return 4;
  return schema::primitive_size(p);
}

// How the root follows the encapsulation header: its members by position, its members inside one
// DHEADER, or a list of members by id read as a mutable struct.
enum class Layout : std::uint8_t { Plain, Delimited, ParameterList };

class Decoder : public DecoderBase {
 public:
  // The table pointers are kept, not copied, so the CdrWire that prepared them must outlive the
  // decoder; a null pointer makes member_ids build tables locally and makes unions scan their
  // cases.
  Decoder(const MessageSchema& schema, ValueSink& sink, bool little_endian, bool xcdr2,
          const CdrOptions& options, const std::vector<MemberIdTable>* member_ids,
          const std::vector<UnionCaseTable>* union_cases)
      : DecoderBase(schema, sink), le_(little_endian), xcdr2_(xcdr2),
        align8_(xcdr2 ? 4 : 8),
        empty_struct_byte_(options.empty_struct_takes_byte),
        prepared_ids_(member_ids),
        prepared_cases_(union_cases) {}

  // Returns false on the first failure, after which decode_to_sink collects take_error().
  bool run(Reader& root, Layout layout);

 private:
  // The offset is r.pos within the current Reader, which for a DHEADER body or a scanned member
  // counts from that body's start, not from the payload's.
  bool fail_eof(std::uint64_t needed, std::uint64_t offset) {
    return fail_decode(
        text::cat("unexpected EOF: needed ", needed, " more bytes at offset ", offset));
  }
  // ---- brackets and depth ---------------------------------------------
  void open_struct(const Out& o, std::string_view name) {
    o.sink->begin_struct(name);
    // Only an output that is not skipping records a bracket (0 for a struct, 1 for a list), so
    // close_down_to can later close exactly the brackets still open on the real sink.
    if (!o.skipping) brackets_[open_++] = 0;
  }
  void open_list(const Out& o, std::string_view name, std::uint64_t n) {
    o.sink->begin_list(name, n);
    if (!o.skipping) brackets_[open_++] = 1;
  }
  void close_struct(const Out& o) {
    o.sink->end_struct();
    if (!o.skipping) --open_;
  }
  void close_list(const Out& o) {
    o.sink->end_list();
    if (!o.skipping) --open_;
  }
  // Closes the real sink's brackets down to `mark`, innermost first.
  void close_down_to(std::size_t mark) {
    // Used after a mutable member fails in lenient mode; entries are recorded only by non-skipping
    // outputs, and this closes them on real_.
    while (open_ > mark) {
      if (brackets_[--open_] == 0)
        real_.sink->end_struct();
      else
        real_.sink->end_list();
    }
  }

  // ---- primitive reads ------------------------------------------------
  bool align(Reader& r, std::size_t n) {
    // Padding counts from the Reader's own start: at pos 5 with n 4 it is (4 - 1) % 4 = 3, and at
    // pos 8 it is 0.
    const std::size_t pad = (n - r.pos % n) % n;
    if (pad > r.remaining()) return fail_eof(pad, r.pos);
    r.pos += pad;
    return true;
  }
  template <class T>
  bool read_uint(Reader& r, T& out) {
    out = 0;
    // Eight-byte values align to align8_ (4 in XCDR2), one-byte values not at all, and the others
    // to their own width.
    if constexpr (sizeof(T) == 8) {
      if (!align(r, align8_)) return false;
    } else if constexpr (sizeof(T) > 1) {
      if (!align(r, sizeof(T))) return false;
    }
    if (r.remaining() < sizeof(T)) return fail_eof(sizeof(T), r.pos);
    // Copied byte by byte to avoid an unaligned load, then byte-swapped when the payload is
    // big-endian.
    std::memcpy(&out, r.data + r.pos, sizeof(T));
    r.pos += sizeof(T);
    if constexpr (sizeof(T) == 2) {
      if (!le_) out = __builtin_bswap16(out);
    } else if constexpr (sizeof(T) == 4) {
      if (!le_) out = __builtin_bswap32(out);
    } else if constexpr (sizeof(T) == 8) {
      if (!le_) out = __builtin_bswap64(out);
    }
    return true;
  }
  bool read_u32(Reader& r, std::uint32_t& out) { return read_uint(r, out); }
  bool read_raw(Reader& r, std::uint64_t n, const std::uint8_t*& out) {
    // The bound is checked in 64 bits before narrowing to size_t; nothing is copied, and out
    // points into the payload.
    if (n > r.remaining()) return fail_eof(n, r.pos);
    out = r.data + r.pos;
    r.pos += static_cast<std::size_t>(n);
    return true;
  }
  // The body is a fresh Reader, so alignment inside it restarts at its first byte. r is already
  // past all n bytes, so whatever the body leaves unread is passed over.
  bool read_dheader(Reader& r, Reader& body) {
    std::uint32_t n = 0;
    if (!read_u32(r, n)) return false;
    const std::uint8_t* p = nullptr;
    if (!read_raw(r, n, p)) return false;
    body = Reader(p, n);
    return true;
  }
  // A primitive value; `has` is false for a string (passed over).
  bool read_primitive(Reader& r, PrimitiveType p, NumericValue& v, bool& has);
  [[gnu::always_inline]] bool read_primitive_inline(Reader& r, PrimitiveType p, NumericValue& v,
                                                    bool& has);
  bool read_string(Reader& r, std::string_view& text);
  // The length read here includes any terminating NUL, so the whole string is passed over.
  bool skip_string(Reader& r) {
    std::uint32_t n = 0;
    if (!read_u32(r, n)) return false;
    const std::uint8_t* p = nullptr;
    return read_raw(r, n, p);
  }

  // ---- structure --------------------------------------------------------
  bool decode_struct(Reader& r, std::uint64_t index, Path parent, const Out& o);
  bool members(Reader& r, const MessageDef& m, Path parent, const Out& o);
  bool optional_member(Reader& r, const FieldDef& f, Path parent, const Out& o, bool selected);
  bool member_value(Reader& r, const FieldDef& f, Path parent, const Out& o);
  bool scalar(Reader& r, const FieldDef& f, Path parent, const Out& o);
  bool array(Reader& r, const FieldDef& f, std::size_t dim, std::string_view name, Path path,
             const Out& o);
  bool array_level(Reader& r, const FieldDef& f, std::size_t dim, std::string_view name,
                   Path path, const Out& o);
  bool collection_header(const FieldDef& f, std::size_t dim) const;
  bool element(Reader& r, const FieldDef& f, Path path, const Out& o);
  bool skip_array(Reader& r, const FieldDef& f, std::size_t dim, const Out& o);
  bool skip_array_level(Reader& r, const FieldDef& f, std::size_t dim, const Out& o);
  bool skip_elements(Reader& r, const FieldDef& f, std::uint64_t count, const Out& o);
  bool mutable_struct(Reader& r, const MessageDef& m, Path parent, const Out& o);
  bool scan_mutable(Reader& body);
  bool scan_parameter_list(Reader& r);
  const MemberIdTable& member_ids(const MessageDef& m);
  bool mutable_members(const MessageDef& m, std::size_t first, std::size_t last, Path parent,
                       const Out& o);
  bool member_failure(std::uint32_t id, Path parent, std::string_view name);
  bool union_value(Reader& r, std::uint64_t index, Path path, std::string_view name,
                   const Out& o);
  // With `bracketed` false the union's members go to the sink as the
  // enclosing message's own: a union that is the root.
  bool positional_union(Reader& r, const MessageDef& u, Path path, std::string_view name,
                        const Out& o, bool bracketed = true);
  // The root's members in declaration order, or a union root's
  // discriminator and case.
  bool root_members(Reader& r, const MessageDef& m);
  bool skip_union(Reader& r, std::uint64_t index, const MessageDef& u, const Out& o);

  // ---- bounds on counts -----------------------------------------------
  std::uint64_t min_bytes_message(std::uint64_t index, std::uint32_t depth);
  std::uint64_t min_bytes_element(const FieldDef& f, std::size_t dim, std::uint32_t depth);
  // Refuses a count of elements (of `f` below `dim` levels) that the bytes
  // left cannot hold, before anything is reserved or delivered for them.
  bool check_count(const Reader& r, const FieldDef& f, std::size_t dim, std::uint64_t count);

  // Whether the sink takes the field `name` below `parent`: always, unless
  // it builds a tree under a selection that leaves the field out.
  bool selects(const Out& o, Path parent, std::string_view name) {
    // The PathScope pushes `name` below `parent` only for the length of the question.
    if (!o.tree || !o.selection) return true;
    PathScope s(paths_, parent, name);
    return o.sink->selects_field(s.view(), name);
  }

  // The caller owns the scope, so the returned Path stays valid for as long as the caller's
  // optional lives; with cond false nothing is pushed and an empty Path comes back.
  Path path_if(bool cond, Path parent, std::string_view name, std::optional<PathScope>& scope) {
    if (!cond) return Path{};
    scope.emplace(paths_, parent, name);
    return scope->path();
  }

  bool le_;
  bool xcdr2_;
  // Alignment of 64-bit values: XCDR2 aligns nothing beyond 4.
  std::size_t align8_;
  bool empty_struct_byte_;
  // Member id tables built with the codec, or null; `local_ids_` holds those
  // built during this payload otherwise.
  const std::vector<MemberIdTable>* prepared_ids_;
  // Keyed by the MessageDef's address and filled lazily by member_ids.
  std::unordered_map<const MessageDef*, MemberIdTable> local_ids_;
  const std::vector<UnionCaseTable>* prepared_cases_;
  // A stack shared by nested mutable structs: each mutable_struct appends its members after the
  // current end and trims back to that point on return.
  std::vector<Scanned> scanned_;
  // Least byte counts per message index, for this payload only.
  std::uint64_t* min_cache_ = nullptr;
  // Inline cache for schemas of up to 64 messages; larger schemas use min_big_.
  std::array<std::uint64_t, 64> min_small_;
  std::vector<std::uint64_t> min_big_;
  // Number of live entries in brackets_.
  std::size_t open_ = 0;
  // Only the entries below `open_` are ever read.
  std::array<std::uint8_t, 2 * kMaxNestingDepth + 8> brackets_;
};

bool Decoder::run(Reader& root, Layout layout) {
  // The root is charged as one visit before anything is read, and a poll charge follows a complete
  // read.
  if (!charge(real_, ChargeEvent::visits(1))) return false;
  const MessageDef* m = message(schema_.root_index);
  if (!m) return false;
  switch (layout) {
    case Layout::Plain:
      if (!root_members(root, *m)) return false;
      break;
    case Layout::Delimited: {
      Reader body;
      if (!read_dheader(root, body)) return false;
      if (!root_members(body, *m)) return false;
      break;
    }
    case Layout::ParameterList:
      // A parameter-list header makes the root read by member id whatever extensibility it
      // declares; CdrWire::prepare builds the root's id table for this case.
      if (!mutable_struct(root, *m, Path{}, real_)) return false;
      break;
  }
  return charge(real_, ChargeEvent::poll());
}

bool Decoder::root_members(Reader& r, const MessageDef& m) {
  if (!m.is_union) return members(r, m, Path{}, real_);
  // A union holds its discriminator and one case, not a member of every
  // case. Read by position, as the header says, it needs its case table
  // (the schema reader refuses a union that has none unless it is mutable,
  // whose writers give it a parameter-list header).
  if (!m.union_info)
    return fail_decode("root union read by position has no case label its discriminator can hold and no default");
  // No name and no struct bracket: the discriminator and the case appear as the root's own fields.
  return positional_union(r, m, Path{}, {}, real_, /*bracketed=*/false);
}

// Out-of-line form for the less frequent callers; the hot loop in members() uses the inline form.
bool Decoder::read_primitive(Reader& r, PrimitiveType p, NumericValue& v, bool& has) {
  return read_primitive_inline(r, p, v, has);
}

inline bool Decoder::read_primitive_inline(Reader& r, PrimitiveType p, NumericValue& v,
                                           bool& has) {
  // Each case below leaves has true, except a string, whose bytes are skipped, and an unlisted
  // type, which reads nothing.
  has = true;
  switch (p) {
    case PrimitiveType::Bool: {
      if (r.remaining() < 1) return fail_eof(1, r.pos);
      const std::uint8_t b = r.data[r.pos];
      // Only 0 and 1 are accepted; on any other byte pos stays on that byte, so the error reports
      // its offset.
      if (b > 1)
        return fail_decode(text::cat("invalid bool byte 0x", text::hex_lower(b, 2),
                                     " at offset ", r.pos));
      r.pos += 1;
      v = NumericValue::from_bool(b == 1);
      return true;
    }
    case PrimitiveType::Int8: {
      std::uint8_t x = 0;
      if (!read_uint(r, x)) return false;
      // The cast sign-extends, so byte 0xFF gives -1.
      v = NumericValue::from_i64(static_cast<std::int8_t>(x));
      return true;
    }
    case PrimitiveType::Int16: {
      std::uint16_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_i64(static_cast<std::int16_t>(x));
      return true;
    }
    case PrimitiveType::Int32: {
      std::uint32_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_i64(static_cast<std::int32_t>(x));
      return true;
    }
    case PrimitiveType::Int64: {
      std::uint64_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_i64(static_cast<std::int64_t>(x));
      return true;
    }
    case PrimitiveType::UInt8: {
      std::uint8_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_u64(x);
      return true;
    }
    case PrimitiveType::UInt16: {
      std::uint16_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_u64(x);
      return true;
    }
    case PrimitiveType::UInt32: {
      std::uint32_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_u64(x);
      return true;
    }
    case PrimitiveType::UInt64: {
      std::uint64_t x = 0;
      if (!read_uint(r, x)) return false;
      v = NumericValue::from_u64(x);
      return true;
    }
    case PrimitiveType::Float32: {
      std::uint32_t x = 0;
      if (!read_uint(r, x)) return false;
      float f;
      // The bits are reinterpreted, not converted, and a float widens to double exactly.
      std::memcpy(&f, &x, 4);
      v = NumericValue::from_f64(static_cast<double>(f));
      return true;
    }
    case PrimitiveType::Float64: {
      std::uint64_t x = 0;
      if (!read_uint(r, x)) return false;
      double d;
      std::memcpy(&d, &x, 8);
      v = NumericValue::from_f64(d);
      return true;
    }
    case PrimitiveType::String:
      has = false;
      return skip_string(r);
    case PrimitiveType::WString: return fail_wstring();
  }
  // Reached only for a type value not listed above: nothing is consumed and no value is given.
  has = false;
  return true;
}

bool Decoder::read_string(Reader& r, std::string_view& text) {
  std::uint32_t n = 0;
  if (!read_u32(r, n)) return false;
  const std::uint8_t* p = nullptr;
  if (!read_raw(r, n, p)) return false;
  // An n of 6 over the bytes of hello and a NUL yields 5 text bytes; an n of 0 yields empty text.
  std::size_t len = n;
  // One terminating NUL is the wire's, not the text's.
  if (len != 0 && p[len - 1] == 0) --len;
  // Only the last byte is dropped, so embedded NULs stay; utf8_lossy gets text_scratch_ as its
  // buffer.
  text = utf8_lossy(Bytes(p, len), text_scratch_);
  return true;
}

bool Decoder::decode_struct(Reader& r, std::uint64_t index, Path parent, const Out& o) {
  const MessageDef* m = message(index);
  if (!m) return false;
  // enter() bounds the nesting depth and is paired with the leave() below.
  if (!enter()) return false;
  // A union holds one member, so it cannot multiply values by itself: it is
  // counted only as an array element (check_count), never here, so that no
  // value counts twice.
  if (!m->is_union && min_bytes_message(index, 0) == 0 && !take_free_struct()) return false;
  bool ok;
  bool plain = false;
  switch (m->extensibility) {
    case Extensibility::Appendable:
      if (xcdr2_) {
        // The body bounds the struct, placeholder byte included.
        Reader body;
        ok = read_dheader(r, body);
        // With o.values false only the DHEADER is read, and the body is passed over whole.
        if (ok && o.values) ok = members(body, *m, parent, o);
      } else {
        ok = members(r, *m, parent, o);
        plain = true;
      }
      break;
    case Extensibility::Mutable: ok = mutable_struct(r, *m, parent, o); break;
    default:
      ok = members(r, *m, parent, o);
      plain = true;
      break;
  }
  // When the options ask for it, an empty struct's placeholder byte is read only where no DHEADER
  // bounds the body, and never for a union.
  if (ok && plain && empty_struct_byte_ && m->fields.empty() && !m->is_union) {
    std::uint8_t placeholder;
    ok = read_uint(r, placeholder);
  }
  leave();
  return ok;
}

bool Decoder::members(Reader& r, const MessageDef& m, Path parent, const Out& o) {
  // Every field is charged as a visit before any of them is read.
  if (!charge(o, ChargeEvent::visits(m.fields.size()))) return false;
  for (const FieldDef& f : m.fields) {
    const Out* fo = &o;
    Path fparent = parent;
    const bool selected = selects(o, parent, f.name);
    if (!selected) {
      // An unselected field is still read, into skip_ with an empty path, so the position stays in
      // step with the wire.
      fo = &skip_;
      fparent = Path{};
    }
    if (f.optional) {
      if (!optional_member(r, f, fparent, *fo, selected)) return false;
    } else if (f.dims.empty() && f.field_kind == FieldKind::Primitive &&
               f.primitive != PrimitiveType::String && f.primitive != PrimitiveType::WString) {
      // The common case, a plain number or bool, read right here.
      NumericValue v;
      bool has;
      if (!read_primitive_inline(r, f.primitive, v, has)) return false;
      if (fo->values) {
        PathScope s(paths_, fparent, f.name);
        fo->sink->number(s.view(), f.name, v);
      }
    } else {
      if (!member_value(r, f, fparent, *fo)) return false;
    }
    if (!charge(o, ChargeEvent::poll())) return false;
  }
  return true;
}

// For an unselected member `o` is already skip_; `selected` only lets the XCDR1 branch pass over
// the bounded bytes without decoding them.
bool Decoder::optional_member(Reader& r, const FieldDef& f, Path parent, const Out& o,
                              bool selected) {
  // In XCDR2 presence is one unaligned flag byte, and any nonzero value means present.
  if (xcdr2_) {
    if (r.remaining() < 1) return fail_eof(1, r.pos);
    const std::uint8_t flag = r.data[r.pos++];
    if (flag == 0) return true;
    return member_value(r, f, parent, o);
  }
  // XCDR1: a parameter header gives the member's length; 0 means absent.
  if (!align(r, 4)) return false;
  std::uint16_t pid, plen;
  if (!read_uint(r, pid) || !read_uint(r, plen)) return false;
  std::uint64_t length = plen;
  // An id of 0x3F01 in the low 14 bits marks an extended header: a 32-bit id follows, ignored
  // here, and then a 32-bit length.
  if ((pid & 0x3FFF) == 0x3F01) {
    std::uint32_t id, len32;
    if (!read_u32(r, id) || !read_u32(r, len32)) return false;
    length = len32;
  }
  if (length == 0) return true;
  const std::uint8_t* p = nullptr;
  if (!read_raw(r, length, p)) return false;
  // An unselected member is passed over whole, undecoded.
  if (!selected) return true;
  // Decoding inside a Reader bounded by the length passes over any bytes the member does not use.
  Reader body(p, static_cast<std::size_t>(length));
  return member_value(body, f, parent, o);
}

bool Decoder::member_value(Reader& r, const FieldDef& f, Path parent, const Out& o) {
  // A scalar goes straight to scalar(). An array is walked level by level only for a sink that
  // builds a tree; otherwise skip_array passes it over.
  if (f.dims.empty()) return scalar(r, f, parent, o);
  if (!o.tree) return skip_array(r, f, 0, o);
  std::optional<PathScope> scope;
  // The array's path is built only when a selection may need it.
  const Path path = path_if(o.selection, parent, f.name, scope);
  return array(r, f, 0, f.name, path, o);
}

bool Decoder::scalar(Reader& r, const FieldDef& f, Path parent, const Out& o) {
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: {
      // Two 32-bit halves, seconds then nanoseconds, each aligned to 4.
      std::uint32_t sec, nsec;
      if (!read_u32(r, sec) || !read_u32(r, nsec)) return false;
      std::optional<PathScope> scope;
      const Path path = path_if(o.values, parent, f.name, scope);
      // The sink is called even when o.values is false, but then with an empty path.
      o.sink->time_or_duration(f.field_kind, paths_.view(path), f.name, sec, nsec);
      return true;
    }
    case FieldKind::Message: {
      const MessageDef* m = message(f.message_index);
      if (!m) return false;
      if (m->is_union) {
        // A union gets a path even without values, because its case choice consults selects() with
        // that path.
        PathScope s(paths_, parent, f.name);
        return union_value(r, f.message_index, s.path(), f.name, o);
      }
      std::optional<PathScope> scope;
      const Path path = path_if(o.values, parent, f.name, scope);
      open_struct(o, f.name);
      if (!decode_struct(r, f.message_index, path, o)) return false;
      close_struct(o);
      return true;
    }
    case FieldKind::Primitive: break;
  }
  // Text is decoded only for a sink that builds a tree; otherwise read_primitive skips the string
  // and delivers nothing.
  if (f.primitive == PrimitiveType::String && o.tree) {
    std::string_view text;
    if (!read_string(r, text)) return false;
    PathScope s(paths_, parent, f.name);
    o.sink->string(s.view(), f.name, text);
    return true;
  }
  NumericValue v;
  bool has;
  if (!read_primitive(r, f.primitive, v, has)) return false;
  if (has && o.values) {
    PathScope s(paths_, parent, f.name);
    o.sink->number(s.view(), f.name, v);
  }
  return true;
}

// Whether the level at `dim` is preceded by a DHEADER: in XCDR2, every
// sequence and every array whose elements are not primitive. A run of fixed
// dimensions is one array, whose elements are what follows the run, so only
// the run's first dimension can carry one.
bool Decoder::collection_header(const FieldDef& f, std::size_t dim) const {
  if (!xcdr2_) return false;
  // In XCDR2, an int32 field with fixed dims [3][4] gets no header at either level. With fixed [2]
  // over a sequence of int32, level 0 gets one, because next stops at the sequence, and level 1
  // does not. A sequence of structs gets one.
  if (f.dims[dim].is_fixed() && dim > 0 && f.dims[dim - 1].is_fixed()) return false;
  std::size_t next = dim + 1;
  if (f.dims[dim].is_fixed())
    while (next < f.dims.size() && f.dims[next].is_fixed()) ++next;
  if (next < f.dims.size()) return true;  // elements that are sequences
  if (f.field_kind != FieldKind::Primitive) return true;  // structs, unions, times
  // Enums and strings get a header like non-primitive elements; plain numbers and bools do not.
  return f.is_enum || f.primitive == PrimitiveType::String ||
         f.primitive == PrimitiveType::WString;
}

bool Decoder::array(Reader& r, const FieldDef& f, std::size_t dim, std::string_view name,
                    Path path, const Out& o) {
  // Past the last dimension a single element is read.
  if (dim >= f.dims.size()) return element(r, f, path, o);
  if (!collection_header(f, dim)) return array_level(r, f, dim, name, path, o);
  // Bytes the body holds beyond its elements are passed over.
  Reader body;
  return read_dheader(r, body) && array_level(body, f, dim, name, path, o);
}

bool Decoder::array_level(Reader& r, const FieldDef& f, std::size_t dim, std::string_view name,
                          Path path, const Out& o) {
  // This level counts toward the nesting limit and is paired with the leave() on the success
  // paths.
  if (!enter()) return false;
  const ArrayDim& d = f.dims[dim];
  // A fixed level's count is its declared size; a sequence reads a 32-bit count aligned to 4.
  std::uint64_t count = d.size;
  if (!d.is_fixed()) {
    std::uint32_t n = 0;
    if (!read_u32(r, n)) return false;
    count = n;
  }
  const bool last = dim + 1 == f.dims.size();
  std::optional<NumericKind> kind;
  if (last && f.field_kind == FieldKind::Primitive) kind = numeric_kind_of(f.primitive);
  // Only the last level of a numeric field is delivered as one block of raw bytes instead of one
  // value per element.
  if (kind) {
    const std::uint64_t width = numeric_kind_width(*kind);
    if (!charge(o, ChargeEvent::numeric_array(count, width, name.size()))) return false;
    if (!charge(o, ChargeEvent::visits(1))) return false;
    const std::uint8_t* p = nullptr;
    std::uint64_t bytes = 0;
    // An empty block needs no alignment and no bytes, so data is then a null, zero-length view.
    if (count != 0) {
      if (!align(r, width == 8 ? align8_ : width)) return false;
      // The product is checked for overflow before read_raw bounds it against the bytes left.
      if (__builtin_mul_overflow(count, width, &bytes))
        return fail_decode("numeric array size overflow");
      if (!read_raw(r, bytes, p)) return false;
    }
    const Bytes data(p, static_cast<std::size_t>(bytes));
    if (le_) {
      o.sink->numeric_array(paths_.view(path), name, *kind, data);
    } else {
      // For a big-endian payload the payload's bytes cannot be delivered as they stand, so they
      // are swapped into an owned buffer that is moved to the sink.
      ByteBuffer swapped;
      swapped.reserve(data.size());
      append_swapped(swapped, data, width, false);
      o.sink->numeric_array_owned(paths_.view(path), name, *kind, std::move(swapped));
    }
    leave();
    return true;
  }
  // The count is checked against the bytes left before anything is charged or the list opened, so
  // a huge count fails at once.
  if (!check_count(r, f, dim + 1, count)) return false;
  if (!charge(o, ChargeEvent::container(count))) return false;
  if (!charge(o, ChargeEvent::visits(count))) return false;
  open_list(o, name, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!last) {
      // Inner levels carry no name, and the same path is passed down.
      if (!array(r, f, dim + 1, std::string_view(), path, o)) return false;
    } else {
      if (!element(r, f, path, o)) return false;
    }
    if (!charge(o, ChargeEvent::poll())) return false;
  }
  close_list(o);
  leave();
  return true;
}

// Array elements go to the sink with an empty path and name; their place is given by the enclosing
// list.
bool Decoder::element(Reader& r, const FieldDef& f, Path path, const Out& o) {
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: {
      std::uint32_t sec, nsec;
      if (!read_u32(r, sec) || !read_u32(r, nsec)) return false;
      o.sink->time_or_duration(f.field_kind, {}, {}, sec, nsec);
      return true;
    }
    case FieldKind::Message: {
      const MessageDef* m = message(f.message_index);
      if (!m) return false;
      // A union element gets no name here; union_value opens its bracket when it decodes.
      if (m->is_union) return union_value(r, f.message_index, path, {}, o);
      open_struct(o, {});
      if (!decode_struct(r, f.message_index, path, o)) return false;
      close_struct(o);
      return true;
    }
    case FieldKind::Primitive: break;
  }
  if (f.primitive == PrimitiveType::String) {
    std::string_view text;
    if (!read_string(r, text)) return false;
    o.sink->string({}, {}, text);
    return true;
  }
  NumericValue v;
  bool has;
  if (!read_primitive(r, f.primitive, v, has)) return false;
  if (has) o.sink->number({}, {}, v);
  return true;
}

// Array data for a sink that builds no tree. A run of dimensions without an
// inner sequence is one run of elements, as many as the dimensions multiply
// to (taken from the dimensions themselves: a typedef of an array type may
// leave the field's element count at its target's); a sequence below another
// dimension is walked level by level so that every inner count is read
// where it stands.
bool Decoder::skip_array(Reader& r, const FieldDef& f, std::size_t dim, const Out& o) {
  // When this level has a DHEADER, the body it bounds holds the rest.
  if (!collection_header(f, dim)) return skip_array_level(r, f, dim, o);
  Reader body;
  return read_dheader(r, body) && skip_array_level(body, f, dim, o);
}

bool Decoder::skip_array_level(Reader& r, const FieldDef& f, std::size_t dim, const Out& o) {
  // Inner levels with a count or a DHEADER of their own are walked.
  bool inner_sequence = false;
  for (std::size_t i = dim + 1; i < f.dims.size(); ++i)
    if (!f.dims[i].is_fixed() || collection_header(f, i)) inner_sequence = true;
  if (!inner_sequence) {
    // Flat case: this level's count times every fixed size below it. A sequence of 3 over fixed
    // [4][2] of int16 gives 3 * 4 * 2 = 24 elements, or 48 bytes.
    std::uint64_t count = f.dims[dim].size;
    if (!f.dims[dim].is_fixed()) {
      std::uint32_t n = 0;
      if (!read_u32(r, n)) return false;
      count = n;
    }
    bool overflow = false;
    for (std::size_t i = dim + 1; i < f.dims.size(); ++i) {
      // A zero-sized dimension makes the whole run empty whatever came before, so an earlier
      // overflow no longer matters.
      if (f.dims[i].size == 0) {
        count = 0;
        overflow = false;
        break;
      }
      overflow |= __builtin_mul_overflow(count, f.dims[i].size, &count);
    }
    if (overflow) return fail_decode("numeric array size overflow");
    return skip_elements(r, f, count, o);
  }
  if (!enter()) return false;
  std::uint64_t count = f.dims[dim].size;
  if (!f.dims[dim].is_fixed()) {
    std::uint32_t n = 0;
    if (!read_u32(r, n)) return false;
    count = n;
  }
  // The bound uses the least size of one inner level, before any of the count is walked.
  if (!check_count(r, f, dim + 1, count)) return false;
  for (std::uint64_t i = 0; i < count; ++i)
    if (!skip_array(r, f, dim + 1, o)) return false;
  leave();
  return true;
}

bool Decoder::skip_elements(Reader& r, const FieldDef& f, std::uint64_t count, const Out& o) {
  // Structs, unions and strings can differ in size per element, so they are bounded and charged
  // one by one; fixed-width elements form one raw skip charged as a single visit.
  const bool per_element =
      f.field_kind == FieldKind::Message ||
      (f.field_kind == FieldKind::Primitive &&
       (f.primitive == PrimitiveType::String || f.primitive == PrimitiveType::WString));
  if (per_element && !check_count(r, f, f.dims.size(), count)) return false;
  if (!charge(o, ChargeEvent::visits(per_element ? count : 1))) return false;
  std::uint64_t width = 0;
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: width = 8; break;
    case FieldKind::Message: {
      const MessageDef* m = message(f.message_index);
      if (!m) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (m->is_union) {
          if (!skip_union(r, f.message_index, *m, o)) return false;
        } else {
          // Structs are decoded into skip_, so nested counts, DHEADERs and alignment are honoured.
          if (!decode_struct(r, f.message_index, Path{}, skip_)) return false;
        }
        if (!charge(o, ChargeEvent::poll())) return false;
      }
      return true;
    }
    case FieldKind::Primitive:
      if (f.primitive == PrimitiveType::String) {
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!skip_string(r)) return false;
          if (!charge(o, ChargeEvent::poll())) return false;
        }
        return true;
      }
      // Only an empty run of wide strings can be passed over.
      if (f.primitive == PrimitiveType::WString) return count == 0 ? true : fail_wstring();
      // Bools are passed over raw here, without the 0/1 check that read_primitive applies.
      width = schema::primitive_size(f.primitive);
      break;
  }
  // Returning before align keeps an empty run from consuming padding.
  if (count == 0) return true;
  // Times align to their 4-byte halves.
  if (!align(r, f.field_kind != FieldKind::Primitive ? 4 : width == 8 ? align8_ : width))
    return false;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, width, &bytes))
    return fail_decode("numeric array size overflow");
  const std::uint8_t* p = nullptr;
  return read_raw(r, bytes, p);
}

// ---- mutable structs ------------------------------------------------------

bool Decoder::mutable_struct(Reader& r, const MessageDef& m, Path parent, const Out& o) {
  // Refused before any byte is read, and only for a sink that builds a tree.
  if (o.tree && m.hashed_member_ids) {
    err_.emplace(DecodeError::unsupported_field("@autoid(HASH)"));
    return false;
  }
  const std::size_t first = scanned_.size();
  // However this function returns, the destructor cuts scanned_ back to `first`, dropping this
  // struct's entries and any that a nested scan left.
  struct Trim {
    std::vector<Scanned>& v;
    std::size_t n;
    ~Trim() { v.resize(n); }
  } trim{scanned_, first};
  if (xcdr2_) {
    Reader body;
    if (!read_dheader(r, body)) return false;
    // Without values the DHEADER alone passes over the struct, and nothing is scanned.
    if (!o.values) return true;
    if (!scan_mutable(body)) return false;
  } else {
    // XCDR1 gives no outer length, so the list must be scanned even without values: only its end
    // marker, or running short of bytes, tells where it stops.
    if (!scan_parameter_list(r)) return false;
    if (!o.values) return true;
  }
  // Members are matched in wire order from this struct's own slice of scanned_.
  return mutable_members(m, first, scanned_.size(), parent, o);
}

bool Decoder::scan_mutable(Reader& body) {
  for (;;) {
    // The loop ends quietly, not as EOF, when fewer than 4 bytes are left either before or after
    // aligning.
    if (body.remaining() < 4) return true;
    if (!align(body, 4)) return false;
    if (body.remaining() < 4) return true;
    std::uint32_t header;
    if (!read_u32(body, header)) return false;
    // The length code is bits 28 to 30 and the id is the low 28 bits; bit 31 is not used here.
    // Header 0x20000005 has code 2 and id 5, so its member is 4 bytes.
    const std::uint32_t lc = (header >> 28) & 7;
    const std::uint32_t id = header & 0x0FFFFFFF;
    std::uint32_t next = 0;
    std::size_t next_pos = 0;
    // Codes 4 to 7 follow the header with a 32-bit NEXTINT, and its position is kept for codes 5
    // and up.
    if (lc >= 4) {
      if (!align(body, 4)) return false;
      next_pos = body.pos;
      if (!read_u32(body, next)) return false;
    }
    std::uint64_t size = 0;
    switch (lc) {
      case 0: size = 1; break;
      case 1: size = 2; break;
      case 2: size = 4; break;
      case 3: size = 8; break;
      case 4:
      case 5: size = next; break;
      // Counts of 4- or 8-byte units are widened to 64 bits so the product cannot overflow, and
      // read_raw bounds it.
      case 6: size = 4ull * next; break;
      default: size = 8ull * next; break;
    }
    const std::uint8_t* p = nullptr;
    if (!read_raw(body, size, p)) return false;
    Scanned s{id, p, static_cast<std::size_t>(size)};
    if (lc >= 5) {
      // The NEXTINT doubles as the member's own length prefix (its DHEADER,
      // string length or element count) and stands right before its bytes;
      // with 64-bit values aligned to 4 the member reads in place.
      s.data = body.data + next_pos;
      s.len = static_cast<std::size_t>(size) + 4;
    }
    scanned_.push_back(s);
  }
}

bool Decoder::scan_parameter_list(Reader& r) {
  for (;;) {
    if (r.remaining() < 4) return true;
    if (!align(r, 4)) return false;
    if (r.remaining() < 4) return true;
    std::uint16_t pid, plen;
    if (!read_uint(r, pid) || !read_uint(r, plen)) return false;
    // The low 14 bits are the id. 0x3F02 ends the list, and 0x3F01 marks an extended header whose
    // next two 32-bit words give the id (its low 28 bits) and the length.
    const std::uint16_t id16 = pid & 0x3FFF;
    if (id16 == 0x3F02) return true;
    std::uint32_t id = id16;
    std::uint64_t length = plen;
    if (id16 == 0x3F01) {
      std::uint32_t xid, xlen;
      if (!read_u32(r, xid) || !read_u32(r, xlen)) return false;
      id = xid & 0x0FFFFFFF;
      length = xlen;
    }
    const std::uint8_t* p = nullptr;
    // Each member's bytes are taken whole; the next header is aligned to 4 at the top of the loop.
    if (!read_raw(r, length, p)) return false;
    scanned_.push_back(Scanned{id, p, static_cast<std::size_t>(length)});
  }
}

bool Decoder::mutable_members(const MessageDef& m, std::size_t first, std::size_t last,
                              Path parent, const Out& o) {
  // A table that overflowed holds no entries, so the struct fails as a whole.
  const MemberIdTable& ids = member_ids(m);
  if (ids.overflow_field)
    return fail_decode(text::cat("auto member id for field ", m.fields[*ids.overflow_field].name,
                                 " overflows u32 (previous @id is u32::MAX)"));

  // Charged per member on the wire, including members that match no field.
  if (!charge(o, ChargeEvent::visits(last - first))) return false;
  // Order and repetition follow the wire: a member sent twice is delivered twice, and one with an
  // unknown id is passed over.
  for (std::size_t i = first; i < last; ++i) {
    const std::uint32_t id = scanned_[i].id;
    const std::optional<std::uint32_t> index = ids.find(id);
    if (!index) continue;
    const FieldDef* f = &m.fields[*index];
    const std::uint8_t* data = scanned_[i].data;
    const std::size_t len = scanned_[i].len;
    // The bracket count and depth are taken before the member, so a failure can be undone to this
    // point.
    const std::size_t mark = open_;
    const std::uint32_t depth = depth_;
    bool ok;
    if (o.tree) {
      // A union below the root is entered only when a path reaches into
      // it, as every path reaches into a union that is the root, and its
      // discriminator then goes with whatever case is asked for.
      const bool discriminator = m.is_union && f->name == schema::kUnionDiscriminator;
      if (!discriminator && !selects(o, parent, f->name)) continue;
      if (f->dims.empty() && f->field_kind == FieldKind::Primitive &&
          f->primitive == PrimitiveType::WString) {
        PathScope s(paths_, parent, f->name);
        o.sink->bytes(s.view(), f->name, Bytes(data, len));
        continue;
      }
      Reader body(data, len);
      ok = member_value(body, *f, parent, o);
    } else {
      // A sink that builds no tree gets only scalar members; array members are passed over unread.
      if (!f->dims.empty()) continue;
      Reader body(data, len);
      ok = scalar(body, *f, parent, o);
    }
    if (!ok) {
      // member_failure decides whether the error stops the decode; when it returns true the error
      // has been cleared.
      if (!member_failure(id, parent, f->name)) return false;
      // A dropped member keeps the shape: whatever it opened is closed.
      close_down_to(mark);
      depth_ = depth;
    }
    if (!charge(o, ChargeEvent::poll())) return false;
  }
  return true;
}

const MemberIdTable& Decoder::member_ids(const MessageDef& m) {
  if (prepared_ids_) {
    // The index is the message's offset in schema_.messages, where the prepared tables sit; an
    // index beyond them falls back to a local table.
    const std::size_t index = static_cast<std::size_t>(&m - schema_.messages.data());
    if (index < prepared_ids_->size()) return (*prepared_ids_)[index];
  }
  // Built at most once per message for each payload.
  auto [it, fresh] = local_ids_.try_emplace(&m);
  if (fresh) it->second = MemberIdTable::build(m);
  return it->second;
}

bool Decoder::member_failure(std::uint32_t id, Path parent, std::string_view name) {
  DecodeError& e = *err_;
  // An abort always propagates, strict or not.
  if (e.kind() == DecodeError::Kind::Aborted) return false;
  if (strict_) {
    // Only decode errors gain the member's path and id; errors of other kinds pass up unchanged.
    if (e.kind() == DecodeError::Kind::Decode) {
      std::string text = text::cat("mutable member '", join_field_path(paths_.view(parent), name),
                                   "' (id ", id, "): ", e.text());
      err_.emplace(DecodeError::decode(std::move(text)));
    }
    return false;
  }
  DRAVON_LOG(log::Level::Debug, kLogTarget,
             text::cat("skipping member id=", id, ": ", e.to_string()));
  // Lenient mode logs and clears the error, and the caller then restores brackets and depth and
  // goes on with the next member.
  err_.reset();
  return true;
}

// ---- unions ---------------------------------------------------------------

bool Decoder::union_value(Reader& r, std::uint64_t index, Path path, std::string_view name,
                          const Out& o) {
  const MessageDef* u = message(index);
  if (!u) return false;
  // A sink that builds no tree needs the bytes only passed over.
  if (!o.tree) return skip_union(r, index, *u, o);
  // A mutable union is read like a mutable struct: its members, discriminator included, come by
  // id.
  if (u->extensibility == Extensibility::Mutable) {
    open_struct(o, name);
    if (!decode_struct(r, index, path, o)) return false;
    close_struct(o);
    return true;
  }
  // Without case information no case can be chosen, so the union is passed over.
  if (!u->union_info) return skip_union(r, index, *u, o);
  if (!enter()) return false;
  bool ok;
  // Only XCDR2 wraps an appendable union in a DHEADER.
  if (u->extensibility == Extensibility::Appendable && xcdr2_) {
    Reader body;
    ok = read_dheader(r, body) && positional_union(body, *u, path, name, o);
  } else {
    ok = positional_union(r, *u, path, name, o);
  }
  if (ok) leave();
  return ok;
}

bool Decoder::positional_union(Reader& r, const MessageDef& u, Path path, std::string_view name,
                               const Out& o, bool bracketed) {
  // The discriminator is field 0 and must be primitive.
  if (u.fields.empty() || u.fields[0].field_kind != FieldKind::Primitive) {
    // No discriminator to read: the union is passed over as a whole.
    return skip_union(r, ~std::uint64_t{0}, u, o);
  }
  const FieldDef& disc = u.fields[0];
  NumericValue v;
  bool has;
  if (!read_primitive(r, disc.primitive, v, has)) return false;
  // A string discriminator is passed over, and nothing else is read or delivered.
  if (!has) return true;
  std::int64_t label = 0;
  // Each value kind becomes a signed 64-bit label. Unsigned values wrap, so 2^64 - 1 becomes -1;
  // bools give 0 or 1. Floats truncate toward zero, with NaN giving 0 and values beyond the limits
  // saturating to them.
  switch (v.kind) {
    case NumericValue::Kind::I64: label = v.i64; break;
    case NumericValue::Kind::U64: label = static_cast<std::int64_t>(v.u64); break;
    case NumericValue::Kind::Bool: label = v.boolean ? 1 : 0; break;
    case NumericValue::Kind::F64: {
      const double d = v.f64;
      if (std::isnan(d)) label = 0;
      else if (d >= 9223372036854775807.0) label = std::numeric_limits<std::int64_t>::max();
      else if (d <= -9223372036854775808.0) label = std::numeric_limits<std::int64_t>::min();
      else label = static_cast<std::int64_t>(d);
      break;
    }
  }
  if (bracketed) open_struct(o, name);
  // The discriminator is delivered with an empty path, even to a skipping output.
  o.sink->number({}, disc.name, v);
  std::optional<std::uint64_t> selected;
  if (u.union_info) {
    const UnionCaseTable* table = nullptr;
    // A prepared table is used only when it is non-empty, which happens only for unions of more
    // than 16 cases. Otherwise the declared cases are scanned in order and the first match wins,
    // the same choice the table's keep-first rule makes.
    if (prepared_cases_) {
      const std::size_t index = static_cast<std::size_t>(&u - schema_.messages.data());
      if (index < prepared_cases_->size() && !(*prepared_cases_)[index].by_label.empty())
        table = &(*prepared_cases_)[index];
    }
    if (table) {
      auto it = std::lower_bound(table->by_label.begin(), table->by_label.end(), label,
                                 [](const auto& e, std::int64_t v) { return e.first < v; });
      if (it != table->by_label.end() && it->first == label) selected = it->second;
    } else {
      for (const auto& [case_label, member] : u.union_info->cases) {
        if (case_label == label) {
          selected = member;
          break;
        }
      }
    }
    // With no matching label the default member is taken; with neither, only the discriminator is
    // delivered.
    if (!selected) selected = u.union_info->default_member;
  }
  if (selected) {
    if (*selected >= u.fields.size())
      return fail_decode(text::cat("union member index ", *selected, " outside the union"));
    // The discriminator above is delivered whatever the selection, the case
    // only when it is asked for.
    const FieldDef& arm = u.fields[*selected];
    const bool wanted = selects(o, path, arm.name);
    if (!member_value(r, arm, wanted ? path : Path{}, wanted ? o : skip_)) return false;
  }
  if (bracketed) close_struct(o);
  return true;
}

bool Decoder::skip_union(Reader& r, std::uint64_t index, const MessageDef& u, const Out& o) {
  (void)o;
  if (u.extensibility == Extensibility::Mutable ||
      (u.extensibility == Extensibility::Appendable && xcdr2_)) {
    // A DHEADER or a member list bounds these; the ~0 index from positional_union never passes
    // this check.
    if (index < schema_.messages.size()) return decode_struct(r, index, Path{}, skip_);
  }
  // A positional union can be passed over only when its case can be found from an integral or bool
  // discriminator.
  if (!u.fields.empty() && u.union_info && u.fields[0].field_kind == FieldKind::Primitive) {
    const PrimitiveType p = u.fields[0].primitive;
    if (p != PrimitiveType::Float32 && p != PrimitiveType::Float64 &&
        p != PrimitiveType::String && p != PrimitiveType::WString) {
      if (!enter()) return false;
      if (!positional_union(r, u, Path{}, {}, skip_)) return false;
      leave();
      return true;
    }
  }
  // In every other case nothing is consumed and the call still succeeds.
  DRAVON_LOG(log::Level::Warn, kLogTarget,
             std::string("IDL: cannot skip positional union for statistics; sibling fields may "
                         "misalign"));
  return true;
}

// ---- bounds on counts -------------------------------------------------------

std::uint64_t Decoder::min_bytes_element(const FieldDef& f, std::size_t dim, std::uint32_t depth) {
  // A sequence level may be empty, so it needs only its count plus any DHEADER; a fixed level
  // needs its size times one inner element.
  if (dim < f.dims.size()) {
    const ArrayDim& d = f.dims[dim];
    const std::uint64_t header = collection_header(f, dim) ? 4 : 0;
    if (!d.is_fixed()) return header + 4;
    if (d.size == 0) return header;
    const std::uint64_t inner = min_bytes_element(f, dim + 1, depth);
    std::uint64_t out;
    // Saturates to kU64Max, so an impossible size fails check_count instead of wrapping. For XCDR1
    // int32 [3] the result is 3 * 4 + 0 = 12.
    if (__builtin_mul_overflow(d.size, inner, &out) || __builtin_add_overflow(out, header, &out))
      return kU64Max;
    return out;
  }
  switch (f.field_kind) {
    case FieldKind::Time:
    case FieldKind::Duration: return 8;
    // depth grows only through message fields, so a deep chain of them stops at kMaxNestingDepth.
    case FieldKind::Message: return min_bytes_message(f.message_index, depth + 1);
    case FieldKind::Primitive:
      return wire_size(f.primitive);
  }
  return 0;
}

// The least number of bytes one value of a message takes. A lower bound:
// a message met again while it is being measured, or too deep, counts 0.
std::uint64_t Decoder::min_bytes_message(std::uint64_t index, std::uint32_t depth) {
  constexpr std::uint64_t kUnknown = kU64Max;
  constexpr std::uint64_t kBusy = kU64Max - 1;
  // A bad index or excess depth counts 0, which keeps the result a lower bound; that 0 is not
  // cached.
  if (index >= schema_.messages.size() || depth > kMaxNestingDepth) return 0;
  if (!min_cache_) {
    // Most schemas fit the inline table; only large ones take the heap.
    if (schema_.messages.size() <= min_small_.size()) {
      min_cache_ = min_small_.data();
    } else {
      min_big_.assign(schema_.messages.size(), kUnknown);
      min_cache_ = min_big_.data();
    }
    std::fill(min_cache_, min_cache_ + schema_.messages.size(), kUnknown);
  }
  // kBusy marks a message whose sum is in progress; meeting it again through recursion counts 0
  // instead of looping.
  if (min_cache_[index] == kBusy) return 0;
  if (min_cache_[index] != kUnknown) return min_cache_[index];
  const MessageDef& m = schema_.messages[index];
  std::uint64_t total = 0;
  if (m.is_union) {
    total = 0;  // a union that cannot be read may take no bytes
  } else if (m.extensibility == Extensibility::Mutable) {
    total = xcdr2_ ? 4 : 0;
  } else if (m.extensibility == Extensibility::Appendable && xcdr2_) {
    total = 4;
  } else {
    min_cache_[index] = kBusy;
    // For an XCDR1 final struct {int32; float64; optional int8} the bound is 4 + 8 + 4 = 16, since
    // padding is never counted.
    for (const FieldDef& f : m.fields) {
      std::uint64_t one;
      if (f.optional) {
        one = xcdr2_ ? 1 : 4;
      } else if (f.dims.empty() && f.field_kind == FieldKind::Primitive) {
        one = wire_size(f.primitive);
      } else {
        one = min_bytes_element(f, 0, depth);
      }
      if (__builtin_add_overflow(total, one, &total)) total = kU64Max;
    }
    if (m.fields.empty() && empty_struct_byte_) total = 1;
  }
  // Cached for this payload only, since the result depends on xcdr2_ and the empty-struct option.
  min_cache_[index] = total;
  return total;
}

bool Decoder::check_count(const Reader& r, const FieldDef& f, std::size_t dim,
                          std::uint64_t count) {
  if (count == 0) return true;
  // Least bytes for one element at the given level.
  const std::uint64_t each = min_bytes_element(f, dim, 0);
  if (each == 0) {
    // Structs count themselves in decode_struct; unions do not.
    const bool structs = f.field_kind == FieldKind::Message &&
                         f.message_index < schema_.messages.size() &&
                         !schema_.messages[f.message_index].is_union;
    // Elements that may take no bytes cannot be bounded by the input's size, so
    // count_free_elements limits them instead; structs are flagged because decode_struct counts
    // each one itself.
    return count_free_elements(f, dim, count, structs);
  }
  // Dividing avoids overflowing count * each. With each 4 and 10 bytes left at most 2 elements
  // fit, so a count of 3 fails.
  if (count > r.remaining() / each)
    return fail_decode(text::cat("array of ", count, " elements needs at least ",
                                 count > kU64Max / each ? kU64Max : count * each,
                                 " bytes, ", r.remaining(), " remaining"));
  return true;
}

}  // namespace

// A field without @id takes the previous id + 1, and the first field takes 0: fields a, b @id(10)
// and c get 0, 10 and 11.
MemberIdTable MemberIdTable::build(const MessageDef& m) {
  MemberIdTable t;
  t.by_id.reserve(m.fields.size());
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    const FieldDef& f = m.fields[i];
    if (f.member_id) {
      id = *f.member_id;
    } else if (i != 0) {
      // Incrementing past u32 max fails the whole table: the field is recorded and every entry
      // dropped.
      if (id == 0xFFFFFFFFull) {
        t.overflow_field = i;
        t.by_id.clear();
        return t;
      }
      ++id;
    }
    t.by_id.emplace_back(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(i));
  }
  // Stable: of fields sharing an id the first declared stays first.
  std::stable_sort(t.by_id.begin(), t.by_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only the first entry of each id remains, so the earliest declared field wins.
  t.by_id.erase(std::unique(t.by_id.begin(), t.by_id.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                t.by_id.end());
  const std::uint64_t top = t.by_id.empty() ? 0 : std::uint64_t{t.by_id.back().first} + 1;
  // A dense vector is used when the largest id is not far beyond the count. Ids 0, 10 and 11 give
  // top 12 <= 70 and a 12-entry vector; a lone id of 1000 gives top 1001 > 66, so the sorted list
  // stays.
  if (top <= 2 * t.by_id.size() + 64) {
    t.dense.assign(static_cast<std::size_t>(top), 0);
    // dense holds index + 1, so 0 means no field has that id.
    for (const auto& [id, index] : t.by_id) t.dense[id] = index + 1;
    t.by_id = {};
  } else {
    t.by_id.shrink_to_fit();
  }
  return t;
}

std::optional<std::uint32_t> MemberIdTable::find(std::uint32_t id) const {
  // An empty table, from no fields or from overflow, also takes this branch and finds nothing.
  if (!dense.empty() || by_id.empty()) {
    if (id >= dense.size() || dense[id] == 0) return std::nullopt;
    return dense[id] - 1;
  }
  auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                             [](const auto& e, std::uint32_t v) { return e.first < v; });
  if (it == by_id.end() || it->first != id) return std::nullopt;
  return it->second;
}

UnionCaseTable UnionCaseTable::build(const MessageDef& m) {
  UnionCaseTable t;
  // A scan of a few cases costs no more than a search.
  if (!m.union_info || m.union_info->cases.size() <= 16) return t;
  // Sorted by label, keeping the first declared of equal labels, so it finds the same case as the
  // linear scan in positional_union.
  t.by_label = m.union_info->cases;
  std::stable_sort(t.by_label.begin(), t.by_label.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  t.by_label.erase(std::unique(t.by_label.begin(), t.by_label.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   t.by_label.end());
  return t;
}

void CdrWire::prepare(const schema::MessageSchema& schema) {
  // decode_to_sink uses these tables only for this same schema object, compared by address.
  prepared_ = &schema;
  union_cases_.clear();
  // Every message gets an entry; UnionCaseTable::build leaves it empty for non-unions and for
  // small unions.
  union_cases_.resize(schema.messages.size());
  for (std::size_t i = 0; i < schema.messages.size(); ++i)
    union_cases_[i] = UnionCaseTable::build(schema.messages[i]);
  member_ids_.clear();
  member_ids_.resize(schema.messages.size());
  // A parameter-list root is read by member id whatever its declaration.
  for (std::size_t i = 0; i < schema.messages.size(); ++i)
    if (schema.messages[i].extensibility == Extensibility::Mutable || i == schema.root_index)
      member_ids_[i] = MemberIdTable::build(schema.messages[i]);
}

DecodeResult<void> CdrWire::decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                           ValueSink& sink) const {
  // The 4-byte header is required even when the body is empty.
  if (payload.size() < 4) return error::decode_fail("CDR payload too short for encapsulation header");
  // The representation id is the first two bytes, big-endian; the two option bytes after it are
  // not read.
  const std::uint16_t id = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  bool le = false;
  bool xcdr2 = false;
  Layout layout = Layout::Plain;
  // Odd ids are little-endian; 0x0000 to 0x0003 are XCDR1 and 0x0006 to 0x000B are XCDR2. 0x0002/3
  // and 0x000A/B are parameter lists, 0x0008/9 are delimited, and the rest are plain.
  switch (id) {
    case 0x0000: break;
    case 0x0001: le = true; break;
    case 0x0002: layout = Layout::ParameterList; break;
    case 0x0003: le = true; layout = Layout::ParameterList; break;
    case 0x0006: xcdr2 = true; break;
    case 0x0007: xcdr2 = true; le = true; break;
    case 0x0008: xcdr2 = true; layout = Layout::Delimited; break;
    case 0x0009: xcdr2 = true; le = true; layout = Layout::Delimited; break;
    case 0x000A: xcdr2 = true; layout = Layout::ParameterList; break;
    case 0x000B: xcdr2 = true; le = true; layout = Layout::ParameterList; break;
    default: return error::decode_fail(text::cat("unknown CDR encapsulation 0x", text::hex_upper(id, 4)));
  }
  // The body starts after the header, so all alignment counts from there.
  Reader root(payload.data() + 4, payload.size() - 4);
  // The prepared tables are passed only when prepare ran on this schema; otherwise the decoder
  // builds member ids as needed and scans union cases.
  Decoder d(schema, sink, le, xcdr2, options_, prepared_ == &schema ? &member_ids_ : nullptr,
            prepared_ == &schema ? &union_cases_ : nullptr);
  if (!d.run(root, layout)) return fail(d.take_error());
  return {};
}

}  // namespace dravon::decode::wire::cdr
