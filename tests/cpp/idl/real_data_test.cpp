// IDL texts shaped like those ROS 2 and DDS tools write: rosidl-generated
// .idl files concatenated with "IDL:" headers read into the same schema as
// the equivalent .msg definitions, and payloads serialized by independent
// serializers (rosbags, pycdr2; see fixtures/make_*_payloads.py) decode
// through these schemas to the values they were made from.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "dravon/decode/schema/ros_msg.hpp"
#include "dravon/decode/wire/cdr.hpp"
#include "idl/idl_test_support.hpp"
#include "wire/recording_sink.hpp"

namespace {

using namespace idl_test;
namespace ros_msg = dravon::decode::schema::ros_msg;


// "pkg/msg/Name" -> fixtures/ros2/pkg__msg__Name.<ext>
std::string ros2_file(std::string_view type, std::string_view ext) {
  std::string name(type);
  // The search restarts from the beginning each time and still ends, because the "__" put in place
  // contains no '/'.
  for (std::size_t at; (at = name.find('/')) != std::string::npos;) name.replace(at, 1, "__");
  return slurp(kFixtures / "ros2" / (name + "." + std::string(ext)));
}

// The root type plus every nested type its schema text needs; the helpers below append their files
// after the root's file, in this order.
struct RosType {
  std::string_view root;
  std::vector<std::string_view> deps;  // in the order the tooling writes them
};

// Tests refer to entries by position: 0 is Imu and 5 is Everything, and the payload samples use 0,
// 1, 2, 4 and 5. Reordering this table breaks those tests.
const RosType kRosTypes[] = {
    {"sensor_msgs/msg/Imu",
     {"std_msgs/msg/Header", "builtin_interfaces/msg/Time", "geometry_msgs/msg/Quaternion",
      "geometry_msgs/msg/Vector3"}},
    {"geometry_msgs/msg/Pose", {"geometry_msgs/msg/Point", "geometry_msgs/msg/Quaternion"}},
    {"geometry_msgs/msg/Twist", {"geometry_msgs/msg/Vector3"}},
    {"std_msgs/msg/Header", {"builtin_interfaces/msg/Time"}},
    {"sensor_msgs/msg/NavSatStatus", {}},
    {"test_msgs/msg/Everything", {"geometry_msgs/msg/Point"}},
};

// Each appended section begins with this line of 80 '=' characters, then a line "IDL:
// pkg/msg/Name" or "MSG: pkg/msg/Name".
const std::string kSeparator(80, '=');

// The schema text of an MCAP channel with encoding "ros2idl".
std::string ros2idl_schema(const RosType& t) {
  std::string out = ros2_file(t.root, "idl");
  for (auto dep : t.deps) out += "\n" + kSeparator + "\nIDL: " + std::string(dep) + "\n" + ros2_file(dep, "idl");
  return out;
}

// The schema text of an MCAP channel with encoding "ros2msg".
std::string ros2msg_schema(const RosType& t) {
  std::string out = ros2_file(t.root, "msg");
  for (auto dep : t.deps) out += "\n" + kSeparator + "\nMSG: " + std::string(dep) + "\n" + ros2_file(dep, "msg");
  return out;
}

// Compares two schemas field by field from their roots; type names, labels
// and descriptions may differ between readers.
void expect_same_shape(const MessageSchema& a, std::uint64_t ia, const MessageSchema& b,
                       std::uint64_t ib, const std::string& path,
                       std::set<std::pair<std::uint64_t, std::uint64_t>>& seen) {
  // Each pair of message indexes is compared only once. This stops recursion through types that
  // refer to each other and avoids repeating shared nested types.
  if (!seen.insert({ia, ib}).second) return;
  const MessageDef& ma = a.messages.at(ia);
  const MessageDef& mb = b.messages.at(ib);
  EXPECT_EQ(ma.extensibility, mb.extensibility) << path;
  EXPECT_EQ(ma.is_union, mb.is_union) << path;
  // ASSERT returns from the function when the names differ, so the loop below never indexes past
  // mb's fields.
  ASSERT_EQ(field_names(ma), field_names(mb)) << path;
  for (std::size_t i = 0; i < ma.fields.size(); ++i) {
    const FieldDef& fa = ma.fields[i];
    const FieldDef& fb = mb.fields[i];
    const std::string where = path + "." + fa.name;
    EXPECT_EQ(fa.field_kind, fb.field_kind) << where;
    EXPECT_EQ(fa.array_kind, fb.array_kind) << where;
    // The count is compared only for fixed arrays; for other arrays it is not checked.
    if (fa.array_kind == ArrayKind::Fixed) {
      EXPECT_EQ(fa.array_count, fb.array_count) << where;
    }
    EXPECT_EQ(fa.dims, fb.dims) << where;
    EXPECT_EQ(fa.optional, fb.optional) << where;
    EXPECT_EQ(fa.member_id, fb.member_id) << where;
    if (fa.field_kind == FieldKind::Primitive) {
      EXPECT_EQ(fa.primitive, fb.primitive) << where;
    }
    // Recurses only when both sides are message fields; a difference in kind has already been
    // reported above.
    if (fa.field_kind == FieldKind::Message && fb.field_kind == FieldKind::Message) {
      expect_same_shape(a, fa.message_index, b, fb.message_index, where, seen);
    }
  }
}

TEST(IdlRealData, Ros2IdlReadsLikeTheMsgDefinition) {
  for (const RosType& t : kRosTypes) {
    SCOPED_TRACE(t.root);
    const std::string idl_text = ros2idl_schema(t);
    MessageSchema from_idl = read_ok(idl_text, t.root);
    auto from_msg = ros_msg::parse_ros_definition(ros_msg::RosDialect::Ros2, ros2msg_schema(t));
    ASSERT_TRUE(from_msg.ok()) << from_msg.error().to_string();
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    // Both schemas keep their root at index 0, so the comparison starts there.
    expect_same_shape(from_idl, 0, *from_msg, 0, std::string(t.root), seen);
    // Equal message counts show that neither reader adds messages beyond those reached from the
    // root.
    EXPECT_EQ(from_idl.messages.size(), from_msg->messages.size());
    // The same schema with carriage returns reads the same.
    std::string crlf;
    // Puts '\r' before every '\n'. The result must then equal the LF reading as a whole, not just
    // match its shape.
    for (char c : idl_text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(read_ok(crlf, t.root), from_idl);
  }
}

TEST(IdlRealData, Ros2IdlTypeNamesAndFields) {
  MessageSchema imu = read_ok(ros2idl_schema(kRosTypes[0]), "sensor_msgs/msg/Imu");
  std::vector<std::string> types;
  for (const FieldDef& f : imu.root().fields) types.push_back(f.type_name);
  EXPECT_EQ(types, (std::vector<std::string>{"std_msgs/msg/Header", "geometry_msgs/msg/Quaternion",
                                             "float64[9]", "geometry_msgs/msg/Vector3", "float64[9]",
                                             "geometry_msgs/msg/Vector3", "float64[9]"}));
  // Root first, then nested messages in order of first reference, depth first.
  ASSERT_EQ(imu.messages.size(), 5u);
  // Imu has five messages: the root, then Header (1), Header's Time (2) before Imu's next field,
  // then Quaternion (3) and Vector3 (4). Vector3 is listed once, although three fields use it.
  EXPECT_EQ(field_names(imu.messages[1]), (std::vector<std::string>{"stamp", "frame_id"}));
  EXPECT_EQ(field_names(imu.messages[2]), (std::vector<std::string>{"sec", "nanosec"}));
  EXPECT_EQ(field_names(imu.messages[3]), (std::vector<std::string>{"x", "y", "z", "w"}));

  MessageSchema every = read_ok(ros2idl_schema(kRosTypes[5]), "test_msgs/msg/Everything");
  std::vector<std::string> got;
  for (const FieldDef& f : every.root().fields) got.push_back(f.name + ":" + f.type_name);
  // Both "unbounded" and "bounded" show as "int32[]", so the type name carries no sequence bound,
  // while the fixed arrays keep their counts.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "flag:bool", "raw:uint8", "i8:int8", "u16:uint16", "i64:int64", "u64:uint64",
                     "f32:float32", "text:string", "short_text:string", "unbounded:int32[]",
                     "bounded:int32[]", "fixed:int32[4]", "points:geometry_msgs/msg/Point[]",
                     "corners:geometry_msgs/msg/Point[2]", "names:string[]"}));
}

