#include "dravon/decode/schema/ros_declaration.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/ros_meta.hpp"
#include "dravon/decode/schema/ros_python_text.hpp"
#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::ros_msg {

namespace {

constexpr std::size_t kFail = std::string_view::npos;

// Where the first White_Space character of `s` starts; s.size() when none.
std::size_t first_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (text::white_space_at(s, i) != 0) return i;
  }
  return s.size();
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A letter of one case, then letters of that case, digits and single '_'
// between them: a ROS 2 constant name (upper case), or field or package
// name (lower case).
bool is_snake_name(std::string_view name, bool (*letter)(char)) {
  if (name.empty() || !letter(name.front()) || name.back() == '_') return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!letter(c) && !is_digit(c) && c != '_') return false;
    if (c == '_' && name[i - 1] == '_') return false;
  }
  return true;
}

bool is_constant_name(std::string_view name) { return is_snake_name(name, is_upper); }
bool is_lower_name(std::string_view name) { return is_snake_name(name, is_lower); }

// A ROS 1 field name: a letter, then letters, digits and '_' (characters
// beyond ASCII may follow the first letter too, as ROS 1's tools take word
// characters of any script there).
bool is_ros1_field_name(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_word_char(c) && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return true;
}

// A ROS 2 message name: an upper-case letter, then letters and digits, once
// a "Sample_" prefix and the suffixes of service and action parts are off.
bool is_message_name(std::string_view name) {
  if (name.starts_with("Sample_")) name.remove_prefix(7);
  for (std::string_view suffix : {"_Request", "_Response", "_Goal", "_Result", "_Feedback"}) {
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }
  if (name.empty() || !is_upper(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

// ---- ROS 1 ---------------------------------------------------------------------------------------

// The array shape of a ROS 1 type token: the text from its first '[' to the
// first ']' (or the end) is a fixed size when it is a decimal number, and
// anything else makes a sequence.
void read_ros1_type(RosDeclaration& d) {
  std::string_view base = d.type;
  if (const std::size_t open = d.type.find('['); open != std::string_view::npos) {
    const std::size_t close = d.type.find(']');
    // A "]" before the "[" leaves no inner text to read: a sequence.
    std::optional<std::uint64_t> size;
    if (close == std::string_view::npos || close > open) {
      const std::size_t inner_end = close == std::string_view::npos ? d.type.size() : close;
      size = ros_meta::parse_unsigned_decimal(d.type.substr(open + 1, inner_end - open - 1));
    }
    d.array = size ? RosDeclaration::Array::Fixed : RosDeclaration::Array::Sequence;
    d.count = size.value_or(0);
    base = d.type.substr(0, open);
  }
  const std::size_t bound = base.find("<=");
  if (bound == 6 && base.starts_with("string")) base = base.substr(0, 6);
  if (bound == 7 && base.starts_with("wstring")) base = base.substr(0, 7);
  d.base = base;
}

// Trims go by str.strip's blanks, as ROS 1's own parser (a Python program)
// strips the line and each token of it: those take the separators U+001C to
// U+001F besides Unicode's White_Space, which alone parts the tokens.
RosDeclaration read_ros1_line(std::string_view line) {
  const std::string_view decl = python::strip(line.substr(0, line.find('#')));
  const std::size_t type_end = first_white_space(decl);
  if (type_end == decl.size()) return {};
  RosDeclaration d;
  // Not empty, nor is `rest`: `decl` starts and ends with no blank.
  d.type = python::rstrip(decl.substr(0, type_end));
  const std::string_view rest = python::strip(decl.substr(type_end));
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
    d.name = python::strip(rest.substr(0, eq));
    if (d.name.empty()) return {};
    d.kind = RosDeclaration::Kind::Constant;
    d.value = python::strip(rest.substr(eq + 1));
    return d;
  }
  const std::size_t name_end = first_white_space(rest);
  d.name = python::rstrip(rest.substr(0, name_end));
  d.value = python::strip(rest.substr(name_end));
  if (!is_ros1_field_name(d.name)) {
    d.kind = RosDeclaration::Kind::Unreadable;
    d.why = "its field name is not a letter followed by letters, digits and '_'";
    return d;
  }
  d.kind = RosDeclaration::Kind::Field;
  read_ros1_type(d);
  return d;
}

// ---- ROS 2 as rosidl reads it ---------------------------------------------------------------------

// The primitive words rosbags knows; ROS 2's parser knows these and a few more.
constexpr std::string_view kRosbagsWords[] = {
    "bool",  "byte",  "char",   "float32", "float64", "uint8", "uint16",
    "uint32", "uint64", "int8", "int16",   "int32",   "int64", "string",
};

enum class Verdict : std::uint8_t { Nothing, Read, Refused };

// The primitive words of ROS 2's parser; "time" and "duration" take no value.
bool is_primitive_word(std::string_view w) {
  if (w == "wstring" || w == "duration" || w == "time") return true;
  return std::find(std::begin(kRosbagsWords), std::end(kRosbagsWords), w) != std::end(kRosbagsWords);
}

// A positive number as int() reads it; absent when it is not one.
std::optional<python::Integer> positive_int(std::string_view s, python::Digits digits) {
  auto n = python::parse_int(s, false, digits);
  if (!n || n->negative || (!n->huge && n->magnitude == 0)) return std::nullopt;
  return n;
}

// A type as rosidl's Type() reads it.
struct RosidlType {
  std::string_view base;     // a primitive word, or a message name
  bool primitive = false;
  bool array = false;
  bool upper_bound = false;  // "[<=N]"
  std::optional<python::Integer> size;          // of the array
  std::optional<python::Integer> string_bound;  // of "string<=N" / "wstring<=N"
};

std::optional<RosidlType> read_rosidl_type(std::string_view type, python::Digits digits) {
  RosidlType t;
  if (type.empty()) return std::nullopt;
  if (type.back() == ']') {
    const std::size_t open = type.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view size = type.substr(open + 1, type.size() - open - 2);
    t.array = true;
    if (!size.empty()) {
      t.upper_bound = size.starts_with("<=");
      if (t.upper_bound) size.remove_prefix(2);
      t.size = positive_int(size, digits);
      if (!t.size) return std::nullopt;
    }
    type = type.substr(0, open);
  }
  if (is_primitive_word(type)) {
    t.base = type;
    t.primitive = true;
  } else if (type.starts_with("string<=") || type.starts_with("wstring<=")) {
    const std::size_t bound = type.find("<=");
    t.base = type.substr(0, bound);
    t.primitive = true;
    t.string_bound = positive_int(type.substr(bound + 2), digits);
    if (!t.string_bound) return std::nullopt;
  } else {
    // "pkg/Type", or "Type" of the message's own package.
    const std::size_t slash = type.find('/');
    std::string_view name = type;
    if (slash != std::string_view::npos) {
      if (type.find('/', slash + 1) != std::string_view::npos || !is_lower_name(type.substr(0, slash)))
        return std::nullopt;
      name = type.substr(slash + 1);
    }
    if (!is_message_name(name)) return std::nullopt;
    t.base = type;
  }
  return t;
}

bool in_range(const python::Integer& n, std::uint64_t most_negative, std::uint64_t most_positive) {
  if (n.huge) return false;
  return n.negative ? n.magnitude <= most_negative : n.magnitude <= most_positive;
}

// Whether rosidl takes `value` for a value of the primitive word `word`.
bool is_primitive_value(std::string_view word, const std::optional<python::Integer>& string_bound,
                        std::string_view value, python::Digits digits) {
  if (word == "bool") {
    for (std::string_view w : {"true", "1", "false", "0"}) {
      if (text::equals_ignoring_ascii_case(value, w)) return true;
    }
    return false;
  }
  if (word == "float32" || word == "float64") return python::is_float(value, digits);
  if (word == "string" || word == "wstring") {
    std::string unquoted(value);
    for (char quote : {'"', '\''}) {
      if (value.empty() || value.front() != quote || value.back() != quote) continue;
      const std::string_view inner = value.size() < 2 ? std::string_view() : value.substr(1, value.size() - 2);
      unquoted.clear();
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == quote && (i == 0 || inner[i - 1] != '\\')) return false;  // an inner quote not escaped
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == quote) continue;
        unquoted.push_back(inner[i]);
      }
      break;
    }
    if (!string_bound || string_bound->huge) return true;
    return python::length(unquoted) <= string_bound->magnitude;
  }
  struct Range {
    std::string_view word;
    std::uint64_t most_negative;
    std::uint64_t most_positive;
  };
  static constexpr Range kRanges[] = {
      {"byte", 0, 255},
      {"char", 0, 255},
      {"int8", 1ull << 7, (1ull << 7) - 1},
      {"uint8", 0, 255},
      {"int16", 1ull << 15, (1ull << 15) - 1},
      {"uint16", 0, 65535},
      {"int32", 1ull << 31, (1ull << 31) - 1},
      {"uint32", 0, 0xFFFFFFFFull},
      {"int64", 1ull << 63, (1ull << 63) - 1},
      {"uint64", 0, UINT64_MAX},
  };
  for (const Range& r : kRanges) {
    if (r.word != word) continue;
    auto n = python::parse_int(value, false, digits);
    if (!n) n = python::parse_int(value, true, digits);
    return n && in_range(*n, r.most_negative, r.most_positive);
  }
  return false;  // "time" and "duration" take no value
}

