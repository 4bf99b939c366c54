/*
 * Scans IDL text around quoted literals so that searches and bracket matching ignore whatever
 * quotes enclose. idl_literal_at finds where a literal opened at a quote ends, and the other three
 * functions step over literals with it.
 */
#include "dravon/decode/schema/idl/literals.hpp"

namespace dravon::decode::schema::idl {

IdlLiteral idl_literal_at(std::string_view text, std::size_t open) {
  const char quote = text[open];
  const std::size_t n = text.size();
  std::size_t i = open + 1;
  while (i < n) {
    const char c = text[i];
    if (c == '\\') {
      // A backslash skips the next character, whatever it is, so an escaped quote does not close
      // the literal.
      i += 2;
    } else if (c == quote) {
      return {i + 1, true};
    } else if (c == '\n' && quote == '\'') {
      return {i, false};
    } else {
      ++i;
    }
  }
  return {n, false};
}

std::size_t skip_idl_literal(std::string_view text, std::size_t i) {
  if (i < text.size() && (text[i] == '\'' || text[i] == '"')) return idl_literal_at(text, i).end;
  return i;
}

std::size_t find_outside_literals(std::string_view text, std::size_t pos, std::string_view what) {
  if (pos > text.size()) return std::string_view::npos;
  // Each stretch of the text is searched once: quotes only up to the match,
  // and a match that a literal covers again only from the literal's end.
  std::size_t hit = text.find(what, pos);
  while (hit != std::string_view::npos) {
    // Only the span from pos up to the match is scanned for an opening quote; if there is none,
    // the match lies outside every literal.
    const std::size_t quote = text.substr(pos, hit - pos).find_first_of("'\"");
    if (quote == std::string_view::npos) return hit;
    pos = idl_literal_at(text, pos + quote).end;
    // A literal that ends past the match covered it, so the search resumes from the literal's end;
    // otherwise the same match is checked again from the new pos.
    if (hit < pos) hit = text.find(what, pos);
  }
  return hit;
}

std::size_t matching_outside_literals(std::string_view text, std::size_t at, char open, char close) {
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = idl_literal_at(text, i).end;
      continue;
    }
    // The close that brings depth back to zero is the match: from index 0 in "(a(b)c)" that is
    // index 6.
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace dravon::decode::schema::idl
