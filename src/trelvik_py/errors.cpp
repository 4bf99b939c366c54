/*
 * Builds the Python face of the decoder's failures: the CodecError exception class and its
 * UnsupportedMessage subclass, the ErrorCode enum of str-valued members, and the native
 * DecodeAbort class. The two exception classes are made on first use and cached in function
 * statics, and the enum is cached in a file-level pointer. codec_error_object turns a core error
 * record into an exception instance that carries `code` and the optional context attributes, and
 * raise_codec_error sets that instance as the pending exception. register_failure_classes builds
 * all of them, gives CodecError a class-level None for every context attribute, and adds them to
 * the module.
 */
#include "trelvik_py/errors.hpp"

#include "dravon/text.hpp"

namespace trelvik_py {

using dravon::error::ErrorCode;

namespace {

const char* const kCodecErrorDoc =
    "A failure the decoder detects. `code` is an `ErrorCode` member, and `row_number`, `chunk_ordinal`, "
    "`file_offset`, `channel_id`, `schema_id`, `field_path` (a list of field names) and `decode_abort` (a "
    "`DecodeAbort`, only with `resource_limit`) carry the context the failing operation knew, or `None`.";
const char* const kUnsupportedDoc =
    "A `CodecError` for one message the decoder declines, with `code` `unsupported_materialization`: the "
    "message has a member the codec cannot decode, such as a positional `wstring` for `RosCdrCodec` or a "
    "HASH-autoid member with no explicit id. A cursor raises it at the message's row; `RosCdrCodec` raises "
    "it with no row context.";
const char* const kErrorCodeDoc =
    "The code of a `CodecError`: one member per kind of failure, whose value is the snake-case code.";
const char* const kDecodeAbortDoc =
    "The limit a decoder's sink refused, on a `CodecError` whose code is\n`resource_limit`: the resource's "
    "label (`materialized_row_items`,\n`materialized_row_bytes` or `message_value_visits`), the limit in force "
    "and\nthe total that would have been reached, or `None` when that total does not\nfit an unsigned 64-bit "
    "integer.";

// The binding keeps its own table of the code names.
const char* const kCodeNames[16] = {
    "invalid_configuration", "invalid_projection", "invalid_schema_dimension", "unsupported_encoding",
    "unsupported_mcap_layout", "unsupported_materialization", "invalid_timestamp", "corrupt_input",
    "invalid_input", "input_answer_mismatch", "resource_limit", "invalid_state",
    "cancelled", "reserved_column_metadata", "unknown_channel", "ambiguous_channel",
};

// The finished ErrorCode class, set only once every step has succeeded; a failure partway leaves
// it null, so the next call builds it again.
PyObject* g_error_code_enum = nullptr;

}  // namespace

// Derived from ValueError, so `except ValueError` also catches it. If creation fails, the creation
// error is cleared and a panic is raised instead; the cache stays null and the function returns
// null.
PyObject* codec_error_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("trelvik.CodecError", kCodecErrorDoc, PyExc_ValueError, nullptr);
    if (!type) {
      PyErr_Clear();
      raise_panic("failed to create the CodecError exception class");
    }
  }
  return type;
}

// The base is made first, because the subclass needs it as its base.
PyObject* unsupported_message_type() {
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* base = codec_error_type();
    if (!base) return nullptr;
    type = PyErr_NewExceptionWithDoc("trelvik.UnsupportedMessage", kUnsupportedDoc, base, nullptr);
    if (!type) {
      PyErr_Clear();
      raise_panic("failed to create the UnsupportedMessage exception class");
    }
  }
  return type;
}

// Uses the functional form enum.Enum("ErrorCode", [(NAME, value), ...], module=..., qualname=...,
// type=str), so each member is also a str. For example, "resource_limit" becomes member
// RESOURCE_LIMIT with value "resource_limit".
PyObject* error_code_enum() {
  if (g_error_code_enum) return g_error_code_enum;
  Ref members(PyList_New(16));
  if (!members) return nullptr;
  for (int i = 0; i < 16; ++i) {
    std::string upper(kCodeNames[i]);
    // Only ASCII lowercase letters are raised to uppercase; underscores stay as they are.
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    PyObject* pair = Py_BuildValue("(ss)", upper.c_str(), kCodeNames[i]);
    if (!pair) return nullptr;
    // PyList_SetItem steals `pair`, so it needs no decref here.
    PyList_SetItem(members.get(), i, pair);
  }
  Ref kwargs(PyDict_New());
  if (!kwargs) return nullptr;
  Ref module_name(PyUnicode_FromString("trelvik"));
  Ref qualname(PyUnicode_FromString("ErrorCode"));
  if (!module_name || !qualname) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "module", module_name.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "qualname", qualname.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "type", reinterpret_cast<PyObject*>(&PyUnicode_Type)) < 0)
    return nullptr;
  Ref enum_mod(PyImport_ImportModule("enum"));
  if (!enum_mod) return nullptr;
  Ref enum_cls(PyObject_GetAttrString(enum_mod.get(), "Enum"));
  if (!enum_cls) return nullptr;
  Ref args(Py_BuildValue("(sO)", "ErrorCode", members.get()));
  if (!args) return nullptr;
  Ref cls(PyObject_Call(enum_cls.get(), args.get(), kwargs.get()));
  if (!cls) return nullptr;
  // Members format as their plain code name, like the str they are.
  for (const char* attr : {"__str__", "__format__"}) {
    // Taking str's own methods means f"{ErrorCode.CANCELLED}" gives "cancelled" rather than the
    // enum's "ErrorCode.CANCELLED".
    Ref fn(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), attr));
    if (!fn || PyObject_SetAttrString(cls.get(), attr, fn.get()) < 0) return nullptr;
  }
  Ref doc(PyUnicode_FromString(kErrorCodeDoc));
  if (!doc || PyObject_SetAttrString(cls.get(), "__doc__", doc.get()) < 0) return nullptr;
  // The cache takes the only reference, which is kept for the life of the process.
  g_error_code_enum = cls.release();
  return g_error_code_enum;
}

