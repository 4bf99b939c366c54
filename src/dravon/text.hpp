// Text helpers shared by every message the core writes.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace dravon::text {

// `s` between double quotes with Rust-style debug escapes: \" \\ \t \r \n \0
// and \u{hex} for other control characters. Invalid UTF-8 bytes are shown as
// U+FFFD, as a lossy decode would.
std::string quote_debug(std::string_view s);
void append_quote_debug(std::string& out, std::string_view s);

// `c` in lower case when it is an ASCII upper-case letter; otherwise `c`.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether `a` and `b` are equal once their ASCII letters are in lower case.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace detail {
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace detail

// Whether `a` and `b` are equal, for texts that are mostly short, such as
// member names: compared inline, a word at a time (two overlapping words
// cover any length from 8 to 16), rather than by a library call or byte by
// byte.
inline bool same_short_text(std::string_view a, std::string_view b) {
  using detail::load;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8)
      if (load<std::uint64_t>(x + i) != load<std::uint64_t>(y + i)) return false;
    return load<std::uint64_t>(x + n - 8) == load<std::uint64_t>(y + n - 8);
  }
  if (n >= 4)
    return load<std::uint32_t>(x) == load<std::uint32_t>(y) &&
           load<std::uint32_t>(x + n - 4) == load<std::uint32_t>(y + n - 4);
  if (n == 0) return true;
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

// 0x-prefixed lower-case hexadecimal, zero-padded to `width` characters in all
// (width 4 for {:#04x}, 10 for {:#010x}).
std::string hex_prefixed(std::uint64_t v, int width);
// Upper-case hex digits without prefix, zero-padded to `digits`.
std::string hex_upper(std::uint64_t v, int digits);
// Lower-case hex digits without prefix, zero-padded to `digits`.
std::string hex_lower(std::uint64_t v, int digits);

namespace detail {
inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
void append_one(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_double(std::string& out, double v);
inline void append_one(std::string& out, double v) { append_double(out, v); }
inline void append_one(std::string& out, bool v) { out.append(v ? "true" : "false"); }
}  // namespace detail

// Concatenates texts and numbers (decimal) into one string.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append_one(out, args), ...);
  return out;
}

template <class... Args>
void append(std::string& out, const Args&... args) {
  (detail::append_one(out, args), ...);
}

// The names of a field path joined with "." (any range of texts).
template <class Names>
void append_dotted(std::string& out, const Names& names) {
  bool first = true;
  for (const auto& name : names) {
    if (!first) out.push_back('.');
    first = false;
    detail::append_one(out, name);
  }
}
template <class Names>
std::string join_dotted(const Names& names) {
  std::string out;
  append_dotted(out, names);
  return out;
}

}  // namespace dravon::text
