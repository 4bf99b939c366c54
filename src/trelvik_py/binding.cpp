/*
 * Support code of the Python extension layer. It covers a panic exception type, chaining a new
 * exception onto a pending one, and a recursion guard that also watches the C stack. It also notes
 * which thread runs the interpreter's exit handlers, builds and registers heap types, and keeps
 * runtime borrow flags. Argument binding and conversion reproduce the interpreter's own TypeError
 * wording. The failing paths set a Python exception and return false or null for the caller to
 * pass up.
 */
#include "trelvik_py/binding.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "dravon/text.hpp"

namespace trelvik_py {

// ---- panics -----------------------------------------------------------------

PyObject* panic_exception_type() {
  // Created once, on first use, and kept for the process; if creation fails the pointer stays null
  // and the next call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "trelvik.PanicException",
        "An internal fault of the extension (an escaped C++ exception or a broken "
        "invariant). Derived from BaseException.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view what) {
  PyObject* t = panic_exception_type();
  if (!t) return;  // the failure to create it is already set
  Ref msg(to_py(what));
  // When the text cannot become a str, the literal "panic" is raised instead so that a panic
  // always carries a message.
  if (!msg) {
    PyErr_Clear();
    msg = Ref(PyUnicode_FromString("panic"));
  }
  PyErr_SetObject(t, msg.get());
}

// Replaces the pending exception with one of `type` whose context and cause are both the old
// exception, so the traceback shows it as the direct cause. The old value gets its traceback
// attached before the type and traceback references are dropped. With nothing pending, the new
// exception is raised alone.
void raise_from_pending(PyObject* type, const char* message) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_SetString(type, message);
  if (!v) return;
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2) {
    // One extra reference, because each of the two setters below steals one.
    Py_INCREF(v);
    PyException_SetContext(v2, v);  // steals one reference
    PyException_SetCause(v2, v);    // steals the other
  } else {
    // The new exception could not be normalised, so the old value's one reference is dropped
    // instead.
    Py_DECREF(v);
  }
  PyErr_Restore(t2, v2, tb2);
}

// ---- nesting ----------------------------------------------------------------

namespace {

// The stack a nested call must find left below its frame: enough for the
// set-up or the step it starts (a sanitizer build takes several times the
// frames of a normal one) and the interpreter frames up to the next check,
// yet no more than a quarter of a small thread stack.
constexpr std::size_t kStackReserve = std::size_t{512} << 10;

// Whether this thread's C stack, where known, has less than the reserve left.
bool stack_nearly_used_up() {
  // Looked up once per thread; `known` is set first so a failed lookup is not retried on every
  // call.
  thread_local const char* low = nullptr;
  thread_local std::size_t size = 0;
  thread_local bool known = false;
  if (!known) {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char*>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  const auto* here = static_cast<const char*>(__builtin_frame_address(0));
  // When the stack is unknown or this frame lies outside it, for instance on another stack, the
  // check passes.
  if (!low || here < low || here > low + size) return false;
  // The stack grows down, so the bytes between here and the low end are what remains. The
  // threshold is min(512 KiB, size / 4): 512 KiB for an 8 MiB stack, 256 KiB for a 1 MiB one.
  return static_cast<std::size_t>(here - low) < std::min(kStackReserve, size / 4);
}

}  // namespace

// A low C stack raises RecursionError here without touching the interpreter's depth count, and
// entered_ stays false so nothing is left later. Otherwise one level is counted, which can itself
// fail with RecursionError set. `where` is appended to the message.
NestedCall::NestedCall(const char* where) {
  if (stack_nearly_used_up()) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s: the C stack is nearly used up",
                 where);
    return;
  }
  entered_ = Py_EnterRecursiveCall(where) == 0;
}

NestedCall::~NestedCall() {
  // A forced unwind is no C++ exception: it leaves the count of uncaught ones
  // as it was.
  if (entered_ && !thread_is_ending && std::uncaught_exceptions() > exceptions_) Py_LeaveRecursiveCall();
}

void NestedCall::leave() {
  // Clearing entered_ makes a second call, and the destructor, do nothing.
  if (!entered_) return;
  entered_ = false;
  Py_LeaveRecursiveCall();
}

