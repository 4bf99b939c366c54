#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz harness into fuzz/corpus/<harness>/
from the repository's test fixtures, plus a few hand-made JSON, MessagePack
and Protocol Buffers samples and small MCAP files whose messages decode. The
input layouts are those described at the top of each harness. Run from
anywhere; rewrites the seed-* files only."""
import io
import json
import pathlib
import struct

import msgpack
from google.protobuf import descriptor_pb2, timestamp_pb2, struct_pb2
from mcap.writer import CompressionType, Writer

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
TESTS = ROOT / "tests" / "cpp"
SEP = "=" * 80


def put(harness, name, data):
    d = CORPUS / harness
    d.mkdir(parents=True, exist_ok=True)
    (d / f"seed-{name}").write_bytes(bytes(data))


def records(stream):
    """(offset, opcode, body) of the records of a stream after the magic."""
    at = 0
    while at + 9 <= len(stream):
        op = stream[at]
        (length,) = struct.unpack_from("<Q", stream, at + 1)
        body = stream[at + 9:at + 9 + length]
        yield at, op, body
        at += 9 + length
        if op == 0x02:
            break


# The cursor fixtures that seed the scan harnesses, each with the selections
# (mode, channel id, topic, schema name) that reach what the file is made to
# show: the mode's low two bits pick the only channel, a channel id, a topic,
# or (summary scan only) a topic on a schema name; its 4 the tight limits.
# The files' /chatter payloads lack an encapsulation header, but those on
# /pose are JSON that decodes.
SCAN_FIXTURES = {
    "plain_none": [(0, 1, "", ""), (3, 1, "/chatter", "std_msgs/msg/String")],
    "plain_lz4": [(2, 1, "/pose", "")],
    "plain_zstd": [(1, 2, "", ""), (1 | 4, 1, "", "")],
    "wide_window": [(1, 1, "", "")],
    "same_topic": [(2, 1, "/dup", ""), (3, 1, "/dup", "nope/Nope"), (1, 9, "", "")],
    "missing_schema": [(2, 1, "/a", ""), (2, 1, "/b", ""), (2, 1, "/c", "")],
    "message_in_summary": [(1, 1, "", "")],
    "nostats_zstd": [(1, 1, "", "")],
    "stats_channel_lies": [(1, 1, "", "")],
    "stats_total_lies": [(1, 1, "", "")],
    "summary_crc_mismatch": [(1, 1, "", "")],
    "chunk_overlap": [(1, 1, "", "")],
    "message_index_outside": [(1, 1, "", "")],
}
# Those the cursor also gets: refusals of its set-up and chunk checks, and a
# channel whose rows decode among others whose rows it skips.
CURSOR_FIXTURES = {("plain_lz4", 2), ("plain_zstd", 1), ("same_topic", 2), ("missing_schema", 2),
                   ("stats_channel_lies", 1), ("chunk_overlap", 1), ("message_index_outside", 1),
                   ("unknown_compression", 1)}


def mcap_seeds():
    files = sorted((TESTS / "mcap" / "data").glob("*.mcap")) + sorted((TESTS / "cursor" / "fixtures").glob("*.mcap"))
    chunk_seen = set()
    record_seen = set()
    for f in files:
        data = f.read_bytes()
        stream = data[8:]
        if f.parent.name == "data" or f.stem in ("plain_zstd", "plain_lz4", "wide_window"):
            # The framer: seed, mode, stream; kept short.
            for mode in (0, 1, 2 | 8 * 3, 3 | 4 | 8 * 4):
                put("framer", f"{f.stem}-{mode}", struct.pack("<IB", 0x9E3779B9 + mode, mode) + stream[:3000])
        for at, op, body in records(stream):
            key = (op, len(body) // 64)
            if key not in record_seen and len(body) < 4096:
                record_seen.add(key)
                put("records", f"{f.stem}-{op:02x}-{at}", bytes([op]) + body)
            if op == 0x06:
                start, end, usize, crc, clen = struct.unpack_from("<QQQII", body, 0)
                comp = body[32:32 + clen].decode()
                (csize,) = struct.unpack_from("<Q", body, 32 + clen)
                recs = body[40 + clen:40 + clen + csize]
                if (comp, f.stem) in chunk_seen or len(recs) > 8000:
                    continue
                chunk_seen.add((comp, f.stem))
                index = {"": 0, "zstd": 1, "lz4": 2}.get(comp, 5)
                for extra in ((0x80,) if comp == "" else (0x80, 0x40 | 0x20)):
                    put("chunk", f"{f.stem}-{comp or 'none'}-{extra:02x}",
                        struct.pack("<BIII", index | extra, usize, crc, 12345) + recs)
        if f.parent.name != "fixtures":
            continue
        for i, (mode, channel, topic, schema) in enumerate(SCAN_FIXTURES.get(f.stem, ())):
            head = struct.pack("<BIH", mode, 0x1234567 * (mode + 1), channel) + f"{topic}\n{schema}\n".encode()
            put("summary_scan", f"{f.stem}-{i}", head + data)
        for stem, mode in CURSOR_FIXTURES:
            if stem == f.stem:
                channel, topic = (2, b"/pose") if stem.startswith("plain") else (1, b"/dup" if "same" in stem else b"/a")
                put("cursor", f"{f.stem}-{mode}", cursor_head(mode, 0x7654321 * (mode + 1), topic=topic, channel=channel) + data)


def cursor_head(mode, seed, limits=(0, 0, 0), topic=b"/chatter", channel=1, kind=0, unit=0, offset=0,
                window=(None, None), path=b"", include=None, exclude=b""):
    """The cursor harness's input before the file: mode, seed, channel id,
    the three limit bytes, the timestamp byte (kind, unit, whether an
    include list and each window bound are given), the offset and window
    bounds, then the lines of the topic, the timestamp path, the include and
    the exclude paths. A window is used only under the mode's 8."""
    start, end = window
    stamp = kind | unit << 2 | (include is not None) << 5 | (start is not None) << 6 | (end is not None) << 7
    head = struct.pack("<BIH3BBqqq", mode, seed & 0xFFFFFFFF, channel, *limits, stamp, offset, start or 0, end or 0)
    return head + b"\n".join((topic, path, include or b"", exclude)) + b"\n"


def mcap_file(schema_name, schema_encoding, schema, message_encoding, payloads, compression, chunk_size=700,
              last_time=None):
    """A one-channel file on /chatter (channel id 1) with the payloads as its
    messages, in chunks of about chunk_size bytes; the last message logged
    and published at last_time when given."""
    buf = io.BytesIO()
    w = Writer(buf, chunk_size=chunk_size, compression=compression)
    w.start(profile="", library="fuzz-seeds")
    sid = w.register_schema(name=schema_name, encoding=schema_encoding, data=schema)
    cid = w.register_channel(topic="/chatter", message_encoding=message_encoding, schema_id=sid)
    assert cid == 1
    for i, payload in enumerate(payloads):
        t = last_time if last_time is not None and i == len(payloads) - 1 else 1000 + 10 * i
        w.add_message(channel_id=cid, log_time=t, publish_time=t, data=payload, sequence=i)
    w.finish()
    return buf.getvalue()


# Cursor runs: name, mode, seed, limit bytes, and the rest of the head. The
# mode's low two bits pick the selector, then 4 a row range (from the seed),
# 8 a time window, 64 the limit bytes, 128 a cancel part way.
CURSOR_RUNS = [
    ("all", 1, 0x2545F491, (0, 0, 0)),
    ("by-topic", 2, 0x5A17C0DE, (0, 0, 0)),
    # Rows 2..10, and a window from log time 1015 on.
    ("range", 4, 0x00000042, (0, 0, 0)),
    ("window", 8, 0x03F70000, (0, 0, 0), {"window": (1015, None)}),
    # Batches of 256 and 1024 bytes, so that a row that does not fit is
    # parked for the next batch.
    ("park-256", 1 | 64, 0x31415926, (0x40, 255, 0xF0)),
    ("park-1k", 1 | 64, 0x27182818, (0x60, 255, 0xF0)),
    # Each row larger than a batch, so that each is published alone.
    ("alone", 1 | 64, 0x16180339, (0x00, 255, 0xF0)),
    ("two-rows", 2 | 64, 0x14142135, (0xF0, 1, 0xF0)),
    ("row-limit", 1 | 64, 0x17320508, (0x00, 255, 0x30)),
    ("cancel", 1 | 64 | 128, 0x22360679, (0x60, 255, 0xF0)),
]


