// What one line of a ROS message definition declares: a field, a constant or
// nothing. Decoding, the comment pass and the check for repeated field names
// all take their reading of a line from here, so that they never disagree on
// which lines are fields.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravon::decode::schema::ros_msg {

// The dialects differ in the type words "byte", "char" and "wstring", and in
// what an '=' after the type means: ROS 2 fields may carry a default value,
// which may hold one; ROS 1 has no defaults.
enum class RosDialect : std::uint8_t { Ros1 = 1, Ros2 = 2 };

struct RosDeclaration {
  enum class Kind : std::uint8_t { None, Field, Constant };
  Kind kind = Kind::None;
  std::string_view type;   // the type token as written
  std::string_view name;
  std::string_view value;  // a constant's value, or a field's default value; may be empty
};

// Reads one line, whatever follows a '#' being a comment. A line of fewer
// than two tokens declares nothing. A line with an '=' after its type token
// is a constant when the text between the type and the first '=' is a name
// alone (blanks around the '=' allowed), and in ROS 1 in any case (the name
// then being that whole text); in ROS 2 it is otherwise a field whose default
// value holds the '=', as in `string a "x=1"`. A line with no name before its
// '=' (`int32 = 1`) declares nothing. The views point into `line`.
RosDeclaration read_ros_declaration(RosDialect dialect, std::string_view line);

}  // namespace dravon::decode::schema::ros_msg