// Reads the hex two digits at a time and stops at the first newline or when fewer than two digits
// remain, so a trailing newline in a fixture file is ignored. If decoding fails, the EXPECT
// records it and whatever the sink holds is still returned.
nlohmann::json decode_json(const MessageSchema& schema, std::string_view hex) {
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    payload.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  wire_test::RecordingSink sink;
  auto r = dravon::decode::wire::cdr::CdrWire().decode_to_sink(schema, payload, sink);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return sink.root;
}

TEST(IdlRealData, RosbagsPayloadsDecodeThroughIdlSchemas) {
  // Pairs each fixture's base name in cdr/ with its index in kRosTypes. Header (3) has no payload
  // sample.
  const std::pair<std::string_view, std::size_t> samples[] = {
      {"Imu", 0}, {"Pose", 1}, {"Twist", 2}, {"NavSatStatus", 4}, {"Everything", 5}};
  for (const auto& [name, type] : samples) {
    SCOPED_TRACE(name);
    MessageSchema schema = read_ok(ros2idl_schema(kRosTypes[type]), kRosTypes[type].root);
    const nlohmann::json want = nlohmann::json::parse(slurp(kFixtures / "cdr" / (std::string(name) + ".json")));
    EXPECT_EQ(decode_json(schema, slurp(kFixtures / "cdr" / (std::string(name) + ".hex"))), want);
  }
}

