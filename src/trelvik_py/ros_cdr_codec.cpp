/*
 * Exposes one channel's schema to Python as a reusable `RosCdrCodec`: construction parses the
 * schema into a `MessageCodec` once, and each decode runs a payload through it. Decoding streams
 * into a `PyValueSink` that builds nested Python values, using a sink cache owned by the object.
 * `decode_fields` first builds a `FieldPathTrie` from dotted paths, and the sink decodes only
 * those subtrees. The last trie and its paths stay on the object, so repeat calls with the same
 * paths skip rebuilding. Core decode failures are translated into `CodecError` or
 * `UnsupportedMessage` by one shared function.
 */
#include "trelvik_py/ros_cdr_codec.hpp"

#include <memory>

#include "dravon/decode/codec.hpp"
#include "trelvik_py/errors.hpp"
#include "trelvik_py/py_value_sink.hpp"

namespace trelvik_py {

namespace {

using dravon::CodecError;
using dravon::DecodeError;
using dravon::ErrorCode;
using dravon::decode::Bytes;
using dravon::decode::FieldPathTrie;
using dravon::decode::MessageCodec;

// The native value behind each `RosCdrCodec`. The codec is set once in `codec_new`, and the filter
// fields change only in `decode_fields`.
struct RosCdrCodecValue {
  std::unique_ptr<MessageCodec> codec;
  // Created with the object and reused by every decode on it.
  std::unique_ptr<PySinkCache> cache = std::make_unique<PySinkCache>();
  // The filter of the last decode_fields call and its paths: a caller
  // usually asks for the same paths again, and building costs more than
  // comparing.
  std::vector<std::string> filter_paths;
  // Const and shared: each decode hands the sink its own reference.
  std::shared_ptr<const FieldPathTrie> filter;
};
using CodecObject = NativeObject<RosCdrCodecValue, true>;

constexpr const char* kClassDoc =
    "RosCdrCodec(schema_encoding, message_encoding, schema_data, schema_name)\n--\n\n"
    "A reusable decoder for one channel's schema: construct once, decode many\n"
    "messages. Mirrors how an MCAP reader caches one decoder per schema.";
constexpr const char* kDecodeDoc =
    "decode($self, payload)\n--\n\n"
    "Decode a full message \u2014 `payload` is the raw message bytes including the\n"
    "4-byte CDR encapsulation header \u2014 into a nested `dict`/`list`/scalar value.\n"
    "Raises `UnsupportedMessage` (a `CodecError` whose `code` is\n"
    "`unsupported_materialization`) when the decoder refuses a field's type\n"
    "(for example `wstring`), and `CodecError` for any other failure: with\n"
    "`unsupported_encoding` for a protobuf codec, which decodes no message,\n"
    "and with `corrupt_input` for a payload that does not decode, such as a\n"
    "truncated one or one with an unknown CDR encapsulation.";
constexpr const char* kDecodeFieldsDoc =
    "decode_fields($self, payload, paths)\n--\n\n"
    "Decode only the dotted field `paths` (e.g. `[\"pose.position.x\"]`),\n"
    "skipping every other subtree. Returns a `dict` containing just those paths;\n"
    "a union that a path reaches into keeps its `\"$discriminator\"`.\n"
    "Raises the same exceptions as `decode`.";

// Views the text's bytes in place, without a copy, so the source must stay alive for the whole
// decode.
Bytes bytes_of(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Runs the codec into the sink; on failure raises the exception its failure
// maps to and returns false.
bool decode_with_sink(const MessageCodec& codec, std::string_view payload, PyValueSink& sink) {
  // Returns true on success. Otherwise the error kind picks the exception: a schema encoding the
  // decoder cannot handle becomes `unsupported_encoding`, an abort keeps its own code, a refused
  // field type becomes `UnsupportedMessage`, and decode or JSON failures become `corrupt_input`.
  auto r = codec.decode_to_sink(bytes_of(payload), sink);
  if (r.ok()) return true;
  const DecodeError& e = r.error();
  switch (e.kind()) {
    case DecodeError::Kind::UnsupportedSchemaEncoding:
      raise_codec_error(CodecError::make(ErrorCode::unsupported_encoding, e.text()));
      break;
    case DecodeError::Kind::Aborted: raise_codec_error(CodecError::from_abort(e.abort())); break;
    case DecodeError::Kind::UnsupportedField: raise_unsupported_message(e.text()); break;
    case DecodeError::Kind::Decode:
    case DecodeError::Kind::Json:
      raise_codec_error(CodecError::make(ErrorCode::corrupt_input, "decode failed: " + e.to_string()));
      break;
  }
  return false;
}

// Whether `obj` is a list or tuple of exactly the texts `paths`, read
// without running any Python code; false when in doubt (the caller then
// converts it the ordinary way, with its errors).
bool same_paths(PyObject* obj, const std::vector<std::string>& paths) {
  // Only exact lists and tuples are accepted, because their items can be read with no user-defined
  // `__len__` or `__getitem__` running. A list subclass falls through to a full rebuild.
  bool list = PyList_CheckExact(obj);
  if (!list && !PyTuple_CheckExact(obj)) return false;
  Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
  // A length mismatch means different paths: cached `["a.b"]` against `("a.b", "c")` gives 1
  // against 2 and returns false.
  if (n < 0 || static_cast<std::size_t>(n) != paths.size()) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
    if (!item) {
      PyErr_Clear();
      return false;
    }
    // A non-str item returns false, so the ordinary conversion then raises its usual error for it.
    if (!PyUnicode_Check(item)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    // The comparison is exact and ordered, so the same paths in another order still rebuild the
    // trie.
    if (std::string_view(text, static_cast<std::size_t>(size)) != paths[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

// A null `filter` decodes the whole message, while a trie limits the sink to its paths.
PyObject* run_decode(PyObject* self, std::string_view payload, std::shared_ptr<const FieldPathTrie> filter) {
  auto* obj = reinterpret_cast<CodecObject*>(self);
  // Holds a shared borrow of the object for the whole decode; if it cannot be taken, null is
  // returned.
  SharedBorrow borrow(obj->borrow);
  if (!borrow.ok()) return nullptr;
  // If the sink does not set up, null is returned before the codec runs.
  PyValueSink sink(*obj->value.cache, std::move(filter));
  if (!sink.ok()) return nullptr;
  if (!decode_with_sink(*obj->value.codec, payload, sink)) return nullptr;
  return sink.finish();
}

// All four arguments are required; `schema_data` is bytes and the other three are str.
PyObject* codec_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {
        {"schema_encoding", true}, {"message_encoding", true}, {"schema_data", true}, {"schema_name", true}};
    PyObject* a[4] = {};
    if (!bind_tuple_args("RosCdrCodec", params, 4, args, kwargs, a)) return nullptr;
    std::string_view schema_encoding, message_encoding, schema_data, schema_name;
    if (!extract_str(a[0], "schema_encoding", schema_encoding)) return nullptr;
    if (!extract_str(a[1], "message_encoding", message_encoding)) return nullptr;
    if (!extract_bytes(a[2], "schema_data", schema_data)) return nullptr;
    if (!extract_str(a[3], "schema_name", schema_name)) return nullptr;
    auto codec = dravon::decode::make_codec(schema_encoding, message_encoding, bytes_of(schema_data), schema_name);
    // Any failure to build the codec, including a schema that does not parse, is raised as
    // `unsupported_encoding` with the core's message after "schema parse failed: ".
    if (!codec.ok()) {
      return raise_codec_error(CodecError::make(ErrorCode::unsupported_encoding,
                                                "schema parse failed: " + codec.error().to_string()));
    }
    RosCdrCodecValue value;
    value.codec = std::move(codec).value();
    return new_class_object<RosCdrCodecValue, true>(ros_cdr_codec_class, std::move(value));
  });
}

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"payload", true}};
    PyObject* a[1] = {};
    if (!bind_args("decode", params, 1, args, nargs, kwnames, a)) return nullptr;
    if (!downcast_class(self, ros_cdr_codec_class, nullptr)) return nullptr;
    std::string_view payload;
    if (!extract_bytes(a[0], "payload", payload)) return nullptr;
    // No filter, so every field is decoded.
    return run_decode(self, payload, nullptr);
  });
}

