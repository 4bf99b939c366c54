/*
 * Makes payload bytes into UTF-8 text. A first scan finds the first invalid sequence; if there is
 * none, the input is returned as a view. Otherwise the valid prefix is copied into scratch and the
 * rest is rebuilt, with a replacement character for each bad stretch.
 */
#include "dravon/decode/wire/wire_text.hpp"

#include <cstring>

#include "dravon/text/utf8.hpp"

namespace dravon::decode::wire {

std::string_view utf8_lossy(Bytes in, std::string& scratch) {
  const std::uint8_t* p = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Fast path: find the first invalid sequence, if any.
  while (i < n) {
    // Eight bytes are tested at once; when no high bit is set, all eight are ASCII.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Short texts and tails: ASCII bytes need no sequence check.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = text::utf8_sequence_length(p + i, n - i, &bad);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return std::string_view(reinterpret_cast<const char*>(p), n);

  scratch.assign(reinterpret_cast<const char*>(p), i);
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = text::utf8_sequence_length(p + i, n - i, &bad);
    if (len == 0) {
      scratch.append("\xEF\xBF\xBD");
      // `bad` is the length of the invalid stretch that one U+FFFD replaces.
      i += bad;
    } else {
      scratch.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  return scratch;
}

}  // namespace dravon::decode::wire
