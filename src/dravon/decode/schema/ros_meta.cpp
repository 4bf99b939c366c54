/*
 * Gathers field descriptions and value labels from one section of a ROS message definition in
 * three passes. read_ros_meta_entries turns the lines into Field, Constant and Break entries and
 * carries '#' comments onto them. attach_ros_constants then gives each constant to at most one
 * field, first by name prefix and then by matching type near the field. build_ros_field_meta turns
 * one field's constants and comments into labels and a description. collect_ros_field_meta runs
 * the passes in that order and charges every text the result will own to one ExpansionBudget, so
 * the read fails once the budget is spent.
 */
#include "dravon/decode/schema/ros_meta.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::ros_meta {

using text::trim_white_space;

// Once a charge fails, left_ drops to zero, so every later nonzero charge fails as well. The
// message names limit_, the amount the budget started with.
DecodeResult<void> ExpansionBudget::charge(std::uint64_t bytes) {
  if (bytes > left_) {
    left_ = 0;
    return error::decode_fail(text::cat("ROS schema too large: reading it needs more than ", limit_,
                                 " bytes of fields, descriptions and value labels"));
  }
  left_ -= bytes;
  return {};
}

// Reads digits left to right and stops before overflow: v*10+d exceeds UINT64_MAX exactly when v >
// (UINT64_MAX - d) / 10. So "18446744073709551615" parses and "18446744073709551616" gives
// nullopt. Blanks are not skipped, so callers here trim first.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}


// Counts an owned string for every label, the empty slots of a value-indexed table included.
std::uint64_t labels_cost(const std::vector<std::string>& labels) {
  std::uint64_t cost = 0;
  for (const auto& l : labels) cost += text_cost(l);
  return cost;
}

