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
  // Unreadable: a ROS 2 line with an '=' after its type that declares
  // neither a constant nor a field; no ROS 2 tool reads it, and a reader
  // cannot tell where its bytes are.
  enum class Kind : std::uint8_t { None, Field, Constant, Unreadable };
  Kind kind = Kind::None;
  std::string_view type;   // the type token as written
  std::string_view name;
  std::string_view value;  // a constant's value, or a field's default value; may be empty
};

// Reads one line, whatever follows a '#' being a comment. A line of fewer
// than two tokens declares nothing, and a line with no '=' after its type
// token is a field (the tokens after its name being a ROS 2 default value).
// In ROS 1 any '=' after the type makes a constant, named by the text before
// it (a line with no name there declares nothing). In ROS 2, as its own
// tools read lines, a line with an '=' after its type is:
// - a constant when its type is a primitive word without array or bound,
//   the text before the first '=' is a name of the form
//   [A-Z]([A-Z0-9_]?[A-Z0-9]+)* and some value follows the '=' (the value
//   is not checked);
// - otherwise a field whose default value holds the '=', when the type is
//   one ROS 2 reads (a primitive word, "string<=N", or a message name with
//   optional lower-case package parts, each with an optional "[]", "[N]" or
//   "[<=N]") and the name is a letter, then letters, digits and '_';
// - otherwise unreadable.
// The views point into `line`.
RosDeclaration read_ros_declaration(RosDialect dialect, std::string_view line);

}  // namespace dravon::decode::schema::ros_msg
