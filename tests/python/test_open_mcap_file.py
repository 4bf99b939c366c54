"""open_mcap_file: argument binding and conversion, the pyarrow import, the
read_bytes answers while the cursor opens, and what a cursor is asked for."""
import io
import sys

import pytest

pytest.importorskip("mcap")
from mcap.writer import Writer  # noqa: E402

import trelvik  # noqa: E402
from mcap_files import LOG_TIME, Source, ros2_file, summary_start  # noqa: E402

DATA = ros2_file(20)


def never_called(offset, length):
    raise AssertionError("read_bytes must not be called")


def open_file(read_bytes=never_called, file_size=len(DATA), **kwargs):
    kwargs.setdefault("timestamp", LOG_TIME)
    return trelvik.open_mcap_file(read_bytes, file_size, **kwargs)


@pytest.fixture
def no_pyarrow(monkeypatch):
    # A None entry makes the import fail with ModuleNotFoundError(name="pyarrow").
    monkeypatch.setitem(sys.modules, "pyarrow", None)


ARGUMENT_ERRORS = [
    # The interpreter's own words for a def of this signature, and its order:
    # keywords, surplus positional arguments, missing positional ones, missing
    # keyword-only ones.
    (lambda: trelvik.open_mcap_file(), TypeError,
     "open_mcap_file() missing 2 required positional arguments: 'read_bytes' and 'file_size'"),
    (lambda: trelvik.open_mcap_file(never_called, 1), TypeError,
     "open_mcap_file() missing 1 required keyword-only argument: 'timestamp'"),
    (lambda: trelvik.open_mcap_file(never_called, timestamp=LOG_TIME), TypeError,
     "open_mcap_file() missing 1 required positional argument: 'file_size'"),
    (lambda: trelvik.open_mcap_file(never_called, 1, LOG_TIME), TypeError,
     "open_mcap_file() takes 2 positional arguments but 3 were given"),
    (lambda: trelvik.open_mcap_file(never_called, 1, LOG_TIME, timestamp=LOG_TIME, limits=None), TypeError,
     "open_mcap_file() takes 2 positional arguments but 3 positional arguments (and 2 keyword-only arguments) "
     "were given"),
    (lambda: trelvik.open_mcap_file(never_called, 1, LOG_TIME, read_bytes=never_called), TypeError,
     "open_mcap_file() got multiple values for argument 'read_bytes'"),
    (lambda: trelvik.open_mcap_file(never_called, 1, LOG_TIME, window=None), TypeError,
     "open_mcap_file() got an unexpected keyword argument 'window'"),
    (lambda: open_file(window=None), TypeError, "open_mcap_file() got an unexpected keyword argument 'window'"),
    (lambda: open_file(file_size=None), TypeError, "argument 'file_size': 'NoneType' object cannot be converted to 'int'"),
    (lambda: open_file(file_size=-1), OverflowError, "argument 'file_size': out of range integral type conversion attempted"),
    (lambda: open_file(file_size=2**64), OverflowError, "argument 'file_size': out of range integral type conversion attempted"),
    (lambda: open_file(timestamp=None), TypeError, "argument 'timestamp': 'None' is not an instance of 'TimestampSource'"),
    (lambda: open_file(timestamp="message_log_time"), TypeError,
     "argument 'timestamp': 'str' object is not an instance of 'TimestampSource'"),
    (lambda: open_file(projection=["a"]), TypeError, "argument 'projection': 'list' object is not an instance of 'Projection'"),
    (lambda: open_file(time_window=[0, 1]), TypeError, "argument 'time_window': 'list' object cannot be converted to 'tuple'"),
    (lambda: open_file(time_window=(0,)), TypeError, "argument 'time_window': expected a tuple of 2 items, got 1"),
    (lambda: open_file(time_window=(0, 1.5)), TypeError, "argument 'time_window': 'float' object cannot be converted to 'int'"),
    (lambda: open_file(time_window=(None, 2**63)), OverflowError,
     "argument 'time_window': out of range integral type conversion attempted"),
    (lambda: open_file(row_number_range=(None, 1)), TypeError,
     "argument 'row_number_range': 'NoneType' object cannot be converted to 'int'"),
    (lambda: open_file(row_number_range=(0, 1, 2)), TypeError,
     "argument 'row_number_range': expected a tuple of 2 items, got 3"),
    (lambda: open_file(row_number_range=(-1, 1)), OverflowError,
     "argument 'row_number_range': out of range integral type conversion attempted"),
    (lambda: open_file(timestamp_offset_ns=None), TypeError,
     "argument 'timestamp_offset_ns': 'NoneType' object cannot be converted to 'int'"),
    (lambda: open_file(timestamp_offset_ns=-2**63 - 1), OverflowError,
     "argument 'timestamp_offset_ns': out of range integral type conversion attempted"),
    (lambda: open_file(limits={}), TypeError, "argument 'limits': 'dict' object is not an instance of 'DecodeLimits'"),
    (lambda: open_file(timestamp_column_base=None), TypeError,
     "argument 'timestamp_column_base': 'NoneType' object cannot be converted to 'str'"),
    (lambda: open_file(row_number_column_base=b"_row"), TypeError,
     "argument 'row_number_column_base': 'bytes' object cannot be converted to 'str'"),
    # The first wrong argument in parameter order is reported; channel comes last.
    (lambda: open_file(file_size="1", timestamp=None), TypeError,
     "argument 'file_size': 'str' object cannot be converted to 'int'"),
    (lambda: open_file(channel=5, row_number_column_base=1), TypeError,
     "argument 'row_number_column_base': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("call, kind, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_pyarrow_is_imported(call, kind, message, monkeypatch):
    for pyarrow_present in (True, False):
        if not pyarrow_present:
            monkeypatch.setitem(sys.modules, "pyarrow", None)
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert str(info.value) == message


def test_missing_pyarrow_raises_import_error_before_reading(no_pyarrow):
    with pytest.raises(ImportError) as info:
        open_file(channel=5)
    assert str(info.value) == ("open_mcap_file returns pyarrow.RecordBatch values and needs PyArrow, which the "
                               "veskor-trelvik[pyarrow] extra installs")
    assert type(info.value) is ImportError
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert info.value.__cause__.name == "pyarrow"


def test_other_import_failures_pass_unchanged(monkeypatch):
    class Finder:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "pyarrow":
                raise ModuleNotFoundError("No module named 'numpy'", name="numpy")

    monkeypatch.delitem(sys.modules, "pyarrow", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    with pytest.raises(ModuleNotFoundError) as info:
        open_file()
    assert info.value.name == "numpy"


@pytest.mark.parametrize("channel, name", [(5, "int"), ("/reading", "str"), (trelvik.Projection(), "Projection")])
def test_channel_of_another_type(channel, name):
    with pytest.raises(TypeError) as info:
        open_file(channel=channel)
    assert str(info.value) == f"channel must be a ChannelId, a TopicName or None, not {name}"


@pytest.mark.parametrize("kwargs, code", [
    ({"limits": trelvik.DecodeLimits(max_batch_rows=0)}, "invalid_configuration"),
    ({"timestamp_column_base": ""}, "invalid_configuration"),
    ({"row_number_column_base": ""}, "invalid_configuration"),
    ({"projection": trelvik.Projection(include=[[]])}, "invalid_projection"),
    ({"time_window": (5, 4)}, "invalid_input"),
    ({"row_number_range": (3, 2)}, "invalid_input"),
    ({"file_size": 0}, "invalid_configuration"),
])
def test_configuration_checks_fail_before_reading(kwargs, code):
    # Checked by the cursor in this order; each is the first failure here.
    with pytest.raises(trelvik.CodecError) as info:
        open_file(**kwargs)
    assert info.value.code == code


def test_configuration_check_order_and_texts():
    with pytest.raises(trelvik.CodecError) as info:
        open_file(timestamp_column_base="", row_number_column_base="", file_size=0)
    assert str(info.value) == "invalid_configuration: the timestamp column base name is empty"
    with pytest.raises(trelvik.CodecError) as info:
        open_file(row_number_column_base="", file_size=0)
    assert str(info.value) == "invalid_configuration: the row number column base name is empty"
    with pytest.raises(trelvik.CodecError) as info:
        open_file(file_size=0)
    assert str(info.value) == "invalid_configuration: a file of zero bytes carries no MCAP magic"


class Answers:
    """A read_bytes over DATA whose answer to call number `at` is `answer`."""

    def __init__(self, at, answer):
        self.source = Source(DATA)
        self.at = at
        self.answer = answer

    def __call__(self, offset, length):
        good = self.source(offset, length)
        if len(self.source.calls) - 1 != self.at:
            return good
        return self.answer(good)


def raising(error):
    def answer(good):
        raise error("from read_bytes")
    return answer


@pytest.mark.parametrize("at", [0, 1, 2])
@pytest.mark.parametrize("answer, kind, message, cause", [
    (raising(LookupError), LookupError, "from read_bytes", None),
    # Passed on, these would end the caller's loop over cursors as if it were done.
    (raising(StopIteration), RuntimeError, "read_bytes raised StopIteration", StopIteration),
    (raising(StopAsyncIteration), RuntimeError, "read_bytes raised StopAsyncIteration", StopAsyncIteration),
    (bytearray, TypeError, "read_bytes must return bytes, not bytearray", None),
    (lambda good: None, TypeError, "read_bytes must return bytes, not NoneType", None),
    (lambda good: memoryview(good), TypeError, "read_bytes must return bytes, not memoryview", None),
])
def test_bad_answers_while_opening(at, answer, kind, message, cause):
    read_bytes = Answers(at, answer)
    with pytest.raises(kind) as info:
        open_file(read_bytes)
    assert type(info.value) is kind and str(info.value) == message
    assert type(info.value.__cause__) is (cause or type(None))
    assert len(read_bytes.source.calls) == at + 1


@pytest.mark.parametrize("at", [0, 1, 2])
@pytest.mark.parametrize("answer", [lambda good: good[:-1], lambda good: good + b"\0"])
def test_wrong_answer_lengths_while_opening(at, answer):
    read_bytes = Answers(at, answer)
    with pytest.raises(trelvik.CodecError) as info:
        open_file(read_bytes)
    offset, length = read_bytes.source.calls[at]
    assert info.value.code == "input_answer_mismatch"
    assert info.value.file_offset == offset
    assert str(info.value).startswith(f"input_answer_mismatch offset {offset}: the answer carries ")
    assert len(read_bytes.source.calls) == at + 1


class BytesSubclass(bytes):
    pass


def test_bytes_subclass_answers_are_taken():
    read_bytes = Answers(0, BytesSubclass)
    with pytest.raises(trelvik.CodecError) as info:
        open_file(read_bytes, channel=trelvik.TopicName("/nowhere"))
    assert info.value.code == "unknown_channel"


def test_read_bytes_that_is_not_callable():
    with pytest.raises(TypeError, match="'int' object is not callable"):
        open_file(3)


def byte_file(**writer_options):
    out = io.BytesIO()
    writer = Writer(out, **writer_options)
    writer.start()
    schema = writer.register_schema("demo/msg/Byte", "ros2msg", b"uint8 v")
    channel = writer.register_channel("/byte", "cdr", schema)
    for i in range(3):
        writer.add_message(channel, log_time=i, publish_time=i, data=bytes([0, 1, 0, 0, i]))
    writer.finish()
    return out.getvalue()


@pytest.mark.parametrize("selector", [None, trelvik.ChannelId(1), trelvik.TopicName("/byte")],
                         ids=["only", "by-id", "by-topic"])
def test_summary_that_does_not_repeat_its_channels(selector):
    # An indexed, chunked file whose Channel records stand only in the data
    # section: the channel is read from the summary alone, so the file is
    # refused, for what its summary lacks, however the channel is selected.
    data = byte_file(repeat_channels=False)
    with pytest.raises(trelvik.CodecError) as info:
        open_file(Source(data), file_size=len(data), **({} if selector is None else {"channel": selector}))
    assert info.value.code == "unknown_channel"
    assert str(info.value).endswith(": the summary section lists no channel")


@pytest.mark.parametrize("schema_name", ["demo/msg/Byte", "other/Name"])
def test_summary_that_does_not_repeat_its_schemas(schema_name):
    # The channel is there but its schema is not: whatever schema name the
    # request gives, the summary's gap is the failure, as without a name.
    data = byte_file(repeat_schemas=False)
    errors = []
    for selector in (trelvik.TopicName("/byte"), trelvik.TopicName("/byte", schema_name=schema_name)):
        with pytest.raises(trelvik.CodecError) as info:
            open_file(Source(data), file_size=len(data), channel=selector)
        errors.append((info.value.code, info.value.channel_id, info.value.schema_id, str(info.value)))
    assert errors[1] == errors[0] == ("unsupported_mcap_layout", 1, 1, "unsupported_mcap_layout channel 1 schema 1: "
                                      "channel 1 references schema 1, which the summary does not define")


def test_unknown_channel_reads_only_magic_footer_and_summary():
    source = Source(DATA)
    with pytest.raises(trelvik.CodecError) as info:
        open_file(source, channel=trelvik.ChannelId(9))
    assert info.value.code == "unknown_channel"
    start = summary_start(DATA)
    assert source.calls[:2] == [(0, 8), (len(DATA) - 37, 37)]
    assert all(offset >= start and offset + length <= len(DATA) for offset, length in source.calls[2:])
    assert len(source.calls) > 2


# A read_bytes that opens (and reads) another cursor, nested without end, must
# meet RecursionError before the thread's C stack runs out. Each road runs in
# its own interpreter, since an overflow would kill the test run; a worker
# thread with a smaller stack than the main thread's, and a recursion limit
# too high to stop anything, are among the roads.
NESTING = """
import sys, threading, trelvik
from mcap_files import LOG_TIME, ros2_file
data = ros2_file(5)
road, where = sys.argv[1], sys.argv[2]

class Reader:
    def __init__(self):
        self.armed = road == "open"
    def __call__(self, offset, length):
        if self.armed:
            nest()
        return data[offset:offset + length]

def nest():
    reader = Reader()
    cursor = trelvik.open_mcap_file(reader, len(data), timestamp=LOG_TIME)
    reader.armed = True
    next(cursor)

def run():
    try:
        nest()
    except RecursionError:
        print("RecursionError")

if where == "thread":
    threading.stack_size(2 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    if where == "no recursion limit":
        sys.setrecursionlimit(10**6)
    run()
"""


@pytest.mark.parametrize("where", ["main", "thread", "no recursion limit"])
@pytest.mark.parametrize("road", ["open", "next"])
def test_nested_cursors_raise_recursion_error(road, where):
    import os
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    out = subprocess.run([sys.executable, "-c", NESTING, road, where], env=env, capture_output=True,
                         text=True, timeout=120)
    assert (out.returncode, out.stdout.strip()) == (0, "RecursionError"), out.stderr[-2000:]
