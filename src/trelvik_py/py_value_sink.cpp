#include "trelvik_py/py_value_sink.hpp"

#include <cstring>

namespace trelvik_py {

using dravon::decode::Bytes;
using dravon::decode::NumericKind;
using dravon::decode::NumericValue;

namespace {

// The read-only flag of PyMemoryView_FromMemory; the 3.10 limited headers
// leave the buffer constants out although the function is in the stable ABI.
#ifndef PyBUF_READ
#define PyBUF_READ 0x100
#endif

// Up to this size a typed array is filled from a bytes copy of its data.
constexpr std::size_t kSmallArrayBytes = 4096;

// array.array type codes by NumericKind, in kind order.
constexpr char kTypeCodes[] = "bBhHiIqQfd";

// Equality of two byte ranges of length n, inlined for the short names of
// messages.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::uint64_t x, y;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

PySinkCache::PySinkCache() : slots_(std::size_t{1} << kSlotBits) {}

Ref PySinkCache::key_by_text(std::string_view name) {
  auto it = keys_.find(name);
  if (it != keys_.end()) return it->second;
  Ref k(to_py(name));
  if (k && keys_.size() < kMaxKeys) keys_.emplace(std::string(name), k);
  return k;
}

PyObject* PySinkCache::key(std::string_view name) {
  auto where = reinterpret_cast<std::uintptr_t>(name.data()) ^ (name.size() << 4);
  std::size_t first = static_cast<std::size_t>((where * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  constexpr std::size_t mask = (std::size_t{1} << kSlotBits) - 1;
  std::size_t free_slot = kNoSlot;
  for (std::size_t n = 0; n < kProbes; ++n) {
    Slot& s = slots_[(first + n) & mask];
    if (!s.key) {
      if (free_slot == kNoSlot) free_slot = (first + n) & mask;
      continue;
    }
    if (s.data == name.data() && s.text.size() == name.size() && same_bytes(s.text.data(), name.data(), name.size())) {
      return s.key.get();
    }
  }
  Ref k = key_by_text(name);
  if (!k) return nullptr;
  // A full neighbourhood gives up its slots in turn.
  if (free_slot == kNoSlot) free_slot = (first + (evictions_++ % kProbes)) & mask;
  Slot& s = slots_[free_slot];
  s.data = name.data();
  s.text.assign(name);
  s.key = std::move(k);
  return s.key.get();
}

PyObject* PySinkCache::sec_key() {
  if (!sec_key_) sec_key_ = Ref(PyUnicode_FromStringAndSize("sec", 3));
  return sec_key_.get();
}

PyObject* PySinkCache::nsec_key() {
  if (!nsec_key_) nsec_key_ = Ref(PyUnicode_FromStringAndSize("nsec", 4));
  return nsec_key_.get();
}

bool PySinkCache::array_ready() {
  if (array_frombytes_) return true;
  if (!array_class_) {
    Ref module(PyImport_ImportModule("array"));
    if (!module) return false;
    array_class_ = Ref(PyObject_GetAttrString(module.get(), "array"));
    if (!array_class_) return false;
  }
  if (!array_copy_) {
    array_copy_ = Ref(PyObject_GetAttrString(array_class_.get(), "__copy__"));
    if (!array_copy_) return false;
  }
  array_frombytes_ = Ref(PyObject_GetAttrString(array_class_.get(), "frombytes"));
  return static_cast<bool>(array_frombytes_);
}

PyObject* PySinkCache::make_array(NumericKind kind, Bytes data) {
  if (!array_ready()) return nullptr;
  std::size_t i = static_cast<std::size_t>(kind) % 10;
  if (!empty_arrays_[i]) {
    Ref code(PyUnicode_FromStringAndSize(&kTypeCodes[i], 1));
    if (!code) return nullptr;
    empty_arrays_[i] = Ref(PyObject_CallFunctionObjArgs(array_class_.get(), code.get(), nullptr));
    if (!empty_arrays_[i]) return nullptr;
  }
  // A copy of an empty array of the kind, filled by frombytes: two calls
  // without argument parsing, cheaper than calling the class. Small arrays
  // pass through a bytes object, cheaper to make than a view; large ones
  // are copied once, from a view of the decoder's bytes.
  Ref arr(PyObject_CallFunctionObjArgs(array_copy_.get(), empty_arrays_[i].get(), nullptr));
  if (!arr || data.empty()) return arr.release();
  const char* bytes = reinterpret_cast<const char*>(data.data());
  auto size = static_cast<Py_ssize_t>(data.size());
  Ref src(data.size() <= kSmallArrayBytes ? PyBytes_FromStringAndSize(bytes, size)
                                          : PyMemoryView_FromMemory(const_cast<char*>(bytes), size, PyBUF_READ));
  if (!src) return nullptr;
  Ref done(PyObject_CallFunctionObjArgs(array_frombytes_.get(), arr.get(), src.get(), nullptr));
  if (!done) return nullptr;
  return arr.release();
}

void PySinkCache::give_back_frames(std::vector<Frame>&& frames) {
  frames.clear();
  if (frames.capacity() > frames_.capacity()) frames_ = std::move(frames);
}

PyValueSink::PyValueSink(PySinkCache& cache, std::shared_ptr<const dravon::decode::FieldPathTrie> filter)
    : stack_(cache.take_frames()), cache_(cache), filter_(std::move(filter)), root_(PyDict_New()) {
  if (root_) stack_.push_back(Frame{false, root_});
}

PyValueSink::~PyValueSink() noexcept {
  if (teardown_may_touch_interpreter()) {
    Py_XDECREF(err_type_);
    Py_XDECREF(err_value_);
    Py_XDECREF(err_tb_);
  }
  // The containers are released before their storage goes back to the
  // cache, which keeps it for the next call.
  while (!stack_.empty()) stack_.pop_back();
  cache_.give_back_frames(std::move(stack_));
}

PyObject* PyValueSink::finish() {
  if (failed_) {
    PyErr_Restore(err_type_, err_value_, err_tb_);
    err_type_ = err_value_ = err_tb_ = nullptr;
    return nullptr;
  }
  while (!stack_.empty()) stack_.pop_back();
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
  PyObject* key = cache_.key(name);
  if (!key || PyDict_SetItem(top.container.get(), key, v.get()) < 0) keep_error();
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
  emit_halves(name, PyLong_FromUnsignedLong(sec), PyLong_FromUnsignedLong(nsec));
}

void PyValueSink::duration(std::string_view, std::string_view name, std::int32_t sec, std::int32_t nsec) {
  if (failed_) return;
  emit_halves(name, PyLong_FromLong(sec), PyLong_FromLong(nsec));
}

void PyValueSink::emit_halves(std::string_view name, PyObject* sec, PyObject* nsec) {
  Ref s(sec);
  Ref ns(nsec);
  Ref d(PyDict_New());
  if (!d || !s || !ns) return keep_error();
  PyObject* sec_key = cache_.sec_key();
  if (!sec_key || PyDict_SetItem(d.get(), sec_key, s.get()) < 0) return keep_error();
  PyObject* nsec_key = cache_.nsec_key();
  if (!nsec_key || PyDict_SetItem(d.get(), nsec_key, ns.get()) < 0) return keep_error();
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
  // The elements are little-endian, which is the machine's order here, so
  // array.array takes them as they are.
  emit(name, cache_.make_array(kind, data));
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
