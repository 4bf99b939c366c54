// A sink for tests: logs every event as a line of text and builds a JSON
// tree of the delivered values, with switches for strictness, selection,
// tree building and an abort at the n-th charge.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravon/decode/value_sink.hpp"
#include "dravon/text.hpp"

namespace wire_test {

using dravon::decode::Bytes;
using dravon::decode::ByteBuffer;
using dravon::decode::ChargeEvent;
using dravon::decode::ChargeResult;
using dravon::decode::NumericKind;
using dravon::decode::NumericValue;

// Writes each byte as two lowercase hex digits, in order, so an empty span gives an empty string;
// the log lines for bytes and numeric arrays use it.
inline std::string hex(Bytes b) {
  std::string out;
  for (auto c : b) out += dravon::text::hex_lower(c, 2);
  return out;
}

// Reads the span as packed elements of the given kind, each numeric_kind_width bytes wide; the
// loop stops at the last whole element, so for u32 and 10 bytes it yields two values and drops the
// trailing 2 bytes.
inline nlohmann::json array_json(NumericKind kind, Bytes b) {
  nlohmann::json a = nlohmann::json::array();
  const std::size_t w = dravon::decode::numeric_kind_width(kind);
  for (std::size_t i = 0; i + w <= b.size(); i += w) {
    const std::uint8_t* p = b.data() + i;
    switch (kind) {
      case NumericKind::i8: a.push_back(static_cast<std::int8_t>(p[0])); break;
      case NumericKind::u8: a.push_back(p[0]); break;
      // Each element is copied out with memcpy into a local, so the span needs no alignment, and
      // its bytes are read in host order as they stand.
      case NumericKind::i16: { std::int16_t v; std::memcpy(&v, p, 2); a.push_back(v); break; }
      case NumericKind::u16: { std::uint16_t v; std::memcpy(&v, p, 2); a.push_back(v); break; }
      case NumericKind::i32: { std::int32_t v; std::memcpy(&v, p, 4); a.push_back(v); break; }
      case NumericKind::u32: { std::uint32_t v; std::memcpy(&v, p, 4); a.push_back(v); break; }
      case NumericKind::i64: { std::int64_t v; std::memcpy(&v, p, 8); a.push_back(v); break; }
      case NumericKind::u64: { std::uint64_t v; std::memcpy(&v, p, 8); a.push_back(v); break; }
      // f32 values are widened to double before going into the JSON array.
      case NumericKind::f32: { float v; std::memcpy(&v, p, 4); a.push_back(static_cast<double>(v)); break; }
      case NumericKind::f64: { double v; std::memcpy(&v, p, 8); a.push_back(v); break; }
    }
  }
  return a;
}

class RecordingSink : public dravon::decode::ValueSink {
 public:
  // strict, tree and values are returned as they stand by is_strict, wants_tree and wants_values,
  // so a test sets them before decoding.
  bool strict = true;
  bool tree = true;
  bool values = true;
  // When set, only these paths are selected, with everything below them and
  // the way to them.
  std::optional<std::set<std::string>> selection;
  // Answer a DecodeAbort at this (0-based) charge.
  std::optional<std::size_t> abort_at_charge;
  // Leave charges and releases out of the log.
  bool log_charges = true;

  // One line per event in arrival order; values_only and has_values sort these lines by their
  // leading word, so new log lines must keep those prefixes in step.
  std::vector<std::string> log;
  // Values and brackets delivered while no struct or list is open land directly in this object.
  nlohmann::json root = nlohmann::json::object();
  // Only advanced while abort_at_charge is set, since the increment sits on the right of the && in
  // charge.
  std::size_t charges = 0;

