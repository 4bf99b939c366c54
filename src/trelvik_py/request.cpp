/*
 * Defines five small Python value classes (TimestampSource, Projection, ChannelId, TopicName and
 * DecodeLimits) that carry request settings. Each class wraps one core config value, built once in
 * its `tp_new` from Python arguments. Each class exposes its fields through read-only getters, a
 * `repr` and `==`/`!=`. All of them share the same generic getter, repr and comparison templates,
 * parameterised by the native type and its `ClassDef`. `channel_selector_from_py` turns a
 * ChannelId, a TopicName or None into the core's channel selector variant.
 */
#include "trelvik_py/request.hpp"

#include "dravon/text.hpp"
#include "trelvik_py/errors.hpp"

namespace trelvik_py {

namespace {

namespace cfg = dravon::batch;
using dravon::text::quote_debug;

// ---- shared pieces ------------------------------------------------------------

template <class T>
T& value_of(PyObject* self) {
  // Each use in this file comes after a class check on `self` (a type check or a downcast), so the
  // stored value is read as a `T`.
  return native_value<T, false>(self);
}

// Equality by value against an instance of the same class; NotImplemented
// otherwise, so the interpreter falls back to identity or raises for ordering.
template <class T, ClassDef* Def>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* t = build_type_object(*Def);
    if (!t) return nullptr;
    // Both operands must belong to the class, so comparing a TopicName with a ChannelId yields
    // NotImplemented rather than False.
    if (!PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) return not_implemented();
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    bool eq = value_of<T>(a) == value_of<T>(b);
    // Folds both operators into one test: for `!=` on equal values, `(false) == true` gives 0, so
    // False is returned.
    return PyBool_FromLong((op == Py_EQ) == eq);
  });
}

// Wraps a getter body with the receiver check.
template <class T, ClassDef* Def, PyObject* (*Body)(const T&)>
PyObject* getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    // The receiver is checked before `value_of`, because a getter can be fetched from the class
    // and called on an unrelated object; a failed check returns null straight away.
    if (!downcast_class(self, *Def, nullptr)) return nullptr;
    return Body(value_of<T>(self));
  });
}

// Builds `__repr__` from a `Body` that formats the native value as a `std::string`, after the same
// receiver check as `getter`.
template <class T, ClassDef* Def, std::string (*Body)(const T&)>
PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, *Def, nullptr)) return nullptr;
    return to_py(Body(value_of<T>(self)));
  });
}

// None, or a sequence of sequences of str.
bool extract_paths(PyObject* obj, const char* argname, std::optional<std::vector<cfg::FieldPath>>& out) {
  // Absent and None both mean "no list", leaving `out` empty.
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  // A Python str is itself a sequence, so it is refused before the sequence check rather than
  // being split into single characters.
  if (PyUnicode_Check(obj)) {
    raise_argument_error(argname, kStrIsNotASequence);
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_argument_error(argname,
                         dravon::text::cat("'", type_name_of(obj), "' object cannot be converted to 'Sequence'"));
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  // A negative size means `PySequence_Size` raised; that exception is passed on.
  if (n < 0) return false;
  std::vector<cfg::FieldPath> paths;
  paths.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `Ref` owns the new reference `PySequence_GetItem` returns, so an early return on a bad item
    // releases it.
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    cfg::FieldPath path;
    if (!extract_str_list(item.get(), argname, path)) return false;
    paths.push_back(std::move(path));
  }
  // `out` is assigned only after every item is converted, so a failure part-way leaves the
  // caller's value untouched.
  out = std::move(paths);
  return true;
}

// Joins the names with ", " inside brackets, each written by `append_quote_debug`: two names give
// `[` q(a) `, ` q(b) `]`, and no names give `[]`.
void append_list_debug(std::string& out, const std::vector<std::string>& names) {
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    dravon::text::append_quote_debug(out, names[i]);
  }
  out.push_back(']');
}

