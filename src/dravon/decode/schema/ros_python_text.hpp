// How Python reads text where ROS 2's own message parser, a Python program,
// leans on it: the white space str.strip removes, the line breaks of
// str.splitlines, and the numbers int() and float() take from a str. Meant
// for valid UTF-8; an invalid byte reads as a character of no kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravon::decode::schema::ros_msg::python {

// Byte length of the character at `i` when str.isspace holds for it, or 0.
std::size_t space_at(std::string_view s, std::size_t i);

// str.lstrip(), str.rstrip() and str.strip() without arguments.
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
std::string_view strip(std::string_view s);

// Byte length of the line break str.splitlines ends a line at, starting at
// `i` ("\r\n" is one), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i);

// Characters (code points) in `s`, as len() counts them.
std::size_t length(std::string_view s);

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // meaningful when !huge
  bool huge = false;            // the magnitude needs more than 64 bits
};

// int(s), or int(s, 0) when `any_base`; absent when it raises.
std::optional<Integer> parse_int(std::string_view s, bool any_base);

// Whether float(s) returns a value.
bool is_float(std::string_view s);

}  // namespace dravon::decode::schema::ros_msg::python
