#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz harness into fuzz/corpus/<harness>/
from the repository's test fixtures, plus a few hand-made JSON, MessagePack
and Protocol Buffers samples. The input layouts are those described at the
top of each harness. Run from anywhere; rewrites the seed-* files only."""
import json
import pathlib
import struct

import msgpack
from google.protobuf import descriptor_pb2, timestamp_pb2, struct_pb2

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


# The cursor fixtures that seed the scan harnesses, with the modes each gets.
SCAN_FIXTURES = {"plain_none": (0, 3), "plain_lz4": (2,), "plain_zstd": (1, 4 | 16), "wide_window": (0, 8 | 32),
                 "same_topic": (2, 3), "missing_schema": (0,), "message_in_summary": (0,), "nostats_zstd": (1,),
                 "stats_channel_lies": (0,), "summary_crc_mismatch": (0,)}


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
        if f.parent.name == "fixtures" and f.stem in SCAN_FIXTURES:
            for mode in SCAN_FIXTURES[f.stem]:
                head = struct.pack("<BIH", mode, (0x1234567 * (mode + 1)) & 0xFFFFFFFF, 1) + b"/chatter\n" + b"std_msgs/String\n"
                put("summary_scan", f"{f.stem}-{mode}", head + data)
                if mode != 3:
                    put("cursor", f"{f.stem}-{mode}", struct.pack("<BIH", mode, (0x7654321 * (mode + 1)) & 0xFFFFFFFF, 1) + b"/chatter\n"
                        + data)


def codec_seed(harness, name, mode, schema_name, schema, payload=None):
    out = bytes([mode, 0x5A]) + schema_name.encode() + b"\n" + schema
    if payload is not None:
        out += b"\0" + payload
    put(harness, name, out)


def wire_seeds():
    for f in sorted((TESTS / "wire" / "fixtures").glob("*.json")):
        fx = json.loads(f.read_text())
        payload = bytes.fromhex(fx["payload"])
        msgdef = fx["msgdef"].encode()
        if fx["encoding"] == "ros1":
            codec_seed("schema_rosmsg", f.stem, 0, fx["type"], msgdef)
            for mode in (0, 0x10, 0x20 | 0x40, 0x80):
                if len(payload) < 20000:
                    codec_seed("decode_ros1", f"{f.stem}-{mode}", mode, fx["type"], msgdef, payload)
        else:
            codec_seed("schema_rosmsg", f.stem, 1, fx["type"], msgdef)
            for mode in (0, 0x10, 0x20 | 0x40, 0x80):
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
            codec_seed("decode_cdr", f"idl-{short}", 1, t, idl, payload)
            codec_seed("decode_cdr", f"msg-{short}", 0, t, text(t, "msg", "MSG"), payload)
    status = (TESTS / "idl" / "fixtures" / "dds" / "Status.idl").read_bytes()
    codec_seed("schema_idl", "dds-status", 1, "dds_demo::Status", status)
    codec_seed("schema_idl", "dds-track", 1, "Track", status)
    for name in ("full", "sparse", "default_branch"):
        payload = bytes.fromhex((TESTS / "idl" / "fixtures" / "cdr" / f"dds_{name}.hex").read_text().strip())
        codec_seed("decode_cdr", f"dds-{name}", 2, "dds_demo::Status", status, payload)
        codec_seed("decode_cdr", f"dds-{name}-sel", 2 | 0x40, "dds_demo::Status", status, payload)
    payload = bytes.fromhex((TESTS / "idl" / "fixtures" / "cdr" / "dds_track.hex").read_text().strip())
    codec_seed("decode_cdr", "dds-track", 2, "Track", status, payload)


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
    for mode in (0, 0x10, 0x20 | 0x40, 0x80):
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


if __name__ == "__main__":
    for old in CORPUS.glob("*/seed-*"):
        old.unlink()
    mcap_seeds()
    wire_seeds()
    idl_seeds()
    json_seeds()
    protobuf_seeds()
    for d in sorted(CORPUS.iterdir()):
        files = list(d.iterdir())
        print(f"{d.name}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")
