#include "dravon/decode/json_value.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "dravon/decode/wire/wire_text.hpp"
#include "dravon/text.hpp"

namespace dravon::decode {

namespace {

// Line (1-based) and column (1-based, in bytes) of the byte at `offset`.
std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return text::cat("line ", line, ", column ", offset - line_start + 1);
}

// Offset of the bracket that opens the container nested `depth` levels deep.
// Only called after the reader accepted everything before that bracket, so a
// plain scan that steps over strings sees the same structure.
std::size_t find_nesting_bracket(std::string_view text, std::size_t depth) {
  std::size_t level = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++level == depth) return i;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return text.size();
}

// The library prefixes its messages with "[json.exception.<kind>.<id>] ",
// and quotes the bytes it last read as they are, which need not be UTF-8.
std::string reader_message(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what = what.substr(close + 2);
  }
  std::string scratch;
  return std::string(wire::utf8_lossy(
      Bytes(reinterpret_cast<const std::uint8_t*>(what.data()), what.size()), scratch));
}

}  // namespace

class JsonSaxBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit JsonSaxBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() {
    push(JsonKind::Null);
    return true;
  }
  bool boolean(bool v) {
    push(JsonKind::Bool).b = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    // Only negative integers arrive here, and "-0" as a signed zero, which
    // is the integer 0.
    if (v >= 0) push(JsonKind::Unsigned).u = static_cast<std::uint64_t>(v);
    else push(JsonKind::Negative).i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    push(JsonKind::Unsigned).u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    push(JsonKind::Float).f = v;
    return true;
  }
  bool string(string_t& v) {
    auto offset = doc_.arena_.size();
    doc_.arena_.append(v);
    JsonNode& n = push(JsonKind::String);
    n.first = offset;
    n.count = v.size();
    return true;
  }
  bool binary(binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(JsonKind::Object); }
  bool start_array(std::size_t) { return open(JsonKind::Array); }

  bool key(string_t& k) {
    key_offset_ = doc_.arena_.size();
    key_length_ = k.size();
    doc_.arena_.append(k);
    return true;
  }

  bool end_array() {
    Frame f = frames_.back();
    frames_.pop_back();
    JsonNode& n = doc_.nodes_[f.node];
    n.count = f.children;
    n.end = doc_.nodes_.size();
    return true;
  }

  bool end_object() {
    Frame f = frames_.back();
    frames_.pop_back();
    // Order the members by key; among equal keys the stable sort keeps text
    // order, and the last one is kept.
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(f.pending_begin);
    const std::string& arena = doc_.arena_;
    auto key_of = [&arena](const JsonMember& m) {
      return std::string_view(arena).substr(m.key_offset, m.key_length);
    };
    std::stable_sort(first, pending_.end(), [&](const JsonMember& a, const JsonMember& b) {
      return key_of(a) < key_of(b);
    });
    std::size_t out_begin = doc_.members_.size();
    for (auto it = first; it != pending_.end(); ++it) {
      auto next = it + 1;
      if (next != pending_.end() && key_of(*next) == key_of(*it)) continue;
      doc_.members_.push_back(*it);
    }
    pending_.erase(first, pending_.end());
    JsonNode& n = doc_.nodes_[f.node];
    n.first = out_begin;
    n.count = doc_.members_.size() - out_begin;
    n.end = doc_.nodes_.size();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_message(ex.what());
    if (error_.find(" at line ") == std::string::npos) {
      // Errors such as a number overflow name no place; add it.
      text::append(error_, " at ", line_column(text_, position == 0 ? 0 : position - 1));
    }
    return false;
  }

  void set_text(std::string_view t) { text_ = t; }
  bool nesting_refused() const { return nesting_refused_; }
  std::string take_error() { return std::move(error_); }

 private:
  struct Frame {
    std::size_t node;
    std::size_t children;
    std::size_t pending_begin;
  };

  JsonNode& push(JsonKind kind) {
    std::size_t index = doc_.nodes_.size();
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      ++parent.children;
      if (doc_.nodes_[parent.node].kind == JsonKind::Object)
        pending_.push_back(JsonMember{key_offset_, key_length_, index});
    }
    JsonNode& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.end = index + 1;
    return n;
  }

  bool open(JsonKind kind) {
    if (frames_.size() + 1 >= kJsonMaxNesting) {
      nesting_refused_ = true;
      return false;
    }
    push(kind);
    frames_.push_back(Frame{doc_.nodes_.size() - 1, 0, pending_.size()});
    return true;
  }

  JsonDocument& doc_;
  std::string_view text_;
  std::vector<Frame> frames_;
  std::vector<JsonMember> pending_;
  std::size_t key_offset_ = 0;
  std::size_t key_length_ = 0;
  bool nesting_refused_ = false;
  std::string error_;
};

namespace {

// The reader ends a text at its first NUL byte. After a value it accepted,
// NUL bytes alone (a C writer's terminator) do end the text; a NUL followed
// by anything else is a character after the value. The offset of that NUL.
std::optional<std::size_t> nul_before_more(std::string_view text) {
  std::size_t end = text.size();
  while (end != 0 && text[end - 1] == '\0') --end;
  if (end == 0) return std::nullopt;
  const void* nul = std::memchr(text.data(), '\0', end);
  if (nul == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
}

}  // namespace

Result<void, std::string> JsonDocument::parse(std::string_view text) {
  DRAVON_TRY(parse_to_nul(text));
  const std::optional<std::size_t> nul = nul_before_more(text);
  if (!nul) return {};
  // Read again with another control character in the NUL's place, which the
  // reader refuses, for its own message; the character it quotes is put back.
  std::string refused(text);
  refused[*nul] = '\x01';
  auto again = parse_to_nul(refused);
  std::string message = again.ok() ? std::string("invalid JSON text") : again.take_error();
  if (auto at = message.rfind("<U+0001>"); at != std::string::npos) message.replace(at, 8, "<U+0000>");
  return fail(std::move(message));
}

Result<void, std::string> JsonDocument::parse_to_nul(std::string_view text) {
  nodes_.clear();
  members_.clear();
  arena_.clear();
  JsonSaxBuilder builder(*this);
  builder.set_text(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(reader_message(e.what()));
  }
  if (ok) return {};
  if (builder.nesting_refused()) {
    std::size_t at = find_nesting_bracket(text, kJsonMaxNesting);
    return fail(text::cat("recursion limit exceeded at ", line_column(text, at)));
  }
  std::string err = builder.take_error();
  if (err.empty()) err = "invalid JSON text";
  return fail(std::move(err));
}

const JsonNode* JsonDocument::find(const JsonNode& object, std::string_view key) const {
  if (object.kind != JsonKind::Object) return nullptr;
  const JsonMember* b = members_begin(object);
  const JsonMember* e = members_end(object);
  const JsonMember* it = std::lower_bound(
      b, e, key, [this](const JsonMember& m, std::string_view k) { return this->key(m) < k; });
  if (it != e && this->key(*it) == key) return &nodes_[it->value];
  return nullptr;
}

}  // namespace dravon::decode
