"""Channels of real files read end to end: files written by the format's own
writers, every batch fully validated, every row compared with what a peer
reader decodes from the same file."""
import io
import itertools
import json
import pathlib

import pyarrow as pa
import pytest

msgpack = pytest.importorskip("msgpack")
np = pytest.importorskip("numpy")
pytest.importorskip("mcap")
pytest.importorskip("mcap_ros2")
from mcap.writer import Writer as McapWriter  # noqa: E402
from mcap_ros2.decoder import DecoderFactory as Ros2Decoders  # noqa: E402
from mcap_ros2.writer import Writer as Ros2Writer  # noqa: E402

import trelvik  # noqa: E402
from mcap_files import (COMPRESSION, LOG_TIME, READING, READING_TYPE, Source, channel_file,  # noqa: E402
                        decode_both, file_messages, plain, read_all, reading, ros2_file, summary_start, values)

ROW_META = {b"veskor.topic_data.row_number": b"true"}
TIME_META = {b"veskor.topic_data.timestamp": b"true"}


def chunk_ranges_of(data, topic):
    """(offset, length) of each Chunk record holding a message on `topic`, by the mcap reader."""
    from mcap.reader import make_reader
    summary = make_reader(io.BytesIO(data)).get_summary()
    ids = {cid for cid, ch in summary.channels.items() if ch.topic == topic}
    return [(ci.chunk_start_offset, ci.chunk_length)
            for ci in sorted(summary.chunk_indexes, key=lambda ci: ci.chunk_start_offset)
            if ids & set(ci.message_index_offsets)]


@pytest.mark.parametrize("compression", ["zstd", "lz4", ""])
@pytest.mark.parametrize("chunk_size", [200, 4096, 1 << 20])
@pytest.mark.parametrize("crcs", [True, False])
@pytest.mark.parametrize("topics", [("/reading",), ("/a", "/reading", "/c")])
def test_ros2_files_match_mcap_ros2(compression, chunk_size, crcs, topics):
    data = ros2_file(120, topics=topics, compression=compression, chunk_size=chunk_size, crcs=crcs)
    kwargs = {} if len(topics) == 1 else {"channel": trelvik.TopicName("/reading")}
    table, cursor, source = read_all(data, limits=trelvik.DecodeLimits(max_batch_rows=17), **kwargs)
    peer = file_messages(data, "/reading", [Ros2Decoders()])
    assert values(table) == [value for _, _, value in peer]
    assert table["_row"].to_pylist() == list(range(len(peer)))
    assert table["_index"].to_pylist() == [log for log, _, _ in peer]
    assert cursor.schema.field(0).metadata == ROW_META and cursor.schema.field(1).metadata == TIME_META
    assert not cursor.schema.field(0).nullable and cursor.schema.field(1).nullable
    assert cursor.schema.remove(0).remove(0) == cursor.channel_schema
    # Magic, Footer, the summary in order, then every Chunk record with the channel once, in file order.
    ranges = chunk_ranges_of(data, "/reading")
    assert cursor.chunk_ranges == ranges
    start = summary_start(data)
    n_summary = len(source.calls) - 2 - len(ranges)
    assert source.calls[:2] == [(0, 8), (len(data) - 37, 37)]
    summary = source.calls[2:2 + n_summary]
    assert summary[0][0] == start and all(a[0] + a[1] == b[0] for a, b in zip(summary, summary[1:]))
    assert source.calls[2 + n_summary:] == ranges


def test_batches_split_by_rows_and_bytes():
    data = ros2_file(100, chunk_size=300)
    rows_only, _, _ = read_all(data, limits=trelvik.DecodeLimits(max_batch_rows=7))
    assert [b.num_rows for b in rows_only.to_batches()] == [7] * 14 + [2]
    by_bytes, _, _ = read_all(data, limits=trelvik.DecodeLimits(max_batch_bytes=2000))
    sizes = [b.num_rows for b in by_bytes.to_batches()]
    assert len(sizes) > 3 and sum(sizes) == 100
    assert by_bytes.equals(rows_only)