// Same layout one level up: each path is rendered by `append_list_debug`, so two one-name paths
// become `[[..], [..]]`.
void append_paths_debug(std::string& out, const std::vector<cfg::FieldPath>& paths) {
  out.push_back('[');
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out.append(", ");
    append_list_debug(out, paths[i]);
  }
  out.push_back(']');
}

// Builds a list of string lists, the Python form of the field paths.
PyObject* paths_to_py(const std::vector<cfg::FieldPath>& paths) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyObject* p = to_py_str_list(paths[i]);
    if (!p) return nullptr;
    // `PyList_SetItem` steals `p`, so it is not released here. If a later item fails, dropping
    // `list` frees the items already stored, and the list's empty slots are tolerated.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), p);
  }
  return list.release();
}

// Moves `value` into a new instance of `def`'s class; every caller passes a temporary or a moved
// local.
template <class T>
PyObject* make_instance(ClassDef& def, T&& value) {
  return new_class_object<T, false>(def, std::move(value));
}

// `PyType_Slot` stores each slot function as a `void*`, so every function pointer in the tables
// below goes through this cast.
#define TRELVIK_SLOT(id, fn) {id, reinterpret_cast<void*>(fn)}

// ---- TimestampSource -------------------------------------------------------------

using TS = cfg::TimestampSource;

// Only `kind` is required. A missing or None `path` or `unit` stays `std::nullopt`, and `TS::make`
// alone decides which combinations are valid.
PyObject* ts_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"kind", true}, {"path"}, {"unit"}};
    PyObject* a[3];
    if (!bind_tuple_args("TimestampSource", params, 3, args, kwargs, a)) return nullptr;
    std::string_view kind;
    if (!extract_str(a[0], "kind", kind)) return nullptr;
    std::optional<cfg::FieldPath> path;
    if (a[1] && a[1] != Py_None) {
      path.emplace();
      if (!extract_str_list(a[1], "path", *path)) return nullptr;
    }
    std::optional<std::string_view> unit;
    if (a[2] && a[2] != Py_None) {
      unit.emplace();
      if (!extract_str(a[2], "unit", *unit)) return nullptr;
    }
    // A refused combination, such as a path given with a kind other than `schema_field`, comes
    // back as an error and is raised as `CodecError`.
    auto made = TS::make(kind, path, unit);
    if (!made.ok()) return raise_codec_error(made.take_error());
    return make_instance(timestamp_source_class, std::move(made).value());
  });
}

PyObject* ts_kind(const TS& v) { return to_py(cfg::timestamp_kind_name(v.kind)); }
// The path is reported only for `schema_field`; for the other kinds this returns None, whatever
// `v.path` holds.
PyObject* ts_path(const TS& v) {
  return v.kind == cfg::TimestampKind::schema_field ? to_py_str_list(v.path) : py_none();
}
// An unset unit reads back as None, not as the nanosecond default the docstring describes.
PyObject* ts_unit(const TS& v) { return v.unit ? to_py(cfg::timestamp_unit_name(*v.unit)) : py_none(); }

// For a `schema_field` source with path `["a","b"]` and unit `ms`, this gives `TimestampSource(` +
// q(kind) + `, path=[q(a), q(b)], unit=` + q(ms) + `)`; other kinds print only the kind.
std::string ts_repr(const TS& v) {
  std::string s = "TimestampSource(" + quote_debug(cfg::timestamp_kind_name(v.kind));
  if (v.kind == cfg::TimestampKind::schema_field) {
    s += ", path=";
    append_list_debug(s, v.path);
  }
  if (v.unit) s += ", unit=" + quote_debug(cfg::timestamp_unit_name(*v.unit));
  return s + ")";
}

