#include "trelvik_py/mcap_cursor.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dravon/batch/cursor.hpp"
#include "dravon/text.hpp"
#include "nanoarrow/nanoarrow.h"
#include "trelvik_py/errors.hpp"
#include "trelvik_py/request.hpp"

namespace trelvik_py {

void (*g_cursor_step_hook)() = nullptr;

namespace {

namespace cfg = dravon::batch;
namespace ev = dravon::batch::step_event;
using dravon::CodecError;
using dravon::ErrorCode;
using dravon::batch::ChannelCursor;
using dravon::batch::PublishedSchema;
using dravon::batch::StepEvent;

// One step's work: it bounds how long the interpreter lock stays released
// and how long a pending signal waits.
constexpr std::uint64_t STEP_BYTE_BUDGET = 8388608;
constexpr std::uint32_t STEP_RECORD_BUDGET = 4096;

constexpr const char kPoisoned[] = "a call into the cursor panicked; open a new cursor to read again";
constexpr const char kPoisonedOutOfMemory[] =
    "an earlier call into the cursor failed with MemoryError and left it unusable; open a new cursor to read "
    "again";

// ---- pyarrow ----------------------------------------------------------------

// pyarrow.Schema, pyarrow.RecordBatch and pyarrow.RecordBatchReader, looked
// up once and kept for the process; the module itself is not kept.
struct PyArrowClasses {
  PyObject* schema = nullptr;
  PyObject* record_batch = nullptr;
  PyObject* record_batch_reader = nullptr;
};
PyArrowClasses g_pyarrow;

// Imports pyarrow, turning its absence into the ImportError that names the
// extra to install. Returns the module (new reference) or nullptr.
PyObject* import_pyarrow() {
  PyObject* module = PyImport_ImportModule("pyarrow");
  if (module) return module;
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  bool ours = false;
  if (value) {
    Ref name(PyObject_GetAttrString(value, "name"));
    if (!name) {
      // A failure to read `name` is raised instead of the import's failure.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return nullptr;
    }
    ours = PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "pyarrow") == 0;
  }
  PyErr_Restore(type, value, tb);
  if (ours) {
    raise_from_pending(PyExc_ImportError,
                       "open_mcap_file returns pyarrow.RecordBatch values and needs PyArrow, which the "
                       "veskor-trelvik[pyarrow] extra installs");
  }
  return nullptr;
}

// A StopIteration (or StopAsyncIteration) from the caller's code inside a
// cursor call would end the caller's loop as if the channel had no more rows.
// As for a generator, it is handed on as the cause of a RuntimeError instead.
void stop_iteration_as_runtime_error(const char* who) {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration) && !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string message = std::string(who) + " raised " + (value ? type_name_of(value) : "StopIteration");
  PyErr_Restore(type, value, tb);
  raise_from_pending(PyExc_RuntimeError, message.c_str());
}

// Fills g_pyarrow from the imported module on first use.
bool keep_pyarrow_classes(PyObject* pyarrow) {
  if (g_pyarrow.schema && g_pyarrow.record_batch && g_pyarrow.record_batch_reader) return true;
  Ref schema(PyObject_GetAttrString(pyarrow, "Schema"));
  if (!schema) return false;
  Ref batch(PyObject_GetAttrString(pyarrow, "RecordBatch"));
  if (!batch) return false;
  Ref reader(PyObject_GetAttrString(pyarrow, "RecordBatchReader"));
  if (!reader) return false;
  g_pyarrow.schema = schema.release();
  g_pyarrow.record_batch = batch.release();
  g_pyarrow.record_batch_reader = reader.release();
  return true;
}

PyObject* address_of(const void* p) { return PyLong_FromVoidPtr(const_cast<void*>(p)); }

