/*
 * Checks the text helpers: quote_debug escaping, hex formatting with width padding, and cat
 * concatenation of mixed numbers and text.
 */
#include <gtest/gtest.h>

#include "dravon/text.hpp"

using namespace dravon::text;

TEST(Quoted, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote_debug(c.in), c.out) << c.in;
}

TEST(Hex, Formats) {
  // The width for hex_prefixed counts the "0x", so width 4 leaves two digits: "0x05". A wider
  // value is not truncated, as "0x1ff" shows.
  EXPECT_EQ(hex_prefixed(0x5, 4), "0x05");
  EXPECT_EQ(hex_prefixed(0x1ff, 4), "0x1ff");
  EXPECT_EQ(hex_prefixed(0xdeadbeef, 10), "0xdeadbeef");
  EXPECT_EQ(hex_prefixed(0x1, 10), "0x00000001");
  // For hex_upper and hex_lower the width counts digits only.
  EXPECT_EQ(hex_upper(0xab, 2), "AB");
  EXPECT_EQ(hex_upper(0x1, 4), "0001");
  EXPECT_EQ(hex_upper(0xdeadbeef, 8), "DEADBEEF");
  EXPECT_EQ(hex_lower(0xA, 2), "0a");
}

TEST(Cat, NumbersAndTexts) {
  // The full uint64 range, chars, negatives and shortest double forms such as 0.1 are all rendered
  // exactly.
  EXPECT_EQ(cat("a", 1, " ", std::uint64_t{18446744073709551615ull}, ' ', -5), "a1 18446744073709551615 -5");
  EXPECT_EQ(cat(1.5, " ", 0.1), "1.5 0.1");
}