  bool wants_values() override { return values; }
  bool wants_tree() override { return tree; }
  bool has_selection() override { return selection.has_value(); }
  // Paths and fields get the same answer, and both are logged as "select" lines.
  bool selects_path(std::string_view path, std::string_view name) override {
    return selects_field(path, name);
  }
  // The name is ignored. With selection {"a.b"}: "a.b" is selected exactly, "a.b.c" through its
  // prefix "a.b", and "a" because an entry starts with "a."; "ab" and "x" answer no.
  bool selects_field(std::string_view path, std::string_view) override {
    // A selected path selects everything below it, and the way to it.
    bool yes = !selection || selection->count(std::string(path)) != 0;
    // Tries each prefix ending just before a dot, stopping at the first one that is in the
    // selection.
    for (std::size_t dot = path.find('.'); !yes && dot != std::string_view::npos;
         dot = path.find('.', dot + 1))
      yes = selection->count(std::string(path.substr(0, dot))) != 0;
    if (!yes) {
      const std::string below = std::string(path) + ".";
      // The set is ordered, so the first entry not below path + "." is the only one that needs
      // checking for that prefix.
      auto next = selection->lower_bound(below);
      yes = next != selection->end() && next->compare(0, below.size(), below) == 0;
    }
    log.push_back(dravon::text::cat("select ", path, yes ? " yes" : " no"));
    return yes;
  }
  bool is_strict() override { return strict; }
  // Charges only go into the log when log_charges is set, but the abort check runs either way.
  ChargeResult charge(const ChargeEvent& e) override {
    if (log_charges) {
      switch (e.kind) {
        case ChargeEvent::Poll: log.push_back("poll"); break;
        case ChargeEvent::Visits: log.push_back(dravon::text::cat("visits ", e.count)); break;
        case ChargeEvent::Container: log.push_back(dravon::text::cat("container ", e.count)); break;
        case ChargeEvent::NumericArray:
          log.push_back(dravon::text::cat("numarr ", e.count, " ", e.width, " ", e.name_length));
          break;
        case ChargeEvent::Reserve: log.push_back(dravon::text::cat("reserve ", e.count)); break;
      }
    }
    // Post-increment compares the old count, so abort_at_charge 0 fails the very first charge.
    // Only that one index fails; later charges succeed again.
    if (abort_at_charge && charges++ == *abort_at_charge) {
      dravon::error::DecodeAbort a;
      a.resource = dravon::error::AbortResource::message_value_visits;
      a.limit = 7;
      return dravon::fail(a);
    }
    return {};
  }
  void release(std::uint64_t n) override {
    if (log_charges) log.push_back(dravon::text::cat("release ", n));
  }
  // The log line marks the kind with f, i or u, or writes true or false, while the tree gets the
  // plain JSON value.
  void number(std::string_view path, std::string_view name, NumericValue v) override {
    std::string t;
    nlohmann::json j;
    switch (v.kind) {
      case NumericValue::Kind::F64: t = dravon::text::cat("f", v.f64); j = v.f64; break;
      case NumericValue::Kind::I64: t = dravon::text::cat("i", v.i64); j = v.i64; break;
      case NumericValue::Kind::U64: t = dravon::text::cat("u", v.u64); j = v.u64; break;
      case NumericValue::Kind::Bool: t = v.boolean ? "true" : "false"; j = v.boolean; break;
    }
    log.push_back(dravon::text::cat("num ", path, " ", name, " = ", t));
    put(name, std::move(j));
  }
  void time(std::string_view path, std::string_view name, std::uint32_t s,
            std::uint32_t ns) override {
    log.push_back(dravon::text::cat("time ", path, " ", name, " = ", s, ".", ns));
    // A time becomes an object with sec and nsec members, not a single number.
    put(name, nlohmann::json{{"sec", s}, {"nsec", ns}});
  }
  void string(std::string_view path, std::string_view name, std::string_view text) override {
    log.push_back(dravon::text::cat("str ", path, " ", name, " = ", dravon::text::quote_debug(text)));
    put(name, std::string(text));
  }
  void null(std::string_view path, std::string_view name) override {
    log.push_back(dravon::text::cat("null ", path, " ", name));
    put(name, nullptr);
  }
  void bytes(std::string_view path, std::string_view name, Bytes b) override {
    log.push_back(dravon::text::cat("bytes ", path, " ", name, " = ", hex(b)));
    // Bytes go into the tree as a JSON array of integers; only the log line uses hex.
    put(name, nlohmann::json(std::vector<std::uint8_t>(b.begin(), b.end())));
  }
  void numeric_array(std::string_view path, std::string_view name, NumericKind k,
                     Bytes b) override {
    log.push_back(dravon::text::cat("arr ", path, " ", name, " ",
                                    dravon::decode::numeric_kind_name(k), " = ", hex(b)));
    put(name, array_json(k, b));
  }
  // Builds the same tree as numeric_array, but logs "owned" so tests can tell which delivery path
  // the decoder took.
  void numeric_array_owned(std::string_view path, std::string_view name, NumericKind k,
                           ByteBuffer&& b) override {
    log.push_back(dravon::text::cat("owned ", path, " ", name, " ",
                                    dravon::decode::numeric_kind_name(k), " = ", hex(b)));
    put(name, array_json(k, b));
  }
  // Later values go inside this object until the matching end_struct pops it.
  void begin_struct(std::string_view name) override {
    log.push_back(dravon::text::cat("{ ", name));
    open(name, nlohmann::json::object());
  }
  void end_struct() override {
    log.push_back("}");
    close();
  }
  void begin_list(std::string_view name, std::uint64_t n) override {
    log.push_back(dravon::text::cat("[ ", name, " ", n));
    open(name, nlohmann::json::array());
  }
  void end_list() override {
    log.push_back("]");
    close();
  }

