// The text passes that prepare an IDL schema before the grammar parser reads
// it: comment and string blanking, line filtering (preprocessor lines, "IDL:"
// section headers and '=' separators of concatenated ROS 2 schemas), the
// union rewrite, the enumerator values (read into labels once the constants
// they may name are known), and the rewrites of "@value",
// "unsigned short" and "wstring" that spare the parser forms it need not know.
//
// Character classes of these passes: an identifier character is an ASCII
// letter, digit or '_'; whitespace is ASCII space, tab, line feed, form feed
// or carriage return (not vertical tab). Trimming strips Unicode White_Space.
// Every pass reads character and string literals as the lexer does
// (literals.hpp) and finds nothing inside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema::idl {

// One branch of a union body.
struct IdlCaseEntry {
  std::string member_name;
  std::vector<std::string> label_texts;  // trimmed, never empty
  bool is_default = false;

  friend bool operator==(const IdlCaseEntry&, const IdlCaseEntry&) = default;
};

struct IdlUnionShape {
  std::string switch_type;  // trimmed, possibly empty
  std::vector<IdlCaseEntry> branches;

  friend bool operator==(const IdlUnionShape&, const IdlUnionShape&) = default;
};

// Keyed by the union's name scoped by its enclosing modules ("a::b::U"), as
// the struct it is rewritten into is filed; a later record replaces an
// earlier one of the same key.
using UnionShapeTable = std::map<std::string, IdlUnionShape, std::less<>>;
// Keyed by the enum's name scoped by its enclosing modules, as the enum is
// filed. Entry v of a list is the enumerator of value v ("" when none has
// it); an absent list means the values could not be used.
using EnumLabelTable = std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>;
// Enumerator values by scoped enum name, as (value, name) pairs in body order.
using EnumValueTable =
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>, std::less<>>;

// What the wide string rewrite turns "wstring" into. No IDL identifier can
// hold a '$', so no name a text declares is taken for it: the parser reads it
// only where the rewrite wrote it.
inline constexpr std::string_view kWideStringName = "$wstring";

// What a text pass did to the lengths of its input: the stretches it replaced,
// in text order, each by some bytes of its own; every other byte is copied.
// A position in the output traces back to the input through it, so that an
// error found in the prepared text points into the text the user wrote.
class TextEdits {
 public:
  // Records that input bytes [from, to) became `written` bytes of the output.
  // Calls come in text order and never overlap an earlier stretch.
  void replace(std::size_t from, std::size_t to, std::size_t written);
  // Where output position `pos` came from: a copied byte's own position; for
  // a byte the pass wrote, the start of the stretch it replaced.
  std::size_t source(std::size_t pos) const;
  // Where the output's first `pos` bytes end in the input: right after the
  // byte before `pos` when it was copied, after the whole stretch it stands
  // for when the pass wrote it.
  std::size_t source_end(std::size_t pos) const;
  // Where input position `pos` went, or nothing when the pass replaced it.
  std::optional<std::size_t> target(std::size_t pos) const;

 private:
  struct Edit {
    std::size_t from, to;  // in the input
    std::size_t at;        // where the written bytes start in the output
    std::size_t written;
  };
  // The last edit whose output starts at or before output position `pos`.
  const Edit* last_written_by(std::size_t pos) const;

  std::vector<Edit> edits_;
};

// Strips leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Whether one line (without its line end) stays in the text.
bool keep_idl_line(std::string_view line);
// Cuts the text into lines, keeps those `keep_idl_line` accepts and joins them
// with single line feeds. Each line feed between two kept lines is the one
// that ended the line before the second in `text`. It reads text whose
// comments are gone, so that a comment's line is never taken for one of
// these and a comment never runs on past a line this drops.
std::string filter_idl_lines(std::string_view text, TextEdits* edits = nullptr);
// Removes comments and blanks string literal contents, keeping each
// literal's quotes and length in bytes. A comment keeps its line feeds; one
// that holds none becomes one space, so it parts the tokens around it as a
// blank does. Character literals stay as written.
std::string blank_idl_comments(std::string_view text, TextEdits* edits = nullptr);

bool keyword_at(std::string_view text, std::size_t pos, std::string_view word);
// Text from `pos` up to the first ':' not part of "::" nor inside a literal,
// and the position just after that ':'; the rest of the text and its end when
// there is none.
std::pair<std::string_view, std::size_t> split_case_label(std::string_view text, std::size_t pos);

// Bytes of union records one text may build, keys included, and what one
// record counts besides its texts.
inline constexpr std::size_t kMaxUnionShapeBytes = std::size_t{64} << 20;
inline constexpr std::size_t kUnionShapeEntryBytes = 128;

// A union whose switch or body the text ends inside of.
struct IdlOpenUnion {
  std::size_t at = 0;  // where its keyword stands in the text
  std::string name;    // possibly empty

