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
  // Unreadable: a line no reader of its dialect reads as a field, a
  // constant or nothing; a reader cannot tell where its bytes are.
  enum class Kind : std::uint8_t { None, Field, Constant, Unreadable };
  enum class Array : std::uint8_t { None, Fixed, Sequence };
  Kind kind = Kind::None;
  std::string_view type;   // the type token as written
  std::string_view name;
  std::string_view value;  // a constant's value, or a field's default value; may be empty
  // A field's type without its array suffix and string bound, and its
  // array shape (`count` for a fixed array).
  std::string_view base;
  Array array = Array::None;
  std::uint64_t count = 0;
  // The base names a message type even where it spells a primitive word.
  bool message_type = false;
  std::string_view why;  // Unreadable: why the line cannot be read
};

// Reads one line of a section (valid UTF-8, no line break in it).
//
// ROS 1: whatever follows a '#' is a comment. Tokens part at White_Space;
// the line and its tokens are trimmed of str.strip's blanks (which add
// U+001C to U+001F), as ROS 1's own parser trims them. A line of fewer than
// two tokens declares nothing. Any '=' after the type makes a constant,
// named by the text before it (a line with no name there declares nothing).
// Any other line is a field whose name is the second token; a name that is
// not a letter, then letters, digits and '_' makes the line unreadable.
//
// ROS 2: the line is read as ROS 2's own message parser (rosidl) reads it,
// which decides the bytes ROS 2 writes: blank and comment lines declare
// nothing; a type, a blank and a text holding '=' is a constant (a primitive
// type, an upper-case name, and a value that type takes by rosidl's rules);
// otherwise a type (with its array and string bounds), a lower-case name and
// an optional default value of that type is a field. A line rosidl refuses
// is read as rosbags reads it (blanks being ' ' and tabs, an upper-case
// name, '=' and any value a constant; a type, a name of letters, digits and
// '_' and an optional value a field; a fixed array of no elements, or fewer,
// is not read). A line neither reads is unreadable, and so is one that
// rosidl reads otherwise on another CPython release, by a digit in a value
// or size that only some releases take. "time" and "duration" are the ROS
// time kinds whichever reader read the line.
// The views point into `line`.
RosDeclaration read_ros_declaration(RosDialect dialect, std::string_view line);

}  // namespace dravon::decode::schema::ros_msg
