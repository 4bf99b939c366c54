// Character and string literals of IDL text, read the one way the lexer and
// every text pass read them, and the searches of the text passes that pass
// over them: a '{', ';', ':' or '"' inside a literal such as '{' or "x;" is
// the literal's, never the text's.
//
// A quote that stands outside a literal opens one: '\'' a character literal,
// '"' a string literal. A backslash takes the byte after it, whatever it is,
// so '\'' and '\\' end at their last quote. A character literal ends after
// its closing quote or, left open, at the line feed that ends its line; a
// string literal ends after its closing quote or, left open, at the end of the
// text. Comments are not known here: the passes that call these run after
// comments are removed, and the comment pass itself calls `idl_literal_at`
// only where no comment stands.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravon::decode::schema::idl {

struct IdlLiteral {
  std::size_t end = 0;  // the position after it, at most the text's size
  bool closed = false;  // its closing quote stands in the text
};

// The literal whose opening quote stands at `open`.
IdlLiteral idl_literal_at(std::string_view text, std::size_t open);

// The position after the literal opening at `i` when a quote stands there;
// `i` otherwise.
std::size_t skip_idl_literal(std::string_view text, std::size_t i);

// The first occurrence of `what` at or after `pos` (a position outside any
// literal) that starts outside every literal; npos when there is none.
std::size_t find_outside_literals(std::string_view text, std::size_t pos, std::string_view what);

// The position of the bracket `close` that matches the `open` one standing at
// `at`, counting nesting and passing over literals; npos when unmatched.
std::size_t matching_outside_literals(std::string_view text, std::size_t at, char open, char close);

}  // namespace dravon::decode::schema::idl
