// A small binding layer over the CPython limited API (3.10 stable ABI):
// owned references, the panic guard, native classes with borrow flags,
// the argument binder and the argument extractors.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravon/forced_unwind.hpp"

namespace trelvik_py {

// ---- owned references -------------------------------------------------------

// Set once the interpreter has begun to end this thread (a forced unwind is
// under way): the thread holds no interpreter lock any more, so the
// references it still owns are given up without a decref, as the interpreter
// itself leaks what such a thread holds. Initial-exec keeps the read a plain
// load in the destructor below.
inline thread_local bool thread_is_ending __attribute__((tls_model("initial-exec"))) = false;

// The interpreter ends its daemon threads at exit wherever they take the lock
// back, and that can be inside any call into Python (an import, a log call, a
// finalizer that a decref or a collection runs), so no list of call sites
// catches every such end: the references the unwind meets before any of ours
// notes it are released by destructors that cannot know the lock is gone.
//
// What holds at every such end: the interpreter ends threads only once the
// runtime is finalizing, and it clears Py_IsInitialized() at that very step,
// while the finalizing thread holds the lock; from then on every other thread
// that takes the lock is ended instead. So while Py_IsInitialized() is 1 (an
// atexit handler, a subinterpreter's end, any time before) the thread running
// our code holds the lock; once it is 0, only the finalizing thread does, and
// teardown on any other thread gives its references up, which only leaves
// them to the process that is ending. Py_IsInitialized() reads one flag and
// needs no lock.
//
// The finalizing thread is known from the module's atexit handler: the last
// thread that ran it, provided that is the interpreter's main thread, which
// is where a process ends its interpreter. A run by another thread
// (atexit._run_exitfuncs() called by hand) clears the id. When no such run is
// known (the handlers cleared, or trelvik first imported inside one), the
// finalizing thread gives up the references it drops during finalization
// too: a leak at exit, never a decref without the lock.
inline std::atomic<unsigned long> finalizing_thread{0};

// Whether a destructor on this thread may touch the interpreter: the thread
// holds the lock unless it is being ended.
inline bool teardown_may_touch_interpreter() {
  if (thread_is_ending) return false;
  if (Py_IsInitialized()) return true;
  unsigned long finalizing = finalizing_thread.load(std::memory_order_relaxed);
  return finalizing != 0 && finalizing == PyThread_get_thread_ident();
}

// Registers the atexit handler that notes which thread ends the interpreter.
bool watch_interpreter_exit();

// Inside a catch (...): whether this is the interpreter ending the thread,
// noted for the references the unwind will meet.
inline bool thread_ending_unwind() {
  if (!dravon::is_forced_unwind()) return false;
  thread_is_ending = true;
  return true;
}

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // The last reference to an object with a finalizer (__del__, a weakref
  // callback) runs Python code, where the interpreter may end a daemon thread
  // at exit. That unwind has to leave through this destructor, so it may
  // throw, and so may the destructor of whatever holds a Ref.
  ~Ref() noexcept(false) {
    if (!p_ || !teardown_may_touch_interpreter()) return;
    try {
      Py_DECREF(p_);
    } catch (...) {
      thread_ending_unwind();
      throw;
    }
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---- panics -----------------------------------------------------------------

// The exception an escaped C++ exception or a broken internal invariant
// becomes; derived from BaseException so that `except Exception` does not
// swallow it.
PyObject* panic_exception_type();
void raise_panic(std::string_view what);

// Replaces the pending exception by a new one of `type` with `message`, whose
// __cause__ and __context__ are the exception it replaces (`raise ... from`).
void raise_from_pending(PyObject* type, const char* message);

template <class R>
constexpr R error_sentinel() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// Runs `f` and turns any escaping C++ exception into the panic exception.
// Every function the interpreter calls goes through it. The one exception let
// through is the forced unwind with which the interpreter ends a daemon thread
// at exit: it must run on to the thread's start (so this is not noexcept).
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    if (thread_ending_unwind()) throw;
    raise_panic("unknown C++ exception");
  }
  return error_sentinel<R>();
}

// Runs `call`, a call into Python that may take the interpreter lock back
// and so be where the interpreter ends a daemon thread at exit. The thread
// then holds no lock: it is noted as ending, so that every reference the
// unwind meets from here on is given up without a decref (the interpreter
// leaks what such a thread holds, too).
template <class F>
auto giving_up_on_thread_exit(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    thread_ending_unwind();
    throw;
  }
}

// ---- nesting ----------------------------------------------------------------

// Brackets a call of ours that can lead back into Python code (read_bytes, a
// log handler), which may call us again. The call counts toward the
// interpreter's recursion limit, and is refused with RecursionError when this
// thread's C stack is nearly used up: a cursor's set-up or step takes far
// more C stack than a Python call does, so the limit alone would let such a
// nest overflow the stack first. Use it through nested_call().
class NestedCall {
 public:
  explicit NestedCall(const char* where);
  // Leaves the count only when a C++ exception unwinds the body, which runs
  // holding the lock. Any other unwind is the interpreter ending the thread:
  // the lock is gone and so may be the thread state the count lives in.
  ~NestedCall();
  NestedCall(const NestedCall&) = delete;
  NestedCall& operator=(const NestedCall&) = delete;
  bool ok() const { return entered_; }
  // The body returned: the thread holds the lock.
  void leave();