# A small JSON Schema for the cursor's files, whose inputs stay small.
SMALL_SCHEMA = {"type": "object", "properties": {
    "seq": {"type": "integer"}, "name": {"type": "string"}, "vals": {"type": "array", "items": {"type": "number"}},
    "at": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}}}}
SMALL_ROWS = [{"seq": 1, "name": "caf\u00e9", "vals": [1.5, -2.0], "at": {"sec": 1, "nsec": 2}}, {"seq": 2, "vals": []},
              {"seq": 3, "name": "x" * 40, "at": {"sec": 3}}]


def cursor_seeds():
    """One-channel files of small types (CDR of both byte orders, ROS 1,
    JSON, MessagePack) whose rows decode, for the cursor and summary scan."""
    wire = TESTS / "wire" / "fixtures"
    files = {}
    for stem, compression in (("times.cdr_le", CompressionType.LZ4), ("times.cdr_be", CompressionType.NONE),
                              ("times.ros1", CompressionType.ZSTD)):
        fx = json.loads((wire / f"{stem}.json").read_text())
        payload = bytes.fromhex(fx["payload"])
        enc = ("ros1msg", "ros1") if fx["encoding"] == "ros1" else ("ros2msg", "cdr")
        payloads = [payload] * 5
        if stem == "times.cdr_le":
            # A last row cut short fails after the batch has taken rows.
            payloads.append(payload[:len(payload) // 2])
        files[stem] = mcap_file(fx["type"], enc[0], fx["msgdef"].encode(), enc[1], payloads, compression, 250)
    string = [b"\x00\x01\x00\x00" + struct.pack("<I", len(t) + 1) + t + b"\0" for t in (b"hello", b"", b"caf\xc3\xa9" * 9)]
    files["string"] = mcap_file("std_msgs/msg/String", "ros2msg", b"string data\n", "cdr", string * 3,
                                CompressionType.LZ4, chunk_size=120)
    schema = json.dumps(SMALL_SCHEMA).encode()
    files["json"] = mcap_file("Small", "jsonschema", schema, "json", [json.dumps(r).encode() for r in SMALL_ROWS],
                              CompressionType.NONE, chunk_size=200)
    files["msgpack"] = mcap_file("Small", "jsonschema", schema, "msgpack", [msgpack.packb(r) for r in SMALL_ROWS],
                                 CompressionType.ZSTD, chunk_size=200)
    # Every file under the first run and two others, each run for two files.
    for i, (stem, data) in enumerate(files.items()):
        for j in (0, 1 + i % (len(CURSOR_RUNS) - 1), 1 + (i + 4) % (len(CURSOR_RUNS) - 1)):
            run, mode, seed, limits, *rest = CURSOR_RUNS[j]
            put("cursor", f"{stem}-{run}", cursor_head(mode, seed, limits, **(rest[0] if rest else {})) + data)
    # The summary scan of a one-channel file ends in a channel selection that
    # succeeds: the only channel, channel 1, the topic with its schema name;
    # or one that names a channel the file lacks.
    for (stem, data), (mode, channel, schema) in zip(sorted(files.items()), [(0, 1, b""), (1, 1, b""), (1, 7, b""),
                                                                             (3, 1, None), (4 | 1, 1, b"")] * 2):
        if schema is None:
            schema = json.loads((wire / f"{stem}.json").read_text())["type"].encode() if "." in stem else b"Small"
        head = struct.pack("<BIH", mode, 0x0BADCAFE + mode, channel) + b"/chatter\n" + schema + b"\n"
        put("summary_scan", f"{stem}-{mode}-{channel}", head + data)


# The timestamp kinds and units of the cursor harness's timestamp byte.
LOG, PUBLISH, FIELD = 0, 1, 2
S, MS, US, NS = 1, 2, 3, 4
I64_MAX = 2**63 - 1


def cursor_reach_seeds():
    """Cursor files that reach the row timestamp (time structs, signed ROS 1
    durations, units, offsets and their overflow), projections, IDL schemas,
    ROS 2 built-in times without their sections, a ROS 1 nest too deep for
    pyarrow, and a row refused for the nulls a missing wide struct stands for."""
    wire = TESTS / "wire" / "fixtures"
    cdr = TESTS / "idl" / "fixtures" / "cdr"
    runs = []  # (name, file, head keywords)

    # ROS 1 times: both halves of a duration are signed, a time's unsigned.
    ros1 = json.loads((wire / "times.ros1.json").read_text())

    def ros1_times(t, d):
        return struct.pack("<IIiiI", *t, *d, 0) + struct.pack("<iiii", -1, 0, 5, 6)

    ros1_file = mcap_file(ros1["type"], "ros1msg", ros1["msgdef"].encode(), "ros1",
                          [ros1_times((1700000001, 999999999), (-2, 500000000)), ros1_times((3000000000, 1), (0, -5)),
                           ros1_times((0, 0), (-2147483648, -1)), ros1_times((4294967295, 4294967295), (2147483647, 7))],
                          CompressionType.NONE, 200)
    runs += [
        ("ros1-duration-window", ros1_file, dict(mode=1 | 8, kind=FIELD, path=b"d", window=(-3 * 10**9, 3 * 10**9))),
        ("ros1-duration-sec", ros1_file, dict(mode=1, kind=FIELD, path=b"d.sec", unit=S, include=b"t")),
        ("ros1-duration-nsec", ros1_file, dict(mode=1, kind=FIELD, path=b"d.nsec", unit=US, offset=-10**12)),
        ("ros1-time", ros1_file, dict(mode=1 | 8, kind=FIELD, path=b"t", window=(0, None))),
        ("ros1-time-sec-overflow", ros1_file, dict(mode=1, kind=FIELD, path=b"t.sec", unit=S, offset=I64_MAX - 4 * 10**18)),
        ("ros1-duration-list", ros1_file, dict(mode=1, kind=FIELD, path=b"ds")),
    ]

    # ROS 2 built-in times named without their sections.
    cdr_le = json.loads((wire / "times.cdr_le.json").read_text())
    bare = cdr_le["msgdef"].split("=" * 80)[0].encode()

    def ros2_times(t, d):
        return b"\x00\x01\x00\x00" + struct.pack("<iIiII", *t, *d, 0) + struct.pack("<iIiI", -1, 0, 5, 6)

    ros2_file = mcap_file(cdr_le["type"], "ros2msg", bare, "cdr",
                          [ros2_times((1700000001, 999999999), (-2, 500000000)), ros2_times((-5, 3), (0, 1)),
                           ros2_times((2147483647, 4294967295), (-2147483648, 4294967295))], CompressionType.LZ4, 200)
    runs += [
        ("ros2-bare-duration", ros2_file, dict(mode=2 | 8, kind=FIELD, path=b"d", window=(-3 * 10**9, None),
                                               include=b"d,ts")),
        ("ros2-bare-time-sec", ros2_file, dict(mode=1, kind=FIELD, path=b"t.sec", unit=S, exclude=b"ds")),
        ("ros2-bare-nanosec", ros2_file, dict(mode=1 | 8, kind=FIELD, path=b"d.nanosec", unit=MS,
                                              window=(None, 10**15))),
        ("ros2-bare-publish", ros2_file, dict(mode=1 | 8, kind=PUBLISH, offset=-500, window=(505, 520))),
        ("ros2-bare-log-overflow", ros2_file, dict(mode=1, offset=I64_MAX)),
    ]

    # IDL schemas: a short ros2idl with its dependencies in sections, as
    # rosbag2 stores them (the fixtures' long comments would make every
    # input the fuzzer keeps long), and an omgidl type set.
    stamped = f"""#include "std_msgs/msg/Header.idl"
module p {{ module msg {{
  struct Stamped {{ std_msgs::msg::Header header; double v[3]; sequence<float, 4> w; }};
}}; }};
{SEP}
IDL: std_msgs/msg/Header
module std_msgs {{ module msg {{
  struct Header {{ builtin_interfaces::msg::Time stamp; string frame_id; }};
}}; }};
{SEP}
IDL: builtin_interfaces/msg/Time
module builtin_interfaces {{ module msg {{
  struct Time {{ int32 sec; uint32 nanosec; }};
}}; }};
""".encode()

    def stamped_cdr(sec, nanosec, w):
        return (b"\x00\x01\x00\x00" + struct.pack("<iII", sec, nanosec, 5) + b"base\0" + bytes(7) +
                struct.pack("<3dI", 1.5, -2.0, 0.25, len(w)) + struct.pack(f"<{len(w)}f", *w))

    stamped_file = mcap_file("p/msg/Stamped", "ros2idl", stamped, "cdr",
                             [stamped_cdr(1700000000, 123456789, [1.0]), stamped_cdr(-1, 999999999, []),
                              stamped_cdr(2147483647, 0, [0.5, 1.5, 2.5, 3.5])], CompressionType.LZ4, 300)
    status = (TESTS / "idl" / "fixtures" / "dds" / "Status.idl").read_bytes()
    status_file = mcap_file("dds_demo::Status", "omgidl", status, "cdr",
                            [bytes.fromhex((cdr / f"dds_{n}.hex").read_text().strip())
                             for n in ("full", "sparse", "default_branch")], CompressionType.ZSTD, 200)
    track_file = mcap_file("dds_demo::Track", "omgidl", status, "cdr",
                           [bytes.fromhex((cdr / "dds_track.hex").read_text().strip())] * 2, CompressionType.NONE)
    decl = (TESTS / "idl" / "fixtures" / "dds" / "Declarations.idl").read_bytes()
    unions = [bytes.fromhex(fx["hex"]) for fx in json.loads((cdr / "declarations.json").read_text())
              if fx["root"] == "Unions"]
    unions_file = mcap_file("decl::Unions", "omgidl", decl, "cdr", unions[::2], CompressionType.NONE, 300)
    runs += [
        ("idl-decl-unions", unions_file, dict(mode=1, kind=FIELD, path=b"tail", unit=US, include=b"c,k,e,tail")),
        ("idl-stamped-window", stamped_file, dict(mode=1 | 8, kind=FIELD, path=b"header.stamp", include=b"header,w",
                                                  window=(-10**9, 2 * 10**18))),
        ("idl-stamped-exclude", stamped_file, dict(mode=2, kind=FIELD, path=b"header.stamp.sec", unit=S,
                                                   exclude=b"v,header.frame_id")),
        ("idl-status-seq", status_file, dict(mode=1, kind=FIELD, path=b"seq", unit=MS, exclude=b"sample.ticks")),
        ("idl-status-note", status_file, dict(mode=1, kind=FIELD, path=b"note", include=b"mode,reading")),
        ("idl-track-stamp", track_file, dict(mode=1 | 8, kind=FIELD, path=b"stamp", unit=S, include=b"stamp,path",
                                             window=(0, None))),
    ]

    # A ROS 1 message whose one member nests 64 structs deep (65 Arrow
    # levels with its leaf): refused when every column is read, and flagged
    # only in the channel schema when a projection keeps the columns shallow.
    # Short separators and names keep the inputs small.
    depth = 64
    deep = "int32 shallow\nd/N0 deep\n" + "".join(
        f"====\nMSG: d/N{i}\n" + (f"d/N{i + 1} n\n" if i + 1 < depth else "int32 x\n") for i in range(depth))
    deep_file = mcap_file("d/Root", "ros1msg", deep.encode(), "ros1",
                          [struct.pack("<ii", i, -i) for i in range(3)], CompressionType.NONE)
    runs += [
        ("ros1-deep-all", deep_file, dict(mode=1)),
        ("ros1-deep-include", deep_file, dict(mode=1, kind=FIELD, path=b"shallow", unit=NS, include=b"shallow")),
        ("ros1-deep-exclude", deep_file, dict(mode=1, exclude=b"deep")),
    ]

    # A JSON row without its wide struct stands for a null in each of the
    # struct's 32 leaves, which a row limit of 256 bytes refuses although the
    # row itself takes far less; a number timestamp in seconds.
    wide = {"type": "object", "properties": {
        "seq": {"type": "integer"}, "t": {"type": "number"},
        "wide": {"type": "object", "properties": {f"f{i}": {"type": "number"} for i in range(32)}}}}
    rows = [{"seq": 1, "t": 1.5}, {"seq": 2, "t": -0.25, "wide": {f"f{i}": i for i in range(32)}}, {"seq": 3, "t": 1e300}]

    def compact(value):
        return json.dumps(value, separators=(",", ":")).encode()

    wide_file = mcap_file("Wide", "jsonschema", compact(wide), "json", [compact(r) for r in rows], CompressionType.NONE,
                          400)
    runs += [
        ("json-wide-row-limit", wide_file, dict(mode=1 | 64, limits=(0xF0, 255, 0x40))),
        ("json-wide-fits", wide_file, dict(mode=1 | 64, limits=(0xF0, 1, 0x71), kind=FIELD, path=b"t", unit=S)),
        ("json-wide-include", wide_file, dict(mode=1 | 64, limits=(0x20, 255, 0x40), kind=FIELD, path=b"t", unit=MS,
                                              include=b"seq")),
    ]
    small = mcap_file("Small", "jsonschema", json.dumps(SMALL_SCHEMA).encode(), "json",
                      [json.dumps(r).encode() for r in SMALL_ROWS], CompressionType.NONE, 200)
    runs += [
        ("json-at-open-window", small, dict(mode=1 | 8, kind=FIELD, path=b"at", include=b"seq,at")),
        ("json-seq-ms", small, dict(mode=1, kind=FIELD, path=b"seq", unit=MS, offset=-1, exclude=b"vals")),
        ("json-name-member", small, dict(mode=1, kind=FIELD, path=b"name.x")),
        ("json-vals", small, dict(mode=1, kind=FIELD, path=b"vals")),
    ]
    # MessagePack numbers past the signed 64-bit range, nulls where a time
    # or its members stand, and a message logged at 2^63 nanoseconds.
    edges = {"type": "object", "properties": {
        "u": {"type": "integer"}, "big": {"type": "integer"}, "at": SMALL_SCHEMA["properties"]["at"]}}
    edge_rows = [{"u": None, "at": None, "big": 2**62}, {"at": {"sec": None, "nsec": 1}},
                 {"at": {"sec": 1, "nsec": None}}, {"u": 2**63 + 5, "at": {"sec": 2**64 - 1, "nsec": 0}}, {}]
    edges_file = mcap_file("Edges", "jsonschema", compact(edges), "msgpack", [msgpack.packb(r) for r in edge_rows],
                           CompressionType.NONE, 400, last_time=2**63)
    runs += [
        ("msgpack-u", edges_file, dict(mode=1, kind=FIELD, path=b"u")),
        ("msgpack-at", edges_file, dict(mode=1, kind=FIELD, path=b"at")),
        ("msgpack-big-s", edges_file, dict(mode=1, kind=FIELD, path=b"big", unit=S)),
        ("msgpack-log-time", edges_file, dict(mode=1)),
    ]
    for name, data, head in runs:
        head = dict(head)
        mode = head.pop("mode")
        put("cursor", f"reach-{name}", cursor_head(mode, 0x6A09E667 ^ len(name), **head) + data)


def codec_seed(harness, name, mode, schema_name, schema, payload=None):
    out = bytes([mode, 0x5A]) + schema_name.encode() + b"\n" + schema
    if payload is not None:
        out += b"\0" + payload
    put(harness, name, out)


# Decoder modes: the checking sink as a tree, as a flat sink, lenient and
# selecting; then the materializer and batch builder with each row estimated
# first, and validated alone with a reset between appends.
DECODE_MODES = (0, 0x10, 0x20 | 0x40, 0x80, 0x80 | 0x10 | 0x20)


def wire_seeds():
    for f in sorted((TESTS / "wire" / "fixtures").glob("*.json")):
        fx = json.loads(f.read_text())
        payload = bytes.fromhex(fx["payload"])
        msgdef = fx["msgdef"].encode()
        if fx["encoding"] == "ros1":
            codec_seed("schema_rosmsg", f.stem, 0, fx["type"], msgdef)
            for mode in DECODE_MODES:
                if len(payload) < 20000:
                    codec_seed("decode_ros1", f"{f.stem}-{mode}", mode, fx["type"], msgdef, payload)
        else:
            codec_seed("schema_rosmsg", f.stem, 1, fx["type"], msgdef)
            # Big-endian payloads under the batch builder only.
            for mode in DECODE_MODES if fx["encoding"] == "cdr_le" else (0x80,):
                if len(payload) < 20000:
                    codec_seed("decode_cdr", f"{f.stem}-{mode}", mode, fx["type"], msgdef, payload)


def idl_seeds():
    ros2 = TESTS / "idl" / "fixtures" / "ros2"
    types = {
        "sensor_msgs/msg/Imu": ["std_msgs/msg/Header", "builtin_interfaces/msg/Time", "geometry_msgs/msg/Quaternion",
                                "geometry_msgs/msg/Vector3"],
        "geometry_msgs/msg/Pose": ["geometry_msgs/msg/Point", "geometry_msgs/msg/Quaternion"],
        "geometry_msgs/msg/Twist": ["geometry_msgs/msg/Vector3"],
        "sensor_msgs/msg/NavSatStatus": [],
        "test_msgs/msg/Everything": ["geometry_msgs/msg/Point"],
    }

    def text(t, ext, tag):
        out = (ros2 / (t.replace("/", "__") + "." + ext)).read_text()
        for dep in types[t]:
            out += f"\n{SEP}\n{tag}: {dep}\n" + (ros2 / (dep.replace("/", "__") + "." + ext)).read_text()
        return out.encode()

    for t in types:
        short = t.split("/")[-1]
        idl = text(t, "idl", "IDL")
        codec_seed("schema_idl", short, 0, t, idl)
        codec_seed("schema_rosmsg", f"ros2-{short}", 1, t, text(t, "msg", "MSG"))
        hexfile = TESTS / "idl" / "fixtures" / "cdr" / f"{short}.hex"
        if hexfile.exists():
            payload = bytes.fromhex(hexfile.read_text().strip())
            # The mode's low bits pick the pair: 0 ros2msg, 1 ros2idl, 2 omgidl.
            for mode in (1, 0xB1):
                codec_seed("decode_cdr", f"idl-{short}-{mode}", mode, t, idl, payload)
            for mode in (0, 0x80):
                codec_seed("decode_cdr", f"msg-{short}-{mode}", mode, t, text(t, "msg", "MSG"), payload)
    status = (TESTS / "idl" / "fixtures" / "dds" / "Status.idl").read_bytes()
    codec_seed("schema_idl", "dds-status", 1, "dds_demo::Status", status)
    codec_seed("schema_idl", "dds-track", 1, "Track", status)
    for name in ("full", "sparse", "default_branch"):
        payload = bytes.fromhex((TESTS / "idl" / "fixtures" / "cdr" / f"dds_{name}.hex").read_text().strip())
        codec_seed("decode_cdr", f"dds-{name}", 2, "dds_demo::Status", status, payload)
        codec_seed("decode_cdr", f"dds-{name}-sel", 2 | 0x40, "dds_demo::Status", status, payload)
        codec_seed("decode_cdr", f"dds-{name}-rows", 2 | 0x80, "dds_demo::Status", status, payload)
    payload = bytes.fromhex((TESTS / "idl" / "fixtures" / "cdr" / "dds_track.hex").read_text().strip())
    codec_seed("decode_cdr", "dds-track", 2, "Track", status, payload)
    codec_seed("decode_cdr", "dds-track-rows", 2 | 0x80 | 0x10 | 0x20, "Track", status, payload)
    # Constants, typedefs, unions on every kind of label, and inheritance.
    decl = (TESTS / "idl" / "fixtures" / "dds" / "Declarations.idl").read_bytes()
    roots = {}
    for fx in json.loads((TESTS / "idl" / "fixtures" / "cdr" / "declarations.json").read_text()):
        roots.setdefault(fx["root"], []).append(bytes.fromhex(fx["hex"]))
    for root, payloads in sorted(roots.items()):
        codec_seed("schema_idl", f"decl-{root}", 2, f"decl::{root}", decl)
        for i, mode in enumerate((2, 2 | 0x80, 2 | 0x80 | 0x10 | 0x20)):
            codec_seed("decode_cdr", f"decl-{root}-{mode}", mode, f"decl::{root}", decl, payloads[i % len(payloads)])


def idl_layout_seeds():
    """IDL texts laid out as people and tools write them: comments holding
    lines that start with '#' or "IDL:" (in a struct, before a union's arm,
    beside directives and section lines, and a string literal holding such a
    line), comments between two tokens, forward declarations of unions and
    structs before a declaration whose annotation has parentheses, and unions
    the text ends inside of (body, switch, no switch, before the root). The
    decoder gets payloads of the first and of a forward declaration."""
    note = "/* b was added later:\n  #see note 12 */"
    hash_line = f"@final struct S {{\n  long a; {note} long b;\n  long c; /* last */\n}};\n"
    forward = ("union Later; struct Fwd;\n@extensibility(FINAL) struct Point { long x; long y; };\n"
               "@final struct S { Point p; long z; };\n")
    for name, text in (
            ("comment-hash-line", hash_line),
            ("comment-hash-line-arm", f"@final union U switch (long) {{\n  case 1: long a; {note}\n  case 2: long b;\n"
                                      "  case 3: long c; /* last */\n};\n@final struct S { U u; long z; };\n"),
            ("comment-section-lines", "/* Generated.\nIDL: p/msg/S\n" + SEP + "\n*/\n#include \"p/msg/O.idl\" // x\n"
                                      "/* c */ #pragma once\n@final struct S {\n"
                                      "  @verbatim(language=\"comment\", text=\"see:\n#12\") long a; // # b\n"
                                      "  /*\n#ifdef X\n*/ long b;\n};\n"),
            ("comment-between-tokens", "@final struct S { long/**/a; unsigned/**/short b; long/* x */long c;\n"
                                       "  unsigned/**/long/**/long d; string/**/s;\n"
                                       "  sequence/**/</**/octet/**/>/**/q; };\n"),
            ("forward-declarations", forward),
            ("forward-defined-later", "module m {\n  union Later; struct S;\n"
                                      "  @extensibility(FINAL) struct Point { long x; long y; };\n"
                                      "  @extensibility(APPENDABLE) union Later switch (long) { case 1: Point a; };\n"
                                      "  @mutable struct S { Later u; Point p; long z; };\n};\n"),
            ("open-union-body", "struct S { long a; };\nunion U switch (long) { case 1: long a;"),
            ("open-union-switch", "struct S { long a; }; /* c */ union U switch (wstring"),
            ("open-union-no-switch", "union U { long a; };\nstruct S { long a; };\n"),
            ("open-union-before-root", "union U switch (long) { case 1: long a;\nstruct S { long a; };\n")):
        codec_seed("schema_idl", f"idl-{name}", 1, "S", text.encode())
    for name, text, payload in (("comment-hash-line", hash_line, struct.pack("<iii", 1, 2, 3)),
                                ("forward-declarations", forward, struct.pack("<iii", 1, 2, 9))):
        for mode in (2, 2 | 0x80):
            codec_seed("decode_cdr", f"idl-{name}-{mode}", mode, "S", text.encode(), b"\x00\x01\x00\x00" + payload)


JSON_SCHEMA = {
    "type": "object",
    "properties": {
        "seq": {"type": "integer"},
        "ok": {"type": "boolean"},
        "name": {"type": "string"},
        "ratio": {"type": "number"},
        "blob": {"type": "string", "contentEncoding": "base64"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "ints": {"type": "array", "items": {"type": "integer"}},
        "pose": {"type": "object", "properties": {
            "x": {"type": "number"}, "y": {"type": "number"},
            "stamp": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}}}},
        "grid": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}},
        "maybe": {"type": ["string", "null"]},
        "mode": {"type": "integer", "enum": [1, 2, 3]},
    },
}
SAMPLE = {"seq": 7, "ok": True, "name": "caf\u00e9", "ratio": -0.25, "blob": "AAEC", "tags": ["a", "b"],
          "ints": [1, -2, 2**63 - 1], "pose": {"x": 1.5, "y": 2.0, "stamp": {"sec": 1, "nsec": 2}},
          "grid": [[1.0, 2.0], [3.5]], "maybe": None, "mode": 2}