// Raises pyarrow's ArrowException with the text of a failed export.
PyObject* raise_export_failure(const std::string& text) {
  Ref pyarrow(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  Ref exc(PyObject_GetAttrString(pyarrow.get(), "ArrowException"));
  if (!exc) return nullptr;
  PyErr_SetString(exc.get(), text.c_str());
  return nullptr;
}

// An Arrow schema to a new pyarrow.Schema, through the C data interface.
PyObject* schema_to_py(const PublishedSchema& published) {
  // pyarrow would refuse it with an ArrowInvalid that names no column.
  if (published.too_deep) return raise_codec_error(std::make_unique<CodecError>(*published.too_deep));
  if (!g_pyarrow.schema) {
    Ref pyarrow(import_pyarrow());
    if (!pyarrow || !keep_pyarrow_classes(pyarrow.get())) return nullptr;
  }
  dravon::arrow::OwnedSchema copy;
  ArrowSchema raw;
  raw.release = nullptr;
  int rc = ArrowSchemaDeepCopy(published.schema.get(), &raw);
  if (rc != NANOARROW_OK) {
    return raise_export_failure(std::string("exporting the Arrow schema failed: ") + std::strerror(rc));
  }
  copy = dravon::arrow::OwnedSchema(&raw);
  Ref address(address_of(copy.get()));
  if (!address) return nullptr;
  // The importer moves the struct out; whatever it leaves is released by `copy`.
  return giving_up_on_thread_exit(
      [&] { return PyObject_CallMethod(g_pyarrow.schema, "_import_from_c", "O", address.get()); });
}

// One published batch to a pyarrow.RecordBatch, imported from the array and
// a copy of its schema; the buffers are shared, not copied. No reader object
// is made for it: a reader's teardown lets the interpreter lock go and takes
// it back, and a daemon thread ended there at exit unwinds through pyarrow's
// dealloc, which cannot be unwound.
PyObject* batch_to_py(cfg::PublishedBatch& batch) {
  if (!batch.schema) {
    return raise_codec_error(CodecError::make(ErrorCode::invalid_state, "a published batch carries no schema"));
  }
  ArrowSchema raw;
  raw.release = nullptr;
  int rc = ArrowSchemaDeepCopy(batch.schema->schema.get(), &raw);
  if (rc != NANOARROW_OK) {
    return raise_export_failure(std::string("exporting the Arrow schema failed: ") + std::strerror(rc));
  }
  dravon::arrow::OwnedSchema schema(&raw);
  Ref array_address(address_of(batch.array.get()));
  if (!array_address) return nullptr;
  Ref schema_address(address_of(schema.get()));
  if (!schema_address) return nullptr;
  // The importer moves both structs out (releasing them itself on failure);
  // whatever it leaves is released by their owners.
  return giving_up_on_thread_exit([&] {
    return PyObject_CallMethod(g_pyarrow.record_batch, "_import_from_c", "OO", array_address.get(),
                               schema_address.get());
  });
}

// ---- the cursor driver ----------------------------------------------------------

// What left a slot without its cursor: an internal fault, or memory that ran
// out in the middle of a call (the guard raised MemoryError for it).
enum class Poison : std::uint8_t { panic, out_of_memory };

struct CursorDriver {
  // Dropped by close() and by the collector's tp_clear; a read_bytes call in
  // progress holds its own reference.
  Ref read_bytes;
  // The cursor, or nothing once a C++ exception escaped from a call into it
  // (poisoned).
  std::optional<ChannelCursor> slot;
  Poison poison_cause = Poison::panic;

  bool poisoned() const { return !slot.has_value(); }

  // Runs `f` on the cursor; an escaping C++ exception poisons the slot and
  // goes on to the caller's guard, which raises it as the panic exception or
  // MemoryError.
  template <class F>
  auto call(F&& f) -> decltype(f(*slot)) {
    try {
      return f(*slot);
    } catch (...) {
      if (thread_ending_unwind()) throw;  // the thread is being ended, the cursor is not at fault
      poison(std::current_exception());
    }
  }

  // The exception of a call on a poisoned slot.
  void raise_poisoned() const {
    raise_codec_error(CodecError::make(ErrorCode::invalid_state,
                                       poison_cause == Poison::out_of_memory ? kPoisonedOutOfMemory : kPoisoned));
  }

  void cancel() {
    if (slot) call([](ChannelCursor& c) { c.cancel(); });
  }

  // Steps until the cursor publishes its schema or a batch or completes.
  // Returns that event, or nothing with the Python exception set.
  std::optional<StepEvent> drive() {
    for (;;) {
      if (poisoned()) {
        raise_poisoned();
        return std::nullopt;
      }
      StepEvent event = step_without_lock();
      if (auto* e = std::get_if<ev::Error>(&event)) {
        raise_codec_error(std::move(e->error));
        return std::nullopt;
      }
      if (auto* need = std::get_if<ev::NeedBytes>(&event)) {
        if (!answer(need->request)) return std::nullopt;
        continue;
      }
      if (std::holds_alternative<ev::Yield>(event)) {
        if (PyErr_CheckSignals() < 0) {
          stop_iteration_as_runtime_error("a signal handler");
          cancel();
          return std::nullopt;
        }
        continue;
      }
      return event;
    }
  }

 private:
  // Destroys the cursor after `fault` escaped from a call into it, keeps
  // whether memory ran out, and rethrows the fault to the caller's guard.
  [[noreturn]] void poison(std::exception_ptr fault) {
    slot.reset();
    try {
      std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
      poison_cause = Poison::out_of_memory;
      throw;
    } catch (...) {  // never a forced unwind: the callers let those through first
      poison_cause = Poison::panic;
      throw;
    }
  }

  StepEvent step_without_lock() {
    std::optional<StepEvent> event;
    std::exception_ptr fault;
    PyThreadState* saved = PyEval_SaveThread();
    try {
      if (g_cursor_step_hook) g_cursor_step_hook();
      event = slot->step(cfg::StepBudget{STEP_BYTE_BUDGET, STEP_RECORD_BUDGET});
    } catch (...) {
      // No exception_ptr: a log record took the lock back in the step and the
      // interpreter is ending this thread, which must not take the lock again.
      if (thread_ending_unwind()) throw;
      fault = std::current_exception();
    }
    PyEval_RestoreThread(saved);  // where the interpreter ends a daemon thread at exit
    if (fault) poison(fault);
    return std::move(*event);
  }

  // Calls read_bytes for the request and supplies its answer.
  bool answer(const cfg::ByteRequest& request) {
    // The call's own reference: the collector's tp_clear may drop the
    // cursor's while read_bytes runs.
    Ref callable = read_bytes;
    if (!callable) {
      // Dropped by the collector: answer as a closed cursor would, the next
      // step reports the cancel.
      cancel();
      return true;
    }
    Ref offset(PyLong_FromUnsignedLongLong(request.offset));
    if (!offset) return false;
    Ref length(PyLong_FromUnsignedLongLong(request.length));
    if (!length) return false;
    Ref result(giving_up_on_thread_exit(
        [&] { return PyObject_CallFunctionObjArgs(callable.get(), offset.get(), length.get(), nullptr); }));
    if (!result) {
      stop_iteration_as_runtime_error("read_bytes");
      cancel_keeping_error();
      return false;
    }
    if (!PyBytes_Check(result.get())) {
      std::string msg = "read_bytes must return bytes, not " + type_name_of(result.get());
      cancel();
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(result.get(), &data, &size) < 0) {
      cancel_keeping_error();
      return false;
    }
    // Exactly the answer's length, so the buffer's capacity is its size.
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                    reinterpret_cast<const std::uint8_t*>(data) + size);
    result = Ref();
    if (poisoned()) {
      // read_bytes cannot reach the slot (the borrow refuses it), but check
      // rather than assume.
      raise_poisoned();
      return false;
    }
    auto supplied = call([&](ChannelCursor& c) { return c.supply(request, std::move(bytes)); });
    if (!supplied.ok()) {
      raise_codec_error(supplied.take_error());
      return false;
    }
    return true;
  }

  // Cancels with the pending Python exception kept as it is.
  void cancel_keeping_error() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    cancel();
    PyErr_Restore(t, v, tb);
  }
};

