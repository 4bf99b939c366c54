#include "dravon/decode/schema/idl/text_passes.hpp"

#include <algorithm>
#include <cstdint>

#include "dravon/decode/schema/idl/constants.hpp"
#include "dravon/decode/schema/idl/literals.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::schema::idl {

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// The code point of the well-formed sequence at s[i..i+len).
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0);
  }
}

// Start of the code point that ends at s.size() (s non-empty, valid UTF-8).
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

std::string_view ident_run(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && is_ident_char(text[j])) ++j;
  return text.substr(i, j - i);
}

// The last run of identifier characters in `s` (empty when none).
std::string_view last_ident_run(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && !is_ident_char(s[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && is_ident_char(s[start - 1])) --start;
  return s.substr(start, end - start);
}

bool word_boundary_before(std::string_view text, std::size_t pos) {
  return pos == 0 || !is_ident_char(text[pos - 1]);
}
bool word_boundary_after(std::string_view text, std::size_t end) {
  return end >= text.size() || !is_ident_char(text[end]);
}

// The modules that enclose the text a pass has gone through so far: a
// "module" keyword, its name and a '{' open one, which the matching '}'
// closes; every other brace only nests. A brace in a literal does not count.
class ModuleScope {
 public:
  // Follows one more stretch of the text, one that stands outside any
  // union or enum body.
  void follow(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\'' || c == '"') {
        i = idl_literal_at(text, i).end;
        continue;
      }
      if (c == '{') {
        ++depth_;
      } else if (c == '}' && depth_ > 0) {
        if (!modules_.empty() && modules_.back().second == depth_) modules_.pop_back();
        --depth_;
      } else if (c == 'm' && keyword_at(text, i, "module")) {
        const std::string_view name = ident_run(text, skip_ws(text, i + 6));
        i = static_cast<std::size_t>(name.data() - text.data()) + name.size();
        const std::size_t open = skip_ws(text, i);
        if (!name.empty() && open < text.size() && text[open] == '{') {
          ++depth_;
          modules_.emplace_back(name, depth_);
          i = open + 1;
        }
        continue;
      }
      ++i;
    }
  }
  // Whether every open brace is a module's, so that a declaration here is
  // filed under its scoped name (one inside an interface or a struct is not
  // filed at all).
  bool in_modules_only() const { return depth_ == modules_.size(); }
  // The name scoped by the open modules ("a::b::name").
  std::string scoped(std::string_view name) const {
    std::string out;
    for (const auto& [module, depth] : modules_) text::append(out, module, "::");
    out += name;
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::size_t>> modules_;  // name, its brace's depth
  std::size_t depth_ = 0;  // braces open
};

// Where the annotation whose '@' stands at `at` ends: after its name, scoped
// or not, and after its parenthesised parameters when a '(' follows, with
// blanks allowed between these as the parser allows them.
std::size_t annotation_end(std::string_view text, std::size_t at) {
  std::size_t i = skip_ws(text, at + 1);
  if (text.substr(i, 2) == "::") i = skip_ws(text, i + 2);
  while (true) {
    i += ident_run(text, i).size();
    const std::size_t next = skip_ws(text, i);
    if (text.substr(next, 2) != "::") break;
    i = skip_ws(text, next + 2);
  }
  const std::size_t open = skip_ws(text, i);
  if (open >= text.size() || text[open] != '(') return i;
  const std::size_t close = matching_outside_literals(text, open, '(', ')');
  return close == std::string_view::npos ? text.size() : close + 1;
}

// One item of a union body: an annotation, a case or default label, or a
// member declaration. Annotations are items of their own, so that neither
// a "default" in their name nor an '=' or ':' in their parameters is read as
// a label or a cut of the member's text.
struct UnionBodyItem {
  enum class Kind : std::uint8_t { Annotation, Case, Default, Member };
  Kind kind = Kind::Member;
  std::size_t end = 0;    // where the reading goes on
  std::string_view text;  // the trimmed label of a case; the name of a member
};