def json_seeds():
    schema = json.dumps(JSON_SCHEMA).encode()
    codec_seed("schema_jsonschema", "sample", 0, "Sample", schema)
    codec_seed("schema_jsonschema", "sample-msgpack", 1, "Sample", schema)
    codec_seed("schema_jsonschema", "ref", 0, "Ref", json.dumps({
        "$defs": {"P": {"type": "object", "properties": {"x": {"type": "number"}}}},
        "type": "object", "properties": {"p": {"$ref": "#/$defs/P"}, "ps": {"type": "array", "items": {"$ref": "#/$defs/P"}}},
    }).encode())
    for mode in DECODE_MODES:
        codec_seed("decode_json", f"sample-{mode}", mode, "Sample", schema, json.dumps(SAMPLE).encode())
        codec_seed("decode_msgpack", f"sample-{mode}", mode, "Sample", schema, msgpack.packb(SAMPLE))
    codec_seed("decode_json", "empty", 0, "Sample", schema, b"{}")
    codec_seed("decode_msgpack", "bin", 0, "Sample", schema, msgpack.packb({"blob": b"\x00\x01", "ints": [1, 2]}))
    codec_seed("decode_msgpack", "ext", 0, "Sample", schema,
               msgpack.packb({"seq": msgpack.ExtType(1, b"xy"), "ratio": 1.5, "maybe": None}, use_single_float=True))