// ---- McapCursor -------------------------------------------------------------

using ChunkRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct McapCursorValue {
  ChunkRanges chunk_ranges;
  CursorDriver driver;
  std::shared_ptr<const PublishedSchema> schema;
  std::shared_ptr<const PublishedSchema> channel_schema;
  bool exhausted = false;
};
using CursorObject = NativeObject<McapCursorValue, true>;

CursorObject* cursor_of(PyObject* self) { return reinterpret_cast<CursorObject*>(self); }

PyObject* cursor_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    SharedBorrow borrow(cursor_of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    Py_INCREF(self);
    return self;
  });
}

PyObject* next_batch(PyObject* self) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    CursorObject* obj = cursor_of(self);
    ExclusiveBorrow borrow(obj->borrow);
    if (!borrow.ok()) return nullptr;
    McapCursorValue& value = obj->value;
    if (value.exhausted) return nullptr;  // StopIteration, without touching the cursor
    CursorDriver& driver = value.driver;
    for (;;) {
      std::optional<StepEvent> event = driver.drive();
      if (!event) return nullptr;
      if (std::holds_alternative<ev::Schema>(*event)) continue;
      if (std::holds_alternative<ev::Done>(*event)) {
        value.exhausted = true;
        return nullptr;
      }
      auto* published = std::get_if<ev::Batch>(&*event);
      if (!published) {
        return raise_codec_error(CodecError::make(ErrorCode::invalid_state, "the cursor answered with an unexpected event"));
      }
      std::shared_ptr<cfg::PublishedBatch> batch = std::move(published->batch);
      auto released = driver.call([&](ChannelCursor& c) { return c.release(published->ticket); });
      if (!released.ok()) return raise_codec_error(released.take_error());
      if (!batch) {
        return raise_codec_error(CodecError::make(ErrorCode::invalid_state, "the cursor published an empty batch"));
      }
      PyObject* result = batch_to_py(*batch);
      if (!result) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        driver.cancel();
        PyErr_Restore(t, v, tb);
      }
      return result;
    }
  });
}

