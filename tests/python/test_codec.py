"""RosCdrCodec against independent serializers: rosbags (ROS 2 CDR and ROS 1),
Python's json, msgpack, and protobuf's own descriptor sets."""
import array
import json
import math
import random

import pytest

msgpack = pytest.importorskip("msgpack")
np = pytest.importorskip("numpy")
pytest.importorskip("google.protobuf")
pytest.importorskip("rosbags")
from google.protobuf import descriptor_pb2, struct_pb2, timestamp_pb2  # noqa: E402
from rosbags.interfaces import Nodetype  # noqa: E402
from rosbags.typesys import Stores, get_typestore  # noqa: E402

import trelvik  # noqa: E402

ROS2 = get_typestore(Stores.ROS2_HUMBLE)
ROS1 = get_typestore(Stores.ROS1_NOETIC)

REAL_TYPES = [
    "sensor_msgs/msg/Imu",
    "nav_msgs/msg/Odometry",
    "tf2_msgs/msg/TFMessage",
    "diagnostic_msgs/msg/DiagnosticArray",
    "sensor_msgs/msg/PointCloud2",
    "sensor_msgs/msg/Image",
    "sensor_msgs/msg/JointState",
    "visualization_msgs/msg/MarkerArray",
]

INT_RANGES = {
    "int8": (-128, 127), "uint8": (0, 255), "int16": (-2**15, 2**15 - 1), "uint16": (0, 2**16 - 1),
    "int32": (-2**31, 2**31 - 1), "uint32": (0, 2**32 - 1), "int64": (-2**63, 2**63 - 1),
    "uint64": (0, 2**64 - 1),
    # Signed in one dialect and unsigned in the other: values both read alike.
    "byte": (0, 127), "char": (0, 127),
}
NUMPY_DTYPES = {"float32": np.float32, "float64": np.float64, "bool": np.bool_, "byte": np.uint8, "char": np.uint8}


def random_base(rng, typ):
    if typ in INT_RANGES:
        lo, hi = INT_RANGES[typ]
        return rng.choice([lo, hi, 0, rng.randint(lo, hi)])
    if typ == "float32":
        return float(np.float32(rng.uniform(-1e6, 1e6)))
    if typ == "float64":
        return rng.choice([rng.uniform(-1e12, 1e12), 0.0, -0.0, 5e-324])
    if typ == "bool":
        return rng.random() < 0.5
    if typ == "string":
        return "".join(rng.choice("abc_xyzé€") for _ in range(rng.randint(0, 6)))
    raise AssertionError(typ)


def random_array(rng, store, elem, n):
    kind, detail = elem
    if kind == Nodetype.BASE:
        typ = detail[0]
        values = [random_base(rng, typ) for _ in range(n)]
        if typ == "string":
            return values
        return np.array(values, dtype=NUMPY_DTYPES.get(typ, getattr(np, typ, None)))
    return [random_msg(rng, store, detail) for _ in range(n)]


def random_msg(rng, store, typename):
    _, fields = store.fielddefs[typename]
    values = {}
    for name, (kind, detail) in fields:
        if kind == Nodetype.BASE:
            values[name] = random_base(rng, detail[0])
        elif kind == Nodetype.NAME:
            values[name] = random_msg(rng, store, detail)
        elif kind == Nodetype.ARRAY:
            values[name] = random_array(rng, store, detail[0], detail[1])
        else:
            values[name] = random_array(rng, store, detail[0], rng.randint(0, 3))
    return store.types[typename](**values)


def int32(value):
    return (value + 2**31) % 2**32 - 2**31


