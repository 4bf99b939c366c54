"""A daemon thread that is inside a call of the module when the interpreter
exits: CPython ends such a thread (pthread_exit) when it takes the
interpreter lock back, and that unwind must pass through the extension's
frames. Each case runs in its own interpreter and must exit with status 0."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The cases build their files with mcap_files, which needs the mcap writers.
pytest.importorskip("mcap_files")

# The daemon thread signals `inside` once it is where the case wants it, then
# the main thread ends. A cycle whose finalizer waits, left for the
# interpreter's last collection, holds its teardown open long enough for the
# paused daemon thread to wake and try to take the interpreter lock back.
HOLDS_TEARDOWN_OPEN = """
class HoldsTeardownOpen:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)
"""

PRELUDE = """
import gc, io, logging, struct, threading, time
import trelvik
from mcap_files import LOG_TIME, ros2_file

inside = threading.Event()

def pause():
    inside.set()
    time.sleep(0.1)
""" + HOLDS_TEARDOWN_OPEN + """
class Waits(logging.Handler):
    # Waits without the handler's lock, which logging's own exit handler
    # takes: holding it would keep the interpreter from ending at all.
    def handle(self, record):
        pause()
"""

EPILOGUE = """
threading.Thread(target=work, daemon=True).start()
assert inside.wait(60)
gc.disable()
last = HoldsTeardownOpen()
last.cycle = last
del last
"""

CASES = {
    # Inside read_bytes, called from next(): the lock was released by time.sleep.
    "read_bytes in next()": """
        data = ros2_file(200, chunk_size=500)
        armed = False
        def read_bytes(offset, length):
            if armed:
                pause()
            return data[offset:offset + length]
        cursor = trelvik.open_mcap_file(read_bytes, len(data), timestamp=LOG_TIME)
        armed = True
        def work():
            for _ in cursor:
                pass
    """,
    # Stepping through chunks for ever: the lock is released around every step.
    "cursor steps": """
        data = ros2_file(3000, chunk_size=1 << 20, compression="")
        def work():
            while True:
                for _ in trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME):
                    inside.set()
    """,
    # A log record written from inside a step (the set-up reads the schema),
    # whose handler waits.
    "log record during a cursor step": """
        from mcap.writer import Writer
        out = io.BytesIO()
        w = Writer(out)
        w.start()
        s = w.register_schema("m::S", "omgidl", b"module m { @mutable struct S { long a; Unknown b; }; };")
        c = w.register_channel("/s", "cdr", s)
        w.add_message(c, log_time=0, publish_time=0, data=b"\\0\\1\\0\\0" + struct.pack("<i", 7))
        w.finish()
        data = out.getvalue()
        logging.getLogger("dravon.decode.schema.idl").addHandler(Waits())
        def work():
            trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME)
    """,
    # A log record written while the Protocol Buffers library builds a codec.
    "log record while building a codec": """
        from google.protobuf import descriptor_pb2, timestamp_pb2
        fds = descriptor_pb2.FileDescriptorSet()
        timestamp_pb2.DESCRIPTOR.CopyToProto(fds.file.add())
        logger = logging.getLogger("dravon.decode.protobuf")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Waits())
        def work():
            trelvik.RosCdrCodec("protobuf", "protobuf", fds.SerializeToString(), "google.protobuf.Timestamp")
    """,
}

# The daemon thread lets go of read_bytes objects whose teardown runs Python
# code that waits: the thread is ended inside that teardown, in the middle of
# the cursor's close or deallocation. (The collector runs the finalizers of
# a cycle before it clears the cursor, so its road never ends a thread in
# the module.)
DROPS = """
        import weakref
        data = ros2_file(5)
        class Reader:
            def __call__(self, offset, length):
                return data[offset:offset + length]
        class WaitsWhenDeleted(Reader):
            def __del__(self):
                pause()
        def opened(reader):
            return trelvik.open_mcap_file(reader, len(data), timestamp=LOG_TIME)
        def finalized():
            reader = Reader()
            weakref.finalize(reader, pause)
            return reader
