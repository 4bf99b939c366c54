// Batches of rows materialized from payloads written by independent
// serializers (rosbags, pycdr2) and from JSON and MessagePack messages: every
// batch passes full validation and holds the values the decoder delivers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "arrow/arrow_test_util.hpp"
#include "fixture_files.hpp"
#include "dravon/arrow/batch_builder.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"
#include "rows/row_json.hpp"
#include "wire/recording_sink.hpp"

namespace dravon::arrow {
namespace {

namespace fs = std::filesystem;
using decode::Bytes;
using decode::MessageCodec;
using decode::NamePath;
using decode::ProjectionTree;
using nlohmann::json;

// Fills all three settings handed to each Materializer in check_channel with the largest uint64,
// so the test itself sets no smaller value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// __FILE__ sits in the arrow directory, so two parent_path steps give the tests directory under
// which the wire/ and idl/ fixture trees are looked up.
const fs::path kTests = fs::path(__FILE__).parent_path().parent_path();

// A missing fixture is reported as a non-fatal failure that names the path, and the read is still
// attempted through fixture_files::slurp.
std::string slurp(const fs::path& p) {
  EXPECT_TRUE(fs::exists(p)) << p;
  return fixture_files::slurp(p);
}
using fixture_files::unhex;
using fixture_files::bytes_of;



// What the batch shows of a decoded value: null members left out, as the
// batch leaves out null entries of a struct.
json without_null_members(json v) {
  // Only objects lose members; arrays are walked element by element so structs nested in lists are
  // stripped too, and scalars pass through unchanged, e.g. {"a":null,"b":[{"c":null,"d":1}]}
  // becomes {"b":[{"d":1}]}.
  if (v.is_object()) {
    json out = json::object();
    for (auto& [k, m] : v.items())
      if (!m.is_null()) out[k] = without_null_members(m);
    return out;
  }
  if (v.is_array())
    for (auto& e : v) e = without_null_members(e);
  return v;
}

// Equal, where a row's 32-bit pattern may come back from an Int32 column with
// its sign restored (the halves of a duration).
bool same(const json& got, const json& want) {
  // Objects match when they have the same number of keys and every expected key is present with a
  // matching value, in any order.
  if (got.is_object() && want.is_object()) {
    if (got.size() != want.size()) return false;
    for (auto& [k, v] : want.items())
      if (!got.contains(k) || !same(got[k], v)) return false;
    return true;
  }
  if (got.is_array() && want.is_array()) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!same(got[i], want[i])) return false;
    return true;
  }
  // The sign case: a negative signed value no lower than INT32_MIN matches an unsigned expectation
  // with the same low 32 bits, e.g. got -1 and want 4294967295 give static_cast<uint32_t>(-1) ==
  // 4294967295.
  if (got.is_number_integer() && !got.is_number_unsigned() && got.get<std::int64_t>() < 0 &&
      want.is_number_unsigned() && got.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min())
    return static_cast<std::uint32_t>(got.get<std::int64_t>()) == want.get<std::uint64_t>();
  // Every other pair, including non-negative numbers, must be exactly equal as JSON.
  return got == want;
}

// One channel's inputs, in the order make_codec and parse_schema take them; each payload is
// decoded into one row.
struct Channel {
  std::string name;
  std::string schema_encoding, message_encoding, schema_text, schema_name;
  std::vector<std::vector<std::uint8_t>> payloads;
};