def test_rosbags_rosbag2_mcap_storage(tmp_path):
    pytest.importorskip("rosbags")
    from rosbags.rosbag2 import Reader, StoragePlugin, Writer
    from rosbags.typesys import Stores, get_typestore
    store = get_typestore(Stores.ROS2_HUMBLE)
    T = store.types
    Imu, PointCloud2 = T["sensor_msgs/msg/Imu"], T["sensor_msgs/msg/PointCloud2"]
    Header, Time, Q, V = (T["std_msgs/msg/Header"], T["builtin_interfaces/msg/Time"],
                          T["geometry_msgs/msg/Quaternion"], T["geometry_msgs/msg/Vector3"])
    PointField = T["sensor_msgs/msg/PointField"]
    rng = np.random.default_rng(5)

    def imu(i):
        return Imu(header=Header(stamp=Time(sec=i, nanosec=7 * i), frame_id="imu"),
                   orientation=Q(x=0.0, y=0.1 * i, z=0.0, w=1.0), orientation_covariance=rng.random(9),
                   angular_velocity=V(x=1.0, y=-2.0, z=i), angular_velocity_covariance=np.zeros(9),
                   linear_acceleration=V(x=0.0, y=0.0, z=9.81), linear_acceleration_covariance=rng.random(9))

    def cloud(i):
        return PointCloud2(header=Header(stamp=Time(sec=i, nanosec=0), frame_id="lidar"), height=1, width=i,
                           fields=[PointField(name="x", offset=0, datatype=7, count=1)], is_bigendian=False,
                           point_step=4, row_step=4 * i, data=rng.integers(0, 255, 4 * i, dtype=np.uint8),
                           is_dense=True)

    path = tmp_path / "bag"
    with Writer(path, version=9, storage_plugin=StoragePlugin.MCAP) as writer:
        a = writer.add_connection("/imu", Imu.__msgtype__, typestore=store)
        b = writer.add_connection("/cloud", PointCloud2.__msgtype__, typestore=store)
        for i in range(300):
            writer.write(a, 10_000 + i, store.serialize_cdr(imu(i), Imu.__msgtype__))
            if i % 3 == 0:
                writer.write(b, 10_000 + i, store.serialize_cdr(cloud(i), PointCloud2.__msgtype__))
    data = next(path.glob("*.mcap")).read_bytes()
    with Reader(path) as reader:
        peer = {"/imu": [], "/cloud": []}
        for conn, stamp, raw in reader.messages():
            peer[conn.topic].append((stamp, plain(store.deserialize_cdr(raw, conn.msgtype))))
    for topic in peer:
        table, _, _ = read_all(data, channel=trelvik.TopicName(topic))
        assert values(table) == [value for _, value in peer[topic]]
        assert table["_index"].to_pylist() == [stamp for stamp, _ in peer[topic]]


ROS1_READING = """Header header
float64[3] position
float32[] ranges
string label
uint8[] blob
time t
duration d
bool ok
================================================================================
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
"""


def test_ros1_channel_matches_mcap_ros1():
    pytest.importorskip("mcap_ros1")
    from mcap_ros1._vendor.genpy import Duration, Time
    from mcap_ros1._vendor.genpy.dynamic import generate_dynamic
    from mcap_ros1.decoder import DecoderFactory
    from mcap_ros1.writer import Writer
    classes = generate_dynamic("demo/Reading", ROS1_READING)
    Reading, Header = classes["demo/Reading"], classes["std_msgs/Header"]
    out = io.BytesIO()
    writer = Writer(out, chunk_size=500)
    for i in range(60):
        writer.write_message("/r1", Reading(
            header=Header(seq=i, stamp=Time(i, 5), frame_id="f" * (i % 3)), position=[1.0, 2.0, i],
            ranges=[0.5] * (i % 4), label="é" * (i % 2), blob=bytes(range(i % 7)), t=Time(3, 4 * i),
            d=Duration(-i, 5), ok=bool(i % 2)), log_time=100 * i, publish_time=100 * i + 1)
    writer.finish()
    data = out.getvalue()
    peer = file_messages(data, "/r1", [DecoderFactory()])
    table, _, _ = read_all(data, timestamp=trelvik.TimestampSource("message_publish_time"))
    assert values(table) == [value for _, _, value in peer]
    assert table["_index"].to_pylist() == [publish for _, publish, _ in peer]


