#include "dravon/decode/schema/ros_meta.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dravon/decode/schema/ros_msg.hpp"
#include "dravon/text.hpp"
#include "schema_ros/data/store_defs.inc"
#include "schema_ros/data/store_labels.inc"

namespace {

using dravon::decode::schema::ros_meta::collect_ros_field_meta;
using dravon::decode::schema::ros_meta::Entry;
using dravon::decode::schema::ros_meta::FieldMeta;
using dravon::decode::schema::ros_meta::read_ros_meta_entries;
using dravon::decode::schema::ros_msg::RosDialect;
using Labels = std::vector<std::string>;

std::vector<FieldMeta> metas(std::string_view text) {
  auto r = collect_ros_field_meta(text, RosDialect::Ros2);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<FieldMeta>{};
}

// The kinds of the entries as one letter each: F(ield), C(onstant), B(reak).
std::string kinds(std::string_view text) {
  std::string out;
  for (const Entry& e : read_ros_meta_entries(text, RosDialect::Ros2)) {
    out += e.kind == Entry::Kind::Field ? 'F' : e.kind == Entry::Kind::Constant ? 'C' : 'B';
  }
  return out;
}

TEST(RosFieldMeta, ParagraphBreaks) {
  struct Case {
    std::string_view text;
    std::string_view kinds;
  } cases[] = {
      {"\n\nint8 a\n", "F"},                        // none before any declaration
      {"int8 a\n\n\n# x\n\nint8 b\n", "FBF"},       // consecutive blanks make one
      {"int8 a\n###  \nint8 b\n", "FBF"},           // a line of "#" is blank
      {"int8 a\nint8 A_X=1\n \t\nint8 b", "FCBF"},
      {"int8 a\nlonely\n\nint8 b\n", "FF"},          // a one-token line resets to none
      {"int8 a\r\n\r\nint8 b\r\n", "FBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.text), c.kinds) << c.text;
}

TEST(RosFieldMeta, ReadsConstantsAndFields) {
  const auto entries = read_ros_meta_entries(
      "# lead\nstring S = a=b # trailing # more\n  # continued\nint32 a b = 3\nint8 x 5 # note\n",
      RosDialect::Ros2);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, Entry::Kind::Constant);
  EXPECT_EQ(entries[0].type, "string");
  EXPECT_EQ(entries[0].name, "S");
  EXPECT_EQ(entries[0].value, "a=b");
  EXPECT_EQ(entries[0].leading_comment, "lead");
  EXPECT_EQ(entries[0].trailing_comment, "trailing # more continued");
  // Three tokens before the "=": a field.
  EXPECT_EQ(entries[1].kind, Entry::Kind::Field);
  EXPECT_EQ(entries[1].name, "a");
  EXPECT_EQ(entries[1].comment, std::nullopt);
  EXPECT_EQ(entries[2].name, "x");
  EXPECT_EQ(entries[2].comment, "note");
}

TEST(RosFieldMeta, LabelsAndDescriptions) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view field;
    Labels labels;
    std::optional<std::string> description;
  } cases[] = {
      {"worked example",
       "# Drive mode.\nuint8 mode  # current mode.\n# stopped\nuint8 MODE_STOP=0\n# moving\nuint8 MODE_MOVE=2\n",
       "mode", {"MODE_STOP", "", "MODE_MOVE"}, "Drive mode. current mode. stopped. moving"},
      {"indented comment extends the field's comment",
       "int8 a # one\n\t# two\n  # three\n", "a", {}, "one two three"},
      {"unindented comment leads the next declaration", "int8 a # one\n# two\nint8 b\n", "a", {},
       "one"},
      {"unindented comment leads the next declaration", "int8 a # one\n# two\nint8 b\n", "b", {},
       "two"},
      {"pending comments dropped by a blank line", "# gone\n\nint8 a\n", "a", {}, std::nullopt},
      {"pending comments joined", "# one\n#  two \nint8 a\n", "a", {}, "one two"},
      {"no constants and no comment", "int8 a\n", "a", {}, std::nullopt},
      {"string constants give a list", "string s\nstring S_A=\"x\"\nstring S_B=y\n", "s",
       {"S_A", "S_B"}, std::nullopt},
      {"hexadecimal value gives a list", "uint8 f\nuint8 F_A=2\nuint8 F_B=0x10\n", "f",
       {"F_A", "F_B"}, std::nullopt},
      {"negative value gives a list", "int8 f\nint8 F_A=-1\nint8 F_B=1\n", "f", {"F_A", "F_B"},
       std::nullopt},
      {"a value beyond the table bound gives a list", "uint32 f\nuint32 F_A=65536\nuint32 F_B=1\n",
       "f", {"F_A", "F_B"}, std::nullopt},
      {"huge value gives a list", "uint64 f\nuint64 F_A=18446744073709551615\n", "f", {"F_A"},
       std::nullopt},
      {"a later constant of the same value wins", "uint8 f\nuint8 F_A=+1\nuint8 F_B= 1 \n", "f",
       {"", "F_B"}, std::nullopt},
      {"longest field name claims first",
       "uint8 speed\nuint8 speed_limit\nuint8 SPEED_LIMIT_LOW=0\nuint8 SPEED_MAX=1\n", "speed_limit",
       {"SPEED_LIMIT_LOW"}, std::nullopt},
      {"longest field name claims first",
       "uint8 speed\nuint8 speed_limit\nuint8 SPEED_LIMIT_LOW=0\nuint8 SPEED_MAX=1\n", "speed",
       {"", "SPEED_MAX"}, std::nullopt},
      {"prefix match ignores the type", "int8 kind\nstring KIND_A=a\n", "kind", {"KIND_A"},
       std::nullopt},
      {"prefix needs the underscore", "int8 kind\nfloat32 KINDX=1\n", "kind", {}, std::nullopt},
      {"by type before the field, across blank lines",
       "int8 other\nuint8 A=0\n\nuint8 B=1\n\nuint8 f\n", "f", {"A", "B"}, std::nullopt},
      {"by type after the field up to a blank line", "uint8 f\nuint8 A=0\nuint8 B=1\n\nuint8 C=2\n",
       "f", {"A", "B"}, std::nullopt},
      {"another type is passed over", "uint8 A=0\nint8 B=1\nuint8 C=2\nuint8[4] f\nuint8 D=3\n", "f",
       {"A", "", "C", "D"}, std::nullopt},
      {"not across another field", "uint8 A=0\nint8 g\nuint8 f\n", "f", {}, std::nullopt},
      {"the first field takes constants between two", "uint8 f\nuint8 A=0\nuint8 g\n", "g", {},
       std::nullopt},
      {"prefix-claimed constants are passed over by type", "uint8 g\nuint8 G_X=0\nuint8 f\n", "f",
       {}, std::nullopt},
      {"distinct constant comments once, in order",
       "uint8 f # own..\n# a\nuint8 F_A=0\n# b\nuint8 F_B=1\n# a\nuint8 F_C=2\n", "f",
       {"F_A", "F_B", "F_C"}, "own. a. b"},
      {"constant comments without a field comment", "# a\nuint8 F_A=0\nuint8 f\n", "f", {"F_A"},
       "a"},
      {"a comment of dots only", "uint8 f # ...\n# a\nuint8 F_A=0\n", "f", {"F_A"}, ". a"},
      {"trailing comments of constants are not used", "uint8 f\nuint8 F_A=0 # t\n   # more\n", "f",
       {"F_A"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = metas(c.text);
    const FieldMeta* found = nullptr;
    for (const auto& m : result) {
      if (m.name == c.field) found = &m;
    }
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->labels, c.labels) << c.what;
    EXPECT_EQ(found->description, c.description) << c.what;
  }
}

// The reader copies descriptions and labels into the fields of every section,
// including a section read again under another name of its type.
TEST(RosFieldMeta, ReaderAttachesThemToFields) {
  using dravon::decode::schema::ros_msg::parse_ros_definition;
  auto r = parse_ros_definition(RosDialect::Ros1,
                                "Status a\np/Status b\nint8 plain\n"
                                "================\nMSG: p/Status\n"
                                "# level of the status\nbyte OK=0\nbyte WARN=1\nbyte level\n"
                                "string name # its own\n");
  ASSERT_TRUE(r.ok());
  const auto& s = r.value();
  ASSERT_EQ(s.messages.size(), 3u);
  const auto& root = s.root().fields;
  ASSERT_EQ(root.size(), 3u);
  EXPECT_FALSE(root[2].labels);
  EXPECT_FALSE(root[2].description);
  for (std::uint64_t m : {root[0].message_index, root[1].message_index}) {
    const auto& fields = s.messages[m].fields;
    ASSERT_EQ(fields.size(), 2u);
    // Each field has the meta of its own declaration.
    EXPECT_EQ(fields[0].description, "level of the status");
    EXPECT_EQ(fields[0].labels, (std::vector<std::string>{"OK", "WARN"}));
    EXPECT_EQ(fields[1].description, "its own");
    EXPECT_FALSE(fields[1].labels);
  }
}

// A commented definition in the style of sensor_msgs/NavSatFix (ROS 2).
TEST(RosFieldMeta, ReadsACommentedDefinition) {
  using dravon::decode::schema::ros_msg::parse_ros_definition;
  constexpr std::string_view kText =
      "# Navigation Satellite fix for any Global Navigation Satellite System\n"
      "\n"
      "NavSatStatus status\n"
      "\n"
      "# Latitude [degrees]. Positive is north of equator; negative is south.\n"
      "float64 latitude\n"
      "\n"
      "float64[9] position_covariance  # row-major\n"
      "\n"
      "# If the covariance of the fix is known, fill it in completely.\n"
      "uint8 COVARIANCE_TYPE_UNKNOWN = 0\n"
      "uint8 COVARIANCE_TYPE_APPROXIMATED = 1\n"
      "uint8 COVARIANCE_TYPE_KNOWN = 3\n"
      "\n"
      "uint8 position_covariance_type\n"
      "================================================================================\n"
      "MSG: sensor_msgs/NavSatStatus\n"
      "# Whether to output an augmented fix is determined by both the fix\n"
      "# type and the last time differential corrections were received.\n"
      "\n"
      "int8 STATUS_NO_FIX =  -1        # unable to fix position\n"
      "int8 STATUS_FIX =      0        # unaugmented fix\n"
      "\n"
      "int8 status\n"
      "\n"
      "# Bits defining which signals were used by the receiver.\n"
      "\n"
      "uint16 SERVICE_GPS =     1\n"
      "uint16 SERVICE_GLONASS = 2\n"
      "uint16 SERVICE_COMPASS = 4      # includes BeiDou.\n"
      "\n"
      "uint16 service\n";
  auto r = parse_ros_definition(RosDialect::Ros2, kText);
  ASSERT_TRUE(r.ok());
  const auto& s = r.value();
  ASSERT_EQ(s.messages.size(), 2u);
  const auto& root = s.root().fields;
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[1].description, "Latitude [degrees]. Positive is north of equator; negative is south.");
  EXPECT_EQ(root[2].description, "row-major");
  EXPECT_FALSE(root[2].labels);
  EXPECT_EQ(root[3].labels, (Labels{"COVARIANCE_TYPE_UNKNOWN", "COVARIANCE_TYPE_APPROXIMATED", "",
                                   "COVARIANCE_TYPE_KNOWN"}));
  EXPECT_EQ(root[3].description, "If the covariance of the fix is known, fill it in completely.");
  const auto& status = s.messages[1].fields;
  ASSERT_EQ(status.size(), 2u);
  // A negative value: the names in line order.
  EXPECT_EQ(status[0].labels, (Labels{"STATUS_NO_FIX", "STATUS_FIX"}));
  EXPECT_FALSE(status[0].description);
  EXPECT_EQ(status[1].labels, (Labels{"", "SERVICE_GPS", "SERVICE_GLONASS", "", "SERVICE_COMPASS"}));
  EXPECT_FALSE(status[1].description);
}

}  // namespace

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