def expected_value(store, value, ros1):
    """What the codec returns for a rosbags value."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, list):
        return [expected_value(store, v, ros1) for v in value]
    if hasattr(value, "__msgtype__"):
        if ros1 and value.__msgtype__ == "builtin_interfaces/msg/Time":
            # A ROS 1 time's halves arrive as unsigned 32-bit numbers.
            return {"sec": value.sec % 2**32, "nsec": value.nanosec % 2**32}
        if ros1 and value.__msgtype__ == "builtin_interfaces/msg/Duration":
            # A ROS 1 duration's as signed ones.
            return {"sec": int32(value.sec), "nsec": int32(value.nanosec)}
        _, fields = store.fielddefs[value.__msgtype__]
        if not ros1 and [name for name, _ in fields] == ["structure_needs_at_least_one_member"]:
            return {}  # rosbags' member for a message without fields, its byte read as nothing
        return {name: expected_value(store, getattr(value, name), ros1) for name, _ in fields}
    return value


def plain(value):
    """The codec's value with typed arrays as lists."""
    if isinstance(value, array.array):
        return value.tolist()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


@pytest.mark.parametrize("typename", REAL_TYPES)
def test_ros2_cdr_matches_rosbags(typename):
    definition = ROS2.generate_msgdef(typename, ros_version=2)[0].encode()
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", definition, typename)
    rng = random.Random(typename)
    for _ in range(20):
        msg = random_msg(rng, ROS2, typename)
        for little in (True, False):
            payload = bytes(ROS2.serialize_cdr(msg, typename, little_endian=little))
            assert plain(codec.decode(payload)) == expected_value(ROS2, msg, False)


def test_every_type_of_the_ros2_stores_matches_rosbags():
    """Each message type of every ROS 2 store of rosbags, as its definition
    reads (constants among its lines), each distinct definition once."""
    seen = set()
    for store_name in [s for s in Stores if s.name.startswith("ROS2")]:
        store = get_typestore(store_name)
        for typename in sorted(store.fielddefs):
            definition = store.generate_msgdef(typename, ros_version=2)[0]
            if definition in seen:
                continue
            seen.add(definition)
            codec = trelvik.RosCdrCodec("ros2msg", "cdr", definition.encode(), typename)
            rng = random.Random(typename)
            for little in (True, False):
                msg = random_msg(rng, store, typename)
                payload = bytes(store.serialize_cdr(msg, typename, little_endian=little))
                assert plain(codec.decode(payload)) == expected_value(store, msg, False), (store_name, typename)
    assert len(seen) > 200


@pytest.mark.parametrize("typename", REAL_TYPES)
def test_ros1_matches_rosbags(typename):
    if typename not in ROS1.fielddefs:
        pytest.skip("not a ROS 1 type")
    definition = ROS1.generate_msgdef(typename, ros_version=1)[0].encode()
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", definition, typename)
    rng = random.Random(typename)
    for _ in range(20):
        msg = random_msg(rng, ROS1, typename)
        payload = bytes(ROS1.serialize_ros1(msg, typename))
        assert plain(codec.decode(payload)) == expected_value(ROS1, msg, True)


def test_typed_arrays_have_their_type_codes():
    definition = b"int8[] a\nuint8[] b\nint16[] c\nuint16[] d\nint32[] e\nuint32[] f\nint64[] g\nuint64[] h\n" \
                 b"float32[] i\nfloat64[] j\nfloat64[] empty\n"
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", definition, "p/T")
    payload = b""
    for fmt, values in zip("bBhHiIqQfd", [[-1], [255], [-2], [65535], [-3], [2**32 - 1], [-4], [2**64 - 1],
                                          [1.5], [2.25]]):
        payload += len(values).to_bytes(4, "little") + array.array(fmt, values).tobytes()
    payload += (0).to_bytes(4, "little")
    out = codec.decode(payload)
    for key, code in zip("abcdefghij", "bBhHiIqQfd"):
        assert isinstance(out[key], array.array) and out[key].typecode == code
    assert out["h"].tolist() == [2**64 - 1]
    assert out["empty"].typecode == "d" and len(out["empty"]) == 0