 private:
  bool entered_ = false;
  int exceptions_ = std::uncaught_exceptions();
};

// Runs `body` as a nested call; its error sentinel with RecursionError set
// when the nest is too deep.
template <class F>
auto nested_call(const char* where, F&& body) -> decltype(body()) {
  NestedCall nested(where);
  if (!nested.ok()) return error_sentinel<decltype(body())>();
  auto result = body();
  nested.leave();
  return result;
}

// ---- native classes ---------------------------------------------------------

// Per-object borrow state: 0 free, >0 shared readers, -1 held exclusively.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

template <class T, bool Borrowed>
struct NativeObject;

template <class T>
struct NativeObject<T, false> {
  PyObject_HEAD
  T value;
};

template <class T>
struct NativeObject<T, true> {
  PyObject_HEAD
  T value;
  BorrowFlag borrow;
};

// Describes one native class; `type` is built once and lives for the process.
// A class whose slots include tp_traverse takes part in cyclic garbage
// collection.
struct ClassDef {
  const char* qualname;  // "trelvik.Name", or "builtins.Name" for the default module part
  const char* name;      // the attribute name in the module
  int basicsize;
  PyType_Slot* slots;
  bool constructible;
  PyTypeObject* type = nullptr;
};

PyTypeObject* build_type_object(ClassDef& def);
// Adds the class to the module and appends its name to __all__.
bool register_class(PyObject* module, ClassDef& def);
// Adds an object under `name` and appends the name to __all__.
bool add_to_module(PyObject* module, const char* name, PyObject* obj);

std::string type_name_of(PyObject* obj);

// Whether `obj` is an instance of the class; if not, sets the TypeError
// ("argument '{}': ..." when `argname` is given).
bool downcast_class(PyObject* obj, ClassDef& def, const char* argname);

template <class T, bool B>
void native_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Out of the collector's sight before the value (and what it holds) goes.
  if (PyType_GetFlags(tp) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  auto* o = reinterpret_cast<NativeObject<T, B>*>(self);
  o->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

template <class T, bool B>
T& native_value(PyObject* self) {
  return reinterpret_cast<NativeObject<T, B>*>(self)->value;
}

// Allocates an instance and moves `value` into it; nullptr with the
// allocation's exception set on failure.
template <class T, bool B>
PyObject* new_class_object(ClassDef& def, T&& value) {
  PyTypeObject* tp = build_type_object(def);
  if (!tp) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* o = reinterpret_cast<NativeObject<T, B>*>(obj);
  new (&o->value) T(std::move(value));
  if constexpr (B) o->borrow.state = 0;
  return obj;
}


// RAII borrows; check ok() after construction (RuntimeError set on failure).
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f);
  ~SharedBorrow();
  bool ok() const { return ok_; }

 private:
  BorrowFlag& f_;
  bool ok_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f);
  ~ExclusiveBorrow();
  bool ok() const { return ok_; }

 private:
  BorrowFlag& f_;
  bool ok_;
};

// ---- arguments --------------------------------------------------------------

struct Param {
  const char* name;
  bool required = false;
  bool keyword_only = false;
};

// Binds vectorcall-style arguments to `params`; `out` receives borrowed
// references (nullptr when absent). Raises TypeError in the interpreter's
// usual words on a surplus, missing, duplicate or unknown argument.
bool bind_args(const char* func, const Param* params, std::size_t nparams, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a (tuple, dict) call, as tp_new receives.
bool bind_tuple_args(const char* func, const Param* params, std::size_t nparams, PyObject* args,
                     PyObject* kwargs, PyObject** out);

// Sets TypeError "argument '{argname}': {reason}".
void raise_argument_error(const char* argname, std::string_view reason);
// Sets OverflowError for an integer argument outside its field's range.
void raise_argument_overflow(const char* argname);

// Extractors: return false with the argument error set when the object does
// not have the expected type. The string view stays valid while `obj` lives.
bool extract_str(PyObject* obj, const char* argname, std::string_view& out);
bool extract_bytes(PyObject* obj, const char* argname, std::string_view& out);
bool extract_u64(PyObject* obj, const char* argname, std::uint64_t& out);
bool extract_i64(PyObject* obj, const char* argname, std::int64_t& out);
// The reason given when a single str arrives where a sequence of texts is
// expected (a str is itself a sequence, but never what the caller meant).
extern const char kStrIsNotASequence[];
// A sequence of str (a str itself is refused).
bool extract_str_list(PyObject* obj, const char* argname, std::vector<std::string>& out);

// ---- conversions to Python ----------------------------------------------------

inline PyObject* to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py_str_list(const std::vector<std::string>& v);
inline PyObject* py_none() {
  Py_INCREF(Py_None);
  return Py_None;
}
inline PyObject* not_implemented() {
  Py_INCREF(Py_NotImplemented);
  return Py_NotImplemented;
}

}  // namespace trelvik_py