"""

DROP_CASES = {
    "close() drops a read_bytes whose __del__ waits": """
        def work():
            while True:
                opened(WaitsWhenDeleted()).close()
    """,
    "a cursor deallocated with a read_bytes whose __del__ waits": """
        def work():
            while True:
                cursor = opened(WaitsWhenDeleted())
                del cursor
    """,
    "a cursor deallocated with a read_bytes under weakref.finalize": """
        def work():
            while True:
                opened(finalized())
    """,
    "close() in a with block, read_bytes under weakref.finalize": """
        def work():
            while True:
                with opened(finalized()):
                    pass
    """,
}
CASES.update({name: DROPS + body for name, body in DROP_CASES.items()})


# The interpreter may end the thread in any call into Python it makes while
# inside the module, not only in the calls the module expects to wait. Here
# the daemon thread runs on freely: the main thread's teardown releases the
# lock in a finalizer that the last collection reaches at once (gc.freeze()
# leaves it nothing else), and the thread is ended wherever it next takes the
# lock back: in a step, in an import, in a log call or in a decref.
TEARDOWN = """
time.sleep(0.05)
gc.collect()
gc.freeze()
last = HoldsTeardownOpen()
last.cycle = last
del last
"""

RUNS_ON = """
threading.Thread(target=work, daemon=True).start()
assert inside.wait(60)
""" + TEARDOWN

# A mutable XCDR2 struct whose members a and b do not decode: each is skipped
# with a debug record.
LOGGING_DECODE = """
IDL = b"module demo { struct Inner { uint8 x; uint32 y; }; @mutable struct S { uint32 a; Inner b; uint8 c; }; };"
m = (struct.pack("<II", 0x40000000, 2) + b"\\x01\\x02\\x00\\x00" + struct.pack("<II", 0x40000001, 2)
     + b"\\x09\\x00\\x00\\x00" + struct.pack("<I", 2) + b"\\x07\\x00\\x00\\x00")
payload = b"\\x00\\x0b\\x00\\x00" + struct.pack("<I", len(m)) + m
logging.getLogger("dravon").setLevel(logging.DEBUG)
"""

DECODES_WITH_LOGGING = LOGGING_DECODE + """
codec = trelvik.RosCdrCodec("omgidl", "cdr", IDL, "demo::S")
class Counts(logging.Handler):
    def emit(self, record):
        inside.set()
logging.getLogger("dravon").addHandler(Counts())
def work():
    while True:
        codec.decode(payload)