JSON_SCHEMA = {"type": "object", "properties": {
    "name": {"type": "string"}, "count": {"type": "integer"}, "ratio": {"type": "number"},
    "ok": {"type": "boolean"}, "tags": {"type": "array", "items": {"type": "string"}},
    "pose": {"type": "object", "properties": {"x": {"type": "number"}, "y": {"type": "number"}}}}}


def document(i):
    return {"name": f"n{i}", "count": i - 50, "ratio": i / 8, "ok": i % 2 == 0, "tags": ["t"] * (i % 3),
            "pose": {"x": 0.5 * i, "y": -1.0}}


JSON_ENCODINGS = [
    ("json", lambda d: json.dumps(d).encode(), json.loads),
    ("msgpack", msgpack.packb, msgpack.unpackb),
]


def document_file(schema, documents, encoding, dump):
    """A JSON Schema channel "/doc" of `documents`, message i at log time i."""
    out = io.BytesIO()
    writer = McapWriter(out, chunk_size=400, compression=COMPRESSION["zstd"])
    writer.start()
    schema_id = writer.register_schema("doc", "jsonschema", json.dumps(schema).encode())
    channel = writer.register_channel("/doc", encoding, schema_id)
    for i, doc in enumerate(documents):
        writer.add_message(channel, log_time=i, publish_time=i, data=dump(doc))
    writer.finish()
    return out.getvalue()


@pytest.mark.parametrize("encoding, dump, load", JSON_ENCODINGS)
def test_json_and_msgpack_channels(encoding, dump, load):
    data = document_file(JSON_SCHEMA, [document(i) for i in range(80)], encoding, dump)
    table, _, _ = read_all(data)
    expected = [load(payload) for _, _, payload in file_messages(data, "/doc")]
    assert values(table) == expected


INTEGERS = {"type": "object", "properties": {
    "n": {"type": "integer"}, "l": {"type": "array", "items": {"type": "integer"}}}}


@pytest.mark.parametrize("encoding, dump, load", JSON_ENCODINGS)
def test_integers_outside_the_int64_column_are_null(encoding, dump, load):
    edges = [2**64 - 1, 2**63, 2**63 - 1, 0, -1, -2**63]
    data = document_file(INTEGERS, [{"n": v, "l": [7, v]} for v in edges], encoding, dump)
    table, cursor, _ = read_all(data)
    assert cursor.schema.field("n").type == pa.int64()
    kept = [v if -2**63 <= v < 2**63 else None for v in edges]
    assert table["n"].to_pylist() == kept
    assert table["l"].to_pylist() == [[7, v] for v in kept]


# Payloads the peers read otherwise than the schema foresees: MessagePack
# keys given twice (also as the integer 1 and the text "1"), and flat arrays
# of numbers where the schema wants arrays of arrays.
ODD_SCHEMA = json.dumps({"type": "object", "properties": {
    "i": {"type": "integer"}, "1": {"type": "integer"},
    "o": {"type": "object", "properties": {"x": {"type": "integer"}}},
    "m": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
    "f": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}}}}).encode()


@pytest.mark.parametrize("encoding, payload, row", [
    ("msgpack", b"\x82\xa1i\x01\xa1i\x02", {"i": 2}),
    ("msgpack", b"\x81\xa1o\x82\xa1x\x01\xa1x\x02", {"o": {"x": 2}}),
    ("msgpack", b"\x82\x01\x05\xa11\x06", {"1": 6}),
    ("msgpack", b"\x83\xa1o\x81\xa1x\x01\xa1i\x07\xa1o\x80", {"i": 7, "o": {"x": None}}),
    # Each number is an element its column cannot hold: a null element.
    ("msgpack", msgpack.packb({"m": [1, 2, 3], "f": [1.5, 2.5]}), {"m": [None] * 3, "f": [None] * 2}),
    ("json", b'{"m": [1, 2, 3], "f": [1.5, 2.5]}', {"m": [None] * 3, "f": [None] * 2}),
    ("json", b'{"m": [[1, 2], 3, [], 4], "f": [0.5]}', {"m": [[1, 2], None, [], None], "f": [None]}),
])
def test_payloads_read_as_peers_read_them(encoding, payload, row):
    decoded, rows = decode_both("odd", "jsonschema", ODD_SCHEMA, encoding, [payload])
    peer = json.loads(payload) if encoding == "json" else msgpack.unpackb(payload, strict_map_key=False)
    assert decoded == [{str(k): v for k, v in peer.items()}]
    assert rows == [{"i": None, "1": None, "o": None, "m": None, "f": None, **row}]


