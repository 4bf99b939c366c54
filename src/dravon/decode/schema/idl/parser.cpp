/*
 * Turns IDL text into a list of `Definition`s in two passes: a `Lexer` cuts the whole text into
 * tokens ending in one End token, then a recursive-descent `Parser` walks that vector by index.
 * The lexer reads literals through `idl_literal_at`, and reads a name a text pass wrote only at
 * the offsets listed in `written_names`. The parser keeps only the first failure (its token
 * position and message), and `error_at` turns that into a line and column. A shared `depth_`
 * counter, raised by each `Nest`, bounds recursion to `kMaxParseNesting`. Constant expressions are
 * checked for syntax, but only a lone literal, name or signed operand is kept.
 */
#include "dravon/decode/schema/idl/parser.hpp"

#include <initializer_list>
#include <optional>

#include "dravon/decode/schema/idl/constants.hpp"
#include "dravon/decode/schema/idl/literals.hpp"
#include "dravon/decode/schema/idl/text_passes.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::schema::idl {

// A leading "::" (`absolute`) is not written; parts {"a", "b"} give "a::b".
std::string ScopedName::joined() const {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += "::";
    out += parts[i];
  }
  return out;
}

std::string ParseError::to_string() const {
  return text::cat("line ", line, ", column ", column, ": ", message);
}

void ParseError::place(std::string_view text, std::size_t pos) {
  offset = pos;
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

namespace {

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// A non-digit gives 99, so it fails every `< base` test in `skip_digits`; for example, 'a' passes
// for base 16 but stops base 8.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// `text` views the source: the whole token, with any 'L' prefix and the quotes of a literal.
// `fits_u64` and `value` are set only for Int tokens, and for Char they come later from the
// parser.
struct Token {
  enum class Kind : std::uint8_t { Ident, Int, Float, Char, String, Punct, End };
  Kind kind = Kind::End;
  std::size_t pos = 0;
  std::string_view text;
  bool fits_u64 = false;  // Int
  std::uint64_t value = 0;
};

// Used in "expected …, found …" messages; a literal is named by its kind, not its contents.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::End:
      return "the end of the text";
    case Token::Kind::String:
      return "a string literal";
    case Token::Kind::Char:
      return "a character literal";
    default:
      return text::cat("'", t.text, "'");
  }
}

// Produces tokens in ascending position order, which `written_name_at` depends on to walk
// `written_names_` forward only.
class Lexer {
 public:
  Lexer(std::string_view text, std::span<const std::size_t> written_names)
      : text_(text), written_names_(written_names) {}