// A member declaration from `i` up to its ';', which it takes, or to the end
// of the body. Its name is the last identifier before the first '[' or '='
// that stands outside its annotations and literals.
UnionBodyItem member_at(std::string_view body, std::size_t i) {
  UnionBodyItem item;
  bool cut = false;
  while (i < body.size() && body[i] != ';') {
    const char c = body[i];
    if (c == '\'' || c == '"') {
      i = idl_literal_at(body, i).end;
    } else if (c == '@') {
      i = annotation_end(body, i);
    } else if (is_ident_char(c)) {
      const std::string_view run = ident_run(body, i);
      if (!cut) item.text = run;
      i += run.size();
    } else {
      cut = cut || c == '[' || c == '=';
      ++i;
    }
  }
  item.end = i < body.size() ? i + 1 : body.size();
  return item;
}

// The item that starts at `i`, where no whitespace stands. "case" and
// "default" are labels only as keywords: "case" up to the ':' that ends its
// label, "default" when its ':' follows.
UnionBodyItem union_body_item(std::string_view body, std::size_t i) {
  using Kind = UnionBodyItem::Kind;
  if (body[i] == '@') return {Kind::Annotation, annotation_end(body, i), {}};
  if (keyword_at(body, i, "case")) {
    const auto [label, next] = split_case_label(body, i + 4);
    return {Kind::Case, next, trim_unicode(label)};
  }
  if (keyword_at(body, i, "default")) {
    const std::size_t colon = skip_ws(body, i + 7);
    if (colon < body.size() && body[colon] == ':') return {Kind::Default, colon + 1, {}};
  }
  return member_at(body, i);
}

std::vector<IdlCaseEntry> read_case_entries(std::string_view body) {
  using Kind = UnionBodyItem::Kind;
  std::vector<IdlCaseEntry> out;
  std::vector<std::string> pending;
  bool is_default = false;
  for (std::size_t i = skip_ws(body, 0); i < body.size();) {
    const UnionBodyItem item = union_body_item(body, i);
    if (item.kind == Kind::Case) {
      if (!item.text.empty()) pending.emplace_back(item.text);
    } else if (item.kind == Kind::Default) {
      is_default = true;
    } else if (item.kind == Kind::Member) {
      if (!item.text.empty()) out.push_back(IdlCaseEntry{std::string(item.text), std::move(pending), is_default});
      pending.clear();
      is_default = false;
    }
    i = skip_ws(body, item.end);
  }
  return out;
}

// Removes the case and default labels from a union body, which starts at
// `offset` of the text `edits` records the pass over.
std::string strip_case_labels(std::string_view body, std::size_t offset, TextEdits* edits) {
  using Kind = UnionBodyItem::Kind;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = skip_ws(body, 0); i < body.size();) {
    const UnionBodyItem item = union_body_item(body, i);
    if (item.kind == Kind::Case || item.kind == Kind::Default) {
      out.append(body.substr(copied, i - copied));
      if (edits != nullptr) edits->replace(offset + i, offset + item.end, 0);
      copied = item.end;
    }
    i = skip_ws(body, item.end);
  }
  out.append(body.substr(copied));
  return out;
}

// Blanks the parser passes over between the tokens of an annotation.
bool is_token_blank(char c) { return is_ws(c) || c == '\v'; }

// The next "@value" at or after `pos` that stands outside literals, also
// written with blanks between the '@' and "value", which the parser reads as
// the same annotation: where its '@' stands and where "value" ends; npos for
// both when there is none.
std::pair<std::size_t, std::size_t> find_value_annotation(std::string_view text, std::size_t pos) {
  while (true) {
    const std::size_t at = find_outside_literals(text, pos, "@");
    if (at == std::string_view::npos) return {at, at};
    std::size_t i = at + 1;
    while (i < text.size() && is_token_blank(text[i])) ++i;
    if (text.substr(i, 5) == "value") return {at, i + 5};
    pos = at + 1;
  }
}

