// Integer values of IDL constant expressions: the range they live in, the
// ranges of the primitive types they must fit, character and integer
// literals and the type words that name primitives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema::idl {

// An integer in -2^63 ..= 2^64-1, the values an IDL integer type can hold.
struct IdlInteger {
  bool negative = false;  // never set with a zero magnitude
  std::uint64_t magnitude = 0;

  // -magnitude or +magnitude; nothing below -2^63.
  static std::optional<IdlInteger> of(bool negative, std::uint64_t magnitude);
  static IdlInteger of_unsigned(std::uint64_t v) { return {false, v}; }

  std::optional<IdlInteger> negated() const { return of(!negative, magnitude); }
  // The value modulo 2^64: a signed value's two's complement.
  std::uint64_t bits() const { return negative ? std::uint64_t{0} - magnitude : magnitude; }
  // Whether the value lies in the range of an integer type or bool; for the
  // other primitives, whether it fits a signed 64-bit number.
  bool fits(PrimitiveType p) const;

  friend bool operator==(const IdlInteger&, const IdlInteger&) = default;
};

// Whether the values of `p` are whole numbers: an integer type's or bool's.
bool holds_whole_numbers(PrimitiveType p);

// The character code of a character literal as written ('a', L'x', '\n',
// '\101', '\x41', '\u00e9'); nothing for any other text or for a literal of
// more or less than one character.
std::optional<std::uint32_t> idl_char_literal(std::string_view text);

// An integer written in IDL text, read the one way wherever a number stands:
// the parser's integer literals (array dimensions, constants, annotation
// parameters) and the texts the text passes keep (union case labels,
// enumerator values). An optional '-' (blanks may follow it), an optional
// radix prefix (0x, 0o or 0b, the letter in either case), an optional '+' or
// '-', then the digits; a 0 that leads further digits without a prefix makes
// them octal, as in every IDL integer literal. (The parser's literals carry
// no sign and no 0o or 0b prefix.)
struct IdlNumberText {
  bool negative = false;
  unsigned base = 10;
  std::string_view digits;

  // Whether the text is written so, whatever the size of its value.
  bool well_formed() const;
  // Its value; nothing when it is not written so or lies outside
  // -2^63 ..= 2^64-1.
  std::optional<IdlInteger> value() const;
};
IdlNumberText idl_number_text(std::string_view text);

// What a type keyword stands for.
struct IdlTypeWord {
  bool is_word = false;                    // the text is one of the type words
  std::optional<PrimitiveType> primitive;  // nothing: the word never resolves
};
IdlTypeWord idl_type_word(std::string_view word);

}  // namespace dravon::decode::schema::idl