PyObject* cursor_next(PyObject* self) {
  return guarded([&] { return nested_call(" while reading an MCAP cursor", [&] { return next_batch(self); }); });
}

// close() and __exit__: cancels a cursor that is not exhausted and lets
// read_bytes go, which the cursor never calls again; a read_bytes that refers
// back to its cursor then keeps neither alive. False with the exception set
// when another call holds a borrow.
bool close_cursor(PyObject* self) {
  CursorObject* obj = cursor_of(self);
  Ref dropped;  // released after the borrow, so its finalizer finds the cursor free
  ExclusiveBorrow borrow(obj->borrow);
  if (!borrow.ok()) return false;
  if (!obj->value.exhausted) obj->value.driver.cancel();
  dropped = std::move(obj->value.driver.read_bytes);
  return true;
}

PyObject* cursor_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    if (!close_cursor(self)) return nullptr;
    return py_none();
  });
}

PyObject* cursor_enter(PyObject* self, PyObject*) { return cursor_iter(self); }

PyObject* cursor_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};
    PyObject* a[3] = {};
    if (!bind_args("__exit__", params, 3, args, nargs, kwnames, a)) return nullptr;
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    if (!close_cursor(self)) return nullptr;
    Py_INCREF(Py_False);
    return Py_False;
  });
}

PyObject* cursor_to_record_batch_reader(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    CursorObject* obj = cursor_of(self);
    Ref schema;
    {
      SharedBorrow borrow(obj->borrow);
      if (!borrow.ok()) return nullptr;
      schema = Ref(schema_to_py(*obj->value.schema));
      if (!schema) return nullptr;
    }
    Ref pyarrow(import_pyarrow());
    if (!pyarrow || !keep_pyarrow_classes(pyarrow.get())) return nullptr;
    return PyObject_CallMethod(g_pyarrow.record_batch_reader, "from_batches", "OO", schema.get(), self);
  });
}

PyObject* cursor_schema(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    SharedBorrow borrow(cursor_of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    return schema_to_py(*cursor_of(self)->value.schema);
  });
}

PyObject* cursor_channel_schema(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    SharedBorrow borrow(cursor_of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    return schema_to_py(*cursor_of(self)->value.channel_schema);
  });
}

PyObject* cursor_chunk_ranges(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    if (!downcast_class(self, mcap_cursor_class, nullptr)) return nullptr;
    SharedBorrow borrow(cursor_of(self)->borrow);
    if (!borrow.ok()) return nullptr;
    const ChunkRanges ranges = cursor_of(self)->value.chunk_ranges;
    Ref list(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].first),
                                     static_cast<unsigned long long>(ranges[i].second));
      if (!pair) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

constexpr const char kCursorDoc[] =
    "One pass over one channel of an MCAP file, iterating `pyarrow.RecordBatch`\nvalues.\n\n"
    "Column 0 of every batch is the row number (non-null UInt64, field metadata\n"
    "`veskor.topic_data.row_number`), column 1 the timestamp (nullable Int64\n"
    "nanoseconds, field metadata `veskor.topic_data.timestamp`), and the\n"
    "projected value columns follow. `schema` and `channel_schema`, every\n"
    "message field whatever the projection, are known before the first batch,\n"
    "and so is `chunk_ranges`, the Chunk records iterating reads.\n\n"
    "`close()`, or leaving a `with` block, cancels a cursor that is not\n"
    "exhausted, and a later `next()` raises `CodecError` with `cancelled`. A\n"
    "failure while iterating raises `CodecError`, and a later `next()` raises\n"
    "`CodecError` with `invalid_state`; so does every `next()` after one that\n"
    "raised `PanicException`. Batches already returned stay valid either way.\n"
    "An exhausted cursor keeps raising `StopIteration`. Use one cursor per\n"
    "thread: a call on the cursor while another call on it runs, from another\n"
    "thread or from inside `read_bytes`, raises `RuntimeError`.";

