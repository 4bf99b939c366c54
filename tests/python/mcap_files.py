"""MCAP files for the cursor tests, written by the format's own writers into
memory, and a read_bytes that serves such bytes and records each request."""
import dataclasses
import io
import struct
import zlib

import pytest

# The files are written by the mcap writers, compressed with zstd and lz4: a
# test module that uses them skips where one of those is not installed (an
# interpreter version that a peer has no build for).
for _peer in ("mcap", "mcap_ros2", "zstandard", "lz4.frame"):
    pytest.importorskip(_peer)
from mcap.writer import CompressionType  # noqa: E402
from mcap_ros2.writer import Writer as Ros2Writer  # noqa: E402

import trelvik  # noqa: E402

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


def channel_file(schema_name, schema_encoding, schema_data, message_encoding, payloads):
    """One channel "/t" holding `payloads` (bytes written by a peer serializer)
    under the given schema, written by the mcap writer."""
    from mcap.writer import Writer
    out = io.BytesIO()
    writer = Writer(out)
    writer.start()
    schema_id = writer.register_schema(schema_name, schema_encoding, schema_data)
    channel_id = writer.register_channel("/t", message_encoding, schema_id)
    for i, payload in enumerate(payloads):
        writer.add_message(channel_id, log_time=i, data=payload, publish_time=i, sequence=i)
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


def plain(value):
    """A decoded value as plain Python: messages as dicts, arrays and byte
    strings as lists."""
    if dataclasses.is_dataclass(value):
        # rosbags lists a message's constants as fields too; they are upper case.
        names = [f.name for f in dataclasses.fields(value) if not f.name.isupper()]
    else:
        names = getattr(value, "__slots__", None)
    if names is not None and not isinstance(value, (bytes, str)):
        if list(names) == ["secs", "nsecs"]:  # a ROS 1 time or duration
            return {"sec": value.secs, "nsec": value.nsecs}
        return {name: plain(getattr(value, name)) for name in names if not name.startswith("__")}
    if hasattr(value, "tolist"):
        return plain(value.tolist())
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, bytes, bytearray)):
        return [plain(v) for v in value]
    return value


def read_all(data, **kwargs):
    """Every batch of a cursor over `data`, each fully validated, as one table;
    also the cursor and the requests it made."""
    import pyarrow as pa
    kwargs.setdefault("timestamp", LOG_TIME)
    source = Source(data)
    cursor = trelvik.open_mcap_file(source, len(data), **kwargs)
    batches = list(cursor)
    for batch in batches:
        batch.validate(full=True)
        assert batch.schema == cursor.schema
    return pa.Table.from_batches(batches, schema=cursor.schema), cursor, source


def values(table):
    """The value columns of each row."""
    return [{k: plain(v) for k, v in row.items() if k not in ("_row", "_index")} for row in table.to_pylist()]


def decode_both(schema_name, schema_encoding, schema_data, message_encoding, payloads):
    """The payloads as RosCdrCodec decodes them and as the rows of a cursor
    over a file of them (`channel_file`), both as plain values."""
    codec = trelvik.RosCdrCodec(schema_encoding, message_encoding, schema_data, schema_name)
    decoded = [plain(codec.decode(p)) for p in payloads]
    table, _, _ = read_all(channel_file(schema_name, schema_encoding, schema_data, message_encoding, payloads))
    return decoded, values(table)


def file_messages(data, topic, decoder_factories=()):
    """(log_time, publish_time, value) of each message on `topic`, in file
    order, read by the mcap reader and decoded by a peer decoder."""
    from mcap.reader import make_reader
    reader = make_reader(io.BytesIO(data), decoder_factories=list(decoder_factories))
    if decoder_factories:
        return [(m.log_time, m.publish_time, plain(v))
                for _, _, m, v in reader.iter_decoded_messages(topics=[topic], log_time_order=False)]
    return [(m.log_time, m.publish_time, m.data)
            for _, _, m in reader.iter_messages(topics=[topic], log_time_order=False)]


# ---- MCAP files built record by record, for files the writers refuse to write --------------------

MAGIC = b"\x89MCAP0\r\n"


def record(opcode, body):
    return bytes([opcode]) + struct.pack("<Q", len(body)) + body


def _str(text):
    raw = text.encode()
    return struct.pack("<I", len(raw)) + raw


def schema_record(sid, name, encoding, data):
    return record(0x03, struct.pack("<H", sid) + _str(name) + _str(encoding) + struct.pack("<I", len(data)) + data)


def channel_record(cid, sid, topic, encoding):
    return record(0x04, struct.pack("<HH", cid, sid) + _str(topic) + _str(encoding) + struct.pack("<I", 0))


def message_record(cid, sequence, log_time, data, publish_time=None):
    return record(0x05, struct.pack("<HIQQ", cid, sequence, log_time,
                                    log_time if publish_time is None else publish_time) + data)


def build_file(chunks, schemas, channels, *, chunk_patch=None, index_patch=None):
    """An indexed MCAP file: each chunk is a list of records (uncompressed),
    the summary repeats `schemas` and `channels` (lists of records) and indexes
    each chunk; message indexes are made from the Message records each chunk
    holds. `chunk_patch(i, fields)` and `index_patch(i, fields)` may change a
    Chunk record's or ChunkIndex record's fields before they are written."""
    out = bytearray(MAGIC) + record(0x01, _str("") + _str("trelvik-tests"))
    indexes = []
    for i, records in enumerate(chunks):
        body = b"".join(records)
        entries = {}
        times = []
        pos = 0
        for r in records:
            if r[0] == 0x05:
                cid, _, log_time = struct.unpack_from("<HIQ", r, 9)
                entries.setdefault(cid, []).append((log_time, pos))
                times.append(log_time)
            pos += len(r)
        fields = {"start": min(times, default=0), "end": max(times, default=0), "size": len(body),
                  "crc": zlib.crc32(body), "compression": "", "records": body}
        if chunk_patch:
            chunk_patch(i, fields)
        start = len(out)
        out += record(0x06, struct.pack("<QQQI", fields["start"], fields["end"], fields["size"], fields["crc"])
                      + _str(fields["compression"]) + struct.pack("<Q", len(fields["records"])) + fields["records"])
        chunk_length = len(out) - start
        offsets = {}
        for cid, items in sorted(entries.items()):
            offsets[cid] = len(out)
            packed = b"".join(struct.pack("<QQ", t, o) for t, o in items)
            out += record(0x07, struct.pack("<HI", cid, len(packed)) + packed)
        index = {"start": fields["start"], "end": fields["end"], "offset": start, "length": chunk_length,
                 "offsets": offsets, "index_length": len(out) - start - chunk_length,
                 "compression": fields["compression"], "compressed": len(fields["records"]),
                 "uncompressed": fields["size"]}
        if index_patch:
            index_patch(i, index)
        indexes.append(index)
    out += record(0x0F, struct.pack("<I", 0))
    summary_start = len(out)
    for r in list(schemas) + list(channels):
        out += r
    for x in indexes:
        packed = b"".join(struct.pack("<HQ", cid, off) for cid, off in sorted(x["offsets"].items()))
        out += record(0x08, struct.pack("<QQQQI", x["start"], x["end"], x["offset"], x["length"], len(packed))
                      + packed + struct.pack("<Q", x["index_length"]) + _str(x["compression"])
                      + struct.pack("<QQ", x["compressed"], x["uncompressed"]))
    out += record(0x02, struct.pack("<QQI", summary_start, 0, 0)) + MAGIC
    return bytes(out)