// ---- DecodeAbort ----------------------------------------------------------------

PyDecodeAbortValue PyDecodeAbortValue::from_core(const dravon::DecodeAbort& a) {
  // The resource label is copied into a std::string, so the value owns its text apart from the
  // core record.
  return PyDecodeAbortValue{std::string(dravon::error::abort_resource_label(a.resource)), a.limit, a.required};
}

namespace {

using AbortObj = NativeObject<PyDecodeAbortValue, false>;
// Assumes `self` is already a DecodeAbort; each getter checks this with downcast_class before
// calling it.
PyDecodeAbortValue& abort_of(PyObject* self) { return native_value<PyDecodeAbortValue, false>(self); }

PyObject* abort_resource(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, decode_abort_class, nullptr)) return nullptr;
    return to_py(abort_of(self).resource);
  });
}
PyObject* abort_limit(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, decode_abort_class, nullptr)) return nullptr;
    return to_py_u64(abort_of(self).limit);
  });
}
PyObject* abort_required(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, decode_abort_class, nullptr)) return nullptr;
    const auto& r = abort_of(self).required;
    // An empty optional is shown to Python as None.
    return r ? to_py_u64(*r) : py_none();
  });
}

PyObject* abort_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, decode_abort_class, nullptr)) return nullptr;
    const auto& v = abort_of(self);
    // Gives, for example, DecodeAbort(resource=<label quoted by quote_debug>, limit=10,
    // required=None).
    std::string s = "DecodeAbort(resource=" + dravon::text::quote_debug(v.resource) +
                    ", limit=" + std::to_string(v.limit) +
                    ", required=" + (v.required ? std::to_string(*v.required) : std::string("None")) + ")";
    return to_py(s);
  });
}

PyObject* abort_richcompare(PyObject* a, PyObject* b, int op) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* t = build_type_object(decode_abort_class);
    if (!t) return nullptr;
    // NotImplemented lets Python try the reflected comparison. For == between unlike types this
    // ends in identity, and for ordering operators it ends in TypeError.
    if (!PyObject_TypeCheck(a, t) || !PyObject_TypeCheck(b, t)) return not_implemented();
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    const auto& x = abort_of(a);
    const auto& y = abort_of(b);
    // Field-wise equality: two aborts with the same label and limit, and both without `required`,
    // compare equal.
    bool eq = x.limit == y.limit && x.resource == y.resource && x.required == y.required;
    // For Py_NE the comparison with true flips the result, so equal values give False.
    return PyBool_FromLong((op == Py_EQ) == eq);
  });
}

// Read-only properties: no setter is given, so assigning to an attribute fails.
PyGetSetDef abort_getset[] = {
    {"resource", abort_resource, nullptr, "", nullptr},
    {"limit", abort_limit, nullptr, "", nullptr},
    {"required", abort_required, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot abort_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<PyDecodeAbortValue, false>)},
    {Py_tp_doc, const_cast<char*>(kDecodeAbortDoc)},
    {Py_tp_getset, abort_getset},
    {Py_tp_repr, reinterpret_cast<void*>(abort_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(abort_richcompare)},
    {0, nullptr},
};

}  // namespace

// The size is that of NativeObject without a borrow flag, which matches the `false` argument used
// by native_dealloc and new_class_object for this class.
ClassDef decode_abort_class{"trelvik.DecodeAbort", "DecodeAbort", static_cast<int>(sizeof(AbortObj)), abort_slots,
                            false};

// ---- conversion -------------------------------------------------------------------

