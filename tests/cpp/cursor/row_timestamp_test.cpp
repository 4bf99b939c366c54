// Row timestamps from the message times or from a field of the row, with
// units and the offset, and every failure text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dravon/batch/row_timestamp.hpp"

namespace {

using dravon::ErrorCode;
using dravon::batch::row_timestamp;
using dravon::batch::timestamp_halves;
using dravon::batch::TimestampHalves;
using dravon::batch::TimestampKind;
using dravon::batch::TimestampSource;
using dravon::batch::TimestampUnit;
using dravon::decode::MaterializedValue;
using dravon::decode::ValueKind;

// Builds a row: `fill` adds the members of the root struct.
struct RowBuilder {
  // Holds the value being built. open stacks the handles of containers not yet closed, innermost
  // last.
  MaterializedValue v;
  std::vector<std::uint64_t> open;
  RowBuilder() { open.push_back(v.open_container(ValueKind::Struct, "")); }
  // Before each push, tells the innermost open container that one more child follows. The root is
  // opened in the constructor, so top-level members are counted too.
  void counted() {
    if (!open.empty()) v.count_child(open.back());
  }
  RowBuilder& i(std::string_view name, std::int64_t x) {
    counted();
    v.push_int(name, x);
    return *this;
  }
  RowBuilder& u(std::string_view name, std::uint64_t x) {
    counted();
    v.push_uint(name, x);
    return *this;
  }
  RowBuilder& f(std::string_view name, double x) {
    counted();
    v.push_float(name, x);
    return *this;
  }
  RowBuilder& b(std::string_view name, bool x) {
    counted();
    v.push_bool(name, x);
    return *this;
  }
  RowBuilder& s(std::string_view name, std::string_view x) {
    counted();
    v.push_string(name, x);
    return *this;
  }
  RowBuilder& null(std::string_view name) {
    counted();
    v.push_null(name);
    return *this;
  }
  RowBuilder& begin(std::string_view name, ValueKind kind = ValueKind::Struct) {
    counted();
    open.push_back(v.open_container(kind, name));
    return *this;
  }
  RowBuilder& end() {
    v.close_container(open.back());
    open.pop_back();
    return *this;
  }
  // Closes every container still open, innermost first, so a fill may leave containers open, as
  // most cases do.
  MaterializedValue done() {
    while (!open.empty()) end();
    return std::move(v);
  }
};

// Builds a source that reads the row's field at path, with an optional unit.
TimestampSource field(std::vector<std::string> path, std::optional<TimestampUnit> unit = std::nullopt) {
  return TimestampSource{TimestampKind::schema_field, std::move(path), unit};
}

// One table row. want is checked when error is empty, otherwise the error text is checked. offset,
// log_time and publish_time default to 0.
struct Case {
  const char* name;
  TimestampSource source;
  std::function<void(RowBuilder&)> fill;
  std::optional<std::int64_t> want;  // when `error` is empty
  std::string error = {};
  std::int64_t offset = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
};

// 2^63 is one past the largest int64, so it is the first unsigned value that cannot be returned.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const TimestampSource kLog{TimestampKind::message_log_time, {}, std::nullopt};
const TimestampSource kPublish{TimestampKind::message_publish_time, {}, std::nullopt};

// This fill adds no members, for sources that never read the row.
void nothing(RowBuilder&) {}

TEST(RowTimestampTest, Sources) {
  const double nan = std::nan("");
  // A missing member or a null on the path gives nullopt, while a list or scalar where members are
  // needed is an error. Time structs give sec * 1e9 + nsec, prefer nsec over nanosec, skip range
  // checks and ignore the unit (the ms case still gives 1000000005). Plain numbers are scaled by
  // the unit and floats truncated toward zero (1.9 gives 1, -1.9 gives -1). The offset is added
  // last, and kMax / 10 seconds overflows once multiplied by 1e9.
  std::vector<Case> cases = {
      {"log time", kLog, nothing, 5, "", 0, 5, 9},
      {"publish time", kPublish, nothing, 9, "", 0, 5, 9},
      {"log time 2^63 - 1", kLog, nothing, kMax, "", 0, kTwo63 - 1},
      {"log time 2^63 - 1, offset -1", kLog, nothing, kMax - 1, "", -1, kTwo63 - 1},
      {"log time 2^63", kLog, nothing, {}, "message_log_time is 9223372036854775808, which does not fit a signed 64-bit integer", 0, kTwo63},
      {"publish time 2^63", kPublish, nothing, {}, "message_publish_time is 9223372036854775808, which does not fit a signed 64-bit integer", 0, 0, kTwo63},
      {"offset overflow", kLog, nothing, {}, "the timestamp 9223372036854775807 shifted by the offset 1 does not fit a signed 64-bit integer", 1, kTwo63 - 1},
      {"negative offset", kLog, nothing, -95, "", -100, 5},
      {"missing member", field({"header", "stamp"}), [](RowBuilder& r) { r.i("x", 1); }, std::nullopt},
      {"null on the way", field({"header", "stamp"}), [](RowBuilder& r) { r.null("header"); }, std::nullopt},
      {"list on the way", field({"header", "stamp"}), [](RowBuilder& r) { r.begin("header", ValueKind::List).end(); }, {},
       "the timestamp path \"header.stamp\" descends into a value with no members"},
      {"int on the way", field({"header", "stamp"}), [](RowBuilder& r) { r.i("header", 3); }, {},
       "the timestamp path \"header.stamp\" descends into a value with no members"},
      {"time struct nsec", field({"header", "stamp"}, TimestampUnit::ms),
       [](RowBuilder& r) { r.begin("header").begin("stamp").i("sec", 1).u("nsec", 5); }, 1000000005},
      {"time struct nanosec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1).i("nanosec", 5); }, 1000000005},
      {"nsec before nanosec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1).i("nanosec", 7).i("nsec", 5); }, 1000000005},
      {"nanoseconds not range-checked", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1).i("nsec", 1500000000); }, 2500000000},
      {"sec only", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1); }, std::nullopt},
      {"null sec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").null("sec").i("nsec", 1); }, std::nullopt},
      {"null nsec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1).null("nsec"); }, std::nullopt},
      {"float sec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").f("sec", 1.0).i("nsec", 1); }, {},
       "time struct member sec is a float, which is not an integer"},
      {"huge unsigned nsec", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", 1).u("nsec", kTwo63); }, {},
       "time struct member nsec is 9223372036854775808, which does not fit a signed 64-bit integer"},
      {"time struct overflow", field({"stamp"}), [](RowBuilder& r) { r.begin("stamp").i("sec", kMax / 10).i("nsec", 0); }, {},
       "the timestamp at \"stamp\" leaves the signed 64-bit nanosecond range"},
      {"null field", field({"t"}), [](RowBuilder& r) { r.null("t"); }, std::nullopt},
      {"uint ms", field({"t"}, TimestampUnit::ms), [](RowBuilder& r) { r.u("t", 3); }, 3000000},
      {"int s", field({"t"}, TimestampUnit::s), [](RowBuilder& r) { r.i("t", -2); }, -2000000000},
      {"int us", field({"t"}, TimestampUnit::us), [](RowBuilder& r) { r.i("t", 7); }, 7000},
      {"int without unit", field({"t"}), [](RowBuilder& r) { r.i("t", 7); }, 7},
      {"int overflow", field({"t"}, TimestampUnit::s), [](RowBuilder& r) { r.i("t", kMax / 2); }, {},
       "the timestamp at \"t\" leaves the signed 64-bit nanosecond range"},
      {"uint 2^63", field({"t"}), [](RowBuilder& r) { r.u("t", kTwo63); }, {},
       "timestamp field value 9223372036854775808 does not fit a signed 64-bit integer"},
      {"uint overflow", field({"t"}, TimestampUnit::s), [](RowBuilder& r) { r.u("t", kTwo63 - 1); }, {},
       "the timestamp at \"t\" leaves the signed 64-bit nanosecond range"},
      {"float ns", field({"t"}, TimestampUnit::ns), [](RowBuilder& r) { r.f("t", 1.9); }, 1},
      {"negative float", field({"t"}), [](RowBuilder& r) { r.f("t", -1.9); }, -1},
      {"float out of range", field({"t"}, TimestampUnit::s), [](RowBuilder& r) { r.f("t", 1e10); }, {},
       "the timestamp at \"t\" leaves the signed 64-bit nanosecond range"},
      {"float infinite after scaling", field({"t"}, TimestampUnit::s), [](RowBuilder& r) { r.f("t", 1e300); }, {},
       "timestamp field value 1e+300 is not finite after scaling"},
      {"NaN", field({"t"}), [nan](RowBuilder& r) { r.f("t", nan); }, {}, "timestamp field value nan is not finite after scaling"},
      {"bool", field({"t"}), [](RowBuilder& r) { r.b("t", true); }, {},
       "timestamp field value is a boolean, which is not a numeric value"},
      {"string", field({"t"}), [](RowBuilder& r) { r.s("t", "5"); }, {},
       "timestamp field value is a string, which is not a numeric value"},
      {"list", field({"t"}), [](RowBuilder& r) { r.begin("t", ValueKind::List).end(); }, {},
       "timestamp field value is a list, which is not a numeric value"},
      {"field shifted", field({"t"}), [](RowBuilder& r) { r.i("t", 10); }, 7, "", -3},
      {"field shift overflow", field({"a", "t"}), [](RowBuilder& r) { r.begin("a").i("t", kMax); }, {},
       "the timestamp 9223372036854775807 shifted by the offset 1 does not fit a signed 64-bit integer", 1},
      {"missing stays missing with an offset", field({"t"}), nothing, std::nullopt, "", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowBuilder builder;
    c.fill(builder);
    MaterializedValue row = builder.done();
    // The halves argument takes its default in this call.
    auto got = row_timestamp(c.source, c.log_time, c.publish_time, row.root(), c.offset);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error()->to_string();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error()->code, ErrorCode::invalid_timestamp);
    EXPECT_EQ(got.error()->message, c.error);
    // For a field source the error's field_path is the source path. For a message time it is a
    // one-element path naming the time that was read.
    const std::vector<std::string> path =
        c.source.kind == TimestampKind::schema_field ? c.source.path
        : std::vector<std::string>{c.source.kind == TimestampKind::message_log_time ? "message_log_time"
                                                                                   : "message_publish_time"};
    EXPECT_EQ(got.error()->field_path, path);
  }
}

