// The binding layer seen from Python, with an embedded interpreter: how core
// failure records become exceptions, the panic guard, and the log bridge.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "dravon/log/log.hpp"
#include "dravon/panic.hpp"
#include "trelvik_py/binding.hpp"
#include "trelvik_py/errors.hpp"
#include "trelvik_py/embedded.hpp"

// The module's init function, registered in main through the built-in module table so that
// importing trelvik needs no extension file on disk.
extern "C" PyObject* PyInit_trelvik();

namespace embedded {

using trelvik_py::Ref;

// Borrowed dict of __main__, set once in main. Every helper evaluates in it, so names that one
// test binds (such as ok) stay visible to later tests until they are rebound.
PyObject* g_globals = nullptr;

// Evaluates a Python expression with the test's globals; fails the test on
// an exception.
bool py_true(const std::string& expr) {
  // Py_eval_input accepts a single expression only; statement blocks must go through run instead.
  Ref r(PyRun_String(expr.c_str(), Py_eval_input, g_globals, g_globals));
  if (!r) {
    PyErr_Print();
    ADD_FAILURE() << "exception in: " << expr;
    return false;
  }
  // Only a result of exactly 1 counts as true, so the -1 that signals an error reads as false.
  return PyObject_IsTrue(r.get()) == 1;
}

// Whether the pending exception has this type and text; clears it.
bool py_error_is(PyObject* type, const char* text) {
  PyObject *t, *v, *tb;
  // PyErr_Fetch hands over owned references to type, value and traceback and clears the error
  // indicator, so a later check starts with no error pending.
  PyErr_Fetch(&t, &v, &tb);
  // Normalizing turns a lazily set value into an instance of its type, so that str(v) yields the
  // exception's text.
  PyErr_NormalizeException(&t, &v, &tb);
  // Identity, not isinstance: an exception of a subclass of type does not match.
  bool same = t == type;
  if (v) {
    Ref s(PyObject_Str(v));
    // If str() itself fails, s is null and the result is false.
    same = same && s && PyUnicode_CompareWithASCIIString(s.get(), text) == 0;
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  // With no pending exception v stays null, so the answer is false even when the null type and
  // text happen to agree.
  return same && v != nullptr;
}

// Py_file_input runs a block of statements, as a module body would be run.
void run(const std::string& code) {
  Ref r(PyRun_String(code.c_str(), Py_file_input, g_globals, g_globals));
  if (!r) {
    PyErr_Print();
    ADD_FAILURE() << "exception in: " << code;
  }
}

// Steals owned: the dict takes its own reference and the DECREF drops the caller's. On null,
// ASSERT_NE returns from bind alone, so the calling test goes on with the name unbound.
void bind(const char* name, PyObject* owned) {
  ASSERT_NE(owned, nullptr);
  PyDict_SetItemString(g_globals, name, owned);
  Py_DECREF(owned);
}

}  // namespace embedded

namespace {

using namespace embedded;

using dravon::CodecError;
using dravon::DecodeAbort;
using dravon::ErrorCode;
using dravon::error::AbortResource;
using trelvik_py::Ref;

TEST(CodecErrorConversion, EveryContextItemBecomesAnAttribute) {
  auto rec = CodecError::make(ErrorCode::corrupt_input, "bad bytes");
  // 2**64 - 1 must come back as a positive Python int, so the value is not read as a signed 64-bit
  // number.
  rec->row_number = 18446744073709551615ull;
  rec->chunk_ordinal = 2;
  rec->file_offset = 1234;
  // A zero context value still appears in str(e), as "channel 0"; zero does not count as absent.
  rec->channel_id = 0;
  rec->schema_id = 65535;
  rec->field_path = std::vector<std::string>{"pose", "x"};
  bind("e", trelvik_py::codec_error_object(std::move(rec)));
  EXPECT_TRUE(py_true("type(e) is trelvik.CodecError and isinstance(e, ValueError)"));
  EXPECT_TRUE(py_true("str(e) == 'corrupt_input row number 18446744073709551615 chunk 2 offset 1234 "
                      "channel 0 schema 65535 field pose.x: bad bytes'"));
  EXPECT_TRUE(py_true("e.code is trelvik.ErrorCode.CORRUPT_INPUT and e.code == 'corrupt_input'"));
  EXPECT_TRUE(py_true("(e.row_number, e.chunk_ordinal, e.file_offset, e.channel_id, e.schema_id) == "
                      "(2**64 - 1, 2, 1234, 0, 65535)"));
  EXPECT_TRUE(py_true("e.field_path == ['pose', 'x'] and e.decode_abort is None"));
  EXPECT_TRUE(py_true("e.args == (str(e),)"));
}

TEST(CodecErrorConversion, ClassFollowsCodeAndRowNumber) {
  auto with_row = CodecError::make(ErrorCode::unsupported_materialization, "wstring");
  with_row->row_number = 4;
  bind("a", trelvik_py::codec_error_object(std::move(with_row)));
  // The same code without a row number stays a plain CodecError, and str() then holds only "code:
  // message".
  bind("b", trelvik_py::codec_error_object(CodecError::make(ErrorCode::unsupported_materialization, "w")));
  bind("c", trelvik_py::codec_error_object(CodecError::make(ErrorCode::cancelled, "gone")));
  EXPECT_TRUE(py_true("type(a) is trelvik.UnsupportedMessage and a.row_number == 4"));
  EXPECT_TRUE(py_true("type(b) is trelvik.CodecError and b.row_number is None"));
  EXPECT_TRUE(py_true("str(b) == 'unsupported_materialization: w'"));
  EXPECT_TRUE(py_true("str(c) == 'cancelled: gone' and c.field_path is None"));
}

TEST(CodecErrorConversion, UnsupportedMessageHasOnlyItsCode) {
  // The raise helper returns null with the exception already set.
  EXPECT_EQ(trelvik_py::raise_unsupported_message("wstring"), nullptr);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  // bind takes over v's reference; only t and tb are released here.
  bind("u", v);
  EXPECT_TRUE(py_true("type(u) is trelvik.UnsupportedMessage and str(u) == 'wstring'"));
  EXPECT_TRUE(py_true("u.code == 'unsupported_materialization' and u.row_number is None"));
  // row_number reads None, yet the instance dict has no such key.
  EXPECT_TRUE(py_true("'row_number' not in vars(u)"));
}

TEST(CodecErrorConversion, MessagesWithStrayBytesStillRaise) {
  // The byte 0xFF is not valid UTF-8; the message is decoded with replacement, so U+FFFD stands in
  // its place.
  bind("s", trelvik_py::codec_error_object(CodecError::make(ErrorCode::corrupt_input, "bad \xff byte")));
  EXPECT_TRUE(py_true("str(s) == 'corrupt_input: bad \\ufffd byte'"));
}

TEST(DecodeAbortClass, AttributesReprAndComparison) {
  bind("x", trelvik_py::codec_error_object(
                CodecError::from_abort(DecodeAbort{AbortResource::message_value_visits, 1000, 1001})));
  bind("y", trelvik_py::codec_error_object(
                CodecError::from_abort(DecodeAbort{AbortResource::materialized_row_bytes, 5, std::nullopt})));
  bind("z", trelvik_py::codec_error_object(
                CodecError::from_abort(DecodeAbort{AbortResource::message_value_visits, 1000, 1001})));
  EXPECT_TRUE(py_true("x.code == 'resource_limit' and type(x.decode_abort) is trelvik.DecodeAbort"));
  EXPECT_TRUE(py_true("str(x) == 'resource_limit: message_value_visits limit 1000 exceeded: 1001 required'"));
  EXPECT_TRUE(py_true("repr(x.decode_abort) == 'DecodeAbort(resource=\"message_value_visits\", limit=1000, "
                      "required=1001)'"));
  EXPECT_TRUE(py_true("repr(y.decode_abort) == 'DecodeAbort(resource=\"materialized_row_bytes\", limit=5, "
                      "required=None)'"));
  EXPECT_TRUE(py_true("(y.decode_abort.resource, y.decode_abort.limit, y.decode_abort.required) == "
                      "('materialized_row_bytes', 5, None)"));
  EXPECT_TRUE(py_true("x.decode_abort == z.decode_abort and x.decode_abort != y.decode_abort"));
  // Comparing with another type gives False or True rather than raising, while ordering and
  // hashing raise TypeError.
  EXPECT_TRUE(py_true("(x.decode_abort == 1) is False and (x.decode_abort != 1) is True"));
  // run stores ok in the shared globals, where the next py_true reads it.
  run("try:\n  x.decode_abort < z.decode_abort\n  ok = False\nexcept TypeError:\n  ok = True\n");
  EXPECT_TRUE(py_true("ok"));
  run("try:\n  hash(x.decode_abort)\n  ok = False\nexcept TypeError:\n  ok = True\n");
  EXPECT_TRUE(py_true("ok"));
}

TEST(PanicGuard, EscapedExceptionBecomesPanicException) {
  PyObject* r = trelvik_py::guarded([]() -> PyObject* { throw std::runtime_error("boom"); });
  EXPECT_EQ(r, nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(trelvik_py::panic_exception_type()));
  // The panic type derives from BaseException but not from Exception, so an except Exception
  // clause does not catch it.
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  PyErr_Clear();
  // For an int-returning call the guard's failure value is -1, where a PyObject* call gets null.
  int i = trelvik_py::guarded([]() -> int { throw dravon::InternalFault("broken invariant"); });
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(trelvik_py::panic_exception_type()));
  PyErr_Clear();
}

// The interpreter ends a daemon thread at exit with pthread_exit when the thread
// takes the interpreter lock back. That forced unwind must run on through the
// guard to the thread's start (swallowed, it aborts the process), and the
// references the unwind meets after a call that may take the lock back are
// given up without a decref, since the thread holds no lock while it unwinds.
struct EndedThread {
  // Set by a destructor on the thread's stack, so it shows that the forced unwind ran destructors
  // below the guard.
  bool cleaned_up = false;
  // An owned reference that the thread's Ref adopts and must abandon, not release.
  PyObject* held = nullptr;
};

void* end_inside_guard(void* arg) {
  auto* state = static_cast<EndedThread*>(arg);
  struct Cleanup {
    bool& done;
    ~Cleanup() { done = true; }
  } cleanup{state->cleaned_up};
  Ref held(state->held);
  trelvik_py::guarded([&]() -> PyObject* {
    // pthread_exit never returns, so the lambda's return type exists only to fit the wrapper.
    return trelvik_py::giving_up_on_thread_exit([]() -> PyObject* { pthread_exit(nullptr); });
  });
  return nullptr;
}

TEST(PanicGuard, LetsTheUnwindOfAnEndedThreadThrough) {
  Ref list(PyList_New(0));
  // Read before the thread's extra reference is added, so the later check is a plain +1.
  const Py_ssize_t before = Py_REFCNT(list.get());
  Py_INCREF(list.get());  // the thread's reference, given up, never released
  EndedThread state{false, list.get()};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, end_inside_guard, &state), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(state.cleaned_up);
  // The count is still before + 1, so the thread's Ref gave up its reference without a decref. The
  // DECREF below balances it, letting list free the object normally.
  EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
  Py_DECREF(list.get());
}

