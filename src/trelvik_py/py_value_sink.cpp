#include "trelvik_py/py_value_sink.hpp"

namespace trelvik_py {

using dravon::decode::NumericKind;
using dravon::decode::NumericValue;

namespace {

// The read-only flag of PyMemoryView_FromMemory; the 3.10 limited headers
// leave the buffer constants out although the function is in the stable ABI.
#ifndef PyBUF_READ
#define PyBUF_READ 0x100
#endif

// Up to this size a typed array is built from a bytes copy of its data.
constexpr std::size_t kSmallArrayBytes = 4096;

// array.array type codes by NumericKind, in kind order.
constexpr char kTypeCodes[] = "bBhHiIqQfd";

}  // namespace

PyObject* PySinkCache::key(std::string_view name) {
  auto it = keys_.find(name);
  if (it != keys_.end()) return Ref(it->second).release();
  PyObject* k = to_py(name);
  if (k != nullptr && keys_.size() < kMaxKeys) keys_.emplace(std::string(name), Ref::borrow(k));
  return k;
}

PyObject* PySinkCache::array_class() {
  if (!array_class_) {
    Ref module(PyImport_ImportModule("array"));
    if (!module) return nullptr;
    array_class_ = Ref(PyObject_GetAttrString(module.get(), "array"));
  }
  return array_class_.get();
}

PyObject* PySinkCache::type_code(NumericKind kind) {
  std::size_t i = static_cast<std::size_t>(kind) % 10;
  if (!type_codes_[i]) type_codes_[i] = Ref(PyUnicode_FromStringAndSize(&kTypeCodes[i], 1));
  return type_codes_[i].get();
}

PyValueSink::PyValueSink(PySinkCache& cache, std::optional<dravon::decode::FieldPathTrie> filter)
    : cache_(cache), filter_(std::move(filter)), root_(PyDict_New()) {
  if (root_) stack_.push_back(Frame{false, root_});
}

PyValueSink::~PyValueSink() {
  Py_XDECREF(err_type_);
  Py_XDECREF(err_value_);
  Py_XDECREF(err_tb_);
}

PyObject* PyValueSink::finish() {
  if (failed_) {
    PyErr_Restore(err_type_, err_value_, err_tb_);
    err_type_ = err_value_ = err_tb_ = nullptr;
    return nullptr;
  }
  stack_.clear();
  return root_.release();
}

void PyValueSink::keep_error() {
  if (failed_) {
    PyErr_Clear();
    return;
  }
  failed_ = true;
  PyErr_Fetch(&err_type_, &err_value_, &err_tb_);
}

void PyValueSink::emit(std::string_view name, PyObject* value) {
  Ref v(value);
  if (failed_) return;
  if (!v) {
    keep_error();
    return;
  }
  Frame& top = stack_.back();
  if (!top.container) return;
  if (top.list) {
    if (PyList_Append(top.container.get(), v.get()) < 0) keep_error();
    return;
  }
  Ref key(cache_.key(name));
  if (!key || PyDict_SetItem(top.container.get(), key.get(), v.get()) < 0) keep_error();
}

void PyValueSink::number(std::string_view, std::string_view name, NumericValue value) {
  if (failed_) return;
  switch (value.kind) {
    case NumericValue::Kind::F64: emit(name, PyFloat_FromDouble(value.f64)); return;
    case NumericValue::Kind::I64: emit(name, PyLong_FromLongLong(value.i64)); return;
    case NumericValue::Kind::U64: emit(name, PyLong_FromUnsignedLongLong(value.u64)); return;
    case NumericValue::Kind::Bool: emit(name, PyBool_FromLong(value.boolean ? 1 : 0)); return;
  }
}

void PyValueSink::time(std::string_view, std::string_view name, std::uint32_t sec, std::uint32_t nsec) {
  if (failed_) return;
  Ref d(PyDict_New());
  if (!d) return keep_error();
  Ref s(PyLong_FromUnsignedLong(sec));
  Ref sec_key(cache_.key("sec"));
  if (!s || !sec_key || PyDict_SetItem(d.get(), sec_key.get(), s.get()) < 0) return keep_error();
  Ref ns(PyLong_FromUnsignedLong(nsec));
  Ref nsec_key(cache_.key("nsec"));
  if (!ns || !nsec_key || PyDict_SetItem(d.get(), nsec_key.get(), ns.get()) < 0) return keep_error();
  emit(name, d.release());
}

void PyValueSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (failed_) return;
  emit(name, to_py(text));
}

void PyValueSink::null(std::string_view, std::string_view name) {
  if (failed_) return;
  // A null member of a dict is left out; a null element of a list is None.
  if (stack_.back().list) emit(name, py_none());
}

void PyValueSink::bytes(std::string_view, std::string_view name, Bytes data) {
  if (failed_) return;
  emit(name, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                       static_cast<Py_ssize_t>(data.size())));
}

void PyValueSink::numeric_array(std::string_view, std::string_view name, NumericKind kind, Bytes data) {
  if (failed_) return;
  PyObject* cls = cache_.array_class();
  if (!cls) return keep_error();
  PyObject* code = cache_.type_code(kind);
  if (!code) return keep_error();
  // The elements are little-endian, which is the machine's order here, so
  // array.array takes them as they are. Small arrays go through a bytes
  // object (one call); large ones are copied once, from a view of the
  // decoder's bytes.
  if (data.size() <= kSmallArrayBytes) {
    Ref raw(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                      static_cast<Py_ssize_t>(data.size())));
    if (!raw) return keep_error();
    emit(name, PyObject_CallFunctionObjArgs(cls, code, raw.get(), nullptr));
    return;
  }
  Ref arr(PyObject_CallFunctionObjArgs(cls, code, nullptr));
  if (!arr) return keep_error();
  {
    Ref view(PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<Py_ssize_t>(data.size()), PyBUF_READ));
    if (!view) return keep_error();
    Ref done(PyObject_CallMethod(arr.get(), "frombytes", "O", view.get()));
    if (!done) return keep_error();
  }
  emit(name, arr.release());
}

void PyValueSink::numeric_array_owned(std::string_view path, std::string_view name, NumericKind kind,
                                      ByteBuffer&& data) {
  ByteBuffer owned(std::move(data));
  numeric_array(path, name, kind, Bytes(owned));
}

void PyValueSink::open(std::string_view name, bool list) {
  // Made, emitted and pushed even after a failure, so that brackets balance.
  Ref container(list ? PyList_New(0) : PyDict_New());
  if (!container) keep_error();
  emit(name, Ref(container).release());
  stack_.push_back(Frame{list, std::move(container)});
}

void PyValueSink::close() {
  if (stack_.size() > 1) stack_.pop_back();
}

void PyValueSink::begin_struct(std::string_view name) { open(name, false); }
void PyValueSink::end_struct() { close(); }
void PyValueSink::begin_list(std::string_view name, std::uint64_t) { open(name, true); }
void PyValueSink::end_list() { close(); }

}  // namespace trelvik_py
