/*
 * Copies an array's bytes onto the end of a buffer, reversing the byte order of each element
 * unless told not to.
 */
#include "dravon/decode/numeric_array.hpp"

#include <cassert>

namespace dravon::decode {

void append_swapped(ByteBuffer& out, Bytes bytes, std::size_t width, bool plain) {
  // A one-byte element reversed is itself, so it takes the same bulk copy.
  if (plain || width == 1) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  assert(width != 0);
  if (width == 0) return;
  // Integer division drops a trailing partial element. For example, 10 bytes at width 4 give 2
  // elements, and 8 bytes are appended.
  const std::size_t elems = bytes.size() / width;
  const std::size_t start = out.size();
  // The buffer is grown once, so that dst can be written through directly.
  out.resize(start + elems * width);
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  switch (width) {
    case 2:
      for (std::size_t i = 0; i < elems; ++i, src += 2, dst += 2) {
        dst[0] = src[1];
        dst[1] = src[0];
      }
      return;
    case 4:
      for (std::size_t i = 0; i < elems; ++i, src += 4, dst += 4) {
        std::uint32_t v;
        __builtin_memcpy(&v, src, 4);
        v = __builtin_bswap32(v);
        __builtin_memcpy(dst, &v, 4);
      }
      return;
    case 8:
      for (std::size_t i = 0; i < elems; ++i, src += 8, dst += 8) {
        std::uint64_t v;
        __builtin_memcpy(&v, src, 8);
        v = __builtin_bswap64(v);
        __builtin_memcpy(dst, &v, 8);
      }
      return;
    default:
      // Other widths reverse each element byte by byte: with width 3, the bytes a b c become c b
      // a.
      for (std::size_t i = 0; i < elems; ++i, src += width, dst += width)
        for (std::size_t b = 0; b < width; ++b) dst[b] = src[width - 1 - b];
      return;
  }
}

}  // namespace dravon::decode