"""

ROADS = {
    "steps of next()": """
        data = ros2_file(3000, chunk_size=1 << 20, compression="")
        def work():
            while True:
                for _ in trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME):
                    pass
                inside.set()
    """,
    # Each batch is its own pyarrow object, made and dropped many times a
    # second on six threads.
    "steps of next() with one row per batch": """
        data = ros2_file(400, chunk_size=2048)
        limits = trelvik.DecodeLimits(max_batch_rows=1)
        def work():
            while True:
                for _ in trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME,
                                                limits=limits):
                    inside.set()
        for _ in range(5):
            threading.Thread(target=work, daemon=True).start()
    """,
    "the first step inside open_mcap_file": """
        data = ros2_file(3000, chunk_size=1 << 20, compression="")
        def work():
            while True:
                trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME).close()
                inside.set()
    """,
    "the import of pyarrow that open_mcap_file makes": """
        import sys
        assert "pyarrow" not in sys.modules
        data = ros2_file(5)
        def work():
            inside.set()
            trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME)
    """,
    "cursors, batches, schemas and codecs made and dropped": """
        data = ros2_file(600, chunk_size=8192)
        def work():
            while True:
                c = trelvik.open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG_TIME)
                keep = [c.chunk_ranges, c.schema, c.channel_schema] + list(c)
                codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 v\\n", "m/V")
                codec.decode(b"\\x00\\x01\\x00\\x00\\x07\\x00\\x00\\x00")
                inside.set()
                del keep, codec, c
    """,
    "decode with its records made by a factory that sleeps": DECODES_WITH_LOGGING + textwrap.dedent("""
        plain = logging.getLogRecordFactory()
        def factory(*a, **k):
            time.sleep(0.02)
            return plain(*a, **k)
        logging.setLogRecordFactory(factory)
    """),
    "decode with stock logging": DECODES_WITH_LOGGING,
}


def expect_clean_exits(code, runs=3):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    # A few runs at once: the fault showed on every run, but timing decides
    # where the thread is when it is ended.
    started = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    for run in started:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert "FATAL" not in err.upper() and "terminate" not in err, err


@pytest.mark.parametrize("case", CASES)
def test_interpreter_exit_ends_a_daemon_thread_inside_the_module(case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + EPILOGUE
    if "google.protobuf" in code:
        pytest.importorskip("google.protobuf")
    expect_clean_exits(code)


@pytest.mark.parametrize("road", ROADS)
def test_interpreter_exit_ends_a_daemon_thread_anywhere_in_the_module(road):
    expect_clean_exits(PRELUDE + textwrap.dedent(ROADS[road]) + RUNS_ON)


# The daemon thread is ended inside Logger.makeRecord, called by the log
# bridge during a decode, while the module's exit handler did not run on the
# thread that ends the interpreter.
BYPASSES = {
    "handlers cleared": """
        import trelvik
        atexit._clear()
        start_decoder()
    """,
    "the module executed again by a later handler": """
        def again():
            del sys.modules["trelvik"]
            import trelvik
        atexit.register(again)  # registered before the module's own: runs after it
        start_decoder()
    """,
    "first imported inside a handler": """
        atexit.register(start_decoder)
        inside.set()
    """,
    "the handlers run early by the daemon thread": """
        start_decoder(run_exitfuncs=True)
    """,
}

BYPASS_PRELUDE = """
import atexit, gc, logging, struct, sys, threading, time
inside = threading.Event()
""" + HOLDS_TEARDOWN_OPEN + LOGGING_DECODE + """
plain = logging.getLogRecordFactory()
def factory(*a, **k):
    inside.set()
    time.sleep(0.02)
    return plain(*a, **k)
logging.setLogRecordFactory(factory)

def start_decoder(run_exitfuncs=False):
    import trelvik
    codec = trelvik.RosCdrCodec("omgidl", "cdr", IDL, "demo::S")
    def work():
        if run_exitfuncs:
            atexit._run_exitfuncs()
        while True:
            codec.decode(payload)
    threading.Thread(target=work, daemon=True).start()
    assert inside.wait(60)
"""


@pytest.mark.parametrize("road", BYPASSES)
def test_interpreter_exit_when_the_module_did_not_see_the_exit(road):
    code = BYPASS_PRELUDE + textwrap.dedent(BYPASSES[road]) + TEARDOWN
    expect_clean_exits(code)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("on_thread", [False, True], ids=["main thread", "another thread"])
def test_a_thread_that_is_not_ending_keeps_no_reference(on_thread):
    # Giving references up is for threads the interpreter ends; any other
    # thread releases what it held, whether its cursor was read, failed or
    # closed, and leaves the recursion count as it found it.
    import trelvik
    from mcap_files import LOG_TIME, ros2_file

    data = ros2_file(8, chunk_size=300)

    def reads(offset, length):
        return data[offset:offset + length]

    class Gone(Exception):
        pass

    def fails_after_summary(offset, length):
        if offset < 400:
            raise Gone()
        return data[offset:offset + length]

    def cycle(i):
        if i % 3 == 0:
            with trelvik.open_mcap_file(reads, len(data), timestamp=LOG_TIME) as cursor:
                assert sum(batch.num_rows for batch in cursor) == 8
        elif i % 3 == 1:
            cursor = trelvik.open_mcap_file(reads, len(data), timestamp=LOG_TIME)
            next(cursor)
            cursor.close()
        else:
            with pytest.raises(Gone):
                trelvik.open_mcap_file(fails_after_summary, len(data), timestamp=LOG_TIME)

    def run(count):
        failure = []

        def body():
            try:
                for i in range(count):
                    cycle(i)
            except BaseException as e:  # reported on the test's thread
                failure.append(e)
        if on_thread:
            t = threading.Thread(target=body)
            t.start()
            t.join()
        else:
            body()
        if failure:
            raise failure[0]

    run(600)
    gc.collect()
    refs = (sys.getrefcount(reads), sys.getrefcount(fails_after_summary), sys.getrefcount(data))
    rss = rss_bytes()
    run(20_000)
    gc.collect()
    assert (sys.getrefcount(reads), sys.getrefcount(fails_after_summary), sys.getrefcount(data)) == refs
    assert rss_bytes() - rss < 8 << 20


# The interpreter goes on after an exit handler ran early, or while later
# handlers run, or after a subinterpreter ended: references the module drops
# on any thread are released as before.
GROWTH = """
import atexit, gc, json, queue, sys, threading
import trelvik
from mcap_files import LOG_TIME, ros2_file

