// Little-endian byte building for record fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mcap/records.hpp"

namespace mcap_test {

// A growable byte buffer built by chained appends; every integer goes in least significant byte
// first.
struct Bytes {
  std::vector<std::uint8_t> v;

  template <class T>
  Bytes& le(T x) {
    // Widening to uint64 and shifting by 8*i picks out byte i, so u16(0x1234) appends 0x34 then
    // 0x12.
    for (std::size_t i = 0; i < sizeof(T); ++i) v.push_back(static_cast<std::uint8_t>(std::uint64_t(x) >> (8 * i)));
    return *this;
  }
  Bytes& u8(std::uint8_t x) { return le(x); }
  Bytes& u16(std::uint16_t x) { return le(x); }
  Bytes& u32(std::uint32_t x) { return le(x); }
  Bytes& u64(std::uint64_t x) { return le(x); }
  Bytes& raw(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const Bytes& b) {
    v.insert(v.end(), b.v.begin(), b.v.end());
    return *this;
  }
  // A uint32 length and then the bytes, so "ab" becomes 02 00 00 00 61 62.
  Bytes& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  // A length-delimited section: uint32 byte count, then the bytes.
  Bytes& section(const Bytes& inner) { return u32(static_cast<std::uint32_t>(inner.v.size())).raw(inner); }
  std::size_t size() const { return v.size(); }
  // Borrows v's storage, so any later append that makes the vector reallocate leaves the view
  // dangling.
  mcap::ByteView view() const { return mcap::ByteView(v.data(), v.size()); }
};

// A whole record: opcode, uint64 body length, body.
inline Bytes record(std::uint8_t op, const Bytes& body) {
  Bytes b;
  // The prefix is always 9 bytes (1 opcode and 8 length bytes), so a 100-byte body gives a
  // 109-byte record.
  b.u8(op).u64(body.size()).raw(body);
  return b;
}

// Copies the bytes into a std::string so that expectations can compare text.
inline std::string as_string(mcap::ByteView v) { return std::string(v.begin(), v.end()); }

}  // namespace mcap_test
