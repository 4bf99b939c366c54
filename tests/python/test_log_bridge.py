import subprocess
import sys
import textwrap

import pytest

# Each case runs in a fresh interpreter: the bridge caches a target's logger
# and level at its first record, for the life of the process.


def run(*parts):
    code = "\n".join(textwrap.dedent(p) for p in parts)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


PROTOBUF_CODEC = """
from google.protobuf import descriptor_pb2, timestamp_pb2
fds = descriptor_pb2.FileDescriptorSet()
timestamp_pb2.DESCRIPTOR.CopyToProto(fds.file.add())
trelvik.RosCdrCodec("protobuf", "protobuf", fds.SerializeToString(), "google.protobuf.Timestamp")
"""


def test_debug_record_reaches_enabled_logger():
    pytest.importorskip("google.protobuf")
    out = run("""
        import logging, trelvik
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
        lg = logging.getLogger("dravon.decode.protobuf")
        lg.setLevel(logging.DEBUG)
        lg.addHandler(H())
    """, PROTOBUF_CODEC, """
        print(records)
    """)
    assert ("dravon.decode.protobuf", "DEBUG",
            "Protobuf decoder: schema 'google.protobuf.Timestamp' resolved to 'google.protobuf.Timestamp' (2 fields)"
            ) in eval(out)


def test_debug_record_dropped_when_logger_disabled_and_level_cached():
    pytest.importorskip("google.protobuf")
    out = run("""
        import logging, trelvik
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append(r.getMessage())
        lg = logging.getLogger("dravon.decode.protobuf")
        lg.addHandler(H())
    """, PROTOBUF_CODEC, """
        lg.setLevel(logging.DEBUG)   # too late: the level was cached at the first record
    """, PROTOBUF_CODEC, """
        print(len(records))
    """)
    assert out.strip() == "0"


def test_idl_warning_reaches_python_logging():
    out = run("""
        import logging, trelvik
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger("dravon.decode.schema.idl").addHandler(H())
        trelvik.RosCdrCodec("omgidl", "cdr", b"module m { @mutable struct S { long a; Unknown b; }; };", "m::S")
        print(records)
    """)
    assert eval(out) == [("dravon.decode.schema.idl", 30, "IDL: skipping unresolved member 'b' in 'm::S'")]


def test_record_from_another_thread():
    out = run("""
        import logging, threading, trelvik
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append(r.getMessage())
        logging.getLogger("dravon.decode.schema.idl").addHandler(H())
        def work():
            for _ in range(50):
                trelvik.RosCdrCodec("omgidl", "cdr", b"@mutable struct S { Unknown b; };", "S")
        ts = [threading.Thread(target=work) for _ in range(4)]
        for t in ts: t.start()
        for t in ts: t.join()
        print(len(records))
    """)
    assert out.strip() == "200"