constexpr const char kSchemaDoc[] = "The `pyarrow.Schema` of every batch this cursor yields.";
constexpr const char kChannelSchemaDoc[] =
    "The `pyarrow.Schema` of the selected channel's message fields, whatever\n"
    "the projection: each top-level field in schema order with its whole\n"
    "subtree, typed as projecting that field alone types it. It has no row\n"
    "number or timestamp column, and the time window, row number range and\n"
    "timestamp source leave it unchanged. A field with no Arrow type\n"
    "(`wstring`) is left out, and so is a struct that declares members but\n"
    "keeps none, so every leaf it holds can be projected. A field nesting\n"
    "deeper than the 63 Arrow levels pyarrow imports makes it raise\n"
    "`CodecError` with `unsupported_materialization`; the batches of a\n"
    "projection that leaves that field out are read all the same.";
constexpr const char kChunkRangesDoc[] =
    "The `(offset, length)` of each Chunk record iterating reads, in the\n"
    "order it asks `read_bytes` for them: the chunks the read contract's\n"
    "chunk selection picks (C3, C4 and C7 in `docs/batch-contract.md`).\n"
    "The list does not shrink as chunks are read. Iterating to the end asks\n"
    "for every range in it, and a cursor that fails (a limit included) or is\n"
    "closed early asks for a leading part of it, so a caller may fetch them\n"
    "ahead, in parallel, and answer `read_bytes` from what it fetched.";
constexpr const char kCloseDoc[] =
    "close($self)\n--\n\nCancel the cursor unless it is exhausted. Closing twice does nothing.";
constexpr const char kEnterDoc[] = "__enter__($self)\n--\n\n";
constexpr const char kExitDoc[] = "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n";
constexpr const char kReaderDoc[] =
    "to_record_batch_reader($self)\n--\n\n"
    "A `pyarrow.RecordBatchReader` over this cursor's remaining batches,\n"
    "built with `RecordBatchReader.from_batches`, for consumers that take a\n"
    "reader. Each batch read from it steps this cursor. Called while another\n"
    "call on the cursor runs, it raises `RuntimeError`.";

PyGetSetDef cursor_getset[] = {
    {"schema", cursor_schema, nullptr, kSchemaDoc, nullptr},
    {"channel_schema", cursor_channel_schema, nullptr, kChannelSchemaDoc, nullptr},
    {"chunk_ranges", cursor_chunk_ranges, nullptr, kChunkRangesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cursor_methods[] = {
    {"close", cursor_close, METH_NOARGS, kCloseDoc},
    {"__enter__", cursor_enter, METH_NOARGS, kEnterDoc},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cursor_exit)),
     METH_FASTCALL | METH_KEYWORDS, kExitDoc},
    {"to_record_batch_reader", cursor_to_record_batch_reader, METH_NOARGS, kReaderDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The collector sees read_bytes, the one Python object a cursor holds, so a
// read_bytes that refers back to its cursor does not keep both alive.
int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(cursor_of(self)->value.driver.read_bytes.get());
  return 0;
}

// Drops only read_bytes. The native cursor stays: a step may be running on it
// on another thread with the interpreter lock released, and a read_bytes call
// in progress holds its own reference.
int cursor_clear(PyObject* self) {
  Ref dropped = std::move(cursor_of(self)->value.driver.read_bytes);
  return 0;
}

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<McapCursorValue, true>)},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_doc, const_cast<char*>(kCursorDoc)},
    {Py_tp_iter, reinterpret_cast<void*>(cursor_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_next)},
    {Py_tp_getset, cursor_getset},
    {Py_tp_methods, cursor_methods},
    {0, nullptr},
};

// ---- open_mcap_file -------------------------------------------------------------