data = ros2_file(300, chunk_size=2000)
codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 v\\n", "m/V")

# One worker for the whole run: from 3.12 no thread can be started inside an
# atexit handler, but a daemon thread started before goes on running there.
jobs, finished = queue.Queue(), queue.Queue()
def worker():
    while True:
        jobs.get()()
        finished.put(None)
threading.Thread(target=worker, daemon=True).start()

def growth():
    # What reads on a worker thread leave: objects, and references to read_bytes.
    class ReadBytes:
        def __call__(self, offset, length):
            return data[offset:offset + length]
    read_bytes = ReadBytes()
    def work():
        for _ in range(50):
            for _ in trelvik.open_mcap_file(read_bytes, len(data), timestamp=LOG_TIME):
                pass
        for _ in range(5000):
            codec.decode(b"\\x00\\x01\\x00\\x00\\x07\\x00\\x00\\x00")
    gc.collect()
    count = len(gc.get_objects())
    jobs.put(work)
    finished.get()
    gc.collect()
    return [len(gc.get_objects()) - count, sys.getrefcount(read_bytes)]

growth()
before = growth()

def report():
    print(json.dumps([before, growth()]), flush=True)
"""

SUBINTERPRETER_IMPORTS = """
try:
    import _interpreters as interpreters
    sub = interpreters.create("legacy")
    run = interpreters.exec
except ImportError:
    import _xxsubinterpreters as interpreters
    try:
        sub = interpreters.create(isolated=False)  # 3.12: not one with its own lock
    except TypeError:
        sub = interpreters.create()
    run = interpreters.run_string
run(sub, "try:\\n    import trelvik\\nexcept ImportError as e:\\n    print('refused:', e, flush=True)\\n")
interpreters.destroy(sub)
"""

# Code run before and after the measures above.
AFTER_THE_EXIT = {
    "atexit._run_exitfuncs() on the main thread": ("", "atexit._run_exitfuncs()\nreport()"),
    "atexit._run_exitfuncs() on another thread":
        ("", "t = threading.Thread(target=atexit._run_exitfuncs)\nt.start()\nt.join()\nreport()"),
    # Handlers run last registered first: this one runs after the module's.
    "a handler registered before the import, at exit": ("import atexit\natexit.register(lambda: report())\n", ""),
    "a subinterpreter ended": ("", SUBINTERPRETER_IMPORTS + "report()"),
}


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("road", AFTER_THE_EXIT)
def test_references_are_released_while_the_interpreter_goes_on(road):
    first, then = AFTER_THE_EXIT[road]
    before, after = json.loads(run_python(first + GROWTH + then).splitlines()[-1])
    assert after[1] == before[1], "references to read_bytes left behind"
    assert after[0] <= before[0] + 20, "objects left behind"


def test_a_subinterpreter_cannot_import_the_module():
    out = run_python(SUBINTERPRETER_IMPORTS)
    assert "refused: trelvik runs in the main interpreter only" in out
