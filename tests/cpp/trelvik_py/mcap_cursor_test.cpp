// McapCursor after an internal fault inside a cursor call: the call raises the
// panic exception, the cursor is poisoned, and closing it still succeeds.
#include <gtest/gtest.h>

#include "dravon/panic.hpp"
#include "trelvik_py/binding.hpp"
#include "trelvik_py/embedded.hpp"
#include "trelvik_py/mcap_cursor.hpp"

namespace {

using namespace embedded;

// Makes the next cursor steps throw, as a broken invariant would.
struct FaultyStep {
  FaultyStep() {
    trelvik_py::g_cursor_step_hook = [] { dravon::internal_fault("injected fault"); };
  }
  ~FaultyStep() { trelvik_py::g_cursor_step_hook = nullptr; }
};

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

TEST(McapCursorPanic, AFaultInAStepPoisonsTheCursor) {
  open_sample_cursor();
  {
    FaultyStep fault;
    EXPECT_EQ(PyRun_String("next(cursor)", Py_eval_input, g_globals, g_globals), nullptr);
    EXPECT_TRUE(py_error_is(trelvik_py::panic_exception_type(), "injected fault"));
  }
  const char* poisoned = "invalid_state: a call into the cursor panicked; open a new cursor to read again";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(PyRun_String("next(cursor)", Py_eval_input, g_globals, g_globals), nullptr);
    PyObject* codec_error = PyDict_GetItemString(PyModule_GetDict(PyDict_GetItemString(g_globals, "trelvik")),
                                                 "CodecError");
    EXPECT_TRUE(py_error_is(codec_error, poisoned));
  }
  run("cursor.close()\ncursor.close()\nwith cursor:\n    pass\n");
  EXPECT_TRUE(py_true("first.to_pylist() == [{'_row': 0, '_index': 0, 'x': 0}, {'_row': 1, '_index': 1, 'x': 1}]"));
  EXPECT_TRUE(py_true("cursor.schema.names == ['_row', '_index', 'x'] and len(cursor.chunk_ranges) > 1"));
  run("try:\n    next(cursor)\nexcept trelvik.CodecError as e:\n    code = e.code\n");
  EXPECT_TRUE(py_true("code is trelvik.ErrorCode.INVALID_STATE"));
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

}  // namespace