def test_json_value_followed_by_more_than_nul_bytes_is_refused():
    schema = json.dumps({"type": "object", "properties": {"i": {"type": "integer"}}}).encode()
    # NUL bytes alone after the value are a C writer's terminator.
    terminated = [b'{"i": 1}\x00', b'{"i": 2} \n\x00\x00']
    assert decode_both("T", "jsonschema", schema, "json", terminated) == ([{"i": 1}, {"i": 2}],) * 2
    codec = trelvik.RosCdrCodec("jsonschema", "json", schema, "T")
    for payload, place in [(b'{"i": 1} garbage', "line 1, column 10"), (b'{"i": 1}\x00garbage{{{', "line 1, column 9"),
                           (b'{"i": 1}\x00\x00 ', "line 1, column 9"), (b'{"i": 1}\n\x00{}', "line 2, column 1")]:
        with pytest.raises(json.JSONDecodeError):
            json.loads(payload)
        refusal = (f"invalid JSON message: parse error at {place}: syntax error while parsing value - "
                   "invalid literal; last read: ")
        with pytest.raises(trelvik.CodecError) as decoded:
            codec.decode(payload)
        assert decoded.value.code == "corrupt_input" and refusal in str(decoded.value)
        # The cursor stops at the row, after the rows before it.
        source = Source(channel_file("T", "jsonschema", schema, "json", terminated + [payload]))
        cursor = trelvik.open_mcap_file(source, len(source.data), timestamp=LOG_TIME,
                                        limits=trelvik.DecodeLimits(max_batch_rows=1))
        assert [b.to_pylist() for b in itertools.islice(cursor, 2)] == [
            [{"_row": 0, "_index": 0, "i": 1}], [{"_row": 1, "_index": 1, "i": 2}]]
        with pytest.raises(trelvik.CodecError) as read:
            next(cursor)
        assert read.value.code == "corrupt_input" and refusal in str(read.value)


def ros1_durations_file():
    pytest.importorskip("mcap_ros1")
    from mcap_ros1._vendor.genpy import Duration, Time
    from mcap_ros1._vendor.genpy.dynamic import generate_dynamic
    from mcap_ros1.writer import Writer
    Stamps = generate_dynamic("demo/Stamps", "duration d\ntime t\n")["demo/Stamps"]
    out = io.BytesIO()
    writer = Writer(out)
    for d, t in [(Duration(-2, 500_000_000), Time(4_294_967_294, 500_000_000)), (Duration(3, 5), Time(0, 1))]:
        writer.write_message("/stamps", Stamps(d=d, t=t), log_time=1, publish_time=1)
    writer.finish()
    return out.getvalue()


def ros2_durations_file():
    out = io.BytesIO()
    writer = Ros2Writer(out)
    schema = writer.register_msgdef("demo/msg/Stamps", "builtin_interfaces/Duration d\n" + "=" * 80 +
                                    "\nMSG: builtin_interfaces/Duration\nint32 sec\nuint32 nanosec\n")
    for sec, nanosec in [(-2, 500_000_000), (3, 5)]:
        writer.write_message("/stamps", schema, {"d": {"sec": sec, "nanosec": nanosec}}, log_time=1, publish_time=1)
    writer.finish()
    return out.getvalue()


DURATION_COLUMNS = {
    ros1_durations_file: [{"sec": -2, "nsec": 500_000_000}, {"sec": 3, "nsec": 5}],
    ros2_durations_file: [{"sec": -2, "nanosec": 500_000_000}, {"sec": 3, "nanosec": 5}],
}


@pytest.mark.parametrize("make, path, unit, want", [
    (ros1_durations_file, ["d"], None, [-1_500_000_000, 3_000_000_005]),
    (ros1_durations_file, ["d", "sec"], "s", [-2_000_000_000, 3_000_000_000]),
    (ros1_durations_file, ["t"], None, [4_294_967_294_500_000_000, 1]),
    (ros2_durations_file, ["d"], None, [-1_500_000_000, 3_000_000_005]),
])
def test_duration_timestamps_keep_their_sign(make, path, unit, want):
    table, _, _ = read_all(make(), timestamp=trelvik.TimestampSource("schema_field", path, unit))
    assert table["_index"].to_pylist() == want
    assert table["d"].to_pylist() == DURATION_COLUMNS[make]


