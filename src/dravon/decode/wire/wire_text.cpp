#include "dravon/decode/wire/wire_text.hpp"

#include <cstring>

namespace dravon::decode::wire {

namespace {

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes available),
// or 0 with `*bad` set to the number of bytes that form the invalid subpart.
std::size_t sequence_length(const std::uint8_t* p, std::size_t n, std::size_t* bad) {
  const std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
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
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

}  // namespace

std::string_view utf8_lossy(Bytes in, std::string& scratch) {
  const std::uint8_t* p = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Fast path: find the first invalid sequence, if any.
  while (i < n) {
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
    const std::size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return std::string_view(reinterpret_cast<const char*>(p), n);

  scratch.assign(reinterpret_cast<const char*>(p), i);
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(p + i, n - i, &bad);
    if (len == 0) {
      scratch.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      scratch.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  return scratch;
}

}  // namespace dravon::decode::wire