// A tuple of exactly two items; `first` and `second` are borrowed from it.
bool extract_pair(PyObject* obj, const char* argname, PyObject*& first, PyObject*& second) {
  if (!PyTuple_Check(obj)) {
    raise_argument_error(argname,
                         dravon::text::cat("'", type_name_of(obj), "' object cannot be converted to 'tuple'"));
    return false;
  }
  Py_ssize_t n = PyTuple_Size(obj);
  if (n != 2) {
    raise_argument_error(argname, "expected a tuple of 2 items, got " + std::to_string(n));
    return false;
  }
  first = PyTuple_GetItem(obj, 0);
  second = PyTuple_GetItem(obj, 1);
  return first && second;
}

bool extract_time_window(PyObject* obj, std::optional<cfg::TimeWindow>& out) {
  if (!obj || obj == Py_None) return true;
  PyObject *a, *b;
  if (!extract_pair(obj, "time_window", a, b)) return false;
  cfg::TimeWindow window;
  std::int64_t v = 0;
  if (a != Py_None) {
    if (!extract_i64(a, "time_window", v)) return false;
    window.start = v;
  }
  if (b != Py_None) {
    if (!extract_i64(b, "time_window", v)) return false;
    window.end = v;
  }
  out = window;
  return true;
}

bool extract_row_number_range(PyObject* obj, std::optional<cfg::RowNumberRange>& out) {
  if (!obj || obj == Py_None) return true;
  PyObject *a, *b;
  if (!extract_pair(obj, "row_number_range", a, b)) return false;
  cfg::RowNumberRange range;
  if (!extract_u64(a, "row_number_range", range.start)) return false;
  if (!extract_u64(b, "row_number_range", range.end)) return false;
  out = range;
  return true;
}

PyObject* open_cursor(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Param params[] = {
        {"read_bytes", true},
        {"file_size", true},
        {"timestamp", true, true},
        {"projection", false, true},
        {"channel", false, true},
        {"time_window", false, true},
        {"row_number_range", false, true},
        {"timestamp_offset_ns", false, true},
        {"limits", false, true},
        {"timestamp_column_base", false, true},
        {"row_number_column_base", false, true},
    };
    constexpr std::size_t kParams = sizeof(params) / sizeof(params[0]);
    PyObject* a[kParams] = {};
    if (!bind_args("open_mcap_file", params, kParams, args, nargs, kwnames, a)) return nullptr;

    // Every argument but `channel`, in parameter order, before pyarrow is imported.
    cfg::CursorConfig config;
    PyObject* read_bytes = a[0];
    if (!extract_u64(a[1], "file_size", config.file_size)) return nullptr;
    if (!downcast_class(a[2], timestamp_source_class, "timestamp")) return nullptr;
    config.timestamp = native_value<cfg::TimestampSource, false>(a[2]);
    if (a[3] && a[3] != Py_None) {
      if (!downcast_class(a[3], projection_class, "projection")) return nullptr;
      config.projection = native_value<cfg::Projection, false>(a[3]);
    }
    PyObject* channel = a[4];
    if (!extract_time_window(a[5], config.time_window)) return nullptr;
    if (!extract_row_number_range(a[6], config.row_number_range)) return nullptr;
    if (a[7] && !extract_i64(a[7], "timestamp_offset_ns", config.timestamp_offset_ns)) return nullptr;
    if (a[8] && a[8] != Py_None) {
      if (!downcast_class(a[8], decode_limits_class, "limits")) return nullptr;
      config.limits = native_value<cfg::DecodeLimits, false>(a[8]);
    } else {
      config.limits = cfg::DecodeLimits::native();
    }
    std::string_view text;
    config.timestamp_column_base = "_index";
    if (a[9]) {
      if (!extract_str(a[9], "timestamp_column_base", text)) return nullptr;
      config.timestamp_column_base = std::string(text);
    }
    config.row_number_column_base = "_row";
    if (a[10]) {
      if (!extract_str(a[10], "row_number_column_base", text)) return nullptr;
      config.row_number_column_base = std::string(text);
    }

    {
      Ref pyarrow(import_pyarrow());
      if (!pyarrow || !keep_pyarrow_classes(pyarrow.get())) return nullptr;
    }

    if (!channel_selector_from_py(channel, config.channel)) return nullptr;

    auto opened = ChannelCursor::open(std::move(config), 0, 0);
    if (!opened.ok()) return raise_codec_error(opened.take_error());

    CursorDriver driver;
    Py_INCREF(read_bytes);
    driver.read_bytes = Ref(read_bytes);
    driver.slot.emplace(std::move(opened).value());
    std::optional<StepEvent> event = driver.drive();
    if (!event) return nullptr;
    auto* schema = std::get_if<ev::Schema>(&*event);
    if (!schema) {
      return raise_codec_error(
          CodecError::make(ErrorCode::invalid_state, "the cursor published a batch or completed before its schema"));
    }
    ChannelCursor& cursor = *driver.slot;
    std::shared_ptr<const PublishedSchema> channel_schema = cursor.channel_schema();
    if (!channel_schema || !cursor.chunk_ranges() || !schema->schema) {
      return raise_codec_error(
          CodecError::make(ErrorCode::invalid_state, "the cursor published its schema before its summary"));
    }
    McapCursorValue value;
    value.chunk_ranges = *cursor.chunk_ranges();
    value.schema = std::move(schema->schema);
    value.channel_schema = std::move(channel_schema);
    value.driver = std::move(driver);
    return new_class_object<McapCursorValue, true>(mcap_cursor_class, std::move(value));
  });
}

