/*
 * Scans UTF-8 with utf8_sequence_length, both to describe the first fault and to validate quickly.
 * Unicode White_Space characters are recognised by their byte patterns. trim_white_space and
 * split_white_space are built on white_space_at, which can be asked about any byte position.
 */
#include "dravon/text/utf8.hpp"

#include <cstring>

#include "dravon/text.hpp"

namespace dravon::text {


std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(p + i, n - i, &bad);
    if (len == 0) {
      // A proper lead byte whose sequence runs past the end is incomplete,
      // not invalid.
      const bool lead = p[i] >= 0xC2 && p[i] <= 0xF4;
      // bad counts the bytes that matched before the scan stopped, so reaching the input's end
      // means the sequence was cut short rather than broken. For example, E2 82 at the end of a
      // two-byte input gives bad 2 and i + 2 >= n, so the result is "incomplete".
      if (lead && i + bad >= n) return cat("incomplete utf-8 byte sequence from index ", i);
      return cat("invalid utf-8 sequence of ", bad, " bytes from index ", i);
    }
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A word with no high bit set is eight ASCII bytes and is skipped whole. The first word
      // holding a non-ASCII byte falls back to checking one sequence at a time.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Every multi-byte White_Space character starts with C2, E1, E2 or E3. Other lead bytes in that
  // range fall to the default case.
  if (b0 < 0xC2 || b0 > 0xE3) return 0;
  const std::size_t left = s.size() - i;
  if (left < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (left < 3) return 0;
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  switch (b0) {
    case 0xE1: return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    case 0xE2:
      if (b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    default: return 0;
  }
}

namespace {

// Byte length of a White_Space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  const std::size_t n = s.size();
  // Tries the last one, two and three bytes in turn as the start of a White_Space character. It
  // takes the first one whose matched length ends exactly at the end of the text.
  for (std::size_t len = 1; len <= 3 && len <= n; ++len) {
    if (white_space_at(s, n - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t w = white_space_at(s, start);
    if (w == 0) break;
    start += w;
  }
  s.remove_prefix(start);
  while (!s.empty()) {
    const std::size_t w = white_space_before_end(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

void split_white_space(std::string_view s, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  std::size_t token_start = 0;
  bool in_token = false;
  while (i < s.size()) {
    const std::size_t w = white_space_at(s, i);
    if (w != 0) {
      if (in_token) out.push_back(s.substr(token_start, i - token_start));
      in_token = false;
      i += w;
    } else {
      if (!in_token) token_start = i;
      in_token = true;
      // A byte that is not white space advances by one. Because white_space_at only matches at
      // lead bytes, continuation bytes stay inside the current token.
      ++i;
    }
  }
  if (in_token) out.push_back(s.substr(token_start));
}

}  // namespace dravon::text