  // The log without charges, polls and selection questions.
  std::vector<std::string> values_only() const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l == "poll" || l.rfind("visits", 0) == 0 || l.rfind("container", 0) == 0 ||
          l.rfind("numarr", 0) == 0 || l.rfind("select", 0) == 0 ||
          l.rfind("reserve", 0) == 0 || l.rfind("release", 0) == 0)
        continue;
      out.push_back(l);
    }
    return out;
  }
  // Whether any value (not a bracket or a time) was delivered.
  bool has_values() const {
    // Nulls, times and brackets do not count; only number, string, array and bytes lines do.
    for (const auto& l : log)
      if (l.rfind("num ", 0) == 0 || l.rfind("str ", 0) == 0 || l.rfind("arr ", 0) == 0 ||
          l.rfind("owned ", 0) == 0 || l.rfind("bytes ", 0) == 0)
        return true;
    return false;
  }
  // Each begin_struct or begin_list not yet matched by its end adds one, so a balanced decode
  // leaves zero.
  int open_brackets() const { return static_cast<int>(stack_.size()); }

 private:
  // The innermost open container, or root when nothing is open.
  nlohmann::json& top() { return stack_.empty() ? root : *stack_.back(); }
  // Inside a list the name is dropped and the value appended. Inside an object it is assigned
  // under the name, so a repeated name keeps only the last value.
  void put(std::string_view name, nlohmann::json v) {
    auto& t = top();
    if (t.is_array()) t.push_back(std::move(v));
    else t[std::string(name)] = std::move(v);
  }
  // The pushed pointer stays valid because every write goes into the new child until close pops
  // it; only then can appends to the parent move its elements.
  void open(std::string_view name, nlohmann::json v) {
    auto& t = top();
    if (t.is_array()) {
      t.push_back(std::move(v));
      stack_.push_back(&t.back());
    } else {
      auto& slot = t[std::string(name)];
      slot = std::move(v);
      stack_.push_back(&slot);
    }
  }
  // An end with nothing open is ignored instead of popping past root.
  void close() {
    if (!stack_.empty()) stack_.pop_back();
  }
  std::vector<nlohmann::json*> stack_;
};

// Counts the structs and lists delivered and keeps nothing else: for payloads
// that unfold into a million values.
class StructCountingSink : public dravon::decode::ValueSink {
 public:
  bool strict = true;
  bool tree = true;
  // Only begin_struct and begin_list are counted; the matching ends do nothing.
  std::uint64_t structs = 0;
  std::uint64_t lists = 0;

  bool wants_values() override { return true; }
  bool wants_tree() override { return tree; }
  bool has_selection() override { return false; }
  bool selects_path(std::string_view, std::string_view) override { return true; }
  bool selects_field(std::string_view, std::string_view) override { return true; }
  bool is_strict() override { return strict; }
  // Every charge succeeds and nothing is logged, so no limit applies, and every path and field is
  // selected.
  ChargeResult charge(const ChargeEvent&) override { return {}; }
  void release(std::uint64_t) override {}
  void number(std::string_view, std::string_view, NumericValue) override {}
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {}
  void string(std::string_view, std::string_view, std::string_view) override {}
  void null(std::string_view, std::string_view) override {}
  void bytes(std::string_view, std::string_view, Bytes) override {}
  void numeric_array(std::string_view, std::string_view, NumericKind, Bytes) override {}
  void numeric_array_owned(std::string_view, std::string_view, NumericKind,
                           ByteBuffer&&) override {}
  void begin_struct(std::string_view) override { ++structs; }
  void end_struct() override {}
  void begin_list(std::string_view, std::uint64_t) override { ++lists; }
  void end_list() override {}
};

}  // namespace wire_test
