"""MCAP files for the cursor tests, written by the format's own writers into
memory, and a read_bytes that serves such bytes and records each request."""
import io
import struct

from mcap.writer import CompressionType
from mcap_ros2.writer import Writer as Ros2Writer

import trelvik

READING_TYPE = "demo/msg/Reading"
READING = """std_msgs/Header header
float64[3] position
float32[] ranges
string label
uint8 flag
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""

COMPRESSION = {"zstd": CompressionType.ZSTD, "lz4": CompressionType.LZ4, "": CompressionType.NONE}
LOG_TIME = trelvik.TimestampSource("message_log_time")


def reading(i):
    return {
        "header": {"stamp": {"sec": 1_700_000_000 + i, "nanosec": 7 * i}, "frame_id": f"frame{i % 3}"},
        "position": [float(i), -0.5 * i, 1e-3],
        "ranges": [float(j) for j in range(i % 5)],
        "label": "é" * (i % 4),
        "flag": i % 256,
    }


def ros2_file(count=50, *, topics=("/reading",), compression="zstd", chunk_size=1024, crcs=True,
              log_time=lambda i: 1000 * i, publish_time=lambda i: 1000 * i + 1):
    """Messages i = 0..count-1 of `reading(i)`, round-robin over `topics`."""
    out = io.BytesIO()
    writer = Ros2Writer(out, chunk_size=chunk_size, compression=COMPRESSION[compression], enable_crcs=crcs)
    schema = writer.register_msgdef(READING_TYPE, READING)
    for i in range(count):
        writer.write_message(topics[i % len(topics)], schema, reading(i), log_time=log_time(i),
                             publish_time=publish_time(i), sequence=i)
    writer.finish()
    return out.getvalue()


def summary_start(data):
    """The summary section's offset, from the Footer record."""
    return struct.unpack_from("<Q", data, len(data) - 28)[0]


class Source:
    """A read_bytes over bytes in memory that records every request."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def __call__(self, offset, length):
        self.calls.append((offset, length))
        return self.data[offset:offset + length]
