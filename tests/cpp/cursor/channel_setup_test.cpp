// The pieces of the channel set-up that files cannot reach easily: the
// positional wide string check by extensibility and projection, the schema
// walk's field count, and the chunk filter's time arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "dravon/batch/channel_setup.hpp"
#include "dravon/text.hpp"

namespace {

using dravon::ErrorCode;
using dravon::batch::check_positional_wstrings;
using dravon::batch::check_schema_limits;
using dravon::batch::chunk_is_wanted;
using dravon::batch::ChunkDescriptor;
using dravon::batch::CursorConfig;
using dravon::batch::TimestampKind;
using dravon::batch::TimeWindow;
using namespace dravon::decode::schema;

FieldDef primitive(std::string name, PrimitiveType p) {
  FieldDef f;
  f.name = std::move(name);
  f.primitive = p;
  return f;
}
// Makes a Message-kind field whose message_index names an entry in the schema's message table.
FieldDef nested(std::string name, std::uint64_t index) {
  FieldDef f;
  f.name = std::move(name);
  f.field_kind = FieldKind::Message;
  f.message_index = index;
  return f;
}

// Root {a: int32, inner: Inner}; Inner {w: wstring} with the given extensibility.
MessageSchema wstring_schema(Extensibility inner) {
  // push order sets the indices: root is 0 and Inner is 1, which nested("inner", 1) relies on.
  MessageSchema s;
  MessageDef root;
  root.extensibility = Extensibility::Final;
  root.fields = {primitive("a", PrimitiveType::Int32), nested("inner", 1)};
  MessageDef in;
  in.extensibility = inner;
  in.fields = {primitive("w", PrimitiveType::WString)};
  s.push(root);
  s.push(in);
  return s;
}

// Selects only field a, marking it whole, and lists the same path in selected_paths.
dravon::decode::ProjectionTree selecting_a() {
  dravon::decode::ProjectionTree t;
  t.root.child("a").whole = true;
  t.selected_paths = {{"a"}};
  return t;
}

TEST(ChannelSetUpTest, PositionalWideStrings) {
  const auto only_a = selecting_a();
  struct Case {
    const char* name;
    Extensibility inner;
    const dravon::decode::ProjectionTree* tree;
    bool fails;
  } cases[] = {
      {"final, selected", Extensibility::Final, nullptr, true},
      {"final, not selected", Extensibility::Final, &only_a, true},
      {"appendable, not selected", Extensibility::Appendable, &only_a, true},
      {"mutable, selected", Extensibility::Mutable, nullptr, false},
      {"mutable, not selected", Extensibility::Mutable, &only_a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_positional_wstrings(wstring_schema(c.inner), c.tree);
    ASSERT_EQ(r.ok(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error()->code, ErrorCode::unsupported_materialization);
      EXPECT_EQ(r.error()->message,
                "the positional wstring \"inner.w\" cannot be read or stepped over, since its size depends on the "
                "serializer that wrote it");
      // The error carries the path of the offending field as separate components.
      EXPECT_EQ(r.error()->field_path, (std::vector<std::string>{"inner", "w"}));
    }
  }
  // A mutable root with a wide string of its own passes: its members carry their lengths.
  MessageSchema s = wstring_schema(Extensibility::Mutable);
  // Makes the root mutable and gives it a wstring of its own.
  s.messages[0].extensibility = Extensibility::Mutable;
  s.messages[0].fields.push_back(primitive("v", PrimitiveType::WString));
  EXPECT_TRUE(check_positional_wstrings(s, nullptr).ok());
}

TEST(ChannelSetUpTest, SharedStructsCountOncePerUse) {
  // Root has four fields of type Leaf; Leaf has two fields: 4 + 8 = 12 fields visited.
  MessageSchema s;
  MessageDef root;
  for (int i = 0; i < 4; ++i) root.fields.push_back(nested(dravon::text::cat("l", i), 1));
  MessageDef leaf;
  leaf.fields = {primitive("x", PrimitiveType::Int8), primitive("y", PrimitiveType::Int8)};
  s.push(root);
  s.push(leaf);
  dravon::batch::DecodeLimits limits;
  // The limit is inclusive, so exactly 12 visited fields pass and 11 fail.
  limits.max_schema_fields = 12;
  EXPECT_TRUE(check_schema_limits(s, limits).ok());
  limits.max_schema_fields = 11;
  auto r = check_schema_limits(s, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message, "the schema visits more than the limit 11 fields");
  // A nested index the table does not hold.
  s.messages[0].fields[0].message_index = 9;
  r = check_schema_limits(s, dravon::batch::DecodeLimits{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code, ErrorCode::corrupt_input);
  EXPECT_EQ(r.error()->message, "the schema references a struct it does not define");
}

TEST(ChannelSetUpTest, ChunkFilterOnLogTime) {
  constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::int64_t offset;
    TimeWindow window;
    bool kept;
  } cases[] = {
      {"inside", 10, 20, 0, {15, 16}, true},
      {"bounds inclusive at the end", 10, 20, 0, {20, std::nullopt}, true},
      {"bounds inclusive at the start", 10, 20, 0, {std::nullopt, 10}, true},
      {"after", 10, 20, 0, {21, std::nullopt}, false},
      {"before", 10, 20, 0, {std::nullopt, 9}, false},
      {"shifted into the window", 10, 20, 100, {115, 116}, true},
      {"shifted out of the window", 10, 20, -100, {0, std::nullopt}, false},
      {"end time of 2^63", 10, kTwo63, 0, {std::nullopt, 5}, true},
      {"shifted past 2^63 - 1", 10, 20, kMax, {std::nullopt, 5}, true},
      {"start after end", 30, 20, 0, {std::nullopt, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkDescriptor chunk;
    chunk.row_count = 1;
    chunk.message_start_time = c.start;
    chunk.message_end_time = c.end;
    CursorConfig config;
    config.time_window = c.window;
    config.timestamp_offset_ns = c.offset;
    EXPECT_EQ(chunk_is_wanted(chunk, config), c.kept);
    // With publish-time stamps every chunk is kept, so this filter applies only to log time.
    config.timestamp.kind = TimestampKind::message_publish_time;
    EXPECT_TRUE(chunk_is_wanted(chunk, config));
  }
  // Rows at the very end of the row numbers: the chunk's end saturates.
  ChunkDescriptor chunk;
  // The row end would be first_row + 5, which saturates at the maximum and stays inside the range.
  chunk.first_row = std::numeric_limits<std::uint64_t>::max() - 1;
  chunk.row_count = 5;
  CursorConfig config;
  config.row_number_range = dravon::batch::RowNumberRange{chunk.first_row, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_TRUE(chunk_is_wanted(chunk, config));
  // A chunk with no rows is dropped even though its first row lies in the range.
  chunk.row_count = 0;
  EXPECT_FALSE(chunk_is_wanted(chunk, config));
}

}  // namespace

namespace {

// A value field may not carry the metadata keys of the two leading columns.
TEST(ChannelSetUpTest, ReservedMetadataKeys) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> metadata;  // on field "b"
    // An empty error means the call must succeed and return both names.
    std::string error;
  } cases[] = {
      {{}, ""},
      {{{"other", "x"}}, ""},
      {{{"veskor.topic_data.row_number", "true"}},
       "reserved_column_metadata field b: selected field \"b\" carries the reserved metadata key "
       "veskor.topic_data.row_number"},
      {{{"veskor.topic_data.row_number", "1"}, {"veskor.topic_data.timestamp", "1"}},
       "reserved_column_metadata field b: selected field \"b\" carries the reserved metadata key "
       "veskor.topic_data.timestamp"},
  };
  for (const Case& c : cases) {
    // Builds a struct schema of two int32 children named a and b. Metadata is attached only to b.
    dravon::arrow::OwnedSchema schema;
    ArrowSchemaInit(schema.get());
    ASSERT_EQ(ArrowSchemaSetTypeStruct(schema.get(), 2), NANOARROW_OK);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ArrowSchemaSetType(schema->children[i], NANOARROW_TYPE_INT32), NANOARROW_OK);
      ASSERT_EQ(ArrowSchemaSetName(schema->children[i], i == 0 ? "a" : "b"), NANOARROW_OK);
    }
    if (!c.metadata.empty()) {
      ArrowBuffer buffer;
      ASSERT_EQ(ArrowMetadataBuilderInit(&buffer, nullptr), NANOARROW_OK);
      for (auto [k, v] : c.metadata) {
        ASSERT_EQ(ArrowMetadataBuilderAppend(&buffer, ArrowCharView(k), ArrowCharView(v)), NANOARROW_OK);
      }
      ASSERT_EQ(ArrowSchemaSetMetadata(schema->children[1], reinterpret_cast<const char*>(buffer.data)), NANOARROW_OK);
      // The builder's buffer is released once the schema has taken the metadata.
      ArrowBufferReset(&buffer);
    }
    // On success the names come back in child order.
    auto names = dravon::batch::value_field_names(*schema.get());
    if (c.error.empty()) {
      ASSERT_TRUE(names.ok());
      EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(names.ok());
      EXPECT_EQ(names.error()->to_string(), c.error);
    }
  }
}

}  // namespace