def protobuf_seeds():
    for name, module, full in (("timestamp", timestamp_pb2, "google.protobuf.Timestamp"),
                               ("struct", struct_pb2, "google.protobuf.Struct")):
        fds = descriptor_pb2.FileDescriptorSet()
        module.DESCRIPTOR.CopyToProto(fds.file.add())
        codec_seed("schema_protobuf", name, 0, full, fds.SerializeToString())


def service_seeds():
    """Service and action texts stored as ROS schemas, which are refused
    whole: rosbag2's service-event form (the service's text after a "SRV:"
    naming line), an action's after an "ACTION:" line, a bare .srv whose
    "---" comes before a "MSG:" section, a bare .action with its two "---"
    lines, three of them in a schema without a name; and "---" inside
    comments, which stays a message. The cursor gets the service-event form,
    which it refuses at set-up."""
    add_two = "int64 a\nint64 b\n---\nint64 sum\n"
    srv_event = f"{SEP}\nSRV: example_interfaces/srv/AddTwoInts\n{add_two}"
    fibonacci = "int32 order\n---\nint32[] sequence\n---\nint32[] partial_sequence\n"
    change_state = f"Transition transition\n---\nbool success\n{SEP}\nMSG: lifecycle_msgs/Transition\nuint8 id\n"
    for name, mode, schema_name, text in (
            ("srv-event", 1, "example_interfaces/srv/AddTwoInts_Event", srv_event),
            ("action-event", 1, "p/action/Fibonacci_FeedbackMessage", f"{SEP}\nACTION: p/action/Fibonacci\n{fibonacci}"),
            ("srv-bare", 0, "lifecycle_msgs/ChangeState", change_state),
            ("action-bare", 1, "p/action/Fibonacci", fibonacci),
            ("dividers-unnamed", 0, "", "---\n----\n---\n"),
            ("comment-divider", 1, "p/msg/M", "# ---\nint32 a # ---\n  #---\nint8 b\n")):
        codec_seed("schema_rosmsg", name, mode, schema_name, text.encode())
    payload = b"\x00\x01\x00\x00" + struct.pack("<qq", 2, 3)
    data = mcap_file("example_interfaces/srv/AddTwoInts_Event", "ros2msg", srv_event.encode(), "cdr", [payload] * 2,
                     CompressionType.NONE)
    put("cursor", "reach-ros2-service-event", cursor_head(1, 0x6A09E667, kind=FIELD, path=b"a") + data)


