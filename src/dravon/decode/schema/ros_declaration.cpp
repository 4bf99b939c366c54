#include "dravon/decode/schema/ros_declaration.hpp"

#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::ros_msg {

namespace {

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

// An upper-case letter, then upper-case letters, digits and single '_'
// between them.
bool is_constant_name(std::string_view name) {
  if (name.empty() || !is_upper(name.front()) || name.back() == '_') return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_upper(c) && !is_digit(c) && c != '_') return false;
    if (c == '_' && name[i - 1] == '_') return false;
  }
  return true;
}

// A letter, then letters, digits and '_'.
bool is_field_name(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

// The end of the decimal number ([+-]?[0-9]+) at `pos`; `pos` when none.
std::size_t skip_decimal(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i == digits ? pos : i;
}

// The end of the longest name at `pos` made of a first character, then runs
// of name characters each after an optional single '_' (a package part when
// `upper` is false, a type name when it is true); `pos` when none.
std::size_t skip_name(std::string_view s, std::size_t pos, bool upper) {
  auto part = [&](char c) { return is_lower(c) || is_digit(c) || (upper && is_upper(c)); };
  if (pos == s.size() || !(is_lower(s[pos]) || (upper && is_upper(s[pos])))) return pos;
  std::size_t end = pos + 1;
  while (end < s.size()) {
    const std::size_t run = s[end] == '_' ? end + 1 : end;
    if (run == s.size() || !part(s[run])) break;
    end = run + 1;
  }
  return end;
}

// The end of a primitive word at the start of `type` that no name character
// follows; 0 when none.
std::size_t skip_primitive_word(std::string_view type) {
  static constexpr std::string_view kWords[] = {
      "bool",  "byte",  "char",   "float32", "float64", "uint8", "uint16",
      "uint32", "uint64", "int8", "int16",   "int32",   "int64", "string",
  };
  for (std::string_view w : kWords) {
    if (type.starts_with(w) && (type.size() == w.size() || !is_word_char(type[w.size()]))) return w.size();
  }
  return 0;
}

// The primitive type words a ROS 2 constant may have: those of fields, and
// "wstring", which ROS 2's own parser takes for a constant's type too.
bool is_constant_type(std::string_view type) {
  return type == "wstring" || (!type.empty() && skip_primitive_word(type) == type.size());
}

// Whether a ROS 2 reader takes `type` for a field's type: "string<=N", a
// primitive word, or a message name after lower-case package parts each
// followed by '/', then optionally "[]", "[N]" or "[<=N]". The first of these
// forms that starts the token is the one it is read as.
bool is_field_type(std::string_view type) {
  std::size_t pos = 0;
  if (type.starts_with("string<=")) pos = skip_decimal(type, 8);
  if (pos == 0 || pos == 8) pos = skip_primitive_word(type);
  if (pos == 0) {
    for (;;) {
      const std::size_t package_end = skip_name(type, pos, false);
      if (package_end == pos || package_end == type.size() || type[package_end] != '/') break;
      pos = package_end + 1;
    }
    const std::size_t name_end = skip_name(type, pos, true);
    if (name_end == pos) return false;
    pos = name_end;
  }
  if (pos == type.size()) return true;
  if (type[pos] != '[') return false;
  std::size_t inner = pos + 1;
  if (const std::size_t n = skip_decimal(type, inner); n != inner) {
    inner = n;
  } else if (type.substr(inner).starts_with("<=")) {
    if (const std::size_t b = skip_decimal(type, inner + 2); b != inner + 2) inner = b;
  }
  return inner + 1 == type.size() && type[inner] == ']';
}

}  // namespace

RosDeclaration read_ros_declaration(RosDialect dialect, std::string_view line) {
  const std::string_view decl = text::trim_white_space(line.substr(0, line.find('#')));
  const std::size_t type_end = first_white_space(decl);
  if (type_end == decl.size()) return {};
  RosDeclaration d;
  d.type = decl.substr(0, type_end);
  // Not empty: `decl` is trimmed and goes on past the blank that ends the type.
  const std::string_view rest = text::trim_white_space(decl.substr(type_end));
  const std::size_t eq = rest.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view name = text::trim_white_space(rest.substr(0, eq));
    const std::string_view value = text::trim_white_space(rest.substr(eq + 1));
    const bool constant = dialect == RosDialect::Ros1
                              ? !name.empty()
                              : is_constant_type(d.type) && is_constant_name(name) && !value.empty();
    if (constant) {
      d.kind = RosDeclaration::Kind::Constant;
      d.name = name;
      d.value = value;
      return d;
    }
    if (dialect == RosDialect::Ros1) return {};
  }
  // A field: its name, then a default value that decoding passes over.
  const std::size_t name_end = first_white_space(rest);
  d.name = rest.substr(0, name_end);
  d.value = text::trim_white_space(rest.substr(name_end));
  const bool readable = eq == std::string_view::npos || (is_field_type(d.type) && is_field_name(d.name));
  d.kind = readable ? RosDeclaration::Kind::Field : RosDeclaration::Kind::Unreadable;
  return d;
}

}  // namespace dravon::decode::schema::ros_msg
