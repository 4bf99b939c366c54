// The body shared by the schema reader and decoder harnesses.
//
// Input: one mode byte, one selection byte, the schema name up to a line
// feed, the schema text up to a NUL byte, then the payload (for the schema
// harnesses, which decode nothing, the schema is all the rest). The mode
// byte's low four bits pick one of the given encoding pairs. With its top
// bit the payload goes into the row materializer, under a projection picked
// from the schema by the selection byte, and the row into the batch builder,
// in the order the mode's 0x10 and 0x20 bits pick; without it the mode's
// other bits set the switches of a checking sink. So one input exercises a
// schema reader and a decoder under every kind of sink.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "dravon/arrow/batch_builder.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/json.hpp"
#include "dravon/decode/materializer.hpp"
#include "dravon/decode/msgpack.hpp"
#include "dravon/decode/projection.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

struct EncodingPair {
  std::string_view schema_encoding;
  std::string_view message_encoding;
};

// Include and exclude paths picked from the schema by the selection byte:
// one to three members, some of them one level down.
inline void pick_projection(const dravon::decode::schema::MessageSchema& schema, std::uint8_t salt,
                            std::vector<dravon::decode::NamePath>& include,
                            std::vector<dravon::decode::NamePath>& exclude) {
  using dravon::decode::schema::FieldKind;
  const auto& root = schema.root();
  if (root.fields.empty()) return;
  std::uint32_t h = salt * 2654435761u;
  for (int i = 0; i < 1 + (salt & 3) % 3; ++i, h = h * 1103515245u + 12345u) {
    const auto& f = root.fields[(h >> 8) % root.fields.size()];
    dravon::decode::NamePath path{f.name};
    if (f.field_kind == FieldKind::Message && f.message_index < schema.messages.size()) {
      const auto& sub = schema.messages[f.message_index].fields;
      if (!sub.empty() && (h & 0x10)) path.push_back(sub[(h >> 16) % sub.size()].name);
    } else if ((f.field_kind == FieldKind::Time || f.field_kind == FieldKind::Duration) && (h & 0x10)) {
      path.push_back((h & 0x20) ? "sec" : "nsec");
    }
    (i == 2 && (salt & 0x80) ? exclude : include).push_back(std::move(path));
  }
}

// The schema a codec decodes against: every codec that builds rows keeps one.
inline const dravon::decode::schema::MessageSchema* schema_of(const dravon::decode::MessageCodec& codec) {
  using namespace dravon::decode;
  if (const auto* c = dynamic_cast<const SchemaCodec*>(&codec)) return &c->schema();
  if (const auto* c = dynamic_cast<const JsonCodec*>(&codec)) return &c->schema();
  if (const auto* c = dynamic_cast<const MsgpackCodec*>(&codec)) return &c->schema();
  return nullptr;
}

// How the row goes into the batch. The cursor estimates each row's bytes
// before appending it, except a row parked for the next batch, which
// append_row validates alone; a failure part way drops the batch in
// progress with reset.
struct BatchPlan {
  bool estimate = true;  // row_bytes before every append
  bool reset = false;    // reset after the first append, then append again
};

inline void check_batch_error(const dravon::arrow::BatchError& e) {
  const std::string text = e.to_string();
  check(!text.empty(), "a batch failure without a text");
  check(dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        "a batch failure text that is not UTF-8");
}

// The row appended twice to a batch of the schema's columns and the batch
// finished, then once more to the emptied builder, as the cursor does with
// the rows of a channel. A row the empty builder took once it must take
// again after a reset or a finish.
inline void append_to_batch(const dravon::decode::schema::MessageSchema& schema,
                            const dravon::decode::ProjectionTree* tree, dravon::decode::ValueRef row, BatchPlan plan) {
  auto builder = dravon::arrow::BatchBuilder::make(schema, tree);
  if (!builder.ok()) {
    check_batch_error(builder.error());
    return;
  }
  auto append = [&]() {
    const std::uint64_t before = builder->rows();
    if (plan.estimate) {
      auto bytes = builder->row_bytes(row);
      if (!bytes.ok()) {
        check_batch_error(bytes.error());
        return false;
      }
    }
    auto appended = builder->append_row(row);
    if (!appended.ok()) {
      check_batch_error(appended.error());
      check(builder->rows() == before, "a refused row changed the batch");
      return false;
    }
    check(builder->rows() == before + 1, "an appended row is not counted");
    return true;
  };
  auto finish = [&](std::int64_t rows) {
    auto columns = builder->finish();
    if (!columns.ok()) {
      show("error", columns.error().to_string());
      broken("a batch of accepted rows fails to finish");
    }
    check(columns->rows == rows && columns->array->length == rows, "a finished batch lost a row");
    check(builder->rows() == 0, "a finished builder keeps rows");
  };
  if (!append()) return;
  if (plan.reset) {
    builder->reset();
    check(builder->rows() == 0, "a reset builder keeps rows");
    check(append(), "a reset builder refuses a row it took when empty");
  }
  if (!append()) return;
  finish(2);
  check(append(), "a finished builder refuses a row it took when empty");
  finish(1);
}

