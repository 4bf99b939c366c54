// Turns the structs of an IDL schema into message definitions: member type
// mapping (type words, enums, nested structs, typedef chains, sequences),
// declarator shapes, member ids and optional flags, and the union tables of
// rewritten unions. A name is looked for in the modules around its use,
// innermost first, then at top level, before the whole text: a member's or
// a switch type's from its struct's module, a typedef's type from the
// typedef's. An enum with an enumerator whose value is not known refuses
// the schema where it is used. A member whose type does not resolve, or
// whose array dimension gives no size, is left out with a warning in a
// mutable struct and refuses the schema in any other; so does a case label
// without a value in a union that is not mutable, a union read by position,
// in any struct but a mutable one, that has no case table, and a union
// whose switch type is not an integer type, char, wchar, boolean, octet or
// enum (as the root too). A member of a mutable struct whose id is not
// known (an @id without a value, an @hashid) refuses the schema, and so
// does a struct or union with two members of one name, its bases' counted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dravon/decode/schema/idl/declarations.hpp"
#include "dravon/decode/schema/model.hpp"

namespace dravon::decode::schema::idl {

// How deep struct nesting, typedef chains and sequence nesting may reach
// together while one member type is being resolved. Deeper than any schema
// the cursor accepts, shallow enough for any thread's stack.
inline constexpr std::size_t kMaxResolveDepth = 400;
// Most array dimensions (declarator, typedef and sequence levels together) one
// field may have; a type with more does not resolve.
inline constexpr std::size_t kMaxFieldDims = 64;
// Bytes of schema model one schema may expand into. A short text can
// otherwise grow without bound, as a typedef's dimensions and an enum's
// labels are copied into every field that uses them. Messages, fields with
// their texts and dimensions, and union tables past kMaxModelBytes make the
// read fail; enum value labels past kMaxLabelBytes are left out (they are
// only carried along).
inline constexpr std::size_t kMaxModelBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxLabelBytes = std::size_t{32} << 20;
// What following one base type or typedef hop counts against kMaxModelBytes,
// so that chains of them cost in proportion to what they do.
inline constexpr std::size_t kBaseLevelBytes = 64;

inline constexpr std::string_view kLogTarget = "dravon::decode::schema::idl";

// A member type in the schema model's terms.
struct IdlFieldType {
  ArrayKind array_kind = ArrayKind::None;
  std::uint64_t array_count = 0;
  std::string type_name;  // without any dimension suffix
  std::vector<ArrayDim> dims;
  const std::vector<std::string>* labels = nullptr;  // borrowed from the declarations
  FieldKind field_kind = FieldKind::Primitive;
  PrimitiveType primitive = PrimitiveType::Bool;
  std::uint64_t message_index = 0;
  bool is_enum = false;
};

// The name with every "::" replaced by "/".
std::string idl_name_to_ros_name(std::string_view name);
// The value of a union case label that is a number ("-0x10", "+7") or a
// boolean word; nothing otherwise or outside -2^63 ..= 2^64-1.
std::optional<IdlInteger> idl_case_label_number(std::string_view label);

class IdlResolver {
 public:
  explicit IdlResolver(const IdlDeclarations& declarations) : decls_(declarations) {}

  // The index of the message made for the struct `name`, resolving it (and
  // the structs it uses) when first met; nothing when no struct has the name.
  std::optional<std::uint64_t> resolve_idl_struct(std::string_view name);

  // The type `type` names as written inside `scope` (the modules enclosing
  // it joined with "::", empty at top level), which decides what its names
  // name.
  std::optional<IdlFieldType> idl_type_to_field_type(const TypeSpec& type, std::string_view scope);
  std::optional<IdlFieldType> idl_type_spec_to_field_type(const TypeSpec& type, std::string_view scope);
  std::optional<IdlFieldType> idl_template_type_to_field_type(const TypeSpec& type, std::string_view scope);

  std::vector<MessageDef> take_messages() { return std::move(messages_); }
  // Why the schema cannot be read, when a member of a struct whose members
  // follow one another by position (any but a mutable one) has a type that
  // does not resolve or a dimension without a size or is a union read by
  // position without a case table, or a union read by position has a case
  // label without a value, or a member of a mutable one has an id that is
  // not known, or a struct or union has two members of one name; the
  // resolution stopped there.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The messages met so far needed more than kMaxModelBytes; the resolution
  // stopped early and its result is incomplete.
  bool too_large() const { return too_large_; }
  const std::vector<MessageDef>& messages() const { return messages_; }