def test_ros1_time_is_sec_then_nsec_and_fields_filter():
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", b"time t\nuint64 u\nstring s\n", "p/T")
    payload = (5).to_bytes(4, "little") + (7).to_bytes(4, "little") + (2**64 - 1).to_bytes(8, "little") + \
        (1).to_bytes(4, "little") + b"x"
    out = codec.decode(payload)
    assert list(out["t"].items()) == [("sec", 5), ("nsec", 7)]
    assert out["u"] == 2**64 - 1
    assert codec.decode_fields(payload, []) == {}
    assert codec.decode_fields(payload, [""]) == out
    # A time is one value: a path to one of its halves selects it whole.
    assert codec.decode_fields(payload, ("t.nsec", "s")) == {"t": {"sec": 5, "nsec": 7}, "s": "x"}


# ---- JSON and MessagePack ----------------------------------------------------

JSON_SCHEMA = json.dumps({
    "type": "object",
    "properties": {
        "ints": {"type": "array", "items": {"type": "integer"}},
        "floats": {"type": "array", "items": {"type": "number"}},
        "grid": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}},
        "pose": {"type": "object", "properties": {"x": {"type": "number"},
                                                  "tags": {"type": "array", "items": {"type": "string"}}}},
        "name": {"type": "string"},
    },
}).encode()


