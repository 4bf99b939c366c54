/*
 * Infers a MessageSchema from a parsed JSON Schema document by reading only a few keywords. Reader
 * starts at the root's properties through fields_of, which asks field_type for each property's
 * shape. field_type recurses into array items and nested objects, and pushes each nested
 * MessageDef into schema_ as soon as its fields are known, so nested messages land before the
 * messages holding them and read_root pushes the root last. A Reader serves one call: read_root
 * moves schema_ out.
 */
#include "dravon/decode/schema/json_schema.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravon/decode/json_value.hpp"

namespace dravon::decode::schema {

namespace {

using Property = std::pair<std::string_view, const JsonNode*>;

// The shape a schema node yields, or nothing when it yields no field.
using FieldShape = std::optional<FieldDef>;

// Keywords whose array elements are read as candidate subschemas, in this order, for both
// properties and constants.
constexpr std::string_view kAlternatives[] = {"oneOf", "anyOf", "allOf"};

// Empty text also counts as blank, so parse_json_schema reads it as "{}".
bool is_blank_text(std::string_view t) {
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(const JsonDocument& doc) : doc_(doc) {}

  MessageSchema read_root() {
    MessageDef root;
    root.extensibility = Extensibility::Final;
    root.fields = fields_of(collect_properties(doc_.root()));
    schema_.root_index = schema_.push(std::move(root));
    return std::move(schema_);
  }

 private:
  // Null when the key is absent; callers also check the kind, so a key of the wrong kind is
  // treated as absent.
  const JsonNode* member(const JsonNode& node, std::string_view key) const { return doc_.find(node, key); }

  // Direct "properties" of the node, then of each direct alternative.
  std::vector<Property> collect_properties(const JsonNode& node) const {
    std::vector<Property> list;
    // The first schema to declare a name decides its shape, so a name found both in "properties"
    // and in an alternative keeps the direct one.
    std::unordered_set<std::string_view> seen;
    add_properties(node, list, seen);
    for (std::string_view keyword : kAlternatives) {
      const JsonNode* alts = member(node, keyword);
      if (alts == nullptr || alts->kind != JsonKind::Array) continue;
      // Only one level deep: an alternative's own alternatives are not searched for properties.
      for_each_element(*alts, [&](const JsonNode& alt) { add_properties(alt, list, seen); });
    }
    return list;
  }

  void add_properties(const JsonNode& node, std::vector<Property>& list,
                      std::unordered_set<std::string_view>& seen) const {
    const JsonNode* props = member(node, "properties");
    if (props == nullptr || props->kind != JsonKind::Object) return;
    for (const JsonMember* m = doc_.members_begin(*props); m != doc_.members_end(*props); ++m) {
      std::string_view name = doc_.key(*m);
      if (seen.insert(name).second) list.emplace_back(name, &doc_.value(*m));
    }
  }

  template <class F>
  void for_each_element(const JsonNode& array, F&& f) const {
    const JsonNode* e = doc_.first_element(array);
    // Steps exactly array.count times, so f is never called for an empty array.
    for (std::size_t i = 0; i < array.count; ++i, e = doc_.next_element(e)) f(*e);
  }

  // "const", the elements of "enum", then recursively the candidates of the
  // alternatives under "oneOf", "anyOf" and "allOf".
  void collect_const_values(const JsonNode& node, std::vector<const JsonNode*>& out) const {
    if (node.kind != JsonKind::Object) return;
    if (const JsonNode* c = member(node, "const")) out.push_back(c);
    if (const JsonNode* e = member(node, "enum"); e != nullptr && e->kind == JsonKind::Array)
      for_each_element(*e, [&](const JsonNode& v) { out.push_back(&v); });
    for (std::string_view keyword : kAlternatives) {
      const JsonNode* alts = member(node, keyword);
      if (alts == nullptr || alts->kind != JsonKind::Array) continue;
      // Unlike properties, constants are gathered from alternatives at any depth.
      for_each_element(*alts, [&](const JsonNode& alt) { collect_const_values(alt, out); });
    }
  }

  std::vector<FieldDef> fields_of(const std::vector<Property>& props) {
    std::vector<FieldDef> fields;
    for (const auto& [name, node] : props) {
      FieldShape shape = field_type(*node);
      // A property with no usable shape is dropped rather than reported.
      if (!shape) continue;
      FieldDef f = std::move(*shape);
      f.name = std::string(name);
      if (const JsonNode* d = member(*node, "description"); d != nullptr && d->kind == JsonKind::String)
        f.description = std::string(doc_.string(*d));
      // Every field is marked optional; "required" is never read.
      f.optional = true;
      fields.push_back(std::move(f));
    }
    return fields;
  }

  static FieldDef primitive_field(PrimitiveType p) {
    FieldDef f;
    f.field_kind = FieldKind::Primitive;
    f.primitive = p;
    f.type_name = std::string(primitive_name(p));
    return f;
  }

  std::optional<std::string_view> type_word(const JsonNode& node) const {
    const JsonNode* t = member(node, "type");
    if (t == nullptr) return std::nullopt;
    if (t->kind == JsonKind::String) return doc_.string(*t);
    if (t->kind == JsonKind::Array) {
      std::optional<std::string_view> word;
      for_each_element(*t, [&](const JsonNode& e) {
        // Takes the first string other than "null": ["null", "integer"] yields "integer", and
        // ["null"] alone yields nothing.
        if (!word && e.kind == JsonKind::String && doc_.string(e) != "null") word = doc_.string(e);
      });
      return word;
    }
    return std::nullopt;
  }

  FieldShape field_type(const JsonNode& node) {
    std::optional<std::string_view> word = type_word(node);

    if (word && *word == "array") {
      const JsonNode* items = member(node, "items");
      if (items == nullptr) return std::nullopt;
      FieldShape element = field_type(*items);
      if (!element) return std::nullopt;
      // Each array level adds an unbounded dimension in front: items of type integer give
      // "int64[]", and an array of those gives "int64[][]" with two dimensions.
      element->dims.insert(element->dims.begin(), ArrayDim::unbounded());
      element->array_kind = ArrayKind::Sequence;
      element->array_count = 0;
      element->type_name += "[]";
      return element;
    }

    // A node counts as structured when typed "object", when it has "properties", or when it has
    // any alternative keyword, even one that holds only constants.
    bool structured = (word && *word == "object") || member(node, "properties") != nullptr;
    for (std::string_view keyword : kAlternatives) structured = structured || member(node, keyword) != nullptr;
    if (structured) {
      std::vector<FieldDef> fields = fields_of(collect_properties(node));
      // With no fields nothing is pushed and the node falls through: {"type":"object"} alone
      // yields no field, while {"oneOf":[{"const":1}]} reaches const_type and becomes int64.
      if (!fields.empty()) {
        MessageDef def;
        def.extensibility = Extensibility::Final;
        def.fields = std::move(fields);
        FieldDef f;
        f.field_kind = FieldKind::Message;
        // Pushed now, before the caller's own message is pushed, which keeps nested messages ahead
        // of their containers.
        f.message_index = schema_.push(std::move(def));
        f.type_name = "struct";
        return f;
      }
    }

    // Without a type word the constants decide; any type word other than the four below yields no
    // field.
    if (!word) return const_type(node);
    if (*word == "integer") return primitive_field(PrimitiveType::Int64);
    if (*word == "number") return primitive_field(PrimitiveType::Float64);
    if (*word == "string") return primitive_field(PrimitiveType::String);
    if (*word == "boolean") return primitive_field(PrimitiveType::Bool);
    return std::nullopt;
  }

  // The type of a node without a type word, inferred from its constants.
  FieldShape const_type(const JsonNode& node) const {
    std::vector<const JsonNode*> candidates;
    collect_const_values(node, candidates);
    bool any = false, all_int = true, all_num = true, all_str = true, all_bool = true;
    for (const JsonNode* c : candidates) {
      // Null constants say nothing about the type, so [null, 1] counts as all integers.
      if (c->kind == JsonKind::Null) continue;
      any = true;
      bool is_int = c->kind == JsonKind::Unsigned || c->kind == JsonKind::Negative;
      all_int = all_int && is_int;
      all_num = all_num && (is_int || c->kind == JsonKind::Float);
      all_str = all_str && c->kind == JsonKind::String;
      all_bool = all_bool && c->kind == JsonKind::Bool;
    }
    if (!any) return std::nullopt;
    // Checked from narrowest: integers also pass all_num, so [1, 2] is int64 while [1, 2.5] is
    // float64, and [1, "a"] passes none and yields no field.
    if (all_int) return primitive_field(PrimitiveType::Int64);
    if (all_num) return primitive_field(PrimitiveType::Float64);
    if (all_str) return primitive_field(PrimitiveType::String);
    if (all_bool) return primitive_field(PrimitiveType::Bool);
    return std::nullopt;
  }

  const JsonDocument& doc_;
  MessageSchema schema_;
};

}  // namespace

DecodeResult<MessageSchema> parse_json_schema(std::string_view schema_text) {
  JsonDocument doc;
  // Blank text parses as an empty object, giving a root message with no fields.
  if (auto r = doc.parse(is_blank_text(schema_text) ? std::string_view("{}") : schema_text); !r.ok())
    return fail(DecodeError::json(r.take_error()));
  return Reader(doc).read_root();
}

}  // namespace dravon::decode::schema