 private:
  std::optional<IdlFieldType> named_type(const ScopedName& name, std::string_view scope);
  using StructEntry = ScopedTable<const Definition*>::Entry;
  // resolve_idl_struct for the struct filed as `entry`, which `name` names.
  std::optional<std::uint64_t> resolve_struct(const StructEntry& entry, std::string_view name);
  // Whether the enum filed under `key` can be used: one with an enumerator
  // whose value is not known stops the read.
  bool enum_usable(std::string_view key);
  std::optional<IdlFieldType> typedef_type(const ScopedTable<const Definition*>::Entry& entry,
                                           std::string_view name);
  std::optional<IdlFieldType> typedef_type_uncached(const Definition& typedef_def,
                                                    std::string_view declarator,
                                                    std::string_view scope);
  // Sizes of the dimensions of the typedef's declarator `name`, its constants
  // seen from `scope`: none when it is a simple declarator or no declarator
  // has the name; nothing when a dimension has no value that is a size.
  std::optional<std::vector<std::uint64_t>> collect_typedef_dims(const Definition& def,
                                                                 std::string_view name,
                                                                 std::string_view scope);
  // Sizes of a declarator's dimensions, outermost first, its constants seen
  // from `scope`: none for a simple declarator; nothing when one has no value
  // that is a size (an expression, a name of no integer constant, a negative
  // value), whose position then goes to `unsized`.
  std::optional<std::vector<std::uint64_t>> declarator_dims(const Declarator& d,
                                                            std::string_view scope,
                                                            std::size_t* unsized = nullptr);
  // The member id an @id annotation with a parameter gives (a literal, a
  // constant's name, or either as its named parameter value), its constants
  // seen from `scope`: the value's low 32 bits; nothing when it has no value
  // 0 or more.
  std::optional<std::uint32_t> annotated_member_id(const Annotation& a, std::string_view scope);
  FieldDef make_field(const Declarator& decl, const IdlFieldType& type,
                      const std::vector<std::uint64_t>& sizes);
  // Records why the member's declarator `d` of `struct_name` stops the read:
  // its type does not resolve.
  void refuse_member(const Declarator& d, const Member& m, std::string_view struct_name);
  // The member's type as the text wrote it.
  static std::string written_type(const Member& m);
  // What the type name `name`, written inside `scope`, names once typedefs
  // of a named type without dimensions are followed, with `name` and `scope`
  // left where the last one was named: an enum, a struct, or a typedef of
  // anything else; nothing when the name is a type word or names nothing.
  std::optional<IdlTypeDeclaration> through_typedefs(ScopedName& name, std::string_view& scope);
  // Whether `type`, the switch type of a union written inside `scope`, is
  // none that a discriminator may have: an integer type, char, wchar,
  // boolean, octet or enum, directly or through typedefs. A type that does
  // not resolve is not decided here: the discriminator's member reports it.
  bool switch_type_unreadable(const TypeSpec& type, std::string_view scope);
  // Records that `member` of `struct_name`, read by position, stops the read
  // when its type is a union read by position without a case table: the
  // union's length, and so where the next member begins, is not known. A
  // union still being resolved is decided when it is.
  void require_case_table(std::uint64_t index, std::string_view member, std::string_view struct_name);
  // Records that `member` of `struct_name` stops the read, and `why`; the
  // first reason recorded stands.
  void refuse(std::string_view member, std::string_view struct_name, std::string_view why);
  // The sequential member ids of one struct's declarators in order.
  struct SequentialIds {
    // The id of the next declarator; nothing past UINT32_MAX.
    std::optional<std::uint32_t> next(std::optional<std::uint32_t> explicit_id);
    std::optional<std::uint32_t> last;
    bool first = true;
    bool skipped = false;  // a declarator before was passed over
  };
  // The base types of a struct, nearest first; false when one does not
  // resolve to a struct or the chain passes kMaxResolveDepth (as one that
  // leads back to itself does).
  bool base_chain(const StructEntry& entry, std::vector<const StructEntry*>& out);
  // Records that the struct `name`, whose bases and itself `levels` hold
  // outermost first, stops the read when two of its members have one name.
  void refuse_repeated_member(const std::vector<const StructEntry*>& levels, std::string_view name);
  // The case table of the union filed under `key`. With `labels_needed` (a
  // union read by position), a label without a value refuses the union
  // `name`; otherwise it is dropped.
  std::optional<UnionInfo> union_info_of(std::string_view key, std::string_view name, bool labels_needed,
                                         const std::vector<FieldDef>& fields);
  // Enumerator name -> the value a union case label naming it stands for,
  // for the union's recorded switch type, written inside `scope`.
  using EnumLabelIndex = std::unordered_map<std::string_view, std::uint64_t>;
  EnumLabelIndex enum_label_index(std::string_view switch_type, std::string_view scope);

  struct DepthGuard {
    explicit DepthGuard(std::size_t& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    bool ok() const { return d_ <= kMaxResolveDepth; }
    std::size_t& d_;
  };

  const IdlDeclarations& decls_;
  std::vector<MessageDef> messages_;
  std::vector<bool> resolved_;  // by message index: its members and union table are done
  // Members by position whose union type was still being resolved.
  struct WaitingMember {
    std::uint64_t union_index;
    std::string member;
    std::string struct_name;
  };
  std::vector<WaitingMember> waiting_for_cases_;
  // By message index, the unions whose switch type no discriminator may
  // have: the union's key, and why, after "it" or "its union ..."; their
  // members are not resolved.
  struct UnreadableUnion {
    std::string key;
    std::string why;
  };
  std::unordered_map<std::uint64_t, UnreadableUnion> unreadable_unions_;
  std::map<std::string, std::uint64_t, std::less<>> memo_;
  std::unordered_set<const Definition*> refused_;  // structs whose bases do not resolve
  std::vector<const Definition*> open_typedefs_;  // typedefs being followed
  // Declarators by name of the typedefs with many of them (first one wins).
  std::unordered_map<const Definition*, std::unordered_map<std::string_view, const Declarator*>>
      typedef_declarators_;
  std::size_t depth_ = 0;
  std::size_t depth_trips_ = 0;  // times the depth bound refused to go on
  // Mapped typedefs by definition and declarator name.
  struct TypedefResult {
    std::optional<IdlFieldType> type;
    std::optional<std::size_t> cut_at_depth;  // the depth bound stopped it from here
  };
  std::map<std::pair<const Definition*, std::string>, TypedefResult> typedef_results_;
  // Charges `bytes` of model; false (and too_large_) once the budget is spent.
  bool charge(std::size_t bytes);

  std::size_t model_bytes_ = 0;
  std::size_t label_bytes_ = 0;
  bool too_large_ = false;
  std::optional<std::string> refusal_;
  std::map<const std::vector<std::string>*, std::size_t> label_cost_;
};

}  // namespace dravon::decode::schema::idl
