// Rows materialized from payloads written by independent serializers (the
// wire and IDL fixtures) and from JSON and MessagePack messages, compared
// value by value with the serializer's message and with what the decoder
// delivers to a recording sink; then the same through decode projections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "fixture_files.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"
#include "rows/row_json.hpp"
#include "wire/recording_sink.hpp"

namespace dravon::decode {
namespace {

namespace fs = std::filesystem;
using wire_test::RecordingSink;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const fs::path kTests = fs::path(__FILE__).parent_path().parent_path();

std::string slurp(const fs::path& p) {
  EXPECT_TRUE(fs::exists(p)) << p;
  return fixture_files::slurp(p);
}
using fixture_files::unhex;
using fixture_files::bytes_of;



std::unique_ptr<MessageCodec> codec(std::string_view schema_encoding, std::string_view message_encoding,
                                    std::string_view schema, std::string_view name = "") {
  auto c = make_codec(schema_encoding, message_encoding, bytes_of(schema), name);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? std::move(c).value() : nullptr;
}

schema::MessageSchema schema_of(std::string_view schema_encoding, std::string_view message_encoding,
                                std::string_view schema, std::string_view name = "") {
  auto s = parse_schema(schema_encoding, message_encoding, bytes_of(schema), name);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(s).value() : schema::MessageSchema{};
}

// The row the materializer builds for one payload, as JSON.
nlohmann::json materialize(const MessageCodec& c, Bytes payload, const ProjectionTree* tree = nullptr) {
  Materializer m(tree, {kMax, kMax, kMax});
  auto r = c.decode_to_sink(payload, m);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(m.status(), nullptr);
  auto row = std::move(m).finish();
  EXPECT_TRUE(row.ok());
  return row.ok() ? rows_test::to_json(row->root()) : nlohmann::json();
}

nlohmann::json recorded(const MessageCodec& c, Bytes payload) {
  RecordingSink sink;
  sink.log_charges = false;
  auto r = c.decode_to_sink(payload, sink);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return sink.root;
}

ProjectionTree resolved(const schema::MessageSchema& s, std::optional<std::vector<NamePath>> include,
                        std::vector<NamePath> exclude) {
  auto t = resolve_projection(s, include, exclude, std::nullopt);
  EXPECT_TRUE(t.ok()) << t.error().to_string();
  return t.ok() ? std::move(t).value() : ProjectionTree{};
}

// Imu, Odometry, TFMessage, DiagnosticArray, PointCloud2, Image, times and
// durations, each as ROS 1 and as CDR in both byte orders (rosbags).
TEST(RowsRealData, WireFixturesMaterializeToTheSerializersMessage) {
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(kTests / "wire" / "fixtures")) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    const nlohmann::json doc = nlohmann::json::parse(slurp(entry.path()));
    const bool ros1 = doc["encoding"] == "ros1";
    const std::string msgdef = doc["msgdef"];
    auto c = codec(ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", msgdef);
    ASSERT_NE(c, nullptr);
    const auto payload = unhex(doc["payload"].get<std::string>());
    const nlohmann::json& want = doc["expected"];
    EXPECT_EQ(materialize(*c, payload), want);

    // Keep the last field and all but the first: unselected fields pass
    // through the decoders' skipping paths.
    const auto s = schema_of(ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", msgdef);
    const std::string first = s.root().fields.front().name;
    const std::string last = s.root().fields.back().name;
    const ProjectionTree only_last = resolved(s, std::vector<NamePath>{{last}}, {});
    EXPECT_EQ(materialize(*c, payload, &only_last), (nlohmann::json{{last, want[last]}}));
    const ProjectionTree but_first = resolved(s, std::nullopt, {{first}});
    nlohmann::json rest = want;
    rest.erase(first);
    EXPECT_EQ(materialize(*c, payload, &but_first), rest);
  }
  EXPECT_EQ(seen, 21u);
}

// A nested member selected below arrays of structs: TFMessage's transforms
// keep only the translation of each transform.
TEST(RowsRealData, ProjectionBelowAnArrayOfStructs) {
  const nlohmann::json doc = nlohmann::json::parse(slurp(kTests / "wire" / "fixtures" / "tfmessage.cdr_le.json"));
  auto c = codec("ros2msg", "cdr", doc["msgdef"].get<std::string>());
  ASSERT_NE(c, nullptr);
  const auto s = schema_of("ros2msg", "cdr", doc["msgdef"].get<std::string>());
  const ProjectionTree tree = resolved(s, std::vector<NamePath>{{"transforms", "transform", "translation"}}, {});
  nlohmann::json want = {{"transforms", nlohmann::json::array()}};
  for (const auto& t : doc["expected"]["transforms"])
    want["transforms"].push_back({{"transform", {{"translation", t["transform"]["translation"]}}}});
  ASSERT_GT(want["transforms"].size(), 0u);
  EXPECT_EQ(materialize(*c, unhex(doc["payload"].get<std::string>()), &tree), want);
}

// OMG IDL with a mutable struct, a union, optionals and an enum (pycdr2),
// and rosidl-generated IDL (rosbags).
TEST(RowsRealData, IdlPayloadsMaterializeLikeTheDecoderDelivers) {
  const fs::path idl = kTests / "idl" / "fixtures";
  const std::string status_idl = slurp(idl / "dds" / "Status.idl");
  auto status = codec("omgidl", "cdr", status_idl, "dds_demo::Status");
  ASSERT_NE(status, nullptr);
  const auto s = schema_of("omgidl", "cdr", status_idl, "dds_demo::Status");
  // The union delivers its discriminator, and the case the discriminator
  // picks only when that case is selected; the other members are left out.
  const ProjectionTree label = resolved(s, std::vector<NamePath>{{"reading", "label"}, {"seq"}}, {});
  const std::pair<const char*, const char*> samples[] = {
      {"full", R"({"seq": 7, "reading": {"$discriminator": 1}})"},
      {"sparse", R"({"seq": 4000000000, "reading": {"$discriminator": 2, "label": "two"}})"},
      {"default_branch", R"({"seq": 1, "reading": {"$discriminator": 9}})"},
  };
  for (const auto& [name, with_label] : samples) {
    SCOPED_TRACE(name);
    const auto payload = unhex(slurp(idl / "cdr" / (std::string("dds_") + name + ".hex")));
    EXPECT_EQ(materialize(*status, payload), recorded(*status, payload));
    EXPECT_EQ(materialize(*status, payload, &label), nlohmann::json::parse(with_label));
  }

  const std::string sep = "\n" + std::string(80, '=') + "\nIDL: ";
  const auto ros2 = [&](std::string_view f) { return slurp(idl / "ros2" / (std::string(f) + ".idl")); };
  const std::string imu_idl = ros2("sensor_msgs__msg__Imu") + sep + "std_msgs/msg/Header\n" +
                              ros2("std_msgs__msg__Header") + sep + "builtin_interfaces/msg/Time\n" +
                              ros2("builtin_interfaces__msg__Time") + sep + "geometry_msgs/msg/Quaternion\n" +
                              ros2("geometry_msgs__msg__Quaternion") + sep + "geometry_msgs/msg/Vector3\n" +
                              ros2("geometry_msgs__msg__Vector3");
  auto imu = codec("ros2idl", "cdr", imu_idl, "sensor_msgs/msg/Imu");
  ASSERT_NE(imu, nullptr);
  EXPECT_EQ(materialize(*imu, unhex(slurp(idl / "cdr" / "Imu.hex"))),
            nlohmann::json::parse(slurp(idl / "cdr" / "Imu.json")));
}

// The same message as JSON text and as MessagePack.
TEST(RowsRealData, JsonAndMessagePackMaterializeLikeTheDecoderDelivers) {
  const std::string schema = R"({"type": "object", "properties": {
    "name": {"type": "string"},
    "stamp": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}},
    "ranges": {"type": "array", "items": {"type": "number"}},
    "points": {"type": "array", "items": {"type": "object", "properties": {
      "x": {"type": "number"}, "y": {"type": "number"}, "tag": {"type": "string"}}}},
    "ok": {"type": "boolean"},
    "count": {"type": "integer"},
    "nothing": {"type": "null"}
  }})";
  const nlohmann::json message = nlohmann::json::parse(R"({
    "name": "lidar \u00e9", "stamp": {"sec": 1700000000, "nsec": 999999999},
    "ranges": [0.5, 1.25, -3.0, 1e300], "points": [{"x": 1.5, "y": -2, "tag": "a"}, {"x": 0, "y": 0.25}],
    "ok": true, "count": -42, "nothing": null})");
  const std::string text = message.dump();
  const std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(message);
  struct Road {
    const char* encoding;
    Bytes payload;
  };
  for (const Road& road : {Road{"json", bytes_of(text)}, Road{"msgpack", Bytes(packed)}}) {
    SCOPED_TRACE(road.encoding);
    auto c = codec("jsonschema", road.encoding, schema);
    ASSERT_NE(c, nullptr);
    const nlohmann::json row = materialize(*c, road.payload);
    EXPECT_EQ(row, recorded(*c, road.payload));
    EXPECT_EQ(row["name"], "lidar \u00e9");
    EXPECT_EQ(row["points"].size(), 2u);

    const auto s = schema_of("jsonschema", road.encoding, schema);
    const ProjectionTree tree = resolved(s, std::vector<NamePath>{{"points", "tag"}, {"count"}}, {{"points", "x"}});
    EXPECT_EQ(materialize(*c, road.payload, &tree),
              nlohmann::json::parse(R"({"points": [{"tag": "a"}, {}], "count": -42})"));
  }
}

