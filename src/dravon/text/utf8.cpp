#include "dravon/text/utf8.hpp"

#include "dravon/text.hpp"

namespace dravon::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte announces; 0 for a byte that cannot
// start one.
int sequence_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether the second byte of a sequence led by `first` is allowed (rules out
// overlong forms, surrogates and code points above U+10FFFF).
bool second_byte_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const int width = sequence_width(b);
    auto invalid = [&](int len) {
      return cat("invalid utf-8 sequence of ", len, " bytes from index ", i);
    };
    if (width == 0) return invalid(1);
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return cat("incomplete utf-8 byte sequence from index ", i);
      const bool ok = k == 1 ? second_byte_ok(b, p[i + 1]) : is_continuation(p[i + k]);
      if (!ok) return invalid(k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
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
      ++i;
    }
  }
  if (in_token) out.push_back(s.substr(token_start));
}

}  // namespace dravon::text
