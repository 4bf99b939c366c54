#include "dravon/decode/schema/idl/resolver.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "dravon/decode/schema/idl/idl_schema.hpp"
#include "dravon/log/log.hpp"
#include "dravon/text.hpp"

namespace dravon::decode::schema::idl {

namespace {

IdlFieldType plain_primitive(PrimitiveType p) {
  IdlFieldType t;
  t.primitive = p;
  t.type_name = std::string(primitive_name(p));
  return t;
}

// array_kind and array_count as the outermost dimensions give them: a fixed
// outer run counts the product of all its sizes (saturating), so that a
// reader skipping the field passes over as many elements as the dimensions
// describe.
void shape_from_dims(IdlFieldType& t) {
  if (t.dims.empty()) {
    t.array_kind = ArrayKind::None;
    return;
  }
  if (!t.dims[0].is_fixed()) {
    t.array_kind = ArrayKind::Sequence;
    return;
  }
  std::uint64_t product = 1;
  for (const ArrayDim& d : t.dims) {
    if (!d.is_fixed()) break;
    if (d.size != 0 && product > std::numeric_limits<std::uint64_t>::max() / d.size) {
      product = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    product *= d.size;
  }
  t.array_kind = ArrayKind::Fixed;
  t.array_count = product;
}

std::string_view last_component(std::string_view name) {
  return ScopedTable<int>::last_component(name);
}

// What a type name stands for when it is a type word, "string" or the wide
// string's name: whether it is one, and the primitive it reads as.
IdlTypeWord named_type_word(const ScopedName& name) {
  if (name.parts.size() != 1) return {};
  const std::string& word = name.parts[0];
  if (!name.absolute) {
    const IdlTypeWord w = idl_type_word(word);
    if (w.is_word) return w;
  }
  if (word == kWideStringName) return {true, PrimitiveType::WString};
  if (word == "string") return {true, PrimitiveType::String};
  return {};
}

bool is_rewritten_union(const Definition& def) {
  for (const Member& m : def.members)
    for (const Declarator& d : m.declarators)
      if (d.name == kUnionDiscriminator) return true;
  return false;
}

}  // namespace

std::string idl_name_to_ros_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::optional<IdlInteger> idl_case_label_number(std::string_view label) {
  if (auto v = idl_number_text(label).value()) return v;
  if (label == "TRUE" || label == "true") return IdlInteger::of_unsigned(1);
  if (label == "FALSE" || label == "false") return IdlInteger::of_unsigned(0);
  return std::nullopt;
}

std::optional<std::uint64_t> IdlResolver::resolve_idl_struct(std::string_view name) {
  const auto* entry = find_idl_struct(decls_, name);
  if (entry == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> index = resolve_struct(*entry, name);
  if (index && !refusal_) {
    if (const auto bad = unreadable_unions_.find(*index); bad != unreadable_unions_.end())
      refusal_ = text::cat("IDL: cannot read root union '", name, "': it ", bad->second.why);
  }
  return index;
}

std::optional<std::uint64_t> IdlResolver::resolve_struct(const StructEntry& found, std::string_view name) {
  const StructEntry* entry = &found;
  const std::string& key = entry->first;
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  const Definition& def = *entry->second;
  if (refused_.count(&def) != 0) return std::nullopt;
  DepthGuard guard(depth_);
  if (!guard.ok()) {
    ++depth_trips_;
    return std::nullopt;
  }

  // Writers serialize the members of the base types first, the outermost
  // base's before the nearer ones'. A struct whose bases do not all resolve
  // to structs cannot be read.
  std::vector<const StructEntry*> levels;
  if (!base_chain(*entry, levels)) {
    refused_.insert(&def);
    return std::nullopt;
  }
  std::reverse(levels.begin(), levels.end());
  levels.push_back(entry);

  MessageDef placeholder;
  // A derived struct without an extensibility of its own has its bases'.
  std::optional<Extensibility> extensibility;
  for (auto it = levels.rbegin(); it != levels.rend() && !extensibility; ++it)
    if (const auto* e = decls_.struct_extensibility.exact((*it)->first)) extensibility = e->second;
  placeholder.extensibility = extensibility.value_or(Extensibility::Appendable);
  // A mutable struct's members sit each behind a header of its own, so one
  // that cannot be read is passed over; in any other struct the members
  // follow one another, and one that cannot be read hides where the next
  // begins.
  const bool members_by_id = placeholder.extensibility == Extensibility::Mutable;
  placeholder.is_union = is_rewritten_union(def);
  // A union whose discriminator no case label can be compared with is
  // refused wherever it is placed; its members are never looked at, so no
  // type that leads back to it is met on the way.
  const Member* unreadable_switch = nullptr;
  if (placeholder.is_union) {
    for (const Member& m : def.members) {
      if (m.declarators.empty() || m.declarators[0].name != kUnionDiscriminator) continue;
      if (switch_type_unreadable(m.type, idl_key_scope(key))) unreadable_switch = &m;
      break;
    }
  }
  if (!charge(sizeof(MessageDef) + key.size())) return std::nullopt;
  const std::uint64_t index = messages_.size();
  messages_.push_back(std::move(placeholder));
  resolved_.push_back(unreadable_switch != nullptr);
  memo_.emplace(key, index);
  if (unreadable_switch != nullptr) {
    UnreadableUnion bad{key, text::cat("switches on '", written_type(*unreadable_switch),
                                       "', which is not an integer type, char, wchar, boolean, octet or enum")};
    if (!charge(sizeof(bad) + bad.why.size())) return std::nullopt;
    unreadable_unions_.emplace(index, std::move(bad));
    return index;
  }
  // A typedef chain that reaches a struct ends there: the struct's own
  // members may use the same typedefs again, and a way back to this struct
  // ends at its memo entry, not in a cycle.
  std::vector<const Definition*> outer_typedefs;
  outer_typedefs.swap(open_typedefs_);

  std::vector<FieldDef> fields;
  bool hashed_without_id = false;
  // The member id the writer gives each declarator in turn (an @id, else the
  // one before plus 1), so that the members after one passed over keep theirs.
  SequentialIds ids;
  for (const StructEntry* level : levels) {
    const std::string_view scope = idl_key_scope(level->first);
    const auto* hashed = decls_.hashed_ids.exact(level->first);
    const bool hashed_ids = hashed != nullptr && hashed->second;
    for (const Member& m : level->second->members) {
      if (too_large_ || refusal_) break;
      std::optional<std::uint32_t> member_id;
      bool optional = false;
      const Annotation* id_annotation = nullptr;  // the first @id with a value written
      const Annotation* hashid = nullptr;
      for (const Annotation& a : m.annotations) {
        const std::string& n = a.name.last();
        if (n == "id" && id_annotation == nullptr && a.params != Annotation::Params::None) id_annotation = &a;
        if (n == "hashid" && hashid == nullptr) hashid = &a;
        if (n == "optional") optional = true;
      }
      if (id_annotation != nullptr) member_id = annotated_member_id(*id_annotation, scope);
      if (too_large_) break;
      // The writer places a mutable member by its id, and counts the ids of
      // the members after it on from it: with the id unknown, neither it nor
      // they could be told apart from the others.
      if (members_by_id && (hashid != nullptr || (id_annotation != nullptr && !member_id))) {
        const std::string_view member = m.declarators.empty() ? std::string_view() : m.declarators[0].name;
        if (hashid != nullptr) {
          refuse(member, name,
                 text::cat("its annotation '", hashid->text,
                           "' asks for a hashed member id, which the decoder does not compute"));
        } else {
          refuse(member, name,
                 text::cat("its annotation '", id_annotation->text,
                           "' does not give a member id the decoder can read (an integer literal or "
                           "constant, 0 or more)"));
        }
        break;
      }
      const std::optional<IdlFieldType> type = idl_type_to_field_type(m.type, scope);
      // A union that cannot be read, alone or as the elements of a sequence
      // or array, is passed over or refused as a type that does not resolve.
      const auto unreadable = type && type->field_kind == FieldKind::Message
                                  ? unreadable_unions_.find(type->message_index)
                                  : unreadable_unions_.end();
      for (const Declarator& d : m.declarators) {
        const std::optional<std::uint32_t> id = ids.next(member_id);
        // A dimension without a size leaves the member's length as unknown
        // as a type that does not resolve.
        std::optional<std::vector<std::uint64_t>> sizes;
        std::size_t unsized = 0;
        if (type) sizes = declarator_dims(d, scope, &unsized);
        if (too_large_ || refusal_) break;
        if (!sizes || unreadable != unreadable_unions_.end()) {
          if (!members_by_id) {
            if (unreadable != unreadable_unions_.end()) {
              refuse(d.name, name, text::cat("its union '", unreadable->second.key, "' ", unreadable->second.why));
            } else if (type) {
              const std::string_view dim =
                  unsized < d.dim_texts.size() ? std::string_view(d.dim_texts[unsized]) : std::string_view();
              refuse(d.name, name,
                     text::cat("its array dimension '", dim,
                               "' does not give a size the decoder can read (an integer literal or "
                               "constant, 0 or more)"));
            } else {
              refuse_member(d, m, name);
            }
            break;
          }
          DRAVON_LOG(log::Level::Warn, kLogTarget,
                     text::cat("IDL: skipping unresolved member '", d.name, "' in '", name, "'"));
          ids.skipped = true;
          continue;
        }
        FieldDef f = make_field(d, *type, *sizes);
        if (!charge(sizeof(FieldDef) + f.name.size() + f.type_name.size() +
                    f.dims.size() * sizeof(ArrayDim)))
          break;
        f.member_id = member_id;
        // Hashed ids do not count on from the member before.
        if (!member_id && ids.skipped && !hashed_ids) f.member_id = id;
        f.optional = optional;
        if (hashed_ids && !member_id) hashed_without_id = true;
        if (!members_by_id && f.field_kind == FieldKind::Message)
          require_case_table(f.message_index, d.name, name);
        fields.push_back(std::move(f));
      }
    }
  }

  open_typedefs_.swap(outer_typedefs);
  // After the members, whose fields charged for the names this looks at.
  if (!too_large_ && !refusal_) refuse_repeated_member(levels, name);

  MessageDef& msg = messages_[index];
  if (msg.is_union && !refusal_) {
    msg.union_info = union_info_of(key, name, !members_by_id, fields);
    if (msg.union_info && !charge(msg.union_info->cases.size() * sizeof(msg.union_info->cases[0]))) {
      msg.union_info.reset();
    }
  }
  msg.hashed_member_ids = hashed_without_id;
  msg.fields = std::move(fields);
  resolved_[index] = true;
  if (msg.is_union) {
    std::erase_if(waiting_for_cases_, [this, index](const WaitingMember& w) {
      if (w.union_index != index) return false;
      require_case_table(index, w.member, w.struct_name);
      return true;
    });
  }
  return index;
}

void IdlResolver::require_case_table(std::uint64_t index, std::string_view member, std::string_view struct_name) {
  const MessageDef& u = messages_[index];
  if (!u.is_union || u.extensibility == Extensibility::Mutable) return;
  if (!resolved_[index]) {
    // Met again while its own members are being resolved (a union that
    // holds, through its cases, a struct that holds it): its table comes
    // once they are.
    if (charge(sizeof(WaitingMember) + member.size() + struct_name.size()))
      waiting_for_cases_.push_back(WaitingMember{index, std::string(member), std::string(struct_name)});
    return;
  }
  if (u.union_info || refusal_) return;
  std::string_view union_name;
  for (const auto& [key, at] : memo_) {
    if (at == index) {
      union_name = key;
      break;
    }
  }
  refuse(member, struct_name,
         text::cat("its union '", union_name,
                   "' has no case label its discriminator can hold and no default, so where it ends is not "
                   "known"));
}

std::optional<std::uint32_t> IdlResolver::SequentialIds::next(std::optional<std::uint32_t> explicit_id) {
  if (explicit_id) {
    last = *explicit_id;
  } else if (!first && last) {
    last = *last == UINT32_MAX ? std::nullopt : std::optional<std::uint32_t>(*last + 1);
  } else if (first) {
    last = 0;
  }
  first = false;
  return last;
}

std::string IdlResolver::written_type(const Member& m) {
  std::string type = m.type_text;
  // What the text passes made of the word wstring, as written.
  for (std::size_t at = type.find(kWideStringName); at != std::string::npos;
       at = type.find(kWideStringName, at))
    type.replace(at, kWideStringName.size(), "wstring");
  return type;
}

void IdlResolver::refuse_member(const Declarator& d, const Member& m, std::string_view struct_name) {
  refuse(d.name, struct_name,
         text::cat("its type '", written_type(m), "' does not resolve to one the decoder can read or step over"));
}

void IdlResolver::refuse_repeated_member(const std::vector<const StructEntry*>& levels, std::string_view name) {
  // Every declarator counts, those of members a mutable struct leaves out
  // too: the writer's type has them all. A union's case members are its
  // struct's members after the rewrite; its discriminator has no name of
  // its own to clash with.
  std::vector<std::string_view> names;
  std::vector<std::size_t> level_of;
  for (std::size_t level = 0; level < levels.size(); ++level) {
    for (const Member& m : levels[level]->second->members) {
      for (const Declarator& d : m.declarators) {
        names.push_back(d.name);
        level_of.push_back(level);
      }
    }
  }
  const std::optional<RepeatedName> repeat = first_repeated_name(names);
  if (!repeat) return;
  const std::size_t at = level_of[repeat->again];
  const std::size_t before = level_of[repeat->first];
  const std::string_view in = at + 1 == levels.size() ? name : std::string_view(levels[at]->first);
  if (before == at) {
    refuse(names[repeat->again], in, "a member before it has the same name");
  } else {
    refuse(names[repeat->again], in,
           text::cat("its base '", levels[before]->first, "' has a member of the same name"));
  }
}

void IdlResolver::refuse(std::string_view member, std::string_view struct_name, std::string_view why) {
  if (refusal_) return;
  refusal_ = text::cat("IDL: cannot read member '", member, "' in '", struct_name, "': ", why);
}

bool IdlResolver::base_chain(const StructEntry& entry, std::vector<const StructEntry*>& out) {
  const StructEntry* cur = &entry;
  while (cur->second->base) {
    // A chain that leads back to itself ends here too.
    if (out.size() >= kMaxResolveDepth) return false;
    std::size_t work = 0;
    const StructEntry* base =
        find_from_scope(decls_.structs, idl_key_scope(cur->first), *cur->second->base, work);
    if (!charge(kBaseLevelBytes + work)) return false;
    if (base == nullptr || is_rewritten_union(*base->second)) return false;
    out.push_back(base);
    cur = base;
  }
  return true;
}

bool IdlResolver::charge(std::size_t bytes) {
  if (too_large_ || bytes > kMaxModelBytes - model_bytes_) {
    too_large_ = true;
    return false;
  }
  model_bytes_ += bytes;
  return true;
}

std::optional<std::uint32_t> IdlResolver::annotated_member_id(const Annotation& a, std::string_view scope) {
  const ConstExpr* e = a.params == Annotation::Params::Single ? &a.single : nullptr;
  for (const auto& [key, value] : a.named)
    if (key == "value") e = &value;
  if (e == nullptr) return std::nullopt;
  std::size_t work = 0;
  const std::optional<IdlInteger> v = evaluate_idl_constant(decls_, scope, *e, work);
  if (!charge(work) || !v || v->negative) return std::nullopt;
  // As for any id written as a number, its low 32 bits.
  return static_cast<std::uint32_t>(v->magnitude);
}

std::optional<std::vector<std::uint64_t>> IdlResolver::declarator_dims(const Declarator& d,
                                                                       std::string_view scope,
                                                                       std::size_t* unsized) {
  std::vector<std::uint64_t> out;
  out.reserve(d.dims.size());
  for (const ConstExpr& e : d.dims) {
    std::size_t work = 0;
    const std::optional<IdlInteger> v = evaluate_idl_constant(decls_, scope, e, work);
    if (!charge(work) || !v || v->negative) {
      if (unsized != nullptr) *unsized = out.size();
      return std::nullopt;
    }
    out.push_back(v->magnitude);
  }
  return out;
}

FieldDef IdlResolver::make_field(const Declarator& decl, const IdlFieldType& type,
                                 const std::vector<std::uint64_t>& sizes) {
  FieldDef f;
  f.name = decl.name;
  if (!sizes.empty()) {
    IdlFieldType shaped;
    shaped.dims.reserve(sizes.size() + type.dims.size());
    for (std::uint64_t s : sizes) shaped.dims.push_back(ArrayDim::fixed(s));
    shaped.dims.insert(shaped.dims.end(), type.dims.begin(), type.dims.end());
    shape_from_dims(shaped);
    f.array_kind = shaped.array_kind;
    f.array_count = shaped.array_count;
    f.dims = std::move(shaped.dims);
  } else {
    f.array_kind = type.array_kind;
    f.array_count = type.array_count;
    f.dims = type.dims;
  }
  f.type_name = type.type_name;
  for (const ArrayDim& d : f.dims) {
    if (d.is_fixed()) {
      text::append(f.type_name, "[", d.size, "]");
    } else {
      f.type_name += "[]";
    }
  }
  if (type.labels != nullptr) {
    auto [it, fresh] = label_cost_.try_emplace(type.labels, 0);
    if (fresh)
      for (const std::string& l : *type.labels) it->second += sizeof(std::string) + l.size();
    const std::size_t cost = it->second;
    if (cost <= kMaxLabelBytes - label_bytes_) {
      label_bytes_ += cost;
      f.labels = *type.labels;
    }
  }
  f.field_kind = type.field_kind;
  f.primitive = type.primitive;
  f.message_index = type.message_index;
  f.is_enum = type.is_enum;
  return f;
}

std::optional<UnionInfo> IdlResolver::union_info_of(std::string_view key, std::string_view name,
                                                    bool labels_needed,
                                                    const std::vector<FieldDef>& fields) {
  auto shape_it = decls_.union_shapes.find(key);
  if (shape_it == decls_.union_shapes.end()) return std::nullopt;
  const IdlUnionShape& shape = shape_it->second;
  // A label is kept only when the discriminator's type can hold it; it is
  // stored as its value modulo 2^64, which the decoder compares with the
  // discriminator read in that type.
  std::optional<PrimitiveType> switch_type;
  if (!fields.empty() && fields[0].name == kUnionDiscriminator &&
      fields[0].field_kind == FieldKind::Primitive && fields[0].dims.empty())
    switch_type = fields[0].primitive;
  const std::string_view scope = idl_key_scope(key);
  // The first field of each name, and the value of each enumerator name,
  // found in one pass each rather than once per branch and label.
  std::unordered_map<std::string_view, std::size_t> field_index;
  for (std::size_t i = 0; i < fields.size(); ++i) field_index.try_emplace(fields[i].name, i);
  std::optional<EnumLabelIndex> enum_index;
  UnionInfo info;
  for (const IdlCaseEntry& branch : shape.branches) {
    const auto hit = field_index.find(branch.member_name);
    if (hit == field_index.end()) continue;
    const std::uint64_t member = hit->second;
    if (branch.is_default) info.default_member = member;
    for (const std::string& label : branch.label_texts) {
      std::optional<IdlInteger> value = idl_case_label_number(label);
      if (!value) {
        if (auto code = idl_char_literal(label)) value = IdlInteger::of_unsigned(*code);
      }
      if (!value) {
        if (!enum_index) enum_index = enum_label_index(shape.switch_type, scope);
        const auto v = enum_index->find(last_component(label));
        if (v != enum_index->end()) value = IdlInteger::of_unsigned(v->second);
      }
      if (!value) {
        if (auto constant = idl_scoped_name_of(label)) {
          std::size_t work = 0;
          value = idl_constant_value(decls_, scope, *constant, work);
          if (!charge(work)) return std::nullopt;
        }
      }
      // Without its value a label's member could not be told from the
      // others, and the union would be read as its discriminator alone. A
      // mutable union finds its members by their ids instead. A number too
      // large for any discriminator selects nothing.
      if (!value && labels_needed && !idl_number_text(label).well_formed()) {
        refuse(branch.member_name, name,
               text::cat("its case label '", label,
                         "' does not give a value the decoder can read (a number, character, boolean, "
                         "enumerator or integer constant)"));
        return std::nullopt;
      }
      // No discriminator can hold a value its type cannot, so such a label
      // selects nothing and is dropped.
      if (value && (!switch_type || value->fits(*switch_type)))
        info.cases.emplace_back(static_cast<std::int64_t>(value->bits()), member);
    }
  }
  if (info.cases.empty() && !info.default_member) return std::nullopt;
  return info;
}

IdlResolver::EnumLabelIndex IdlResolver::enum_label_index(std::string_view switch_type,
                                                          std::string_view scope) {
  // Each name maps to the first value that it has.
  EnumLabelIndex index;
  const auto add_positions = [&index](const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) index.try_emplace(names[i], i);
  };
  // The switch type is looked up as a member type is, from the union's
  // scope, and a typedef leads on to the type it names, from its own.
  std::optional<ScopedName> name = idl_scoped_name_of(ros_name_to_idl_name(switch_type));
  if (!name) return index;
  const std::optional<IdlTypeDeclaration> found = through_typedefs(*name, scope);
  if (!found || found->kind != IdlTypeDeclaration::Kind::Enum) return index;
  const ScopedTable<const Definition*>::Entry* e = found->entry;
  if (!enum_usable(e->first)) return index;
  auto rec = decls_.enum_value_labels.find(e->first);
  if (rec != decls_.enum_value_labels.end() && rec->second) {
    add_positions(*rec->second);
    return index;
  }
  if (auto values = decls_.enum_values.find(e->first); values != decls_.enum_values.end()) {
    for (const auto& [v, n] : values->second) index.try_emplace(n, v);
    return index;
  }
  add_positions(e->second->enumerators);
  return index;
}

std::optional<IdlTypeDeclaration> IdlResolver::through_typedefs(ScopedName& name, std::string_view& scope) {
  for (std::size_t hops = 0; hops < kMaxResolveDepth; ++hops) {
    if (named_type_word(name).is_word) return std::nullopt;
    std::size_t work = 0;
    const std::optional<IdlTypeDeclaration> found = find_idl_type(decls_, scope, name, work);
    if (!charge(work)) return std::nullopt;
    if (!found || found->kind != IdlTypeDeclaration::Kind::Typedef) return found;
    const auto& [key, td] = *found->entry;
    if (td->type.kind != TypeSpec::Kind::Named) return found;
    const auto dims = collect_typedef_dims(*td, last_component(key), idl_key_scope(key));
    if (!dims || !dims->empty()) return found;
    if (!charge(kBaseLevelBytes)) return std::nullopt;
    name = td->type.name;
    scope = idl_key_scope(key);
  }
  return std::nullopt;  // a chain that leads back to itself
}

bool IdlResolver::switch_type_unreadable(const TypeSpec& type, std::string_view scope) {
  switch (type.kind) {
    case TypeSpec::Kind::Named:
      break;
    case TypeSpec::Kind::Constructed:
      return false;  // does not resolve at all
    default:
      return true;  // a string, sequence, fixed or map
  }
  ScopedName name = type.name;
  const std::optional<IdlTypeDeclaration> found = through_typedefs(name, scope);
  if (!found) {
    // A type word, or a name that does not resolve.
    const IdlTypeWord w = named_type_word(name);
    return w.is_word && (!w.primitive || !holds_whole_numbers(*w.primitive));
  }
  switch (found->kind) {
    case IdlTypeDeclaration::Kind::Enum:
      return false;
    case IdlTypeDeclaration::Kind::Struct:
      return true;  // a struct or a union
    case IdlTypeDeclaration::Kind::Typedef:
      // Of a type declared in place, which does not resolve; else of an
      // array or of a string, sequence, fixed or map.
      return found->entry->second->type.kind != TypeSpec::Kind::Constructed;
  }
  return false;
}

bool IdlResolver::enum_usable(std::string_view key) {
  const auto it = decls_.unread_enum_values.find(key);
  if (it == decls_.unread_enum_values.end()) return true;
  if (!refusal_) {
    const IdlEnumerator& e = it->second;
    refusal_ = text::cat("IDL: cannot read enumerator '", e.name, "' in '", key, "': ");
    if (e.value_text) {
      text::append(*refusal_, "its annotation '@value(", *e.value_text,
                   ")' does not give a value the decoder can read (an integer literal or constant, 0 or "
                   "more)");
    } else {
      text::append(*refusal_, "its value, one past the value of the enumerator before it, passes 2^64 - 1");
    }
  }
  return false;
}

std::optional<IdlFieldType> IdlResolver::idl_type_to_field_type(const TypeSpec& type, std::string_view scope) {
  DepthGuard guard(depth_);
  if (!guard.ok()) {
    ++depth_trips_;
    return std::nullopt;
  }
  switch (type.kind) {
    case TypeSpec::Kind::Named:
      return named_type(type.name, scope);
    case TypeSpec::Kind::Constructed:
      return std::nullopt;
    default:
      return idl_template_type_to_field_type(type, scope);
  }
}

std::optional<IdlFieldType> IdlResolver::idl_type_spec_to_field_type(const TypeSpec& type,
                                                                     std::string_view scope) {
  if (type.kind == TypeSpec::Kind::Constructed) return std::nullopt;
  return idl_type_to_field_type(type, scope);
}

std::optional<IdlFieldType> IdlResolver::idl_template_type_to_field_type(const TypeSpec& type,
                                                                         std::string_view scope) {
  switch (type.kind) {
    case TypeSpec::Kind::String:
    case TypeSpec::Kind::WideString:
      return plain_primitive(PrimitiveType::String);
    case TypeSpec::Kind::Sequence: {
      std::optional<IdlFieldType> element = idl_type_to_field_type(*type.element, scope);
      if (!element || element->dims.size() >= kMaxFieldDims) return std::nullopt;
      element->dims.insert(element->dims.begin(), ArrayDim::unbounded());
      element->array_kind = ArrayKind::Sequence;
      return element;
    }
    default:
      return std::nullopt;
  }
}

std::optional<IdlFieldType> IdlResolver::named_type(const ScopedName& name, std::string_view scope) {
  if (const IdlTypeWord w = named_type_word(name); w.is_word) {
    if (!w.primitive) return std::nullopt;
    return plain_primitive(*w.primitive);
  }
  const std::string joined = name.joined();
  std::size_t work = 0;
  const std::optional<IdlTypeDeclaration> found = find_idl_type(decls_, scope, name, work);
  if (!charge(work) || !found) return std::nullopt;
  const auto& [key, def] = *found->entry;
  switch (found->kind) {
    case IdlTypeDeclaration::Kind::Enum: {
      if (!enum_usable(key)) return std::nullopt;
      IdlFieldType t = plain_primitive(PrimitiveType::UInt32);
      t.is_enum = true;
      auto rec = decls_.enum_value_labels.find(key);
      if (rec == decls_.enum_value_labels.end()) {
        t.labels = &def->enumerators;
      } else if (rec->second) {
        t.labels = &*rec->second;
      }
      return t;
    }
    case IdlTypeDeclaration::Kind::Struct: {
      auto index = resolve_struct(*found->entry, joined);
      if (!index) return std::nullopt;
      IdlFieldType t;
      t.field_kind = FieldKind::Message;
      t.message_index = *index;
      t.type_name = idl_name_to_ros_name(joined);
      return t;
    }
    case IdlTypeDeclaration::Kind::Typedef:
      return typedef_type(*found->entry, joined);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> IdlResolver::collect_typedef_dims(const Definition& def,
                                                                           std::string_view name,
                                                                           std::string_view scope) {
  // The first declarator of the name decides. A typedef of many declarators
  // gets an index by name, so that using each of them costs no walk of all.
  const Declarator* decl = nullptr;
  if (def.declarators.size() <= 8) {
    for (const Declarator& d : def.declarators) {
      if (d.name == name) {
        decl = &d;
        break;
      }
    }
  } else {
    auto [it, fresh] = typedef_declarators_.try_emplace(&def);
    if (fresh)
      for (const Declarator& d : def.declarators) it->second.try_emplace(d.name, &d);
    if (auto hit = it->second.find(name); hit != it->second.end()) decl = hit->second;
  }
  if (decl == nullptr) return std::vector<std::uint64_t>{};
  return declarator_dims(*decl, scope);
}

std::optional<IdlFieldType> IdlResolver::typedef_type(
    const ScopedTable<const Definition*>::Entry& entry, std::string_view name) {
  const Definition* def = entry.second;
  // A typedef maps the same way wherever it is used; every member that uses
  // a long chain would otherwise follow the whole chain again. When the depth
  // bound cut the mapping short, it is cut short again from as deep or deeper.
  auto key = std::make_pair(def, std::string(last_component(name)));
  auto known = typedef_results_.find(key);
  if (known != typedef_results_.end()) {
    const TypedefResult& r = known->second;
    if (!r.cut_at_depth) return r.type;
    if (depth_ >= *r.cut_at_depth) {
      ++depth_trips_;
      return std::nullopt;
    }
  }
  const std::size_t trips = depth_trips_;
  std::optional<IdlFieldType> result =
      typedef_type_uncached(*def, key.second, idl_key_scope(entry.first));
  TypedefResult fresh;
  if (depth_trips_ == trips) {
    fresh.type = result;
  } else if (!result) {
    fresh.cut_at_depth = depth_;
  } else {
    return result;  // complete, though something below it was cut
  }
  if (known != typedef_results_.end()) {
    known->second = std::move(fresh);
  } else {
    typedef_results_.emplace(std::move(key), std::move(fresh));
  }
  return result;
}

std::optional<IdlFieldType> IdlResolver::typedef_type_uncached(const Definition& typedef_def,
                                                               std::string_view declarator,
                                                               std::string_view scope) {
  const Definition* def = &typedef_def;
  for (const Definition* open : open_typedefs_)
    if (open == def) return std::nullopt;  // a typedef chain that leads back to itself
  open_typedefs_.push_back(def);
  std::optional<IdlFieldType> target = idl_type_spec_to_field_type(def->type, scope);
  open_typedefs_.pop_back();
  if (!target) return std::nullopt;
  // A dimension without a size leaves the typedef's length unknown.
  const auto sizes = collect_typedef_dims(*def, declarator, scope);
  if (!sizes) return std::nullopt;
  if (sizes->empty()) return target;
  if (sizes->size() + target->dims.size() > kMaxFieldDims) return std::nullopt;
  std::vector<ArrayDim> dims;
  dims.reserve(sizes->size() + target->dims.size());
  for (std::uint64_t s : *sizes) dims.push_back(ArrayDim::fixed(s));
  dims.insert(dims.end(), target->dims.begin(), target->dims.end());
  target->dims = std::move(dims);
  shape_from_dims(*target);
  return target;
}

}  // namespace dravon::decode::schema::idl
