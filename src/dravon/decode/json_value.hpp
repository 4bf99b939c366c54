// A JSON value tree read from one complete JSON text, shared by the JSON
// Schema reader and the JSON message decoder.
//
// The tree is flat: nodes sit in one vector in document pre-order, strings in
// one text arena and object members, sorted by key, in one member table. A
// document is reused across texts, so reading a payload costs no allocation
// per value once its buffers have grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/result.hpp"

namespace dravon::decode {

enum class JsonKind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // a non-negative integer within 64 bits unsigned
  Negative,  // a negative integer within 64 bits signed
  Float,     // any number with fraction or exponent, or outside the integer ranges
  String,
  Array,
  Object,
};

struct JsonNode {
  JsonKind kind = JsonKind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  // String: offset and length in the text arena. Array: 0 and element count.
  // Object: offset and count in the member table.
  std::size_t first = 0;
  std::size_t count = 0;
  // Index one past this node's subtree: the next sibling of a container.
  std::size_t end = 0;

  JsonNode() : u(0) {}
};

struct JsonMember {
  std::size_t key_offset;
  std::size_t key_length;
  std::size_t value;  // node index
};

// Nesting at which the reader refuses a text: arrays and objects enclosed by
// this many containers (the outermost counting as one) are refused.
inline constexpr std::size_t kJsonMaxNesting = 128;

class JsonDocument {
 public:
  // Reads one complete JSON text; characters other than blanks after the value
  // are an error, but for NUL bytes that end the text. On failure the
  // reader's message, naming line and column.
  Result<void, std::string> parse(std::string_view text);

  const JsonNode& root() const { return nodes_[0]; }
  const JsonNode& node(std::size_t index) const { return nodes_[index]; }
  std::size_t index_of(const JsonNode& n) const { return static_cast<std::size_t>(&n - nodes_.data()); }

  std::string_view string(const JsonNode& n) const {
    return std::string_view(arena_).substr(n.first, n.count);
  }
  // Members of an object in ascending byte-wise key order, one per key (the
  // last occurrence in the text wins).
  const JsonMember* members_begin(const JsonNode& n) const { return members_.data() + n.first; }
  const JsonMember* members_end(const JsonNode& n) const { return members_.data() + n.first + n.count; }
  std::string_view key(const JsonMember& m) const {
    return std::string_view(arena_).substr(m.key_offset, m.key_length);
  }
  const JsonNode& value(const JsonMember& m) const { return nodes_[m.value]; }

  // Elements of an array, in order: the first follows the array node, each
  // next one follows the previous element's subtree.
  const JsonNode* first_element(const JsonNode& array) const { return &array + 1; }
  const JsonNode* next_element(const JsonNode* element) const { return nodes_.data() + element->end; }

  // Looks an object member up by key; null when absent.
  const JsonNode* find(const JsonNode& object, std::string_view key) const;

 private:
  friend class JsonSaxBuilder;
  // As parse, but the text ends at its first NUL byte outside strings.
  Result<void, std::string> parse_to_nul(std::string_view text);
  std::vector<JsonNode> nodes_;
  std::vector<JsonMember> members_;
  std::string arena_;
};

}  // namespace dravon::decode