// Splits an enum body at commas outside (), <>, [] and literals.
std::vector<std::string_view> split_enum_body(std::string_view body) {
  std::vector<std::string_view> out;
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    i = skip_idl_literal(body, i);
    if (i >= body.size()) break;
    const char c = body[i];
    if (c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(body.substr(start));
  return out;
}

// Largest enum value that gets a label table (65,537 entries at most).
constexpr std::uint64_t kMaxLabelledValue = 65536;

// The enumerators of an enum body, each with the text of its @value.
std::vector<IdlEnumerator> enumerators_of(std::string_view slice) {
  std::string_view body = trim_unicode(slice);
  while (!body.empty() && body.front() == '{') body.remove_prefix(1);
  while (!body.empty() && body.back() == '}') body.remove_suffix(1);
  std::vector<IdlEnumerator> out;
  for (std::string_view piece : split_enum_body(body)) {
    const std::string_view name = last_ident_run(piece);
    if (name.empty()) continue;
    IdlEnumerator e{std::string(name), std::nullopt};
    const std::size_t end = find_value_annotation(piece, 0).second;
    if (end != std::string_view::npos) {
      const std::size_t open = find_outside_literals(piece, end, "(");
      const std::size_t close = open == piece.npos ? piece.npos : matching_outside_literals(piece, open, '(', ')');
      if (close != piece.npos)
        e.value_text = std::string(trim_unicode(piece.substr(open + 1, close - open - 1)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<std::string>> enum_labels_of(
    const std::vector<std::pair<std::uint64_t, std::string_view>>& kept) {
  std::uint64_t largest = 0;
  for (const auto& [v, name] : kept) largest = v > largest ? v : largest;
  if (largest > kMaxLabelledValue) return std::nullopt;
  std::vector<std::string> labels(static_cast<std::size_t>(largest) + 1);
  for (const auto& [v, name] : kept) labels[static_cast<std::size_t>(v)] = std::string(name);
  return labels;
}

// Position of the first character at or after `pos` that is not White_Space.
std::size_t skip_unicode_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[pos]));
    if (pos + len > s.size() || !is_white_space(code_point(s, pos, len))) break;
    pos += len;
  }
  return pos;
}

// Where the parenthesis opening at each of `opens` (ascending positions of
// '(' outside literals) closes, counting nesting and passing over literals
// as matching_outside_literals does; npos for one that does not close. The
// text is scanned once for all of them.
std::vector<std::size_t> closing_parentheses(std::string_view text, const std::vector<std::size_t>& opens) {
  std::vector<std::size_t> closes(opens.size(), std::string_view::npos);
  // Those of `opens` not closed yet, innermost last, each with the depth
  // before it; the depth counts from the outermost of them.
  std::vector<std::pair<std::size_t, std::size_t>> waiting;
  std::size_t depth = 0;
  std::size_t next = 0;  // the first of `opens` not reached
  std::size_t i = opens.empty() ? text.size() : opens[0];
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = idl_literal_at(text, i).end;
      continue;
    }
    if (c == '(') {
      if (next < opens.size() && opens[next] == i) waiting.emplace_back(next++, depth);
      ++depth;
    } else if (c == ')' && !waiting.empty() && --depth == waiting.back().second) {
      closes[waiting.back().first] = i;
      waiting.pop_back();
      if (waiting.empty()) {
        // Nothing before the next of `opens` can close it.
        if (next == opens.size()) break;
        i = opens[next];
        continue;
      }
    }
    ++i;
  }
  return closes;
}

}  // namespace

void TextEdits::replace(std::size_t from, std::size_t to, std::size_t written) {
  if (from == to && written == 0) return;
  if (edits_.empty()) {
    edits_.push_back(Edit{from, to, from, written});
    return;
  }
  Edit& last = edits_.back();
  if (written == 0 && from == last.to) {
    // A cut right after the last stretch joins it: every byte after traces
    // back past both, and the bytes written still to the first one's start.
    last.to = to;
    return;
  }
  edits_.push_back(Edit{from, to, last.at + last.written + (from - last.to), written});
}

const TextEdits::Edit* TextEdits::last_written_by(std::size_t pos) const {
  auto next = std::upper_bound(edits_.begin(), edits_.end(), pos,
                               [](std::size_t p, const Edit& e) { return p < e.at; });
  return next == edits_.begin() ? nullptr : &*(next - 1);
}

std::size_t TextEdits::source(std::size_t pos) const {
  const Edit* e = last_written_by(pos);
  if (e == nullptr) return pos;
  if (pos < e->at + e->written) return e->from;
  return e->to + (pos - e->at - e->written);
}

std::size_t TextEdits::source_end(std::size_t pos) const {
  if (pos == 0) return 0;
  const Edit* e = last_written_by(pos - 1);
  if (e != nullptr && pos - 1 < e->at + e->written) return e->to;
  return source(pos - 1) + 1;
}

