#include "dravon/decode/schema/ros_msg.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dravon/decode/schema/ros_meta.hpp"
#include "dravon/decode/schema/ros_python_text.hpp"
#include "dravon/text.hpp"
#include "dravon/text/utf8.hpp"

namespace dravon::decode::schema::ros_msg {

using ros_meta::ExpansionBudget;
using ros_meta::FieldMeta;
using ros_meta::text_cost;

std::string normalize_ros_type_name(std::string_view name) {
  const std::size_t first = name.find('/');
  if (first == std::string_view::npos) return std::string(name);
  const std::size_t second = name.find('/', first + 1);
  if (second == std::string_view::npos) return std::string(name);
  if (name.find('/', second + 1) != std::string_view::npos) return std::string(name);
  if (name.substr(first + 1, second - first - 1) != "msg") return std::string(name);
  return text::cat(name.substr(0, first), "/", name.substr(second + 1));
}

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

template <class V>
const V* find(const TextMap<V>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The package of a type name: its first "/"-separated component, when it
// has more than one.
std::string_view package_of(std::string_view name) {
  const std::size_t slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

struct Section {
  std::optional<std::string_view> name;
  std::vector<std::string_view> lines;
};

// The comment pass results of one section, by field name (a later
// declaration of a name wins; a section that declares one twice is refused
// once read).
struct SectionMeta {
  std::vector<FieldMeta> fields;
  std::unordered_map<std::string_view, const FieldMeta*> by_name;
};

constexpr std::uint64_t kSectionCost = sizeof(Section);
constexpr std::uint64_t kLineCost = sizeof(std::string_view);

// A service (.srv) or action (.action) text is not a message. rosbag2 stores
// a service-event channel's schema as its service's text after a "SRV:"
// naming line, which leaves the root section empty; a bare .srv text would
// read as one message of the request and response fields run together. No
// message line begins with "---" (a field line needs a type word), so such a
// line marks the text as a service's or an action's in either dialect.
bool is_divider(std::string_view line) {
  return text::trim_white_space(line.substr(0, line.find('#'))).starts_with("---");
}

Failure<DecodeError> refuse_non_message(std::string_view root_type, std::string_view what) {
  return error::decode_fail(text::cat("ROS schema: ",
                                      root_type.empty() ? std::string("the schema") : text::cat("'", root_type, "'"),
                                      " holds ", what, ", not a message"));
}

// What a section with `dividers` "---" lines holds: a service has one, an
// action two.
std::string_view divided_definition(std::size_t dividers) {
  if (dividers == 1) return "a service definition (a '---' line)";
  if (dividers == 2) return "an action definition (two '---' lines)";
  return "a service or action definition ('---' lines)";
}

// The next line of `text` from `pos`, which moves past its line break. ROS 1
// lines end at "\n" (a "\r" before it dropped); ROS 2 lines end where
// Python's str.splitlines ends them, as ROS 2's own parser splits a text.
std::string_view next_line(RosDialect dialect, std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  if (dialect == RosDialect::Ros2) {
    for (; pos < text.size(); ++pos) {
      if (const std::size_t len = python::line_break_at(text, pos); len != 0) {
        const std::string_view line = text.substr(start, pos - start);
        pos += len;
        return line;
      }
    }
    return text.substr(start);
  }
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    pos = text.size();
    return text.substr(start);
  }
  pos = end + 1;
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

DecodeResult<std::vector<Section>> split_sections(RosDialect dialect, std::string_view text,
                                                  std::string_view root_type, ExpansionBudget& budget) {
  std::vector<Section> sections(1);
  DRAVON_TRY(budget.charge(kSectionCost));
  std::size_t dividers = 0;  // in the current section
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = next_line(dialect, text, pos);
    if (line.starts_with("====")) {
      if (dividers != 0) return refuse_non_message(root_type, divided_definition(dividers));
      DRAVON_TRY(budget.charge(kSectionCost));
      sections.emplace_back();
    } else if (line.starts_with("MSG: ")) {
      sections.back().name = text::trim_white_space(line.substr(4));
    } else if (line.starts_with("SRV: ")) {
      return refuse_non_message(root_type, "a service definition (a 'SRV:' section)");
    } else if (line.starts_with("ACTION: ")) {
      return refuse_non_message(root_type, "an action definition (an 'ACTION:' section)");
    } else {
      if (is_divider(line)) ++dividers;
      DRAVON_TRY(budget.charge(kLineCost));
      sections.back().lines.push_back(line);
    }
  }
  if (dividers != 0) return refuse_non_message(root_type, divided_definition(dividers));
  return sections;
}

// Classifies a built-in type word; false when `base` names a message.
bool classify_builtin(RosDialect dialect, std::string_view base, FieldDef& f) {
  struct Word {
    std::string_view word;
    PrimitiveType ros1;
    PrimitiveType ros2;
  };
  using P = PrimitiveType;
  static constexpr Word kWords[] = {
      {"bool", P::Bool, P::Bool},          {"int8", P::Int8, P::Int8},
      {"int16", P::Int16, P::Int16},       {"int32", P::Int32, P::Int32},
      {"int64", P::Int64, P::Int64},       {"uint8", P::UInt8, P::UInt8},
      {"uint16", P::UInt16, P::UInt16},    {"uint32", P::UInt32, P::UInt32},
      {"uint64", P::UInt64, P::UInt64},    {"float32", P::Float32, P::Float32},
      {"float64", P::Float64, P::Float64}, {"string", P::String, P::String},
      {"wstring", P::String, P::WString},  {"byte", P::Int8, P::UInt8},
      {"char", P::UInt8, P::Int8},
  };
  if (base == "time") {
    f.field_kind = FieldKind::Time;
    return true;
  }
  if (base == "duration") {
    f.field_kind = FieldKind::Duration;
    return true;
  }
  for (const Word& w : kWords) {
    if (w.word == base) {
      f.field_kind = FieldKind::Primitive;
      f.primitive = dialect == RosDialect::Ros1 ? w.ros1 : w.ros2;
      return true;
    }
  }
  return false;
}

std::uint64_t field_cost(const FieldDef& f) {
  return sizeof(FieldDef) + f.name.size() + f.type_name.size() + f.dims.size() * sizeof(ArrayDim);
}

// ROS 2 readers know builtin_interfaces/Time and Duration without a section
// of their own, and writers leave those sections out. Both hold the same two
// members; the result is the message a section with those lines would give.
bool is_ros2_builtin_time(std::string_view normalized) {
  return normalized == "builtin_interfaces/Time" || normalized == "builtin_interfaces/Duration";
}

std::vector<FieldDef> ros2_builtin_time_fields() {
  std::vector<FieldDef> fields(2);
  fields[0].name = "sec";
  fields[0].type_name = "int32";
  fields[0].primitive = PrimitiveType::Int32;
  fields[1].name = "nanosec";
  fields[1].type_name = "uint32";
  fields[1].primitive = PrimitiveType::UInt32;
  return fields;
}

class Reader {
 public:
  Reader(RosDialect dialect, std::vector<Section> sections, std::string_view root_type,
         ExpansionBudget& budget)
      : dialect_(dialect), sections_(std::move(sections)), meta_(sections_.size()), budget_(budget),
        root_package_(package_of(root_type)), root_type_(root_type) {}

  DecodeResult<MessageSchema> run() {
    for (std::size_t i = 1; i < sections_.size(); ++i) {
      if (!sections_[i].name) continue;
      const std::string_view name = *sections_[i].name;
      section_map_.insert_or_assign(std::string(name), i);
      remember_last_component(name);
      std::string normalized = normalize_ros_type_name(name);
      if (normalized != name) {
        remember_last_component(normalized);
        section_map_.insert_or_assign(std::move(normalized), i);
      }
    }
    DRAVON_TRY(budget_.charge(sizeof(MessageDef)));
    schema_.push(MessageDef{});
    schema_.root_index = 0;
    DRAVON_TRY(open_frame(0, 0, root_package_, root_type_));
    // Nested types are read with an explicit stack, so that a long chain of
    // dependencies cannot exhaust the call stack.
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      const Section& section = sections_[frame.section];
      if (frame.next_line == section.lines.size()) {
        DRAVON_TRY(refuse_repeated_field(frame.fields));
        schema_.set_fields(frame.message, std::move(frame.fields));
        stack_.pop_back();
        continue;
      }
      const std::string_view line = section.lines[frame.next_line++];
      DRAVON_TRY(read_line(line));
    }
    return std::move(schema_);
  }

 private:
  struct Frame {
    std::size_t section;
    std::uint64_t message;
    std::size_t next_line = 0;
    std::vector<FieldDef> fields;
    const SectionMeta* meta = nullptr;
    std::string_view package;  // of the message being read; may be empty
    std::string_view type;     // the message's type name, for diagnostics; may be empty
  };

  void remember_last_component(std::string_view key) {
    by_last_component_.try_emplace(std::string(last_component(key)), std::string(key));
  }

  DecodeResult<const SectionMeta*> section_meta(std::size_t index) {
    if (!meta_[index]) {
      const Section& section = sections_[index];
      std::string joined;
      for (std::size_t i = 0; i < section.lines.size(); ++i) {
        if (i != 0) joined.push_back('\n');
        joined.append(section.lines[i]);
      }
      auto meta = std::make_unique<SectionMeta>();
      DRAVON_TRY_ASSIGN(meta->fields, ros_meta::collect_ros_field_meta(joined, dialect_, budget_));
      for (const FieldMeta& m : meta->fields) meta->by_name.insert_or_assign(m.name, &m);
      meta_[index] = std::move(meta);
    }
    return meta_[index].get();
  }

  // Starts reading section `index` into the fields of message `message`.
  DecodeResult<void> open_frame(std::size_t index, std::uint64_t message, std::string_view package,
                                std::string_view type) {
    // Each read walks the whole section; charging its size bounds the work
    // of a section read again under many aliases of its type.
    std::uint64_t work = 0;
    for (std::string_view line : sections_[index].lines) work += line.size() + 1;
    DRAVON_TRY(budget_.charge(work));
    DRAVON_TRY_ASSIGN(const SectionMeta* meta, section_meta(index));
    stack_.push_back(Frame{index, message, 0, {}, meta, package, type});
    return {};
  }

  std::optional<std::size_t> find_named_section(std::string_view type, std::string_view normalized) const {
    if (const std::size_t* hit = find(section_map_, type)) return *hit;
    if (const std::size_t* hit = find(section_map_, normalized)) return *hit;
    return std::nullopt;
  }

  std::optional<std::size_t> find_section_by_last_component(std::string_view type) const {
    if (const std::string* key = find(by_last_component_, last_component(type))) {
      return *find(section_map_, *key);
    }
    return std::nullopt;
  }

  // Why `what` ("field 'x'", "the line '...'") of the message being read
  // cannot be read.
  Failure<DecodeError> refuse(std::string_view what, std::string_view why) const {
    const std::string_view message = stack_.back().type;
    return error::decode_fail(text::cat("ROS schema: cannot read ", what, " in ",
                                        message.empty() ? std::string("the root message")
                                                        : text::cat("'", message, "'"),
                                        ": ", why));
  }

  Failure<DecodeError> refuse_field(std::string_view field, std::string_view why) const {
    return refuse(text::cat("field '", field, "'"), why);
  }

  // A line no reader reads might be anything to its writer: whether bytes
  // of it come before the next field's is not known.
  Failure<DecodeError> refuse_line(std::string_view line, std::string_view why) const {
    return refuse(text::cat("the line '", text::trim_white_space(line.substr(0, line.find('#'))), "'"), why);
  }

  // Fields are read by position, so a field whose type has no definition
  // leaves every later field at an unknown place: the schema is refused.
  Failure<DecodeError> refuse_undefined(std::string_view field, std::string_view type) const {
    return refuse_field(field, text::cat("its type '", type, "' has no definition in the schema"));
  }

  // Two fields of one name would make two columns of that name, and a
  // reader looking fields up by name would find the first for both. The
  // fields are those read_line took, so a constant (as read_ros_declaration
  // tells it) never counts.
  DecodeResult<void> refuse_repeated_field(const std::vector<FieldDef>& fields) const {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const FieldDef& f : fields) names.push_back(f.name);
    if (auto repeat = first_repeated_name(names))
      return refuse_field(names[repeat->again], "a field before it has the same name");
    return {};
  }