  // Fills `out` with every token and a final End token; false with `error`
  // set on a malformed token.
  bool run(std::vector<Token>& out, std::size_t& error_pos, std::string& error) {
    std::size_t i = 0;
    const std::size_t n = text_.size();
    while (true) {
      while (i < n && is_space(text_[i])) ++i;
      if (i >= n) break;
      const std::size_t start = i;
      const char c = text_[i];
      Token t;
      t.pos = start;
      // Checked before any other token kind, so a written name becomes one Ident token whatever
      // characters it holds.
      if (const std::size_t written = written_name_at(start); written != 0) {
        t.kind = Token::Kind::Ident;
        t.text = text_.substr(start, written);
        out.push_back(t);
        i += written;
        continue;
      }
      // After this step `i` points at the quote while `start` still points at the 'L', so the
      // token text keeps the prefix.
      if ((c == 'L') && i + 1 < n && (text_[i + 1] == '"' || text_[i + 1] == '\'')) {
        ++i;  // wide literal prefix
      }
      const char q = text_[i];
      // An 'L' that was taken as a prefix is not an identifier start; its literal is read by the
      // next branch.
      if (is_ident_start(c) && !(c == 'L' && i != start)) {
        while (i < n && is_ident_char(text_[i])) ++i;
        t.kind = Token::Kind::Ident;
      } else if (q == '"' || q == '\'') {
        // An open literal ends at its line feed or at the end of the text; the error is placed at
        // the token's start, the 'L' included.
        const IdlLiteral literal = idl_literal_at(text_, i);
        i = literal.end;
        if (!literal.closed) {
          error_pos = start;
          error = q == '"' ? "unterminated string literal" : "unterminated character literal";
          return false;
        }
        t.kind = q == '"' ? Token::Kind::String : Token::Kind::Char;
      } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && text_[i + 1] >= '0' &&
                                             text_[i + 1] <= '9')) {
        // `number` moves `i` past the literal and sets the kind; on failure it has already filled
        // `error`.
        if (!number(i, t, error)) {
          error_pos = start;
          return false;
        }
      } else {
        t.kind = Token::Kind::Punct;
        // "::" is read as one token before the single ':' in the list below.
        if (c == ':' && i + 1 < n && text_[i + 1] == ':') {
          i += 2;
        } else if (std::string_view("{}()[]<>;,:=+-*/%~|^&@").find(c) != std::string_view::npos) {
          ++i;
        } else {
          error_pos = start;
          const auto b = static_cast<unsigned char>(c);
          // Printable ASCII is shown as the character itself, any other byte as hexadecimal.
          error = b >= 0x20 && b < 0x7f ? text::cat("unexpected character '", c, "'")
                                        : text::cat("unexpected byte ", text::hex_prefixed(b, 4));
          return false;
        }
      }
      t.text = text_.substr(start, i - start);
      out.push_back(t);
    }
    // The final End token sits at the text's size, so `cur` and `peek` always have a token to
    // return.
    Token end;
    end.pos = n;
    out.push_back(end);
    return true;
  }

 private:
  // The length of the name a text pass wrote at `pos`, a token's start; 0
  // when none stands there. Tokens start in ascending order; an offset passed
  // over lies inside a token that the text began (a literal left open before
  // it), where it is no name.
  std::size_t written_name_at(std::size_t pos) {
    // Offsets below `pos` are dropped for good; since tokens arrive in order, each offset is
    // looked at only a bounded number of times.
    while (!written_names_.empty() && written_names_.front() < pos)
      written_names_ = written_names_.subspan(1);
    if (written_names_.empty() || written_names_.front() != pos) return 0;
    // Both names are tried at each listed offset; an offset where neither stands gives 0, and the
    // text is lexed as usual.
    for (const std::string_view name : {kUnionDiscriminator, kWideStringName})
      if (text_.substr(pos).starts_with(name)) return name.size();
    return 0;
  }

  // An integer (decimal, octal with a leading 0, hexadecimal with 0x), a
  // floating-point or a fixed-point literal starting at `i`.
  bool number(std::size_t& i, Token& t, std::string& error) {
    const std::size_t n = text_.size();
    const std::size_t start = i;
    // "0x" needs at least one hex digit after it: "0x" alone is an error, "0x1F" is an Int.
    if (text_[i] == '0' && i + 1 < n && (text_[i + 1] == 'x' || text_[i + 1] == 'X')) {
      i += 2;
      const std::size_t digits = i;
      skip_digits(i, 16);
      if (i == digits) {
        error = "hexadecimal literal without digits";
        return false;
      }
      t.kind = Token::Kind::Int;
    } else {
      // `j` stops after the leading decimal digits. A '.', 'e', 'E', 'd' or 'D' right after them
      // makes a float: ".5", "1.5e3" and "2d" are all Float tokens.
      std::size_t j = i;
      while (j < n && text_[j] >= '0' && text_[j] <= '9') ++j;
      const bool is_float = j < n && (text_[j] == '.' || text_[j] == 'e' || text_[j] == 'E' ||
                                      text_[j] == 'd' || text_[j] == 'D');
      if (is_float) {
        i = j;
        if (i < n && text_[i] == '.') {
          ++i;
          while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
          ++i;
          if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
          const std::size_t exp = i;
          while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
          if (i == exp) {
            error = "floating-point literal without exponent digits";
            return false;
          }
        }
        // A trailing 'd' or 'D' is the fixed-point suffix; such a literal is a Float token.
        if (i < n && (text_[i] == 'd' || text_[i] == 'D')) ++i;
        t.kind = Token::Kind::Float;
      } else if (text_[i] == '0' && j > i + 1) {
        ++i;
        skip_digits(i, 8);
        if (i != j) {
          error = "invalid digit in octal literal";
          return false;
        }
        t.kind = Token::Kind::Int;
      } else {
        i = j;
        t.kind = Token::Kind::Int;
      }
    }
    // A letter or digit right after the number is an error, and the quoted text includes that
    // character: "12ab" reports "12a".
    if (i < n && is_ident_char(text_[i])) {
      error = text::cat("invalid number ",
                        text::quote_debug(text_.substr(start, i + 1 - start)));
      return false;
    }
    if (t.kind == Token::Kind::Int) {
      // Read as case labels and enumerator values are, so that a number
      // means the same wherever it stands.
      const std::optional<IdlInteger> v = idl_number_text(text_.substr(start, i - start)).value();
      t.fits_u64 = v.has_value();
      t.value = v ? v->magnitude : 0;
    }
    return true;
  }

  void skip_digits(std::size_t& i, int base) const {
    while (i < text_.size() && digit_value(text_[i]) < base) ++i;
  }

  std::string_view text_;
  std::span<const std::size_t> written_names_;
};

