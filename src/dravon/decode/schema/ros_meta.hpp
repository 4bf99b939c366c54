// Descriptions and value labels of the fields of one section of a ROS
// message definition, gathered from its "#" comments and its constants.
// Nothing here influences decoding; the results ride along in the schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/decode/schema/ros_declaration.hpp"
#include "dravon/error/decode_error.hpp"

namespace dravon::decode::schema::ros_meta {

using ros_msg::RosDialect;

// A value-indexed label table has at most this many slots (constant values
// 0 to 65,535). Fields whose constants go higher get the plain list of names.
inline constexpr std::uint64_t kMaxLabelTableSlots = 65'536;

// Bytes of schema model that reading one ROS definition may produce (fields,
// their texts and value labels, the sections it walks). A small text could
// otherwise expand without bound: value-indexed label tables, and a long
// section read again under every alias of its type.
inline constexpr std::uint64_t kMaxRosModelBytes = 64ull << 20;

// What is left of the model bytes one read may still produce.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(std::uint64_t bytes = kMaxRosModelBytes) : left_(bytes), limit_(bytes) {}
  // Takes `bytes` from the budget, or fails once it is spent.
  DecodeResult<void> charge(std::uint64_t bytes);
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t left_;
  std::uint64_t limit_;
};

// An optional "+" and decimal digits that fit 64 bits; absent otherwise
// (a lone "+" or "-" is no number).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s);

// Model bytes of one text held as an owned string.
inline std::uint64_t text_cost(std::string_view s) { return sizeof(std::string) + s.size(); }
std::uint64_t labels_cost(const std::vector<std::string>& labels);

struct Entry {
  enum class Kind : std::uint8_t { Field, Constant, Break };
  Kind kind = Kind::Break;
  std::string_view name;
  std::string_view type;
  std::string_view value;           // Constant only
  std::string leading_comment;      // Constant only
  std::string trailing_comment;     // Constant only
  std::optional<std::string> comment;  // Field only
};

struct FieldMeta {
  std::string name;
  std::vector<std::string> labels;
  std::optional<std::string> description;
};

// The entries of a section's lines (views into `text`), in line order; its
// fields and constants are the lines read_ros_declaration reads as such.
std::vector<Entry> read_ros_meta_entries(std::string_view text, RosDialect dialect);

// For each entry index, the constants (entry indexes, line order) attached to
// it; empty for everything but fields.
std::vector<std::vector<std::size_t>> attach_ros_constants(const std::vector<Entry>& entries);

// The labels and description of the field at `field_entry`.
DecodeResult<FieldMeta> build_ros_field_meta(const std::vector<Entry>& entries,
                                             const std::vector<std::vector<std::size_t>>& attachment,
                                             std::size_t field_entry, ExpansionBudget& budget);

// One FieldMeta per field declaration of the section, in line order. Fails
// only when the labels would exceed the budget.
DecodeResult<std::vector<FieldMeta>> collect_ros_field_meta(std::string_view text, RosDialect dialect,
                                                            ExpansionBudget& budget);
// The same with a budget of its own.
DecodeResult<std::vector<FieldMeta>> collect_ros_field_meta(std::string_view text, RosDialect dialect);

}  // namespace dravon::decode::schema::ros_meta
