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

// The decimal digits int() and float() take follow the Unicode version of
// the CPython release: 3.11 added Tangsa's (U+16AC0 to U+16AC9), 3.12 Kawi's
// (U+11F50 to U+11F59) and Nag Mundari's (U+1E4F0 to U+1E4F9); 3.13 adds
// none. Each value stands for the releases from the one it names to the
// next value's.
enum class Digits : std::uint8_t { Python310, Python311, Python312 };

// Whether `s` holds a digit that some of those releases take and others do
// not.
bool has_release_dependent_digit(std::string_view s);

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // meaningful when !huge
  bool huge = false;            // the magnitude needs more than 64 bits
};

// int(s), or int(s, 0) when `any_base`; absent when it raises.
std::optional<Integer> parse_int(std::string_view s, bool any_base, Digits digits);

// Whether float(s) returns a value.
bool is_float(std::string_view s, Digits digits);

}  // namespace dravon::decode::schema::ros_msg::python
