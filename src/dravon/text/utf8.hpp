// UTF-8 validation with a description of the first fault, and trimming and
// splitting at Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::text {

// Length (1 to 4) of the valid UTF-8 sequence at `p`, of which `n` bytes are
// available; or 0 with `*bad` set to the number of bytes (at least 1) that
// form the invalid or incomplete start. Strict: no overlong forms, no
// surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence_length(const std::uint8_t* p, std::size_t n, std::size_t* bad) {
  const std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    const std::uint8_t c = p[i];
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

// Decodes one UTF-8 scalar at `i` (< s.size()); returns the code point and
// advances `i`, or returns -1 (advancing one byte) for an invalid sequence.
inline long decode_utf8(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  std::size_t bad = 0;
  const std::size_t len = utf8_sequence_length(p, s.size() - i, &bad);
  if (len == 0) {
    ++i;
    return -1;
  }
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  long cp = p[0] & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  i += len;
  return cp;
}

// Whether `n` bytes at `p` are valid UTF-8 (ASCII runs checked eight bytes at
// a time).
bool is_valid_utf8(const std::uint8_t* p, std::size_t n);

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
