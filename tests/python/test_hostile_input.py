"""Mutated schemas and payloads must end in a value or a CodecError, never a
crash or a hang. Seeds are fixed so a failure reproduces."""
import json
import random

import pytest

import trelvik

msgpack = pytest.importorskip("msgpack")

SCHEMAS = [
    ("ros2msg", "cdr", "p/S",
     b"std_msgs/Header header\nfloat64[9] c\nstring<=5 s\nint32[<=3] b\nuint8 A=1\n"
     b"===\nMSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n"),
    ("ros1msg", "ros1", "p/S",
     b"Header header\ntime t\nduration d\nfloat32[] r\nstring s\n================\n"
     b"MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n"),
    ("omgidl", "cdr", "m::S",
     b"module m { typedef long V[3]; enum E { A, @value(5) B };\n"
     b"@mutable struct In { @id(1) long a; @optional string s; sequence<double, 4> d; };\n"
     b"union U switch (E) { case A: double x; case B: In i; default: string t; };\n"
     b"const long N = 2 * (3 + 1);\n"
     b"@appendable struct S { In in; U u; V v[N]; sequence<U> us; }; };"),
    ("jsonschema", "json", "j", json.dumps({"type": "object", "properties": {
        "a": {"type": "array", "items": {"type": "object", "properties": {
            "x": {"type": "number"}, "y": {"type": "array", "items": {"type": "integer"}}}}},
        "b": {"type": "string"}}}).encode()),
]
TOKENS = [b"[", b"]", b"{", b"}", b"<", b">", b"=", b"\n", b"::", b"@", b"(", b")", b"#", b"MSG: ", b"====\n",
          b"sequence<", b"struct ", b"union ", b"0x", b"99999999999999999999"]
CDR_HEADERS = [b"\x00\x01\x00\x00", b"\x00\x00\x00\x00", b"\x00\x07\x00\x00", b"\x00\x09\x00\x00",
               b"\x00\x0b\x00\x00", b"\x00\x0a\x00\x00"]


def mutate(rng, data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        if not b:
            b = bytearray(b"x")
        i = rng.randrange(len(b))
        op = rng.random()
        if op < 0.3:
            b[i] = rng.randrange(256)
        elif op < 0.5:
            del b[i:i + rng.randint(1, 8)]
        elif op < 0.7:
            b[i:i] = bytes(b[rng.randrange(len(b)):][:rng.randint(1, 40)])
        elif op < 0.85:
            b[i:i] = rng.choice(TOKENS)
        else:
            del b[i:]
    return bytes(b)


def payload(rng, message_encoding):
    if message_encoding == "json":
        return mutate(rng, json.dumps({"a": [{"x": 1.5, "y": [1, 2, 3]}], "b": "s"}).encode())
    body = bytes(rng.choice([0, 1, 2, 3, 255, rng.randrange(256)]) for _ in range(rng.choice([0, 4, 8, 16, 40, 100])))
    return rng.choice(CDR_HEADERS) + body if message_encoding == "cdr" else body


@pytest.mark.parametrize("seed", range(4))
def test_mutated_schemas_and_payloads(seed):
    rng = random.Random(seed)
    for _ in range(600):
        schema_encoding, message_encoding, name, text = rng.choice(SCHEMAS)
        try:
            codec = trelvik.RosCdrCodec(schema_encoding, message_encoding, mutate(rng, text), name)
        except trelvik.CodecError:
            continue
        for _ in range(4):
            p = payload(rng, message_encoding)
            for call in (lambda: codec.decode(p), lambda: codec.decode_fields(p, ["a.x", "header", "in.d", "u"])):
                try:
                    call()
                except trelvik.CodecError:
                    pass


def test_mutated_msgpack_payloads():
    rng = random.Random(7)
    codec = trelvik.RosCdrCodec("jsonschema", "msgpack", SCHEMAS[3][3], "j")
    base = msgpack.packb({"a": [{"x": 1.5, "y": [1, 2, 3]}], "b": "s"})
    for _ in range(3000):
        try:
            codec.decode(mutate(rng, base))
        except trelvik.CodecError:
            pass