// Limits on a real row: starting from 0, each abort's required total is the
// next limit to try; one less than it aborts with the same total, and the
// last one builds the whole row.
TEST(RowsRealData, ExactLimitsOnARealRow) {
  const nlohmann::json doc = nlohmann::json::parse(slurp(kTests / "wire" / "fixtures" / "odometry.ros1.json"));
  auto c = codec("ros1msg", "ros1", doc["msgdef"].get<std::string>());
  ASSERT_NE(c, nullptr);
  const auto payload = unhex(doc["payload"].get<std::string>());
  const auto run = [&](MaterializerLimits limits) {
    Materializer m(nullptr, limits);
    (void)c->decode_to_sink(payload, m);
    return std::move(m).finish();
  };
  // Each abort names the first charge over the limit; raise the limit to it
  // until the row fits, which must happen exactly at the row's total.
  for (int resource = 0; resource < 3; ++resource) {
    SCOPED_TRACE(resource);
    std::uint64_t limit = 0;
    for (int step = 0; step < 100000; ++step) {
      MaterializerLimits l{kMax, kMax, kMax};
      (resource == 0 ? l.max_items : resource == 1 ? l.max_bytes : l.max_visits) = limit;
      auto r = run(l);
      if (r.ok()) break;
      ASSERT_TRUE(r.error().required.has_value());
      ASSERT_GT(*r.error().required, limit);
      limit = *r.error().required;
      MaterializerLimits below = l;
      (resource == 0 ? below.max_items : resource == 1 ? below.max_bytes : below.max_visits) = limit - 1;
      auto again = run(below);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().required, limit);
    }
    MaterializerLimits l{kMax, kMax, kMax};
    (resource == 0 ? l.max_items : resource == 1 ? l.max_bytes : l.max_visits) = limit;
    auto fits = run(l);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(rows_test::to_json(fits->root()), doc["expected"]);
  }
}

}  // namespace
}  // namespace dravon::decode

