// McapCursor after an internal fault inside a cursor call: the call raises the
// panic exception (or MemoryError), the cursor is poisoned, and closing it
// still succeeds. Also what a signal handler raises between steps.
#include <gtest/gtest.h>

#include <csignal>
#include <new>

#include "dravon/panic.hpp"
#include "trelvik_py/binding.hpp"
#include "trelvik_py/embedded.hpp"
#include "trelvik_py/mcap_cursor.hpp"

namespace {

using namespace embedded;

// Runs `hook` inside every cursor step while it lives.
struct StepHook {
  explicit StepHook(void (*hook)()) { trelvik_py::g_cursor_step_hook = hook; }
  ~StepHook() { trelvik_py::g_cursor_step_hook = nullptr; }
};

// Makes the next cursor steps throw, as a broken invariant would.
struct FaultyStep : StepHook {
  FaultyStep() : StepHook([] { dravon::internal_fault("injected fault"); }) {}
};

PyObject* codec_error_type() {
  return PyDict_GetItemString(PyModule_GetDict(PyDict_GetItemString(g_globals, "trelvik")), "CodecError");
}

// Writes a small file of 12 messages in several chunks into `data`.
void write_sample() {
  run(R"(
import io, struct
from mcap.writer import Writer
out = io.BytesIO()
w = Writer(out, chunk_size=64)
w.start()
s = w.register_schema("t/A", "ros2msg", b"int32 x\n")
c = w.register_channel("/t", "cdr", s)
for i in range(12):
    w.add_message(c, log_time=i, publish_time=i, data=b"\0\1\0\0" + struct.pack("<i", i))
w.finish()
data = out.getvalue()
)");
}

void open_sample_cursor() {
  write_sample();
  run(R"(
cursor = trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data),
                                timestamp=trelvik.TimestampSource("message_log_time"),
                                limits=trelvik.DecodeLimits(max_batch_rows=2))
first = next(cursor)
)");
}

// A C++ exception escaping from a step, what that next() raises, and what
// every later next() says of the cursor it left unusable.
struct StepFault {
  const char* name;
  void (*hook)();
  PyObject* (*raised_type)();
  const char* raised_text;
  const char* later_text;
};

const StepFault kStepFaults[] = {
    {"internal fault", [] { dravon::internal_fault("injected fault"); }, trelvik_py::panic_exception_type,
     "injected fault", "invalid_state: a call into the cursor panicked; open a new cursor to read again"},
    {"memory ran out", [] { throw std::bad_alloc(); }, [] { return PyExc_MemoryError; }, "",
     "invalid_state: an earlier call into the cursor failed with MemoryError and left it unusable; open a new "
     "cursor to read again"},
};

TEST(McapCursorPanic, AFaultInAStepPoisonsTheCursor) {
  for (const StepFault& fault : kStepFaults) {
    SCOPED_TRACE(fault.name);
    open_sample_cursor();
    {
      StepHook hook(fault.hook);
      EXPECT_EQ(PyRun_String("next(cursor)", Py_eval_input, g_globals, g_globals), nullptr);
      EXPECT_TRUE(py_error_is(fault.raised_type(), fault.raised_text));
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(PyRun_String("next(cursor)", Py_eval_input, g_globals, g_globals), nullptr);
      EXPECT_TRUE(py_error_is(codec_error_type(), fault.later_text));
    }
    run("cursor.close()\ncursor.close()\nwith cursor:\n    pass\n");
    EXPECT_TRUE(
        py_true("first.to_pylist() == [{'_row': 0, '_index': 0, 'x': 0}, {'_row': 1, '_index': 1, 'x': 1}]"));
    EXPECT_TRUE(py_true("cursor.schema.names == ['_row', '_index', 'x'] and len(cursor.chunk_ranges) > 1"));
    run("try:\n    next(cursor)\nexcept trelvik.CodecError as e:\n    code = e.code\n");
    EXPECT_TRUE(py_true("code is trelvik.ErrorCode.INVALID_STATE"));
  }
}

TEST(McapCursorPanic, AFaultWhileOpeningRaisesThePanicException) {
  write_sample();
  FaultyStep fault;
  run(R"(
try:
    trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data),
                           timestamp=trelvik.TimestampSource("message_log_time"))
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
)");
  EXPECT_TRUE(py_true("outcome == 'PanicException: injected fault'"));
}

// A signal handler that raises StopIteration between two steps of a long
// chunk: passed on, it would end the caller's loop as if the rows were all
// read, so it becomes the cause of a RuntimeError, as in a generator.
TEST(McapCursorSignals, AStopIterationFromASignalHandlerIsAnError) {
  run(R"(
import io, signal, struct
from mcap.writer import Writer
out = io.BytesIO()
w = Writer(out, chunk_size=1 << 20)
w.start()
s = w.register_schema("t/A", "ros2msg", b"int32 x\n")
c = w.register_channel("/t", "cdr", s)
for i in range(10000):  # more records than one step takes, so the steps yield
    w.add_message(c, log_time=i, publish_time=i, data=b"\0\1\0\0" + struct.pack("<i", i))
w.finish()
big = out.getvalue()
def read_bytes(offset, length):
    return big[offset:offset + length]
stop = StopIteration("from the handler")
def handler(signum, frame):
    # Run inside read_bytes, it would be read_bytes that raised.
    if frame.f_code is not read_bytes.__code__:
        raise stop
previous = signal.signal(signal.SIGUSR1, handler)
cursor = trelvik.open_mcap_file(read_bytes, len(big), timestamp=trelvik.TimestampSource("message_log_time"))
)");
  {
    StepHook hook([] { std::raise(SIGUSR1); });
    run(R"(
try:
    next(cursor)
    outcome = None
except BaseException as e:
    outcome = e
)");
  }
  run("signal.signal(signal.SIGUSR1, previous)");
  EXPECT_TRUE(py_true("type(outcome) is RuntimeError and str(outcome) == 'a signal handler raised StopIteration'"));
  EXPECT_TRUE(py_true("outcome.__cause__ is stop"));
  run("try:\n    next(cursor)\nexcept trelvik.CodecError as e:\n    after = str(e)\n");
  EXPECT_TRUE(py_true("after == 'cancelled: the cursor was cancelled'"));
}

}  // namespace