namespace {

// Looks at the untrimmed line, since indentation decides whether a comment continues the
// declaration above it.
bool starts_with_indent(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

void append_comment(std::optional<std::string>& target, std::string_view more) {
  if (!target) {
    target.emplace(more);
  } else {
    target->push_back(' ');
    target->append(more);
  }
}

void append_comment(std::string& target, std::string_view more) {
  if (!target.empty()) target.push_back(' ');
  target.append(more);
}

// What the last non-comment line left: None at the start and after a line that declares nothing,
// Break after a blank line. A run of blanks therefore adds one Break entry, and only right after a
// declaration.
enum class Previous : std::uint8_t { None, Field, Constant, Break };

std::string_view base_type(std::string_view type) {
  return type.substr(0, type.find('['));
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Field names in upper case, as a trie, so that each constant finds the
// longest field name that prefixes it (followed by "_") in one walk of its
// own name.
class PrefixTrie {
 public:
  // Node 0 is the root, the empty prefix.
  PrefixTrie() : nodes_(1) {}

  void insert(std::string_view name, std::size_t field_entry) {
    std::uint32_t node = 0;
    for (char c : name) node = child_or_new(node, ascii_upper(c));
    // Among fields of the same name the first in line order claims.
    if (!nodes_[node].field) nodes_[node].field = field_entry;
  }

  // The field whose upper-cased name, followed by "_", is the longest prefix
  // of `constant_name`.
  std::optional<std::size_t> longest_match(std::string_view constant_name) const {
    std::optional<std::size_t> best;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < constant_name.size(); ++i) {
      // The check comes before the step, so a field ending at the node reached after i characters
      // counts only when character i is '_'. For field "mode" and constant "MODE_AUTO", '_' at i =
      // 4 records the field. A constant named just "MODE", or written in lower case, matches
      // nothing.
      if (constant_name[i] == '_' && nodes_[node].field) best = nodes_[node].field;
      auto it = edges_.find(key(node, constant_name[i]));
      if (it == edges_.end()) break;
      node = it->second;
    }
    return best;
  }

 private:
  struct Node {
    std::optional<std::size_t> field;
  };
  // Packs the node index above the character's byte, so each (node, character) pair has its own
  // edge key.
  static std::uint64_t key(std::uint32_t node, char c) {
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
  }
  std::uint32_t child_or_new(std::uint32_t node, char c) {
    // The new node's index is the current node count, which the emplace_back makes true only when
    // the edge is new.
    auto [it, inserted] = edges_.try_emplace(key(node, c), static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) nodes_.emplace_back();
    return it->second;
  }
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

}  // namespace

// Comment lines wait in pending until a declaration takes them as its leading comment. A blank
// line, or a comment with nothing after its '#'s, drops them. Lines part at '\n' only, and the
// '\r' before it is dropped.
std::vector<Entry> read_ros_meta_entries(std::string_view text, RosDialect dialect) {
  std::vector<Entry> entries;
  std::vector<std::string_view> pending;
  Previous previous = Previous::None;

  auto blank = [&] {
    pending.clear();
    if (previous != Previous::None && previous != Previous::Break) entries.push_back(Entry{});
    previous = Previous::Break;
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A text ending in '\n' leaves an empty last piece, which is no line and must not add a Break.
    if (last && raw.empty()) break;

    const std::string_view line = trim_white_space(raw);
    if (line.empty()) {
      blank();
      continue;
    }
    if (line.front() == '#') {
      // Strips every leading '#', so "## note" gives "note".
      const std::string_view body =
          trim_white_space(line.substr(std::min(line.find_first_not_of('#'), line.size())));
      if (body.empty()) {
        blank();
        continue;
      }
      // An indented comment right after a field extends that field's comment, and right after a
      // constant it extends the constant's trailing comment. After a Break, an unread line, or at
      // the start, it leads the next declaration instead.
      if (starts_with_indent(raw) && !entries.empty()) {
        Entry& back = entries.back();
        if (previous == Previous::Field && back.kind == Entry::Kind::Field) {
          append_comment(back.comment, body);
          continue;
        }
        if (previous == Previous::Constant && back.kind == Entry::Kind::Constant) {
          append_comment(back.trailing_comment, body);
          continue;
        }
      }
      pending.push_back(body);
      continue;
    }

    // A declaration, possibly with a trailing comment.
    const std::size_t hash = line.find('#');
    const std::string_view trailing =
        hash == std::string_view::npos ? std::string_view{} : trim_white_space(line.substr(hash + 1));
    std::string leading;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i != 0) leading.push_back(' ');
      leading.append(pending[i]);
    }
    // Pending comments are used up even when the line declares nothing, so they never pass over
    // such a line.
    pending.clear();

    // The untrimmed line: in ROS 2 its leading blanks count.
    const ros_msg::RosDeclaration decl = ros_msg::read_ros_declaration(dialect, raw);
    // An unreadable line gets the schema refused once it is read; here it
    // declares nothing.
    if (decl.kind == ros_msg::RosDeclaration::Kind::None || decl.kind == ros_msg::RosDeclaration::Kind::Unreadable) {
      // With previous set to None, a following blank adds no Break, and an indented comment does
      // not attach to the declaration above.
      previous = Previous::None;
      continue;
    }
    Entry e;
    e.type = decl.type;
    e.name = decl.name;
    if (decl.kind == ros_msg::RosDeclaration::Kind::Constant) {
      e.kind = Entry::Kind::Constant;
      e.value = decl.value;
      e.leading_comment = std::move(leading);
      e.trailing_comment = std::string(trailing);
      entries.push_back(std::move(e));
      previous = Previous::Constant;
      continue;
    }
    e.kind = Entry::Kind::Field;
    // A field's comment is its leading comment, a blank, then its trailing comment. A constant
    // keeps the two apart, and only its leading comment reaches a field's description.
    if (!leading.empty() && !trailing.empty()) {
      leading.push_back(' ');
      leading.append(trailing);
      e.comment = std::move(leading);
    } else if (!leading.empty()) {
      e.comment = std::move(leading);
    } else if (!trailing.empty()) {
      e.comment = std::string(trailing);
    }
    entries.push_back(std::move(e));
    previous = Previous::Field;
  }
  return entries;
}

std::vector<std::vector<std::size_t>> attach_ros_constants(const std::vector<Entry>& entries) {
  std::vector<std::vector<std::size_t>> attachment(entries.size());
  std::vector<bool> claimed(entries.size(), false);

  // By name prefix: the longest field name wins (line order among equal
  // lengths, which the trie keeps by letting the first field of a name stay).
  PrefixTrie trie;
  // Every field is in the trie before any constant is matched, so a field lower in the section can
  // claim a constant above it.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == Entry::Kind::Field) trie.insert(entries[i].name, i);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != Entry::Kind::Constant) continue;
    if (auto field = trie.longest_match(entries[i].name)) {
      attachment[*field].push_back(i);
      claimed[i] = true;
    }
  }

  // By type: unclaimed constants of the field's base type around it.
  std::vector<std::size_t> collected;
  // Fields are visited in line order, so when two fields could take a constant by type, the
  // earlier field takes it.
  for (std::size_t f = 0; f < entries.size(); ++f) {
    if (entries[f].kind != Entry::Kind::Field) continue;
    const std::string_view base = base_type(entries[f].type);
    collected.clear();
    auto consider = [&](std::size_t i) {
      if (!claimed[i] && base_type(entries[i].type) == base) collected.push_back(i);
    };
    // Backwards, the walk passes over Break entries and stops at the previous field. Forwards, it
    // stops at the first entry that is not a constant. So a blank line ends the run below a field
    // but not the run above it.
    for (std::size_t i = f; i-- > 0;) {
      if (entries[i].kind == Entry::Kind::Field) break;
      if (entries[i].kind == Entry::Kind::Constant) consider(i);
    }
    // The backward walk finds the nearest constant first; reversing restores line order before the
    // forward ones follow.
    std::reverse(collected.begin(), collected.end());
    for (std::size_t i = f + 1; i < entries.size(); ++i) {
      if (entries[i].kind != Entry::Kind::Constant) break;
      consider(i);
    }
    for (std::size_t i : collected) {
      claimed[i] = true;
      attachment[f].push_back(i);
    }
  }
  // Prefix and type claims arrive in different orders; sorting gives each list the line order that
  // build_ros_field_meta relies on.
  for (auto& list : attachment) std::sort(list.begin(), list.end());
  return attachment;
}

