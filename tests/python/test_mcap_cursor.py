"""McapCursor: its states and the answer of every call in each, the borrow
refusals, bad read_bytes answers while iterating, signals between steps, and
batches that outlive their cursor."""
import ctypes
import gc
import io
import signal
import struct
import threading
import time
import weakref

import pyarrow as pa
import pytest

pytest.importorskip("mcap")
from mcap.writer import CompressionType, Writer  # noqa: E402

import trelvik  # noqa: E402
from mcap_files import LOG_TIME, Source, read_all, ros2_file  # noqa: E402

DATA = ros2_file(60, chunk_size=600)
SMALL_BATCHES = trelvik.DecodeLimits(max_batch_rows=8)
CANCELLED = "cancelled: the cursor was cancelled"
FAILED = "invalid_state: the cursor failed; start a new cursor to read again"


def open_cursor(read_bytes=None, data=DATA, **kwargs):
    kwargs.setdefault("timestamp", LOG_TIME)
    kwargs.setdefault("limits", SMALL_BATCHES)
    return trelvik.open_mcap_file(read_bytes or Source(data), len(data), **kwargs)


def raises_codec_error(cursor, text):
    with pytest.raises(trelvik.CodecError) as info:
        next(cursor)
    assert str(info.value) == text
    return info.value


def test_exhausted_cursor_keeps_raising_stop_iteration():
    source = Source(DATA)
    cursor = open_cursor(source)
    batches = list(cursor)
    assert sum(b.num_rows for b in batches) == 60
    calls = len(source.calls)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(cursor)
        cursor.close()
    with cursor:
        pass
    assert list(cursor) == [] and len(source.calls) == calls


def test_close_twice_then_next_is_cancelled():
    cursor = open_cursor()
    first = next(cursor)
    assert cursor.close() is None
    assert cursor.close() is None
    error = raises_codec_error(cursor, CANCELLED)
    assert error.code is trelvik.ErrorCode.CANCELLED
    raises_codec_error(cursor, CANCELLED)
    first.validate(full=True)


def test_with_block_cancels_and_lets_exceptions_through():
    with open_cursor() as cursor:
        assert iter(cursor) is cursor
        next(cursor)
    raises_codec_error(cursor, CANCELLED)
    with pytest.raises(KeyError):
        with open_cursor() as cursor:
            raise KeyError("inside")
    raises_codec_error(cursor, CANCELLED)
    assert cursor.__exit__(None, None, None) is False
    assert cursor.__exit__(_exc_type=None) is False


def test_cursor_closed_mid_chunk_keeps_its_batches():
    cursor = open_cursor(data=ros2_file(200, chunk_size=1 << 20))
    batches = [next(cursor), next(cursor)]
    expected = [b.to_pylist() for b in batches]
    cursor.close()
    raises_codec_error(cursor, CANCELLED)
    del cursor
    gc.collect()
    for batch, rows in zip(batches, expected):
        batch.validate(full=True)
        assert batch.to_pylist() == rows


class Scripted:
    """A read_bytes over DATA whose answer to a Chunk record request is `answer(good)`."""

    def __init__(self, answer, data=DATA):
        self.source = Source(data)
        self.answer = answer
        self.armed = False

    def __call__(self, offset, length):
        good = self.source(offset, length)
        return self.answer(good) if self.armed else good


