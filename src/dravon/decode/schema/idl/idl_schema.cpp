#include "dravon/decode/schema/idl/idl_schema.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "dravon/decode/schema/idl/declarations.hpp"
#include "dravon/decode/schema/idl/parser.hpp"
#include "dravon/decode/schema/idl/resolver.hpp"
#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::idl {

namespace {

// The offset in the schema text of `pos`, an offset in the prepared text of
// `size` bytes, traced back through the edits of the passes in turn. The end
// of the prepared text stands where the text it was made of ends.
std::size_t schema_offset(std::span<const TextEdits> edits, std::size_t size, std::size_t pos) {
  const bool at_end = pos == size;
  for (auto e = edits.rbegin(); e != edits.rend(); ++e) pos = at_end ? e->source_end(pos) : e->source(pos);
  return pos;
}

// The failure of parse error `e` found at `offset` of the schema text.
Failure<DecodeError> parse_failure(std::string_view schema_data, std::size_t offset, ParseError e) {
  e.place(schema_data, offset);
  return error::decode_fail(text::cat("IDL parse error: ", e.to_string()));
}

}  // namespace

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
  // What each pass that changes lengths did, in pass order, so that a parse
  // error found in the prepared text points into the schema text.
  std::array<TextEdits, 6> edits;
  // Comments go first, as in C and IDL preprocessing: a '#' or "IDL:" line
  // inside one is the comment's text, and a comment between two tokens
  // parts them.
  std::string text = blank_idl_comments(schema_data, &edits[0]);
  text = filter_idl_lines(text, &edits[1]);
  bool labels_too_large = false;
  const auto labels_fail = [] {
    return error::decode_fail(text::cat("IDL schema too large: its enum value labels need more than ",
                                        kMaxEnumLabelBytes, " bytes"));
  };
  // An enumerator's value may name a constant, known once the text is parsed.
  const EnumeratorTable valued_enums = collect_valued_enums(text, &labels_too_large);
  if (labels_too_large) return labels_fail();
  text = remove_value_annotations(text, &edits[2]);
  text = rewrite_unsigned_short(text, &edits[3]);
  std::vector<std::size_t> wide_strings;
  text = rewrite_wide_strings(text, &edits[4], &wide_strings);
  // The union rewrite comes last, so that the offsets of the discriminators
  // it writes are those in the text the parser reads; those of the wide
  // strings move with the text it copies.
  bool unions_too_large = false;
  std::vector<std::size_t> written_names;
  std::optional<IdlOpenUnion> open_union;
  auto [rewritten, union_shapes] =
      rewrite_idl_unions(text, &unions_too_large, &written_names, &edits[5], &open_union);
  if (unions_too_large) {
    return error::decode_fail(text::cat("IDL schema too large: its union case tables need more than ",
                                        kMaxUnionShapeBytes, " bytes"));
  }
  if (open_union) {
    // Whatever follows such a union was taken for its switch or body.
    ParseError e;
    e.message = open_union->name.empty() ? std::string("union left open at the end of the text")
                                         : text::cat("union '", open_union->name, "' left open at the end of the text");
    return parse_failure(schema_data, schema_offset(std::span(edits).first(5), text.size(), open_union->at), e);
  }
  const auto discriminators = static_cast<std::ptrdiff_t>(written_names.size());
  for (const std::size_t at : wide_strings)
    if (const auto moved = edits[5].target(at)) written_names.push_back(*moved);
  std::inplace_merge(written_names.begin(), written_names.begin() + discriminators, written_names.end());

  auto parsed = parse_idl_definitions(rewritten, written_names);
  if (!parsed.ok()) {
    const ParseError& e = parsed.error();
    return parse_failure(schema_data, schema_offset(edits, rewritten.size(), e.offset), e);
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
  const EnumValueReader read_value = [&declarations](std::string_view key, std::string_view value_text,
                                                     std::size_t& work) -> std::optional<std::uint64_t> {
    if (auto v = read_enum_value(value_text)) return v;
    const std::optional<ScopedName> name = idl_scoped_name_of(value_text);
    if (!name) return std::nullopt;
    const std::optional<IdlInteger> v = idl_constant_value(declarations, idl_key_scope(key), *name, work);
    if (!v || v->negative) return std::nullopt;
    return v->magnitude;
  };
  declarations.enum_value_labels =
      enum_value_labels(valued_enums, read_value, &labels_too_large, &declarations.enum_values,
                        &declarations.unread_enum_values);
  if (labels_too_large) return labels_fail();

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
  // A union that is the root is read by position unless it is mutable, and
  // then which case its bytes hold is known only from its case table.
  const MessageDef& top = schema.root();
  if (top.is_union && top.extensibility != Extensibility::Mutable && !top.union_info) {
    return error::decode_fail(text::cat("IDL: cannot read root union '", root_name,
                                        "': it has no case label its discriminator can hold and no "
                                        "default, so which case it holds is not known"));
  }
  return schema;
}

}  // namespace dravon::decode::schema::idl