DecodeResult<FieldMeta> build_ros_field_meta(const std::vector<Entry>& entries,
                                             const std::vector<std::vector<std::size_t>>& attachment,
                                             std::size_t field_entry, ExpansionBudget& budget) {
  const Entry& field = entries[field_entry];
  const std::vector<std::size_t>& constants = attachment[field_entry];  // line order
  FieldMeta meta;
  meta.name = std::string(field.name);

  // Value labels: a table indexed by value when every value is a small
  // unsigned number, else the names in line order.
  std::uint64_t largest = 0;
  bool numeric = !constants.empty();
  for (std::size_t c : constants) {
    auto v = parse_unsigned_decimal(trim_white_space(entries[c].value));
    // Values 0, 1 and 5 give a table of 6 slots, with slots 2 to 4 empty. A value of 65536, a sign
    // other than '+', or a non-number anywhere turns the whole field into the plain list of names.
    if (!v || *v >= kMaxLabelTableSlots) {
      numeric = false;
      break;
    }
    largest = std::max(largest, *v);
  }
  if (numeric) {
    const std::uint64_t slots = largest + 1;
    // Charged before the resize, so an oversized table is refused before it is allocated. slots is
    // at most 65,536, so the product cannot overflow.
    DRAVON_TRY(budget.charge(slots * sizeof(std::string)));
    meta.labels.resize(slots);
    std::uint64_t name_bytes = 0;
    for (std::size_t c : constants) {
      const std::uint64_t v = *parse_unsigned_decimal(trim_white_space(entries[c].value));
      // Two constants of one value share a slot, and the later one in line order keeps it, though
      // both names are charged.
      meta.labels[v] = std::string(entries[c].name);
      name_bytes += entries[c].name.size();
    }
    DRAVON_TRY(budget.charge(name_bytes));
  } else {
    meta.labels.reserve(constants.size());
    for (std::size_t c : constants) meta.labels.emplace_back(entries[c].name);
    DRAVON_TRY(budget.charge(labels_cost(meta.labels)));
  }

  // Description: the field's comment followed by the distinct leading
  // comments of its constants.
  std::string joined;
  std::unordered_set<std::string_view> seen;
  for (std::size_t c : constants) {
    const std::string& lead = entries[c].leading_comment;
    // Identical leading comments are joined only once.
    if (lead.empty() || !seen.insert(lead).second) continue;
    if (!joined.empty()) joined.append(". ");
    joined.append(lead);
  }
  if (joined.empty()) {
    meta.description = field.comment;
  } else if (field.comment) {
    std::string_view own = *field.comment;
    while (!own.empty() && own.back() == '.') own.remove_suffix(1);
    meta.description = text::cat(own, ". ", joined);
  } else {
    meta.description = std::move(joined);
  }
  if (meta.description) DRAVON_TRY(budget.charge(text_cost(*meta.description)));
  return meta;
}

DecodeResult<std::vector<FieldMeta>> collect_ros_field_meta(std::string_view text, RosDialect dialect,
                                                            ExpansionBudget& budget) {
  const std::vector<Entry> entries = read_ros_meta_entries(text, dialect);
  const auto attachment = attach_ros_constants(entries);
  std::vector<FieldMeta> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != Entry::Kind::Field) continue;
    // The first failed charge ends the collection, and the fields gathered before it are discarded
    // with it.
    DRAVON_TRY_ASSIGN(FieldMeta meta, build_ros_field_meta(entries, attachment, i, budget));
    out.push_back(std::move(meta));
  }
  return out;
}

// Gives this read the default kMaxRosModelBytes budget.
DecodeResult<std::vector<FieldMeta>> collect_ros_field_meta(std::string_view text, RosDialect dialect) {
  ExpansionBudget budget;
  return collect_ros_field_meta(text, dialect, budget);
}

}  // namespace dravon::decode::schema::ros_meta