namespace dravon::decode {
namespace {

// A union of many cases declared in descending label order: each value finds
// its case (or the default) whatever the order, as it would by a scan.
TEST(RowsFromPayloads, UnionsOfManyCasesFindTheirCase) {
  std::string idl = "module m {\nunion U switch (long) {\n";
  for (int i = 39; i >= 0; --i) idl += "case " + std::to_string(i) + ": long c" + std::to_string(i) + ";\n";
  idl += "default: octet d;\n};\n@final struct S { U u[3]; };\n};\n";
  auto c = codec("omgidl", "cdr", idl, "m::S");
  ASSERT_NE(c, nullptr);
  const std::vector<std::uint8_t> payload = {0x00, 0x01, 0x00, 0x00, 7,    0, 0, 0, 70, 0, 0, 0,
                                             39,   0,    0,    0,    0x86, 1, 0, 0, 100, 0, 0, 0, 5};
  const nlohmann::json row = materialize(*c, Bytes(payload));
  const nlohmann::json& u = row["u"];
  ASSERT_EQ(u.size(), 3u) << row.dump();
  EXPECT_EQ(u[0]["c7"], 70) << row.dump();
  EXPECT_EQ(u[1]["c39"], 390) << row.dump();
  EXPECT_EQ(u[2]["d"], 5) << row.dump();
  EXPECT_EQ(u[2].size(), 2u) << row.dump();
}

}  // namespace
}  // namespace dravon::decode
