// Reading a channel through the cursor, end to end over files built in
// memory: the set-up after the summary, both chunk passes, row numbers,
// timestamps, windows, ranges, batch splitting and release.
#include <gtest/gtest.h>

#include "mcap_writer.hpp"

namespace {

using namespace cursor_test;
using dravon::ErrorCode;
using dravon::batch::CursorPhase;
using dravon::batch::Projection;
using dravon::batch::RowNumberRange;
using dravon::batch::TimestampKind;
using dravon::batch::TimestampSource;
using dravon::batch::TimestampUnit;
using dravon::batch::TimeWindow;

// Drives ChannelCursor through whole reads of files assembled by McapFile: the cursor asks for
// byte ranges with NeedBytes, is given them through supply, and answers steps with a schema, a
// Batch, a Yield, Done or an Error. read_file and run_cursor run that loop and return a CursorRun
// whose rows, columns, timestamps, batches and requests are compared with values the row helpers
// make easy to compute. A published batch must be released before the next step. Once completed,
// failed or cancelled, a cursor answers further steps with an error.
constexpr const char* kRowSchema = "int32 a\nstring s\n";

// CDR payload for kRowSchema: int32 a, then the string "m" followed by a, so column 1 of row 9
// reads "m9".
Bytes row_payload(std::int32_t a) { return Cdr().i32(a).str("m" + std::to_string(a)).b; }
// Channel 1 carries rows a = 0, 1, ...; its log time is 100 + a, its publish time 1000 + a.
Bytes row(std::int32_t a, std::uint16_t channel = 1) {
  return message_record(channel, 100 + static_cast<std::uint64_t>(a), 1000 + static_cast<std::uint64_t>(a),
                        row_payload(a));
}

// Summary of a file: schema 1 and channels 1 (/rows) and 2 (/other), both on schema 1; the schema
// text and both encodings can be swapped to provoke set-up failures, and tests add the chunks.
McapFile rows_file(std::string schema_text = kRowSchema, std::string encoding = "ros2msg",
                   std::string message_encoding = "cdr") {
  McapFile f;
  f.schemas.push_back(schema_body(1, "test_msgs/msg/Row", encoding, schema_text));
  f.channels.push_back(channel_body(1, 1, "/rows", message_encoding));
  f.channels.push_back(channel_body(2, 1, "/other", message_encoding));
  return f;
}

// Four chunks: rows 0-4 of channel 1 with channel 2 interleaved (zstd), rows
// 5-7 (lz4), channel 2 alone (stored), rows 8-9 (stored).
McapFile standard_file() {
  McapFile f = rows_file();
  ChunkSpec c0 = chunk_of("zstd");
  // The first chunk redeclares schema 1 and channel 1 exactly as the summary does, which the
  // cursor accepts.
  c0.records.push_back(record(mcap::opcode::Schema, schema_body(1, "test_msgs/msg/Row", "ros2msg", kRowSchema)));
  c0.records.push_back(record(mcap::opcode::Channel, channel_body(1, 1, "/rows", "cdr")));
  for (int a = 0; a < 5; ++a) {
    c0.records.push_back(row(a));
    // Channel-2 rows a = 50..54 sit between channel 1's, so chunk 0's log times span 100 to 154.
    c0.records.push_back(row(50 + a, 2));
  }
  ChunkSpec c1 = chunk_of("lz4");
  for (int a = 5; a < 8; ++a) c1.records.push_back(row(a));
  ChunkSpec c2 = chunk_of("");
  // Chunk 2 holds only a channel-2 message, so a read of channel 1 never requests it.
  c2.records.push_back(row(60, 2));
  ChunkSpec c3 = chunk_of("");
  for (int a = 8; a < 10; ++a) c3.records.push_back(row(a));
  f.chunks = {c0, c1, c2, c3};
  return f;
}

// Consecutive row numbers from from to to, the end excluded.
std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The a column as a run renders it, in decimal.
Column a_values(std::uint64_t from, std::uint64_t to) {
  Column out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::string metadata_value(const ArrowSchema& field, const char* key) {
  ArrowStringView value{nullptr, 0};
  if (field.metadata == nullptr || ArrowMetadataGetValue(field.metadata, ArrowCharView(key), &value) != NANOARROW_OK ||
      value.data == nullptr) {
    return "<none>";
  }
  return std::string(value.data, static_cast<std::size_t>(value.size_bytes));
}

// ---------------------------------------------------------------------------

TEST(CursorReadTest, ReadsEveryRowOfEveryCompression) {
  const auto built = standard_file().build_with_ranges();
  // The last two arguments become the fixed part of every batch ticket; TicketsAndRelease uses 7
  // and 8.
  auto opened = ChannelCursor::open(cursor_config(built.bytes.size()), 0, 0);
  ASSERT_TRUE(opened.ok());
  ChannelCursor& cursor = *opened;
  CursorRun run = run_cursor(cursor, built.bytes);
  ASSERT_TRUE(run.done) << describe(run.error);

  // The published schema: row number, timestamp, then the value columns.
  ASSERT_NE(run.schema, nullptr);
  const ArrowSchema& schema = *run.schema->schema.get();
  // In Arrow's format strings "+s" is a struct, "L" a uint64 and "l" an int64: the row-number
  // column can never be null, the timestamp column can.
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(schema.metadata, nullptr);
  EXPECT_EQ(field_names(schema), (std::vector<std::string>{"_row", "_index", "a", "s"}));
  EXPECT_STREQ(schema.children[0]->format, "L");
  EXPECT_EQ(schema.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
  // Each added column carries its own metadata key and not the other's.
  EXPECT_EQ(metadata_value(*schema.children[0], "veskor.topic_data.row_number"), "true");
  EXPECT_EQ(metadata_value(*schema.children[0], "veskor.topic_data.timestamp"), "<none>");
  EXPECT_STREQ(schema.children[1]->format, "l");
  EXPECT_NE(schema.children[1]->flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_EQ(metadata_value(*schema.children[1], "veskor.topic_data.timestamp"), "true");
  EXPECT_EQ(metadata_value(*schema.children[1], "veskor.topic_data.row_number"), "<none>");
  // channel_schema holds only the message's value columns, without the row number and timestamp.
  ASSERT_NE(cursor.channel_schema(), nullptr);
  EXPECT_EQ(field_names(*cursor.channel_schema()->schema.get()), (std::vector<std::string>{"a", "s"}));

  // One batch (the rows fit), rows of all three compressions in file order.
  ASSERT_EQ(run.batches.size(), 1u);
  EXPECT_EQ(run.rows(), iota(0, 10));
  EXPECT_EQ(run.column(0), a_values(0, 10));
  EXPECT_EQ(run.column(1)[9], "m9");
  // Timestamps default to log time, 100 + row.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(run.timestamps()[i], std::optional<std::int64_t>(100 + i));

  // The chunk without a message of the channel is neither announced nor read.
  const auto& ranges = cursor.chunk_ranges();
  ASSERT_TRUE(ranges.has_value());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {built.chunk_ranges[0], built.chunk_ranges[1],
                                                               built.chunk_ranges[3]};
  EXPECT_EQ(*ranges, want);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_requests;
  // Requests that start before the last chunk ends, except the one at offset 0, are the chunk
  // reads; they must equal the announced ranges, in order.
  for (const auto& r : run.requests) {
    if (r.offset < built.chunk_ranges.back().first + built.chunk_ranges.back().second) {
      if (r.offset != 0) chunk_requests.emplace_back(r.offset, r.length);
    }
  }
  EXPECT_EQ(chunk_requests, want);

  // After completion: the fixed answers, and the channel schema still answers.
  EXPECT_EQ(describe(std::get<ev::Error>(cursor.step(kStepBudget)).error),
            "invalid_state: the cursor completed; start a new cursor to read again");
  EXPECT_NE(cursor.channel_schema(), nullptr);
}

TEST(CursorReadTest, OtherChannelOfTheSameFile) {
  const File file = standard_file().build();
  // Channel 2's six messages (a = 50..54 from chunk 0, 60 from stored chunk 2) are numbered 0 to 5
  // on their own.
  CursorRun run = read_file(file, cursor_config(file.size(), 2));
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), iota(0, 6));
  EXPECT_EQ(run.column(0), (Column{"50", "51", "52", "53", "54", "60"}));
}

TEST(CursorReadTest, SmallBudgetsGiveTheSameRows) {
  const File file = standard_file().build();
  // Tiny budgets, down to one byte and one record, force many yields but must not change the rows
  // or their values.
  for (StepBudget budget : {StepBudget{1, 1}, StepBudget{40, 1000}, StepBudget{1u << 20, 1}, StepBudget{7, 3}}) {
    SCOPED_TRACE(budget.bytes);
    CursorRun run = read_file(file, cursor_config(file.size()), budget);
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(run.rows(), iota(0, 10));
    EXPECT_EQ(run.column(0), a_values(0, 10));
    // More than ten yields shows the budgets were actually reached.
    EXPECT_GT(run.yields, 10);
  }
}

TEST(CursorReadTest, BudgetSpentRightAfterTheChunkRecordYieldsInTheIntegrityPass) {
  McapFile f = rows_file();
  ChunkSpec c = chunk_of("zstd");
  c.records.push_back(row(0));
  f.chunks = {c};
  const auto built = f.build_with_ranges();
  auto opened = ChannelCursor::open(cursor_config(built.bytes.size()), 0, 0);
  ASSERT_TRUE(opened.ok());
  ChannelCursor& cursor = *opened;
  // Up to the request of the Chunk record.
  for (;;) {
    StepEvent e = cursor.step(kStepBudget);
    if (auto* need = std::get_if<ev::NeedBytes>(&e)) {
      const auto& r = need->request;
      ASSERT_TRUE(cursor.supply(r, File(built.bytes.begin() + r.offset, built.bytes.begin() + r.offset + r.length)).ok());
      if (r.offset == built.chunk_ranges[0].first) break;
    }
  }
  // One record: the Chunk record spends it.
  EXPECT_TRUE(std::holds_alternative<ev::Yield>(cursor.step(StepBudget{1u << 20, 1})));
  EXPECT_EQ(cursor.phase(), CursorPhase::CheckingChunk);
  CursorRun rest = run_cursor(cursor, built.bytes);
  ASSERT_TRUE(rest.done) << describe(rest.error);
  EXPECT_EQ(rest.rows(), iota(0, 1));
}

// ---------------------------------------------------------------------------
// The set-up after the summary

struct SetUpCase {
  // One expected set-up failure: file, config change, code, message (prefix-matched for some),
  // field path, and whether the error carries schema id 1.
  const char* name;
  McapFile file;
  void (*configure)(CursorConfig&);
  ErrorCode code;
  std::string message;
  std::optional<std::vector<std::string>> field_path;
  bool schema_id = true;
};

// A one-row stored chunk over rows_file with the given schema encoding, text and message encoding;
// tests that need the payload to match the schema replace the chunk's records.
McapFile with_schema(std::string encoding, std::string text, std::string message_encoding = "cdr") {
  McapFile f = rows_file(std::move(text), std::move(encoding), std::move(message_encoding));
  ChunkSpec c = chunk_of("");
  c.records.push_back(row(0));
  f.chunks = {c};
  return f;
}

void no_change(CursorConfig&) {}

// Three levels: the row, Outer, Inner.
constexpr const char* kNested =
    "int32 a\ntest_msgs/Outer o\n"
    "================================================================================\n"
    "MSG: test_msgs/Outer\ntest_msgs/Inner i\n"
    "================================================================================\n"
    "MSG: test_msgs/Inner\nint32 x\n";

TEST(CursorSetUpTest, FailuresInOrderWithTheirContext) {
  std::vector<SetUpCase> cases;
  // Each schema encoding accepts only certain message encodings: ros2msg only cdr, jsonschema only
  // json or msgpack.
  cases.push_back({"pair check", with_schema("ros2msg", kRowSchema, "ros1"), no_change, ErrorCode::unsupported_encoding,
                   "the channel declares message encoding \"ros1\", but schema encoding \"ros2msg\" is decoded only "
                   "from \"cdr\"",
                   std::nullopt});
  cases.push_back({"pair check, json", with_schema("jsonschema", "{}", "cdr"), no_change,
                   ErrorCode::unsupported_encoding,
                   "the channel declares message encoding \"cdr\", but schema encoding \"jsonschema\" is decoded only "
                   "from \"json\" or \"msgpack\"",
                   std::nullopt});
  // An empty protobuf schema does not parse; the parser's reason follows the prefix.
  cases.push_back({"protobuf", with_schema("protobuf", "", "protobuf"), no_change, ErrorCode::unsupported_encoding,
                   "schema parse failed: ", std::nullopt});
  cases.push_back({"unreadable schema", with_schema("ros2msg", "int32 a\xff\n"), no_change,
                   ErrorCode::unsupported_encoding, "schema parse failed: Decode error: ROS schema not UTF-8", std::nullopt});
  // kNested is three levels deep, one past a limit of 2.
  cases.push_back({"schema depth", with_schema("ros2msg", kNested),
                   [](CursorConfig& c) { c.limits.max_schema_depth = 2; }, ErrorCode::invalid_schema_dimension,
                   "the schema nests deeper than the limit 2", std::nullopt});
  // Two fields, a and s, against a limit of one.
  cases.push_back({"schema fields", with_schema("ros2msg", kRowSchema),
                   [](CursorConfig& c) { c.limits.max_schema_fields = 1; }, ErrorCode::invalid_schema_dimension,
                   "the schema visits more than the limit 1 fields", std::nullopt});
  // int32[4] expands to 4 items, above 3, while b's 3 items are within it, so a is the field
  // named.
  cases.push_back({"fixed items", with_schema("ros2msg", "int32[4] a\nint32[3] b\n"),
                   [](CursorConfig& c) { c.limits.max_fixed_items = 3; }, ErrorCode::invalid_schema_dimension,
                   "fixed dimensions of \"a\" expand to 4 items, above the limit 3", std::vector<std::string>{"a"}});
  // A projection naming a field the schema lacks fails with that path; any message text is
  // accepted.
  cases.push_back({"projection of a missing field", with_schema("ros2msg", kRowSchema),
                   [](CursorConfig& c) { c.projection = Projection{std::vector<std::vector<std::string>>{{"zz"}}, {}}; },
                   ErrorCode::invalid_projection, "", std::vector<std::string>{"zz"}});
  // Projecting only a still requires stepping over w in each payload, and a wstring's size is
  // unknown, so set-up refuses it.
  cases.push_back({"positional wstring", with_schema("ros2msg", "int32 a\nwstring w\n"),
                   [](CursorConfig& c) { c.projection = Projection{std::vector<std::vector<std::string>>{{"a"}}, {}}; },
                   ErrorCode::unsupported_materialization,
                   "the positional wstring \"w\" cannot be read or stepped over, since its size depends on the "
                   "serializer that wrote it",
                   std::vector<std::string>{"w"}});
  // The channel holds one row, so a range ending at 2 is refused; this error carries no schema id.
  cases.push_back({"row range past the rows", with_schema("ros2msg", kRowSchema),
                   [](CursorConfig& c) { c.row_number_range = RowNumberRange{0, 2}; }, ErrorCode::invalid_input,
                   "the row number range ends at 2, past the 1 rows the channel holds", std::nullopt, false});
  for (SetUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const File file = c.file.build();
    CursorConfig config = cursor_config(file.size());
    c.configure(config);
    auto opened = ChannelCursor::open(std::move(config), 0, 0);
    ASSERT_TRUE(opened.ok());
    CursorRun run = run_cursor(*opened, file);
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, c.code) << describe(run.error);
    // An empty expected message, one ending in a space, or any unsupported_encoding message is
    // matched as a prefix.
    if (c.message.empty() || c.message.back() == ' ' || c.code == ErrorCode::unsupported_encoding) {
      EXPECT_EQ(run.error->message.rfind(c.message, 0), 0u) << run.error->message;
    } else {
      EXPECT_EQ(run.error->message, c.message);
    }
    EXPECT_EQ(run.error->channel_id, std::optional<std::uint16_t>(1));
    EXPECT_EQ(run.error->schema_id, c.schema_id ? std::optional<std::uint16_t>(1) : std::nullopt);
    EXPECT_EQ(run.error->field_path, c.field_path);
    EXPECT_FALSE(run.error->row_number.has_value());
    // A failure before the schema event leaves no published schema and no channel schema, and the
    // cursor is Failed.
    EXPECT_EQ(run.schema, nullptr);
    EXPECT_EQ(opened->channel_schema(), nullptr);
    EXPECT_EQ(opened->phase(), CursorPhase::Failed);
  }
}

TEST(CursorSetUpTest, SchemaOfExactlyTheDepthLimitPasses) {
  McapFile f = with_schema("ros2msg", kNested);
  // Payload: a = 1, then Inner's x = 2; Outer holds only i, so it adds no bytes of its own.
  f.chunks[0].records = {message_record(1, 5, 5, Cdr().i32(1).i32(2).b)};
  const File file = f.build();
  CursorConfig config = cursor_config(file.size());
  // A limit of 3 equals kNested's three levels, so it passes.
  config.limits.max_schema_depth = 3;
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), iota(0, 1));
}