namespace {

// Calls cls(msg) and then attaches `code` as the ErrorCode member found by value, for example
// ErrorCode("cancelled"). It returns a new reference, or null with the exception set.
PyObject* new_codec_error(PyObject* cls, std::string_view message, ErrorCode code) {
  // Messages may quote input bytes; never let a stray byte turn the error
  // into a UnicodeDecodeError.
  Ref msg(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return nullptr;
  Ref exc(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
  if (!exc) return nullptr;
  PyObject* enum_cls = error_code_enum();
  if (!enum_cls) return nullptr;
  // The code's integer value modulo 16 indexes the name table, so any value lands on one of its 16
  // entries.
  Ref member(PyObject_CallFunction(enum_cls, "s", kCodeNames[static_cast<int>(code) % 16]));
  if (!member) return nullptr;
  if (PyObject_SetAttrString(exc.get(), "code", member.get()) < 0) return nullptr;
  return exc.release();
}

// Takes ownership of the value; null stands for None. Returns false with the exception set when
// the attribute cannot be written.
bool set_optional(PyObject* exc, const char* name, PyObject* value_or_null_for_none) {
  Ref v(value_or_null_for_none ? value_or_null_for_none : py_none());
  return PyObject_SetAttrString(exc, name, v.get()) == 0;
}

}  // namespace

PyObject* codec_error_object(dravon::CodecErrorPtr record) {
  const dravon::CodecError& r = *record;
  // UnsupportedMessage is chosen only when the record has a row number; the same code without a
  // row gives a plain CodecError.
  bool unsupported = r.code == ErrorCode::unsupported_materialization && r.row_number.has_value();
  PyObject* cls = unsupported ? unsupported_message_type() : codec_error_type();
  if (!cls) return nullptr;
  Ref exc(new_codec_error(cls, r.to_string(), r.code));
  if (!exc) return nullptr;

  // Returns {ok, value}: an absent field gives {true, null}, which set_optional writes as None,
  // and a failed conversion gives {false, null}.
  auto opt_u64 = [](const auto& o) -> std::pair<bool, PyObject*> {
    if (!o) return {true, nullptr};
    PyObject* v = PyLong_FromUnsignedLongLong(*o);
    return {v != nullptr, v};
  };
  // Built one at a time so a failure stops at the first error.
  const char* names[] = {"row_number", "chunk_ordinal", "file_offset", "channel_id", "schema_id"};
  for (int i = 0; i < 5; ++i) {
    std::pair<bool, PyObject*> v;
    switch (i) {
      case 0: v = opt_u64(r.row_number); break;
      case 1: v = opt_u64(r.chunk_ordinal); break;
      case 2: v = opt_u64(r.file_offset); break;
      case 3: v = opt_u64(r.channel_id); break;
      default: v = opt_u64(r.schema_id); break;
    }
    // On failure, the partly filled exception is released by `exc` and the conversion error stays
    // pending.
    if (!v.first) return nullptr;
    if (!set_optional(exc.get(), names[i], v.second)) return nullptr;
  }
  PyObject* path = nullptr;
  if (r.field_path) {
    // The field names become a Python list of str, in path order.
    path = to_py_str_list(*r.field_path);
    if (!path) return nullptr;
  }
  if (!set_optional(exc.get(), "field_path", path)) return nullptr;
  PyObject* abort = nullptr;
  if (r.decode_abort) {
    // The abort is wrapped in a new DecodeAbort instance, which owns a copy of the label.
    abort = new_class_object<PyDecodeAbortValue, false>(decode_abort_class,
                                                         PyDecodeAbortValue::from_core(*r.decode_abort));
    if (!abort) return nullptr;
  }
  if (!set_optional(exc.get(), "decode_abort", abort)) return nullptr;
  return exc.release();
}

// Always returns null, so a caller can write `return raise_codec_error(r)`. If building the
// exception fails, that failure is the pending exception instead.
PyObject* raise_codec_error(dravon::CodecErrorPtr record) {
  PyObject* exc = codec_error_object(std::move(record));
  if (exc) {
    // The instance's own type is used, so the subclass chosen by codec_error_object is the one
    // raised. PyErr_SetObject takes its own reference, hence the decref after it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

// Sets no context attributes; once register_failure_classes has run, they read as the None
// defaults that the subclass inherits from CodecError.
PyObject* raise_unsupported_message(std::string_view message) {
  PyObject* cls = unsupported_message_type();
  if (!cls) return nullptr;
  PyObject* exc = new_codec_error(cls, message, ErrorCode::unsupported_materialization);
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

bool register_failure_classes(PyObject* module) {
  PyObject* ce = codec_error_type();
  if (!ce) return false;
  PyObject* um = unsupported_message_type();
  if (!um) return false;
  PyObject* ec = error_code_enum();
  if (!ec) return false;
  // Class-level None defaults, so any instance on which codec_error_object did not set an
  // attribute still reads it as None.
  for (const char* attr : {"code", "row_number", "chunk_ordinal", "file_offset", "channel_id", "schema_id",
                           "field_path", "decode_abort"}) {
    if (PyObject_SetAttrString(ce, attr, Py_None) < 0) return false;
  }
  if (!add_to_module(module, "CodecError", ce)) return false;
  if (!add_to_module(module, "UnsupportedMessage", um)) return false;
  if (!add_to_module(module, "ErrorCode", ec)) return false;
  // DecodeAbort is registered last, after the exception classes and the enum.
  return register_class(module, decode_abort_class);
}

}  // namespace trelvik_py
