// Reader of ROS 1 and ROS 2 message definitions (schema encodings "ros1msg"
// and "ros2msg") as MCAP stores them: the root message's lines, then each
// dependency after a "====" separator line and a "MSG: <type>" naming line.
#pragma once

#include <string>
#include <string_view>

#include "dravon/decode/schema/model.hpp"
#include "dravon/decode/schema/ros_declaration.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::schema::ros_msg {

// Reads a whole definition. ROS 1 lines end at "\n", ROS 2 lines wherever
// Python's str.splitlines ends them, as ROS 2's own parser splits a text.
// The root is message 0; nested messages follow in order of first
// reference, depth first. A type named in two ways (bare and
// package-qualified) yields two messages; a type that refers to itself gets
// a field pointing back at its own index. Lines that declare no field
// (comments, constants) are skipped, and so is a ROS 2 field's default
// value (see read_ros_declaration).
// A bare type name means the type of that name in the referring message's
// own package when a section holds it; the root's package is that of
// `root_type` (the schema name, "pkg/Type" or "pkg/msg/Type"), if it has one.
// In ROS 2, builtin_interfaces/Time and Duration without a section of their
// own are the well-known messages of an int32 sec and a uint32 nanosec.
// Fails when the text is not UTF-8, when it holds a service or action
// definition (a "SRV: " or "ACTION: " naming line, or a line beginning with
// "---" outside a comment) rather than a message, when a field's type has no
// definition (its bytes could not be stepped over, so no later field could be
// placed), when a line is unreadable (read_ros_declaration: no reader of its
// dialect reads it, so the place of the next field is not known), when a
// message declares two fields of one name (constants do not count), or when
// the model it expands to would exceed ros_meta::kMaxRosModelBytes.
DecodeResult<MessageSchema> parse_ros_definition(RosDialect dialect, std::string_view schema,
                                                 std::string_view root_type = {});

// "pkg/msg/Type" becomes "pkg/Type"; any other name is returned unchanged.
std::string normalize_ros_type_name(std::string_view name);

}  // namespace dravon::decode::schema::ros_msg
