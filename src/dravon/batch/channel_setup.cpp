/*
 * Prepares one channel for batch reading. The steps check that the schema and message encodings
 * pair, then build the codec and the parsed schema, check the schema against the decode limits,
 * and resolve the output and decode projection trees. After refusing positional wstrings, they
 * build the batch builder and the published and channel Arrow schemas, and pick the chunks worth
 * reading. set_up_channel runs these in that order and stops at the first failure, tagging it with
 * the channel and schema ids; the wstring walk depends on the limit walk having passed. The
 * converters turn projection, batch and decode errors into CodecError values with an ErrorCode
 * and, where known, a field path.
 */
#include "dravon/batch/channel_setup.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "dravon/arrow/schema_mapping.hpp"
#include "dravon/batch/failures.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/text.hpp"

namespace dravon::batch {

namespace {

using decode::schema::Extensibility;
using decode::schema::FieldKind;
using decode::schema::MessageSchema;
using decode::schema::PrimitiveType;


// The error keeps owned strings because the walk's path holds views into the schema.
std::vector<std::string> owned_path(std::span<const std::string_view> path) {
  return std::vector<std::string>(path.begin(), path.end());
}

// The accepted message encodings of the schema encodings the pair check knows.
std::optional<std::vector<std::string_view>> accepted_message_encodings(std::string_view schema_encoding) {
  if (schema_encoding == "json" || schema_encoding == "jsonschema") {
    return std::vector<std::string_view>{"json", "msgpack"};
  }
  if (schema_encoding == "protobuf") return std::vector<std::string_view>{"protobuf"};
  if (schema_encoding == "ros1msg") return std::vector<std::string_view>{"ros1"};
  if (schema_encoding == "ros2msg" || schema_encoding == "ros2idl" || schema_encoding == "omgidl") {
    return std::vector<std::string_view>{"cdr"};
  }
  return std::nullopt;
}

// fields is shared across the whole recursion and counts a field each time it is visited, so a
// message referenced N times adds its fields N times.
struct LimitWalk {
  const MessageSchema& schema;
  const DecodeLimits& limits;
  std::uint64_t fields = 0;

  // Depth is at most max_schema_depth (itself bounded) before the recursion
  // goes one level further, so the stack stays small.
  CodecResult<void> walk(std::uint64_t index, std::uint64_t depth) {
    // Depth is checked before the index, so an undefined message reached past the depth limit
    // reports depth.
    if (depth > limits.max_schema_depth) {
      return codec_fail(ErrorCode::invalid_schema_dimension,
                        text::cat("the schema nests deeper than the limit ", limits.max_schema_depth));
    }
    if (index >= schema.messages.size()) {
      return codec_fail(ErrorCode::corrupt_input, "the schema references a struct it does not define");
    }
    for (const auto& field : schema.messages[index].fields) {
      ++fields;
      if (fields > limits.max_schema_fields) {
        return codec_fail(ErrorCode::invalid_schema_dimension,
                          text::cat("the schema visits more than the limit ", limits.max_schema_fields, " fields"));
      }
      // The product of the fixed dimensions saturates on overflow, so the error reports the
      // saturated value rather than a wrapped small one.
      std::uint64_t product = 1;
      for (const auto& dim : field.dims) {
        if (!dim.is_fixed()) continue;
        if (__builtin_mul_overflow(product, dim.size, &product)) product = std::numeric_limits<std::uint64_t>::max();
        if (product > limits.max_fixed_items) {
          return fail_with(CodecError::with_field_path(
              CodecError::make(ErrorCode::invalid_schema_dimension,
                               text::cat("fixed dimensions of ", text::quote_debug(field.name), " expand to ", product,
                                         " items, above the limit ", limits.max_fixed_items)),
              field.name));
        }
      }
      // Only message fields recurse, one level deeper each time.
      if (field.field_kind == FieldKind::Message) DRAVON_TRY(walk(field.message_index, depth + 1));
    }
    return {};
  }
};

// path holds the field names from the root to the current field, giving both the projection lookup
// and the error's field path; a null tree selects everything.
struct WstringWalk {
  const MessageSchema& schema;
  const decode::ProjectionTree* tree;
  std::vector<std::string_view> path;