// Every message type of rosbags' type stores, ROS 1 and ROS 2: the pass reads
// the constants and fields rosbags reads from it, and gives each field the
// value labels (and description) it gave when the labels were written down.
// To write them anew, run this test with TRELVIK_WRITE_STORE_LABELS set to
// the path of store_labels.inc.
TEST(RosFieldMeta, ReadsEveryTypeOfTheRosbagsStoresAsBefore) {
  using dravon::text::cat;
  std::string labels;
  for (const store_defs::Section& s : store_defs::kSections) {
    const RosDialect dialect = s.dialect == 1 ? RosDialect::Ros1 : RosDialect::Ros2;
    std::string declarations;
    for (const Entry& e : read_ros_meta_entries(s.text, dialect)) {
      if (e.kind == Entry::Kind::Break) continue;
      if (!declarations.empty()) declarations += '\n';
      declarations += e.kind == Entry::Kind::Constant ? cat("C ", e.type, " ", e.name, "=", e.value) : cat("F ", e.name);
    }
    EXPECT_EQ(declarations, s.declarations) << s.type;
    auto metas = collect_ros_field_meta(s.text, dialect);
    ASSERT_TRUE(metas.ok()) << s.type;
    for (const FieldMeta& m : metas.value()) {
      if (m.labels.empty() && !m.description) continue;
      labels += cat(s.dialect, " ", s.type, " ", m.name);
      if (m.description) labels += cat(" {", *m.description, "}");
      for (std::size_t i = 0; i < m.labels.size(); ++i) labels += cat(i == 0 ? " [" : ",", m.labels[i]);
      labels += m.labels.empty() ? "\n" : "]\n";
    }
  }
  if (const char* path = std::getenv("TRELVIK_WRITE_STORE_LABELS")) {
    std::ofstream(path) << "// Written by RosFieldMeta.ReadsEveryTypeOfTheRosbagsStoresAsBefore; do not edit.\n"
                           "#pragma once\n#include <string_view>\nnamespace store_labels {\n"
                           "inline constexpr std::string_view kLabels = R\"labels("
                        << labels << ")labels\";\n}  // namespace store_labels\n";
  }
  const std::vector<std::string_view> got = lines_of(labels);
  const std::vector<std::string_view> want = lines_of(store_labels::kLabels);
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i], want[i]);
  EXPECT_EQ(got.size(), want.size());
}