@pytest.mark.parametrize("answer, kind, text", [
    (bytearray, TypeError, "read_bytes must return bytes, not bytearray"),
    (lambda good: good.decode("latin-1"), TypeError, "read_bytes must return bytes, not str"),
    (lambda good: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_bad_answers_while_iterating_cancel(answer, kind, text):
    read_bytes = Scripted(answer)
    cursor = open_cursor(read_bytes)
    read_bytes.armed = True
    with pytest.raises(kind) as info:
        next(cursor)
    assert type(info.value) is kind and str(info.value) == text
    raises_codec_error(cursor, CANCELLED)
    cursor.close()
    raises_codec_error(cursor, CANCELLED)


def stops_with(error):
    def answer(good):
        raise error
    return answer


@pytest.mark.parametrize("kind", [StopIteration, StopAsyncIteration])
@pytest.mark.parametrize("consume", [
    list,
    pa.Table.from_batches,
    lambda cursor: cursor.to_record_batch_reader().read_all(),
], ids=["list", "Table.from_batches", "record batch reader"])
def test_stop_iteration_from_read_bytes_is_an_error_not_the_end(kind, consume):
    # Passed on, it would end every consumer's loop as if the rows were all read.
    error = kind("from read_bytes")
    read_bytes = Scripted(stops_with(error), data=ros2_file(60, chunk_size=300))
    cursor = open_cursor(read_bytes, data=read_bytes.source.data)
    first = next(cursor)
    read_bytes.armed = True
    with pytest.raises(RuntimeError) as info:
        consume(cursor)
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"read_bytes raised {kind.__name__}"
    assert info.value.__cause__ is error
    raises_codec_error(cursor, CANCELLED)
    first.validate(full=True)


@pytest.mark.parametrize("answer", [lambda good: good[:-1], lambda good: good + b"x"])
def test_wrong_length_while_iterating_fails(answer):
    read_bytes = Scripted(answer)
    cursor = open_cursor(read_bytes)
    read_bytes.armed = True
    offset, length = cursor.chunk_ranges[0]
    with pytest.raises(trelvik.CodecError) as info:
        next(cursor)
    assert info.value.code == "input_answer_mismatch" and info.value.file_offset == offset
    assert str(info.value) == (f"input_answer_mismatch offset {offset}: the answer carries "
                               f"{len(answer(b'x' * length))} bytes for a request of {length}")
    raises_codec_error(cursor, FAILED)
    raises_codec_error(cursor, FAILED)
    cursor.close()  # a failed cursor that is closed answers cancelled
    raises_codec_error(cursor, CANCELLED)


def test_chunk_ranges_new_equal_lists():
    cursor = open_cursor()
    ranges = cursor.chunk_ranges
    assert ranges and all(type(r) is tuple and len(r) == 2 for r in ranges)
    assert cursor.chunk_ranges is not cursor.chunk_ranges
    list(cursor)
    assert cursor.chunk_ranges == ranges
    ranges.clear()
    assert cursor.chunk_ranges


def test_schemas_are_new_objects_on_every_access():
    cursor = open_cursor()
    assert cursor.schema == cursor.schema and cursor.schema is not cursor.schema
    assert cursor.channel_schema == cursor.channel_schema
    cursor.close()
    assert cursor.schema.names[:2] == ["_row", "_index"]


def test_record_batch_reader_yields_the_cursor_batches():
    direct = list(open_cursor())
    cursor = open_cursor()
    reader = cursor.to_record_batch_reader()
    assert isinstance(reader, pa.RecordBatchReader)
    assert reader.schema == cursor.schema
    via_reader = list(reader)
    assert [b.to_pylist() for b in via_reader] == [b.to_pylist() for b in direct]
    with pytest.raises(StopIteration):
        next(cursor)


def test_batches_are_not_copied_into_pyarrow_memory():
    cursor = open_cursor(data=big_file(20_000), limits=trelvik.DecodeLimits())
    before = pa.total_allocated_bytes()
    batch = next(cursor)
    assert batch.nbytes > 200_000
    # The imported buffers stay where the cursor built them, outside pyarrow's pool.
    assert pa.total_allocated_bytes() - before < batch.nbytes // 10


class Reentrant:
    """A read_bytes that, once armed, calls the cursor while it holds the cursor's
    exclusive borrow, here and from another thread, and records what each call raised."""

    CALLS = {
        "next": (lambda c: next(c), "Already borrowed"),
        "close": (lambda c: c.close(), "Already borrowed"),
        "__exit__": (lambda c: c.__exit__(None, None, None), "Already borrowed"),
        "schema": (lambda c: c.schema, "Already mutably borrowed"),
        "channel_schema": (lambda c: c.channel_schema, "Already mutably borrowed"),
        "chunk_ranges": (lambda c: c.chunk_ranges, "Already mutably borrowed"),
        "iter": (lambda c: iter(c), "Already mutably borrowed"),
        "__enter__": (lambda c: c.__enter__(), "Already mutably borrowed"),
        "to_record_batch_reader": (lambda c: c.to_record_batch_reader(), "Already mutably borrowed"),
    }

    def __init__(self):
        self.source = Source(DATA)
        self.cursor = None
        self.seen = {}

    def try_all(self, where):
        for name, (call, _) in self.CALLS.items():
            try:
                call(self.cursor)
                self.seen[where, name] = None
            except RuntimeError as e:
                self.seen[where, name] = str(e)

    def __call__(self, offset, length):
        if self.cursor is not None and not self.seen:
            self.try_all("here")
            thread = threading.Thread(target=self.try_all, args=("thread",))
            thread.start()
            thread.join()
        return self.source(offset, length)


def test_calls_during_read_bytes_are_refused():
    read_bytes = Reentrant()
    cursor = open_cursor(read_bytes)
    read_bytes.cursor = cursor
    first = next(cursor)  # completes normally
    first.validate(full=True)
    for where in ("here", "thread"):
        for name, (_, text) in Reentrant.CALLS.items():
            assert read_bytes.seen[where, name] == text, (where, name)
    rest = list(cursor)
    assert first.num_rows + sum(b.num_rows for b in rest) == 60
    read_bytes.cursor = None  # break the cycle


class MemoryReader:
    """The natural reader: it keeps its cursor, whose read_bytes it is."""

    def __init__(self, data):
        self.data = data
        self.cursor = open_cursor(self, data)

    def __call__(self, offset, length):
        return self.data[offset:offset + length]


@pytest.mark.parametrize("close", [False, True])
def test_a_reader_that_keeps_its_cursor_is_freed(close):
    reader = MemoryReader(DATA)
    next(reader.cursor)
    assert gc.is_tracked(reader.cursor) and reader in gc.get_referents(reader.cursor)
    gone = weakref.ref(reader)
    if close:
        reader.cursor.close()  # lets read_bytes go: no cycle is left
        assert reader not in gc.get_referents(reader.cursor)
        del reader
    else:
        del reader
        gc.collect()
    assert gone() is None


def test_cursor_cleared_by_the_collector_while_read_bytes_runs():
    # What the collector does to a cursor in a garbage cycle (its tp_clear),
    # done from inside read_bytes: the call in progress keeps its read_bytes,
    # held by nothing but the cursor, and the cursor then answers as a closed one.
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(trelvik.McapCursor, 51))  # Py_tp_clear
    cursors = []

    class Clears(Source):
        armed = False

        def __call__(self, offset, length):
            if self.armed:
                self.armed = False
                tp_clear(cursors[0])
            return super().__call__(offset, length)

    read_bytes = Clears(DATA)
    cursors.append(open_cursor(read_bytes))
    rows = next(cursors[0]).num_rows
    read_bytes.armed = True
    gone = weakref.ref(read_bytes)
    del read_bytes
    with pytest.raises(trelvik.CodecError) as info:
        for batch in cursors[0]:
            rows += batch.num_rows
    assert str(info.value) == CANCELLED
    assert gone() is None and rows < 60


def test_cursors_on_threads():
    files = [ros2_file(300 + 50 * i, chunk_size=2000) for i in range(4)]
    results = [None] * len(files)

    def work(i):
        results[i] = read_all(files[i])[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(files))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, table in enumerate(results):
        assert table.num_rows == 300 + 50 * i
        assert table.equals(read_all(files[i])[0])


def big_file(count):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1 << 30, compression=CompressionType.ZSTD)
    writer.start()
    schema = writer.register_schema("big/A", "ros2msg", b"int32 x\nfloat64 y\n")
    channel = writer.register_channel("/big", "cdr", schema)
    for i in range(count):
        writer.add_message(channel, log_time=i, publish_time=i, data=struct.pack("<4sixxxxd", b"\0\1\0\0", i, i / 2))
    writer.finish()
    return out.getvalue()


def test_a_signal_during_a_long_chunk_interrupts_between_steps():
    data = big_file(300_000)
    one_batch = trelvik.DecodeLimits(max_batch_rows=1 << 20)
    started = time.perf_counter()
    assert sum(b.num_rows for b in open_cursor(data=data, limits=one_batch)) == 300_000
    whole = time.perf_counter() - started

    source = Source(data)
    reading = []
    where = []

    def read_bytes(offset, length):
        reading.append(True)
        try:
            return source(offset, length)
        finally:
            reading.pop()

    def interrupt(signum, frame):
        where.append("read_bytes" if reading else "between steps")
        raise KeyboardInterrupt

    cursor = open_cursor(read_bytes, data=data, limits=one_batch)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        # Early in the read: the chunk is then being checked or decoded, between steps.
        signal.setitimer(signal.ITIMER_REAL, max(whole / 10, 0.001))
        with pytest.raises(KeyboardInterrupt):
            next(cursor)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert where == ["between steps"]
    raises_codec_error(cursor, CANCELLED)
