/*
 * Works on UTF-8 bytes and decodes one code point at a time through decode_at. Every white space
 * test goes through space_at, and the strip functions build on it. Number checks run in two
 * stages: to_ascii first folds the text to ASCII under the chosen Digits release, then parse_int
 * and is_float check Python's literal grammar on plain ASCII only. The digit table is searched by
 * binary search, so it must stay sorted by its zero code point.
 */
#include "dravon/decode/schema/ros_python_text.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::ros_msg::python {

namespace {

// Lies above every code point, so it matches no range test below: to_ascii turns it into '?' and
// line_break_at returns 0 for it.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// The code point at `i` and its byte length (an invalid byte: kNoCharacter, 1).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t next = i;
  // Advances `next` past the bytes read; a negative result marks an invalid byte.
  const long c = text::decode_utf8(s, next);
  len = next - i;
  return c < 0 ? kNoCharacter : static_cast<char32_t>(c);
}

// The first code point (a zero) of each run of ten decimal digits, as
// unicodedata.decimal() knows them (Unicode 15), with the first release that
// reads them.
struct DigitRun {
  // The run's digits are the code points zero to zero + 9.
  char32_t zero;
  // The oldest Digits value whose int() and float() read this run.
  Digits since;
};
constexpr DigitRun run(char32_t zero, Digits since = Digits::Python310) { return {zero, since}; }
// Must stay in ascending order of `zero`, because digit_run finds a run by binary search.
constexpr DigitRun kDigitRuns[] = {
    run(0x30),    run(0x660),   run(0x6F0),   run(0x7C0),   run(0x966),   run(0x9E6),   run(0xA66),
    run(0xAE6),   run(0xB66),   run(0xBE6),   run(0xC66),   run(0xCE6),   run(0xD66),   run(0xDE6),
    run(0xE50),   run(0xED0),   run(0xF20),   run(0x1040),  run(0x1090),  run(0x17E0),  run(0x1810),
    run(0x1946),  run(0x19D0),  run(0x1A80),  run(0x1A90),  run(0x1B50),  run(0x1BB0),  run(0x1C40),
    run(0x1C50),  run(0xA620),  run(0xA8D0),  run(0xA900),  run(0xA9D0),  run(0xA9F0),  run(0xAA50),
    run(0xABF0),  run(0xFF10),  run(0x104A0), run(0x10D30), run(0x11066), run(0x110F0), run(0x11136),
    run(0x111D0), run(0x112F0), run(0x11450), run(0x114D0), run(0x11650), run(0x116C0), run(0x11730),
    run(0x118E0), run(0x11950), run(0x11C50), run(0x11D50), run(0x11DA0), run(0x11F50, Digits::Python312),
    run(0x16A60), run(0x16AC0, Digits::Python311), run(0x16B50), run(0x1D7CE), run(0x1D7D8), run(0x1D7E2),
    run(0x1D7EC), run(0x1D7F6), run(0x1E140), run(0x1E2F0), run(0x1E4F0, Digits::Python312), run(0x1E950),
    run(0x1FBF0),
};

// The run `c` belongs to, or none.
const DigitRun* digit_run(char32_t c) {
  const auto* after = std::upper_bound(std::begin(kDigitRuns), std::end(kDigitRuns), c,
                                       [](char32_t v, const DigitRun& r) { return v < r.zero; });
  // upper_bound gives the first run starting after `c`, so only the run before it can hold `c`,
  // and only when `c` is within nine of its zero. For example, U+0669 lies 9 past the run at
  // U+0660 and reads as digit 9, while U+0670 lies 16 past it and has no run.
  if (after == std::begin(kDigitRuns) || c - (after - 1)->zero > 9) return nullptr;
  return after - 1;
}

// The decimal value of `c` under `digits`, or -1.
int decimal_value(char32_t c, Digits digits) {
  const DigitRun* r = digit_run(c);
  // Relies on Digits being declared in release order: a run marked Python311 is rejected under
  // Python310 and read under Python311 or Python312.
  return r && r->since <= digits ? static_cast<int>(c - r->zero) : -1;
}