def repeated_name_seeds():
    """Definitions that declare one name twice, which the schema readers
    refuse: an IDL struct with a member twice (as a ROS 2 IDL text); one
    whose names repeat out of order, a third time and in a declarator list;
    a struct repeating a member of its base, and one whose base repeats its
    own; a union with two arms of one name. The cursor gets a ROS 2 message
    whose nested type declares a field twice, which it refuses at set-up."""
    for name, mode, root, text in (
            ("idl-member-twice", 0, "p/msg/T", "module p { module msg { struct T { int32 a; double a; }; }; };"),
            ("idl-members-repeat-order", 1, "T", "struct T { long z; long a; long z, a; short a; long b, b; };"),
            ("idl-base-member", 1, "T", "module m { struct B { int32 a; }; };\nstruct T : m::B { uint8 b; uint32 a; };"),
            ("idl-base-repeats-own", 1, "T", "struct B { long x; short x; };\nstruct T : B { long y; };"),
            ("idl-union-arms", 1, "S",
             "union U switch (long) { case 1: long a; case 2: case 3: unsigned long a; default: octet d; };\n"
             "struct S { U u; };")):
        codec_seed("schema_idl", name, mode, root, text.encode())
    text = f"int32 a\np/msg/In b\n{SEP}\nMSG: p/msg/In\nint32 k\nuint8 k\n"
    payload = b"\x00\x01\x00\x00" + struct.pack("<iiB", 7, 1, 2)
    data = mcap_file("p/msg/M", "ros2msg", text.encode(), "cdr", [payload] * 2, CompressionType.NONE)
    put("cursor", "reach-ros2-field-twice", cursor_head(1, 0x6A09E667 ^ 22) + data)


def ros2_equals_seeds():
    """ROS 2 lines holding '=': constants (names in constant form, primitive
    types, any value), fields whose default value holds the '=' (names out of
    constant form, arrays, bounds, no value), and lines that are neither,
    which are refused. The cursor gets a message of constants and such
    fields, whose rows decode."""
    text = ("# Modes.\nuint8 MODE_OFF = 0\nuint8 MODE_ON=1 # on\nstring S = a=b\nuint8 mode\n"
            "int32 a = 1\nint32 AB_ = 2\nint32[] A = 3\nint32 B =\nstring<=5 T = ab\nstring s \"x=1\"\n")
    codec_seed("schema_rosmsg", "ros2-equals", 1, "p/msg/M", text.encode())
    for name, line in (("ros2-equals-bounded", "string <=5 s"), ("ros2-equals-bracket", "int32 [<=3] q"),
                       ("ros2-equals-no-name", "int32 = 1")):
        codec_seed("schema_rosmsg", name, 1, "p/msg/M", f"int32 x\n{line}\nint32 z\n".encode())
    # mode 1, a 1, AB_ 2, A [3, 4], B 5, T "ab", s "cd"
    payload = (b"\x00\x01\x00\x00" + struct.pack("<BxxxiiIiii", 1, 1, 2, 2, 3, 4, 5) + struct.pack("<I", 3) + b"ab\0"
               + b"\0" + struct.pack("<I", 3) + b"cd\0")
    data = mcap_file("p/msg/M", "ros2msg", text.encode(), "cdr", [payload] * 2, CompressionType.NONE)
    put("cursor", "reach-ros2-equals", cursor_head(1, 0x6A09E667 ^ 23) + data)


def ros2_line_seeds():
    """ROS 2 lines read as ROS 2's own parser reads them, then as rosbags
    does: constants of values only Python's int() and float() read, values
    rosidl refuses, lines neither reads, fixed arrays of no elements,
    string array defaults, and every line break Python knows; a ROS 1 field
    whose name is not one. The cursor gets a message of such lines, whose rows
    decode."""
    text = ("string EMPTY =\nstring E2 = # none\nint32 A = 1_000\nstring Q = \"ab\" c\nint32 D = 1\u0660\n"
            "uint64 H = 0x_F_F\nfloat32 F = 1_0.5e1_0\nint32 B = 1 x\nbool T = true1\nint8 O = 128\n"
            "int32[1_0] tens\nint32[\u0662] two\nstring[<=3] s [\"a\\\"b\", 'c']\n  int32 lead\n"
            "int32 a\rint32 q\x0cint32 r\x85int32 u\u2028int32 v\x1cint32 w\r\nint32 z\n")
    codec_seed("schema_rosmsg", "ros2-lines", 1, "p/msg/M", text.encode())
    for name, mode, line in (("ros2-line-array-value", 1, "int32 A = [1, 2]"), ("ros2-line-two-values", 1, "int8 A= 1 2"),
                             ("ros2-line-bracket-name", 1, "int32 [3] a"), ("ros2-line-empty-array", 1, "int64[0] a"),
                             ("ros2-line-wstring-name", 1, "wstring Ab"), ("ros1-line-bracket-name", 0, "int32 [3] a")):
        codec_seed("schema_rosmsg", name, mode, "p/msg/M" if mode else "p/M", f"uint8 x\n{line}\nint16 z\n".encode())
    text = "string EMPTY =\nint32 A = 1 x\nint32 a\rint32 q\x85int32[\u0662] two\nuint8 B = 0x_1\n"
    # A 7, a 1, q 2, two [3, 4]
    payload = b"\x00\x01\x00\x00" + struct.pack("<iiiii", 7, 1, 2, 3, 4)
    data = mcap_file("p/msg/M", "ros2msg", text.encode(), "cdr", [payload] * 2, CompressionType.NONE)
    put("cursor", "reach-ros2-lines", cursor_head(1, 0x6A09E667 ^ 24) + data)