# ---- schemas as deep as pyarrow imports ----------------------------------------------------------

def deep_file(levels, link, leaf):
    """A root message and levels - 1 nested ones, each holding the next
    through `link` ("", "[]" or "[1]"), the deepest holding `leaf`; the root
    also holds the shallow field "s"."""
    names = [f"deep_msgs/Level{i}" for i in range(levels)]
    bodies = [f"{names[i + 1]}{link} n" for i in range(levels - 1)] + [leaf]
    bodies[0] += "\nint32 s"
    text = bodies[0] + "\n" + "".join(f"{'=' * 80}\nMSG: {n}\n{b}\n" for n, b in zip(names[1:], bodies[1:]))
    value = {"v": [7] if "[" in leaf else 7}
    for _ in range(levels - 1):
        value = {"n": [value] if link else value}
    value["s"] = 5
    out = io.BytesIO()
    writer = Ros2Writer(out)
    writer.write_message("/deep", writer.register_msgdef(names[0], text), value, log_time=1, publish_time=1)
    writer.finish()
    return out.getvalue(), value


# pyarrow imports a schema 64 ArrowSchema levels deep, the batch's struct
# being the first: a column may span 63 levels. Projecting "s" alone keeps the
# columns shallow: the cursor reads, and only the channel schema is refused.
@pytest.mark.parametrize("levels, link, leaf, depth, project", [
    (63, "", "int32 v", 63, False), (64, "", "int32 v", 64, False),
    (32, "[]", "int32 v", 63, False), (32, "[]", "int32[] v", 64, False),
    (32, "[1]", "int32 v", 63, False), (32, "[1]", "int32[1] v", 64, False),
    (63, "", "int32 v", 63, True), (64, "", "int32 v", 64, True), (32, "[1]", "int32[1] v", 64, True),
])
def test_column_depth_at_the_pyarrow_limit(levels, link, leaf, depth, project):
    data, value = deep_file(levels, link, leaf)
    refusal = f'the column "n" nests {depth} Arrow levels deep, past the limit of 63 that pyarrow imports'
    source = Source(data)
    if depth > 63 and not project:
        with pytest.raises(trelvik.CodecError) as info:
            trelvik.open_mcap_file(source, len(data), timestamp=LOG_TIME)
        assert info.value.code == "unsupported_materialization"
        assert refusal in str(info.value)
        assert not set(source.calls) & set(chunk_ranges_of(data, "/deep"))
        return
    projection = trelvik.Projection(include=[["s"]]) if project else None
    cursor = trelvik.open_mcap_file(source, len(data), timestamp=LOG_TIME, projection=projection)

    def check_channel_schema():
        if depth <= 63:
            assert cursor.channel_schema.names == ["n", "s"]
            return
        with pytest.raises(trelvik.CodecError) as info:
            cursor.channel_schema
        assert info.value.code == "unsupported_materialization" and info.value.field_path == ["n"]
        assert refusal in str(info.value)

    check_channel_schema()
    # A refused channel schema leaves the cursor reading, through the reader too.
    table = cursor.to_record_batch_reader().read_all()
    check_channel_schema()
    table.validate(full=True)
    assert table.schema == cursor.schema
    assert values(table) == [{"s": 5} if project else value]


# ---- projections, ranges, windows, offsets, timestamp sources ------------------------------------

DATA = ros2_file(90, topics=("/a", "/reading"), chunk_size=400)
PEER = file_messages(DATA, "/reading", [Ros2Decoders()])
READING_CHANNEL = trelvik.TopicName("/reading")


def read(**kwargs):
    return read_all(DATA, channel=READING_CHANNEL, limits=trelvik.DecodeLimits(max_batch_rows=10), **kwargs)