TEST(BorrowFlag, SharedAndExclusiveBorrowsExcludeEachOther) {
  trelvik_py::BorrowFlag flag;
  {
    trelvik_py::ExclusiveBorrow held(flag);
    ASSERT_TRUE(held.ok());
    trelvik_py::SharedBorrow reader(flag);
    EXPECT_FALSE(reader.ok());
    // Each refused borrow leaves a RuntimeError pending; py_error_is clears it, so the next
    // refusal sets a fresh one.
    EXPECT_TRUE(py_error_is(PyExc_RuntimeError, "Already mutably borrowed"));
    trelvik_py::ExclusiveBorrow second(flag);
    EXPECT_FALSE(second.ok());
    EXPECT_TRUE(py_error_is(PyExc_RuntimeError, "Already borrowed"));
  }
  {
    trelvik_py::SharedBorrow a(flag), b(flag);
    EXPECT_TRUE(a.ok() && b.ok());
    trelvik_py::ExclusiveBorrow writer(flag);
    EXPECT_FALSE(writer.ok());
    EXPECT_TRUE(py_error_is(PyExc_RuntimeError, "Already borrowed"));
  }
  // The destructors at the end of the scopes released every borrow, so a new exclusive borrow
  // succeeds.
  trelvik_py::ExclusiveBorrow again(flag);
  EXPECT_TRUE(again.ok());
}