// Every setter is null, so the attributes are read-only and the wrapped value cannot change after
// construction.
PyGetSetDef ts_getset[] = {
    {"kind", getter<TS, &timestamp_source_class, ts_kind>, nullptr, "", nullptr},
    {"path", getter<TS, &timestamp_source_class, ts_path>, nullptr,
     "The field path of a `schema_field` source; `None` for the other kinds.", nullptr},
    {"unit", getter<TS, &timestamp_source_class, ts_unit>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line followed by `--` and a blank line is the form CPython reads as
// `__text_signature__`.
const char kTsDoc[] =
    "TimestampSource(kind, path=None, unit=None)\n--\n\nWhere each row's timestamp comes from.\n\n`kind` is "
    "`\"message_log_time\"`, `\"message_publish_time\"` or\n`\"schema_field\"`. `path`, a list of field names, is "
    "required for\n`schema_field` and refused for the other two kinds. `unit` (`\"s\"`, `\"ms\"`,\n`\"us\"` or "
    "`\"ns\"`) scales a numeric `schema_field` value and defaults to\nnanoseconds; it is refused for the other two "
    "kinds. An invalid kind, path\nor unit raises `CodecError` with `invalid_configuration`.";

// Type spec slots: dealloc destroys the native value, and `new` is the only place a value is
// built.
PyType_Slot ts_slots[] = {
    TRELVIK_SLOT(Py_tp_dealloc, (native_dealloc<TS, false>)),
    {Py_tp_doc, const_cast<char*>(kTsDoc)},
    {Py_tp_getset, ts_getset},
    TRELVIK_SLOT(Py_tp_new, ts_new),
    TRELVIK_SLOT(Py_tp_repr, (repr<TS, &timestamp_source_class, ts_repr>)),
    TRELVIK_SLOT(Py_tp_richcompare, (value_richcompare<TS, &timestamp_source_class>)),
    {0, nullptr},
};

// ---- Projection ----------------------------------------------------------------------

using PJ = cfg::Projection;

// `include` keeps None and an empty list apart (every field versus none), while a None `exclude`
// becomes an empty vector. So `exclude=None` and `exclude=[]` read back and print the same way.
PyObject* pj_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"include", false, true}, {"exclude", false, true}};
    PyObject* a[2];
    if (!bind_tuple_args("Projection", params, 2, args, kwargs, a)) return nullptr;
    PJ value;
    if (!extract_paths(a[0], "include", value.include)) return nullptr;
    std::optional<std::vector<cfg::FieldPath>> exclude;
    if (!extract_paths(a[1], "exclude", exclude)) return nullptr;
    if (exclude) value.exclude = std::move(*exclude);
    return make_instance(projection_class, std::move(value));
  });
}

// `exclude` is a plain vector, so its getter always returns a list; only `include` can be None.
PyObject* pj_include(const PJ& v) { return v.include ? paths_to_py(*v.include) : py_none(); }
PyObject* pj_exclude(const PJ& v) { return paths_to_py(v.exclude); }

// `include` is printed whenever present, even if empty, while `exclude` is printed only when
// non-empty. Defaults give `Projection()`, and `include=[]` gives `Projection(include=[])`.
std::string pj_repr(const PJ& v) {
  std::string s = "Projection(";
  if (v.include) {
    s += "include=";
    append_paths_debug(s, *v.include);
  }
  if (!v.exclude.empty()) {
    // The separator is needed only when `include` was already written.
    if (v.include) s += ", ";
    s += "exclude=";
    append_paths_debug(s, v.exclude);
  }
  return s + ")";
}

