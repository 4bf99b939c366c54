#include "dravon/decode/msgpack.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "dravon/decode/json.hpp"
#include "dravon/decode/msgpack_value.hpp"
#include "dravon/decode/tree_array.hpp"
#include "dravon/text.hpp"

namespace dravon::decode {

namespace {

using schema::FieldDef;
using schema::MessageDef;
using Path = FieldPathStack::Path;

// Packs the elements of a MessagePack array as `kind`; nothing as soon as one
// is not a number that fits.
std::optional<ByteBuffer> msgpack_numbers_to_bytes(const MsgpackDocument& doc, const MsgpackNode& array,
                                                   NumericKind kind) {
  const std::size_t width = numeric_kind_width(kind);
  ByteBuffer out(array.size * width);
  const MsgpackNode* e = doc.first_child(array);
  for (std::size_t i = 0; i < array.size; ++i, e = doc.next(e)) {
    std::uint8_t* at = out.data() + i * width;
    bool ok = false;
    switch (e->kind) {
      case MsgpackKind::Unsigned: ok = pack_unsigned(at, kind, e->u); break;
      case MsgpackKind::Negative: ok = pack_negative(at, kind, e->i); break;
      case MsgpackKind::F32: ok = pack_float(at, kind, static_cast<double>(e->f32)); break;
      case MsgpackKind::F64: ok = pack_float(at, kind, e->f64); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

// The member name of a map key: a UTF-8 string as it is, an integer in
// decimal; nothing for any other key.
[[gnu::always_inline]] inline std::optional<std::string_view> key_text(const MsgpackNode& key, char (&buf)[24]) {
  switch (key.kind) {
    case MsgpackKind::Str:
      if (key.flag) return key.text();
      return std::nullopt;
    case MsgpackKind::Unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, key.u);
      return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    case MsgpackKind::Negative: {
      auto r = std::to_chars(buf, buf + sizeof buf, key.i);
      return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    default: return std::nullopt;
  }
}

class MsgpackWalk {
 public:
  MsgpackWalk(const schema::MessageSchema& schema, const FieldNameIndex& names, ValueSink& sink, const MsgpackDocument& doc)
      : schema_(schema), names_(names), sink_(sink), doc_(doc), tree_(sink.wants_tree()) {}

  [[gnu::noinline]] DecodeResult<void> map(const MsgpackNode& m, const MessageDef* def, Path path,
                                           std::size_t depth) {
    if (depth >= kUntreedObjectDepth && !tree_) return {};
    DRAVON_TRY(charge_sink(sink_, ChargeEvent::visits(m.size)));
    const bool selecting = sink_.has_selection();
    const bool with_paths = selecting || !tree_;
    const std::size_t sources = sources_.size();
    const bool repeats = find_repeated_keys(m);
    const MsgpackNode* key = doc_.first_child(m);
    for (std::size_t i = 0; i < m.size; ++i) {
      const MsgpackNode* val = doc_.next(key);
      const MsgpackNode* following = doc_.next(val);
      char buf[24];
      std::optional<std::string_view> name = key_text(*key, buf);
      key = following;
      if (!name) continue;
      if (repeats) {
        val = sources_[sources + i];
        if (val == nullptr) continue;
      }
      FieldPathStack::Scope member_path(paths_, with_paths ? path : Path{}, with_paths ? *name : std::string_view());
      Path own = with_paths ? member_path.path() : Path{};
      if (selecting && !sink_.selects_field(paths_.view(own), *name)) continue;
      DRAVON_TRY(value(*val, names_.find(schema_, def, *name), own, *name, depth));
      DRAVON_TRY(charge_sink(sink_, ChargeEvent::poll()));
    }
    sources_.resize(sources);
    return {};
  }

 private:
  DecodeResult<void> value(const MsgpackNode& v, const FieldDef* type, Path path, std::string_view name,
                           std::size_t depth) {
    std::string_view p = paths_.view(path);
    switch (v.kind) {
      case MsgpackKind::Nil: sink_.null(p, name); return {};
      case MsgpackKind::Bool: sink_.number(p, name, NumericValue::from_bool(v.flag)); return {};
      case MsgpackKind::Unsigned:
        sink_.number(p, name,
                     v.u <= static_cast<std::uint64_t>(INT64_MAX)
                         ? NumericValue::from_i64(static_cast<std::int64_t>(v.u))
                         : NumericValue::from_u64(v.u));
        return {};
      case MsgpackKind::Negative: sink_.number(p, name, NumericValue::from_i64(v.i)); return {};
      case MsgpackKind::F32: sink_.number(p, name, NumericValue::from_f64(static_cast<double>(v.f32))); return {};
      case MsgpackKind::F64: sink_.number(p, name, NumericValue::from_f64(v.f64)); return {};
      case MsgpackKind::Str:
        if (!tree_) return {};
        if (v.flag) sink_.string(p, name, v.text());
        else sink_.bytes(p, name, Bytes(v.data, v.size));
        return {};
      case MsgpackKind::Bin:
      case MsgpackKind::Ext:
        if (tree_) sink_.bytes(p, name, Bytes(v.data, v.size));
        return {};
      case MsgpackKind::Array:
        if (!tree_) return {};
        return array(v, type, path, name, depth);
      case MsgpackKind::Map:
        sink_.begin_struct(name);
        DRAVON_TRY(map(v, nested_definition(schema_, type), path, depth + 1));
        sink_.end_struct();
        return {};
    }
    return {};
  }

  // Out of line, like the map step, so that the frames of the recursion
  // through nested arrays and maps stay small (payloads nest up to 1023 deep).
  [[gnu::noinline]] DecodeResult<void> array(const MsgpackNode& v, const FieldDef* type, Path path,
                                             std::string_view name, std::size_t depth) {
    return deliver_tree_array(
        sink_, type, paths_.view(path), name, v.size,
        [&](NumericKind kind) { return msgpack_numbers_to_bytes(doc_, v, kind); },
        [&]() -> DecodeResult<void> {
          const MsgpackNode* e = doc_.first_child(v);
          for (std::size_t i = 0; i < v.size; ++i, e = doc_.next(e)) {
            DRAVON_TRY(value(*e, type, path, std::string_view(), depth));
            DRAVON_TRY(charge_sink(sink_, ChargeEvent::poll()));
          }
          return {};
        });
  }

  // A key given twice reads as a dict keeps it, and as JSON objects read:
  // its last value, in the place of its first. When two entries of `m` have
  // one member name, appends to sources_ the value each entry of `m` reads:
  // for the first entry of a name, the value of the last one; for the
  // others, none. False, with nothing appended, when every name differs.
  bool find_repeated_keys(const MsgpackNode& m) {
    if (m.size < 2 || (m.size <= kFewEntries && !few_names_repeat(m))) return false;
    names_seen_.clear();
    const MsgpackNode* key = doc_.first_child(m);
    for (std::size_t i = 0; i < m.size; ++i) {
      const MsgpackNode* val = doc_.next(key);
      char buf[24];
      if (key_text(*key, buf)) names_seen_.push_back(KeyEntry{key, val, i});
      key = doc_.next(val);
    }
    // By name, then by place.
    std::sort(names_seen_.begin(), names_seen_.end(), [](const KeyEntry& a, const KeyEntry& b) {
      char abuf[24], bbuf[24];
      const std::string_view an = *key_text(*a.key, abuf), bn = *key_text(*b.key, bbuf);
      return an != bn ? an < bn : a.place < b.place;
    });
    const auto same_name = [](const KeyEntry& a, const KeyEntry& b) {
      char abuf[24], bbuf[24];
      return *key_text(*a.key, abuf) == *key_text(*b.key, bbuf);
    };
    if (std::adjacent_find(names_seen_.begin(), names_seen_.end(), same_name) == names_seen_.end()) return false;
    const std::size_t base = sources_.size();
    sources_.resize(base + m.size, nullptr);
    for (auto first = names_seen_.begin(); first != names_seen_.end();) {
      auto last = first;
      while (last + 1 != names_seen_.end() && same_name(*first, last[1])) ++last;
      sources_[base + first->place] = last->value;
      first = last + 1;
    }
    return true;
  }

  // Maps of this many entries or fewer, most of them, are looked over by
  // comparing every pair of names, without sorting and without the heap.
  static constexpr std::size_t kFewEntries = 8;

  bool few_names_repeat(const MsgpackNode& m) const {
    // Left uninitialised: only the first `named` are read.
    struct Name {
      const char* data;
      std::size_t size;
    } names[kFewEntries];
    char digits[kFewEntries][24];
    std::size_t named = 0;
    const MsgpackNode* key = doc_.first_child(m);
    for (std::size_t i = 0; i < m.size; ++i, key = doc_.next(doc_.next(key))) {
      const std::optional<std::string_view> name = key_text(*key, digits[named]);
      if (!name) continue;
      for (std::size_t j = 0; j < named; ++j)
        if (text::same_short_text(std::string_view(names[j].data, names[j].size), *name)) return true;
      names[named++] = Name{name->data(), name->size()};
    }
    return false;
  }

  struct KeyEntry {
    const MsgpackNode* key;
    const MsgpackNode* value;
    std::size_t place;
  };

  const schema::MessageSchema& schema_;
  const FieldNameIndex& names_;
  ValueSink& sink_;
  const MsgpackDocument& doc_;
  const bool tree_;
  FieldPathStack paths_;
  // The named entries of the map being looked over for repeated names.
  std::vector<KeyEntry> names_seen_;
  // Per map with repeated names being walked, the value each entry reads
  // (none: the entry is left out); the maps nested in it follow its part.
  std::vector<const MsgpackNode*> sources_;
};

}  // namespace

DecodeResult<void> MsgpackCodec::decode_to_sink(Bytes payload, ValueSink& sink) const {
  MsgpackDocument doc;
  if (auto r = doc.read(payload.data(), payload.size()); !r.ok())
    return error::decode_fail(text::cat("invalid MessagePack message: ", r.error()));
  if (doc.root().kind != MsgpackKind::Map) return error::decode_fail("MessagePack message root is not a map");
  DRAVON_TRY(charge_sink(sink, ChargeEvent::visits(1)));
  MsgpackWalk walk(schema_, names_, sink, doc);
  DRAVON_TRY(walk.map(doc.root(), &schema_.root(), Path{}, 0));
  return charge_sink(sink, ChargeEvent::poll());
}

}  // namespace dravon::decode