std::optional<std::size_t> TextEdits::target(std::size_t pos) const {
  auto next = std::upper_bound(edits_.begin(), edits_.end(), pos,
                               [](std::size_t p, const Edit& e) { return p < e.from; });
  if (next == edits_.begin()) return pos;
  const Edit& e = *(next - 1);
  if (pos < e.to) return std::nullopt;
  return e.at + e.written + (pos - e.to);
}

std::string_view trim_unicode(std::string_view s) {
  s.remove_prefix(skip_unicode_space(s, 0));
  while (!s.empty()) {
    const std::size_t start = last_char_start(s);
    if (!is_white_space(code_point(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool keep_idl_line(std::string_view line) {
  const std::string_view t = trim_unicode(line);
  if (t.starts_with("#") || t.starts_with("IDL:")) return false;
  return !(t.size() >= 3 && t.find_first_not_of('=') == std::string_view::npos);
}

std::string filter_idl_lines(std::string_view text, TextEdits* edits) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  std::size_t copied = 0;  // where the text is accounted for up to
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && line.ends_with('\r')) line.remove_suffix(1);
    if (keep_idl_line(line)) {
      if (edits != nullptr) edits->replace(copied, first ? start : start - 1, 0);
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
      copied = start + line.size();
    }
    start = end + 1;
  }
  if (edits != nullptr) edits->replace(copied, text.size(), 0);
  return out;
}

std::string blank_idl_comments(std::string_view text, TextEdits* edits) {
  enum class State { Code, Line, Block };
  State st = State::Code;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t cut = 0;  // where the comment being removed, or its current line, starts
  bool broke = false;   // the block comment being removed has kept a line feed
  // Whether the output line being written is one that filter_idl_lines drops
  // (a directive or section line), found once per line at its first quote.
  std::size_t line_start = 0;  // in `out`
  std::size_t known_line = std::string::npos;
  bool dropped_line = false;
  // Records the comment's bytes up to `end` as removed.
  const auto cut_to = [&](std::size_t end) {
    if (edits != nullptr) edits->replace(cut, end, 0);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (st) {
      case State::Code:
        if (c == '\'' || c == '"') {
          // A character literal stays as written: it may be a case label.
          // A string literal keeps its quotes and its length in bytes.
          IdlLiteral literal = idl_literal_at(text, i);
          if (known_line != line_start) {
            known_line = line_start;
            const std::string_view so_far = trim_unicode(std::string_view(out).substr(line_start));
            dropped_line = so_far.starts_with('#') || so_far.starts_with("IDL:");
          }
          // A literal left open in a line the filter drops later (#error
          // "it's open) ends at that line's end, as in C, instead of pairing
          // with a quote further on and swallowing the text between.
          if (dropped_line) {
            const std::size_t lf = text.find('\n', i);
            if (lf < literal.end) literal = IdlLiteral{lf, false};
          }
          if (c == '\'') {
            out.append(text.substr(i, literal.end - i));
          } else {
            out.push_back(c);
            out.append(literal.end - i - (literal.closed ? 2 : 1), ' ');
            if (literal.closed) out.push_back(c);
          }
          i = literal.end - 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
          cut = i++;
          st = State::Line;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
          cut = i++;
          broke = false;
          st = State::Block;
        } else {
          out.push_back(c);
          if (c == '\n') line_start = out.size();
        }
        break;
      case State::Line:
        if (c == '\n') {
          cut_to(i);
          out.push_back('\n');
          line_start = out.size();
          st = State::Code;
        }
        break;
      case State::Block:
        if (c == '\n') {
          cut_to(i);
          cut = i + 1;
          out.push_back('\n');
          line_start = out.size();
          broke = true;
        } else if (c == '*' && i + 1 < n && text[i + 1] == '/') {
          ++i;
          // A comment separates the tokens around it as a blank does: one
          // that kept no line feed leaves a space.
          if (edits != nullptr) edits->replace(cut, i + 1, broke ? 0 : 1);
          if (!broke) out.push_back(' ');
          st = State::Code;
        }
        break;
    }
  }
  if (st == State::Line || st == State::Block) cut_to(n);
  return out;
}

bool keyword_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos > text.size() || text.substr(pos, word.size()) != word) return false;
  return word_boundary_before(text, pos) && word_boundary_after(text, pos + word.size());
}