def test_projection_selects_and_orders_columns():
    table, cursor, _ = read(projection=trelvik.Projection(include=[["label"], ["header", "stamp", "sec"]],
                                                          exclude=[["header", "frame_id"]]))
    assert cursor.schema.names == ["_row", "_index", "label", "header"]  # in include order
    assert cursor.channel_schema.names == ["header", "position", "ranges", "label", "flag"]
    assert values(table) == [{"label": v["label"], "header": {"stamp": {"sec": v["header"]["stamp"]["sec"]}}}
                             for _, _, v in PEER]


def test_column_names_made_unique():
    table, cursor, _ = read(projection=trelvik.Projection(include=[["label"]]), timestamp_column_base="label",
                            row_number_column_base="label")
    assert cursor.schema.names == ["label__", "label_", "label"]


@pytest.mark.parametrize("rows", [(0, 45), (3, 4), (44, 45), (10, 10), (0, 0), (40, 45)])
def test_row_number_ranges(rows):
    table, cursor, source = read(row_number_range=rows)
    start, end = rows
    assert table["_row"].to_pylist() == list(range(start, end))
    assert values(table) == [v for _, _, v in PEER[start:end]]
    # Only chunks holding rows of the range are read (C4).
    assert set(source.calls) >= set(cursor.chunk_ranges)
    assert len(cursor.chunk_ranges) <= len(chunk_ranges_of(DATA, "/reading"))
    if start == end:
        assert cursor.chunk_ranges == []


def test_row_number_range_past_the_channel_fails_at_open():
    with pytest.raises(trelvik.CodecError) as info:
        read(row_number_range=(0, 46))
    assert info.value.code == "invalid_input"


@pytest.mark.parametrize("window, offset", [
    ((None, None), 0), ((10_000, 30_000), 0), ((None, 4_000), 0), ((85_000, None), 0), ((500, 500), 0),
    ((12_500, 12_500), 0), ((-5_000, 5_000), -20_000), ((2**63 - 1, None), 2**63 - 100_000),
])
def test_time_windows_on_log_time(window, offset):
    table, cursor, _ = read(time_window=window, timestamp_offset_ns=offset)
    lo, hi = window
    keep = [(row, log + offset, v) for row, (log, _, v) in enumerate(PEER)
            if (lo is None or log + offset >= lo) and (hi is None or log + offset <= hi)]
    assert table["_row"].to_pylist() == [row for row, _, _ in keep]
    assert table["_index"].to_pylist() == [t for _, t, _ in keep]
    assert values(table) == [v for _, _, v in keep]
    if not keep:
        assert cursor.chunk_ranges == []  # every chunk lies outside the window (C7)


@pytest.mark.parametrize("source, expected", [
    (trelvik.TimestampSource("message_log_time"), lambda log, pub, v: log),
    (trelvik.TimestampSource("message_publish_time"), lambda log, pub, v: pub),
    (trelvik.TimestampSource("schema_field", ["header", "stamp"]),
     lambda log, pub, v: v["header"]["stamp"]["sec"] * 10**9 + v["header"]["stamp"]["nanosec"]),
    (trelvik.TimestampSource("schema_field", ["flag"], "ms"), lambda log, pub, v: v["flag"] * 10**6),
    (trelvik.TimestampSource("schema_field", ["header", "nothing"]), lambda log, pub, v: None),
])
def test_timestamp_sources(source, expected):
    table, _, _ = read(timestamp=source, timestamp_offset_ns=-3)
    want = [expected(log, pub, v) for log, pub, v in PEER]
    assert table["_index"].to_pylist() == [None if t is None else t - 3 for t in want]


def test_time_window_with_a_field_timestamp_reads_every_chunk():
    source = trelvik.TimestampSource("schema_field", ["flag"], "s")
    table, cursor, _ = read(timestamp=source, time_window=(5 * 10**9, 9 * 10**9))
    assert len(cursor.chunk_ranges) == len(chunk_ranges_of(DATA, "/reading"))
    assert [v["flag"] for v in values(table)] == [v["flag"] for _, _, v in PEER if 5 <= v["flag"] <= 9]


def test_limits_none_is_the_native_preset():
    a, ca, sa = read_all(DATA, channel=READING_CHANNEL)
    b, cb, sb = read_all(DATA, channel=READING_CHANNEL, limits=trelvik.DecodeLimits.native())
    assert a.equals(b) and ca.schema == cb.schema and sa.calls == sb.calls