PyGetSetDef pj_getset[] = {
    {"include", getter<PJ, &projection_class, pj_include>, nullptr, "", nullptr},
    {"exclude", getter<PJ, &projection_class, pj_exclude>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kPjDoc[] =
    "Projection(*, include=None, exclude=None)\n--\n\nWhich fields of the message `open_mcap_file` returns as "
    "value columns.\n\nBoth lists hold field paths, each a list of field names matched verbatim\n(a dotted name is "
    "one name). `include=None` includes every field and an\nempty list none, leaving only the row-number and "
    "timestamp columns. The\nlongest path naming a field or one of its ancestors decides, an `exclude`\npath winning "
    "over an equal `include` path; an `exclude` path naming a\nfield the message lacks excludes nothing. A struct "
    "whose every member is\nexcluded is left out. A `schema_field` timestamp is read even when\nexcluded, and a "
    "union keeps its \"$discriminator\" while any arm is\nreturned. `open_mcap_file` raises `CodecError` with "
    "`invalid_projection`\nfor an empty path or name and for an `include` path the schema lacks.";

PyType_Slot pj_slots[] = {
    TRELVIK_SLOT(Py_tp_dealloc, (native_dealloc<PJ, false>)),
    {Py_tp_doc, const_cast<char*>(kPjDoc)},
    {Py_tp_getset, pj_getset},
    TRELVIK_SLOT(Py_tp_new, pj_new),
    TRELVIK_SLOT(Py_tp_repr, (repr<PJ, &projection_class, pj_repr>)),
    TRELVIK_SLOT(Py_tp_richcompare, (value_richcompare<PJ, &projection_class>)),
    {0, nullptr},
};

// ---- ChannelId ---------------------------------------------------------------------

using CI = cfg::channel_selector::ChannelId;

// The id is read as a u64 and then narrowed.
PyObject* ci_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"channel_id", true}};
    PyObject* a[1];
    if (!bind_tuple_args("ChannelId", params, 1, args, kwargs, a)) return nullptr;
    std::uint64_t id = 0;
    if (!extract_u64(a[0], "channel_id", id)) return nullptr;
    // The stored field is 16 bits wide, so 65535 is accepted and 65536 raises the overflow error
    // instead of wrapping to 0.
    if (id > 0xFFFF) {
      raise_argument_overflow("channel_id");
      return nullptr;
    }
    return make_instance(channel_id_class, CI{static_cast<std::uint16_t>(id)});
  });
}

// The 16-bit id always fits an unsigned long.
PyObject* ci_id(const CI& v) { return PyLong_FromUnsignedLong(v.channel_id); }
std::string ci_repr(const CI& v) { return "ChannelId(" + std::to_string(v.channel_id) + ")"; }

PyGetSetDef ci_getset[] = {
    {"channel_id", getter<CI, &channel_id_class, ci_id>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kCiDoc[] = "ChannelId(channel_id)\n--\n\nSelects the channel whose Channel record has this id.";

PyType_Slot ci_slots[] = {
    TRELVIK_SLOT(Py_tp_dealloc, (native_dealloc<CI, false>)),
    {Py_tp_doc, const_cast<char*>(kCiDoc)},
    {Py_tp_getset, ci_getset},
    TRELVIK_SLOT(Py_tp_new, ci_new),
    TRELVIK_SLOT(Py_tp_repr, (repr<CI, &channel_id_class, ci_repr>)),
    TRELVIK_SLOT(Py_tp_richcompare, (value_richcompare<CI, &channel_id_class>)),
    {0, nullptr},
};

// ---- TopicName ---------------------------------------------------------------------

using TN = cfg::channel_selector::TopicName;

// `topic_name` is required and `schema_name` optional. Both views are copied into owned strings,
// because the stored value outlives the argument objects.
PyObject* tn_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"topic_name", true}, {"schema_name"}};
    PyObject* a[2];
    if (!bind_tuple_args("TopicName", params, 2, args, kwargs, a)) return nullptr;
    std::string_view topic;
    if (!extract_str(a[0], "topic_name", topic)) return nullptr;
    TN value{std::string(topic), std::nullopt};
    // A missing or None `schema_name` keeps `std::nullopt`, so the selector matches on topic
    // alone.
    if (a[1] && a[1] != Py_None) {
      std::string_view schema;
      if (!extract_str(a[1], "schema_name", schema)) return nullptr;
      value.schema_name = std::string(schema);
    }
    return make_instance(topic_name_class, std::move(value));
  });
}

