#include "dravon/decode/schema/idl/idl_schema.hpp"

#include "dravon/decode/schema/idl/declarations.hpp"
#include "dravon/decode/schema/idl/parser.hpp"
#include "dravon/decode/schema/idl/resolver.hpp"
#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::idl {

std::string ros_name_to_idl_name(std::string_view name) {
  std::string out;
  for (char c : trim_unicode(name)) {
    if (c == '/') {
      out += "::";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

DecodeResult<MessageSchema> parse_idl_schema(std::string_view schema_data,
                                             std::string_view schema_name) {
  if (auto bad = text::utf8_error(schema_data)) {
    return error::decode_fail(text::cat("IDL schema not UTF-8: ", *bad));
  }
  std::vector<std::size_t> kept_lines;
  std::string text = filter_idl_lines(schema_data, &kept_lines);
  text = blank_idl_comments(text);
  bool labels_too_large = false;
  EnumValueTable enum_values;
  EnumLabelTable enum_labels = collect_enum_value_labels(text, &labels_too_large, &enum_values);
  if (labels_too_large) {
    return error::decode_fail(text::cat("IDL schema too large: its enum value labels need more than ",
                                        kMaxEnumLabelBytes, " bytes"));
  }
  text = remove_value_annotations(text);
  text = rewrite_unsigned_short(text);
  text = rewrite_wide_strings(text);
  // The union rewrite comes last, so that the offsets of the discriminators
  // it writes are those in the text the parser reads.
  bool unions_too_large = false;
  std::vector<std::size_t> discriminators;
  auto [rewritten, union_shapes] = rewrite_idl_unions(text, &unions_too_large, &discriminators);
  if (unions_too_large) {
    return error::decode_fail(text::cat("IDL schema too large: its union case tables need more than ",
                                        kMaxUnionShapeBytes, " bytes"));
  }

  auto parsed = parse_idl_definitions(rewritten, discriminators);
  if (!parsed.ok()) {
    // Report the line of the schema text rather than of the prepared text,
    // which lacks the directive and section header lines.
    ParseError e = parsed.error();
    if (e.line >= 1 && e.line <= kept_lines.size()) e.line = kept_lines[e.line - 1];
    return error::decode_fail(text::cat("IDL parse error: ", e.to_string()));
  }
  const std::vector<Definition>& definitions = parsed.value();

  IdlDeclarations declarations;
  std::vector<std::string> scope;
  collect_idl_definitions(definitions, scope, declarations);
  if (declarations.too_large) {
    return error::decode_fail(text::cat("IDL schema too large: filing its declarations needs more than ",
                                        kMaxDeclarationBytes, " bytes of scoped names"));
  }
  declarations.union_shapes = std::move(union_shapes);
  declarations.enum_value_labels = std::move(enum_labels);
  declarations.enum_values = std::move(enum_values);

  const std::string root_name = ros_name_to_idl_name(schema_name);
  IdlResolver resolver(declarations);
  auto root = resolver.resolve_idl_struct(root_name);
  if (resolver.too_large()) {
    return error::decode_fail(text::cat("IDL schema too large: reading it needs more than ",
                                        kMaxModelBytes, " bytes of messages and fields"));
  }
  if (resolver.refusal()) return error::decode_fail(*resolver.refusal());
  if (!root) return error::decode_fail(text::cat("IDL root type '", root_name, "' not found"));
  MessageSchema schema;
  schema.messages = resolver.take_messages();
  schema.root_index = *root;
  return schema;
}

}  // namespace dravon::decode::schema::idl