// Durations arrive as the unsigned 32-bit patterns of their signed halves;
// a timestamp read from a duration, or from one of its halves, restores the
// sign. A time keeps its halves unsigned.
TEST(RowTimestampTest, DurationHalves) {
  // signed32 reads each 32-bit half as a signed integer, while as_given keeps the half's value
  // unchanged.
  const auto S = TimestampHalves::signed32;
  const auto U = TimestampHalves::as_given;
  struct HalvesCase {
    const char* name;
    TimestampSource source;
    TimestampHalves halves;
    std::function<void(RowBuilder&)> fill;
    std::optional<std::int64_t> want;
    std::string error = {};
  };
  // Builds d with both halves pushed as unsigned integers.
  auto stamp = [](std::uint64_t sec, std::uint64_t nsec) {
    return [=](RowBuilder& r) { r.begin("d").u("sec", sec).u("nsec", nsec); };
  };
  // 0xFFFFFFFE read as signed is -2, so -2 s + 0.5 s = -1500000000 ns; kept unsigned it is
  // 4294967294 s, giving 4294967294500000000. 0xFFFFFFFF as nsec is -1, so 1 s - 1 ns = 999999999.
  // A half of 2^32 is no 32-bit pattern and stays unsigned.
  const std::vector<HalvesCase> cases = {
      {"duration -2 s + 0.5 s", field({"d"}), S, stamp(0xFFFFFFFEu, 500000000), -1500000000},
      {"the same halves of a time", field({"d"}), U, stamp(0xFFFFFFFEu, 500000000), 4294967294500000000},
      {"duration of negative nanoseconds", field({"d"}), S, stamp(1, 0xFFFFFFFFu), 999999999},
      {"duration of the smallest halves", field({"d"}), S, stamp(0x80000000u, 0x80000000u),
       -2147483648LL * 1000000000 - 2147483648LL},
      {"duration half past 32 bits stays unsigned", field({"d"}), S, stamp(std::uint64_t{1} << 32, 0),
       4294967296000000000},
      {"duration sec alone, in seconds", field({"d", "sec"}, TimestampUnit::s), S, stamp(0xFFFFFFFEu, 0),
       -2000000000},
      {"time sec alone, in seconds", field({"d", "sec"}, TimestampUnit::s), U, stamp(5, 0), 5000000000},
      {"signed int sec of a ROS 2 Duration", field({"d"}), U,
       [](RowBuilder& r) { r.begin("d").i("sec", -2).u("nanosec", 500000000); }, -1500000000},
      {"signed int sec past the range", field({"d"}), U,
       [](RowBuilder& r) { r.begin("d").i("sec", std::numeric_limits<std::int64_t>::min() / 100).u("nsec", 0); },
       {}, "the timestamp at \"d\" leaves the signed 64-bit nanosecond range"},
  };
  for (const HalvesCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowBuilder builder;
    c.fill(builder);
    MaterializedValue row = builder.done();
    // Both message times and the offset are 0, so only the row and the halves setting decide the
    // result.
    auto got = row_timestamp(c.source, 0, 0, row.root(), 0, c.halves);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error()->to_string();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error()->message, c.error);
    }
  }
}