PyObject* tn_topic(const TN& v) { return to_py(v.topic_name); }
PyObject* tn_schema(const TN& v) { return v.schema_name ? to_py(*v.schema_name) : py_none(); }
// `schema_name` appears only when set: `TopicName(` q(topic) `)` or `TopicName(` q(topic) `,
// schema_name=` q(s) `)`.
std::string tn_repr(const TN& v) {
  std::string s = "TopicName(" + quote_debug(v.topic_name);
  if (v.schema_name) s += ", schema_name=" + quote_debug(*v.schema_name);
  return s + ")";
}

PyGetSetDef tn_getset[] = {
    {"topic_name", getter<TN, &topic_name_class, tn_topic>, nullptr, "", nullptr},
    {"schema_name", getter<TN, &topic_name_class, tn_schema>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kTnDoc[] =
    "TopicName(topic_name, schema_name=None)\n--\n\nSelects the channel on `topic_name`, narrowed to the one whose "
    "schema is\nnamed `schema_name` when that is given.";

PyType_Slot tn_slots[] = {
    TRELVIK_SLOT(Py_tp_dealloc, (native_dealloc<TN, false>)),
    {Py_tp_doc, const_cast<char*>(kTnDoc)},
    {Py_tp_getset, tn_getset},
    TRELVIK_SLOT(Py_tp_new, tn_new),
    TRELVIK_SLOT(Py_tp_repr, (repr<TN, &topic_name_class, tn_repr>)),
    TRELVIK_SLOT(Py_tp_richcompare, (value_richcompare<TN, &topic_name_class>)),
    {0, nullptr},
};

// ---- DecodeLimits ------------------------------------------------------------------

using DL = cfg::DecodeLimits;

// Calls f(name, field) for the limit at `index` in declared order.
template <class Self, class F>
void with_limit(Self& limits, std::size_t index, F&& f) {
  // `DL::for_each` visits the fields in declared order. Counting the calls picks the field at
  // `index` (index 2 is the third field visited), and `f` runs at most once.
  std::size_t i = 0;
  DL::for_each(limits, [&](std::string_view name, auto& field) {
    if (i++ == index) f(name, field);
  });
}

// Keywords are parsed by hand rather than through `bind_tuple_args`, because the accepted names
// are the field names that `DL::for_each` reports.
PyObject* dl_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (args && PyTuple_Size(args) > 0) {
      PyErr_Format(PyExc_TypeError, "DecodeLimits() takes 0 positional arguments but %zd were given",
                   PyTuple_Size(args));
      return nullptr;
    }
    // Starts from the native preset, so each keyword replaces only its own field.
    DL value = DL::native();
    if (kwargs) {
      PyObject *key, *item;
      Py_ssize_t pos = 0;
      // Keywords are handled in dict order, and processing stops at the first bad one.
      while (PyDict_Next(kwargs, &pos, &key, &item)) {
        Py_ssize_t n = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &n);
        if (!k) return nullptr;
        std::string_view name(k, static_cast<std::size_t>(n));
        bool found = false;
        bool ok = true;
        // The lambda is generic because fields can differ in integer type; `found` makes it ignore
        // every field after the match.
        DL::for_each(value, [&](std::string_view field_name, auto& field) {
          if (found || field_name != name) return;
          found = true;
          using F = std::remove_reference_t<decltype(field)>;
          if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer",
                         type_name_of(item).c_str());
            ok = false;
            return;
          }
          // A negative int, or one above 2^64-1, makes this return -1 with OverflowError set, and
          // that error is kept.
          unsigned long long v = PyLong_AsUnsignedLongLong(item);
          if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            ok = false;  // OverflowError from the interpreter, negative or too large
            return;
          }
          // A value that fits 64 bits can still exceed a narrower field: `v` above `F`'s maximum
          // raises here rather than being truncated by the cast below.
          if (v > std::numeric_limits<F>::max()) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            ok = false;
            return;
          }
          field = static_cast<F>(v);
        });
        // No field carried this name, so it is reported like an unexpected keyword of an ordinary
        // function.
        if (!found) {
          std::string msg = "DecodeLimits() got an unexpected keyword argument " + quote_debug(name);
          PyErr_SetString(PyExc_TypeError, msg.c_str());
          return nullptr;
        }
        // `found` is tested first, so an unknown name is reported even though `ok` was never
        // cleared.
        if (!ok) return nullptr;
      }
    }
    return make_instance(decode_limits_class, std::move(value));
  });
}

