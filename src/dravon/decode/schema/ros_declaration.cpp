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
    d.name = text::trim_white_space(rest.substr(0, eq));
    if (d.name.empty()) return {};
    if (dialect == RosDialect::Ros1 || first_white_space(d.name) == d.name.size()) {
      d.kind = RosDeclaration::Kind::Constant;
      d.value = text::trim_white_space(rest.substr(eq + 1));
      return d;
    }
  }
  // A field: its name, then a default value that decoding passes over. The
  // name holds no '=': one before the first blank made a constant above.
  const std::size_t name_end = first_white_space(rest);
  d.kind = RosDeclaration::Kind::Field;
  d.name = rest.substr(0, name_end);
  d.value = text::trim_white_space(rest.substr(name_end));
  return d;
}

}  // namespace dravon::decode::schema::ros_msg