PyObject* open_mcap_file(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(
      [&] { return nested_call(" while opening an MCAP cursor", [&] { return open_cursor(args, nargs, kwnames); }); });
}

constexpr const char kOpenDoc[] =
    "open_mcap_file(read_bytes, file_size, *, timestamp, projection=None, channel=None, time_window=None, "
    "row_number_range=None, timestamp_offset_ns=0, limits=None, timestamp_column_base=\"_index\", "
    "row_number_column_base=\"_row\")\n--\n\n"
    "Open one channel of an indexed MCAP file for reading.\n\n"
    "`read_bytes(offset, length)` must return exactly `length` bytes of the\n"
    "file starting at `offset`, as `bytes`; `file_size` is the file's length.\n"
    "The cursor reads the file's summary before this returns, so the schema is\n"
    "known and a request the file cannot satisfy (an unknown channel, an\n"
    "unsupported layout, a row number range ending above the channel's row\n"
    "count) raises here.\n\n"
    "The arguments after `file_size` are keyword-only:\n\n"
    "- `timestamp`: a `TimestampSource`. Required.\n"
    "- `projection`: a `Projection` naming the value columns. `None`, the\n"
    "  default, selects the whole message.\n"
    "- `channel`: a `ChannelId`, a `TopicName`, or `None` for the file's only\n"
    "  channel.\n"
    "- `time_window`: `(start_ns, end_ns)`, inclusive; either bound may be\n"
    "  `None`. It compares timestamps after `timestamp_offset_ns` is added.\n"
    "- `row_number_range`: `(start, end)`, half-open.\n"
    "- `timestamp_offset_ns`: nanoseconds added to every present timestamp.\n"
    "- `limits`: a `DecodeLimits`; `None` is `DecodeLimits.native()`.\n"
    "- `timestamp_column_base`, `row_number_column_base`: the requested names of\n"
    "  the timestamp and row number columns. Each gains trailing `_` characters\n"
    "  until it is unique among the batch's columns.\n\n"
    "Raises `ImportError` before reading anything when PyArrow is not\n"
    "installed: batches are `pyarrow.RecordBatch` values, and PyArrow is the\n"
    "`veskor-trelvik[pyarrow]` extra. Raises `TypeError` when `timestamp`,\n"
    "`projection`, `channel` or `limits` is not one of the types listed above,\n"
    "and `CodecError` for every failure the decoder detects. An exception\n"
    "`read_bytes` raises reaches the caller unchanged, except that a\n"
    "`StopIteration`, which would end the caller's loop, becomes the cause of\n"
    "a `RuntimeError` as in a generator; an answer that is not `bytes` raises\n"
    "`TypeError`. Either cancels the cursor.";

PyMethodDef open_mcap_file_def = {
    "open_mcap_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_mcap_file)),
    METH_FASTCALL | METH_KEYWORDS, kOpenDoc};

}  // namespace

ClassDef mcap_cursor_class{"trelvik.McapCursor", "McapCursor", static_cast<int>(sizeof(CursorObject)), cursor_slots,
                           false};

PyObject* make_open_mcap_file(PyObject* module) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&open_mcap_file_def, module, name.get());
}

}  // namespace trelvik_py