// ---- string array values, as rosidl splits them -----------------------------------------------------

using Chars = std::u32string;

// The text is valid UTF-8 (its schema is checked first); an invalid byte
// would read as U+FFFD.
Chars to_chars(std::string_view s) {
  Chars out;
  for (std::size_t i = 0; i < s.size();) {
    const long c = text::decode_utf8(s, i);
    // The parser turns tabs into blanks first.
    out.push_back(c < 0 ? U'\uFFFD' : c == '\t' ? U' ' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(const Chars& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

using CharsView = std::u32string_view;

// s[from:to] with Python's clamping.
CharsView slice(CharsView s, std::size_t from, std::size_t to = CharsView::npos) {
  from = std::min(from, s.size());
  to = std::min(to, s.size());
  return to <= from ? CharsView() : s.substr(from, to - from);
}

CharsView lstrip_blanks(CharsView s) { return s.substr(std::min(s.find_first_not_of(U' '), s.size())); }

// Where the parser takes the quoted element at the start of `s` to end: an
// index its caller slices with, or -1. It is followed as the parser has it,
// its slips included, since those decide which texts it refuses. `work`
// grows by the characters looked at.
long long matching_end_quote(CharsView s, char32_t quote, std::size_t& work) {
  long long final_index = 0;
  while (!s.empty()) {
    const std::size_t at = s.size() > 1 ? s.find(quote, 1) : CharsView::npos;
    work += at == CharsView::npos ? s.size() : at + 1;
    if (at == CharsView::npos) return -1;
    const std::size_t ending = at - 1;
    if (!(s[ending] == U'\\' && s[ending + 1] == quote)) return final_index + static_cast<long long>(ending);
    s = slice(s, ending + 2);
    final_index = static_cast<long long>(ending) + 2;
  }
  return -1;
}

// The elements of a string array's value between its brackets; absent when
// the parser raises. The parser's quote search may look at the same text
// once per element; a value that would have it look at more than a few
// times its length is taken as refused, which only hostile texts reach.
std::optional<std::vector<std::string>> string_array_elements(std::string_view inner) {
  const Chars chars = to_chars(inner);
  const std::size_t most_work = 16 * chars.size() + 64;
  std::size_t work = 0;
  CharsView s = chars;
  std::vector<std::string> out;
  while (!s.empty()) {
    s = lstrip_blanks(s);
    if (s.empty() || s.front() == U',') return std::nullopt;
    bool quoted = false;
    for (char32_t quote : {U'"', U'\''}) {
      if (s.empty() || s.front() != quote) continue;
      quoted = true;
      const long long end = matching_end_quote(s, quote, work);
      if (end < 0 || work > most_work) return std::nullopt;
      const CharsView element = slice(s, 1, static_cast<std::size_t>(end) + 1);
      Chars unescaped;
      for (std::size_t i = 0; i < element.size(); ++i) {
        if (element[i] == U'\\' && i + 1 < element.size() && element[i + 1] == quote) continue;
        unescaped.push_back(element[i]);
      }
      out.push_back(to_utf8(unescaped));
      s = slice(s, static_cast<std::size_t>(end) + 2);
    }
    if (!quoted) {
      const std::size_t comma = s.find(U',');
      out.push_back(to_utf8(Chars(slice(s, 0, comma))));
      s = comma == CharsView::npos ? CharsView() : slice(s, comma);
    }
    s = lstrip_blanks(s);
    if (!s.empty() && s.front() == U',') s.remove_prefix(1);
  }
  return out;
}

// Whether rosidl takes `value` for a default value of type `t`.
bool is_default_value(const RosidlType& t, std::string_view value, python::Digits digits) {
  if (!t.primitive) return false;
  if (!t.array) return is_primitive_value(t.base, t.string_bound, value, digits);
  if (!value.starts_with('[') || !value.ends_with(']')) return false;
  const std::string_view inner = value.size() < 2 ? std::string_view() : value.substr(1, value.size() - 2);
  std::vector<std::string> elements;
  if (t.base == "string" || t.base == "wstring") {
    auto split = string_array_elements(inner);
    if (!split) return false;
    elements = std::move(*split);
  } else if (!inner.empty()) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = inner.find(',', from);
      elements.emplace_back(inner.substr(from, comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  if (t.size) {
    const bool fits = t.upper_bound ? t.size->huge || elements.size() <= t.size->magnitude
                                    : !t.size->huge && elements.size() == t.size->magnitude;
    if (!fits) return false;
  }
  for (const std::string& e : elements) {
    if (!is_primitive_value(t.base, t.string_bound, python::strip(e), digits)) return false;
  }
  return true;
}

Verdict read_rosidl_line(std::string_view line, python::Digits digits, RosDeclaration& d) {
  std::string_view s = python::rstrip(line);
  if (s.empty()) return Verdict::Nothing;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    const std::string_view before = s.substr(0, hash);
    if (!before.empty() && python::strip(before).empty()) return Verdict::Nothing;  // an indented comment
    s = python::rstrip(before);
    if (s.empty()) return Verdict::Nothing;
  }
  const std::size_t blank = s.find_first_of(" \t");
  const std::string_view type = s.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : python::lstrip(s.substr(blank + 1));
  if (rest.empty()) return Verdict::Refused;
  d.type = type;
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
    d.name = python::rstrip(rest.substr(0, eq));
    d.value = python::lstrip(rest.substr(eq + 1));
    if (!is_primitive_word(type) || !is_constant_name(d.name) ||
        !is_primitive_value(type, std::nullopt, d.value, digits))
      return Verdict::Refused;
    d.kind = RosDeclaration::Kind::Constant;
    return Verdict::Read;
  }
  const std::size_t name_end = rest.find_first_of(" \t");
  d.name = rest.substr(0, name_end);
  d.value = name_end == std::string_view::npos ? std::string_view() : python::lstrip(rest.substr(name_end + 1));
  const std::optional<RosidlType> t = read_rosidl_type(type, digits);
  if (!t || !is_lower_name(d.name) || (!d.value.empty() && !is_default_value(*t, d.value, digits)))
    return Verdict::Refused;
  d.kind = RosDeclaration::Kind::Field;
  d.base = t->base;
  if (t->array) {
    const bool fixed = t->size && !t->upper_bound;
    // No payload holds more elements than 64 bits count.
    if (fixed && t->size->huge) return Verdict::Refused;
    d.array = fixed ? RosDeclaration::Array::Fixed : RosDeclaration::Array::Sequence;
    d.count = fixed ? t->size->magnitude : 0;
  }
  return Verdict::Read;
}

// ---- ROS 2 as rosbags reads it ---------------------------------------------------------------------

// Each reader takes the position to read at and gives the position after
// what it read, or kFail.

std::size_t blanks(std::string_view s, std::size_t p) {
  while (p < s.size() && is_blank(s[p])) ++p;
  return p;
}

std::size_t some_blanks(std::string_view s, std::size_t p) {
  const std::size_t q = blanks(s, p);
  return q == p ? kFail : q;
}

std::size_t digits(std::string_view s, std::size_t p, bool (*digit)(char) = is_digit) {
  std::size_t q = p;
  while (q < s.size() && digit(s[q])) ++q;
  return q == p ? kFail : q;
}

std::size_t sign(std::string_view s, std::size_t p) {
  return p < s.size() && (s[p] == '+' || s[p] == '-') ? p + 1 : p;
}

std::size_t decimal(std::string_view s, std::size_t p) { return digits(s, sign(s, p)); }

std::size_t literal(std::string_view s, std::size_t p, std::string_view word) {
  return p != kFail && s.substr(p).starts_with(word) ? p + word.size() : kFail;
}

// The longest name at `p` of a first character, then runs of name
// characters each after an optional single '_' (a package part when `upper`
// is false, a type name when it is true; a constant name, upper case only,
// when `constant`).
std::size_t name_run(std::string_view s, std::size_t p, bool upper, bool constant = false) {
  auto first = [&](char c) { return constant ? is_upper(c) : is_lower(c) || (upper && is_upper(c)); };
  auto part = [&](char c) { return is_digit(c) || (constant ? is_upper(c) : is_lower(c) || (upper && is_upper(c))); };
  if (p >= s.size() || !first(s[p])) return kFail;
  std::size_t end = p + 1;
  while (end < s.size()) {
    const std::size_t run = s[end] == '_' ? end + 1 : end;
    if (run == s.size() || !part(s[run])) break;
    end = run + 1;
  }
  return end;
}

// A primitive word that no name character follows.
std::size_t base_word(std::string_view s, std::size_t p) {
  for (std::string_view w : kRosbagsWords) {
    const std::size_t end = literal(s, p, w);
    if (end != kFail && (end == s.size() || !is_word_char(s[end]))) return end;
  }
  return kFail;
}

std::size_t exponent(std::string_view s, std::size_t p) {
  if (p >= s.size() || (s[p] != 'e' && s[p] != 'E')) return kFail;
  return digits(s, sign(s, p + 1));
}

std::size_t float_literal(std::string_view s, std::size_t p) {
  if (std::size_t q = digits(s, sign(s, p)); q != kFail && q < s.size() && s[q] == '.') {
    q = q + 1;
    if (const std::size_t f = digits(s, q); f != kFail) q = f;
    const std::size_t e = exponent(s, q);
    return e == kFail ? q : e;
  }
  if (p < s.size() && s[p] == '.') {
    if (const std::size_t q = digits(s, p + 1); q != kFail) {
      const std::size_t e = exponent(s, q);
      return e == kFail ? q : e;
    }
  }
  const std::size_t q = digits(s, sign(s, p));
  return q == kFail ? kFail : exponent(s, q);
}

std::size_t integer_literal(std::string_view s, std::size_t p) {
  const std::size_t a = sign(s, p);
  if (a < s.size() && a + 1 < s.size() && s[a] == '0') {
    auto hex = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto binary = [](char c) { return c == '0' || c == '1'; };
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    if (s[a + 1] == 'x' || s[a + 1] == 'X') {
      if (const std::size_t q = digits(s, a + 2, hex); q != kFail) return q;
    }
    if (s[a + 1] == 'b') {
      if (const std::size_t q = digits(s, a + 2, binary); q != kFail) return q;
    }
    if (const std::size_t q = digits(s, a + 1, octal); q != kFail) return q;
  }
  return decimal(s, p);
}

std::size_t scalar_value(std::string_view s, std::size_t p) {
  if (const std::size_t q = float_literal(s, p); q != kFail) return q;
  if (const std::size_t q = integer_literal(s, p); q != kFail) return q;
  for (std::string_view word : {"true", "false"}) {
    if (p <= s.size() && text::equals_ignoring_ascii_case(s.substr(p, word.size()), word)) return p + word.size();
  }
  if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
    for (std::size_t i = p + 1; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
      } else if (s[i] == '\\') {
        break;
      } else if (s[i] == s[p]) {
        return i + 1;
      }
    }
  }
  // Any other text that starts with neither a blank nor '#' runs to the end
  // of the line.
  const std::size_t q = blanks(s, p);
  return q < s.size() && s[q] != '#' ? s.size() : kFail;
}

// A value: an array of scalars, or a scalar. `array` tells which.
std::size_t value(std::string_view s, std::size_t p, bool& array) {
  array = false;
  if (std::size_t q = literal(s, p, "["); q != kFail) {
    q = scalar_value(s, blanks(s, q));
    while (q != kFail) {
      const std::size_t comma = literal(s, blanks(s, q), ",");
      const std::size_t next = comma == kFail ? kFail : scalar_value(s, blanks(s, comma));
      if (next == kFail) break;
      q = next;
    }
    if (q != kFail && (q = literal(s, blanks(s, q), "]")) != kFail) {
      array = true;
      return q;
    }
  }
  return scalar_value(s, p);
}

// Blanks and an optional comment to the end of the line.
bool line_end(std::string_view s, std::size_t p) {
  if (p == kFail) return false;
  p = blanks(s, p);
  return p == s.size() || s[p] == '#';
}

Verdict read_rosbags_constant(std::string_view s, std::size_t p, RosDeclaration& d) {
  const std::size_t type_start = blanks(s, p);
  const std::size_t type_end = base_word(s, type_start);
  if (type_end == kFail) return Verdict::Nothing;
  const std::size_t name_start = some_blanks(s, type_end);
  const std::size_t name_end = name_start == kFail ? kFail : name_run(s, name_start, true, true);
  std::size_t q = literal(s, name_end == kFail ? kFail : blanks(s, name_end), "=");
  if (q == kFail) return Verdict::Nothing;
  q = blanks(s, q);
  bool array = false;
  const std::size_t value_end = value(s, q, array);
  if (!line_end(s, value_end)) return Verdict::Nothing;
  // rosbags stops on an array value with an assertion.
  if (array) return Verdict::Refused;
  d.kind = RosDeclaration::Kind::Constant;
  d.type = s.substr(type_start, type_end - type_start);
  d.name = s.substr(name_start, name_end - name_start);
  d.value = python::strip(s.substr(q, value_end - q));
  return Verdict::Read;
}

Verdict read_rosbags_field(std::string_view s, std::size_t p, RosDeclaration& d) {
  const std::size_t type_start = blanks(s, p);
  std::size_t q = kFail;
  std::string_view base;
  if (q = decimal(s, literal(s, type_start, "string<=")); q != kFail) {
    base = "string";
  } else if (q = base_word(s, type_start); q != kFail) {
    base = s.substr(type_start, q - type_start);
  } else {
    q = type_start;
    for (;;) {
      const std::size_t package_end = name_run(s, q, false);
      const std::size_t slash = package_end == kFail ? kFail : literal(s, package_end, "/");
      if (slash == kFail) break;
      q = slash;
    }
    q = name_run(s, q, true);
    if (q == kFail) return Verdict::Nothing;
    base = s.substr(type_start, q - type_start);
    // rosbags takes these words for builtin_interfaces' Time and Duration,
    // rosidl for the ROS time kinds. The bytes are the same; the kinds keep
    // one type's columns and timestamp paths whichever reader read a line.
    d.message_type = base != "time" && base != "duration";
  }
  // An optional "[]", "[N]" or "[<=N]".
  std::optional<std::string_view> fixed;
  bool sequence = false;
  if (const std::size_t open = literal(s, q, "["); open != kFail) {
    std::size_t inner_end = decimal(s, open);
    const bool bounded = inner_end == kFail && (inner_end = decimal(s, literal(s, open, "<="))) != kFail;
    if (inner_end == kFail) inner_end = open;
    if (const std::size_t close = literal(s, inner_end, "]"); close != kFail) {
      if (inner_end != open && !bounded) fixed = s.substr(open, inner_end - open);
      sequence = !fixed;
      q = close;
    }
  }
  d.type = s.substr(type_start, q - type_start);
  const std::size_t name_start = some_blanks(s, q);
  if (name_start == kFail || name_start == s.size() || !is_letter(s[name_start])) return Verdict::Nothing;
  std::size_t name_end = name_start;
  while (name_end < s.size() && is_word_char(s[name_end])) ++name_end;
  std::size_t end = name_end;
  if (const std::size_t value_start = some_blanks(s, name_end); value_start != kFail) {
    bool array = false;
    if (const std::size_t value_end = value(s, value_start, array); value_end != kFail) {
      d.value = python::strip(s.substr(value_start, value_end - value_start));
      end = value_end;
    }
  }
  if (!line_end(s, end)) return Verdict::Nothing;
  d.kind = RosDeclaration::Kind::Field;
  d.name = s.substr(name_start, name_end - name_start);
  d.base = base;
  if (fixed) {
    // ASCII digits, which every release reads alike.
    const auto n = python::parse_int(*fixed, false, python::Digits::Python310);
    if (!n || n->negative || n->huge || n->magnitude == 0) {
      d.kind = RosDeclaration::Kind::Unreadable;
      d.why = "its fixed array size is not 1 or more, which ROS 2 does not allow";
      return Verdict::Read;
    }
    d.array = RosDeclaration::Array::Fixed;
    d.count = n->magnitude;
  } else if (sequence) {
    d.array = RosDeclaration::Array::Sequence;
  }
  return Verdict::Read;
}

Verdict read_rosbags_line(std::string_view s, RosDeclaration& d) {
  // Annotations ("@name" and a blank) before the declaration.
  std::size_t p = 0;
  for (;;) {
    const std::size_t at = literal(s, blanks(s, p), "@");
    std::size_t end = at;
    while (end != kFail && end < s.size() && is_lower(s[end])) ++end;
    if (at == kFail || end == at) break;
    if (end == s.size()) return Verdict::Nothing;
    if (!is_blank(s[end])) break;
    p = blanks(s, end);
  }
  if (const Verdict v = read_rosbags_constant(s, p, d); v != Verdict::Nothing) return v;
  d = {};
  if (const Verdict v = read_rosbags_field(s, p, d); v != Verdict::Nothing) return v;
  d = {};
  return line_end(s, p) ? Verdict::Nothing : Verdict::Refused;
}

// A ROS 2 line as rosidl reads it where int() and float() take `digits`,
// else as rosbags reads it, else unreadable.
RosDeclaration read_ros2_line(std::string_view line, python::Digits digits) {
  RosDeclaration d;
  switch (read_rosidl_line(line, digits, d)) {
    case Verdict::Nothing: return {};
    case Verdict::Read: return d;
    case Verdict::Refused: break;
  }
  d = {};
  switch (read_rosbags_line(line, d)) {
    case Verdict::Nothing: return {};
    case Verdict::Read: return d;
    case Verdict::Refused: break;
  }
  d = {};
  d.kind = RosDeclaration::Kind::Unreadable;
  d.why =
      "it is neither a constant (a primitive type, a name in upper case, '=' and a value of that type) nor a "
      "field (a type, then a name of letters, digits and '_' that starts with a letter, then an optional "
      "default value)";
  return d;
}

// Whether two readings of a line declare the same thing, so that where the
// line's bytes go does not depend on which reading a writer took.
bool same_declaration(const RosDeclaration& a, const RosDeclaration& b) {
  return a.kind == b.kind && (a.kind == RosDeclaration::Kind::Unreadable ||
                              (a.type == b.type && a.name == b.name && a.base == b.base && a.array == b.array &&
                               a.count == b.count && a.message_type == b.message_type));
}

}  // namespace

RosDeclaration read_ros_declaration(RosDialect dialect, std::string_view line) {
  if (dialect == RosDialect::Ros1) return read_ros1_line(line);
  RosDeclaration d = read_ros2_line(line, python::Digits::Python311);
  // A digit only some releases take may make rosidl read the line under
  // one and refuse it under another, leaving it to rosbags: a constant then
  // turns into a field, or an array of a size into a line no reader reads.
  // Which release a writer ran is not known.
  if (python::has_release_dependent_digit(line)) {
    for (const python::Digits other : {python::Digits::Python310, python::Digits::Python312}) {
      if (same_declaration(d, read_ros2_line(line, other))) continue;
      d = {};
      d.kind = RosDeclaration::Kind::Unreadable;
      d.why =
          "its value or size holds a digit that only some CPython releases read as one (Tangsa from 3.11, Kawi "
          "and Nag Mundari from 3.12), and ROS 2's tools read the line differently on the others";
      break;
    }
  }
  return d;
}

}  // namespace dravon::decode::schema::ros_msg
