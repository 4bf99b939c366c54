/*
 * Checks the validation text of the batch configuration types. It covers TimestampSource built
 * from strings and from values, ordering of TimeWindow and RowNumberRange, Projection path rules,
 * and the DecodeLimits defaults, per-limit bounds and order of checks. Each result is compared as
 * a string: "ok", or the error's "code: message" form.
 */
#include <gtest/gtest.h>

#include "dravon/batch/config.hpp"

using namespace dravon;
using namespace dravon::batch;

namespace {

// The non-template overload is the exact match for CodecResult<void> and wins over the template.
// Both reach the error through a pointer.
std::string outcome(const CodecResult<void>& r) { return r.ok() ? "ok" : r.error()->to_string(); }

template <class T>
std::string outcome(const CodecResult<T>& r) {
  return r.ok() ? "ok" : r.error()->to_string();
}

}  // namespace

TEST(TimestampSourceMake, Cases) {
  using Path = std::optional<FieldPath>;
  using Unit = std::optional<std::string_view>;
  // expected is either "ok" or the full error text. A kind is matched case-sensitively, so
  // "Schema_Field" is refused.
  struct Case {
    const char* kind;
    Path path;
    Unit unit;
    std::string expected;
  } cases[] = {
      {"message_log_time", std::nullopt, std::nullopt, "ok"},
      {"message_publish_time", std::nullopt, std::nullopt, "ok"},
      {"message_log_time", FieldPath{}, std::nullopt,
       "invalid_configuration: a message_log_time timestamp takes no path"},
      {"message_publish_time", FieldPath{"a"}, std::nullopt,
       "invalid_configuration: a message_publish_time timestamp takes no path"},
      {"schema_field", std::nullopt, std::nullopt,
       "invalid_configuration: a schema_field timestamp needs a path with no empty component"},
      {"schema_field", FieldPath{"header", ""}, "ms",
       "invalid_configuration: a schema_field timestamp needs a path with no empty component"},
      {"schema_field", FieldPath{"header"}, "ms", "ok"},
      {"message_publish_time", std::nullopt, "ns",
       "invalid_configuration: a message_publish_time timestamp is always in nanoseconds and takes no unit"},
      // The kind is judged first, then the unit, then the path.
      {"log \"time\"", FieldPath{}, "hours",
       "invalid_configuration: timestamp kind \"log \\\"time\\\"\" is not one of message_log_time, "
       "message_publish_time, schema_field"},
      {"message_log_time", FieldPath{}, "hours", "invalid_configuration: timestamp unit \"hours\" is not one of s, ms, us, ns"},
      {"Schema_Field", FieldPath{"x"}, std::nullopt,
       "invalid_configuration: timestamp kind \"Schema_Field\" is not one of message_log_time, message_publish_time, "
       "schema_field"},
  };
  for (const auto& c : cases) {
    auto r = TimestampSource::make(c.kind, c.path, c.unit);
    EXPECT_EQ(outcome(r), c.expected) << c.kind;
  }
  // The strings are mapped to enum values, for example "us" becomes TimestampUnit::us, and the
  // path is kept as given.
  auto ok = TimestampSource::make("schema_field", FieldPath{"header", "stamp"}, "us");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->kind, TimestampKind::schema_field);
  EXPECT_EQ(ok->path, (FieldPath{"header", "stamp"}));
  EXPECT_EQ(ok->unit, TimestampUnit::us);
}

TEST(TimestampSourceValidate, BuiltValues) {
  // Both the path and the unit are wrong here, and the path error is reported, so validate checks
  // the path first.
  EXPECT_EQ(outcome(TimestampSource{TimestampKind::message_log_time, {"x"}, TimestampUnit::s}.validate()),
            "invalid_configuration: a message_log_time timestamp takes no path");
  // An empty path vector in a built value passes the path rule, so the unit rule fails. This
  // differs from make, where FieldPath{} is refused.
  EXPECT_EQ(outcome(TimestampSource{TimestampKind::message_log_time, {}, TimestampUnit::s}.validate()),
            "invalid_configuration: a message_log_time timestamp is always in nanoseconds and takes no unit");
  // A path holding an empty component fails even though schema_field takes no unit here.
  EXPECT_EQ(outcome(TimestampSource{TimestampKind::schema_field, {""}, std::nullopt}.validate()),
            "invalid_configuration: a schema_field timestamp needs a path with no empty component");
}

