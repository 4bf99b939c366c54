"""A daemon thread that is inside a call of the module when the interpreter
exits: CPython ends such a thread (pthread_exit) when it takes the
interpreter lock back, and that unwind must pass through the extension's
frames. Each case runs in its own interpreter and must exit with status 0."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# The daemon thread signals `inside` once it is where the case wants it, then
# the main thread ends. A cycle whose finalizer waits, left for the
# interpreter's last collection, holds its teardown open long enough for the
# paused daemon thread to wake and try to take the interpreter lock back.
PRELUDE = """
import gc, io, logging, struct, threading, time
import trelvik
from mcap_files import LOG_TIME, ros2_file

inside = threading.Event()

def pause():
    inside.set()
    time.sleep(0.1)

class HoldsTeardownOpen:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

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


@pytest.mark.parametrize("case", CASES)
def test_interpreter_exit_ends_a_daemon_thread_inside_the_module(case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + EPILOGUE
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    # A few runs at once: the fault showed on every run, but timing decides
    # where the thread is when it is ended.
    runs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert "FATAL" not in err and "terminate" not in err, err