def caseless_union_seeds():
    """Unions with no case label their discriminator can hold and no default,
    which a struct or union reading them by position refuses: in a final
    struct, in a sequence, as a case of another union, and one reached again
    while its own cases are being resolved. One in a mutable struct is read,
    and the decoder gets it, as well as a mutable union in a final struct,
    selecting: a union's discriminator goes with any case asked for."""
    for name, mode, root, text in (
            ("idl-caseless-union", 1, "S", "union U switch (octet) { case 300: long a; };\n"
                                           "@final struct S { U u; long z; };"),
            ("idl-caseless-union-seq", 1, "S", "module m { @final union U switch (short) { case 40000: long a; }; };\n"
                                               "struct S { long k; sequence<m::U> us; };"),
            ("idl-caseless-union-case", 1, "S", "union U switch (octet) { case -1: long a; };\n"
                                                "@final union V switch (long) { case 1: U inner; };\n"
                                                "@mutable struct S { V v; };"),
            ("idl-caseless-union-cycle", 1, "U", "union U switch (octet) { case 300: S s; };\n"
                                                 "@final struct S { sequence<U> next; long z; };")):
        codec_seed("schema_idl", name, mode, root, text.encode())
    # As pycdr2 writes S { u: U(a=5) with the label 44, z: 9 }; and a mutable
    # U holding its discriminator 5 (id 0) and b (id 2), then z.
    in_mutable = bytes.fromhex("000b00001800000000000040080000002c000000050000000100002009000000")
    mutable_union = b"\x00\x07\x00\x00" + struct.pack("<IIiIii", 16, 2 << 28, 5, (2 << 28) | 2, 9, 7)
    for name, text, payload in (
            ("caseless-in-mutable", "union U switch (octet) { case 300: long a; };\n"
                                    "@mutable struct S { U u; long z; };", in_mutable),
            ("mutable-union", "@mutable union U switch (long) { case 1: long a; case 5: long b; };\n"
                              "@final struct S { U u; long z; };", mutable_union)):
        codec_seed("schema_idl", f"idl-{name}", 1, "S", text.encode())
        for mode in (2 | 0x20 | 0x40, 2 | 0x80):
            codec_seed("decode_cdr", f"idl-{name}-{mode}", mode, "S", text.encode(), payload)


def union_text_seeds():
    """IDL unions whose text the passes before the parser must read as the
    lexer does: members carrying annotations whose parameters hold '=', ':'
    or ';' and "@default(...)", and character labels that are braces, quotes
    and escapes, with a comment holding a quote after them; the decoder gets
    payloads that select the arms."""
    annotated = (b'@final union U switch (long) { case 1: @range(min=0, max=9) long a;\n'
                 b'  case 2: @verbatim(language="c", text="x = 1; case 3:") @my::note(key=\';\', end=\'}\') long b;\n'
                 b"  default: @default(7) long c; };\n@final struct S { U u; long z; };\n")
    chars = (b"@final union U switch (char) { case '{': long a; case '}': case '\"': long b;\n"
             b"  case '\\'': case '\\\\': @default('{') long c; default: long d; };\n"
             b'// a "quoted" word and a \'}\'\n@final struct S { U u; long z; };\n')
    for name, text, discriminators in (("annotated", annotated, (1, 2, 9)),
                                       ("char-labels", chars, tuple(map(ord, "{}\"'\\x")))):
        codec_seed("schema_idl", f"union-{name}", 1, "S", text)
        for d in discriminators:
            payload = b"\x00\x01\x00\x00" + struct.pack("<iii", d, 5, 7)
            for mode in (2, 2 | 0x80):
                codec_seed("decode_cdr", f"union-{name}-{d}-{mode}", mode, "S", text, payload)


def root_union_seeds():
    """Unions as the root type, read as their discriminator and one case: a
    final and an appendable one by position, as pycdr2 writes them under a
    plain and a delimited header (the case b, 7, and the default d); a mutable
    one by member id under both parameter-list headers, selecting, which keeps
    its discriminator; one without a case table, refused by position and read
    by id when mutable."""
    cases = "switch (long) { case 1: octet a; case 2: octet b; default: long long d; };"
    positional = (
        ("final", b"@final union U " + cases.encode(),
         ("000100000200000007", "000700000200000007", "00000000000000090000000000000000000000fd")),
        ("appendable", b"@appendable union U " + cases.encode(),
         ("00090000050000000200000007", "000900000c00000009000000fdffffffffffffff")))
    for name, text, payloads in positional:
        codec_seed("schema_idl", f"idl-root-union-{name}", 1, "U", text)
        for i, payload in enumerate(payloads):
            for mode in (2 | 0x40, 2 | 0x10, 2 | 0x80):
                codec_seed("decode_cdr", f"idl-root-union-{name}-{i}-{mode}", mode, "U", text, bytes.fromhex(payload))
    by_id = b"@mutable union U switch (long) { case 1: long a; case 2: long b; };"
    codec_seed("schema_idl", "idl-root-union-mutable", 1, "U", by_id)
    for header, payload in ((b"\x00\x03\x00\x00", struct.pack("<HHiHHiHH", 0, 4, 2, 2, 4, 9, 0x3F02, 0)),
                            (b"\x00\x0b\x00\x00", struct.pack("<IIiIi", 16, 2 << 28, 2, (2 << 28) | 2, 9))):
        for mode in (2 | 0x40, 2 | 0x20 | 0x40, 2 | 0x80):
            codec_seed("decode_cdr", f"idl-root-union-mutable-{header[1]}-{mode}", mode, "U", by_id, header + payload)
    for ext in ("final", "mutable"):
        codec_seed("schema_idl", f"idl-root-union-caseless-{ext}", 1, "U",
                   f"@{ext} union U switch (octet) {{ case 300: long a; }};".encode())


