/*
 * Builds the debug-quoted form of text, plus hex and floating-point renderings, for messages.
 * Quoting walks the input one UTF-8 scalar at a time through decode_utf8 and copies printable
 * scalars as their original bytes.
 */
#include "dravon/text.hpp"

#include "dravon/text/utf8.hpp"

namespace dravon::text {

void append_quote_debug(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    // decode_utf8 moves i past the scalar, or by one byte when it returns -1, so every pass
    // through the loop consumes at least one byte.
    long cp = decode_utf8(s, i);
    switch (cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      case -1: out.append("\xEF\xBF\xBD"); continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out.append("\\u{");
      out.append(hex_lower(static_cast<std::uint64_t>(cp), 1));
      out.push_back('}');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quote_debug(out, s);
  return out;
}

static std::string hex_digits(std::uint64_t v, int digits, const char* alphabet) {
  char buf[17];
  int n = 0;
  // The do-while emits at least one digit, so zero gives "0"; sixteen nibbles cover any 64-bit
  // value.
  do {
    buf[n++] = alphabet[v & 0xF];
    v >>= 4;
  } while (v != 0);
  std::string out;
  if (digits > n) out.append(static_cast<std::size_t>(digits - n), '0');
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string hex_upper(std::uint64_t v, int digits) { return hex_digits(v, digits, "0123456789ABCDEF"); }
std::string hex_lower(std::uint64_t v, int digits) { return hex_digits(v, digits, "0123456789abcdef"); }
std::string hex_prefixed(std::uint64_t v, int width) {
  // The width counts the "0x" prefix: 255 with width 4 gives 0xff, and with width 10 gives
  // 0x000000ff.
  return "0x" + hex_lower(v, width > 2 ? width - 2 : 1);
}

namespace detail {
void append_double(std::string& out, double v) {
  // Shortest representation that reads back to the same value.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

}  // namespace dravon::text