// `closure` carries the field's position in `for_each` order, as set by `TRELVIK_LIMIT_GETTER`.
PyObject* dl_get(PyObject* self, void* closure) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, decode_limits_class, nullptr)) return nullptr;
    PyObject* out = nullptr;
    with_limit(value_of<DL>(self), reinterpret_cast<std::size_t>(closure),
               [&](std::string_view, auto& field) { out = PyLong_FromUnsignedLongLong(field); });
    return out;
  });
}

// Every field is printed in `for_each` order as `name=value`, widened to u64 so that every field
// type formats as a number: `DecodeLimits(max_byte_response_bytes=N, ...)`.
std::string dl_repr(const DL& v) {
  std::string s = "DecodeLimits(";
  bool first = true;
  DL::for_each(v, [&](std::string_view name, const auto& field) {
    if (!first) s += ", ";
    first = false;
    dravon::text::append(s, name, "=", static_cast<std::uint64_t>(field));
  });
  return s + ")";
}

// With `METH_NOARGS`, the second argument is always null; each call returns a fresh preset object.
PyObject* dl_native(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return make_instance(decode_limits_class, DL::native()); });
}

// The index is stored in the getter's closure pointer.
#define TRELVIK_LIMIT_GETTER(i, name) {name, dl_get, nullptr, "", reinterpret_cast<void*>(std::size_t{i})}
// These indexes must follow the order in which `DL::for_each` visits the fields, because
// `with_limit` counts visits. A name placed at the wrong index would silently read another limit.
PyGetSetDef dl_getset[] = {
    TRELVIK_LIMIT_GETTER(0, "max_byte_response_bytes"),
    TRELVIK_LIMIT_GETTER(1, "max_outer_record_bytes"),
    TRELVIK_LIMIT_GETTER(2, "max_inner_record_body_bytes"),
    TRELVIK_LIMIT_GETTER(3, "max_schema_bytes"),
    TRELVIK_LIMIT_GETTER(4, "max_metadata_bytes"),
    TRELVIK_LIMIT_GETTER(5, "max_metadata_records"),
    TRELVIK_LIMIT_GETTER(6, "max_chunk_indexes"),
    TRELVIK_LIMIT_GETTER(7, "max_message_index_entries"),
    TRELVIK_LIMIT_GETTER(8, "max_decompressed_chunk_bytes"),
    TRELVIK_LIMIT_GETTER(9, "max_materialized_row_bytes"),
    TRELVIK_LIMIT_GETTER(10, "max_materialized_row_items"),
    TRELVIK_LIMIT_GETTER(11, "max_batch_bytes"),
    TRELVIK_LIMIT_GETTER(12, "max_batch_rows"),
    TRELVIK_LIMIT_GETTER(13, "max_schema_depth"),
    TRELVIK_LIMIT_GETTER(14, "max_schema_fields"),
    TRELVIK_LIMIT_GETTER(15, "max_fixed_items"),
    TRELVIK_LIMIT_GETTER(16, "max_message_value_visits"),
    TRELVIK_LIMIT_GETTER(17, "zstd_window_log"),
    TRELVIK_LIMIT_GETTER(18, "max_channels"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TRELVIK_LIMIT_GETTER

// `METH_STATIC` lets `native` be called on the class itself, as `DecodeLimits.native()`.
PyMethodDef dl_methods[] = {
    {"native", dl_native, METH_NOARGS | METH_STATIC,
     "native()\n--\n\nThe native preset: every limit at its upper bound except `max_batch_rows`."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDlDoc[] =
    "DecodeLimits(**limits)\n--\n\nThe limits a cursor enforces on untrusted input, one per limited quantity,\n"
    "each keyword named as the field of the core's `DecodeLimits` it sets.\n`DecodeLimits()` is the native preset, "
    "like `DecodeLimits.native()`;\nkeyword arguments replace single fields, and an unknown keyword raises\n"
    "`TypeError`. Every value is checked when a cursor opens: a value out of\nrange raises `CodecError` with "
    "`invalid_configuration`.";

// Unlike the other classes, this one also installs a method table for the static `native`.
PyType_Slot dl_slots[] = {
    TRELVIK_SLOT(Py_tp_dealloc, (native_dealloc<DL, false>)),
    {Py_tp_doc, const_cast<char*>(kDlDoc)},
    {Py_tp_getset, dl_getset},
    {Py_tp_methods, dl_methods},
    TRELVIK_SLOT(Py_tp_new, dl_new),
    TRELVIK_SLOT(Py_tp_repr, (repr<DL, &decode_limits_class, dl_repr>)),
    TRELVIK_SLOT(Py_tp_richcompare, (value_richcompare<DL, &decode_limits_class>)),
    {0, nullptr},
};

#undef TRELVIK_SLOT

}  // namespace

// Each definition gives the object size as the native wrapper holding that value type; the slot
// tables above supply its behaviour. Type objects are obtained from these definitions through
// `build_type_object`.
ClassDef timestamp_source_class{"trelvik.TimestampSource", "TimestampSource",
                                static_cast<int>(sizeof(NativeObject<TS, false>)), ts_slots, true};
ClassDef projection_class{"trelvik.Projection", "Projection", static_cast<int>(sizeof(NativeObject<PJ, false>)),
                          pj_slots, true};
ClassDef channel_id_class{"trelvik.ChannelId", "ChannelId", static_cast<int>(sizeof(NativeObject<CI, false>)),
                          ci_slots, true};
ClassDef topic_name_class{"trelvik.TopicName", "TopicName", static_cast<int>(sizeof(NativeObject<TN, false>)),
                          tn_slots, true};
ClassDef decode_limits_class{"trelvik.DecodeLimits", "DecodeLimits",
                             static_cast<int>(sizeof(NativeObject<DL, false>)), dl_slots, true};

// `channel` is absent or None: the selector becomes `Only`.
bool channel_selector_from_py(PyObject* channel, cfg::ChannelSelector& out) {
  if (channel == nullptr || channel == Py_None) {
    out = cfg::channel_selector::Only{};
    return true;
  }
  // Both type objects are needed before any check; if either cannot be built, the error it leaves
  // is passed on.
  PyTypeObject* ci = build_type_object(channel_id_class);
  PyTypeObject* tn = build_type_object(topic_name_class);
  if (!ci || !tn) return false;
  // `PyObject_TypeCheck` also accepts subclasses. The native value is copied into the selector
  // variant, so the Python object need not outlive it.
  if (PyObject_TypeCheck(channel, ci)) {
    out = value_of<CI>(channel);
    return true;
  }
  if (PyObject_TypeCheck(channel, tn)) {
    out = value_of<TN>(channel);
    return true;
  }
  // The message names the argument's type through its class `__name__`, so passing `3` ends with
  // "not int".
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(channel)), "__name__"));
  if (!name) return false;
  Ref text(PyObject_Str(name.get()));
  if (!text) return false;
  std::string_view s;
  if (!extract_str(text.get(), "channel", s)) return false;
  std::string msg = "channel must be a ChannelId, a TopicName or None, not " + std::string(s);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace trelvik_py