def scope_seeds():
    """IDL names that modules shadow: member, typedef and switch types found
    in the module around their use before the top level, partly scoped and
    "::" names, and a typedef named from its own module; enumerator values
    that name constants (from the enum's module), written with "@" apart
    from "value", and ones that give no value, which refuse the schema where
    the enum is used. The decoder gets payloads of the shadowing types."""
    shadowed = ("@final union U switch (long) { case 1: long a; };\n@final struct S { long a; };\n"
                "module m {\n  @final union U switch (long) { case 1: short c; case 2: octet d; };\n"
                "  @final struct S { short b; short c; };\n  @final struct Root { U u; S s; long z; };\n};\n").encode()
    nested = ("typedef double T; struct S { long top; };\nmodule n { struct S { double far; }; };\n"
              "module p { struct S { long long pp; }; typedef S W; };\n"
              "module m { struct S { octet mine; }; typedef S T; module n { struct S { short near; }; };\n"
              "  module k { struct Root { S s; ::S top; n::S near; ::n::S far; T t; p::W w; sequence<S> q; }; };\n"
              "};\n").encode()
    switch = ("enum E { X, Y }; typedef E TE;\nmodule m { enum E { @value(5) X, Y }; typedef E TE;\n"
              "  @final union U switch (TE) { case Y: long y; case X: octet x; };\n"
              "  @final struct Root { E e; U u; long z; }; };\n").encode()
    values = ("const long K = 99; const long TOP = 4;\nmodule m { const long K = 4;\n"
              "  @final enum E { @value(1) A, VALUE B, @value(9) C };\n"
              "  @final union U switch (E) { case A: short a; case B: long b; case C: octet c; };\n"
              "  @final struct Root { E e; U v; }; };\n")
    codec_seed("schema_idl", "scope-shadowed", 2, "m/Root", shadowed)
    codec_seed("schema_idl", "scope-nested", 2, "m::k::Root", nested)
    codec_seed("schema_idl", "scope-switch", 2, "m/Root", switch)
    for name, value in (("constant", "@value(K)"), ("scoped-constant", "@value(::TOP)"), ("blank", "@ value(4)"),
                        ("expression", "@value(2+2)"), ("unknown", "@ value(?4)"), ("negative", "@value(-1)")):
        codec_seed("schema_idl", f"enum-value-{name}", 2, "m/Root", values.replace("VALUE", value).encode())
    # As pycdr2 writes u (1, c=7), s {b 3, c 4}, z 9 and u (2, d=200), s {b -1, c 0}, z -9.
    for i, payload in enumerate((b"\x00\x01\x00\x00" + struct.pack("<ihhhxxi", 1, 7, 3, 4, 9),
                                 b"\x00\x01\x00\x00" + struct.pack("<iBxhhxxi", 2, 200, -1, 0, -9))):
        for mode in (2, 2 | 0x80):
            codec_seed("decode_cdr", f"scope-shadowed-{i}-{mode}", mode, "m/Root", shadowed, payload)
    # e Y (6), u (Y, y=-3), z 8
    payload = b"\x00\x01\x00\x00" + struct.pack("<IIii", 6, 6, -3, 8)
    for mode in (2, 2 | 0x80):
        codec_seed("decode_cdr", f"scope-switch-{mode}", mode, "m/Root", switch, payload)
    # e B (4), v (B, b=7)
    payload = b"\x00\x01\x00\x00" + struct.pack("<IIi", 4, 4, 7)
    for mode in (2, 2 | 0x40, 2 | 0x80):
        codec_seed("decode_cdr", f"enum-value-constant-{mode}", mode, "m/Root",
                   values.replace("VALUE", "@value(K)").encode(), payload)

# ---- Chunks whose index names no message index --------------------------------------------------

def unindexed_chunk_seeds():
    """Files of three JSON chunks on /chatter whose middle chunk's index names
    no message index, as the mcap writer leaves it with its message indexes
    off when that chunk ends: refused with and without a Statistics record;
    every chunk without one; and a Statistics record that counts only the
    indexed messages, which vouches that the chunk holds none. Also a summary
    without its Schema records, selected by topic and schema name."""
    from mcap.writer import IndexType

    def three_chunks(indexed, statistics=True, vouch=False, repeat_schemas=True):
        buf = io.BytesIO()
        w = Writer(buf, compression=CompressionType.NONE, use_statistics=statistics, repeat_schemas=repeat_schemas)
        w.start(profile="", library="fuzz-seeds")
        sid = w.register_schema(name="Small", encoding="jsonschema", data=json.dumps(SMALL_SCHEMA).encode())
        cid = w.register_channel(topic="/chatter", message_encoding="json", schema_id=sid)
        for k, on in enumerate(indexed):
            for i in range(3 * k, 3 * k + 3):
                w.add_message(channel_id=cid, log_time=1000 + 10 * i, publish_time=1000 + 10 * i, sequence=i,
                              data=json.dumps({"seq": i}).encode())
            # The writer reads its index types as each chunk ends.
            assert hasattr(w, "_Writer__index_types"), "the mcap writer keeps its index types elsewhere now"
            w._Writer__index_types = IndexType.ALL if on else IndexType.ALL & ~IndexType.MESSAGE
            w.flush()
        if vouch:
            stats = w._Writer__statistics
            stats.message_count -= 3 * indexed.count(False)
            stats.channel_message_counts[cid] -= 3 * indexed.count(False)
        w.finish()
        return buf.getvalue()

    files = {
        "unindexed-middle": three_chunks([True, False, True]),
        "unindexed-middle-nostats": three_chunks([True, False, True], statistics=False),
        "unindexed-all": three_chunks([False, False, False]),
        "unindexed-vouched": three_chunks([True, False, True], vouch=True),
    }
    for stem, data in files.items():
        for mode in (1, 3):
            head = struct.pack("<BIH", mode, 0x0DDBA11 + mode, 1) + b"/chatter\nSmall\n"
            put("summary_scan", f"{stem}-{mode}", head + data)
        for run, mode, seed, limits, *rest in (CURSOR_RUNS[0], CURSOR_RUNS[2], CURSOR_RUNS[3]):
            put("cursor", f"{stem}-{run}", cursor_head(mode, seed, limits, **(rest[0] if rest else {})) + data)
    no_schemas = three_chunks([True, True], repeat_schemas=False)
    head = struct.pack("<BIH", 3, 0x0DDBA11, 1) + b"/chatter\nSmall\n"
    put("summary_scan", "no-summary-schemas-3", head + no_schemas)


# ---- enumerator values as IDL integer literals; parenthesised @value arguments ---------------------

def enum_literal_seeds():
    """Enumerator values written in octal and hexadecimal, and as constants so
    written, whose enumerators union case labels name; "@value" arguments in
    nested parentheses, in an enum used and in one unused, and one that never
    closes before one that does. The decoder gets payloads of both enums."""
    octal = (b"enum X { @value(100) GREEN, @value(0150) A };\n@final union U switch (X) { case A: long a; };\n"
             b"@final struct Root { U u; long z; };\n")
    forms = (b"const long OCT = 0150; const unsigned short HEX = 0x68; const long K = OCT;\n"
             b"enum E { @value(0144) RED, @value(K) GREEN, BLUE, @value(0X1f) PINK };\n"
             b"@final union U switch (E) { case GREEN: long g; case E::BLUE: short b; case RED: octet r; };\n"
             b"@final struct Root { E e; E arr[0x2]; U u; long z; };\n")
    codec_seed("schema_idl", "enum-literal-octal", 1, "Root", octal)
    codec_seed("schema_idl", "enum-literal-forms", 1, "Root", forms)
    parenthesised = ("@final enum X { VALUE A, B };\n@final struct Unused { long a; long b; };\n"
                     "@final struct Used { X x; long b; };\n")
    for name, value in (("nested", "@value((4))"), ("product", "@value((2)*2)"), ("deep", "@value(((4)))"),
                        ("comment", "@ value((4)) /* ) */"), ("open", "@value((4) P, @value(5)")):
        for root in ("Unused", "Used"):
            codec_seed("schema_idl", f"enum-paren-{name}-{root}", 1, root,
                       parenthesised.replace("VALUE", value).encode())
    # u (A = 104, a 7), z 9; e GREEN (104), arr [RED (100), PINK (31)], u (GREEN, g -3), z 8
    for name, text, payload in (("octal", octal, struct.pack("<Iii", 104, 7, 9)),
                                ("forms", forms, struct.pack("<IIIIii", 104, 100, 31, 104, -3, 8))):
        for mode in (2, 2 | 0x40, 2 | 0x80):
            codec_seed("decode_cdr", f"enum-literal-{name}-{mode}", mode, "Root", text, b"\x00\x01\x00\x00" + payload)


