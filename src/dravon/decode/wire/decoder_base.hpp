// What the binary wire decoders share for one decode call: the sink with its
// answers asked once, the counting skip sink around it, the failure being
// returned, the nesting bound and the reusable path buffer.
#pragma once

#include <optional>
#include <string>

#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/decode/wire/wire_limits.hpp"
#include "dravon/error/decode_error.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::wire {

// A sink with its answers asked once.
struct SinkView {
  ValueSink* sink;
  bool tree;
  bool values;
  bool selection;
  bool skipping;
};

class DecoderBase {
 public:
  DecoderBase(const schema::MessageSchema& schema, ValueSink& sink)
      : schema_(schema),
        skip_sink_(sink),
        real_{&sink, sink.wants_tree(), sink.wants_values(), sink.has_selection(), false},
        skip_{&skip_sink_, false, false, false, true},
        strict_(sink.is_strict()) {}
  DecoderBase(const DecoderBase&) = delete;
  DecoderBase& operator=(const DecoderBase&) = delete;

  DecodeError take_error() { return std::move(*err_); }

 protected:
  bool fail_decode(std::string text) {
    err_.emplace(DecodeError::decode(std::move(text)));
    return false;
  }
  bool fail_wstring() {
    err_.emplace(DecodeError::unsupported_field("wstring"));
    return false;
  }
  // The skip sink answers every charge but polls and visits itself.
  bool charge(const SinkView& o, const ChargeEvent& e) {
    if (o.skipping && e.kind != ChargeEvent::Poll && e.kind != ChargeEvent::Visits) return true;
    auto r = o.sink->charge(e);
    if (r.ok()) return true;
    err_.emplace(DecodeError::aborted(r.error()));
    return false;
  }
  bool enter() {
    if (++depth_ > kMaxNestingDepth)
      return fail_decode(text::cat("nesting deeper than ", kMaxNestingDepth, " levels"));
    return true;
  }
  void leave() { --depth_; }
  const schema::MessageDef* message(std::uint64_t index) {
    if (index >= schema_.messages.size()) {
      fail_decode(text::cat("message index ", index, " outside the schema"));
      return nullptr;
    }
    return &schema_.messages[index];
  }
  // One more struct whose encoding may take no bytes. Nested fields of such
  // structs are not bounded by the payload: a schema whose messages each hold
  // two fields of the next would otherwise unfold into exponentially many
  // values from an empty payload.
  bool take_free_struct() {
    if (free_budget_ == 0)
      return fail_decode(text::cat("structs that take no bytes exceed the limit of ",
                                   kMaxElementsWithoutBytes, " such values per message"));
    --free_budget_;
    return true;
  }
  bool fail_too_many_free(std::uint64_t count) {
    return fail_decode(text::cat("array of ", count,
                                 " elements that take no bytes exceeds the limit of ",
                                 kMaxElementsWithoutBytes, " such elements per message"));
  }
  // `count` elements at array level `dim` of `f`, each taking no bytes. Every
  // value that takes no bytes counts once: a struct where it is decoded
  // (take_free_struct), any other element (an empty inner list, a union) here,
  // by the level that holds it; an inner list that holds elements counts
  // through them. A count past the bound fails here, before the loop, for
  // structs as well.
  bool count_free_elements(const schema::FieldDef& f, std::size_t dim, std::uint64_t count,
                           bool elements_are_structs) {
    const bool values = dim >= f.dims.size();
    if (!values && f.dims[dim].size != 0) return true;
    if (count > free_budget_) return fail_too_many_free(count);
    if (!(values && elements_are_structs)) free_budget_ -= count;
    return true;
  }

  const schema::MessageSchema& schema_;
  CountingSkipSink skip_sink_;
  SinkView real_;
  SinkView skip_;
  bool strict_;
  std::optional<DecodeError> err_;
  FieldPathStack paths_;
  std::string text_scratch_;
  std::uint64_t free_budget_ = kMaxElementsWithoutBytes;
  std::uint32_t depth_ = 0;
};

}  // namespace dravon::decode::wire