def random_json_value(rng, depth):
    choice = rng.randrange(8 if depth < 4 else 5)
    if choice == 0:
        return None
    if choice == 1:
        return rng.random() < 0.5
    if choice == 2:
        return rng.choice([0, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63, rng.randint(-1000, 1000)])
    if choice == 3:
        return rng.choice([0.5, -2.25, 1e300, rng.uniform(-1e9, 1e9)])
    if choice == 4:
        return "".join(rng.choice("ab\"\\\n\té€😀") for _ in range(rng.randint(0, 5)))
    if choice in (5, 6):
        return [random_json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(["ints", "floats", "grid", "pose", "name", "x", "tags", "k", ""]):
            random_json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def typed_or_list(values, kind):
    """The typed array the codec makes of a numeric field's array, or None
    when some element does not convert."""
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            return None
        if kind == "q":
            if not isinstance(v, int) or not -2**63 <= v < 2**63:
                return None
            out.append(v)
        else:
            out.append(float(v))
    return out


# The test schema as the codec sees it: member -> (typed-array code, nested definition).
POSE = {"x": ("d", None), "tags": (None, None)}
ROOT = {"ints": ("q", None), "floats": ("d", None), "grid": ("d", None), "pose": (None, POSE), "name": (None, None)}


def expected_tree(value, info=None, definition=ROOT):
    """What the codec yields for a parsed JSON/MessagePack value under the
    test schema: None members of dicts are left out, arrays of numeric fields
    become typed arrays when every element converts."""
    if isinstance(value, dict):
        return {str(k): expected_tree(v, definition.get(str(k)) if definition else None, None)
                for k, v in value.items() if v is not None}
    if isinstance(value, list):
        if info is not None and info[0] is not None:
            typed = typed_or_list(value, info[0])
            if typed is not None:
                return typed
        return [expected_tree(e, info, info[1] if info else None) if isinstance(e, dict)
                else expected_tree(e, info) for e in value]
    return value


def random_docs(seed, count=400):
    rng = random.Random(seed)
    for _ in range(count):
        doc = {k: random_json_value(rng, 1) for k in rng.sample(["ints", "floats", "grid", "pose", "name", "z"],
                                                               rng.randint(0, 6))}
        if rng.random() < 0.3:
            doc["ints"] = [rng.randint(-2**63, 2**63 - 1) for _ in range(rng.randint(0, 5))]
            doc["floats"] = [rng.choice([1, 2.5, -7]) for _ in range(rng.randint(0, 5))]
        yield doc


def test_json_matches_python_json():
    codec = trelvik.RosCdrCodec("jsonschema", "json", JSON_SCHEMA, "T")
    for doc in random_docs(1):
        text = json.dumps(doc)
        assert plain(codec.decode(text.encode())) == expected_tree(json.loads(text)), text


def test_msgpack_matches_msgpack():
    codec = trelvik.RosCdrCodec("", "msgpack", JSON_SCHEMA, "T")
    for doc in random_docs(2):
        packed = msgpack.packb(doc)
        assert plain(codec.decode(packed)) == expected_tree(msgpack.unpackb(packed, strict_map_key=False))


def test_msgpack_specific_values():
    codec = trelvik.RosCdrCodec("flatbuffer", "msgpack", JSON_SCHEMA, "T")
    payload = msgpack.packb({1: "a", -2: b"\x00\x01", "f": np.float32(1.5).item(), "u": 2**64 - 1,
                             "e": msgpack.ExtType(5, b"xy"), "bad": b"\xff"}, use_single_float=True)
    assert codec.decode(payload) == {"1": "a", "-2": b"\x00\x01", "f": 1.5, "u": 2**64 - 1, "e": b"xy",
                                     "bad": b"\xff"}
    # A string that is not UTF-8 arrives as bytes; a float key is skipped.
    raw = b"\x82\xa1\xff\x01\xcb" + b"\x00" * 8 + b"\x02"
    assert codec.decode(b"\x81\xa1s\xa1\xff") == {"s": b"\xff"}
    assert codec.decode(raw) == {}
    assert codec.decode(msgpack.packb({"floats": [np.float32(0.1).item()]}, use_single_float=True)) == \
        {"floats": array.array("d", [float(np.float32(0.1))])}


@pytest.mark.parametrize("payload,message", [
    (b"", "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"),
    (b"\xdd\xff\xff\xff\xff", "invalid MessagePack message: I/O error while reading marker byte: failed to fill whole buffer"),
    (b"\x81\xa1a\xdb\xff\xff\xff\xff", "invalid MessagePack message: I/O error while reading non-marker bytes: failed to fill whole buffer"),
    (b"\x91" * 1024 + b"\xc0", "invalid MessagePack message: depth limit exceeded"),
    (b"\x90", "MessagePack message root is not a map"),
])
def test_msgpack_bad_payloads(payload, message):
    codec = trelvik.RosCdrCodec("", "msgpack", b"", "T")
    with pytest.raises(trelvik.CodecError) as e:
        codec.decode(payload)
    assert str(e.value) == "corrupt_input: decode failed: Decode error: " + message
    assert e.value.code == trelvik.ErrorCode.CORRUPT_INPUT


@pytest.mark.parametrize("payload,start", [
    (b"", "invalid JSON message: parse error at line 1, column 1"),
    (b"[]", "JSON message root is not an object"),
    (b'{"a": 1} 2', "invalid JSON message: parse error at line 1, column 10"),
    (b'{"a":' + b"[" * 127 + b"]" * 127 + b"}", "invalid JSON message: recursion limit exceeded at line 1, column 132"),
    (b'{"a":' + b"[" * 1000000, "invalid JSON message: recursion limit exceeded"),
    (b'{"a": "\xff"}', "invalid JSON message: parse error"),
])
def test_json_bad_payloads(payload, start):
    codec = trelvik.RosCdrCodec("json", "json", JSON_SCHEMA, "T")
    with pytest.raises(trelvik.CodecError) as e:
        codec.decode(payload)
    assert str(e.value).startswith("corrupt_input: decode failed: Decode error: " + start)


def test_json_null_member_absent_but_null_element_kept_and_later_duplicate_wins():
    codec = trelvik.RosCdrCodec("json", "json", b"", "T")
    assert codec.decode(b'{"a": null, "b": [null, 1], "c": 1, "c": 2}') == {"b": [None, 1], "c": 2}
    assert codec.decode_fields(b'{"a": {"b": 1, "c": 2}, "d": 3}', ["a.c"]) == {"a": {"c": 2}}


def test_decode_fields_with_a_path_of_many_full_stops():
    # Each full stop is one more level of the compiled paths.
    codec = trelvik.RosCdrCodec("json", "json", b"", "T")
    dots = "." * 200000
    assert codec.decode_fields(b'{"a": 1}', [dots]) == {}
    assert codec.decode_fields(b'{"a": 1}', [dots, "a"]) == {"a": 1}


def test_schema_errors_raise_at_construction():
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("jsonschema", "json", b"{", "T")
    assert str(e.value).startswith("unsupported_encoding: schema parse failed: JSON error: parse error at line 1")
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("flatbuffer", "flatbuffer", b"", "T")
    assert str(e.value) == "unsupported_encoding: schema parse failed: Unsupported schema encoding: flatbuffer"
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("", "cdr", b"", "T")
    assert str(e.value) == ('unsupported_encoding: schema parse failed: Unsupported schema encoding: '
                            '"" (self-describing)')
    with pytest.raises(TypeError):
        trelvik.RosCdrCodec("json", "json", bytearray(b"{}"), "T")
    codec = trelvik.RosCdrCodec("json", "json", b"{}", "T")
    with pytest.raises(TypeError):
        codec.decode(bytearray(b"{}"))
    with pytest.raises(TypeError):
        codec.decode_fields(b"{}", "a.b")


# ---- Protocol Buffers -----------------------------------------------------------

def descriptor_set(*files):
    fds = descriptor_pb2.FileDescriptorSet()
    for f in files:
        proto = descriptor_pb2.FileDescriptorProto()
        f.CopyToProto(proto)
        fds.file.append(proto)
    return fds.SerializeToString()


def test_protobuf_resolves_then_refuses_every_payload(caplog):
    data = descriptor_set(struct_pb2.DESCRIPTOR, timestamp_pb2.DESCRIPTOR)
    with caplog.at_level("DEBUG", logger="dravon.decode.protobuf"):
        codec = trelvik.RosCdrCodec("protobuf", "protobuf", data, "google/protobuf/Struct")
    assert [r.getMessage() for r in caplog.records if r.name == "dravon.decode.protobuf"] == [
        "Protobuf decoder: schema 'google/protobuf/Struct' resolved to 'google.protobuf.Struct' (1 fields)"]
    for payload in (b"", b"\x08\x01"):
        with pytest.raises(trelvik.CodecError) as e:
            codec.decode(payload)
        assert str(e.value) == ("unsupported_encoding: this decoder computes only numeric statistics; "
                                "it does not decode messages into values")
        assert e.value.code == trelvik.ErrorCode.UNSUPPORTED_ENCODING
    with pytest.raises(trelvik.CodecError):
        codec.decode_fields(b"", ["a"])


def test_protobuf_not_found_lists_messages():
    data = descriptor_set(timestamp_pb2.DESCRIPTOR)
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("protobuf", "protobuf", data, "a/B")
    assert str(e.value) == ("unsupported_encoding: schema parse failed: Decode error: Message type 'a/B' "
                            "(normalised: 'a.B') not found in FileDescriptorSet. Available: "
                            "[\"google.protobuf.Timestamp\"]")
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("protobuf", "protobuf", b"\xff\xff", "a.B")
    assert "Failed to build descriptor pool: " in str(e.value)


def test_protobuf_set_compiled_with_imports_in_any_order():
    dep = descriptor_pb2.FileDescriptorProto(name="geo/point.proto", package="geo", syntax="proto3")
    point = dep.message_type.add(name="Point")
    point.field.add(name="x", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_DOUBLE,
                    label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    top = descriptor_pb2.FileDescriptorProto(name="geo/path.proto", package="geo", syntax="proto3",
                                             dependency=["geo/point.proto", "google/protobuf/timestamp.proto"])
    path = top.message_type.add(name="Path")
    path.field.add(name="points", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                   type_name=".geo.Point", label=descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED)
    path.field.add(name="stamp", number=2, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                   type_name=".google.protobuf.Timestamp", label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    fds = descriptor_pb2.FileDescriptorSet(file=[top, dep])
    trelvik.RosCdrCodec("protobuf", "protobuf", fds.SerializeToString(), "geo/Path")
    # A file whose import is missing fails to link.
    broken = descriptor_pb2.FileDescriptorSet(file=[top])
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("protobuf", "protobuf", broken.SerializeToString(), "geo/Path")
    assert 'Import "geo/point.proto" was not found' in str(e.value)