  DecodeResult<void> read_line(std::string_view line) {
    const RosDeclaration decl = read_ros_declaration(dialect_, line);
    if (decl.kind == RosDeclaration::Kind::Unreadable) return refuse_line(line, decl.why);
    if (decl.kind != RosDeclaration::Kind::Field) return {};
    const std::string_view type = decl.type;
    const std::string_view base = decl.base;

    FieldDef f;
    std::optional<std::size_t> new_section;
    if (decl.message_type || !classify_builtin(dialect_, base, f)) {
      // A bare name means the referring message's own package's type when
      // there is one, as ROS resolves it; otherwise any type of that name.
      std::string_view name = base;
      std::string qualified;
      if (!stack_.back().package.empty() && base.find('/') == std::string_view::npos) {
        qualified = text::cat(stack_.back().package, "/", base);
        if (find(section_map_, qualified)) name = qualified;
      }
      const std::string normalized = normalize_ros_type_name(name);
      const std::uint64_t* known = find(resolved_, name);
      if (!known) known = find(resolved_, normalized);
      if (known) {
        f.message_index = *known;
      } else {
        new_section = find_named_section(name, normalized);
        const bool builtin_time =
            !new_section && dialect_ == RosDialect::Ros2 && is_ros2_builtin_time(normalized);
        if (!new_section && !builtin_time) new_section = find_section_by_last_component(name);
        if (!new_section && !builtin_time) return refuse_undefined(decl.name, type);
        DRAVON_TRY(budget_.charge(sizeof(MessageDef)));
        f.message_index = schema_.push(MessageDef{});
        resolved_.try_emplace(std::string(name), f.message_index);
        resolved_.try_emplace(normalized, f.message_index);
        if (builtin_time) {
          std::vector<FieldDef> fields = ros2_builtin_time_fields();
          for (const FieldDef& member : fields) DRAVON_TRY(budget_.charge(field_cost(member)));
          schema_.set_fields(f.message_index, std::move(fields));
        }
      }
      f.field_kind = FieldKind::Message;
    }
    f.name = std::string(decl.name);
    f.type_name = std::string(type);
    if (decl.array == RosDeclaration::Array::Fixed) {
      f.array_kind = ArrayKind::Fixed;
      f.array_count = decl.count;
      f.dims.push_back(ArrayDim::fixed(decl.count));
    } else if (decl.array == RosDeclaration::Array::Sequence) {
      f.array_kind = ArrayKind::Sequence;
      f.dims.push_back(ArrayDim::unbounded());
    }
    // Charged before the description and labels are copied in.
    DRAVON_TRY(budget_.charge(field_cost(f)));
    const SectionMeta& meta = *stack_.back().meta;
    if (auto it = meta.by_name.find(f.name); it != meta.by_name.end()) {
      const FieldMeta& m = *it->second;
      DRAVON_TRY(budget_.charge((m.description ? m.description->size() : 0) +
                                ros_meta::labels_cost(m.labels)));
      f.description = m.description;
      if (!m.labels.empty()) f.labels = m.labels;
    }
    const std::uint64_t nested = f.message_index;
    stack_.back().fields.push_back(std::move(f));
    if (new_section)
      DRAVON_TRY(open_frame(*new_section, nested, package_of(*sections_[*new_section].name),
                            *sections_[*new_section].name));
    return {};
  }

  RosDialect dialect_;
  std::vector<Section> sections_;
  std::vector<std::unique_ptr<SectionMeta>> meta_;
  ExpansionBudget& budget_;
  TextMap<std::size_t> section_map_;
  TextMap<std::string> by_last_component_;  // last name component -> a section map key
  TextMap<std::uint64_t> resolved_;
  MessageSchema schema_;
  std::vector<Frame> stack_;
  std::string root_package_;
  std::string root_type_;
};

}  // namespace

DecodeResult<MessageSchema> parse_ros_definition(RosDialect dialect, std::string_view schema,
                                                 std::string_view root_type) {
  if (auto fault = text::utf8_error(schema)) {
    return error::decode_fail(text::cat("ROS schema not UTF-8: ", *fault));
  }
  ExpansionBudget budget;
  DRAVON_TRY_ASSIGN(std::vector<Section> sections, split_sections(dialect, schema, root_type, budget));
  Reader reader(dialect, std::move(sections), root_type, budget);
  return reader.run();
}

}  // namespace dravon::decode::schema::ros_msg