std::pair<std::string_view, std::size_t> split_case_label(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size()) {
    if (text[i] == '\'' || text[i] == '"') {
      // A character literal label such as ':' ends at its closing quote.
      i = idl_literal_at(text, i).end;
      continue;
    }
    if (text[i] == ':') {
      if (i + 1 < text.size() && text[i + 1] == ':') {
        i += 2;
        continue;
      }
      return {text.substr(pos, i - pos), i + 1};
    }
    ++i;
  }
  return {pos < text.size() ? text.substr(pos) : std::string_view(), text.size()};
}

std::pair<std::string, UnionShapeTable> rewrite_idl_unions(std::string_view text, bool* too_large,
                                                           std::vector<std::size_t>* discriminators,
                                                           TextEdits* edits, std::optional<IdlOpenUnion>* left_open) {
  // Records that input bytes [from, to) became `written` bytes of the output.
  const auto wrote = [&edits](std::size_t from, std::size_t to, std::size_t written) {
    if (edits != nullptr) edits->replace(from, to, written);
  };
  std::string out;
  out.reserve(text.size());
  UnionShapeTable shapes;
  ModuleScope scope;
  // Bytes of the records built so far. Each key repeats the names of all
  // its enclosing modules, so many unions inside long module names would
  // otherwise build far more than the text holds.
  std::size_t built = 0;
  std::size_t pos = 0;
  std::size_t followed = 0;  // where the scope has been followed to
  while (true) {
    const std::size_t at = find_outside_literals(text, pos, "union");
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t after = at + 5;
    if (!word_boundary_before(text, at) || !word_boundary_after(text, after)) {
      out.append(text.substr(pos, after - pos));
      pos = after;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    scope.follow(text.substr(followed, at - followed));
    const std::size_t name_start = skip_ws(text, after);
    const std::string_view name = ident_run(text, name_start);
    const std::size_t name_end = name_start + name.size();
    if (const std::size_t next = skip_ws(text, name_end); next < text.size() && text[next] == ';') {
      // A forward declaration: it has no switch or body to look for, and the
      // parser passes over it as it does every union it is shown.
      out.append(text.substr(at, after - at));
      pos = after;
      followed = at;
      continue;
    }
    std::size_t p = name_end;
    // The text ends inside this union when its switch or its body is not
    // closed: what follows it was taken for its parts.
    const auto ends_inside = [&] {
      if (left_open != nullptr && !*left_open) *left_open = IdlOpenUnion{at, std::string(name)};
    };

    std::string_view switch_type;
    const std::size_t open = find_outside_literals(text, p, "(");
    if (open == std::string_view::npos) {
      ends_inside();
      p = text.size();
    } else {
      const std::size_t close = matching_outside_literals(text, open, '(', ')');
      if (close == std::string_view::npos) {
        ends_inside();
        const std::size_t last = text.empty() ? 0 : last_char_start(text);
        switch_type = open + 1 < last ? text.substr(open + 1, last - open - 1) : std::string_view();
        p = text.size();
      } else {
        switch_type = text.substr(open + 1, close - open - 1);
        p = close + 1;
      }
    }
    switch_type = trim_unicode(switch_type);

    std::string_view body;
    const std::size_t brace = find_outside_literals(text, p, "{");
    const std::size_t end =
        brace == std::string_view::npos ? brace : matching_outside_literals(text, brace, '{', '}');
    std::size_t body_start = text.size();
    if (end == std::string_view::npos) {
      ends_inside();
      p = text.size();
    } else {
      body_start = brace + 1;
      body = text.substr(body_start, end - body_start);
      p = end + 1;
    }
    p = skip_ws(text, p);
    if (p < text.size() && text[p] == ';') ++p;

    if (!name.empty() && scope.in_modules_only()) {
      std::string key = scope.scoped(name);
      const std::size_t bytes = kUnionShapeEntryBytes + key.size() + switch_type.size() + body.size();
      if (bytes > kMaxUnionShapeBytes - built) {
        if (too_large != nullptr) *too_large = true;
        built = kMaxUnionShapeBytes;
      } else {
        built += bytes;
        shapes.insert_or_assign(std::move(key), IdlUnionShape{std::string(switch_type), read_case_entries(body)});
      }
    }
    // The words written stand for the text they replace: the keyword, the
    // blanks and parenthesis between the name and the switch type or the
    // body, and the body's closing brace with what follows it.
    wrote(at, name_start, 7);
    text::append(out, "struct ", name, " { ");
    if (!switch_type.empty()) {
      const auto switch_start = static_cast<std::size_t>(switch_type.data() - text.data());
      wrote(name_end, switch_start, 3);
      text::append(out, switch_type, " ");
      if (discriminators != nullptr) discriminators->push_back(out.size());
      text::append(out, kUnionDiscriminator, "; ");
      wrote(switch_start + switch_type.size(), body_start, kUnionDiscriminator.size() + 3);
    } else {
      wrote(name_end, body_start, 3);
    }
    text::append(out, strip_case_labels(body, body_start, edits), " };");
    wrote(body_start + body.size(), p, 3);
    pos = followed = p;
  }
  return {std::move(out), std::move(shapes)};
}

EnumeratorTable collect_valued_enums(std::string_view text, bool* too_large) {
  EnumeratorTable table;
  // Bytes of the records built so far, counting those a later enum of the
  // same name replaced.
  std::size_t built = 0;
  ModuleScope scope;
  std::size_t pos = 0;
  std::size_t followed = 0;  // where the scope has been followed to
  while (true) {
    const std::size_t at = find_outside_literals(text, pos, "enum");
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 4;
    if (!word_boundary_before(text, at) || !word_boundary_after(text, after)) {
      pos = after;
      continue;
    }
    scope.follow(text.substr(followed, at - followed));
    const std::string_view name = ident_run(text, skip_ws(text, after));
    const std::size_t name_end = static_cast<std::size_t>(name.data() - text.data()) + name.size();
    const std::size_t brace = find_outside_literals(text, name_end, "{");
    if (brace == std::string_view::npos) break;
    const std::size_t close = matching_outside_literals(text, brace, '{', '}');
    const std::string_view slice =
        close == std::string_view::npos ? text.substr(brace) : text.substr(brace, close - brace + 1);
    pos = followed = close == std::string_view::npos ? text.size() : close + 1;
    if (find_value_annotation(slice, 0).first == std::string_view::npos || !scope.in_modules_only()) continue;
    std::string key = scope.scoped(name);
    std::vector<IdlEnumerator> enumerators = enumerators_of(slice);
    built += key.size();
    for (const IdlEnumerator& e : enumerators)
      built += sizeof(IdlEnumerator) + e.name.size() + (e.value_text ? e.value_text->size() : 0);
    table.insert_or_assign(std::move(key), std::move(enumerators));
    if (built > kMaxEnumLabelBytes) {
      if (too_large != nullptr) *too_large = true;
      break;
    }
  }
  return table;
}

std::optional<std::uint64_t> read_enum_value(std::string_view text) {
  const std::optional<IdlInteger> v = idl_number_text(text).value();
  if (!v || v->negative) return std::nullopt;
  return v->magnitude;
}

EnumLabelTable enum_value_labels(const EnumeratorTable& enums, const EnumValueReader& read, bool* too_large,
                                 EnumValueTable* values, UnreadEnumValueTable* unread) {
  EnumLabelTable table;
  // Bytes of the records built and of the work of reading their values: a
  // record may hold up to 65,537 texts, and a value may name a constant
  // looked for in many enclosing modules.
  std::size_t built = 0;
  const auto stop = [&] {
    if (too_large != nullptr) *too_large = true;
    return std::move(table);
  };
  for (const auto& [key, enumerators] : enums) {
    std::vector<std::pair<std::uint64_t, std::string_view>> kept;
    const IdlEnumerator* missing = nullptr;
    // The value of an enumerator without one of its own; nothing past 2^64 - 1.
    std::optional<std::uint64_t> next = 0;
    for (const IdlEnumerator& e : enumerators) {
      const std::optional<std::uint64_t> value = e.value_text ? read(key, *e.value_text, built) : next;
      if (built > kMaxEnumLabelBytes) return stop();
      if (!value) {
        missing = &e;
        break;
      }
      kept.emplace_back(*value, e.name);
      next = *value == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(*value + 1);
    }
    std::optional<std::vector<std::string>> record;
    if (missing != nullptr) {
      if (unread != nullptr) unread->insert_or_assign(key, *missing);
    } else if (!kept.empty()) {
      record = enum_labels_of(kept);
      if (!record && values != nullptr) {
        // Values too large for a label list are still what a union's case
        // labels naming these enumerators stand for.
        std::vector<std::pair<std::uint64_t, std::string>> pairs;
        pairs.reserve(kept.size());
        for (const auto& [v, n] : kept) {
          pairs.emplace_back(v, std::string(n));
          built += sizeof(pairs.back()) + n.size();
        }
        values->insert_or_assign(key, std::move(pairs));
      }
    }
    built += key.size();
    if (record)
      for (const std::string& label : *record) built += sizeof(std::string) + label.size();
    table.insert_or_assign(key, std::move(record));
    if (built > kMaxEnumLabelBytes) return stop();
  }
  return table;
}

std::string remove_value_annotations(std::string_view text, TextEdits* edits) {
  // The '(' that stands first after each annotation, found first, so that
  // one scan of the text finds where each closes: one annotation's argument
  // may reach to the end of the text without closing, and the next's be
  // closed within it.
  std::vector<std::size_t> opens;
  for (std::size_t pos = 0;;) {
    const std::size_t end = find_value_annotation(text, pos).second;
    if (end == std::string_view::npos) break;
    const std::size_t next = skip_unicode_space(text, end);
    if (next < text.size() && text[next] == '(') opens.push_back(next);
    pos = end;
  }
  const std::vector<std::size_t> closes = closing_parentheses(text, opens);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t k = 0;  // the first of `opens` not passed
  while (true) {
    const auto [at, end] = find_value_annotation(text, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos));
    pos = end;
    const std::size_t next = skip_unicode_space(text, end);
    while (k < opens.size() && opens[k] < next) ++k;
    if (k < opens.size() && opens[k] == next && closes[k] != std::string_view::npos) pos = closes[k] + 1;
    if (edits != nullptr) edits->replace(at, pos, 0);
  }
}