  bool selected_path() const { return tree == nullptr || tree->selects(path); }

  // Runs after the limits check, so every index is defined and the depth
  // and the number of fields visited are bounded.
  CodecResult<void> walk(std::uint64_t index, bool selected) {
    // An undefined index is left to the limit walk, which reports it first.
    if (index >= schema.messages.size()) return {};
    const auto& message = schema.messages[index];
    const bool is_mutable = message.extensibility == Extensibility::Mutable;
    // An unselected mutable message is skipped whole; inside a mutable message a wstring is never
    // refused, and only selected message fields are descended.
    if (is_mutable && !selected) return {};
    for (const auto& field : message.fields) {
      path.push_back(field.name);
      if (is_mutable) {
        if (field.field_kind == FieldKind::Message && selected_path()) DRAVON_TRY(walk(field.message_index, true));
      } else {
        const bool field_selected = selected && selected_path();
        // In a positional message a wstring fails whether or not it is selected, as the message
        // explains.
        if (field.field_kind == FieldKind::Primitive && field.primitive == PrimitiveType::WString) {
          return fail_with(CodecError::with_field_path(
              CodecError::make(ErrorCode::unsupported_materialization,
                               text::cat("the positional wstring ", text::quote_debug(text::join_dotted(path)),
                                         " cannot be read or stepped over, since its size depends on the "
                                         "serializer that wrote it")),
              owned_path(path)));
        }
        // field_selected is passed down so that mutable messages below an unselected field are
        // skipped.
        if (field.field_kind == FieldKind::Message) DRAVON_TRY(walk(field.message_index, field_selected));
      }
      // Not reached on an early error return, which abandons the walk with path left as is.
      path.pop_back();
    }
    return {};
  }
};

// Fills in the ids on the error itself and hands the same pointer back.
CodecErrorPtr with_ids(CodecErrorPtr e, const ChannelInfo& channel) {
  e->channel_id = channel.channel_id;
  e->schema_id = channel.schema_id;
  return e;
}

bool has_name(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The published schema: row number and timestamp fields with their metadata,
// then a copy of each value field.
Result<arrow::OwnedSchema, std::string> make_published_schema(const ArrowSchema& values,
                                                              const std::string& row_number_name,
                                                              const std::string& timestamp_name) {
  arrow::OwnedSchema out;
  ArrowSchema* s = out.get();
  ArrowSchemaInit(s);
  // Two extra children for the row-number and timestamp columns, placed before the value columns.
  if (ArrowSchemaSetFormat(s, "+s") != NANOARROW_OK || ArrowSchemaAllocateChildren(s, values.n_children + 2) != NANOARROW_OK) {
    return fail(std::string("no memory for the batch schema"));
  }
  struct Column {
    const std::string& name;
    ArrowType type;
    bool nullable;
    const char* key;
  } front[2] = {{row_number_name, NANOARROW_TYPE_UINT64, false, kRowNumberMetadataKey},
                {timestamp_name, NANOARROW_TYPE_INT64, true, kTimestampMetadataKey}};
  for (int i = 0; i < 2; ++i) {
    ArrowSchema* child = s->children[i];
    ArrowSchemaInit(child);
    // The metadata map is built into a buffer, copied by ArrowSchemaSetMetadata, and the buffer is
    // reset whether or not the append succeeded.
    ArrowBuffer metadata;
    bool ok = ArrowSchemaSetType(child, front[i].type) == NANOARROW_OK &&
              ArrowSchemaSetName(child, front[i].name.c_str()) == NANOARROW_OK;
    ok = ok && ArrowMetadataBuilderInit(&metadata, nullptr) == NANOARROW_OK;
    if (ok) {
      ok = ArrowMetadataBuilderAppend(&metadata, ArrowCharView(front[i].key), ArrowCharView("true")) == NANOARROW_OK &&
           ArrowSchemaSetMetadata(child, reinterpret_cast<const char*>(metadata.data)) == NANOARROW_OK;
      ArrowBufferReset(&metadata);
    }
    if (!ok) return fail(std::string("no memory for the batch schema"));
    // ArrowSchemaInit marks a child nullable, so only the row-number column has the flag cleared.
    if (!front[i].nullable) child->flags &= ~ARROW_FLAG_NULLABLE;
  }
  for (std::int64_t i = 0; i < values.n_children; ++i) {
    // Value column i lands in slot i + 2, after the two front columns.
    if (ArrowSchemaDeepCopy(values.children[i], s->children[i + 2]) != NANOARROW_OK) {
      return fail(std::string("no memory for the batch schema"));
    }
  }
  return out;
}

}  // namespace

CodecResult<void> check_encoding_pair(std::string_view schema_encoding, std::string_view message_encoding) {
  auto accepted = accepted_message_encodings(schema_encoding);
  // Example: "protobuf" with "cdr" fails, listing only "protobuf" as accepted; with "json", the
  // list reads "json" or "msgpack".
  if (!accepted || std::find(accepted->begin(), accepted->end(), message_encoding) != accepted->end()) return {};
  std::string list;
  for (std::size_t i = 0; i < accepted->size(); ++i) {
    if (i != 0) list.append(" or ");
    list.append(text::quote_debug((*accepted)[i]));
  }
  return codec_fail(ErrorCode::unsupported_encoding,
                    text::cat("the channel declares message encoding ", text::quote_debug(message_encoding),
                              ", but schema encoding ", text::quote_debug(schema_encoding), " is decoded only from ",
                              list));
}

CodecResult<void> check_schema_limits(const MessageSchema& schema, const DecodeLimits& limits) {
  LimitWalk walk{schema, limits};
  // The root message is at depth 1.
  return walk.walk(schema.root_index, 1);
}

CodecResult<void> check_positional_wstrings(const MessageSchema& schema, const decode::ProjectionTree* decode_tree) {
  WstringWalk walk{schema, decode_tree, {}};
  // A null decode tree selects every field.
  return walk.walk(schema.root_index, true);
}

// Example: a column list<struct<a: int32>> has list at level 1, struct at 2 and int32 at 3, so its
// depth is 3.
CodecResult<void> check_column_depth(const ArrowSchema& values) {
  // Walked with a stack of its own: nothing but the schema bounds the depth.
  std::vector<std::pair<const ArrowSchema*, std::uint64_t>> pending;
  for (std::int64_t i = 0; i < values.n_children; ++i) {
    const ArrowSchema& column = *values.children[i];
    std::uint64_t deepest = 0;
    pending.emplace_back(&column, 1);
    while (!pending.empty()) {
      const auto [field, level] = pending.back();
      pending.pop_back();
      deepest = std::max(deepest, level);
      for (std::int64_t j = 0; j < field->n_children; ++j) pending.emplace_back(field->children[j], level + 1);
    }
    if (deepest > kMaxColumnDepth) {
      const std::string name = column.name != nullptr ? column.name : "";
      return fail_with(CodecError::with_field_path(
          CodecError::make(ErrorCode::unsupported_materialization,
                           text::cat("the column ", text::quote_debug(name), " nests ", deepest,
                                     " Arrow levels deep, past the limit of ", kMaxColumnDepth,
                                     " that pyarrow imports")),
          name));
    }
  }
  return {};
}

// Timestamp is resolved first; row number then avoids both it and the value names. Example: base
// "ts" with value names {"ts","ts_"} gives "ts__", and a row-number base equal to that gets a
// further "_".
std::pair<std::string, std::string> column_names(const std::string& timestamp_base,
                                                 const std::string& row_number_base,
                                                 std::span<const std::string> value_names) {
  std::string timestamp = timestamp_base;
  while (has_name(value_names, timestamp)) timestamp.push_back('_');
  std::string row_number = row_number_base;
  while (row_number == timestamp || has_name(value_names, row_number)) row_number.push_back('_');
  return {std::move(timestamp), std::move(row_number)};
}

bool chunk_is_wanted(const ChunkDescriptor& chunk, const CursorConfig& config) {
  // A chunk with no rows never holds a selected row.
  if (chunk.row_count == 0) return false;
  if (const auto& range = config.row_number_range) {
    std::uint64_t chunk_end = 0;
    // The chunk end saturates, so a chunk near the top of the range cannot wrap to a small end.
    if (__builtin_add_overflow(chunk.first_row, chunk.row_count, &chunk_end)) {
      chunk_end = std::numeric_limits<std::uint64_t>::max();
    }
    // Both ranges are half-open. Example: range [10,20) with a chunk of 5 rows from 20 gives max
    // 20 >= min(20,25), so it is skipped.
    if (std::max(range->start, chunk.first_row) >= std::min(range->end, chunk_end)) return false;
  }
  // Only log-time timestamps can be compared with the chunk's message times; other timestamp kinds
  // keep every chunk.
  if (config.time_window && config.timestamp.kind == TimestampKind::message_log_time) {
    // 128-bit sums keep the offset times from overflowing before they are compared with the int64
    // range.
    const __int128 offset = config.timestamp_offset_ns;
    const __int128 start = static_cast<__int128>(chunk.message_start_time) + offset;
    const __int128 end = static_cast<__int128>(chunk.message_end_time) + offset;
    const __int128 max64 = std::numeric_limits<std::int64_t>::max();
    // Times the window cannot be compared with keep the chunk.
    if (start > max64 || end > max64 || chunk.message_end_time >= (std::uint64_t{1} << 63) || start > end) {
      return true;
    }
    const TimeWindow& window = *config.time_window;
    // Both window bounds are inclusive: a window starting exactly at the chunk's shifted end keeps
    // it.
    if (window.start && *window.start > end) return false;
    if (window.end && *window.end < start) return false;
  }
  return true;
}

CodecResult<std::vector<std::string>> value_field_names(const ArrowSchema& values) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(values.n_children));
  for (std::int64_t i = 0; i < values.n_children; ++i) {
    const ArrowSchema& field = *values.children[i];
    std::string name = field.name != nullptr ? field.name : "";
    // These keys mark the two front columns of the published schema, so a value field already
    // carrying one is refused; the timestamp key is checked first.
    for (const char* key : {kTimestampMetadataKey, kRowNumberMetadataKey}) {
      if (field.metadata != nullptr && ArrowMetadataHasKey(field.metadata, ArrowCharView(key))) {
        return fail_with(CodecError::with_field_path(
            CodecError::make(ErrorCode::reserved_column_metadata,
                             text::cat("selected field ", text::quote_debug(name), " carries the reserved metadata key ",
                                       key)),
            name));
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

CodecErrorPtr projection_error_to_codec_error(const decode::ProjectionError& e) {
  // Only a fixed-dimension problem is a schema-dimension error; every other projection error is an
  // invalid projection.
  const ErrorCode code = e.kind == decode::ProjectionError::Kind::FixedDimension ? ErrorCode::invalid_schema_dimension
                                                                                 : ErrorCode::invalid_projection;
  CodecErrorPtr out = CodecError::make(code, e.to_string());
  // The path is copied only when one is known.
  if (!e.path.empty()) out->field_path = e.path;
  return out;
}

CodecErrorPtr batch_error_to_codec_error(const arrow::BatchError& e) {
  using Kind = arrow::BatchError::Kind;
  switch (e.kind) {
    case Kind::Unsupported:
      return CodecError::make(ErrorCode::unsupported_materialization, e.to_string());
    case Kind::FixedDimension:
    case Kind::ListOffset:
      return CodecError::with_field_path(CodecError::make(ErrorCode::invalid_schema_dimension, e.to_string()), e.path);
    case Kind::RowDimension:
      return CodecError::with_field_path(CodecError::make(ErrorCode::corrupt_input, e.to_string()), e.path);
    // Arrow errors, like any value not listed, become invalid_state.
    case Kind::Arrow:
      break;
  }
  return CodecError::make(ErrorCode::invalid_state, e.to_string());
}

CodecErrorPtr decode_error_to_codec_error(const DecodeError& e) {
  switch (e.kind()) {
    case DecodeError::Kind::Aborted:
      return CodecError::from_abort(e.abort());
    case DecodeError::Kind::Decode:
      return CodecError::make(ErrorCode::corrupt_input, e.text());
    case DecodeError::Kind::UnsupportedField:
      return CodecError::make(ErrorCode::unsupported_materialization, e.text());
    // Other kinds use to_string rather than text.
    default:
      return CodecError::make(ErrorCode::corrupt_input, e.to_string());
  }
}

CodecResult<ChannelSetUp> set_up_channel(const CursorConfig& config, const FileSummary& summary,
                                         const ChannelInfo& channel, const SchemaInfo& schema_info) {
  auto with_context = [&](CodecErrorPtr e) { return fail_with(with_ids(std::move(e), channel)); };
  const DecodeLimits& limits = config.limits;

  if (auto pair = check_encoding_pair(schema_info.encoding, schema_info.message_encoding); !pair.ok()) {
    return with_context(pair.take_error());
  }
  const decode::Bytes schema_data(schema_info.data.data(), schema_info.data.size());
  // The codec and the parsed schema are built separately from the same bytes; either failure is
  // reported as unsupported_encoding.
  auto codec = decode::make_codec(schema_info.encoding, schema_info.message_encoding, schema_data, schema_info.name);
  if (!codec.ok()) {
    return with_context(CodecError::make(ErrorCode::unsupported_encoding,
                                         text::cat("schema parse failed: ", codec.error().to_string())));
  }
  auto parsed = decode::parse_schema(schema_info.encoding, schema_info.message_encoding, schema_data, schema_info.name);
  if (!parsed.ok()) {
    return with_context(CodecError::make(ErrorCode::unsupported_encoding,
                                         text::cat("schema parse failed: ", parsed.error().to_string())));
  }
  ChannelSetUp out;
  // The decoder lives on the heap so its schema keeps its address when the set-up result moves,
  // since the builder is made from that schema.
  out.decoder = std::make_unique<ChannelDecoder>();
  ChannelDecoder& decoder = *out.decoder;
  decoder.schema = std::move(parsed).value();
  decoder.codec = std::move(codec).value();
  decoder.row_limits = decode::MaterializerLimits{limits.max_materialized_row_items, limits.max_materialized_row_bytes,
                                                  limits.max_message_value_visits};
  const MessageSchema& schema = decoder.schema;

  // Runs before every step that walks the schema, so the later walks meet only defined indices and
  // bounded depth.
  if (auto checked = check_schema_limits(schema, limits); !checked.ok()) return with_context(checked.take_error());
  if (config.timestamp.kind == TimestampKind::schema_field) {
    decoder.timestamp_halves = timestamp_halves(schema, config.timestamp.path);
  }

  // Built in lenient mode, so a wstring or emptied struct is dropped from the channel schema
  // rather than failing it.
  auto channel_arrow = arrow::arrow_schema_all(schema);
  if (!channel_arrow.ok()) {
    return with_context(CodecError::make(ErrorCode::unsupported_materialization,
                                         text::cat("batch materialization is unsupported: ", channel_arrow.error())));
  }

  const auto& projection = config.projection;
  // Trees are made only when an include is given or an exclude is non-empty; otherwise both stay
  // absent, meaning every top-level field.
  if (projection && (projection->include || !projection->exclude.empty())) {
    auto output = decode::resolve_projection(schema, projection->include, projection->exclude, std::nullopt);
    if (!output.ok()) return with_context(projection_error_to_codec_error(output.error()));
    std::optional<decode::NamePath> extra;
    if (config.timestamp.kind == TimestampKind::schema_field) extra = config.timestamp.path;
    // The decode tree adds the schema-field timestamp path, so the timestamp is decoded even when
    // it is not an output column.
    auto decoding = decode::resolve_projection(schema, projection->include, projection->exclude, extra);
    if (!decoding.ok()) return with_context(projection_error_to_codec_error(decoding.error()));
    decoder.output_tree = std::move(output).value();
    decoder.decode_tree = std::move(decoding).value();
  }

  // Uses the decode tree, so a positional wstring on the timestamp path is refused too.
  if (auto checked = check_positional_wstrings(schema, decoder.decode_tree_ptr()); !checked.ok()) {
    return with_context(checked.take_error());
  }

  auto builder = arrow::BatchBuilder::make(schema, decoder.output_tree ? &*decoder.output_tree : nullptr);
  if (!builder.ok()) return with_context(batch_error_to_codec_error(builder.error()));
  const ArrowSchema& values = builder->schema();
  // Checked on the projected value columns, before any names are taken from them.
  if (auto checked = check_column_depth(values); !checked.ok()) return with_context(checked.take_error());

  auto value_names = value_field_names(values);
  if (!value_names.ok()) return with_context(value_names.take_error());

  // column_names returns the timestamp name first.
  auto [timestamp_name, row_number_name] =
      column_names(config.timestamp_column_base, config.row_number_column_base, *value_names);
  auto published = make_published_schema(values, row_number_name, timestamp_name);
  // A failure here can only be a nanoarrow allocation or copy failure, reported as invalid_state.
  if (!published.ok()) return fail_with(CodecError::make(ErrorCode::invalid_state, published.error()));
  decoder.published_schema =
      std::make_shared<const PublishedSchema>(PublishedSchema{std::move(published).value(), std::nullopt});
  PublishedSchema channel_published{std::move(channel_arrow).value(), std::nullopt};
  // The projection may keep the columns shallow while the whole message nests
  // deeper: the cursor reads on, and only the channel schema is refused.
  if (auto checked = check_column_depth(*channel_published.schema.get()); !checked.ok()) {
    // The error is stored with the ids rather than returned, so set-up still succeeds.
    channel_published.too_deep = std::move(*with_ids(checked.take_error(), channel));
  }
  decoder.channel_schema = std::make_shared<const PublishedSchema>(std::move(channel_published));

  // The range end may equal message_count; only a larger end fails, tagged with the channel id
  // alone.
  if (const auto& range = config.row_number_range; range && range->end > summary.message_count) {
    CodecErrorPtr e = CodecError::make(ErrorCode::invalid_input,
                                       text::cat("the row number range ends at ", range->end, ", past the ",
                                                 summary.message_count, " rows the channel holds"));
    e->channel_id = channel.channel_id;
    return fail_with(std::move(e));
  }

  // chunks and chunk_ranges stay parallel, both in summary order.
  for (const ChunkDescriptor& chunk : summary.chunks) {
    if (!chunk_is_wanted(chunk, config)) continue;
    out.chunks.push_back(chunk);
    out.chunk_ranges.emplace_back(chunk.chunk_start_offset, chunk.chunk_length);
  }
  // The builder is moved in last, after every check that could fail.
  out.builder.emplace(std::move(builder).value());
  return out;
}

}  // namespace dravon::batch
