// UTF-8 validation with a description of the first fault, and trimming and
// splitting at Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::text {

// Absent when `s` is valid UTF-8; otherwise the description of its first
// fault: "invalid utf-8 sequence of {} bytes from index {}" (the length, 1 to
// 3, of the invalid sequence and where it starts) or "incomplete utf-8 byte
// sequence from index {}" when the bytes end inside a sequence.
std::optional<std::string> utf8_error(std::string_view s);

// Byte length (1 to 3) of the White_Space character starting at `i`, or 0.
// Meant for valid UTF-8: every White_Space character starts with a lead
// byte, so a byte-wise scan never matches inside another character.
std::size_t white_space_at(std::string_view s, std::size_t i);

// `s` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Appends the White_Space-separated tokens of `s` (empty ones dropped).
void split_white_space(std::string_view s, std::vector<std::string_view>& out);

}  // namespace dravon::text