std::string rewrite_unsigned_short(std::string_view text, TextEdits* edits) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t at = find_outside_literals(text, search, "unsigned");
    if (at == std::string_view::npos) break;
    search = at + 8;
    if (!word_boundary_before(text, at)) continue;
    const std::size_t s = skip_ws(text, at + 8);
    if (s == at + 8 || text.substr(s, 5) != "short" || !word_boundary_after(text, s + 5)) continue;
    out.append(text.substr(pos, at - pos));
    out.append("uint16");
    pos = s + 5;
    if (edits != nullptr) edits->replace(at, pos, 6);
    search = pos;
  }
  out.append(text.substr(pos));
  return out;
}

std::string rewrite_wide_strings(std::string_view text, TextEdits* edits, std::vector<std::size_t>* names) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t at = find_outside_literals(text, search, "wstring");
    if (at == std::string_view::npos) break;
    search = at + 7;
    if (!word_boundary_before(text, at) || !word_boundary_after(text, at + 7)) continue;
    out.append(text.substr(pos, at - pos));
    if (names != nullptr) names->push_back(out.size());
    out.append(kWideStringName);
    pos = at + 7;
    const std::size_t s = skip_ws(text, pos);
    if (s < text.size() && text[s] == '<') {
      const std::size_t close = find_outside_literals(text, s, ">");
      pos = close == std::string_view::npos ? text.size() : close + 1;
    }
    if (edits != nullptr) edits->replace(at, pos, kWideStringName.size());
    search = pos;
  }
  out.append(text.substr(pos));
  return out;
}

unsigned strip_radix_prefix(std::string_view& s) {
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char r = s[1];
    if (r == 'x' || r == 'X') base = 16;
    if (r == 'o' || r == 'O') base = 8;
    if (r == 'b' || r == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  return base;
}

std::optional<std::uint64_t> digits_value(std::string_view s, unsigned base, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 99;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    }
    if (d >= base || v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

}  // namespace dravon::decode::schema::idl