// The decode under the row materializer, with a projection from the input.
inline void run_materializer(const dravon::decode::MessageCodec& codec, std::uint8_t salt, BatchPlan plan,
                             std::span<const std::uint8_t> payload) {
  using namespace dravon::decode;
  const schema::MessageSchema* with_schema = schema_of(codec);
  std::optional<ProjectionTree> tree;
  if (with_schema && (salt & 0x40)) {
    std::vector<NamePath> include, exclude;
    pick_projection(*with_schema, salt, include, exclude);
    auto resolved = resolve_projection(*with_schema, include, exclude, std::nullopt);
    if (!resolved.ok()) {
      check(!resolved.error().to_string().empty(), "a projection failure without a text");
      return;
    }
    tree = std::move(*resolved);
  }
  Materializer m(tree ? &*tree : nullptr, MaterializerLimits{1048576, 134217728, 16777216});
  auto r = codec.decode_to_sink(payload, m);
  if (!r.ok()) check_decode_error(r.error());
  const bool aborted = m.status() != nullptr;
  if (!r.ok() && r.error().kind() == dravon::error::DecodeError::Kind::Aborted) {
    check(aborted, "decoder reports an abort the materializer never made");
  }
  auto row = std::move(m).finish();
  check(row.ok() != aborted, "finish disagrees with the materializer's status");
  if (row.ok() && r.ok()) {
    check(!row->empty() && row->root().kind() == ValueKind::Struct, "a row that is not a struct");
    // Touch every value once.
    std::vector<ValueRef> stack{row->root()};
    std::uint64_t seen = 0;
    while (!stack.empty()) {
      ValueRef v = stack.back();
      stack.pop_back();
      ++seen;
      switch (v.kind()) {
        case ValueKind::String: {
          const auto t = v.as_string();
          check(dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()),
                "a row string that is not UTF-8");
          break;
        }
        case ValueKind::NumericArray: (void)v.numeric_len(); (void)v.as_bytes(); break;
        case ValueKind::Bytes: (void)v.as_bytes(); break;
        case ValueKind::List:
        case ValueKind::Struct:
          for (ValueRef c : v) stack.push_back(c);
          break;
        default: break;
      }
    }
    check(seen <= 1048576 + 1, "a row holds more items than its limit");
    if (with_schema) append_to_batch(*with_schema, tree ? &*tree : nullptr, row->root(), plan);
  }
}

inline void run_codec(const std::uint8_t* data, std::size_t size, std::initializer_list<EncodingPair> pairs,
                      bool decode) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  const std::uint8_t salt = in.u8();
  std::string_view name = in.until('\n');
  // Schema names reach the codec as UTF-8 (an MCAP string or a Python str);
  // schema texts and payloads are arbitrary bytes.
  if (!dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) name = {};
  // A descriptor set is binary, so a harness that only reads schemas takes
  // the whole rest as the schema.
  const std::string_view schema =
      decode ? in.until('\0') : std::string_view(reinterpret_cast<const char*>(in.rest().data()), in.rest().size());
  const auto payload = decode ? in.rest() : std::span<const std::uint8_t>();
  const EncodingPair pair = pairs.begin()[(mode & 0x0F) % pairs.size()];

  auto codec = dravon::decode::make_codec(pair.schema_encoding, pair.message_encoding, bytes_of(schema), name);
  if (!codec.ok()) {
    check_decode_error(codec.error());
    return;
  }
  if (!decode) return;
  if (mode & 0x80) {
    run_materializer(**codec, salt, BatchPlan{(mode & 0x10) == 0, (mode & 0x20) != 0}, payload);
    return;
  }
  CheckingSink::Mode sink_mode;
  sink_mode.tree = (mode & 0x10) == 0;
  sink_mode.strict = (mode & 0x20) == 0;
  sink_mode.selection = (mode & 0x40) != 0;
  sink_mode.select_salt = salt;
  CheckingSink sink(sink_mode);
  auto r = (*codec)->decode_to_sink(payload, sink);
  if (!r.ok()) {
    check_decode_error(r.error());
    if (r.error().kind() == dravon::error::DecodeError::Kind::Aborted) {
      check(sink.aborted(), "decoder reports an abort the sink never made");
    }
  }
  sink.finish(r.ok());
}

}  // namespace fuzz