TEST(LogBridge, RecordsFromAThreadWithoutTheLockReachLogging) {
  run("import logging\n"
      "records = []\n"
      "class H(logging.Handler):\n"
      "    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))\n"
      "lg = logging.getLogger('dravon.decode.test_bridge')\n"
      "lg.setLevel(logging.DEBUG)\n"
      "lg.addHandler(H())\n");
  // Releases the interpreter lock. Otherwise the worker could never take it to call logging while
  // main blocks in join.
  PyThreadState* saved = PyEval_SaveThread();
  std::thread worker([] {
    using dravon::log::Level;
    // The core name dravon::decode::test_bridge reaches the Python logger
    // dravon.decode.test_bridge, with Debug mapped to 10 and Error to 40.
    DRAVON_LOG(Level::Debug, "dravon::decode::test_bridge", std::string("debug from a thread"));
    DRAVON_LOG(Level::Trace, "dravon::decode::test_bridge", std::string("never forwarded"));
    DRAVON_LOG(Level::Error, "dravon::decode::test_bridge", std::string("error from a thread"));
  });
  worker.join();
  // The lock must be held again before any further Python call.
  PyEval_RestoreThread(saved);
  EXPECT_TRUE(py_true("records == [('dravon.decode.test_bridge', 10, 'debug from a thread'), "
                      "('dravon.decode.test_bridge', 40, 'error from a thread')]"));
}

TEST(LogBridge, TraceRecordsAreNotEvenFormatted) {
  bool formatted = false;
  auto text = [&] {
    formatted = true;
    return std::string("x");
  };
  // At Trace level the macro never evaluates its message argument, so text() does not run.
  DRAVON_LOG(dravon::log::Level::Trace, "dravon::decode::test_bridge", text());
  EXPECT_FALSE(formatted);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must come before Py_Initialize for the built-in module to be registered.
  PyImport_AppendInittab("trelvik", PyInit_trelvik);
  Py_Initialize();
  PyObject* main_module = PyImport_AddModule("__main__");
  embedded::g_globals = PyModule_GetDict(main_module);
  // A failed import fails the whole program before any test runs, since every test names trelvik.
  Ref mod(PyImport_ImportModule("trelvik"));
  if (!mod) {
    PyErr_Print();
    return 1;
  }
  // Binding the module in the shared globals lets test expressions write trelvik.X directly.
  PyDict_SetItemString(embedded::g_globals, "trelvik", mod.get());
  // The tests run on the main thread while it holds the interpreter lock.
  int rc = RUN_ALL_TESTS();
  // The interpreter is left running: the module's process-lifetime objects
  // are meant to outlive it.
  return rc;
}
