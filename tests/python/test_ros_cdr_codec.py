import array
import json
import math

import pytest

import trelvik
from plain_values import plain

rosbags = pytest.importorskip("rosbags")
from rosbags.typesys import Stores, get_typestore  # noqa: E402

TS2 = get_typestore(Stores.ROS2_HUMBLE)
TS1 = get_typestore(Stores.ROS1_NOETIC)


def ros2_codec(typename):
    msgdef = TS2.generate_msgdef(typename)[0]
    return trelvik.RosCdrCodec("ros2msg", "cdr", msgdef.encode(), typename)


def ros1_codec(typename):
    msgdef = TS1.generate_msgdef(typename)[0]
    return trelvik.RosCdrCodec("ros1msg", "ros1", msgdef.encode(), typename)


def normalise(value):
    """rosbags message objects -> plain Python values as trelvik returns them."""
    np = pytest.importorskip("numpy")

    if hasattr(value, "__dataclass_fields__"):
        names = [n for n in value.__dataclass_fields__ if n != "__msgtype__"]
        if type(value).__name__ in ("builtin_interfaces__msg__Time", "builtin_interfaces__msg__Duration"):
            return {"sec": value.sec, "nsec": value.nanosec}
        return {n: normalise(getattr(value, n)) for n in names}
    if isinstance(value, np.ndarray):
        return [normalise(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [normalise(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def sample_imu():
    Imu = TS2.types["sensor_msgs/msg/Imu"]
    Header = TS2.types["std_msgs/msg/Header"]
    Time = TS2.types["builtin_interfaces/msg/Time"]
    Q = TS2.types["geometry_msgs/msg/Quaternion"]
    V = TS2.types["geometry_msgs/msg/Vector3"]
    np = pytest.importorskip("numpy")

    return Imu(
        header=Header(stamp=Time(sec=17, nanosec=42), frame_id="imu_link"),
        orientation=Q(x=0.0, y=0.5, z=-1.25, w=1.0),
        orientation_covariance=np.arange(9, dtype=np.float64),
        angular_velocity=V(x=1.0, y=2.0, z=3.0),
        angular_velocity_covariance=np.zeros(9, dtype=np.float64),
        linear_acceleration=V(x=-9.81, y=math.pi, z=1e-300),
        linear_acceleration_covariance=np.full(9, 0.25),
    )


def test_imu_matches_rosbags_values():
    msg = sample_imu()
    payload = bytes(TS2.serialize_cdr(msg, "sensor_msgs/msg/Imu"))
    out = ros2_codec("sensor_msgs/msg/Imu").decode(payload)
    assert isinstance(out["orientation_covariance"], array.array)
    assert out["orientation_covariance"].typecode == "d"
    expected = normalise(msg)
    got = plain(out)
    assert got == expected


def test_decode_fields_selects_paths():
    msg = sample_imu()
    payload = bytes(TS2.serialize_cdr(msg, "sensor_msgs/msg/Imu"))
    codec = ros2_codec("sensor_msgs/msg/Imu")
    assert codec.decode_fields(payload, ["orientation.y"]) == {"orientation": {"y": 0.5}}
    assert codec.decode_fields(payload, ("header.frame_id", "angular_velocity.z")) == {
        "header": {"frame_id": "imu_link"}, "angular_velocity": {"z": 3.0}}
    assert codec.decode_fields(payload, []) == {}
    assert plain(codec.decode_fields(payload, [""])) == plain(codec.decode(payload))


def test_decode_fields_with_changing_path_lists():
    msg = sample_imu()
    payload = bytes(TS2.serialize_cdr(msg, "sensor_msgs/msg/Imu"))
    codec = ros2_codec("sensor_msgs/msg/Imu")

    class Text(str):
        pass

    paths = ["orientation.y"]
    calls = [
        (paths, {"orientation": {"y": 0.5}}),
        (["orientation.y"], {"orientation": {"y": 0.5}}),
        (("orientation.y",), {"orientation": {"y": 0.5}}),
        (["orientation.z"], {"orientation": {"z": -1.25}}),
        ([Text("orientation.z"), "header.stamp"], {"orientation": {"z": -1.25},
                                                   "header": {"stamp": {"sec": 17, "nsec": 42}}}),
        (["orientation.z"], {"orientation": {"z": -1.25}}),
        ([], {}),
        ([], {}),
        (["orientation.yy"], {"orientation": {}}),
    ]
    for arg, expected in calls:
        assert codec.decode_fields(payload, arg) == expected, arg
    paths.append("angular_velocity.x")
    assert codec.decode_fields(payload, paths) == {"orientation": {"y": 0.5}, "angular_velocity": {"x": 1.0}}
    assert codec.decode_fields(payload, paths) == {"orientation": {"y": 0.5}, "angular_velocity": {"x": 1.0}}
    # Argument errors stay whatever was asked before.
    for bad in ["orientation.y", ["orientation.y", 1], [b"orientation.y"], None]:
        with pytest.raises(TypeError):
            codec.decode_fields(payload, bad)


def test_ros1_time_and_uint64_extremes():
    msgdef = b"time stamp\nduration d\nuint64 big\nint64 small\n"
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", msgdef, "test/Times")
    import struct

    payload = struct.pack("<IIiiQq", 5, 6, 7, 8, 2**64 - 1, -2**63)
    out = codec.decode(payload)
    assert out["stamp"] == {"sec": 5, "nsec": 6}
    assert list(out["stamp"]) == ["sec", "nsec"]
    assert out["big"] == 2**64 - 1
    assert out["small"] == -2**63


EMPTY_USES = "std_msgs/Empty e\nint32 x\nstd_msgs/Empty[] es\nstd_msgs/Empty[2] pair\nfloat64 y\n"


def test_empty_ros2_messages_take_their_placeholder_byte():
    # ROS 2 type support gives a message without fields one uint8 member,
    # which every ROS 2 writer serializes.
    pytest.importorskip("mcap_ros2")
    from rosbags.typesys import get_types_from_msg
    from mcap_ros2._dynamic import serialize_dynamic

    ts = get_typestore(Stores.ROS2_HUMBLE)
    ts.register(get_types_from_msg(EMPTY_USES, "my_msgs/msg/Uses"))
    Uses, Empty = ts.types["my_msgs/msg/Uses"], ts.types["std_msgs/msg/Empty"]
    msg = Uses(e=Empty(), x=7, es=[Empty(), Empty(), Empty()], pair=[Empty(), Empty()], y=-2.5)
    msgdef = ts.generate_msgdef("my_msgs/msg/Uses")[0]
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", msgdef.encode(), "my_msgs/msg/Uses")
    want = {"e": {}, "x": 7, "es": [{}, {}, {}], "pair": [{}, {}], "y": -2.5}
    encode = serialize_dynamic("my_msgs/msg/Uses", msgdef)["my_msgs/msg/Uses"]
    payloads = [bytes(ts.serialize_cdr(msg, "my_msgs/msg/Uses", little_endian=le)) for le in (True, False)]
    payloads.append(encode({"e": {}, "x": 7, "es": [{}] * 3, "pair": [{}, {}], "y": -2.5}))
    assert payloads[0] == payloads[2]
    assert payloads[0][:12].hex() == "000100000000000007000000"
    for payload in payloads:
        assert codec.decode(payload) == want
        for name in want:
            assert codec.decode_fields(payload, [name]) == {name: want[name]}
    # A ROS 1 definition of the same text reads no such byte.
    ts1 = get_typestore(Stores.ROS1_NOETIC)
    ts1.register(get_types_from_msg(EMPTY_USES, "my_msgs/msg/Uses"))
    Uses1, Empty1 = ts1.types["my_msgs/msg/Uses"], ts1.types["std_msgs/msg/Empty"]
    ros1 = ts1.serialize_ros1(Uses1(e=Empty1(), x=7, es=[Empty1()] * 3, pair=[Empty1()] * 2, y=-2.5),
                              "my_msgs/msg/Uses")
    codec1 = trelvik.RosCdrCodec("ros1msg", "ros1", ts1.generate_msgdef("my_msgs/msg/Uses")[0].encode(),
                                 "my_msgs/Uses")
    assert codec1.decode(bytes(ros1)) == want


def test_ros1_sequences_of_empty_messages():
    from rosbags.typesys import get_types_from_msg

    ts1 = get_typestore(Stores.ROS1_NOETIC)
    ts1.register(get_types_from_msg("std_msgs/Empty[] e\n", "my_msgs/msg/Many"))
    Many, Empty = ts1.types["my_msgs/msg/Many"], ts1.types["std_msgs/msg/Empty"]
    msgdef = ts1.generate_msgdef("my_msgs/msg/Many")[0].encode()
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", msgdef, "my_msgs/Many")
    for n in (0, 1, 5):
        payload = bytes(ts1.serialize_ros1(Many(e=[Empty()] * n), "my_msgs/msg/Many"))
        assert payload == n.to_bytes(4, "little")
        assert codec.decode(payload) == {"e": [{}] * n}
        assert codec.decode_fields(payload, ["e"]) == {"e": [{}] * n}
    # The bound on values that take no bytes still holds.
    with pytest.raises(trelvik.CodecError, match="take no bytes exceeds the limit"):
        codec.decode(b"\xff\xff\xff\xff")


def test_bare_type_names_prefer_the_referring_package():
    # Two sections end in Point; the root of my_msgs names its own bare.
    msgdef = (
        "geometry_msgs/Point a\nPoint b\n"
        "================================================================================\n"
        "MSG: geometry_msgs/Point\nfloat64 x\nfloat64 y\nfloat64 z\n"
        "================================================================================\n"
        "MSG: my_msgs/Point\nint32 id\n")
    import struct

    payload = b"\x00\x01\x00\x00" + struct.pack("<dddi", 1.0, 2.0, 3.0, 9)
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", msgdef.encode(), "my_msgs/msg/Pair")
    assert codec.decode(payload) == {"a": {"x": 1.0, "y": 2.0, "z": 3.0}, "b": {"id": 9}}


def test_empty_typed_array_keeps_type_code():
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"float32[] values\nint16[] other\n", "t/A")
    out = codec.decode(b"\x00\x01\x00\x00" + b"\x00" * 8)
    assert out["values"] == array.array("f") and out["values"].typecode == "f"
    assert out["other"].typecode == "h"


@pytest.mark.parametrize("code", "bBhHiIqQfd")
@pytest.mark.parametrize("count", [1, 7, 5000])
def test_typed_arrays_of_every_kind_and_size(code, count):
    # Below and above the size from which the array is copied from a view.
    names = {"b": "int8", "B": "uint8", "h": "int16", "H": "uint16", "i": "int32", "I": "uint32",
             "q": "int64", "Q": "uint64", "f": "float32", "d": "float64"}
    codec = trelvik.RosCdrCodec("ros1msg", "ros1", f"{names[code]}[] v\nuint8 tail\n".encode(), "t/A")
    values = array.array(code, [(i * 37) % 100 for i in range(count)])
    for _ in range(3):
        out = codec.decode(len(values).to_bytes(4, "little") + values.tobytes() + b"\x09")
        assert out == {"v": values, "tail": 9}
        assert out["v"].typecode == code


def test_payload_names_at_a_reused_address_are_read_anew():
    # Payloads of one size tend to land where the previous one was freed:
    # names taken from them must not be confused with earlier ones.
    json_codec = trelvik.RosCdrCodec("jsonschema", "json", b"{}", "t")
    msgpack_codec = trelvik.RosCdrCodec("", "msgpack", b"", "t")
    msgpack = pytest.importorskip("msgpack")

    for i in range(300):
        doc = {f"k{i:03d}": i, "same": -i, f"{i:03d}x": [i]}
        assert json_codec.decode(json.dumps(doc).encode()) == doc
        assert msgpack_codec.decode(msgpack.packb(doc)) == doc


def test_decode_inside_a_finalizer_run_during_decode():
    # The collector may run finalizers while a decode allocates; a finalizer
    # that decodes with the same codec must not disturb the outer decode.
    import gc

    msg = sample_imu()
    payload = bytes(TS2.serialize_cdr(msg, "sensor_msgs/msg/Imu"))
    codec = ros2_codec("sensor_msgs/msg/Imu")
    expected = plain(codec.decode(payload))
    inner = []

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            inner.append(codec.decode_fields(payload, ["header"]))

    old = gc.get_threshold()
    gc.collect()
    try:
        gc.set_threshold(1)
        for _ in range(50):
            Cycle()
            assert plain(codec.decode(payload)) == expected
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert inner and all(plain(v) == {"header": expected["header"]} for v in inner)


def test_json_null_field_absent_and_null_element_none():
    schema = json.dumps({"type": "object", "properties": {
        "a": {"type": "integer"}, "b": {"type": "array", "items": {"type": "integer"}}}}).encode()
    codec = trelvik.RosCdrCodec("jsonschema", "json", schema, "t")
    assert codec.decode(b'{"a": null, "b": [1, null, 3]}') == {"b": [1, None, 3]}


@pytest.mark.parametrize("enc, msg_enc, data, name, text", [
    ("flatbuffer", "cdr", b"", "x",
     "unsupported_encoding: schema parse failed: Unsupported schema encoding: flatbuffer"),
])
def test_construction_failures(enc, msg_enc, data, name, text):
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.RosCdrCodec(enc, msg_enc, data, name)
    assert str(info.value) == text
    assert info.value.code == trelvik.ErrorCode.UNSUPPORTED_ENCODING


def test_unreadable_definition_message():
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 \xff\n", "t/Bad")
    assert str(info.value).startswith("unsupported_encoding: schema parse failed: Decode error: ")


def test_short_cdr_payload_is_corrupt_input():
    codec = ros2_codec("std_msgs/msg/String")
    with pytest.raises(trelvik.CodecError) as info:
        codec.decode(b"\x00\x01")
    e = info.value
    assert e.code == "corrupt_input"
    assert str(e) == "corrupt_input: decode failed: Decode error: CDR payload too short for encapsulation header"
    assert e.row_number is None and e.field_path is None


def test_wstring_raises_unsupported_message():
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"wstring w\n", "t/W")
    with pytest.raises(trelvik.UnsupportedMessage) as info:
        codec.decode(b"\x00\x01\x00\x00" + b"\x01\x00\x00\x00" + b"a\x00\x00\x00")
    e = info.value
    assert e.code == trelvik.ErrorCode.UNSUPPORTED_MATERIALIZATION
    assert e.row_number is None
    assert not str(e).startswith("unsupported_materialization")


def test_protobuf_codec_refuses_decoding():
    pytest.importorskip("google.protobuf")
    from google.protobuf import descriptor_pb2, timestamp_pb2

    fds = descriptor_pb2.FileDescriptorSet()
    timestamp_pb2.DESCRIPTOR.CopyToProto(fds.file.add())
    codec = trelvik.RosCdrCodec("protobuf", "protobuf", fds.SerializeToString(), "google.protobuf.Timestamp")
    with pytest.raises(trelvik.CodecError) as info:
        codec.decode(b"")
    assert info.value.code == "unsupported_encoding"


@pytest.mark.parametrize("call", [
    lambda c: c.decode(bytearray(b"\x00\x01\x00\x00")),
    lambda c: c.decode(memoryview(b"\x00\x01\x00\x00")),
    lambda c: c.decode_fields(b"\x00\x01\x00\x00", "a.b"),
    lambda c: c.decode_fields(b"\x00\x01\x00\x00", [1]),
    lambda c: c.decode_fields(b"\x00\x01\x00\x00", 5),
    lambda c: c.decode(),
    lambda c: c.decode(b"", extra=1),
    lambda c: trelvik.RosCdrCodec.decode(object(), b""),
    lambda c: trelvik.RosCdrCodec("ros2msg", "cdr", bytearray(b"int32 a"), "t"),
    lambda c: trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a"),
    lambda c: trelvik.RosCdrCodec(1, "cdr", b"int32 a", "t"),
])
def test_argument_type_errors(call):
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a\n", "t/A")
    with pytest.raises(TypeError):
        call(codec)


def test_argument_error_texts():
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a\n", "t/A")
    with pytest.raises(TypeError, match=r"^argument 'paths': "):
        codec.decode_fields(b"", "a")
    with pytest.raises(TypeError, match=r"^argument 'payload': 'bytearray' object cannot be converted"):
        codec.decode(bytearray())
    # The interpreter's own descriptor check refuses a foreign receiver first.
    with pytest.raises(TypeError):
        trelvik.RosCdrCodec.decode(object(), b"")


def test_hash_and_module():
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a\n", "t/A")
    hash(codec)
    assert trelvik.RosCdrCodec.__module__ == "builtins"
    assert trelvik.RosCdrCodec.__text_signature__ == "(schema_encoding, message_encoding, schema_data, schema_name)"


ROS1_TIMES = b"""duration d
time t
duration[] ds
duration[2] pair
p/Inner inner
================================================================================
MSG: p/Inner
duration d
time t
"""


# A ROS 1 duration has two signed halves, as genpy reads them; a time keeps
# unsigned ones. Both decode roads and every shape of field agree.
def test_ros1_durations_keep_their_sign():
    import struct

    codec = trelvik.RosCdrCodec("ros1msg", "ros1", ROS1_TIMES, "p/Times")
    payload = (struct.pack("<iiII", -2, -5, 3_000_000_000, 4_000_000_000)
               + struct.pack("<Iiiii", 2, -1, 0, 7, -7)
               + struct.pack("<iiii", -2_147_483_648, 2_147_483_647, 1, -1)
               + struct.pack("<iiII", -3, 999_999_999, 2**32 - 1, 0))
    want = {
        "d": {"sec": -2, "nsec": -5},
        "t": {"sec": 3_000_000_000, "nsec": 4_000_000_000},
        "ds": [{"sec": -1, "nsec": 0}, {"sec": 7, "nsec": -7}],
        "pair": [{"sec": -2_147_483_648, "nsec": 2_147_483_647}, {"sec": 1, "nsec": -1}],
        "inner": {"d": {"sec": -3, "nsec": 999_999_999}, "t": {"sec": 2**32 - 1, "nsec": 0}},
    }
    assert codec.decode(payload) == want
    assert codec.decode_fields(payload, ["d", "inner.d", "inner.t", "ds"]) == {
        "d": want["d"], "ds": want["ds"], "inner": want["inner"]}
    assert codec.decode_fields(payload, ["pair", "t"]) == {"pair": want["pair"], "t": want["t"]}