// The text int() and float() read: ASCII kept, other white space a blank,
// other decimal digits their ASCII digit, anything else '?' (which no
// number holds).
std::string to_ascii(std::string_view s, Digits digits) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Non-ASCII white space becomes one blank so that trim_ascii can strip it; a character with an
    // ASCII lead byte is left to the branch below, which keeps it as it is.
    if (const std::size_t space = space_at(s, i); space != 0 && static_cast<unsigned char>(s[i]) >= 0x7F) {
      out.push_back(' ');
      i += space;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    i += len;
    // ASCII, control characters included, passes through unchanged; sign and digit checks happen
    // later on the ASCII copy.
    if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (const int d = decimal_value(c, digits); d >= 0) {
      out.push_back(static_cast<char>('0' + d));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Works on to_ascii's output, where non-ASCII white space is already a ' '.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Letters of either case count as 10 to 35, and any digit not below `base` gives -1, so '8' fails
// in base 8 and 'g' fails in base 16.
int digit_in_base(char c, unsigned base) {
  int d = -1;
  if (ascii_digit(c)) d = c - '0';
  if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

}  // namespace

// `i` must be a position inside `s`, because s[i] is read when white_space_at finds nothing.
std::size_t space_at(std::string_view s, std::size_t i) {
  // str.isspace holds for Unicode's White_Space and for the separators
  // U+001C to U+001F.
  if (const std::size_t len = text::white_space_at(s, i); len != 0) return len;
  const auto b = static_cast<unsigned char>(s[i]);
  return b >= 0x1C && b <= 0x1F ? 1 : 0;
}

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = space_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  for (;;) {
    std::size_t cut = 0;
    // Tries the last one, two and three bytes; `cut` ends as the longest tail that space_at reads
    // as one white space character of exactly that length, so a multi-byte space is removed whole.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (space_at(s, s.size() - len) == len) cut = len;
    }
    // Repeats until no tail is white space, so a run of mixed one-byte and multi-byte spaces goes
    // entirely.
    if (cut == 0) return s;
    s.remove_suffix(cut);
  }
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::size_t line_break_at(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  const char32_t c = decode_at(s, i, len);
  // A carriage return followed by a line feed is one break of two bytes; a carriage return alone
  // is one byte.
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  // LF, VT, FF, U+001C to U+001E, NEL and the Unicode line and paragraph separators; U+001F counts
  // as white space in space_at but is no break here.
  const bool brk = (c >= 0x0A && c <= 0x0C) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
  return brk ? len : 0;
}

bool has_release_dependent_digit(std::string_view s) {
  // Each such digit takes four bytes, the first 0xF0.
  for (std::size_t i = s.find('\xF0'); i != std::string_view::npos; i = s.find('\xF0', i + 1)) {
    std::size_t len = 0;
    const DigitRun* r = digit_run(decode_at(s, i, len));
    // Only runs with a `since` later than Python310 differ between releases.
    if (r && r->since != Digits::Python310) return true;
  }
  return false;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  // An invalid byte counts as one character, since decode_at steps over it by one byte.
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 0;
    decode_at(s, i, len);
    i += len;
  }
  return n;
}

std::optional<Integer> parse_int(std::string_view text, bool any_base, Digits digits) {
  // Every check below runs on the ASCII form, where a non-ASCII decimal digit is already its ASCII
  // digit and any other non-ASCII character is '?', which no base accepts.
  const std::string ascii = to_ascii(text, digits);
  std::string_view s = trim_ascii(ascii);
  Integer out;
  // One sign may come before the prefix and digits; white space after the sign is not skipped, so
  // '- 5' fails.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool zero_only = false;  // a base-0 decimal that starts with '0' must be 0
  // With any_base, a leading 0 picks the base from the next letter: '0x1f' is 31, '0o17' is 15 and
  // '0b101' is 5. With no such letter the base stays 10.
  if (any_base && !s.empty() && s.front() == '0') {
    const char kind = s.size() > 1 ? text::ascii_lower(s[1]) : '\0';
    base = kind == 'x' ? 16 : kind == 'o' ? 8 : kind == 'b' ? 2 : 10;
    if (base == 10) {
      zero_only = true;
    } else {
      s.remove_prefix(2);
      // One '_' may follow the prefix, as in '0x_ff'. Since the prefix is dropped, '0x' alone has
      // no digits left and fails below.
      if (!s.empty() && s.front() == '_') s.remove_prefix(1);
    }
  }
  bool any_digit = false;
  bool after_underscore = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore must follow a digit, not another underscore; the check after the loop
      // rejects a trailing one.
      if (!any_digit || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    const int d = digit_in_base(s[i], base);
    if (d < 0) return std::nullopt;
    any_digit = true;
    after_underscore = false;
    const auto digit = static_cast<std::uint64_t>(d);
    // Tests for overflow before multiplying, because magnitude * base + digit fits in 64 bits only
    // while magnitude <= (UINT64_MAX - digit) / base. In base 10, 1844674407370955161 takes a
    // final 5 and gives UINT64_MAX, but a final 6 sets huge. Once huge is set, later digits are
    // still validated but no longer added.
    if (out.huge || out.magnitude > (UINT64_MAX - digit) / base) {
      out.huge = true;
    } else {
      out.magnitude = out.magnitude * base + digit;
    }
  }
  if (!any_digit || after_underscore) return std::nullopt;
  // So with any_base, '0', '00' and '0_0' give zero while '010' fails; without any_base, '010' is
  // ten.
  if (zero_only && (out.huge || out.magnitude != 0)) return std::nullopt;
  return out;
}

bool is_float(std::string_view text, Digits digits) {
  const std::string ascii = to_ascii(text, digits);
  const std::string_view trimmed = trim_ascii(ascii);
  // An '_' stands between two digits and is then dropped.
  std::string s;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] != '_') {
      s.push_back(trimmed[i]);
      continue;
    }
    // An '_' needs an ASCII digit on each side, so '1_0.5' passes and '1_.5', '_1' and '1__0'
    // fail.
    if (i == 0 || i + 1 == trimmed.size() || !ascii_digit(trimmed[i - 1]) || !ascii_digit(trimmed[i + 1]))
      return false;
  }
  std::string_view v = s;
  // After the optional sign comes either inf, infinity or nan in any case, or a decimal literal.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  if (text::equals_ignoring_ascii_case(v, "inf") || text::equals_ignoring_ascii_case(v, "infinity") || text::equals_ignoring_ascii_case(v, "nan")) return true;
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t from = i;
    while (i < v.size() && ascii_digit(v[i])) ++i;
    return i - from;
  };
  // At least one digit must appear on one side of the point: '1.', '.5' and '1.5' pass, while '.'
  // fails.
  std::size_t mantissa = run();
  if (i < v.size() && v[i] == '.') {
    ++i;
    mantissa += run();
  }
  if (mantissa == 0) return false;
  // An exponent needs at least one digit after its optional sign, so '1e' and '1e+' fail.
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  // Anything left over, such as a second point or a letter, makes the whole text fail.
  return i == v.size();
}

}  // namespace dravon::decode::schema::ros_msg::python