TEST(CursorSetUpTest, RowRangeEndingAtTheRowCountIsAccepted) {
  const File file = standard_file().build();
  CursorConfig config = cursor_config(file.size());
  // With ten rows, a range {9, 10} ends exactly at the count and yields only row 9.
  config.row_number_range = RowNumberRange{9, 10};
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), iota(9, 10));
}

TEST(CursorSetUpTest, ColumnNamesAvoidTheValueFields) {
  // Value fields idx and t, for the generated column names to collide with.
  McapFile f = with_schema("ros2msg", "int32 idx\nint32 t\n");
  f.chunks[0].records = {message_record(1, 5, 5, Cdr().i32(1).i32(2).b)};
  const File file = f.build();
  // The timestamp column takes its name first, appending underscores while it clashes with a value
  // field; the row-number column then does the same against value fields and the timestamp column:
  // timestamp "t" becomes "t_" and row "t" becomes "t__", while timestamp "x" stays and row "x"
  // becomes "x_".
  struct Case {
    const char* timestamp;
    const char* row;
    std::vector<std::string> names;
  } cases[] = {
      {"idx", "_row", {"_row", "idx_", "idx", "t"}},
      {"x", "x", {"x_", "x", "idx", "t"}},
      {"t", "t", {"t__", "t_", "idx", "t"}},
  };
  for (const Case& c : cases) {
    CursorConfig config = cursor_config(file.size());
    config.timestamp_column_base = c.timestamp;
    config.row_number_column_base = c.row;
    CursorRun run = read_file(file, config);
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(field_names(*run.schema->schema.get()), c.names);
  }
}