// Two batches of every payload three times over, with and without
// projections; each batch row must equal the decoder's message.
void check_channel(const Channel& ch) {
  SCOPED_TRACE(ch.name);
  // The codec and the parsed schema come from the same schema text: the codec decodes payloads,
  // while the schema drives projection resolution and the builder's columns.
  auto made = decode::make_codec(ch.schema_encoding, ch.message_encoding, bytes_of(ch.schema_text), ch.schema_name);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const MessageCodec& codec = **made;
  auto parsed = decode::parse_schema(ch.schema_encoding, ch.message_encoding, bytes_of(ch.schema_text), ch.schema_name);
  ASSERT_TRUE(parsed.ok());
  const decode::schema::MessageSchema& schema = *parsed;

  // Three trees: no projection, an include of only the root's last field, and an exclude of its
  // first field; front() and back() need a root with at least one field.
  std::vector<std::optional<ProjectionTree>> trees;
  trees.emplace_back();
  const auto& fields = schema.root().fields;
  for (auto [include, exclude] : {std::pair<std::optional<std::vector<NamePath>>, std::vector<NamePath>>{
                                      std::vector<NamePath>{{fields.back().name}}, {}},
                                  {std::nullopt, {{fields.front().name}}}}) {
    auto t = decode::resolve_projection(schema, include, exclude, std::nullopt);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    trees.emplace_back(std::move(t).value());
  }

  for (const auto& tree : trees) {
    // Null means no projection; the same pointer goes to the builder and to every Materializer so
    // their columns agree.
    const ProjectionTree* t = tree ? &*tree : nullptr;
    auto builder = BatchBuilder::make(schema, t);
    ASSERT_TRUE(builder.ok()) << builder.error().to_string();
    // The second pass appends to the same builder after finish, and its row count must equal only
    // that pass's rows, so finish has to leave the builder ready for a fresh batch; want restarts
    // empty each pass.
    for (int batch = 0; batch < 2; ++batch) {
      json want = json::array();
      for (int copy = 0; copy < 3; ++copy) {
        for (const auto& payload : ch.payloads) {
          // A fresh Materializer per payload, since finish consumes it through the move.
          decode::Materializer m(t, {kMax, kMax, kMax});
          auto decoded = codec.decode_to_sink(payload, m);
          ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
          auto row = std::move(m).finish();
          ASSERT_TRUE(row.ok());
          // Only the unprojected row can equal the full decoded message, because a projection
          // drops fields.
          if (t == nullptr) {
            // Without a projection the row is exactly what the decoder delivers.
            wire_test::RecordingSink sink;
            sink.log_charges = false;
            ASSERT_TRUE(codec.decode_to_sink(payload, sink).ok());
            EXPECT_EQ(rows_test::to_json(row->root()), sink.root);
          }
          // The expected row is stripped of null members because the batch leaves null struct
          // entries out.
          want.push_back(without_null_members(rows_test::to_json(row->root())));
          auto bytes = builder->row_bytes(row->root());
          ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
          // A projection can leave a struct with no columns, so a positive byte estimate is only
          // required when there are columns.
          if (builder->schema().n_children != 0) {
            EXPECT_GT(*bytes, 0u);
          }
          ASSERT_TRUE(builder->append_row(row->root()).ok());
        }
      }
      auto finished = builder->finish();
      ASSERT_TRUE(finished.ok()) << finished.error().to_string();
      // Each batch holds three copies of every payload, e.g. 3 rows for a one-payload channel.
      EXPECT_EQ(finished->rows, static_cast<std::int64_t>(want.size()));
      // values_of validates in full once more, against the schema.
      const json got = arrow_test::values_of(builder->schema(), *finished->array.get());
      ASSERT_EQ(got.size(), want.size());
      // same() rather than == so an Int32 duration half that comes back negative still matches its
      // unsigned wire value.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << got[i] << "\n" << want[i];
    }
  }
}

TEST(ArrowRealData, RosbagsWirePayloads) {
  std::size_t seen = 0;
  // Only the .json fixtures are read; the exact count makes a missing or extra fixture fail the
  // test.
  for (const auto& entry : fs::directory_iterator(kTests / "wire" / "fixtures")) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const json doc = json::parse(slurp(entry.path()));
    // ros1 fixtures use the ros1msg schema with ros1 message encoding, all others ros2msg with
    // cdr; the schema name is left empty.
    const bool ros1 = doc["encoding"] == "ros1";
    check_channel({entry.path().filename().string(), ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr",
                   doc["msgdef"].get<std::string>(), "", {unhex(doc["payload"].get<std::string>())}});
  }
  EXPECT_EQ(seen, 21u);
}