TEST(IdlRealData, DdsSchemaWithMutableStructsUnionsAndOptionals) {
  MessageSchema s = read_ok(slurp(kFixtures / "dds" / "Status.idl"), "dds_demo::Status");
  ASSERT_EQ(s.messages.size(), 4u);
  const MessageDef& status = s.root();
  EXPECT_EQ(status.extensibility, Extensibility::Mutable);
  EXPECT_EQ(field_names(status),
            (std::vector<std::string>{"seq", "note", "mode", "reading", "where", "sample"}));
  std::vector<std::uint32_t> ids;
  // value_or(0) turns a missing id into 0, which then fails against the expected list.
  for (const FieldDef& f : status.fields) ids.push_back(f.member_id.value_or(0));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_TRUE(field(s, 0, "note")->optional);
  EXPECT_TRUE(field(s, 0, "where")->optional);
  EXPECT_FALSE(field(s, 0, "seq")->optional);
  const FieldDef& mode = *field(s, 0, "mode");
  EXPECT_EQ(mode.primitive, PrimitiveType::UInt32);
  EXPECT_TRUE(mode.is_enum);
  EXPECT_FALSE(field(s, 0, "seq")->is_enum);
  // Labels are indexed by enumerator value: IDLE is 1, RUN is 5 and STOP is 6, and values with no
  // enumerator hold "".
  EXPECT_EQ(mode.labels, (std::vector<std::string>{"", "IDLE", "", "", "", "RUN", "STOP"}));
  const MessageDef& reading = s.messages[field(s, 0, "reading")->message_index];
  EXPECT_TRUE(reading.is_union);
  // A union is read as a message whose first field, "$discriminator", is followed by one field per
  // branch.
  EXPECT_EQ(field_names(reading), (std::vector<std::string>{"$discriminator", "temperature", "label", "code"}));
  // Each pair maps a discriminator value to a field index: 1 goes to temperature (1), and 2 and 3
  // go to label (2). The samples below fit this: discriminator 2 decodes "label", and 9, which
  // matches no case, decodes "code", field 3.
  EXPECT_EQ(reading.union_info, (UnionInfo{3, {{1, 1}, {2, 2}, {3, 2}}}));
  EXPECT_EQ(reading.extensibility, Extensibility::Final);
  EXPECT_EQ(s.messages[field(s, 0, "where")->message_index].extensibility, Extensibility::Final);
  EXPECT_EQ(s.messages[field(s, 0, "sample")->message_index].extensibility, Extensibility::Appendable);

  // Absent optional members are left out of a mutable struct's encoding.
  const std::pair<std::string_view, std::string_view> samples[] = {
      {"full",
       R"({"seq": 7, "note": "ok", "mode": 5, "reading": {"$discriminator": 1, "temperature": 21.5},
           "where": {"x": 1.5, "y": -2.0}, "sample": {"id": 3, "ticks": [5, -6]}})"},
      {"sparse",
       R"({"seq": 4000000000, "mode": 6, "reading": {"$discriminator": 2, "label": "two"},
           "sample": {"id": -1, "ticks": []}})"},
      {"default_branch",
       R"({"seq": 1, "note": "", "mode": 1, "reading": {"$discriminator": 9, "code": -12},
           "sample": {"id": 0, "ticks": [0, 0, 0, 0, 0, 0, 0, 0]}})"},
  };
  // The sparse sample has no "note" or "where" key, so absent optional members are left out of the
  // JSON as well.
  for (const auto& [name, want] : samples) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode_json(s, slurp(kFixtures / "cdr" / ("dds_" + std::string(name) + ".hex"))),
              nlohmann::json::parse(want));
  }

  // The final struct of the same file, as XCDR1.
  MessageSchema track = read_ok(slurp(kFixtures / "dds" / "Status.idl"), "Track");
  EXPECT_EQ(track.root().extensibility, Extensibility::Final);
  EXPECT_EQ(decode_json(track, slurp(kFixtures / "cdr" / "dds_track.hex")), nlohmann::json::parse(R"({
      "mode": 5, "reading": {"$discriminator": 3, "label": "three"},
      "path": [{"x": 1.0, "y": 2.0}, {"x": -0.5, "y": 0.125}], "stamp": 1234.5678,
      "corners": [{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}], "name": "north"})"));
}