// Windows are inclusive at both ends and printed as start..=end. Either bound may be absent,
// negatives are allowed, and only start > end is refused.
TEST(RangesValidate, Cases) {
  struct Case {
    std::optional<std::int64_t> start, end;
    std::string expected;
  } windows[] = {
      {std::nullopt, std::nullopt, "ok"},
      {5, std::nullopt, "ok"},
      {std::nullopt, -5, "ok"},
      {4, 4, "ok"},
      {5, 4, "invalid_input: the time window 5..=4 ends before it starts"},
      {-3, -7, "invalid_input: the time window -3..=-7 ends before it starts"},
      {INT64_MIN, INT64_MAX, "ok"},
  };
  for (const auto& c : windows) EXPECT_EQ(outcome(TimeWindow{c.start, c.end}.validate()), c.expected);
  // Equal ends pass for row ranges too, even though their error text prints start..end.
  EXPECT_EQ(outcome(RowNumberRange{3, 3}.validate()), "ok");
  EXPECT_EQ(outcome(RowNumberRange{0, UINT64_MAX}.validate()), "ok");
  EXPECT_EQ(outcome(RowNumberRange{10, 2}.validate()), "invalid_input: the row number range 10..2 ends before it starts");
}

TEST(ProjectionValidate, Cases) {
  struct Case {
    Projection p;
    std::string expected;
  } cases[] = {
      {Projection{}, "ok"},
      {Projection{std::vector<FieldPath>{}, {}}, "ok"},
      {Projection{std::nullopt, {{"a"}, {}}},
       "invalid_projection: projection.exclude entry 1 has an empty path or component"},
      {Projection{std::vector<FieldPath>{{"a", "b"}, {"c", ""}}, {{}}},
       "invalid_projection: projection.include entry 1 has an empty path or component"},
      {Projection{std::vector<FieldPath>{{"a.b"}}, {{"x", "y"}}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.p.validate()), c.expected);
}

TEST(DecodeLimitsValidate, NativePreset) {
  const DecodeLimits native = DecodeLimits::native();
  EXPECT_EQ(native, DecodeLimits{});
  EXPECT_EQ(native.max_batch_rows, 65536u);
  EXPECT_EQ(native.zstd_window_log, 27u);
  EXPECT_EQ(native.max_channels, 65535u);
  auto r = native.validate();
  ASSERT_TRUE(r.ok());
  // The outer body limit is the outer record limit minus a 9-byte prefix: 268435456 - 9. The inner
  // body limit passes through as 67108864.
  EXPECT_EQ(*r, (RecordBodyLimits{268435456 - 9, 67108864}));
  std::vector<std::string> names;
  // for_each hands each limit's name and a reference to its field to the callback. The order is
  // checked at the first name, index 17 and the last name.
  DecodeLimits::for_each(native, [&](std::string_view n, const auto&) { names.emplace_back(n); });
  ASSERT_EQ(names.size(), DecodeLimits::kCount);
  EXPECT_EQ(names.front(), "max_byte_response_bytes");
  EXPECT_EQ(names[17], "zstd_window_log");
  EXPECT_EQ(names.back(), "max_channels");
}

TEST(DecodeLimitsValidate, EachLimitsBounds) {
  // Every limit: 0, its upper bound, one above it.
  struct Bound {
    const char* name;
    std::uint64_t bound;
    bool zero_allowed;
  } bounds[] = {
      {"max_byte_response_bytes", 268435456, false}, {"max_outer_record_bytes", 268435456, false},
      {"max_inner_record_body_bytes", 67108864, false}, {"max_schema_bytes", 1048576, false},
      {"max_metadata_bytes", 8388608, false},         {"max_metadata_records", 65536, false},
      {"max_chunk_indexes", 65536, false},            {"max_message_index_entries", 1048576, true},
      {"max_decompressed_chunk_bytes", 1073741824, false}, {"max_materialized_row_bytes", 134217728, false},
      {"max_materialized_row_items", 1048576, false}, {"max_batch_bytes", 268435456, false},
      {"max_batch_rows", 1048576, false},             {"max_schema_depth", 128, false},
      {"max_schema_fields", 65536, false},            {"max_fixed_items", 1048576, false},
      {"max_message_value_visits", 16777216, false},  {"max_channels", 65535, false},
  };
  // Starts from the defaults and overwrites only the named field, casting v to that field's own
  // type. An unknown name leaves every default in place.
  auto with = [](std::string_view name, std::uint64_t v) {
    DecodeLimits l;
    DecodeLimits::for_each(l, [&](std::string_view n, auto& field) {
      if (n == name) field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    });
    return l;
  };
  // Each limit is tried at 0, at its bound and at one above it. Only max_message_index_entries
  // accepts 0.
  for (const auto& b : bounds) {
    const std::string name = b.name;
    EXPECT_EQ(outcome(with(name, 0).validate()),
              b.zero_allowed ? "ok" : "invalid_configuration: " + name + " must be positive");
    EXPECT_EQ(outcome(with(name, b.bound).validate()), "ok") << name;
    EXPECT_EQ(outcome(with(name, b.bound + 1).validate()),
              "invalid_configuration: " + name + " is " + std::to_string(b.bound + 1) + ", above its upper bound " +
                  std::to_string(b.bound));
  }
  // zstd_window_log has a range of 10..=27 rather than a positive-plus-bound rule. The outer
  // record limit must also hold the 9-byte prefix.
  struct Case {
    const char* name;
    std::uint64_t value;
    std::string expected;
  } windows[] = {
      {"zstd_window_log", 9, "invalid_configuration: zstd_window_log must be in 10..=27, got 9"},
      {"zstd_window_log", 28, "invalid_configuration: zstd_window_log must be in 10..=27, got 28"},
      {"zstd_window_log", 10, "ok"},
      {"zstd_window_log", 27, "ok"},
      {"max_outer_record_bytes", 5,
       "invalid_configuration: max_outer_record_bytes must be at least 9 to admit a record prefix"},
      {"max_outer_record_bytes", 8,
       "invalid_configuration: max_outer_record_bytes must be at least 9 to admit a record prefix"},
  };
  for (const auto& c : windows) EXPECT_EQ(outcome(with(c.name, c.value).validate()), c.expected);
  auto nine = with("max_outer_record_bytes", 9).validate();
  ASSERT_TRUE(nine.ok());
  // A limit of exactly 9 leaves 9 - 9 = 0 bytes for the body.
  EXPECT_EQ(nine->outer_body, 0u);
}

// Each fix reveals the next failure, which traces the check order: max_channels, then
// max_chunk_indexes, then max_message_index_entries, then the outer record minimum, then
// zstd_window_log.
TEST(DecodeLimitsValidate, FirstFailureInCheckOrder) {
  DecodeLimits l;
  l.zstd_window_log = 99;
  l.max_message_index_entries = 2000000;
  l.max_chunk_indexes = 0;
  l.max_channels = 70000;
  EXPECT_EQ(outcome(l.validate()), "invalid_configuration: max_channels is 70000, above its upper bound 65535");
  l.max_channels = 1;
  EXPECT_EQ(outcome(l.validate()), "invalid_configuration: max_chunk_indexes must be positive");
  l.max_chunk_indexes = 1;
  EXPECT_EQ(outcome(l.validate()),
            "invalid_configuration: max_message_index_entries is 2000000, above its upper bound 1048576");
  // Zero is allowed for this limit, so setting it to 0 clears its failure.
  l.max_message_index_entries = 0;
  l.max_outer_record_bytes = 3;
  EXPECT_EQ(outcome(l.validate()),
            "invalid_configuration: max_outer_record_bytes must be at least 9 to admit a record prefix");
  l.max_outer_record_bytes = 9;
  EXPECT_EQ(outcome(l.validate()), "invalid_configuration: zstd_window_log must be in 10..=27, got 99");
  // The declared order is not the check order: max_chunk_indexes comes
  // before max_decompressed_chunk_bytes in the struct but after it here.
  DecodeLimits m;
  m.max_chunk_indexes = 0;
  m.max_decompressed_chunk_bytes = 0;
  EXPECT_EQ(outcome(m.validate()), "invalid_configuration: max_decompressed_chunk_bytes must be positive");
}
