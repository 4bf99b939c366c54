#include "dravon/decode/schema/ros_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravon/decode/schema/ros_meta.hpp"
#include "dravon/text/utf8.hpp"
#include "schema_ros/data/real_defs.inc"
#include "schema_ros/schema_shape.hpp"

namespace {

using dravon::DecodeError;
using dravon::decode::schema::ArrayDim;
using dravon::decode::schema::ArrayKind;
using dravon::decode::schema::Extensibility;
using dravon::decode::schema::FieldKind;
using dravon::decode::schema::MessageSchema;
using dravon::decode::schema::ros_msg::normalize_ros_type_name;
using dravon::decode::schema::ros_msg::parse_ros_definition;
using dravon::decode::schema::ros_msg::RosDialect;
using schema_test::schema_shape;

MessageSchema read(std::string_view text, RosDialect dialect = RosDialect::Ros2,
                   std::string_view root_type = {}) {
  auto r = parse_ros_definition(dialect, text, root_type);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : MessageSchema{};
}

std::string error_of(std::string_view text) {
  auto r = parse_ros_definition(RosDialect::Ros2, text);
  if (r.ok()) return "(no error)";
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
  return r.error().to_string();
}

// What reading `text` gives: the schema's shape, or the refusal's text after
// "ROS schema: ".
std::string outcome(RosDialect dialect, std::string_view text, std::string_view root_type) {
  auto r = parse_ros_definition(dialect, text, root_type);
  if (r.ok()) return schema_shape(r.value());
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
  constexpr std::string_view kPrefix = "Decode error: ROS schema: ";
  std::string message = r.error().to_string();
  EXPECT_TRUE(message.starts_with(kPrefix)) << message;
  if (message.starts_with(kPrefix)) message.erase(0, kPrefix.size());
  return message;
}

TEST(RosDefinition, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"int32 a\n\x80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},      // overlong lead
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},   // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), "Decode error: ROS schema not UTF-8: " + c.fault) << c.text;
  }
  // Multi-byte characters and White_Space beyond ASCII are fine in ROS 1.
  // ROS 2's readers part a type from its name with ' ' and tabs only.
  EXPECT_EQ(schema_shape(read("int32\xE3\x80\x80t\xC3\xA9t\xC3\xA9\xC2\xA0", RosDialect::Ros1)),
            "#0 t\xC3\xA9t\xC3\xA9:int32");
  EXPECT_NE(error_of("int32\xE3\x80\x80t\xC3\xA9t\xC3\xA9\xC2\xA0").find("cannot read the line"),
            std::string::npos);
}

TEST(RosDefinition, EmptyOrRootlessTextsYieldAnEmptyRoot) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n", "=====\nMSG: a/B\nint32 x\n",
                                "int32 X=1\nint32 Y = 2\nstring S=a=b\n", "lonely\n"}) {
    // A lone word declares nothing in ROS 1; no ROS 2 reader reads it.
    const bool ros1 = text == "lonely\n";
    if (ros1) {
      EXPECT_NE(error_of(text).find("cannot read the line 'lonely'"), std::string::npos);
    }
    const MessageSchema s = read(text, ros1 ? RosDialect::Ros1 : RosDialect::Ros2);
    EXPECT_EQ(s.root_index, 0u) << text;
    ASSERT_GE(s.messages.size(), 1u) << text;
    EXPECT_TRUE(s.root().fields.empty()) << text;
    EXPECT_EQ(s.root().extensibility, Extensibility::Appendable);
  }
}

