// A recursive-descent reader for the OMG IDL 4 syntax the schema reader
// needs: modules, structs (with bases and forward declarations), enums,
// typedefs, constants, annotations and the usual type words. Declarations
// the schema reader never uses (interfaces, exceptions, bitsets, bitmasks,
// value types, annotation declarations, ...) are checked only for balanced
// braces and returned as `Other`.
//
// Identifiers stay exactly as written (a leading '_' is kept). Integer
// literals follow IDL: a leading 0 means octal, 0x hexadecimal. Nesting is
// bounded, so no text can exhaust the stack.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/idl/ast.hpp"
#include "dravon/result.hpp"

namespace dravon::decode::schema::idl {

// Deepest nesting of modules, template types, parentheses and in-place
// declarations the parser follows.
inline constexpr std::size_t kMaxParseNesting = 100;

struct ParseError {
  std::size_t offset = 0;  // byte offset in the parsed text
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
  std::string message;

  // "line {}, column {}: {}"
  std::string to_string() const;
  // Puts the error at byte `offset` of `text`, counting its line and column
  // there.
  void place(std::string_view text, std::size_t offset);
};

// `written_names` holds, in ascending order, the offsets in `text` at which
// the text passes wrote a name of their own (kUnionDiscriminator,
// kWideStringName): there, and nowhere else, such a name is read as an
// identifier.
Result<std::vector<Definition>, ParseError> parse_idl_definitions(
    std::string_view text, std::span<const std::size_t> written_names = {});

}  // namespace dravon::decode::schema::idl