// Lexer and parser errors both pass through here, so both report line and column the same way.
ParseError error_at(std::string_view text, std::size_t pos, std::string message) {
  ParseError e;
  e.place(text, pos);
  e.message = std::move(message);
  return e;
}

// `pos_` indexes `toks_` and never moves past the End token. `in_template_` tells
// `binary_operator` whether a '>' closes a template bound.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), toks_(std::move(tokens)) {}

  bool document(std::vector<Definition>& out) {
    while (!at_end()) {
      Definition d;
      if (!definition(d)) return false;
      out.push_back(std::move(d));
    }
    return true;
  }

  ParseError error() const;

 private:
  // ---- token helpers ----
  const Token& cur() const { return toks_[pos_]; }
  // A look-ahead past the end returns the End token rather than reading out of range.
  const Token& peek(std::size_t k = 1) const {
    return toks_[pos_ + k < toks_.size() ? pos_ + k : toks_.size() - 1];
  }
  bool at_end() const { return cur().kind == Token::Kind::End; }
  void advance() {
    if (!at_end()) ++pos_;
  }
  bool is_punct(std::string_view p) const {
    return cur().kind == Token::Kind::Punct && cur().text == p;
  }
  bool is_word(std::string_view w) const {
    return cur().kind == Token::Kind::Ident && cur().text == w;
  }
  bool accept(std::string_view p) {
    if (!is_punct(p)) return false;
    advance();
    return true;
  }
  // Only the first failure is kept, so the outer rules that fail after it cannot overwrite the
  // inner, more precise message. The result is always false, so callers can return it directly.
  bool fail(std::string message) {
    if (error_.empty()) {
      error_pos_ = cur().pos;
      error_ = std::move(message);
    }
    return false;
  }
  bool fail_expected(std::string_view what) {
    return fail(text::cat("expected ", what, ", found ", describe(cur())));
  }
  bool expect(std::string_view p) {
    if (accept(p)) return true;
    return fail_expected(text::cat("'", p, "'"));
  }
  // The text from token `first` up to token `end` (excluded), each run of
  // blanks made one space.
  std::string tokens_text(std::size_t first, std::size_t end) const {
    std::string out;
    if (first >= end) return out;
    const std::size_t from = toks_[first].pos;
    const std::size_t to = toks_[end - 1].pos + toks_[end - 1].text.size();
    for (std::size_t i = from; i < to; ++i) {
      if (!is_space(text_[i])) {
        out.push_back(text_[i]);
      } else if (out.back() != ' ') {
        out.push_back(' ');
      }
    }
    return out;
  }
  bool identifier(std::string& out) {
    if (cur().kind != Token::Kind::Ident) return fail_expected("an identifier");
    out.assign(cur().text);
    advance();
    return true;
  }

  // Bounds every recursive construct.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) { ++p_.depth_; }
    ~Nest() { --p_.depth_; }
    bool ok() {
      if (p_.depth_ <= kMaxParseNesting) return true;
      return p_.fail(text::cat("nesting deeper than ", kMaxParseNesting, " levels"));
    }
    Parser& p_;
  };

  // ---- definitions ----
  bool definition(Definition& d) {
    Nest nest(*this);
    if (!nest.ok()) return false;
    // "@annotation" followed by a name is an annotation declaration, which is skipped whole. Other
    // '@' forms are annotations on the definition that follows.
    if (is_punct("@") && peek().kind == Token::Kind::Ident && peek().text == "annotation" &&
        peek(2).kind == Token::Kind::Ident) {
      d.kind = Definition::Kind::Other;
      return skip_declaration();
    }
    if (!annotations(d.annotations)) return false;
    if (cur().kind != Token::Kind::Ident) return fail_expected("a definition");
    const std::string_view w = cur().text;
    bool ok;
    if (w == "module") {
      ok = module(d);
    } else if (w == "struct") {
      ok = struct_def(d);
    } else if (w == "enum") {
      ok = enum_def(d);
    } else if (w == "typedef") {
      ok = typedef_def(d);
    } else if (w == "const") {
      ok = const_def(d);
    } else if (is_other_declaration(w)) {
      d.kind = Definition::Kind::Other;
      return skip_declaration();
    } else {
      return fail_expected("a definition");
    }
    // Each parsed form must end in ';'; skipped declarations have already consumed their own.
    return ok && expect(";");
  }

  static bool is_other_declaration(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "union",     "exception", "interface", "local",     "abstract",  "custom",
        "valuetype", "eventtype", "component", "home",      "porttype",  "connector",
        "bitset",    "bitmask",   "native",    "import",    "typeid",    "typeprefix",
    };
    for (auto k : kWords)
      if (w == k) return true;
    return false;
  }

  // Passes over a declaration the reader does not use: everything up to and
  // including the ';' that ends it, with braces, parentheses and brackets
  // balanced.
  bool skip_declaration() {
    // `open` holds the expected closers, innermost last. A ';' inside any bracket does not end the
    // declaration; "{ ( ]" fails as unbalanced.
    std::vector<char> open;
    while (true) {
      if (at_end()) return fail_expected("';'");
      if (cur().kind == Token::Kind::Punct && cur().text.size() == 1) {
        const char c = cur().text[0];
        if (c == '{' || c == '(' || c == '[') {
          if (open.size() >= kMaxParseNesting)
            return fail(text::cat("nesting deeper than ", kMaxParseNesting, " levels"));
          open.push_back(c == '{' ? '}' : c == '(' ? ')' : ']');
        } else if (c == '}' || c == ')' || c == ']') {
          if (open.empty() || open.back() != c) return fail(text::cat("unbalanced '", c, "'"));
          open.pop_back();
        } else if (c == ';' && open.empty()) {
          advance();
          return true;
        }
      }
      advance();
    }
  }

  // An empty module "module M {}" is accepted; nested definitions recurse through `definition`,
  // which the nesting bound covers.
  bool module(Definition& d) {
    advance();
    d.kind = Definition::Kind::Module;
    if (!identifier(d.name) || !expect("{")) return false;
    while (!is_punct("}")) {
      if (at_end()) return fail_expected("'}'");
      Definition inner;
      if (!definition(inner)) return false;
      d.definitions.push_back(std::move(inner));
    }
    advance();
    return true;
  }

  // "struct X;" is a forward declaration and has no base or body. A base name follows a ':'.
  bool struct_def(Definition& d) {
    advance();
    if (!identifier(d.name)) return false;
    if (is_punct(";")) {
      d.kind = Definition::Kind::StructForward;
      return true;
    }
    d.kind = Definition::Kind::Struct;
    if (accept(":")) {
      d.base = std::make_unique<ScopedName>();
      if (!scoped_name(*d.base)) return false;
    }
    if (!expect("{")) return false;
    while (!is_punct("}")) {
      if (at_end()) return fail_expected("'}'");
      Member m;
      if (!annotations(m.annotations)) return false;
      const std::size_t type_start = pos_;
      if (!type_spec(m.type)) return false;
      // The type's text is taken before the declarators, so `type_text` holds the written type
      // alone.
      m.type_text = tokens_text(type_start, pos_);
      if (!declarators(m.declarators) || !expect(";")) return false;
      d.members.push_back(std::move(m));
    }
    advance();
    return true;
  }

  // Because the loop ends on a missing ',', a trailing comma ("{ A, }") and an empty body ("{}")
  // are both accepted. Annotations on enumerators are parsed, then dropped.
  bool enum_def(Definition& d) {
    advance();
    d.kind = Definition::Kind::Enum;
    if (!identifier(d.name) || !expect("{")) return false;
    while (!is_punct("}")) {
      std::vector<Annotation> ignored;
      std::string name;
      if (!annotations(ignored) || !identifier(name)) return false;
      d.enumerators.push_back(std::move(name));
      if (!accept(",")) break;
    }
    return expect("}");
  }

  bool typedef_def(Definition& d) {
    advance();
    d.kind = Definition::Kind::Typedef;
    if (is_word("struct") || is_word("enum")) {
      // A type declared in place; the reader only needs to know it is one.
      Nest nest(*this);
      if (!nest.ok()) return false;
      Definition inner;
      if (!(is_word("struct") ? struct_def(inner) : enum_def(inner))) return false;
      // A forward "typedef struct X;" is refused: a typedef needs the body.
      if (inner.kind == Definition::Kind::StructForward) return fail_expected("'{'");
      d.type.kind = TypeSpec::Kind::Constructed;
      d.type.name.parts.push_back(std::move(inner.name));
    } else if (!type_spec(d.type)) {
      return false;
    }
    return declarators(d.declarators);
  }

  bool const_def(Definition& d) {
    advance();
    d.kind = Definition::Kind::Const;
    // Only the outermost form of the value is kept, by the rules of `const_expr`.
    return type_spec(d.type) && identifier(d.name) && expect("=") && const_expr(d.value);
  }

  // ---- annotations ----
  bool annotations(std::vector<Annotation>& out) {
    // The annotation's `text` runs from the '@' through the closing ')', if there is one. Without
    // parentheses no parameters are read. An identifier followed by '=' starts a list of named
    // parameters, and anything else is a single expression.
    while (is_punct("@")) {
      const std::size_t start = pos_;
      advance();
      Annotation a;
      if (!scoped_name(a.name)) return false;
      if (accept("(")) {
        Nest nest(*this);
        if (!nest.ok()) return false;
        if (accept(")")) {
          a.text = tokens_text(start, pos_);
          out.push_back(std::move(a));
          continue;
        }
        if (cur().kind == Token::Kind::Ident && peek().kind == Token::Kind::Punct &&
            peek().text == "=") {
          a.params = Annotation::Params::Named;
          do {
            std::string key;
            ConstExpr value;
            if (!identifier(key) || !expect("=") || !const_expr(value)) return false;
            a.named.emplace_back(std::move(key), std::move(value));
          } while (accept(","));
        } else {
          a.params = Annotation::Params::Single;
          if (!const_expr(a.single)) return false;
        }
        if (!expect(")")) return false;
      }
      a.text = tokens_text(start, pos_);
      out.push_back(std::move(a));
    }
    return true;
  }

  // ---- types ----
  bool scoped_name(ScopedName& out) {
    // A leading "::" marks the name as absolute; each further "::" adds a part.
    if (accept("::")) out.absolute = true;
    do {
      std::string part;
      if (!identifier(part)) return false;
      out.parts.push_back(std::move(part));
    } while (accept("::"));
    return true;
  }

  bool type_spec(TypeSpec& t) {
    Nest nest(*this);
    if (!nest.ok()) return false;
    if (is_punct("::")) {
      t.kind = TypeSpec::Kind::Named;
      return scoped_name(t.name);
    }
    if (cur().kind != Token::Kind::Ident) return fail_expected("a type");
    const std::string_view w = cur().text;
    if (w == "sequence") {
      advance();
      t.kind = TypeSpec::Kind::Sequence;
      t.element = std::make_unique<TypeSpec>();
      if (!expect("<") || !type_spec(*t.element)) return false;
      // A sequence's bound is checked and then dropped.
      if (accept(",") && !template_bound()) return false;
      return expect(">");
    }
    if (w == "string" || w == "wstring") {
      advance();
      t.kind = w == "string" ? TypeSpec::Kind::String : TypeSpec::Kind::WideString;
      if (accept("<")) return template_bound() && expect(">");
      return true;
    }
    if (w == "fixed") {
      advance();
      t.kind = TypeSpec::Kind::Fixed;
      if (accept("<")) return template_bound() && expect(",") && template_bound() && expect(">");
      return true;
    }
    if (w == "map") {
      advance();
      t.kind = TypeSpec::Kind::Map;
      // A map's key type is checked and then dropped; only the value type is kept, in `element`.
      TypeSpec key;
      t.element = std::make_unique<TypeSpec>();
      if (!expect("<") || !type_spec(key) || !expect(",") || !type_spec(*t.element)) return false;
      if (accept(",") && !template_bound()) return false;
      return expect(">");
    }
    // Type words of more than one word become a single part, such as "unsigned long long".
    t.kind = TypeSpec::Kind::Named;
    if (w == "unsigned") {
      advance();
      if (is_word("short")) {
        advance();
        t.name.parts.emplace_back("unsigned short");
      } else if (is_word("long")) {
        advance();
        if (is_word("long")) {
          advance();
          t.name.parts.emplace_back("unsigned long long");
        } else {
          t.name.parts.emplace_back("unsigned long");
        }
      } else {
        return fail_expected("'short' or 'long' after 'unsigned'");
      }
      return true;
    }
    if (w == "long") {
      advance();
      if (is_word("long")) {
        advance();
        t.name.parts.emplace_back("long long");
      } else if (is_word("double")) {
        advance();
        t.name.parts.emplace_back("long double");
      } else {
        t.name.parts.emplace_back("long");
      }
      return true;
    }
    // Keywords that start other constructs are refused here, rather than read as type names.
    if (is_reserved_non_type(w)) return fail_expected("a type");
    return scoped_name(t.name);
  }

  static bool is_reserved_non_type(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "module", "struct", "union", "enum", "typedef", "const", "case", "default", "switch",
    };
    for (auto k : kWords)
      if (w == k) return true;
    return false;
  }

  // A bound of a template type: a constant expression in which a '>' closes
  // the template instead of starting a shift.
  bool template_bound() {
    ConstExpr ignored;
    const bool saved = in_template_;
    in_template_ = true;
    const bool ok = const_expr(ignored);
    in_template_ = saved;
    return ok;
  }

  bool declarators(std::vector<Declarator>& out) {
    do {
      Declarator d;
      if (!identifier(d.name)) return false;
      // A dimension clears the template flag, so ">>" inside the brackets is a shift. `dim_texts`
      // stops before the ']'; "[N * 2]" gives "N * 2".
      while (accept("[")) {
        ConstExpr dim;
        const bool saved = in_template_;
        in_template_ = false;
        const std::size_t start = pos_;
        const bool ok = const_expr(dim) && expect("]");
        in_template_ = saved;
        if (!ok) return false;
        d.dims.push_back(std::move(dim));
        d.dim_texts.push_back(tokens_text(start, pos_ - 1));
      }
      out.push_back(std::move(d));
    } while (accept(","));
    return true;
  }

  // ---- constant expressions ----
  // Only the outermost form is kept; any operator makes the expression Other.
  bool const_expr(ConstExpr& out) {
    // Operators have no precedence here; each operand is only checked for syntax before `out` is
    // reset.
    Nest nest(*this);
    if (!nest.ok()) return false;
    if (!unary(out)) return false;
    while (binary_operator()) {
      ConstExpr rhs;
      if (!unary(rhs)) return false;
      out = ConstExpr{};
    }
    return true;
  }

  // Consumes a binary operator if one stands here. Shifts are two adjacent
  // '<' or '>' tokens; inside a template bound a '>' always closes it.
  bool binary_operator() {
    if (cur().kind != Token::Kind::Punct) return false;
    const std::string_view p = cur().text;
    if (p == "|" || p == "^" || p == "&" || p == "+" || p == "-" || p == "*" || p == "/" ||
        p == "%") {
      advance();
      return true;
    }
    // A shift is two equal tokens in adjacent bytes: "1 << 3" is a shift, "1 < < 3" is not. Inside
    // a template bound only "<<" counts as a shift.
    if ((p == "<" || (p == ">" && !in_template_)) && peek().kind == Token::Kind::Punct &&
        peek().text == p && peek().pos == cur().pos + 1) {
      advance();
      advance();
      return true;
    }
    return false;
  }

  bool unary(ConstExpr& out) {
    // Only one prefix operator is read, because the operand is a `primary`: "--1" fails. A '~', or
    // an operand of the default kind, leaves the default kind.
    if (is_punct("-") || is_punct("+") || is_punct("~")) {
      const char op = cur().text[0];
      advance();
      auto operand = std::make_unique<ConstExpr>();
      if (!primary(*operand)) return false;
      out = ConstExpr{};
      if (op != '~' && operand->kind != ConstExpr::Kind::Other) {
        out.kind = ConstExpr::Kind::Unary;
        out.op = op;
        out.operand = std::move(operand);
      }
      return true;
    }
    return primary(out);
  }

  bool primary(ConstExpr& out) {
    const Token& t = cur();
    switch (t.kind) {
      case Token::Kind::Int:
        out = ConstExpr{};
        out.kind = ConstExpr::Kind::IntLiteral;
        out.fits_u64 = t.fits_u64;
        out.value = t.value;
        advance();
        return true;
      case Token::Kind::Char: {
        out = ConstExpr{};
        out.kind = ConstExpr::Kind::CharLiteral;
        // A character literal whose code `idl_char_literal` cannot give still parses, with
        // `fits_u64` false and value 0.
        const auto code = idl_char_literal(t.text);
        out.fits_u64 = code.has_value();
        out.value = code.value_or(0);
        advance();
        return true;
      }
      // Floating-point and fixed-point values are not kept; only their syntax is checked.
      case Token::Kind::Float:
        out = ConstExpr{};
        advance();
        return true;
      case Token::Kind::String:
        out = ConstExpr{};
        while (cur().kind == Token::Kind::String) advance();  // adjacent literals concatenate
        return true;
      case Token::Kind::Ident:
        out = ConstExpr{};
        out.kind = ConstExpr::Kind::Name;
        return scoped_name(out.name);
      case Token::Kind::Punct:
        if (t.text == "::") {
          out = ConstExpr{};
          out.kind = ConstExpr::Kind::Name;
          return scoped_name(out.name);
        }
        // The value in the parentheses is dropped. The template flag is cleared inside them, so
        // "(a >> 1)" is a shift even within a template bound.
        if (t.text == "(") {
          advance();
          const bool saved = in_template_;
          in_template_ = false;
          ConstExpr inner;
          const bool ok = const_expr(inner) && expect(")");
          in_template_ = saved;
          out = ConstExpr{};
          return ok;
        }
        break;
      case Token::Kind::End:
        break;
    }
    return fail_expected("a constant expression");
  }

  std::string_view text_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool in_template_ = false;
  std::size_t error_pos_ = 0;
  std::string error_;
};

// Positions the kept failure in the source text to give its line and column.
ParseError Parser::error() const { return error_at(text_, error_pos_, error_); }

}  // namespace

// The lexer runs over the whole text before any parsing starts, so a bad token anywhere is
// reported even when a syntax error comes earlier.
Result<std::vector<Definition>, ParseError> parse_idl_definitions(std::string_view text,
                                                                  std::span<const std::size_t> written_names) {
  std::vector<Token> tokens;
  std::size_t error_pos = 0;
  std::string error;
  if (!Lexer(text, written_names).run(tokens, error_pos, error)) return fail(error_at(text, error_pos, error));
  Parser parser(text, std::move(tokens));
  std::vector<Definition> out;
  if (!parser.document(out)) return fail(parser.error());
  return out;
}

}  // namespace dravon::decode::schema::idl