// Payloads cyclonedds wrote for IDL that sizes arrays with constants, labels
// union cases with characters, constants, scoped enumerators, 64-bit values
// and enumerator values above 65,536, and derives structs from others
// (see fixtures/make_declaration_payloads.py): every member, decoded alone or
// with the rest, has the value written.
TEST(IdlRealData, DdsDeclarationsDecodeToTheValuesWritten) {
  const std::string idl = slurp(kFixtures / "dds" / "Declarations.idl");
  const nlohmann::json samples = nlohmann::json::parse(slurp(kFixtures / "cdr" / "declarations.json"));
  // Each sample holds "root", "hex" and "want"; the count guards against a truncated fixture.
  ASSERT_EQ(samples.size(), 28u);
  for (const nlohmann::json& sample : samples) {
    const std::string root = sample["root"];
    const std::string hex = sample["hex"];
    SCOPED_TRACE(root + " " + hex.substr(0, 8));
    MessageSchema schema = read_ok(idl, "decl::" + root);
    EXPECT_EQ(decode_json(schema, hex), sample["want"]);
    std::vector<std::uint8_t> payload;
    // These hex strings come from JSON and have no trailing newline, so every pair is read.
    for (std::size_t i = 0; i < hex.size(); i += 2)
      payload.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    // Selecting one member makes the decoder step over all the others. The result holding only
    // that member's written value shows each skip consumed exactly the right bytes.
    for (const auto& [name, want] : sample["want"].items()) {
      wire_test::RecordingSink one;
      one.selection = std::set<std::string>{name};
      ASSERT_TRUE(dravon::decode::wire::cdr::CdrWire().decode_to_sink(schema, payload, one).ok());
      EXPECT_EQ(one.root, (nlohmann::json{{name, want}})) << name;
    }
  }
}

// Skipping a field reads exactly the bytes decoding it reads: a member whose
// fixed shape comes from typedef'd arrays is skipped as all its elements.
TEST(IdlRealData, SkippedTypedefArraysConsumeTheirWholeShape) {
  // Mat is Vec3[2], so its shape is 2x3 through two typedefs; rows also ends up 2x3, from the
  // member's own dimension.
  MessageSchema s = read_ok(
      "typedef long Vec3[3]; typedef Vec3 Mat[2];\n"
      "struct S { Mat m; Vec3 rows[2]; long after; };",
      "S");
  // CDR little-endian: m = 1..6, rows = 7..12, after = 99.
  std::string hex = "00010000";
  // Each value is written as its four bytes in memory order, which follow the encapsulation
  // header.
  for (std::uint32_t v = 1; v <= 12; ++v) hex += wire_test::hex(dravon::decode::Bytes(reinterpret_cast<const std::uint8_t*>(&v), 4));
  const std::uint32_t after = 99;
  hex += wire_test::hex(dravon::decode::Bytes(reinterpret_cast<const std::uint8_t*>(&after), 4));
  // The body is 12 values of 4 bytes plus "after": 52 bytes after the 4-byte header.
  const nlohmann::json full = decode_json(s, hex);
  EXPECT_EQ(full["m"], nlohmann::json::parse("[[1,2,3],[4,5,6]]"));
  EXPECT_EQ(full["rows"], nlohmann::json::parse("[[7,8,9],[10,11,12]]"));
  EXPECT_EQ(full["after"], 99);

  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    payload.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  // Decoding only "after" skips m and rows, 24 bytes each. If either skip stepped over fewer
  // elements, "after" would be read from one of the values 1..12 instead of 99.
  wire_test::RecordingSink only_after;
  only_after.selection = std::set<std::string>{"after"};
  ASSERT_TRUE(dravon::decode::wire::cdr::CdrWire().decode_to_sink(s, payload, only_after).ok());
  EXPECT_EQ(only_after.root, nlohmann::json::parse(R"({"after": 99})"));
}

}  // namespace
