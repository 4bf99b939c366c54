/*
 * Turns IDL constant text into values: character literals into code points, number text into a
 * sign, base and digit run, and type keywords into primitive types, and tests whether an integer
 * fits a primitive. IdlInteger keeps a sign and a 64-bit magnitude, and IdlInteger::of is the step
 * that builds one, so every value has a single form for zero and stays within the signed 64-bit
 * low end. IdlNumberText::value parses its digits with digits_value and passes the result through
 * IdlInteger::of.
 */
#include "dravon/decode/schema/idl/constants.hpp"

#include <algorithm>

#include "dravon/decode/schema/idl/text_passes.hpp"

namespace dravon::decode::schema::idl {

namespace {

// An entry with no primitive is still a known type word; it just has no primitive type.
struct TypeWord {
  std::string_view word;
  std::optional<PrimitiveType> primitive;
};

constexpr TypeWord kTypeWords[] = {
    {"short", PrimitiveType::Int16},
    {"int16", PrimitiveType::Int16},
    {"long", PrimitiveType::Int32},
    {"int32", PrimitiveType::Int32},
    {"long long", PrimitiveType::Int64},
    {"int64", PrimitiveType::Int64},
    {"unsigned short", PrimitiveType::UInt16},
    {"wchar", PrimitiveType::UInt16},
    {"uint16", PrimitiveType::UInt16},
    {"unsigned long", PrimitiveType::UInt32},
    {"uint32", PrimitiveType::UInt32},
    {"unsigned long long", PrimitiveType::UInt64},
    {"uint64", PrimitiveType::UInt64},
    {"float", PrimitiveType::Float32},
    {"double", PrimitiveType::Float64},
    {"char", PrimitiveType::UInt8},
    {"octet", PrimitiveType::UInt8},
    {"uint8", PrimitiveType::UInt8},
    {"boolean", PrimitiveType::Bool},
    {"int8", PrimitiveType::Int8},
    {"long double", std::nullopt},
    {"any", std::nullopt},
};

// The magnitude of the most negative 64-bit signed value, the largest a negative IdlInteger may
// carry.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of 1 to `max_digits` digits of `base` making up all of `s`.
std::optional<std::uint32_t> escape_digits(std::string_view s, int base, std::size_t max_digits) {
  // At most four hex digits are allowed, so the value never exceeds 0xFFFF and cannot overflow 32
  // bits.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    // A digit outside the base is refused; for example '8' in base 8.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  return v;
}

// The code point of `s` when it is exactly one UTF-8 sequence (the schema
// text has been checked to be UTF-8 already).
std::optional<std::uint32_t> one_code_point(std::string_view s) {
  // Callers pass at least one byte. The lead byte sets the length and keeps its payload bits; for
  // example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 1;
  std::uint32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0x80) {
    // A continuation byte (0x80 to 0xBF) cannot start a sequence.
    return std::nullopt;
  }
  // More than one sequence is refused, so 'ab' is not a character literal.
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

}  // namespace

std::optional<IdlInteger> IdlInteger::of(bool negative, std::uint64_t magnitude) {
  // Zero is always made non-negative, so -0 and 0 compare equal.
  if (magnitude == 0) return IdlInteger{};
  // A negative magnitude of exactly 2^63 is allowed, since it is the lowest 64-bit signed value.
  if (negative && magnitude > kSignBit) return std::nullopt;
  return IdlInteger{negative, magnitude};
}

bool holds_whole_numbers(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::Float32:
    case PrimitiveType::Float64:
    case PrimitiveType::String:
    case PrimitiveType::WString:
      return false;
    default:
      return true;
  }
}

bool IdlInteger::fits(PrimitiveType p) const {
  const auto in_signed = [this](unsigned bits) {
    // A negative value may reach half and a positive one must stay below it; for 8 bits that gives
    // -128 to 127.
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    return negative ? magnitude <= half : magnitude < half;
  };
  const auto in_unsigned = [this](unsigned bits) {
    // The 64-bit case is tested first because shifting by 64 is undefined.
    return !negative && (bits == 64 || magnitude < (std::uint64_t{1} << bits));
  };
  switch (p) {
    case PrimitiveType::Bool: return !negative && magnitude <= 1;
    case PrimitiveType::Int8: return in_signed(8);
    case PrimitiveType::Int16: return in_signed(16);
    case PrimitiveType::Int32: return in_signed(32);
    case PrimitiveType::Int64: return in_signed(64);
    case PrimitiveType::UInt8: return in_unsigned(8);
    case PrimitiveType::UInt16: return in_unsigned(16);
    case PrimitiveType::UInt32: return in_unsigned(32);
    case PrimitiveType::UInt64: return in_unsigned(64);
    case PrimitiveType::Float32:
    case PrimitiveType::Float64:
    case PrimitiveType::String:
    // Float and string targets accept any value in the signed 64-bit range.
    case PrimitiveType::WString: return in_signed(64);
  }
  return false;
}

std::optional<std::uint32_t> idl_char_literal(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == 'L') s.remove_prefix(1);
  // At least one character must sit between the quotes; an optional leading L marks a wide
  // literal.
  if (s.size() < 3 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  if (s[0] != '\\') {
    // A bare quote inside quotes, as in ''', is refused.
    if (s[0] == '\'') return std::nullopt;
    return one_code_point(s);
  }
  if (s.size() < 2) return std::nullopt;
  const char e = s[1];
  const std::string_view rest = s.substr(2);
  switch (e) {
    case 'x': return escape_digits(rest, 16, 2);
    case 'u': return escape_digits(rest, 16, 4);
    default: break;
  }
  // An octal escape counts the first digit as part of its up to three digits; for example \101
  // gives 65.
  if (e >= '0' && e <= '7') return escape_digits(s.substr(1), 8, 3);
  // Every other escape must be exactly one character after the backslash.
  if (!rest.empty()) return std::nullopt;
  switch (e) {
    case 'n': return 0x0A;
    case 't': return 0x09;
    case 'v': return 0x0B;
    case 'b': return 0x08;
    case 'r': return 0x0D;
    case 'f': return 0x0C;
    case 'a': return 0x07;
    case '\\': return '\\';
    case '?': return '?';
    case '\'': return '\'';
    case '"': return '"';
    default: return std::nullopt;
  }
}

IdlNumberText idl_number_text(std::string_view s) {
  IdlNumberText n;
  if (!s.empty() && s[0] == '-') {
    n.negative = true;
    s.remove_prefix(1);
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r'))
      s.remove_prefix(1);
  }
  n.base = strip_radix_prefix(s);
  // A sign after the radix prefix flips the one already read.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') n.negative = !n.negative;
    s.remove_prefix(1);
  }
  // A leading zero followed by more digits makes the number octal; for example "017" is 15.
  if (n.base == 10 && s.size() > 1 && s[0] == '0') n.base = 8;
  n.digits = s;
  return n;
}

bool IdlNumberText::well_formed() const {
  // Each digit is checked alone against the base; an empty digit run is never well formed.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [this](const char& c) {
    return digits_value(std::string_view(&c, 1), base, UINT64_MAX).has_value();
  });
}

std::optional<IdlInteger> IdlNumberText::value() const {
  const std::optional<std::uint64_t> v = digits_value(digits, base, UINT64_MAX);
  if (!v) return std::nullopt;
  return IdlInteger::of(negative, *v);
}

IdlTypeWord idl_type_word(std::string_view word) {
  for (const TypeWord& w : kTypeWords)
    if (w.word == word) return {true, w.primitive};
  // A word not in the table gives the default result, marked as not a type word.
  return {};
}

}  // namespace dravon::decode::schema::idl