TEST(CursorSetUpTest, Projections) {
  const File file = standard_file().build();
  // An include list keeps only the named fields and an exclude list drops them; an empty exclude
  // list keeps every field.
  struct Case {
    const char* name;
    std::optional<Projection> projection;
    std::vector<std::string> names;
  } cases[] = {
      {"none", std::nullopt, {"_row", "_index", "a", "s"}},
      {"no include, empty exclude", Projection{std::nullopt, {}}, {"_row", "_index", "a", "s"}},
      {"include", Projection{std::vector<std::vector<std::string>>{{"s"}}, {}}, {"_row", "_index", "s"}},
      {"exclude", Projection{std::nullopt, {{"s"}}}, {"_row", "_index", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = cursor_config(file.size());
    config.projection = c.projection;
    CursorRun run = read_file(file, config);
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(field_names(*run.schema->schema.get()), c.names);
    EXPECT_EQ(run.rows(), iota(0, 10));
    // column(0) is the first value column: s when only s is kept, a otherwise.
    EXPECT_EQ(run.column(0)[3], c.names[2] == "s" ? "m3" : "3");
  }
}

// ---------------------------------------------------------------------------
// Chunk selection

TEST(CursorChunkFilterTest, RangesAndWindowsDropChunks) {
  // Checks which chunks the cursor announces and reads once the row range and time window are
  // known.
  const auto built = standard_file().build_with_ranges();
  const auto& r = built.chunk_ranges;
  // Row ranges select chunks by channel-1 rows: chunk 0 holds rows 0-4, chunk 1 rows 5-7, chunk 3
  // rows 8-9, the range end excluded.
  struct Case {
    const char* name;
    void (*configure)(CursorConfig&);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Log-time windows select by a chunk's whole time span, which counts every message in it:
    // chunk 0 spans 100 to 154 because of channel 2, so a window from 110 keeps it though no
    // channel-1 row lies there; window ends are included, {105, 107} giving rows 5, 6, 7.
    std::vector<std::uint64_t> rows;
  } cases[] = {
      {"rows of the first chunk", [](CursorConfig& c) { c.row_number_range = RowNumberRange{1, 3}; }, {r[0]}, {1, 2}},
      {"rows of the second chunk", [](CursorConfig& c) { c.row_number_range = RowNumberRange{5, 8}; }, {r[1]}, {5, 6, 7}},
      {"rows across chunks", [](CursorConfig& c) { c.row_number_range = RowNumberRange{4, 9}; },
       {r[0], r[1], r[3]}, {4, 5, 6, 7, 8}},
      {"empty range", [](CursorConfig& c) { c.row_number_range = RowNumberRange{3, 3}; }, {}, {}},
      {"log time window", [](CursorConfig& c) { c.time_window = TimeWindow{105, 107}; }, {r[0], r[1]}, {5, 6, 7}},
      {"log time window after the channel's rows", [](CursorConfig& c) { c.time_window = TimeWindow{110, std::nullopt}; },
       {r[0]}, {}},
      {"log time window with offset", [](CursorConfig& c) {
         // The offset shifts log times by 1000 before the window applies, so row 0 at 1100 is kept
         // and chunk 1, from 1105 on, is dropped.
         c.time_window = TimeWindow{std::nullopt, 1100};
         c.timestamp_offset_ns = 1000;
       },
       {r[0]}, {0}},
      {"publish time keeps every chunk", [](CursorConfig& c) {
         c.time_window = TimeWindow{1005, 1007};
         // Chunks carry no publish-time span to compare, so every chunk of the channel is read and
         // rows are filtered one by one.
         c.timestamp = TimestampSource{TimestampKind::message_publish_time, {}, std::nullopt};
       },
       {r[0], r[1], r[3]}, {5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = cursor_config(built.bytes.size());
    c.configure(config);
    auto opened = ChannelCursor::open(std::move(config), 0, 0);
    ASSERT_TRUE(opened.ok());
    CursorRun run = run_cursor(*opened, built.bytes);
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(*opened->chunk_ranges(), c.ranges);
    EXPECT_EQ(run.rows(), c.rows);
    // No rows means no batch at all, not an empty one.
    if (c.rows.empty()) {
      EXPECT_TRUE(run.batches.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Rows: ranges, windows, timestamps

TEST(CursorRowsTest, RowsOutsideTheRangeAreNotDecoded) {
  McapFile f = rows_file();
  ChunkSpec c = chunk_of("zstd");
  for (int a = 0; a < 14; ++a) {
    // Rows 0-9 carry unparsable payloads, so the read succeeds only if rows outside the range are
    // skipped undecoded.
    c.records.push_back(a < 10 ? message_record(1, 100 + a, 0, Bytes().raw("broken")) : row(a));
  }
  f.chunks = {c};
  const File file = f.build();
  CursorConfig config = cursor_config(file.size());
  config.row_number_range = RowNumberRange{10, 12};
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), iota(10, 12));
  EXPECT_EQ(run.column(0), a_values(10, 12));
}

TEST(CursorRowsTest, TimeWindowDropsRowsButNotTheirNumbers) {
  const File file = standard_file().build();
  CursorConfig config = cursor_config(file.size());
  // Rows 3 to 8, both window ends included, keep their numbers in the whole channel.
  config.time_window = TimeWindow{103, 108};
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.rows(), iota(3, 9));
  EXPECT_EQ(run.timestamps().front(), std::optional<std::int64_t>(103));
  EXPECT_EQ(run.timestamps().back(), std::optional<std::int64_t>(108));
}

TEST(CursorRowsTest, TimestampSources) {
  McapFile f = rows_file("int64 t\nfloat64 x\n");
  // Each message i has t = 7 + i, x = 0.5, log time 10 + i and publish time 20 + i.
  ChunkSpec c = chunk_of("lz4");
  // t = 7, 8, 9; x = 0.5; one message with t = -1 (for the window test).
  for (int i = 0; i < 3; ++i) c.records.push_back(message_record(1, 10 + i, 20 + i, Cdr().i64(7 + i).f64(0.5).b));
  f.chunks = {c};
  const File file = f.build();
  // Field timestamps are scaled to nanoseconds by their unit: t = 7 ms becomes 7,000,000, x = 0.5
  // s becomes 500,000,000, plus the offset 1 gives 500,000,001; a field the schema lacks gives
  // null timestamps.
  struct Case {
    const char* name;
    TimestampSource source;
    std::int64_t offset;
    std::vector<std::optional<std::int64_t>> want;
  } cases[] = {
      {"log time", {TimestampKind::message_log_time, {}, std::nullopt}, 0, {10, 11, 12}},
      {"publish time", {TimestampKind::message_publish_time, {}, std::nullopt}, 0, {20, 21, 22}},
      {"publish time shifted", {TimestampKind::message_publish_time, {}, std::nullopt}, -20, {0, 1, 2}},
      {"field in ms", {TimestampKind::schema_field, {"t"}, TimestampUnit::ms}, 0, {7000000, 8000000, 9000000}},
      {"float field in s", {TimestampKind::schema_field, {"x"}, TimestampUnit::s}, 1, {500000001, 500000001, 500000001}},
      {"missing field", {TimestampKind::schema_field, {"nothing"}, std::nullopt}, 0, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorConfig config = cursor_config(file.size());
    config.timestamp = c.source;
    config.timestamp_offset_ns = c.offset;
    CursorRun run = read_file(file, config);
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(run.timestamps(), c.want);
  }
  // A window drops rows without a timestamp.
  CursorConfig config = cursor_config(file.size());
  // No message has the field, so every timestamp is null, and the window drops each such row: no
  // batch.
  config.timestamp = TimestampSource{TimestampKind::schema_field, {"nothing"}, std::nullopt};
  config.time_window = TimeWindow{std::nullopt, 100};
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_TRUE(run.batches.empty());
  // A timestamp field outside the projection is still decoded for the timestamp.
  config = cursor_config(file.size());
  config.timestamp = TimestampSource{TimestampKind::schema_field, {"t"}, std::nullopt};
  // Only x is projected, yet t still sets the timestamps.
  config.projection = Projection{std::vector<std::vector<std::string>>{{"x"}}, {}};
  run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(field_names(*run.schema->schema.get()), (std::vector<std::string>{"_row", "_index", "x"}));
  EXPECT_EQ(run.timestamps(), (std::vector<std::optional<std::int64_t>>{7, 8, 9}));
}

TEST(CursorRowsTest, RowFailuresCarryTheRowChunkAndChannel) {
  // One failing message with its expected code, message (empty means any), field path, and the row
  // and chunk the error names.
  struct Case {
    const char* name;
    Bytes message;
    void (*configure)(CursorConfig&);
    ErrorCode code;
    std::string message_text;
    std::optional<std::vector<std::string>> field_path;
    std::uint64_t row = 2;
    std::uint64_t chunk = 1;
  };
  // 2^63 is one past the largest int64, so a log time of 2^63 fails, and 2^63 − 1 with an offset
  // of 1 overflows; with a row item limit of 1, row 0 in chunk 0 already fails, since each row has
  // two fields.
  std::vector<Case> cases = {
      {"log time over 2^63", message_record(1, std::uint64_t{1} << 63, 0, row_payload(1)), no_change,
       ErrorCode::invalid_timestamp, "message_log_time is 9223372036854775808, which does not fit a signed 64-bit integer",
       std::vector<std::string>{"message_log_time"}},
      {"offset overflow", message_record(1, (std::uint64_t{1} << 63) - 1, 0, row_payload(1)),
       [](CursorConfig& c) { c.timestamp_offset_ns = 1; }, ErrorCode::invalid_timestamp,
       "the timestamp 9223372036854775807 shifted by the offset 1 does not fit a signed 64-bit integer",
       std::vector<std::string>{"message_log_time"}},
      {"publish time over 2^63", message_record(1, 0, ~std::uint64_t{0}, row_payload(1)),
       [](CursorConfig& c) { c.timestamp = TimestampSource{TimestampKind::message_publish_time, {}, std::nullopt}; },
       ErrorCode::invalid_timestamp,
       "message_publish_time is 18446744073709551615, which does not fit a signed 64-bit integer",
       std::vector<std::string>{"message_publish_time"}},
      {"bad payload", message_record(1, 1, 1, Bytes().raw("xx")), no_change, ErrorCode::corrupt_input, "", std::nullopt},
      {"row item limit", message_record(1, 1, 1, row_payload(1)),
       [](CursorConfig& c) { c.limits.max_materialized_row_items = 1; }, ErrorCode::resource_limit, "", std::nullopt,
       0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    McapFile f = rows_file();
    ChunkSpec chunk = chunk_of("zstd");
    // The first chunk's row(7) is channel-1 row 0, then row 1, a channel-2 message and the case's
    // message as row 2, so errors default to row 2 in chunk ordinal 1.
    chunk.records = {row(0), row(1, 2), c.message};
    ChunkSpec first = chunk_of("");
    first.records = {row(7)};
    f.chunks = {first, chunk};
    const File file = f.build();
    CursorConfig config = cursor_config(file.size());
    c.configure(config);
    CursorRun run = read_file(file, config);
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, c.code) << describe(run.error);
    if (!c.message_text.empty()) {
      // An empty message_text skips the exact comparison; those cases check only the code and
      // context.
      EXPECT_EQ(run.error->message, c.message_text);
    }
    EXPECT_EQ(run.error->row_number, std::optional<std::uint64_t>(c.row));
    EXPECT_EQ(run.error->chunk_ordinal, std::optional<std::uint64_t>(c.chunk));
    EXPECT_EQ(run.error->channel_id, std::optional<std::uint16_t>(1));
    EXPECT_EQ(run.error->field_path, c.field_path);
    // A resource limit records which resource aborted the decode.
    if (c.code == ErrorCode::resource_limit) {
      ASSERT_TRUE(run.error->decode_abort.has_value());
      EXPECT_EQ(run.error->decode_abort->resource, dravon::error::AbortResource::materialized_row_items);
    }
    // The message of a payload failure must not contain the text "Decode error".
    if (c.code == ErrorCode::corrupt_input) {
      EXPECT_EQ(run.error->message.find("Decode error"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Batches

TEST(CursorBatchTest, SplitByRows) {
  McapFile f = rows_file();
  ChunkSpec c = chunk_of("zstd");
  for (int a = 0; a < 5; ++a) c.records.push_back(row(a));
  f.chunks = {c};
  const File file = f.build();
  CursorConfig config = cursor_config(file.size());
  // Five rows at two per batch give 2, 2, 1.
  config.limits.max_batch_rows = 2;
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.batch_sizes(), (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(run.rows(), iota(0, 5));
  // Batch sequences count from 0 in publish order.
  for (std::size_t i = 0; i < run.batches.size(); ++i) EXPECT_EQ(run.batches[i].sequence, i);
  // Exactly max_batch_rows rows: one batch, then Done.
  config = cursor_config(file.size());
  config.limits.max_batch_rows = 5;
  run = read_file(file, config);
  EXPECT_EQ(run.batch_sizes(), (std::vector<std::size_t>{5}));
}

TEST(CursorBatchTest, BatchesSpanChunks) {
  const File file = standard_file().build();
  CursorConfig config = cursor_config(file.size());
  // Batches of four fill across chunk boundaries: rows 0-3, then 4-7 from chunks 0 and 1, then
  // 8-9.
  config.limits.max_batch_rows = 4;
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.batch_sizes(), (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(run.column(0), a_values(0, 10));
}

// The byte size of one row, measured as the batch limit at which two rows
// no longer share a batch.
TEST(CursorBatchTest, SplitByBytesParksTheRowThatDoesNotFit) {
  McapFile f = rows_file();
  ChunkSpec c = chunk_of("zstd");
  for (int a = 0; a < 6; ++a) c.records.push_back(row(a));  // every row has the same size
  f.chunks = {c};
  const File file = f.build();
  // Reads with a batch byte limit and returns the batch sizes, checking that every row and value
  // still arrives.
  auto sizes_at = [&](std::uint64_t max_bytes) {
    CursorConfig config = cursor_config(file.size());
    config.limits.max_batch_bytes = max_bytes;
    CursorRun run = read_file(file, config);
    EXPECT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(run.rows(), iota(0, 6));
    EXPECT_EQ(run.column(0), a_values(0, 6));
    return run.batch_sizes();
  };
  // Find the row size: the smallest limit that puts all six rows in one batch is 6 × size.
  std::uint64_t size = 0;
  // Searches upward from 17 for the first s at which a limit of 2·s puts exactly two rows in each
  // batch; that s is taken as the row size.
  for (std::uint64_t s = 17; s < 10000 && size == 0; ++s) {
    if (sizes_at(2 * s) == std::vector<std::size_t>{2, 2, 2}) size = s;
  }
  ASSERT_GT(size, 17u);
  // One byte less and the second row is parked each time.
  EXPECT_EQ(sizes_at(2 * size - 1), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1}));
  // 3·size holds three rows, and up to 4·size − 1 still holds only three, so six rows split 3, 3.
  EXPECT_EQ(sizes_at(3 * size), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(sizes_at(3 * size + 1), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(sizes_at(4 * size - 1), (std::vector<std::size_t>{3, 3}));
}

TEST(CursorBatchTest, ARowLargerThanTheLimitIsPublishedAlone) {
  McapFile f = rows_file();
  ChunkSpec c = chunk_of("zstd");
  // The middle row's 5000-byte string exceeds the 1000-byte limit on its own, so it gets a batch
  // alone and neither neighbour can join it.
  c.records = {row(0), message_record(1, 101, 0, Cdr().i32(1).str(std::string(5000, 'x')).b), row(2)};
  f.chunks = {c};
  const File file = f.build();
  CursorConfig config = cursor_config(file.size());
  config.limits.max_batch_bytes = 1000;
  CursorRun run = read_file(file, config);
  ASSERT_TRUE(run.done) << describe(run.error);
  EXPECT_EQ(run.batch_sizes(), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(run.column(1)[1], std::string(5000, 'x'));
}

// A row larger than both the batch and the row byte limit is published alone
// when its bytes are real; nulls that stand for no value are charged to the
// row byte limit as if they were values, so a few payload bytes standing for
// millions of nulls are refused.
TEST(CursorBatchTest, RowsPastTheBatchAndRowByteLimits) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // uint8[] data: 1,000,000 real bytes, then a row of two.
  Bytes blob = Cdr().u32(1000000).b;
  // uint8[] elements follow the u32 length as single bytes.
  for (std::uint32_t i = 0; i < 1000000; ++i) blob.u8(static_cast<std::uint8_t>(i * 13));
  // A second row of two elements, so the expected batches are the large row alone and then this
  // one.
  const Bytes small = Cdr().u32(2).b.u8(1).u8(2);
  // sequence<S> items, each S an absent optional double[1048576]: one payload
  // byte standing for a missing member, a fixed-size list slot and 1,048,576
  // nulls of 9 estimated bytes each.
  const std::string padded_idl =
      "module test_msgs { module msg {\n"
      "@final struct S { @optional double a[1048576]; };\n"
      "@final struct Row { sequence<S> items; };\n"
      "}; };\n";
  auto absent_arrays = [](std::uint32_t n) {
    Bytes payload;
    payload.u8(0).u8(7).u8(0).u8(0).u32(4 + n).u32(n);
    for (std::uint32_t i = 0; i < n; ++i) payload.u8(0);
    return payload;
  };
  // One slot byte plus 1,048,576 nulls at 9 bytes each: 9,437,185 per absent array.
  constexpr std::uint64_t kPadding = 1 + 1048576ull * 9;
  // The row's own charges: the list (32 + "items") and a struct (32) per element.
  auto charged = [](std::uint64_t n) { return 37 + n * 32; };
  // An empty batches list means a refusal is expected, with required the total the row would need.
  struct Case {
    const char* name;
    std::string schema;
    std::string encoding;
    std::vector<Bytes> payloads;
    std::uint64_t max_batch_bytes;
    std::uint64_t max_row_bytes;
    std::vector<std::size_t> batches;  // when no error
    std::uint64_t required = 0;        // the refusal's required total
  };
  // For one absent array charged(1) = 69, and 69 + 9,437,185 = 9,437,254, past 1 MiB = 1,048,576;
  // with the row limit set exactly to that total the row passes, one byte less and it is refused
  // with the same required total.
  const Case cases[] = {
      {"a row of 1,000,000 real bytes is published alone", "uint8[] data\n", "ros2msg", {blob, small}, kMiB, kMiB,
       {1, 1}},
      {"one absent array past a 1 MiB row limit", padded_idl, "ros2idl", {absent_arrays(1)}, kMiB, kMiB, {},
       charged(1) + kPadding},
      {"300 absent arrays past the default row limit", padded_idl, "ros2idl", {absent_arrays(300)}, 268435456,
       134217728, {}, charged(300) + 300 * kPadding},
      {"one absent array at exactly the row limit", padded_idl, "ros2idl", {absent_arrays(1)}, kMiB,
       charged(1) + kPadding, {1}},
      {"one absent array a byte past the row limit", padded_idl, "ros2idl", {absent_arrays(1)}, kMiB,
       charged(1) + kPadding - 1, {}, charged(1) + kPadding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McapFile f = rows_file(c.schema, c.encoding);
    ChunkSpec chunk = chunk_of("");
    for (std::size_t i = 0; i < c.payloads.size(); ++i) chunk.records.push_back(message_record(1, 100 + i, 0, c.payloads[i]));
    f.chunks = {chunk};
    const File file = f.build();
    CursorConfig config = cursor_config(file.size());
    config.limits.max_batch_bytes = c.max_batch_bytes;
    config.limits.max_materialized_row_bytes = c.max_row_bytes;
    CursorRun run = read_file(file, config);
    // A refusal names the row limit and the total required, at row 0; for 300 arrays that total is
    // 9,637 + 2,831,155,500 = 2,831,165,137, past 134,217,728.
    if (c.batches.empty()) {
      ASSERT_NE(run.error, nullptr);
      EXPECT_EQ(run.error->code, ErrorCode::resource_limit) << describe(run.error);
      ASSERT_TRUE(run.error->decode_abort.has_value());
      EXPECT_EQ(*run.error->decode_abort, (dravon::DecodeAbort{dravon::error::AbortResource::materialized_row_bytes,
                                                               c.max_row_bytes, c.required}));
      EXPECT_EQ(run.error->row_number, std::optional<std::uint64_t>(0));
      continue;
    }
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(run.batch_sizes(), c.batches);
    EXPECT_EQ(run.rows(), iota(0, c.payloads.size()));
  }
}

TEST(CursorBatchTest, TicketsAndRelease) {
  const File file = standard_file().build();
  // Every cursor here uses three rows per batch and ticket prefix {7, 8}.
  auto open = [&] {
    CursorConfig config = cursor_config(file.size());
    config.limits.max_batch_rows = 3;
    auto opened = ChannelCursor::open(std::move(config), 7, 8);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  };
  // Supplies every requested range until the cursor publishes a batch; Error or Done fails the
  // test.
  auto until_batch = [&](ChannelCursor& cursor) -> ev::Batch {
    for (;;) {
      StepEvent e = cursor.step(kStepBudget);
      if (auto* need = std::get_if<ev::NeedBytes>(&e)) {
        const auto& r = need->request;
        EXPECT_TRUE(cursor.supply(r, File(file.begin() + r.offset, file.begin() + r.offset + r.length)).ok());
      } else if (auto* b = std::get_if<ev::Batch>(&e)) {
        return std::move(*b);
      } else if (std::holds_alternative<ev::Error>(e) || std::holds_alternative<ev::Done>(e)) {
        ADD_FAILURE() << "no batch";
        return {};
      }
    }
  };
  {
    ChannelCursor cursor = open();
    ev::Batch b = until_batch(cursor);
    EXPECT_EQ(b.ticket, (dravon::batch::BatchTicket{{7, 8}, 0}));
    // Stepping while batch 0 is unreleased fails the cursor.
    const auto e = std::get<ev::Error>(cursor.step(kStepBudget)).error->to_string();
    EXPECT_EQ(e, "invalid_state: batch 0 is still outstanding; release it before stepping");
    EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
    // The batch stays valid after the cursor failed and is gone.
    cursor.cancel();
    EXPECT_EQ(read_batch(*b.batch).rows, iota(0, 3));
  }
  {
    ChannelCursor cursor = open();
    ev::Batch b = until_batch(cursor);
    // A release must name the outstanding batch's sequence; naming 1 while 0 is out is refused.
    auto r = cursor.release(dravon::batch::BatchTicket{{7, 8}, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->to_string(), "invalid_input: release names batch 1 but batch 0 is outstanding");
  }
  {
    ChannelCursor cursor = open();
    ev::Batch b = until_batch(cursor);
    // Releasing the right ticket lets the next batch, rows 3-5, be produced.
    ASSERT_TRUE(cursor.release(b.ticket).ok());
    ev::Batch second = until_batch(cursor);
    EXPECT_EQ(second.ticket.sequence, 1u);
    EXPECT_EQ(read_batch(*second.batch).rows, iota(3, 6));
    // Cancelled mid-chunk: later calls answer cancelled; both batches stay valid.
    cursor.cancel();
    EXPECT_EQ(std::get<ev::Error>(cursor.step(kStepBudget)).error->code, ErrorCode::cancelled);
    EXPECT_EQ(read_batch(*b.batch).rows, iota(0, 3));
  }
}

}  // namespace

namespace {

// Files of the `mcap` Python writer (fixtures/make_fixtures.py): its JSON
// channel /pose carries {"x": i * 0.5} for every even i of 0..38, its log
// times rise with every message of the file.
TEST(CursorWriterFixtureTest, ReadsTheJsonChannelOfEveryCompression) {
  // Channel 2 of each file is /pose; with x = i × 0.5 for even i, row r holds x = r, rendered by
  // std::to_string as a double.
  for (const char* name : {"plain_zstd.mcap", "plain_lz4.mcap", "plain_none.mcap"}) {
    SCOPED_TRACE(name);
    const File file = read_fixture(name);
    // Both the default budget and a small one of 100 bytes and 2 records per step.
    for (StepBudget budget : {kStepBudget, StepBudget{100, 2}}) {
      CursorRun run = read_file(file, cursor_config(file.size(), 2), budget);
      ASSERT_TRUE(run.done) << describe(run.error);
      EXPECT_EQ(field_names(*run.schema->schema.get()), (std::vector<std::string>{"_row", "_index", "x"}));
      EXPECT_EQ(run.rows(), iota(0, 20));
      Column want;
      for (int i = 0; i < 20; ++i) want.push_back(std::to_string(i * 1.0));
      EXPECT_EQ(run.column(0), want);
      const auto stamps = run.timestamps();
      // Log times rise strictly from row to row.
      for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(*stamps[i - 1], *stamps[i]);
    }
  }
}

}  // namespace

namespace {

// A record over 1 MiB makes both passes rebuild their framer; the records
// after it are still read, from zstd and stored chunks alike.
TEST(CursorReadTest, RecordsAfterAVeryLargeRecord) {
  for (const char* compression : {"zstd", ""}) {
    SCOPED_TRACE(compression);
    McapFile f = rows_file();
    ChunkSpec c = chunk_of(compression);
    // The middle row's 1,200,000-byte string is over 1 MiB; rows 2 and 3 after it must still
    // decode.
    c.records = {row(0), message_record(1, 101, 0, Cdr().i32(1).str(std::string(1200000, 'y')).b), row(2), row(3)};
    f.chunks = {c};
    const File file = f.build();
    // The byte budget per step is smaller than that one record.
    CursorRun run = read_file(file, cursor_config(file.size()), StepBudget{300000, 4096});
    ASSERT_TRUE(run.done) << describe(run.error);
    EXPECT_EQ(run.column(0), a_values(0, 4));
    EXPECT_EQ(run.column(1)[1].size(), 1200000u);
    EXPECT_EQ(run.column(1)[3], "m3");
  }
}

}  // namespace

namespace {

// Bytes supplied where no request can be outstanding (after the schema event,
// in the decode pass) fail the cursor; the channel schema still answers.
TEST(CursorReadTest, BytesSuppliedWithoutARequestAfterTheSetUp) {
  const File file = standard_file().build();
  for (bool into_decoding : {false, true}) {
    SCOPED_TRACE(into_decoding);
    auto opened = ChannelCursor::open(cursor_config(file.size()), 0, 0);
    ASSERT_TRUE(opened.ok());
    ChannelCursor& cursor = *opened;
    for (int guard = 0; guard < 1000; ++guard) {
      // Stops once the schema is ready or once the decode pass has begun; the small budget in the
      // second run keeps one step from passing through the whole decode pass.
      const bool stop = into_decoding ? cursor.phase() == CursorPhase::DecodingChunk
                                      : cursor.phase() == CursorPhase::SchemaReady;
      if (stop) break;
      StepEvent e = cursor.step(into_decoding ? StepBudget{50, 1} : kStepBudget);
      if (auto* need = std::get_if<ev::NeedBytes>(&e)) {
        const auto& r = need->request;
        ASSERT_TRUE(cursor.supply(r, File(file.begin() + r.offset, file.begin() + r.offset + r.length)).ok());
      }
    }
    auto schema = cursor.channel_schema();
    ASSERT_NE(schema, nullptr);
    // An empty ByteRequest with no bytes, while nothing was requested, is refused and fails the
    // cursor.
    auto r = cursor.supply(dravon::batch::ByteRequest{}, File());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->to_string(), "invalid_input: bytes were supplied while no request was outstanding");
    EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
    // The channel schema handed out before the failure is the same object afterwards.
    EXPECT_EQ(cursor.channel_schema(), schema);
  }
}

}  // namespace
