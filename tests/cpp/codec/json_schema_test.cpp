/*
 * Checks parse_json_schema, which turns JSON Schema text into a MessageSchema: a list of messages
 * with the root at root_index, each field carrying a name and a type_name such as int64, float64[]
 * or struct. The tests cover texts that give an empty root and how each kind of property schema
 * maps to a field or is skipped. They also cover the order and precedence of properties gathered
 * from properties, oneOf, anyOf and allOf, and how nested objects become earlier messages. Last
 * come the errors for malformed or too deeply nested JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "dravon/decode/schema/json_schema.hpp"

using namespace dravon;
using namespace dravon::decode::schema;

namespace {

// On failure the EXPECT records the error text and an empty MessageSchema is returned, so the
// calling test can go on to its own checks.
MessageSchema read_ok(std::string_view text) {
  auto r = parse_json_schema(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : MessageSchema{};
}

// "name:type_name" of each root field, in order.
std::string root_fields(const MessageSchema& s) {
  std::string out;
  for (const auto& f : s.root().fields) {
    if (!out.empty()) out += ' ';
    out += f.name + ":" + f.type_name;
  }
  return out;
}

}  // namespace

TEST(JsonSchemaReader, BlankTextsAreAnEmptyRoot) {
  // Whitespace-only text and JSON without properties, even an array or a number, give one empty
  // root rather than an error.
  for (std::string_view text : {"", " \t\r\n\f", "{}", "[1, 2]", "17"}) {
    MessageSchema s = read_ok(text);
    ASSERT_EQ(s.messages.size(), 1u) << text;
    EXPECT_EQ(s.root_index, 0u);
    EXPECT_TRUE(s.root().fields.empty());
    EXPECT_EQ(s.root().extensibility, Extensibility::Final);
    EXPECT_FALSE(s.root().is_union);
  }
}

TEST(JsonSchemaReader, FieldTypesTable) {
  struct Case {
    const char* property;  // the schema of one property named "p"
    const char* expected;  // "p:type_name", or "" when skipped
  };
  // In a type list, the first string naming a usable type wins, and null and non-strings are
  // passed over. A property naming only null, an unknown type, an array without usable items or an
  // object without usable properties is skipped. properties make a struct even beside type string.
  // enum values must share one kind: integers widen to float64 beside 2.5, and null is ignored. A
  // const up to 18446744073709551615 reads as int64, and one above it reads as float64.
  const Case cases[] = {
      {R"({"type": "integer"})", "p:int64"},
      {R"({"type": "number"})", "p:float64"},
      {R"({"type": "string"})", "p:string"},
      {R"({"type": "boolean"})", "p:bool"},
      {R"({"type": ["null", "integer"]})", "p:int64"},
      {R"({"type": [3, "null", "string", "integer"]})", "p:string"},
      {R"({"type": "null"})", ""},
      {R"({"type": ["null"]})", ""},
      {R"({"type": 5})", ""},
      {R"({"type": "date"})", ""},
      {R"({"type": "array"})", ""},
      {R"({"type": "array", "items": {"type": "null"}})", ""},
      {R"({"type": "array", "items": {"type": "number"}})", "p:float64[]"},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "integer"}}})", "p:int64[][]"},
      {R"({"type": "object"})", ""},
      {R"({"type": "object", "properties": {"x": {"type": "null"}}})", ""},
      {R"({"type": "string", "properties": {"x": {"type": "integer"}}})", "p:struct"},
      {R"({"properties": {"x": {"type": "integer"}}})", "p:struct"},
      {R"({"enum": [1, 2, null]})", "p:int64"},
      {R"({"enum": [1, 2.5]})", "p:float64"},
      {R"({"enum": [1, "a"]})", ""},
      {R"({"enum": [null]})", ""},
      {R"({"enum": [true, false]})", "p:bool"},
      {R"({"enum": [[1]]})", ""},
      {R"({"const": 18446744073709551615})", "p:int64"},
      {R"({"const": 18446744073709551616})", "p:float64"},
      {R"({"const": -3})", "p:int64"},
      {R"({"anyOf": [{"const": "a"}, {"const": "b"}]})", "p:string"},
      {R"({"oneOf": [{"anyOf": [{"const": 1}]}, {"enum": [2]}]})", "p:int64"},
      {R"({"oneOf": [{"const": 1}], "allOf": [{"const": "x"}]})", ""},
      {R"({})", ""},
      {R"(true)", ""},
      {R"({"$ref": "#/definitions/x", "required": ["a"]})", ""},
  };
  // The anyOf and oneOf rows show that alternatives inside a property are searched. A oneOf giving
  // an integer beside an allOf giving a string leaves the property skipped, and $ref and true
  // yield no field.
  for (const Case& c : cases) {
    std::string text = std::string(R"({"properties": {"p": )") + c.property + "}}";
    MessageSchema s = read_ok(text);
    EXPECT_EQ(root_fields(s), c.expected) << c.property;
  }
}

TEST(JsonSchemaReader, PropertiesInKeyOrderAndFirstDefinitionWins) {
  // Keys sort bytewise, so B precedes a. a stays string though allOf repeats it as boolean. c
  // takes oneOf's string over anyOf's number and allOf's boolean, and d takes the integer from the
  // first oneOf alternative.
  MessageSchema s = read_ok(R"({
    "properties": {"b": {"type": "integer"}, "a": {"type": "string"}, "B": {"type": "number"}},
    "allOf": [{"properties": {"c": {"type": "boolean"}, "a": {"type": "boolean"}}}],
    "anyOf": [{"properties": {"c": {"type": "number"}}}],
    "oneOf": [{"properties": {"d": {"type": "integer"}, "c": {"type": "string"}}},
              {"properties": {"d": {"type": "number"}}}]
  })");
  // Root properties first (in key order), then oneOf, anyOf, allOf.
  EXPECT_EQ(root_fields(s), "B:float64 a:string b:int64 c:string d:int64");
}

TEST(JsonSchemaReader, DeeperAlternativesAreNotSearched) {
  // Only one level of alternatives is gathered at the root, so properties behind a oneOf inside a
  // oneOf add no field.
  MessageSchema s = read_ok(R"({"oneOf": [{"oneOf": [{"properties": {"x": {"type": "integer"}}}]}]})");
  EXPECT_EQ(root_fields(s), "");
}

TEST(JsonSchemaReader, NestedMessagesComeBeforeTheirContainers) {
  MessageSchema s = read_ok(R"({
    "properties": {
      "pose": {"type": "object", "properties": {
        "position": {"type": "object", "properties": {"x": {"type": "number"}}},
        "tag": {"type": "string", "description": "a tag"}}},
      "points": {"type": "array", "items": {"type": "object", "properties": {"y": {"type": "integer"}}}},
      "note": {"type": "string", "description": 5}
    }
  })");
  // position, pose and the points item are pushed before the root, which therefore sits last at
  // index 3; each nested message gets a lower index than the message holding it.
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.root_index, 3u);
  EXPECT_EQ(root_fields(s), "note:string points:struct[] pose:struct");
  const auto& root = s.root().fields;
  // note: description only when it is a string.
  EXPECT_FALSE(root[0].description.has_value());
  // points: a sequence of the nested message.
  EXPECT_EQ(root[1].array_kind, ArrayKind::Sequence);
  ASSERT_EQ(root[1].dims.size(), 1u);
  EXPECT_EQ(root[1].dims[0].kind, ArrayDim::Kind::Unbounded);
  EXPECT_EQ(root[1].field_kind, FieldKind::Message);
  ASSERT_LT(root[1].message_index, 3u);
  EXPECT_EQ(s.messages[root[1].message_index].fields[0].name, "y");
  // pose -> position, pushed first.
  EXPECT_EQ(root[2].field_kind, FieldKind::Message);
  const MessageDef& pose = s.messages[root[2].message_index];
  ASSERT_EQ(pose.fields.size(), 2u);
  EXPECT_EQ(pose.fields[0].name, "position");
  EXPECT_LT(pose.fields[0].message_index, root[2].message_index);
  EXPECT_EQ(pose.fields[1].description, std::optional<std::string>("a tag"));
  // Every field read from JSON Schema is optional, with no member id or labels, and every message
  // is Final.
  for (const auto& m : s.messages) {
    EXPECT_EQ(m.extensibility, Extensibility::Final);
    for (const auto& f : m.fields) {
      EXPECT_TRUE(f.optional);
      EXPECT_FALSE(f.member_id.has_value());
      EXPECT_FALSE(f.labels.has_value());
    }
  }
}

TEST(JsonSchemaReader, MalformedTextsAreJsonErrors) {
  struct Case {
    std::string text;
    const char* expected_part;
  };
  // Columns point at the offending byte: the x at column 10 and the NUL at column 9. For 1e400,
  // column 11 is its last digit, as the number is out of range. 128 bare arrays fail at the 128th
  // [, and 127 arrays inside an object fail too, because the object adds a level.
  const Case cases[] = {
      {"{", "line 1, column 2"},
      {"{\"a\": 1} x", "line 1, column 10"},
      {std::string("{\"a\": 1}\0x", 10), "line 1, column 9"},
      {"{\n  \"a\": tru\n}", "invalid literal"},
      {"{\"a\": 1e400}", "line 1, column 11"},
      {"\"\xff\"", "parse error"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1, column 128"},
      {"{\"p\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1, column 132"},
  };
  for (const Case& c : cases) {
    auto r = parse_json_schema(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Json);
    std::string whole = r.error().to_string();
    EXPECT_EQ(whole.rfind("JSON error: ", 0), 0u) << whole;
    EXPECT_NE(whole.find(c.expected_part), std::string::npos) << whole;
    // The reader quotes what it read; the text stays UTF-8 for the users who see it.
    EXPECT_EQ(whole.find('\xff'), std::string::npos) << whole;
  }
  // One level less is accepted.
  EXPECT_TRUE(parse_json_schema(std::string(127, '[') + std::string(127, ']')).ok());
}

TEST(JsonSchemaReader, HugeNestingIsRefusedWithoutDeepRecursion) {
  // A mebibyte of [ must be refused by the depth limit and reported as such.
  std::string deep(1 << 20, '[');
  auto r = parse_json_schema(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("recursion limit exceeded"), std::string::npos);
}