# ---- ROS 1 lines trimmed of Python's blanks, ROS 2 time words, digits by CPython release ----------
def ros_blank_time_digit_seeds():
    """ROS 1 lines and tokens with U+001C to U+001F around them, which ROS 1's
    parser strips; ROS 2 "time" and "duration" lines read by either reader;
    ROS 2 values and sizes holding digits that only some CPython releases
    take (refused), and such digits where every release reads the line
    alike. The cursor gets a ROS 2 message of time words, whose rows decode."""
    ros1 = "int32 a\x1f\n\x1fint32 b\nint32\x1c c\nint32 \x1dd\x1e # c\nint32 F = \x1f1\n"
    codec_seed("schema_rosmsg", "ros1-python-blanks", 0, "p/M", ros1.encode())
    # a 1, b -2, c 3, d 4
    for mode in DECODE_MODES:
        codec_seed("decode_ros1", f"ros1-python-blanks-{mode}", mode, "p/M", ros1.encode(),
                   struct.pack("<iiii", 1, -2, 3, 4))
    times = "time t\nduration d\nduration D = 1\ntime T = 1\nduration[2] ds\ntime[] ts 5\nint32 z\n"
    codec_seed("schema_rosmsg", "ros2-time-words", 1, "p/msg/M", times.encode())
    # t (1, 2), d (-3, 4), D (5, 6), T (7, 8), ds [(9, 10), (11, 12)], ts [(13, 14)], z 15
    payload = b"\x00\x01\x00\x00" + struct.pack("<IIiIIIIIiIiIIIIi", 1, 2, -3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 13,
                                                 14, 15)
    for mode in DECODE_MODES:
        codec_seed("decode_cdr", f"ros2-time-words-{mode}", mode, "p/msg/M", times.encode(), payload)
    data = mcap_file("p/msg/M", "ros2msg", times.encode(), "cdr", [payload] * 2, CompressionType.NONE)
    put("cursor", "reach-ros2-time-words", cursor_head(1, 0x6A09E667 ^ 35) + data)
    # Nag Mundari, Kawi and Tangsa digits.
    for name, line in (("int", "int64 A = 6\U0001E4F0"), ("char", "char C = 1\U00011F51"),
                       ("byte", "byte B = 1\U00016AC1"), ("float", "float64 F = 1.\U0001E4F5"),
                       ("default", "int32 q 6\U00016AC0"), ("size", "int32[\U0001E4F2] q"),
                       ("bound", "int32[<=\U00011F52] q"), ("string-bound", "string<=\U00016AC2 q")):
        codec_seed("schema_rosmsg", f"ros2-release-digit-{name}", 1, "p/msg/M",
                   f"{line}\nint32 a\nint32 b\nuint8[] rest\n".encode())
    alike = "char C = \U0001E4F1\nstring S = \U0001E4F0\nint32 a # \U00011F51\nint32[2] b [1, \U0001E4F0]\n"
    codec_seed("schema_rosmsg", "ros2-release-digit-alike", 1, "p/msg/M", alike.encode())


# ---- IDL names used at top level; union switch types ----------------------------------------------


def top_level_and_switch_seeds():
    """A name used at top level that a module declares too, as an enum, a
    struct or a struct standing for a typedef's name, also as a switch type;
    the decoder gets pycdr2's payloads of the top level's types. Unions on
    switch types no discriminator may have (a struct, a string, a float, a
    typedef of a string, a sequence), as the root, by position and behind a
    mutable struct's member header, which passes them over."""
    root = "@final struct Root { S s; long z; };"
    tops = (("top-enum", "Root", f"module m {{ enum S {{ A, B }}; }}; @final struct S {{ long x; long y; }}; {root}"),
            ("top-typedef", "Root", "module m { @final struct S { long q; }; }; @final struct S0 { long x; long y; };"
                                    f" typedef S0 S; {root}"),
            ("top-switch", "U", "module a { @final struct X { string k; }; }; typedef long X;"
                                " @final union U switch (X) { case 1: long a; case 2: short b; };"))
    # Root(S(7, 8), 9) and U(2, b=5), XCDR1.
    payloads = {"Root": "00010000070000000800000009000000", "U": "00010000020000000500"}
    for name, root_name, text in tops:
        codec_seed("schema_idl", f"idl-{name}", 1, root_name, text.encode())
        for mode in (2, 2 | 0x80):
            codec_seed("decode_cdr", f"idl-{name}-{mode}", mode, root_name, text.encode(),
                       bytes.fromhex(payloads[root_name]))
    # R { u: W(2, b=5) as a long switch writes it, z: 9 }, mutable, XCDR2.
    payload = bytes.fromhex("000b00001c000000000000400a0000000600000002000000050000000100002009000000")
    for name, switch in (("struct", "T"), ("string", "string"), ("float", "float"), ("typedef", "Name"),
                         ("sequence", "sequence<long>")):
        w = (f"@final struct T {{ long k; }}; typedef string Name; @final union W switch ({switch})"
             " { case 1: long a; case 2: short b; };")
        codec_seed("schema_idl", f"idl-switch-{name}-root", 1, "W", w.encode())
        codec_seed("schema_idl", f"idl-switch-{name}-final", 1, "R",
                   f"{w} @final struct R {{ W u; long z; }};".encode())
        mutable = f"{w} @mutable struct R {{ W u; long z; }};".encode()
        codec_seed("schema_idl", f"idl-switch-{name}-mutable", 1, "R", mutable)
        for mode in (2, 2 | 0x80):
            codec_seed("decode_cdr", f"idl-switch-{name}-mutable-{mode}", mode, "R", mutable, payload)

def json_family_seeds():
    """JSON and MessagePack payloads that peers read otherwise than the
    schema foresees: MessagePack keys given twice (in nested maps, as the
    integer 1 and the text "1", in a map of more than a few entries),
    flat arrays of numbers where the schema wants arrays of arrays, and JSON
    followed by a NUL and more bytes (refused) or by NUL bytes alone. The
    decoders get them under every sink, the schema reader a schema so
    followed, the cursor files of them."""
    schema = json.dumps({"type": "object", "properties": {
        "i": {"type": "integer"}, "1": {"type": "integer"},
        "o": {"type": "object", "properties": {"x": {"type": "integer"}}},
        "m": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
        "f": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}}}}).encode()
    flat = {"m": [1, 2, 3], "f": [1.5, 2.5]}
    json_payloads = {
        "nul-then-more": b'{"i": 1}\x00garbage{{{',
        "nul-terminated": b'{"i": 1} \n\x00\x00',
        "flat-arrays": json.dumps(flat).encode(),
        "mixed-arrays": b'{"m": [[1, 2], 3, [], 4], "f": [0.5]}',
    }
    many = b"\x8c" + b"".join(msgpack.packb(f"k{i}") + bytes([i]) for i in range(10)) + b"\xa1i\x01\xa2k3\x02"
    msgpack_payloads = {
        "repeated-key": b"\x83\xa1o\x81\xa1x\x01\xa1i\x07\xa1o\x81\xa1x\x02",
        "repeated-nested-key": b"\x81\xa1o\x82\xa1x\x01\xa1x\x02",
        "integer-and-text-key": b"\x82\x01\x05\xa11\x06",
        "repeated-key-of-many": many,
        "flat-arrays": msgpack.packb(flat),
    }
    for name, payload in json_payloads.items():
        for mode in DECODE_MODES:
            codec_seed("decode_json", f"family-{name}-{mode}", mode, "odd", schema, payload)
    for name, payload in msgpack_payloads.items():
        for mode in DECODE_MODES:
            codec_seed("decode_msgpack", f"family-{name}-{mode}", mode, "odd", schema, payload)
    codec_seed("schema_jsonschema", "family-nul-then-more", 0, "odd", schema + b"\x00}")
    codec_seed("schema_jsonschema", "family-nul-terminated", 0, "odd", schema + b"\x00\x00")
    # The JSON file's last row is refused, after the rows before it.
    files = {
        "json": mcap_file("odd", "jsonschema", schema, "json",
                          [json_payloads[k] for k in ("nul-terminated", "flat-arrays", "mixed-arrays", "nul-then-more")],
                          CompressionType.NONE),
        "msgpack": mcap_file("odd", "jsonschema", schema, "msgpack", list(msgpack_payloads.values()),
                             CompressionType.ZSTD),
    }
    for stem, data in files.items():
        put("cursor", f"family-{stem}", cursor_head(1, 0x6A09E667 ^ len(stem)) + data)


if __name__ == "__main__":
    for old in CORPUS.glob("*/seed-*"):
        old.unlink()
    mcap_seeds()
    cursor_seeds()
    cursor_reach_seeds()
    wire_seeds()
    idl_seeds()
    idl_layout_seeds()
    json_seeds()
    protobuf_seeds()
    service_seeds()
    repeated_name_seeds()
    ros2_equals_seeds()
    ros2_line_seeds()
    caseless_union_seeds()
    union_text_seeds()
    root_union_seeds()
    scope_seeds()
    unindexed_chunk_seeds()
    enum_literal_seeds()
    ros_blank_time_digit_seeds()
    top_level_and_switch_seeds()
    json_family_seeds()
    for d in sorted(CORPUS.iterdir()):
        files = list(d.iterdir())
        print(f"{d.name}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")