TEST(ArrowRealData, IdlPayloads) {
  const fs::path idl = kTests / "idl" / "fixtures";
  // Three payloads (full, sparse, default_branch) all decoded against the one IDL root type
  // dds_demo::Status.
  Channel status{"dds Status", "omgidl", "cdr", slurp(idl / "dds" / "Status.idl"), "dds_demo::Status", {}};
  for (const char* name : {"full", "sparse", "default_branch"})
    status.payloads.push_back(unhex(slurp(idl / "cdr" / (std::string("dds_") + name + ".hex"))));
  check_channel(status);

  // The ros2idl text for a channel is the root definition followed, for each dependency, by a
  // newline, a line of 80 '=' characters, "IDL: " and the dependency's type name, then its
  // definition.
  const std::string sep = "\n" + std::string(80, '=') + "\nIDL: ";
  const auto ros2 = [&](std::string_view f) { return slurp(idl / "ros2" / (std::string(f) + ".idl")); };
  // Imu needs its Header, Time, Quaternion and Vector3 definitions appended after its own.
  check_channel({"Imu", "ros2idl", "cdr",
                 ros2("sensor_msgs__msg__Imu") + sep + "std_msgs/msg/Header\n" + ros2("std_msgs__msg__Header") +
                     sep + "builtin_interfaces/msg/Time\n" + ros2("builtin_interfaces__msg__Time") + sep +
                     "geometry_msgs/msg/Quaternion\n" + ros2("geometry_msgs__msg__Quaternion") + sep +
                     "geometry_msgs/msg/Vector3\n" + ros2("geometry_msgs__msg__Vector3"),
                 "sensor_msgs/msg/Imu",
                 {unhex(slurp(idl / "cdr" / "Imu.hex"))}});
  check_channel({"Everything", "ros2idl", "cdr",
                 ros2("test_msgs__msg__Everything") + sep + "geometry_msgs/msg/Point\n" +
                     ros2("geometry_msgs__msg__Point"),
                 "test_msgs/msg/Everything",
                 {unhex(slurp(idl / "cdr" / "Everything.hex"))}});
}

TEST(ArrowRealData, JsonAndMessagePack) {
  // One JSON schema serves both the JSON and the MessagePack channel.
  const std::string schema = R"({"type": "object", "properties": {
    "name": {"type": "string"},
    "stamp": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}},
    "ranges": {"type": "array", "items": {"type": "number"}},
    "points": {"type": "array", "items": {"type": "object", "properties": {
      "x": {"type": "number"}, "y": {"type": "number"}, "tag": {"type": "string"}}}},
    "ok": {"type": "boolean"},
    "count": {"type": "integer"}
  }})";
  // The first message fills every field (a non-ASCII name, a negative count, 1e300, a point
  // missing y and tag); the second has empty arrays and the largest int64; the third omits most
  // fields and half the stamp.
  const json messages[] = {
      json::parse(R"({"name": "lidar \u00e9", "stamp": {"sec": 1700000000, "nsec": 999999999},
                      "ranges": [0.5, 1.25, -3.0, 1e300], "points": [{"x": 1.5, "y": -2, "tag": "a"}, {"x": 0}],
                      "ok": true, "count": -42})"),
      json::parse(R"({"ranges": [], "points": [], "count": 9223372036854775807})"),
      json::parse(R"({"name": "", "ok": false, "stamp": {"nsec": 1}})"),
  };
  // The same messages go out as JSON text and as MessagePack, so both codecs must yield batches
  // that pass the same checks.
  for (const char* encoding : {"json", "msgpack"}) {
    Channel ch{encoding, "jsonschema", encoding, schema, "", {}};
    for (const json& m : messages) {
      if (std::string_view(encoding) == "json") {
        const std::string text = m.dump();
        ch.payloads.emplace_back(text.begin(), text.end());
      } else {
        ch.payloads.push_back(json::to_msgpack(m));
      }
    }
    check_channel(ch);
  }
}

}  // namespace
}  // namespace dravon::arrow
