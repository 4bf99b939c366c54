"""The main job on a sample it writes itself: an MCAP file with a ROS 2 channel
of a few thousand messages in zstd chunks, read into a pyarrow.Table by
trelvik.open_mcap_file through a read_bytes over the file."""
import os
import sys
import tempfile

import pyarrow as pa
from mcap.writer import CompressionType
from mcap_ros2.writer import Writer

import trelvik

READING = """std_msgs/Header header
float64[3] position
float32[] ranges
string label
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""


def write_sample(path, count=5000, topics=("/reading", "/status")):
    """Writes `count` messages round-robin over `topics`, 10 ms apart, in zstd chunks."""
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=64 * 1024, compression=CompressionType.ZSTD)
        schema = writer.register_msgdef("demo/msg/Reading", READING)
        for i in range(count):
            t = 1_700_000_000_000_000_000 + i * 10_000_000
            writer.write_message(topics[i % len(topics)], schema, {
                "header": {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9}, "frame_id": "base_link"},
                "position": [0.1 * i, -0.2 * i, 1.0],
                "ranges": [float(j) for j in range(i % 6)],
                "label": f"sample {i}",
            }, log_time=t, publish_time=t)
        writer.finish()


def read_channel(path, topic):
    """One channel of the file as a pyarrow.Table, read with os.pread."""
    fd = os.open(path, os.O_RDONLY)
    try:
        def read_bytes(offset, length):
            return os.pread(fd, length, offset)

        with trelvik.open_mcap_file(read_bytes, os.fstat(fd).st_size,
                                    timestamp=trelvik.TimestampSource("message_log_time"),
                                    channel=trelvik.TopicName(topic)) as cursor:
            return pa.Table.from_batches(list(cursor), schema=cursor.schema)
    finally:
        os.close(fd)


def main() -> int:
    path = os.path.join(tempfile.mkdtemp(prefix="trelvik-sample-"), "sample.mcap")
    write_sample(path)
    print(f"wrote {path} ({os.path.getsize(path)} bytes)")
    table = read_channel(path, "/reading")
    print(table.schema.to_string(show_field_metadata=False))
    print(f"{table.num_rows} rows")
    for row in table.slice(0, 3).to_pylist():
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
