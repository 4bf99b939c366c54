#include "dravon/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every White_Space code point trims and separates tokens; look-alikes that
// lack the property (zero-width space, Mongolian vowel separator, byte
// neighbours of the real ones) do not.
TEST(WhiteSpace, TrimsAndSplitsAtExactlyTheWhiteSpaceCharacters) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x08, 0x0E, 0x1F, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E,
                            0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x205E, 0x2060, 0x3001, 0xFEFF};
  for (char32_t cp : white) {
    const std::string ws = utf8(cp);
    EXPECT_EQ(dravon::text::trim_white_space(ws + "a" + ws + "b" + ws + ws), "a" + ws + "b") << static_cast<unsigned>(cp);
    std::vector<std::string_view> tokens;
    // The tokens view the input: keep it alive while they are compared.
    const std::string input = ws + "a" + ws + ws + "b" + ws;
    dravon::text::split_white_space(input, tokens);
    EXPECT_EQ(tokens, (std::vector<std::string_view>{"a", "b"})) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : other) {
    const std::string text = utf8(cp) + "a" + utf8(cp);
    EXPECT_EQ(dravon::text::trim_white_space(text), text) << static_cast<unsigned>(cp);
    std::vector<std::string_view> tokens;
    dravon::text::split_white_space(text, tokens);
    EXPECT_EQ(tokens, (std::vector<std::string_view>{text})) << static_cast<unsigned>(cp);
  }
}

}  // namespace
