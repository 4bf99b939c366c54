"""The main job on a small sample: write an MCAP file with a ROS 2 channel,
then decode every message of it with trelvik.RosCdrCodec."""
import os
import struct
import sys
import tempfile

from mcap.reader import make_reader
from mcap.writer import Writer

import trelvik

SCHEMA = b"""std_msgs/Header header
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


def cdr_string(s: bytes, offset: int) -> bytes:
    pad = b"\x00" * ((-offset) % 4)
    return pad + struct.pack("<I", len(s) + 1) + s + b"\x00"


def payload(i: int) -> bytes:
    body = struct.pack("<iI", 1_700_000_000 + i, 1000 * i)
    body += cdr_string(b"base_link", len(body))
    body += b"\x00" * ((-len(body)) % 8) + struct.pack("<3d", i, 2.0 * i, -0.5)
    body += struct.pack("<I", 4) + struct.pack("<4f", 0.5, 1.5, 2.5, float(i))
    body += cdr_string(b"sample %d" % i, len(body))
    return b"\x00\x01\x00\x00" + body


def main() -> int:
    path = os.path.join(tempfile.mkdtemp(prefix="trelvik-sample-"), "sample.mcap")
    with open(path, "wb") as f:
        w = Writer(f, compression="zstd")
        w.start()
        schema_id = w.register_schema("demo/msg/Reading", "ros2msg", SCHEMA)
        channel_id = w.register_channel("/reading", "cdr", schema_id)
        for i in range(5):
            w.add_message(channel_id, log_time=i * 1_000_000, data=payload(i), publish_time=i * 1_000_000)
        w.finish()
    print(f"wrote {path} ({os.path.getsize(path)} bytes)")

    codecs = {}
    with open(path, "rb") as f:
        for schema, channel, message in make_reader(f).iter_messages():
            codec = codecs.get(schema.id)
            if codec is None:
                codec = codecs[schema.id] = trelvik.RosCdrCodec(
                    schema.encoding, channel.message_encoding, schema.data, schema.name)
            value = codec.decode(message.data)
            print(channel.topic, message.log_time, value)
    print(codecs[1].decode_fields(payload(3), ["header.frame_id", "position"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