PyObject* codec_decode_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"payload", true}, {"paths", true}};
    PyObject* a[2] = {};
    if (!bind_args("decode_fields", params, 2, args, nargs, kwnames, a)) return nullptr;
    if (!downcast_class(self, ros_cdr_codec_class, nullptr)) return nullptr;
    std::string_view payload;
    if (!extract_bytes(a[0], "payload", payload)) return nullptr;
    // This is the same object `run_decode` reads, so the filter cached here is visible to later
    // calls.
    RosCdrCodecValue& value = native_value<RosCdrCodecValue, true>(self);
    // The trie is rebuilt when none is cached yet or `same_paths` sees any difference; otherwise
    // the previous trie is reused unchanged.
    if (!value.filter || !same_paths(a[1], value.filter_paths)) {
      std::vector<std::string> paths;
      if (!extract_str_list(a[1], "paths", paths)) return nullptr;
      // The trie is built from `paths` before they are moved into `filter_paths`. If
      // `extract_str_list` fails, both cached fields keep their old values.
      value.filter = std::make_shared<const FieldPathTrie>(FieldPathTrie::build(paths));
      value.filter_paths = std::move(paths);
    }
    // `value.filter` is copied into the sink, so the trie stays alive even if a later call
    // replaces the cache.
    return run_decode(self, payload, value.filter);
  });
}

// The fastcall functions have a different signature from `PyCFunction`; the cast through `void
// (*)()` stores them in the table, and the flags tell CPython how to call them.
PyMethodDef codec_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_decode)),
     METH_FASTCALL | METH_KEYWORDS, kDecodeDoc},
    {"decode_fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_decode_fields)),
     METH_FASTCALL | METH_KEYWORDS, kDecodeFieldsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Only dealloc, doc, new and methods are set, so instances use the default repr and identity
// comparison.
PyType_Slot codec_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<RosCdrCodecValue, true>)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(codec_new)},
    {Py_tp_methods, codec_methods},
    {0, nullptr},
};

}  // namespace

// Declared under the default module part, so its __module__ reads "builtins".
ClassDef ros_cdr_codec_class{"builtins.RosCdrCodec", "RosCdrCodec", static_cast<int>(sizeof(CodecObject)), codec_slots,
                             true};

}  // namespace trelvik_py