TEST(RosDefinition, ReadsArraySuffixesAndBounds) {
  struct Case {
    std::string_view line;
    std::string shape;  // "" when the line is skipped, "refused" when the definition is
    ArrayKind kind;
    std::uint64_t count;
  } cases[] = {
      {"int32 data", "data:int32", ArrayKind::None, 0},
      {"int32[] data", "data:int32[]", ArrayKind::Sequence, 0},
      {"int32[<=5] data", "data:int32[]", ArrayKind::Sequence, 0},
      {"int32[+3] data", "data:int32[3]", ArrayKind::Fixed, 3},
      {"int32[3 data", "refused", ArrayKind::None, 0},
      {"int32[0] data", "refused", ArrayKind::None, 0},
      {"int32[18446744073709551615] data", "data:int32[18446744073709551615]", ArrayKind::Fixed,
       18446744073709551615ull},
      {"int32[18446744073709551616] data", "refused", ArrayKind::None, 0},  // overflow
      {"int32[1_0] data", "data:int32[10]", ArrayKind::Fixed, 10},          // as Python's int() reads it
      {"int32[\xD9\xA3] data", "data:int32[3]", ArrayKind::Fixed, 3},  // ARABIC-INDIC DIGIT THREE
      {"int32[<=0] data", "data:int32[]", ArrayKind::Sequence, 0},          // rosbags' reading
      {"int32[+] data", "refused", ArrayKind::None, 0},
      {"int32[-1] data", "refused", ArrayKind::None, 0},
      {"int32]x[3 data", "refused", ArrayKind::None, 0},
      {"string<=10 name", "name:string", ArrayKind::None, 0},
      {"wstring<=10 name", "name:wstring", ArrayKind::None, 0},
      {"string<=10[<=3] names", "names:string[]", ArrayKind::Sequence, 0},
      {"string[2] names", "names:string[2]", ArrayKind::Fixed, 2},
      {"int32<=5 x", "refused", ArrayKind::None, 0},  // a message type, and no section for it
      {"int32 X=1", "", ArrayKind::None, 0},
      {"int32 X = 1", "", ArrayKind::None, 0},
      {"string S=a=b", "", ArrayKind::None, 0},
      {"int32 x # note", "x:int32", ArrayKind::None, 0},
      {"  int32\tx  5  ", "x:int32", ArrayKind::None, 0},  // a ROS 2 default value
      {"string s \"a=b\"", "s:string", ArrayKind::None, 0},  // a default value holding '='
      {"time t", "t:time", ArrayKind::None, 0},
      {"duration[2] d", "d:duration[2]", ArrayKind::Fixed, 2},
      {"#int32 x", "", ArrayKind::None, 0},
  };
  for (const auto& c : cases) {
    if (c.shape == "refused") {
      EXPECT_NE(error_of(c.line).find("ROS schema: cannot read "), std::string::npos) << c.line;
      continue;
    }
    const MessageSchema s = read(c.line);
    ASSERT_EQ(s.messages.size(), 1u) << c.line;
    if (c.shape.empty()) {
      EXPECT_TRUE(s.root().fields.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(s.root().fields.size(), 1u) << c.line;
    const auto& f = s.root().fields[0];
    // The whole type token is kept as written.
    std::vector<std::string_view> tokens;
    dravon::text::split_white_space(c.line, tokens);
    EXPECT_EQ(f.type_name, tokens[0]);
    const std::string shape = schema_test::field_shape(f);
    EXPECT_EQ(shape, c.shape) << c.line;
    EXPECT_EQ(f.array_kind, c.kind) << c.line;
    EXPECT_EQ(f.array_count, c.count) << c.line;
    EXPECT_FALSE(f.optional);
    EXPECT_FALSE(f.member_id.has_value());
  }
}

// ROS 1 reads any text between the brackets: a decimal number is a fixed
// size, anything else a sequence.
TEST(RosDefinition, ReadsRos1ArraySuffixesAsBefore) {
  struct Case {
    std::string_view line;
    std::string_view shape;
  } cases[] = {
      {"int32[3 data", "#0 data:int32[3]"},
      {"int32[0] data", "#0 data:int32[0]"},
      {"int32[18446744073709551616] data", "#0 data:int32[]"},
      {"int32[+] data", "#0 data:int32[]"},
      {"int32[-1] data", "#0 data:int32[]"},
      {"int32[1_0] data", "#0 data:int32[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_shape(read(c.line, RosDialect::Ros1)), c.shape) << c.line;
}

// Concatenated definitions as rosbags writes them for common message types.
TEST(RosDefinition, ReadsRealDefinitions) {
  struct Case {
    std::string_view label;
    std::string_view text;
    RosDialect dialect;
    std::string_view shape;
  } cases[] = {
      {"ros1_imu", real_defs::k_ros1_imu, RosDialect::Ros1,
         "#0 header:@1 orientation:@2 orientation_covariance:float64[9] angular_velocity:@3 angular_velocity_covariance:float64[9] linear_acceleration:@3 linear_acceleration_covariance:float64[9]\n"
         "#1 seq:uint32 stamp:time frame_id:string\n"
         "#2 x:float64 y:float64 z:float64 w:float64\n"
         "#3 x:float64 y:float64 z:float64"},
      {"ros1_point_cloud2", real_defs::k_ros1_point_cloud2, RosDialect::Ros1,
         "#0 header:@1 height:uint32 width:uint32 fields:@2[] is_bigendian:bool point_step:uint32 row_step:uint32 data:uint8[] is_dense:bool\n"
         "#1 seq:uint32 stamp:time frame_id:string\n"
         "#2 name:string offset:uint32 datatype:uint8 count:uint32"},
      {"ros1_image", real_defs::k_ros1_image, RosDialect::Ros1,
         "#0 header:@1 height:uint32 width:uint32 encoding:string is_bigendian:uint8 step:uint32 data:uint8[]\n"
         "#1 seq:uint32 stamp:time frame_id:string"},
      {"ros1_odometry", real_defs::k_ros1_odometry, RosDialect::Ros1,
         "#0 header:@1 child_frame_id:string pose:@2 twist:@6\n"
         "#1 seq:uint32 stamp:time frame_id:string\n"
         "#2 pose:@3 covariance:float64[36]\n"
         "#3 position:@4 orientation:@5\n"
         "#4 x:float64 y:float64 z:float64\n"
         "#5 x:float64 y:float64 z:float64 w:float64\n"
         "#6 twist:@7 covariance:float64[36]\n"
         "#7 linear:@8 angular:@8\n"
         "#8 x:float64 y:float64 z:float64"},
      {"ros1_tf_message", real_defs::k_ros1_tf_message, RosDialect::Ros1,
         "#0 transforms:@1[]\n"
         "#1 header:@2 child_frame_id:string transform:@3\n"
         "#2 seq:uint32 stamp:time frame_id:string\n"
         "#3 translation:@4 rotation:@5\n"
         "#4 x:float64 y:float64 z:float64\n"
         "#5 x:float64 y:float64 z:float64 w:float64"},
      {"ros1_diagnostic_array", real_defs::k_ros1_diagnostic_array, RosDialect::Ros1,
         "#0 header:@1 status:@2[]\n"
         "#1 seq:uint32 stamp:time frame_id:string\n"
         "#2 level:int8 name:string message:string hardware_id:string values:@3[]\n"
         "#3 key:string value:string"},
      {"ros1_joint_trajectory", real_defs::k_ros1_joint_trajectory, RosDialect::Ros1,
         "#0 header:@1 joint_names:string[] points:@2[]\n"
         "#1 seq:uint32 stamp:time frame_id:string\n"
         "#2 positions:float64[] velocities:float64[] accelerations:float64[] effort:float64[] time_from_start:duration"},
      {"ros2_imu", real_defs::k_ros2_imu, RosDialect::Ros2,
         "#0 header:@1 orientation:@3 orientation_covariance:float64[9] angular_velocity:@4 angular_velocity_covariance:float64[9] linear_acceleration:@4 linear_acceleration_covariance:float64[9]\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32\n"
         "#3 x:float64 y:float64 z:float64 w:float64\n"
         "#4 x:float64 y:float64 z:float64"},
      {"ros2_point_cloud2", real_defs::k_ros2_point_cloud2, RosDialect::Ros2,
         "#0 header:@1 height:uint32 width:uint32 fields:@3[] is_bigendian:bool point_step:uint32 row_step:uint32 data:uint8[] is_dense:bool\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32\n"
         "#3 name:string offset:uint32 datatype:uint8 count:uint32"},
      {"ros2_image", real_defs::k_ros2_image, RosDialect::Ros2,
         "#0 header:@1 height:uint32 width:uint32 encoding:string is_bigendian:uint8 step:uint32 data:uint8[]\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32"},
      {"ros2_odometry", real_defs::k_ros2_odometry, RosDialect::Ros2,
         "#0 header:@1 child_frame_id:string pose:@3 twist:@7\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32\n"
         "#3 pose:@4 covariance:float64[36]\n"
         "#4 position:@5 orientation:@6\n"
         "#5 x:float64 y:float64 z:float64\n"
         "#6 x:float64 y:float64 z:float64 w:float64\n"
         "#7 twist:@8 covariance:float64[36]\n"
         "#8 linear:@9 angular:@9\n"
         "#9 x:float64 y:float64 z:float64"},
      {"ros2_tf_message", real_defs::k_ros2_tf_message, RosDialect::Ros2,
         "#0 transforms:@1[]\n"
         "#1 header:@2 child_frame_id:string transform:@4\n"
         "#2 stamp:@3 frame_id:string\n"
         "#3 sec:int32 nanosec:uint32\n"
         "#4 translation:@5 rotation:@6\n"
         "#5 x:float64 y:float64 z:float64\n"
         "#6 x:float64 y:float64 z:float64 w:float64"},
      {"ros2_diagnostic_array", real_defs::k_ros2_diagnostic_array, RosDialect::Ros2,
         "#0 header:@1 status:@3[]\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32\n"
         "#3 level:uint8 name:string message:string hardware_id:string values:@4[]\n"
         "#4 key:string value:string"},
      {"ros2_joint_trajectory", real_defs::k_ros2_joint_trajectory, RosDialect::Ros2,
         "#0 header:@1 joint_names:string[] points:@3[]\n"
         "#1 stamp:@2 frame_id:string\n"
         "#2 sec:int32 nanosec:uint32\n"
         "#3 positions:float64[] velocities:float64[] accelerations:float64[] effort:float64[] time_from_start:@4\n"
         "#4 sec:int32 nanosec:uint32"},
  };
  for (const auto& c : cases) {
    const MessageSchema s = read(c.text, c.dialect);
    EXPECT_EQ(schema_shape(s), c.shape) << c.label;
    for (const auto& m : s.messages) {
      EXPECT_EQ(m.extensibility, Extensibility::Appendable) << c.label;
      EXPECT_FALSE(m.is_union);
      for (const auto& f : m.fields) {
        EXPECT_FALSE(f.description) << c.label << " " << f.name;
        // DiagnosticStatus declares its levels as byte constants before the field.
        if (f.name == "level") {
          EXPECT_EQ(f.labels, (std::vector<std::string>{"OK", "WARN", "ERROR", "STALE"})) << c.label;
        } else {
          EXPECT_FALSE(f.labels) << c.label << " " << f.name;
        }
      }
    }
  }
}

TEST(RosDefinition, DialectsDifferInByteCharAndWstring) {
  const std::string_view text = "byte b\nchar c\nwstring w\nbyte[4] bs\n";
  EXPECT_EQ(schema_shape(read(text, RosDialect::Ros1)), "#0 b:int8 c:uint8 w:string bs:int8[4]");
  EXPECT_EQ(schema_shape(read(text, RosDialect::Ros2)), "#0 b:uint8 c:int8 w:wstring bs:uint8[4]");
}

TEST(RosDefinition, ResolvesNestedTypesByNameNormalizedNameAndLastComponent) {
  struct Case {
    std::string_view text;
    std::string_view shape;
  } cases[] = {
      // Qualified name against a pkg/msg/Type section, through normalization.
      {"pkg/Point p\n====\nMSG: pkg/msg/Point\nfloat64 x\n", "#0 p:@1\n#1 x:float64"},
      // Bare name against the section by its last component.
      {"Point p\n====\nMSG: pkg/msg/Point\nfloat64 x\n", "#0 p:@1\n#1 x:float64"},
      {"other/Point p\n====\nMSG: pkg/Point\nfloat64 x\n", "#0 p:@1\n#1 x:float64"},
      // The same type bare and qualified: two messages, never merged; a name
      // met again reuses its message.
      {"Point a\npkg/Point b\nPoint c\npkg/msg/Point d\n====\nMSG: pkg/Point\nfloat64 x\n",
       "#0 a:@1 b:@2 c:@1 d:@2\n#1 x:float64\n#2 x:float64"},
      // Depth first, in order of first reference.
      {"a/A a\nb/B b\n====\nMSG: a/A\nb/B inner\nc/C c\n====\nMSG: b/B\nint8 v\n====\nMSG: c/C\nint16 w\n",
       "#0 a:@1 b:@2\n#1 inner:@2 c:@3\n#2 v:int8\n#3 w:int16"},
      // A type referring to itself points back at its own message.
      {"tree/Node root\n====\nMSG: tree/Node\nint32 value\nNode[] children\ntree/msg/Node[2] pair\n",
       "#0 root:@1\n#1 value:int32 children:@1[] pair:@1[2]"},
      {"int32 v\n====\nMSG: x/Self\nSelf again\n", "#0 v:int32"},  // the root has no name
      // A later section of the same name replaces the earlier one.
      {"p/T t\n====\nMSG: p/T\nint8 old\n====\nMSG: p/T\nint64 new\n", "#0 t:@1\n#1 new:int64"},
      // A second naming line in a section renames it (an indented one is a
      // field line: see the refusals below).
      {"p/B b\n====\nMSG: p/A\nMSG: p/B\nint8 v\n", "#0 b:@1\n#1 v:int8"},
      {"p/A a\r\n====\r\nMSG: p/A\r\nint8 v\r\n", "#0 a:@1\n#1 v:int8"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_shape(read(c.text)), c.shape) << c.text;
}

// Fields are read one after another, so one whose type has no definition
// hides where every later field begins: the whole definition is refused,
// naming the field, its message and its type as written.
TEST(RosDefinition, RefusesFieldsOfUndefinedTypes) {
  struct Case {
    std::string_view text;
    RosDialect dialect;
    std::string_view root_type;
    std::string_view error;
  } cases[] = {
      {"Unknown u\nint8 k\n", RosDialect::Ros2, "", "field 'u' in the root message: its type 'Unknown'"},
      {"int8 k\nUnknown[3] u\n", RosDialect::Ros2, "p/msg/Root", "field 'u' in 'p/msg/Root': its type 'Unknown[3]'"},
      {"p/A a\n====\nMSG: p/A\nq/B[<=2] b\n", RosDialect::Ros1, "p/Root", "field 'b' in 'p/A': its type 'q/B[<=2]'"},
      // Renamed away by a second naming line.
      {"p/A a\n====\nMSG: p/A\nMSG: p/B\nint8 v\n", RosDialect::Ros2, "",
       "field 'a' in the root message: its type 'p/A'"},
      // No blank after "MSG:": no name.
      {"p/A a\n====\nMSG:p/A\nint8 v\n", RosDialect::Ros2, "", "field 'a' in the root message: its type 'p/A'"},
      // Not a separator: one section, the root's.
      {"p/A a\n ====\nMSG: p/A\nint8 v\n", RosDialect::Ros2, "", "field 'a' in the root message: its type 'p/A'"},
      {"p/A a\n====\nMSG: \nint8 v\n", RosDialect::Ros2, "", "field 'a' in the root message: its type 'p/A'"},
      // Only ROS 2 knows builtin_interfaces without a section; ROS 1 has its
      // time and duration words instead.
      {"builtin_interfaces/Time stamp\n", RosDialect::Ros1, "",
       "field 'stamp' in the root message: its type 'builtin_interfaces/Time'"},
      {"Time t\n", RosDialect::Ros2, "", "field 't' in the root message: its type 'Time'"},
      {"builtin_interfaces/Timestamp t\n", RosDialect::Ros2, "",
       "field 't' in the root message: its type 'builtin_interfaces/Timestamp'"},
  };
  for (const auto& c : cases) {
    auto r = parse_ros_definition(c.dialect, c.text, c.root_type);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
    EXPECT_EQ(r.error().to_string(), "Decode error: ROS schema: cannot read " + std::string(c.error) +
                                         " has no definition in the schema")
        << c.text;
  }
}

// A service or action text holds no message: read as one, rosbag2's form
// (the text after a "SRV:" naming line) left the root empty, and a bare
// .srv text ran the request and response fields together. Both are refused
// whole; a "---" in a comment and an empty text still read as messages.
TEST(RosDefinition, RefusesServiceAndActionDefinitions) {
  const std::string sep = "================================================================================\n";
  const std::string transition = sep + "MSG: lifecycle_msgs/msg/Transition\nuint8 TRANSITION_CREATE = 0\nuint8 id\n"
                                       "string label\n";
  const std::string change_state = "# The requested transition.\nTransition transition\n---\n"
                                   "# Whether the service was able to initiate the state transition\nbool success\n";
  const std::string fibonacci = "int32 order\n---\nint32[] sequence\n---\nint32[] partial_sequence\n";
  struct Case {
    std::string text;
    RosDialect dialect;
    std::string_view root_type;
    std::string_view result;  // the shape read, or the error text after "ROS schema: "
  } cases[] = {
      // rosbag2's service-event schema.
      {sep + "SRV: lifecycle_msgs/srv/ChangeState\n" + change_state + transition, RosDialect::Ros2,
       "lifecycle_msgs/srv/ChangeState_Event",
       "'lifecycle_msgs/srv/ChangeState_Event' holds a service definition (a 'SRV:' section), not a message"},
      {change_state + transition, RosDialect::Ros2, "lifecycle_msgs/srv/ChangeState_Event",
       "'lifecycle_msgs/srv/ChangeState_Event' holds a service definition (a '---' line), not a message"},
      {"int32 a\r\n  --- \r\nint32 b\r\n", RosDialect::Ros2, "p/srv/S",
       "'p/srv/S' holds a service definition (a '---' line), not a message"},
      {"int32 a\n---# lenient, as ROS 1 reads it\nint32 b\n", RosDialect::Ros1, "",
       "the schema holds a service definition (a '---' line), not a message"},
      {"p/A a\n" + sep + "MSG: p/A\nint8 x\n---\nint8 y\n", RosDialect::Ros2, "p/msg/M",
       "'p/msg/M' holds a service definition (a '---' line), not a message"},
      {sep + "ACTION: p/action/Fibonacci\n" + fibonacci, RosDialect::Ros2, "p/action/Fibonacci_FeedbackMessage",
       "'p/action/Fibonacci_FeedbackMessage' holds an action definition (an 'ACTION:' section), not a message"},
      {fibonacci, RosDialect::Ros2, "p/action/Fibonacci",
       "'p/action/Fibonacci' holds an action definition (two '---' lines), not a message"},
      {"---\n----\n---\n", RosDialect::Ros1, "p/M",
       "'p/M' holds a service or action definition ('---' lines), not a message"},
      // Kept as messages.
      {"", RosDialect::Ros2, "std_msgs/msg/Empty", "#0"},
      {"", RosDialect::Ros1, "std_msgs/Empty", "#0"},
      {"# ---\nint32 a # ---\n  #---\n", RosDialect::Ros2, "p/msg/M", "#0 a:int32"},
      {"p/A a\n" + sep + "MSG: p/A\n# ---\nint8 x #---\n", RosDialect::Ros1, "p/M", "#0 a:@1\n#1 x:int8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.dialect, c.text, c.root_type), c.result) << c.text;
}

// Two fields of one name in one message made two columns of that name, both
// filled from the first field. Such a message is refused, in the root or in
// a section, naming the first field that repeats a name; a constant is no
// field, and one name in two messages or in two cases is two names.
TEST(RosDefinition, RefusesFieldNamesDeclaredTwice) {
  const std::string sep = "================================================================================\n";
  struct Case {
    std::string text;
    RosDialect dialect;
    std::string_view root_type;
    std::string_view result;  // the shape read, or the field and message the refusal names
  } cases[] = {
      {"uint32 a\nint32 a\n", RosDialect::Ros2, "p/msg/M", "field 'a' in 'p/msg/M'"},
      {"time a\nduration a\n", RosDialect::Ros1, "p/M", "field 'a' in 'p/M'"},
      {"int8 b\nint8  a # first\r\nint8[] b\n", RosDialect::Ros2, "", "field 'b' in the root message"},
      // The first name given again in the text, not the first in any order.
      {"int8 z\nint8 a\nint8 z\nint8 a\nint8 a\n", RosDialect::Ros1, "p/M", "field 'z' in 'p/M'"},
      {"p/A x\n" + sep + "MSG: p/A\nint8 v\nstring<=3 w\nint16[2] v\n", RosDialect::Ros2, "p/msg/M",
       "field 'v' in 'p/A'"},
      {"p/A x\n" + sep + "MSG: p/A\ntime v\ntime v\n", RosDialect::Ros1, "", "field 'v' in 'p/A'"},
      // Kept.
      {"int32 A=3\nint32 A\n", RosDialect::Ros1, "p/M", "#0 A:int32"},
      {"int32 X\nint32 X = 1\nint32 Y\n", RosDialect::Ros2, "p/msg/M", "#0 X:int32 Y:int32"},
      {"p/A a\nint8 v\n" + sep + "MSG: p/A\nint8 a\nint8 v\n", RosDialect::Ros2, "p/msg/M",
       "#0 a:@1 v:int8\n#1 a:int8 v:int8"},
      {"int8 a\nint8 A\n", RosDialect::Ros1, "p/M", "#0 a:int8 A:int8"},
  };
  for (const auto& c : cases) {
    const std::string want = c.result.starts_with("#") ? std::string(c.result)
                                                       : "cannot read " + std::string(c.result) +
                                                             ": a field before it has the same name";
    EXPECT_EQ(outcome(c.dialect, c.text, c.root_type), want) << c.text;
  }
}

// The refusal of a ROS 2 line of 'p/msg/M' that no reader reads.
std::string neither(std::string_view line) {
  return "cannot read the line '" + std::string(line) +
         "' in 'p/msg/M': it is neither a constant (a primitive type, a name in upper case, '=' and a value of "
         "that type) nor a field (a type, then a name of letters, digits and '_' that starts with a letter, then "
         "an optional default value)";
}

// The refusal of a ROS 2 line of 'p/msg/M' that rosidl reads one way on one
// CPython release and another way on another.
std::string release_dependent(std::string_view line) {
  return "cannot read the line '" + std::string(line) +
         "' in 'p/msg/M': its value or size holds a digit that only some CPython releases read as one (Tangsa "
         "from 3.11, Kawi and Nag Mundari from 3.12), and ROS 2's tools read the line differently on the others";
}

// Digits by UTF-8: Nag Mundari zero, one and two, Kawi one and two, Tangsa
// one and two.
const std::string nag0 = "\xF0\x9E\x93\xB0", nag1 = "\xF0\x9E\x93\xB1", nag2 = "\xF0\x9E\x93\xB2";
const std::string kawi1 = "\xF0\x91\xBD\x91", kawi2 = "\xF0\x91\xBD\x92";
const std::string tangsa1 = "\xF0\x96\xAB\x81", tangsa2 = "\xF0\x96\xAB\x82";

// A ROS 2 line is read as ROS 2's own parser (rosidl) reads it; a line it
// refuses as rosbags reads it; a line neither reads refuses the schema. Lines
// end where Python's str.splitlines ends them. ROS 1 keeps its reading but
// for a field name that is not one, and for blanks that ROS 1's parser, as
// Python's str.strip, trims.
TEST(RosDefinition, ReadsRos2LinesAsRos2ToolsDo) {
  struct Case {
    std::string text;
    RosDialect dialect;
    std::string result;  // the shape read, or the error text after "ROS schema: "
  } cases[] = {
      // rosidl's constants, which rosbags reads as fields.
      {"string EMPTY =\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},
      {"string EMPTY = # none\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},
      {"int32 A = 1_000\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},
      {"string A = \"ab\" c\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},
      {"int32 A = 1\xD9\xA0\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},  // 1 and ARABIC-INDIC DIGIT ZERO
      {"float32 A = 1_0.5e1_0\nbool B = TRUE\nuint64 C = 0x_F_F\nint32 a\n", RosDialect::Ros2, "#0 a:int32"},
      // Values rosidl refuses: rosbags' fields, or its constants.
      {"int32 A = 1 x\nint32 A2 = 10abc\nbool A3 = true1\nfloat64 A4 = 1.5e\nfloat32 A5 = 1._5\nint32 b\n",
       RosDialect::Ros2, "#0 A:int32 A2:int32 A3:bool A4:float64 A5:float32 b:int32"},
      {"int8 A = 128\nbyte B = 256\nint32 C = 1.0\nint32 b\n", RosDialect::Ros2, "#0 b:int32"},
      {"  string EMPTY =\nint32 a\n", RosDialect::Ros2, "#0 EMPTY:string a:int32"},  // rosidl refuses the indent
      // Both refuse.
      {"int32 A = [1, 2]\nint32 b\n", RosDialect::Ros2, neither("int32 A = [1, 2]")},
      {"bool B=[true]\nint32 b\n", RosDialect::Ros2, neither("bool B=[true]")},
      {"int8 A= 1 2\nint32 b\n", RosDialect::Ros2, neither("int8 A= 1 2")},
      {"int32 [3] a\nint32 b\n", RosDialect::Ros2, neither("int32 [3] a")},
      {"int32[ 3] a\nint32 b\n", RosDialect::Ros2, neither("int32[ 3] a")},
      {"int32 a 5 6\n", RosDialect::Ros2, neither("int32 a 5 6")},
      {"p/B b\n====\nMSG: p/B\n MSG: p/A\nint8 v\n", RosDialect::Ros2,
       "cannot read the line 'MSG: p/A' in 'p/B': it is neither a constant (a primitive type, a name in upper "
       "case, '=' and a value of that type) nor a field (a type, then a name of letters, digits and '_' that "
       "starts with a letter, then an optional default value)"},
      // rosbags reads a fixed array of no elements, padded; rosidl refuses it.
      {"uint8 x\nint64[0] a\nint16 b\n", RosDialect::Ros2,
       "cannot read the line 'int64[0] a' in 'p/msg/M': its fixed array size is not 1 or more, which ROS 2 "
       "does not allow"},
      // rosbags reads "wstring" after a name rosidl refuses as a message type.
      {"wstring Ab\n", RosDialect::Ros2,
       "cannot read field 'Ab' in 'p/msg/M': its type 'wstring' has no definition in the schema"},
      // Python's line breaks.
      {"int32 a\rint32 q\nint32 b\n", RosDialect::Ros2, "#0 a:int32 q:int32 b:int32"},
      {"int32 a\x0cint32 q\x0bint32 r\x1cint32 s\nint32 b\n", RosDialect::Ros2,
       "#0 a:int32 q:int32 r:int32 s:int32 b:int32"},
      {"int32 a\xC2\x85int32 q\xE2\x80\xA8int32 r\xE2\x80\xA9int32 s\r\nint32 b\n", RosDialect::Ros2,
       "#0 a:int32 q:int32 r:int32 s:int32 b:int32"},
      {"p/A a\r====\rMSG: p/A\rint8 v\r", RosDialect::Ros2, "#0 a:@1\n#1 v:int8"},
      // "time" and "duration" are the time kinds whichever reader reads the
      // line (rosbags reads these: rosidl gives those words no value).
      {"time t\nduration D = 1\ntime T = 1\nduration[2] ds\ntime[] ts 5\nint32 b\n", RosDialect::Ros2,
       "#0 t:time D:duration T:time ds:duration[2] ts:time[] b:int32"},
      // A digit only some releases read: the line is read differently by
      // release (a constant or a field, a field or nothing) ...
      {"int64 A = 6" + nag0 + "\nint32 a\n", RosDialect::Ros2, release_dependent("int64 A = 6" + nag0)},
      {"char C = 1" + kawi1 + "\nint32 a\n", RosDialect::Ros2, release_dependent("char C = 1" + kawi1)},
      {"byte B = 1" + tangsa1 + " # c\nint32 a\n", RosDialect::Ros2, release_dependent("byte B = 1" + tangsa1)},
      {"float64 F = 1." + nag0 + "\nint32 a\n", RosDialect::Ros2, release_dependent("float64 F = 1." + nag0)},
      {"int32 a 6" + nag0 + "\n", RosDialect::Ros2, release_dependent("int32 a 6" + nag0)},
      {"int32[" + nag2 + "] a\n", RosDialect::Ros2, release_dependent("int32[" + nag2 + "] a")},
      {"int32[<=" + kawi2 + "] a\n", RosDialect::Ros2, release_dependent("int32[<=" + kawi2 + "] a")},
      {"string<=" + tangsa2 + " s\n", RosDialect::Ros2, release_dependent("string<=" + tangsa2 + " s")},
      // ... or the same by every release.
      {"char C = " + nag1 + "\nstring S = " + nag0 + "\nint32 a # " + kawi1 + "\nint32[2] b [1, " + nag0 + "]\n",
       RosDialect::Ros2, "#0 a:int32 b:int32[2]"},
      // ROS 1.
      {"int32 a\rint32 q\nint32 b\n", RosDialect::Ros1, "#0 a:int32 b:int32"},
      {"int32 [3] a\nint32 b\n", RosDialect::Ros1,
       "cannot read the line 'int32 [3] a' in 'p/M': its field name is not a letter followed by letters, "
       "digits and '_'"},
      {"p/B b\n====\nMSG: p/B\n MSG: p/A\nint8 v\n", RosDialect::Ros1,
       "cannot read the line 'MSG: p/A' in 'p/B': its field name is not a letter followed by letters, digits "
       "and '_'"},
      {"int32 A = 1 x\nint32 b\n", RosDialect::Ros1, "#0 b:int32"},
      // The line and its tokens trimmed of Python's blanks, U+001C to U+001F
      // among them, as ROS 1's parser trims them.
      {"int32 a\x1f\n\x1fint32 b\nint32\x1c c\nint32 \x1d" "d\nint32 e \x1e# x\nint32 F = \x1f" "1\n", RosDialect::Ros1,
       "#0 a:int32 b:int32 c:int32 d:int32 e:int32"},
  };
  for (const auto& c : cases) {
    const std::string_view root_type = c.dialect == RosDialect::Ros1 ? "p/M" : "p/msg/M";
    EXPECT_EQ(outcome(c.dialect, c.text, root_type), c.result) << c.text;
  }
}

// In ROS 2 an '=' after the type makes a constant only when the type is a
// primitive word without array or bound, the text before the '=' is a name in
// ROS 2's constant form and a value follows, as ROS 2's own tools decide.
// Otherwise the line is a field whose default value holds the '=', when ROS 2
// reads its type and name; read as a constant, such a field was dropped and
// the fields after it took its bytes. A line that is neither is refused.
// Decoding, the comment pass (labels and descriptions) and the check for
// repeated names read each line the same way. ROS 1 has no default values:
// there any '=' after the type makes a constant, named by all the text before
// it.
TEST(RosDefinition, TellsConstantsFromDefaultValuesHoldingEquals) {
  struct Case {
    std::string_view text;
    RosDialect dialect;
    std::string result;     // the shape read, or the error text after "ROS schema: "
    std::string_view meta;  // "name{description}[labels]" of each root field that has either
  } cases[] = {
      {"string a \"x=1\"\nint32 b\n", RosDialect::Ros2, "#0 a:string b:int32", ""},
      {"string a \"x = 1\"\nint32 b\n", RosDialect::Ros2, "#0 a:string b:int32", ""},
      {"int32 c 3\nstring s 'a=b'\nint32[] v [1, 2]\n", RosDialect::Ros2, "#0 c:int32 s:string v:int32[]", ""},
      {"int32 X=1\nint32 Y = 2\nstring S = a=b\nint32 b\n", RosDialect::Ros2, "#0 b:int32", "b[,X,Y]"},
      {"string s\nstring<=3 S_A=ab\n", RosDialect::Ros2, neither("string<=3 S_A=ab"), ""},
      {"int32 = 1\nint32 b\n", RosDialect::Ros2, neither("int32 = 1"), ""},
      // Constants: a value ROS 2's parser refuses makes the line rosbags'
      // constant.
      {"uint8 m\nuint8 A_1B2=1\nuint8 M_X = x # c\nbyte B = 2\nchar C=3\nwstring W = a\nstring S = \"y=1\"\n",
       RosDialect::Ros2, "#0 m:uint8", "m[A_1B2,M_X]"},
      // Fields that a name out of constant form, an array, a bound, a type
      // that is no primitive word or a missing value make.
      {"int32 a = 1\nint32 Ab = 1\nint32 AB_ = 1\nint32 A__B = 1\nint32[] A = 1\nint32 B =\nstring<=5 S = ab\n"
       "int32[<=3] C = 1\nint32[2] D = [1, 2]\nstring<=5[<=2] E = 1\ntime T = 1\nint32 F = # c\nint32 z\n",
       RosDialect::Ros2,
       "#0 a:int32 Ab:int32 AB_:int32 A__B:int32 A:int32[] B:int32 S:string C:int32[] D:int32[2] E:string[] "
       "T:time F:int32 z:int32",
       "F{c}"},
      // The comment pass reads the same lines as fields: the field's
      // comment is its own, and it is not among the labels.
      {"uint8 mode\nuint8 MODE_ON = 1\nuint8 MODE_x = 2 # own\nuint8 MODE_OFF = 0\n", RosDialect::Ros2,
       "#0 mode:uint8 MODE_x:uint8", "mode[MODE_OFF,MODE_ON] MODE_x{own}"},
      // Lines that no ROS 2 reader reads.
      {"int32 x\nstring <=5 s\n", RosDialect::Ros2, neither("string <=5 s"), ""},
      {"int32 [<=3] q # c\nint32 x\n", RosDialect::Ros2, neither("int32 [<=3] q"), ""},
      {"int32 a=1\n", RosDialect::Ros2, neither("int32 a=1"), ""},
      {"int32 AB_=1\n", RosDialect::Ros2, neither("int32 AB_=1"), ""},
      {"int32 _a = 1\n", RosDialect::Ros2, neither("int32 _a = 1"), ""},
      {"int32 a- = 1\n", RosDialect::Ros2, neither("int32 a- = 1"), ""},
      {"int32[3 A = 1\n", RosDialect::Ros2, neither("int32[3 A = 1"), ""},
      {"int32[<=] A = 1\n", RosDialect::Ros2, neither("int32[<=] A = 1"), ""},
      {"int32<=5 A = 1\n", RosDialect::Ros2, neither("int32<=5 A = 1"), ""},
      {"bool/Foo A = 1\n", RosDialect::Ros2, neither("bool/Foo A = 1"), ""},
      {"pkg_/Foo a = 1\n", RosDialect::Ros2, neither("pkg_/Foo a = 1"), ""},
      {"Foo_ a = 1\n", RosDialect::Ros2, neither("Foo_ a = 1"), ""},
      {"# lead\nstring a \"x=1\" # own\nint32 A_ONE=1\n", RosDialect::Ros2, "#0 a:string", "a{lead own}[,A_ONE]"},
      {"uint8 f\nuint8 F_A x=1\n", RosDialect::Ros2, "#0 f:uint8 F_A:uint8", ""},
      {"int32 a\nstring a \"x=1\"\n", RosDialect::Ros2,
       "cannot read field 'a' in 'p/msg/M': a field before it has the same name", ""},
      // ROS 1 keeps its reading.
      {"string a \"x=1\"\nint32 b\n", RosDialect::Ros1, "#0 b:int32", ""},
      {"int32 a\nstring a \"x=1\"\n", RosDialect::Ros1, "#0 a:int32", ""},
      {"uint8 f\nuint8 F_A x=1\n", RosDialect::Ros1, "#0 f:uint8", "f[,F_A x]"},
      {"int32 a = 1\nint32 AB_ = 1\nint32[] A = 1\nstring <=5 s\nint32 [<=3] q\nint32 b\n", RosDialect::Ros1,
       "#0 b:int32", "b[a,AB_,A,[<]"},
  };
  for (const auto& c : cases) {
    const std::string_view root_type = c.dialect == RosDialect::Ros1 ? "p/M" : "p/msg/M";
    EXPECT_EQ(outcome(c.dialect, c.text, root_type), c.result) << c.text;
    if (!c.result.starts_with("#")) continue;
    const MessageSchema schema = read(c.text, c.dialect, root_type);
    std::string meta;
    for (const auto& f : schema.root().fields) {
      if (!f.description && !f.labels) continue;
      if (!meta.empty()) meta += " ";
      meta += f.name;
      if (f.description) meta += "{" + *f.description + "}";
      if (f.labels) {
        std::string joined;
        for (std::size_t i = 0; i < f.labels->size(); ++i) joined += (i ? "," : "") + (*f.labels)[i];
        meta += "[" + joined + "]";
      }
    }
    EXPECT_EQ(meta, c.meta) << c.text;
  }
}

// ROS 2 writers leave out the sections of builtin_interfaces/Time and
// Duration, which every ROS 2 reader knows: without a section they read as
// the message that section would give.
TEST(RosDefinition, Ros2BuiltinTimesNeedNoSection) {
  const std::string sep = "================================================================================\n";
  const std::string time_section = sep + "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n";
  const std::string duration_section = sep + "MSG: builtin_interfaces/msg/Duration\nint32 sec\nuint32 nanosec\n";
  struct Case {
    std::string without, with;
  } cases[] = {
      {"builtin_interfaces/Time stamp\nint32 value\n", "builtin_interfaces/Time stamp\nint32 value\n" + time_section},
      {"std_msgs/Header header\n" + sep + "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n",
       "std_msgs/Header header\n" + sep + "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" +
           time_section},
      {"builtin_interfaces/msg/Duration d\nbuiltin_interfaces/Duration[2] e\nbuiltin_interfaces/msg/Time[] t\n",
       "builtin_interfaces/msg/Duration d\nbuiltin_interfaces/Duration[2] e\nbuiltin_interfaces/msg/Time[] t\n" +
           duration_section + time_section},
  };
  for (const auto& c : cases) {
    const MessageSchema without = read(c.without);
    EXPECT_EQ(without, read(c.with)) << c.without;
  }
  EXPECT_EQ(schema_shape(read(cases[2].without)), "#0 d:@1 e:@1[2] t:@2[]\n#1 sec:int32 nanosec:uint32\n"
                                                  "#2 sec:int32 nanosec:uint32");
  // A section of its own still decides; a Time of another package does not
  // stand in for the well-known one.
  EXPECT_EQ(schema_shape(read("builtin_interfaces/Time t\n" + sep + "MSG: builtin_interfaces/Time\nuint64 whole\n")),
            "#0 t:@1\n#1 whole:uint64");
  EXPECT_EQ(schema_shape(read("builtin_interfaces/Time t\n" + sep + "MSG: other/Time\nuint64 whole\n")),
            "#0 t:@1\n#1 sec:int32 nanosec:uint32");
}

TEST(RosDefinition, BareNamesPreferTheReferringPackage) {
  constexpr std::string_view kSections =
      "====\nMSG: geometry_msgs/Point\nfloat64 x\n"
      "====\nMSG: my_msgs/msg/Point\nint32 id\n"
      "====\nMSG: my_msgs/Pair\nPoint p\n"
      "====\nMSG: geometry_msgs/Pose\nPoint position\n";
  struct Case {
    std::string_view root, root_type, shape;
  } cases[] = {
      // The root's package comes from the schema name.
      {"geometry_msgs/Point a\nPoint b\n", "my_msgs/msg/Pair", "#0 a:@1 b:@2\n#1 x:float64\n#2 id:int32"},
      {"geometry_msgs/Point a\nPoint b\n", "my_msgs/Pair", "#0 a:@1 b:@2\n#1 x:float64\n#2 id:int32"},
      // Without one, any section of that last name.
      {"geometry_msgs/Point a\nPoint b\n", "", "#0 a:@1 b:@2\n#1 x:float64\n#2 x:float64"},
      {"geometry_msgs/Point a\nPoint b\n", "Pair", "#0 a:@1 b:@2\n#1 x:float64\n#2 x:float64"},
      // A package without such a section falls back the same way.
      {"Point b\n", "other_msgs/Pair", "#0 b:@1\n#1 x:float64"},
      // Nested sections refer by their own package.
      {"my_msgs/Pair q\ngeometry_msgs/Pose r\n", "",
       "#0 q:@1 r:@3\n#1 p:@2\n#2 id:int32\n#3 position:@4\n#4 x:float64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schema_shape(read(std::string(c.root) + std::string(kSections), RosDialect::Ros2, c.root_type)),
              c.shape)
        << c.root << " as " << c.root_type;
}

TEST(RosDefinition, NormalizesOnlyThreePartNamesWithMsgInTheMiddle) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"pkg/msg/T", "pkg/T"}, {"pkg/T", "pkg/T"},         {"a/srv/T", "a/srv/T"},
      {"/msg/", "/"},         {"a/msg/b/c", "a/msg/b/c"}, {"T", "T"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ros_type_name(c.in), c.out) << c.in;
}

// A long chain of dependencies is read without deep recursion.
TEST(RosDefinition, ReadsAVeryDeepChainOfTypes) {
  constexpr int kDepth = 100'000;
  std::string text = "p/T0 next\n";
  for (int i = 0; i < kDepth; ++i) {
    dravon::text::append(text, "====\nMSG: p/T", i, "\n");
    if (i + 1 < kDepth) dravon::text::append(text, "p/T", i + 1, " next\n");
    dravon::text::append(text, "int8 v\n");
  }
  const MessageSchema s = read(text);
  ASSERT_EQ(s.messages.size(), static_cast<std::size_t>(kDepth + 1));
  for (int i = 0; i + 1 < kDepth; ++i) {
    ASSERT_EQ(s.messages[i + 1].fields.size(), 2u);
    ASSERT_EQ(s.messages[i + 1].fields[0].message_index, static_cast<std::uint64_t>(i + 2));
  }
}

// Texts that a small input would blow up into a huge model fail instead.
TEST(RosDefinition, BoundsTheModelASmallTextExpandsTo) {
  const std::string too_large = dravon::text::cat(
      "Decode error: ROS schema too large: reading it needs more than ",
      dravon::decode::schema::ros_meta::kMaxRosModelBytes,
      " bytes of fields, descriptions and value labels");
  // Many fields with a value-indexed label table of 65,536 slots each.
  std::string tables;
  for (int i = 0; i < 64; ++i) dravon::text::append(tables, "uint16 f", i, "\nuint16 F", i, "_X=65535\n");
  // One long section read under thousands of aliases of its type.
  std::string aliases;
  for (int i = 0; i < 20'000; ++i) dravon::text::append(aliases, "a", i, "/X f", i, "\n");
  std::string fields = aliases + "====\nMSG: p/X\n";
  std::string comments = fields;
  for (int i = 0; i < 20'000; ++i) {
    dravon::text::append(fields, "int32 v", i, "\n");
    comments += "# nothing but comment\n";
  }
  for (const std::string* text : {&tables, &fields, &comments}) {
    EXPECT_EQ(error_of(*text), too_large);
  }
  // A value-indexed table of 65,536 slots is still fine once.
  const MessageSchema s = read("uint16 f\nuint16 F_X=65535\n");
  ASSERT_TRUE(s.root().fields[0].labels);
  EXPECT_EQ(s.root().fields[0].labels->size(), 65'536u);
  EXPECT_EQ(s.root().fields[0].labels->back(), "F_X");
}

}  // namespace