// Which timestamp paths lead to a duration or one of its halves.
TEST(RowTimestampTest, TimestampHalvesFollowTheSchema) {
  namespace sc = dravon::decode::schema;
  // message_index names the MessageDef that a Message field holds, by its position in push order.
  auto field_of = [](std::string name, sc::FieldKind kind, std::uint64_t index = 0) {
    sc::FieldDef f;
    f.name = std::move(name);
    f.field_kind = kind;
    f.message_index = index;
    return f;
  };
  // root { H header; duration d; time t; H[] hs; duration ds[2] }, H { duration stamp; int32 x }
  sc::MessageSchema schema;
  sc::MessageDef root, header;
  sc::FieldDef hs = field_of("hs", sc::FieldKind::Message, 1);
  hs.dims = {sc::ArrayDim::unbounded()};
  sc::FieldDef ds = field_of("ds", sc::FieldKind::Duration);
  ds.dims = {sc::ArrayDim::fixed(2)};
  root.fields = {field_of("header", sc::FieldKind::Message, 1), field_of("d", sc::FieldKind::Duration),
                 field_of("t", sc::FieldKind::Time), hs, ds};
  header.fields = {field_of("stamp", sc::FieldKind::Duration), field_of("x", sc::FieldKind::Primitive)};
  // Push order sets the indexes: root is 0 and header is 1, the index that the header and hs
  // fields refer to.
  schema.push(root);
  schema.push(header);
  // signed32 is expected only for a path ending at a duration or at its sec or nsec, reached
  // through non-array fields. An array on the way (hs, ds), a time, another member, an unknown
  // name or the empty path all give as_given.
  const std::pair<std::vector<std::string>, TimestampHalves> cases[] = {
      {{"d"}, TimestampHalves::signed32},
      {{"d", "sec"}, TimestampHalves::signed32},
      {{"d", "nsec"}, TimestampHalves::signed32},
      {{"d", "other"}, TimestampHalves::as_given},
      {{"header", "stamp"}, TimestampHalves::signed32},
      {{"header", "stamp", "nsec"}, TimestampHalves::signed32},
      {{"header", "x"}, TimestampHalves::as_given},
      {{"header"}, TimestampHalves::as_given},
      {{"t"}, TimestampHalves::as_given},
      {{"hs", "stamp"}, TimestampHalves::as_given},
      {{"ds"}, TimestampHalves::as_given},
      {{"nothing"}, TimestampHalves::as_given},
      {{}, TimestampHalves::as_given},
  };
  for (const auto& [path, want] : cases) {
    // The printed path labels each failing case.
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(timestamp_halves(schema, path), want);
  }
}

}  // namespace