// ---- interpreter exit ---------------------------------------------------------

namespace {

// The ident of the interpreter's main thread, where a process ends its
// interpreter; 0 on any failure.
unsigned long main_thread_ident() {
  // Every failure on the way, including a non-int ident, ends in 0 with the error cleared.
  Ref threading(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  unsigned long id = ident && PyLong_Check(ident.get()) ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return id;
}

PyObject* note_interpreter_exit(PyObject*, PyObject*) {
  const unsigned long self = PyThread_get_thread_ident();
  // Another thread running the exit handlers stores 0, so finalizing_thread names a thread only
  // when it is the main thread.
  finalizing_thread.store(main_thread_ident() == self ? self : 0, std::memory_order_relaxed);
  return py_none();
}

// Kept static because the function object built from it keeps pointing at it for as long as it
// lives.
PyMethodDef note_interpreter_exit_def = {"_note_interpreter_exit", note_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool watch_interpreter_exit() {
  // Each execution of the module registers its own handler; a later one
  // (the module executed again) changes nothing that an earlier one noted.
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref note(PyCFunction_NewEx(&note_interpreter_exit_def, nullptr, nullptr));
  if (!note) return false;
  Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", note.get()));
  // False comes back with the exception of the failed import or register call still set.
  return static_cast<bool>(registered);
}

// ---- classes ----------------------------------------------------------------

PyTypeObject* build_type_object(ClassDef& def) {
  // Built at most once per ClassDef; later calls return the cached type.
  if (def.type) return def.type;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  // Without this flag Python code could call the class and make instances.
  if (!def.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The slot array ends at slot 0; a traverse slot needs the GC flag, or the interpreter would
  // never call it.
  for (const PyType_Slot* slot = def.slots; slot->slot != 0; ++slot) {
    if (slot->slot == Py_tp_traverse) flags |= Py_TPFLAGS_HAVE_GC;
  }
  PyType_Spec spec{def.qualname, def.basicsize, 0, flags, def.slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) {
    // A type that cannot be built is an internal fault.
    PyErr_Clear();
    raise_panic(std::string("failed to create the type object of ") + def.name);
    return nullptr;
  }
  def.type = reinterpret_cast<PyTypeObject*>(t);
  return def.type;
}

bool add_to_module(PyObject* module, const char* name, PyObject* obj) {
  // A missing __all__ is created empty; an existing one must be a list or the append fails with a
  // panic. Each call appends, so one name added twice is listed twice.
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      PyErr_Clear();
      raise_panic("failed to create __all__");
      return false;
    }
  }
  Ref pyname(PyUnicode_FromString(name));
  if (!pyname || PyList_Append(all.get(), pyname.get()) < 0) {
    PyErr_Clear();
    raise_panic(std::string("failed to append ") + name + " to __all__");
    return false;
  }
  return PyObject_SetAttr(module, pyname.get(), obj) == 0;
}

bool register_class(PyObject* module, ClassDef& def) {
  PyTypeObject* t = build_type_object(def);
  if (!t) return false;
  return add_to_module(module, def.name, reinterpret_cast<PyObject*>(t));
}

// Never fails: any error is cleared and "?" stands for the name.
std::string type_name_of(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

bool downcast_class(PyObject* obj, ClassDef& def, const char* argname) {
  PyTypeObject* t = build_type_object(def);
  if (!t) return false;
  // Subclasses of the type pass too.
  if (PyObject_TypeCheck(obj, t)) return true;
  std::string reason =
      obj == Py_None ? dravon::text::cat("'None' is not an instance of '", def.name, "'")
                     : dravon::text::cat("'", type_name_of(obj), "' object is not an instance of '", def.name, "'");
  if (argname) {
    raise_argument_error(argname, reason);
  } else {
    PyErr_SetString(PyExc_TypeError, reason.c_str());
  }
  return false;
}

// state counts shared borrows when positive, is -1 while exclusively borrowed and 0 when free. A
// refused borrow sets RuntimeError and leaves ok_ false, so its destructor changes nothing.
SharedBorrow::SharedBorrow(BorrowFlag& f) : f_(f), ok_(f.state >= 0) {
  if (ok_) {
    ++f_.state;
  } else {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
}
SharedBorrow::~SharedBorrow() {
  if (ok_) --f_.state;
}

// Granted only when there is no borrow of either kind.
ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : f_(f), ok_(f.state == 0) {
  if (ok_) {
    f_.state = -1;
  } else {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
}
ExclusiveBorrow::~ExclusiveBorrow() {
  if (ok_) f_.state = 0;
}

// ---- arguments --------------------------------------------------------------

void raise_argument_error(const char* argname, std::string_view reason) {
  std::string msg = std::string("argument '") + argname + "': ";
  msg.append(reason);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void raise_argument_overflow(const char* argname) {
  std::string msg = std::string("argument '") + argname + "': out of range integral type conversion attempted";
  PyErr_SetString(PyExc_OverflowError, msg.c_str());
}

namespace {

// A key that is not a str compares unequal with its error cleared, so it is later reported as an
// unexpected keyword.
bool key_equals(PyObject* key, const char* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(n) == std::strlen(name) && std::memcmp(s, name, static_cast<std::size_t>(n)) == 0;
}

std::string key_text(PyObject* key) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names take " and " with no comma; for three or more the last is preceded by ", and". No
    // names give "".
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += std::string("'") + names[i] + "'";
  }
  return out;
}

std::string plural(std::size_t n, const char* word) {
  // plural(1, "x") gives "1 x"; any other count, 0 included, adds "s".
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The interpreter's own checks for a function of this signature, in its order
// and words: keywords first, then surplus positional arguments, then missing
// positional and missing keyword-only ones.
bool bind_common(const char* func, const Param* params, std::size_t nparams, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* const* kwkeys, PyObject* const* kwvalues, Py_ssize_t nkw,
                 PyObject** out) {
  std::size_t npositional = 0;
  while (npositional < nparams && !params[npositional].keyword_only) ++npositional;
  const auto given = static_cast<std::size_t>(nargs);
  // Positional arguments beyond npositional are not placed here; they count as surplus below.
  for (std::size_t i = 0; i < nparams; ++i) out[i] = i < given && i < npositional ? args[i] : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    std::size_t j = 0;
    while (j < nparams && !key_equals(kwkeys[k], params[j].name)) ++j;
    if (j == nparams) {
      std::string msg = std::string(func) + "() got an unexpected keyword argument '" + key_text(kwkeys[k]) + "'";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return false;
    }
    // A keyword naming a parameter already filled, by position or an earlier keyword, is refused.
    if (out[j]) {
      std::string msg = std::string(func) + "() got multiple values for argument '" + params[j].name + "'";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return false;
    }
    out[j] = kwvalues[k];
  }
  // E.g. params a (required), b, c (keyword-only) called as f(1, 2, 3, c=4) give "f() takes from 1
  // to 2 positional arguments but 3 positional arguments (and 1 keyword-only argument) were
  // given".
  if (given > npositional) {
    std::size_t required = 0, kwonly_given = 0;
    for (std::size_t i = 0; i < nparams; ++i) {
      if (i < npositional && params[i].required) ++required;
      if (i >= npositional && out[i]) ++kwonly_given;
    }
    std::string takes = required < npositional
                            ? "from " + std::to_string(required) + " to " + std::to_string(npositional) +
                                  " positional arguments"
                            : plural(npositional, "positional argument");
    std::string were = kwonly_given ? plural(given, "positional argument") + " (and " +
                                          plural(kwonly_given, "keyword-only argument") + ") were"
                                    : std::to_string(given) + (given == 1 ? " was" : " were");
    std::string msg = std::string(func) + "() takes " + takes + " but " + were + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // Missing positional parameters are reported first; missing keyword-only ones only when no
  // positional one is missing.
  for (bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < nparams; ++i) {
      if (params[i].required && params[i].keyword_only == keyword_only && !out[i]) missing.push_back(params[i].name);
    }
    if (missing.empty()) continue;
    std::string msg = std::string(func) + "() missing " +
                      plural(missing.size(), keyword_only ? "required keyword-only argument"
                                                          : "required positional argument") +
                      ": " + quoted_names(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The vectorcall form: keyword values follow the nargs positional ones in args and their names sit
// in the kwnames tuple. Every pointer placed in out is borrowed.
bool bind_args(const char* func, const Param* params, std::size_t nparams, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  std::vector<PyObject*> keys(static_cast<std::size_t>(nkw));
  for (Py_ssize_t k = 0; k < nkw; ++k) keys[static_cast<std::size_t>(k)] = PyTuple_GetItem(kwnames, k);
  return bind_common(func, params, nparams, args, nargs, keys.data(), args + nargs, nkw, out);
}

// The tuple-and-dict form; keywords are checked in the dict's own order, which decides the error
// reported first.
bool bind_tuple_args(const char* func, const Param* params, std::size_t nparams, PyObject* args,
                     PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  std::vector<PyObject*> pos(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) pos[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  std::vector<PyObject*> keys, values;
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &k, &v)) {
      keys.push_back(k);
      values.push_back(v);
    }
  }
  return bind_common(func, params, nparams, pos.data(), nargs, keys.data(), values.data(),
                     static_cast<Py_ssize_t>(keys.size()), out);
}

static std::string cannot_convert(PyObject* obj, const char* target) {
  return dravon::text::cat("'", type_name_of(obj), "' object cannot be converted to '", target, "'");
}

bool extract_str(PyObject* obj, const char* argname, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise_argument_error(argname, cannot_convert(obj, "str"));
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  // The view points into the str's own UTF-8 buffer and is only valid while obj lives.
  if (!s) {
    // Lone surrogates cannot be UTF-8: report them against the argument.
    PyErr_Clear();
    raise_argument_error(argname, "string is not valid UTF-8");
    return false;
  }
  out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

bool extract_bytes(PyObject* obj, const char* argname, std::string_view& out) {
  if (!PyBytes_Check(obj)) {
    raise_argument_error(argname, cannot_convert(obj, "bytes"));
    return false;
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return false;
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

namespace {

// An int converted by `convert`, whose out-of-range failure is reported as
// the argument's OverflowError.
template <class T, class Convert>
bool extract_int(PyObject* obj, const char* argname, T& out, Convert convert) {
  if (!PyLong_Check(obj)) {
    raise_argument_error(argname, cannot_convert(obj, "int"));
    return false;
  }
  auto v = convert(obj);
  // -1 with an error set is the C API's failure signal; a plain -1 is a valid result of the signed
  // conversion, and of the unsigned one its all-ones value.
  if (v == static_cast<decltype(v)>(-1) && PyErr_Occurred()) {
    // Negative or too large: name the argument in the OverflowError.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_argument_overflow(argname);
    }
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

}  // namespace

bool extract_u64(PyObject* obj, const char* argname, std::uint64_t& out) {
  return extract_int(obj, argname, out, PyLong_AsUnsignedLongLong);
}

bool extract_i64(PyObject* obj, const char* argname, std::int64_t& out) {
  return extract_int(obj, argname, out, PyLong_AsLongLong);
}

const char kStrIsNotASequence[] = "a 'str' is not taken as a sequence of texts";

bool extract_str_list(PyObject* obj, const char* argname, std::vector<std::string>& out) {
  // A str is itself a sequence, so it is refused before "abc" could become three texts.
  if (PyUnicode_Check(obj)) {
    raise_argument_error(argname, kStrIsNotASequence);
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_argument_error(argname, cannot_convert(obj, "Sequence"));
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  // Items are fetched by index up to the size taken once; on a failure out keeps the items
  // converted so far.
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    std::string_view s;
    if (!extract_str(item.get(), argname, s)) return false;
    out.emplace_back(s);
  }
  return true;
}

PyObject* to_py_str_list(const std::vector<std::string>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_py(v[i]);
    // On failure the list is released with its filled items, and its still-empty slots are
    // skipped.
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals
  }
  return list.release();
}

}  // namespace trelvik_py