  friend bool operator==(const IdlOpenUnion&, const IdlOpenUnion&) = default;
};

// Turns every union into a struct whose first member is the discriminator,
// named kUnionDiscriminator, and records the branches of each named union that stands at top level or in
// modules only. A forward declaration (a union whose name a ';' follows)
// stays as written. Past kMaxUnionShapeBytes it records no more and sets
// `*too_large` when given. When `discriminators` is given, it receives the
// offset in the returned text of each kUnionDiscriminator written, in
// ascending order: the parser reads that name there and nowhere else. When
// `left_open` is given, it receives the first union whose switch or body
// is not closed before the text ends (and stays untouched when none is).
std::pair<std::string, UnionShapeTable> rewrite_idl_unions(std::string_view text, bool* too_large = nullptr,
                                                           std::vector<std::size_t>* discriminators = nullptr,
                                                           TextEdits* edits = nullptr,
                                                           std::optional<IdlOpenUnion>* left_open = nullptr);
// Bytes of enum value labels one text may build. A label table may hold
// 65,537 texts, so a short text of many enums would otherwise ask for far
// more memory and time than it holds.
inline constexpr std::size_t kMaxEnumLabelBytes = std::size_t{32} << 20;

// One enumerator of an enum whose body mentions "@value": its name and the
// trimmed text between the parentheses of its @value, the closing one the
// one that balances the first; nothing when it has no @value, or none
// followed by a parenthesised text, and so counts on from the enumerator
// before it.
struct IdlEnumerator {
  std::string name;
  std::optional<std::string> value_text;

  friend bool operator==(const IdlEnumerator&, const IdlEnumerator&) = default;
};
// Keyed by the enum's name scoped by its enclosing modules, as the enum is
// filed; a later enum of the same key replaces an earlier one.
using EnumeratorTable = std::map<std::string, std::vector<IdlEnumerator>, std::less<>>;
// The first enumerator of an enum that gives no value, by the enum's key.
using UnreadEnumValueTable = std::map<std::string, IdlEnumerator, std::less<>>;

// The enumerators, in body order, of every enum whose body mentions "@value"
// (or "@" and blanks before "value", which the parser reads as the same
// annotation) and that stands at top level or in modules only. Past
// kMaxEnumLabelBytes the pass stops and sets `*too_large` when given.
EnumeratorTable collect_valued_enums(std::string_view text, bool* too_large = nullptr);

// The value of an enumerator's value text in the enum filed under `key`;
// nothing when it gives none. What it looked at goes to `work`, in bytes.
using EnumValueReader = std::function<std::optional<std::uint64_t>(std::string_view key,
                                                                   std::string_view text, std::size_t& work)>;
// The value of a value text that is an integer of 0 or more, written as a
// case label writes one (idl_number_text): a leading 0 makes the digits
// octal, as in every IDL integer literal.
std::optional<std::uint64_t> read_enum_value(std::string_view text);

// Labels by value of the enums of `enums`, their values given by `read`. An
// enum gets no label list when one of its enumerators has no value (a text
// `read` gives none for, or one counted on past 2^64 - 1), which then goes to
// `*unread` when given, or when its largest value passes 65,536, and its
// (value, enumerator) pairs in body order then go to `*values` when given.
// Past kMaxEnumLabelBytes of labels and work it stops and sets `*too_large`
// when given.
EnumLabelTable enum_value_labels(const EnumeratorTable& enums, const EnumValueReader& read,
                                 bool* too_large = nullptr, EnumValueTable* values = nullptr,
                                 UnreadEnumValueTable* unread = nullptr);

// Removes "@value" (also written with blanks after the '@') and the
// parenthesised argument after it, through the ')' that balances its '('.
std::string remove_value_annotations(std::string_view text, TextEdits* edits = nullptr);
// "unsigned short" (any whitespace between) becomes "uint16".
std::string rewrite_unsigned_short(std::string_view text, TextEdits* edits = nullptr);
// The word "wstring" becomes `kWideStringName`, losing any "<bound>". When
// `names` is given, it receives the offset in the returned text of each
// kWideStringName written, in ascending order: the parser reads that name
// there and nowhere else.
std::string rewrite_wide_strings(std::string_view text, TextEdits* edits = nullptr,
                                 std::vector<std::size_t>* names = nullptr);

// Removes a radix prefix (0x, 0o, 0b, the letter in either case) from `s`
// and returns its base; 10 when there is none.
unsigned strip_radix_prefix(std::string_view& s);
// The value of one or more digits of `base` (letters for 10 and up, either
// case) when it is at most `limit`; nothing for an empty text or a stray
// character.
std::optional<std::uint64_t> digits_value(std::string_view s, unsigned base, std::uint64_t limit);

}  // namespace dravon::decode::schema::idl
