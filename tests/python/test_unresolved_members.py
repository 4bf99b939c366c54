"""Members whose type the schema does not define, read through RosCdrCodec and
through open_mcap_file. ROS 2's builtin_interfaces Time and Duration need no
section of their own: they read as the well-known messages, as the ROS 2
readers read them. Any other field or member that is read by position refuses
the schema, since the bytes of every member after it could not be placed; so
does an IDL member whose array dimension gives no size, or a union case label
without a value. A member of a mutable struct is left out without moving the
members after it, unless its member id is not known. A service or action
definition stored as a ROS message schema is refused too: read as a message
it lost the request and response, or ran them together; and so is a message
or IDL struct or union that declares two fields or members of one name, which
gave both columns the one name and the first one's value. A ROS 2 line is
read as ROS 2's own parser (rosidl) reads it, and a line it refuses as
rosbags reads it: a constant where they read one, a field where they read
one (such a field read as a constant was left out, and the fields after it
took its bytes; such a constant read as a field took theirs). A line
neither reads is refused, and so is one rosidl reads otherwise on another
CPython release, by a digit only some releases take. ROS 2's `time` and
`duration` read one way whichever reader reads their line; ROS 1 lines are
trimmed as ROS 1's own parser (genmsg) trims them.
Payloads come from independent writers (mcap-ros2-support, mcap-ros1-support,
rosbags, pycdr2)."""
import collections
import dataclasses
import io
import random
import typing

import pytest

import trelvik
from mcap_files import channel_file, decode_both, read_all, values
from plain_values import plain
from xtypes_writers import make_class

SEP = "=" * 80 + "\n"
TIME = SEP + "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n"
DURATION = SEP + "MSG: builtin_interfaces/msg/Duration\nint32 sec\nuint32 nanosec\n"


def rows(data):
    """The value columns of every row the cursor reads from `data`."""
    return values(read_all(data)[0])


def refusals(schema_name, encoding, text, message_encoding, payloads):
    """The CodecErrors of RosCdrCodec and of a cursor over the payloads."""
    with pytest.raises(trelvik.CodecError) as by_codec:
        trelvik.RosCdrCodec(encoding, message_encoding, text.encode(), schema_name)
    with pytest.raises(trelvik.CodecError) as by_cursor:
        rows(channel_file(schema_name, encoding, text.encode(), message_encoding, payloads))
    return by_codec.value, by_cursor.value


def assert_refused(schema_name, encoding, text, message_encoding, payloads, message):
    """Both roads refuse the schema as unsupported, with `message`."""
    by_codec, by_cursor = refusals(schema_name, encoding, text, message_encoding, payloads)
    assert str(by_codec) == f"unsupported_encoding: {message}"
    assert str(by_cursor) == f"unsupported_encoding channel 1 schema 1: {message}"
    for e in (by_codec, by_cursor):
        assert e.code == trelvik.ErrorCode.UNSUPPORTED_ENCODING


# ---- ROS 2 builtin times ---------------------------------------------------------------------------


def mcap_ros2_file(schema_name, text, message):
    from mcap_ros2.writer import Writer
    out = io.BytesIO()
    writer = Writer(out)
    schema = writer.register_msgdef(schema_name, text)
    writer.write_message("/t", schema, message, log_time=1, publish_time=1)
    writer.finish()
    return out.getvalue()


def test_builtin_time_without_section_as_mcap_ros2_support_reads_it():
    text = "builtin_interfaces/Time stamp\nint32 value\n"
    data = mcap_ros2_file("pkg/msg/Stamped", text, {"stamp": {"sec": 5, "nanosec": 6}, "value": 42})
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory
    ((schema, channel, message, peer),) = make_reader(
        io.BytesIO(data), decoder_factories=[DecoderFactory()]).iter_decoded_messages()
    want = {"stamp": {"sec": peer.stamp.sec, "nanosec": peer.stamp.nanosec}, "value": peer.value}
    assert want == {"stamp": {"sec": 5, "nanosec": 6}, "value": 42}
    codec = trelvik.RosCdrCodec(schema.encoding, channel.message_encoding, schema.data, schema.name)
    assert codec.decode(message.data) == want
    assert rows(data) == [want]
    # The same as with the section written out, the Arrow schema included.
    with_section = mcap_ros2_file("pkg/msg/Stamped", text + TIME, {"stamp": {"sec": 5, "nanosec": 6}, "value": 42})
    assert read_all(with_section)[0].equals(read_all(data)[0])


def test_builtin_times_spelled_with_msg_as_rosbags_reads_them():
    pytest.importorskip("rosbags")
    from rosbags.typesys import Stores, get_typestore, get_types_from_msg
    text = "builtin_interfaces/msg/Duration d\nbuiltin_interfaces/Duration[2] e\nbuiltin_interfaces/msg/Time[] ts\n"
    store = get_typestore(Stores.EMPTY)
    store.register(get_types_from_msg(text, "pkg/msg/Spans"))
    Time, Duration = store.types["builtin_interfaces/msg/Time"], store.types["builtin_interfaces/msg/Duration"]
    value = store.types["pkg/msg/Spans"](d=Duration(sec=-3, nanosec=4), e=[Duration(sec=1, nanosec=2)] * 2,
                                         ts=[Time(sec=7, nanosec=8), Time(sec=2**31 - 1, nanosec=999_999_999)])
    payload = bytes(store.serialize_cdr(value, "pkg/msg/Spans"))
    peer = store.deserialize_cdr(payload, "pkg/msg/Spans")
    as_dict = lambda t: {"sec": t.sec, "nanosec": t.nanosec}  # noqa: E731
    want = {"d": as_dict(peer.d), "e": [as_dict(t) for t in peer.e], "ts": [as_dict(t) for t in peer.ts]}
    decoded, cursor_rows = decode_both("pkg/msg/Spans", "ros2msg", text.encode(), "cdr", [payload])
    assert decoded == cursor_rows == [want]
    decoded, cursor_rows = decode_both("pkg/msg/Spans", "ros2msg", (text + DURATION + TIME).encode(), "cdr",
                                         [payload])
    assert decoded == cursor_rows == [want]


# ---- refusals ---------------------------------------------------------------------------------------


def rosbags_store(store_name, definitions):
    """A rosbags type store with the types read from (definition, name) pairs."""
    pytest.importorskip("rosbags")
    from rosbags.typesys import Stores, get_typestore, get_types_from_msg
    store = get_typestore(getattr(Stores, store_name))
    for text, name in definitions:
        store.register(get_types_from_msg(text, name))
    return store


def rosbags_payload(store_name, definitions, type_name, fields, ros1=False):
    """A payload that rosbags writes for `type_name`, its types read from
    (definition, name) pairs."""
    store = rosbags_store(store_name, definitions)
    value = store.types[type_name](**fields(store.types))
    return bytes(store.serialize_ros1(value, type_name) if ros1 else store.serialize_cdr(value, type_name))


def pycdr2_payload(annotation, fields, values, name="S", field_annotations=None):
    pycdr2 = pytest.importorskip("pycdr2")
    from pycdr2 import annotations
    cls = dataclasses.make_dataclass(name, fields, bases=(pycdr2.IdlStruct,),
                                     namespace={"__idl_field_annotations__": field_annotations or {}})
    cls = getattr(annotations, annotation)(cls)
    return cls(**values).serialize(use_version_2=annotation != "final")


def pycdr2_union_in_struct(annotation, cases, branch, value):
    """A payload of `struct O { U u; long k; }` with k 9, both of the given
    extensibility, U on a long discriminator with the (label, name, type)
    cases and the member `branch` set to `value`."""
    pycdr2 = pytest.importorskip("pycdr2")
    from pycdr2 import annotations, types
    union = make_class(pycdr2.IdlUnion, "U", {"__annotations__": {n: types.case[label, t] for label, n, t in cases}},
                       discriminator=types.int32)
    union = getattr(annotations, annotation)(union)
    return pycdr2_payload(annotation, [("u", union), ("k", types.int32)], {"u": union(**{branch: value}), "k": 9},
                          name="O")


def ros_cases():
    foo = ("int32 a\nint32 b\n", "pkg/msg/Foo")
    yield pytest.param("pkg/msg/Stamped", "ros2msg", "cdr", "pkg/Foo stamp\nint32 value\n",
           rosbags_payload("EMPTY", [foo, ("pkg/Foo stamp\nint32 value\n", "pkg/msg/Stamped")],
                           "pkg/msg/Stamped", lambda t: {"stamp": t["pkg/msg/Foo"](a=5, b=6), "value": 42}),
           "field 'stamp' in 'pkg/msg/Stamped': its type 'pkg/Foo'", id="ros2 field of no section")
    yield pytest.param("pkg/Stamped", "ros1msg", "ros1",
           "int8 k\nbuiltin_interfaces/Time[] stamps\n",
           rosbags_payload("EMPTY", [("int8 k\nbuiltin_interfaces/Time[] stamps\n", "pkg/msg/Stamped")],
                           "pkg/msg/Stamped", lambda t: {"k": 1, "stamps": []}, ros1=True),
           "field 'stamps' in 'pkg/Stamped': its type 'builtin_interfaces/Time[]'",
           id="ros1 builtin time has no default")
    yield pytest.param("pkg/Outer", "ros1msg", "ros1",
           "pkg/Inner i\nint32 value\n" + SEP + "MSG: pkg/Inner\npkg/Foo f\n",
           rosbags_payload("EMPTY", [foo, ("pkg/Foo f\n", "pkg/msg/Inner"), ("pkg/Inner i\nint32 value\n",
                                                                             "pkg/msg/Outer")],
                           "pkg/msg/Outer",
                           lambda t: {"i": t["pkg/msg/Inner"](f=t["pkg/msg/Foo"](a=5, b=6)), "value": 42},
                           ros1=True),
           "field 'f' in 'pkg/Inner': its type 'pkg/Foo'", id="ros1 nested section missing")


UNRESOLVED = " does not resolve to one the decoder can read or step over"
UNSIZED = " does not give a size the decoder can read (an integer literal or constant, 0 or more)"
UNVALUED = (" does not give a value the decoder can read (a number, character, boolean, enumerator or integer "
            "constant)")
NO_ID = " does not give a member id the decoder can read (an integer literal or constant, 0 or more)"


def idl_cases():
    """(label, root name, refused text, the text that reads the payload as
    written (or None) and the values it gives, the payload, what is refused).
    Read with the refused text, the payloads gave the later members the bytes
    of the one that cannot be read: m 1 and k 2 for the dimensions, the union
    as its discriminator alone and k 7 for the case label, c 2 (b's value) for
    the member id; the member id written as a constant's name did the same."""
    types = pytest.importorskip("pycdr2.types")
    int32 = types.int32
    yield ("map", "Root", "@final struct Root { map<long, long> m; long t; };", None, None,
           pycdr2_payload("final", [("m", typing.Dict[int32, int32]), ("t", int32)], {"m": {1: 2}, "t": 7}),
           "member 'm' in 'Root': its type 'map<long, long>'" + UNRESOLVED)
    yield ("unknown name", "S", "struct S { long a; unknown_t b; long c; };",
           "struct S { long a; long b; long c; };", {"a": 1, "b": 2, "c": 3},
           pycdr2_payload("appendable", [("a", int32), ("b", int32), ("c", int32)], {"a": 1, "b": 2, "c": 3}),
           "member 'b' in 'S': its type 'unknown_t'" + UNRESOLVED)
    yield ("sequence of unknown", "S", "@final struct S { sequence<unknown_t> s; long c; };",
           "@final struct S { sequence<long> s; long c; };", {"s": [1, 2], "c": 3},
           pycdr2_payload("final", [("s", types.sequence[int32]), ("c", int32)], {"s": [1, 2], "c": 3}),
           "member 's' in 'S': its type 'sequence<unknown_t>'" + UNRESOLVED)
    array = {"m": [1, 2, 3], "k": 9}
    final_array = pycdr2_payload("final", [("m", types.array[int32, 3]), ("k", int32)], array)
    yield ("dimension expression", "S", "@final struct S { long m[2+1]; long k; };",
           "@final struct S { long m[3]; long k; };", array, final_array,
           "member 'm' in 'S': its array dimension '2+1'" + UNSIZED)
    yield ("dimension of no constant", "S", "struct S { long m[N]; long k; };",
           "const long N = 3; struct S { long m[N]; long k; };", array,
           pycdr2_payload("appendable", [("m", types.array[int32, 3]), ("k", int32)], array),
           "member 'm' in 'S': its array dimension 'N'" + UNSIZED)
    yield ("negative dimension", "S", "const long N = -3; @final struct S { long m[N]; long k; };",
           "const long N = 3; @final struct S { long m[N]; long k; };", array, final_array,
           "member 'm' in 'S': its array dimension 'N'" + UNSIZED)
    yield ("typedef dimension", "S", "typedef long T[2+1]; @final struct S { T m; long k; };",
           "typedef long T[3]; @final struct S { T m; long k; };", array, final_array,
           "member 'm' in 'S': its type 'T'" + UNRESOLVED)
    cases = [(2, "a", int32), (3, "b", types.int64)]
    union = {"u": {"$discriminator": 2, "a": 7}, "k": 9}
    yield ("case label expression", "O",
           "@final union U switch (long) { case 1+1: long a; case 3: long long b; }; @final struct O { U u; long k; };",
           "@final union U switch (long) { case 2: long a; case 3: long long b; }; @final struct O { U u; long k; };",
           union, pycdr2_union_in_struct("final", cases, "a", 7),
           "member 'a' in 'U': its case label '1+1'" + UNVALUED)
    yield ("case label of no constant", "O",
           "union U switch (long) { case TWO: long a; case 3: long long b; }; struct O { U u; long k; };",
           "const long TWO = 2; union U switch (long) { case TWO: long a; case 3: long long b; };"
           " struct O { U u; long k; };",
           union, pycdr2_union_in_struct("appendable", cases, "a", 7),
           "member 'a' in 'U': its case label 'TWO'" + UNVALUED)
    # The writer places b by its id 2 and c by the id after it, 3.
    abc = [("a", int32), ("b", int32), ("c", int32)]
    yield ("member id expression", "S", "@mutable struct S { long a; @id(1+1) long b; long c; };",
           "const long B_ID = 2; @mutable struct S { long a; @id(B_ID) long b; long c; };",
           {"a": 1, "b": 2, "c": 3},
           pycdr2_payload("mutable", abc, {"a": 1, "b": 2, "c": 3}, field_annotations={"b": {"id": 2}}),
           "member 'b' in 'S': its annotation '@id(1+1)'" + NO_ID)
    yield ("hashed member id", "S", "@mutable struct S { long a; @hashid long b; long c; };", None, None,
           pycdr2_payload("mutable", abc, {"a": 1, "b": 2, "c": 3}, field_annotations={"b": {"hash_id": None}}),
           "member 'b' in 'S': its annotation '@hashid' asks for a hashed member id, which the decoder does not "
           "compute")


# ---- service and action definitions ---------------------------------------------------------------

# As rosbag2 stores a service-event channel's schema: the service's text
# behind a first delimiter line, then its dependencies.
CHANGE_STATE = """# The requested transition.
#
# This change state service will fail if the transition is not possible.
Transition transition

---

# Indicates whether the service was able to initiate the state transition
bool success
"""
TRANSITION = SEP + """MSG: lifecycle_msgs/msg/Transition
uint8 TRANSITION_CREATE = 0
uint8 TRANSITION_CONFIGURE = 1
uint8 TRANSITION_ACTIVATE = 3

# The transition id from above definitions.
uint8 id

# A text label of the transition.
string label
"""
FIBONACCI = "int32 order\n---\nint32[] sequence\n---\nint32[] partial_sequence\n"


def change_state_event():
    """What rosbag2 writes for one lifecycle_msgs/srv/ChangeState_Event: its
    info, the request (a transition to activate) and no response."""
    np = pytest.importorskip("numpy")
    event_fields = ("service_msgs/ServiceEventInfo info\nChangeState_Request[<=1] request\n"
                    "ChangeState_Response[<=1] response\n")
    # rosbags places every type it reads from text under msg/; the layout is the same.
    return rosbags_payload(
        "ROS2_JAZZY", [("lifecycle_msgs/Transition transition\n", "lifecycle_msgs/msg/ChangeState_Request"),
                       ("bool success\n", "lifecycle_msgs/msg/ChangeState_Response"),
                       (event_fields, "lifecycle_msgs/msg/ChangeState_Event")],
        "lifecycle_msgs/msg/ChangeState_Event",
        lambda t: {"info": t["service_msgs/msg/ServiceEventInfo"](
                       event_type=1, stamp=t["builtin_interfaces/msg/Time"](sec=1, nanosec=2),
                       client_gid=np.arange(16, dtype=np.uint8), sequence_number=1),
                   "request": [t["lifecycle_msgs/msg/ChangeState_Request"](
                       transition=t["lifecycle_msgs/msg/Transition"](id=3, label="activate"))],
                   "response": []})


def definition_cases():
    """(schema name, encoding, message encoding, text, payload, and either
    what the refusal says the text holds or the value it reads as)."""
    event = change_state_event()
    name = "lifecycle_msgs/srv/ChangeState_Event"
    rosbag2 = SEP + "SRV: lifecycle_msgs/srv/ChangeState\n" + CHANGE_STATE + TRANSITION
    yield pytest.param(name, "ros2msg", "cdr", rosbag2, event,
                       f"'{name}' holds a service definition (a 'SRV:' section)", id="rosbag2 service")
    yield pytest.param(name, "ros2msg", "cdr", CHANGE_STATE + TRANSITION, event,
                       f"'{name}' holds a service definition (a '---' line)", id="service text first")
    yield pytest.param("p/srv/Add", "ros1msg", "ros1", "int32 a\nint32 b\n---\nint32 sum\n",
                       rosbags_payload("EMPTY", [("int32 a\nint32 b\n", "p/msg/Add")], "p/msg/Add",
                                       lambda t: {"a": 1, "b": 2}, ros1=True),
                       "'p/srv/Add' holds a service definition (a '---' line)", id="ros1 service")
    feedback = "p/action/Fibonacci_FeedbackMessage"
    yield pytest.param(feedback, "ros2msg", "cdr", SEP + "ACTION: p/action/Fibonacci\n" + FIBONACCI,
                       b"\x00\x01\x00\x00" + bytes(20),
                       f"'{feedback}' holds an action definition (an 'ACTION:' section)", id="rosbag2 action")
    yield pytest.param("p/action/Fibonacci", "ros2msg", "cdr", FIBONACCI, b"\x00\x01\x00\x00" + bytes(4),
                       "'p/action/Fibonacci' holds an action definition (two '---' lines)", id="action text")
    yield pytest.param("std_msgs/msg/Empty", "ros2msg", "cdr", "", b"\x00\x01\x00\x00\x00", {}, id="empty")
    text = "# ---\nint32 a # --- the rest is comment\nint32 b\n"
    yield pytest.param("p/msg/Pair", "ros2msg", "cdr", text,
                       rosbags_payload("EMPTY", [(text, "p/msg/Pair")], "p/msg/Pair", lambda t: {"a": 5, "b": -6}),
                       {"a": 5, "b": -6}, id="dashes in comments")


def assert_read_or_refused(name, encoding, message_encoding, text, payload, want, refusal):
    """Both roads read the payload as `want` when it is a value, and refuse
    the schema with `refusal` when `want` is a text."""
    if isinstance(want, dict):
        assert decode_both(name, encoding, text.encode(), message_encoding, [payload]) == ([want], [want])
        return
    assert_refused(name, encoding, text, message_encoding, [payload], f"schema parse failed: Decode error: {refusal}")


@pytest.mark.parametrize("name,encoding,message_encoding,text,payload,want", list(definition_cases()))
def test_service_or_action_definition_refuses_the_schema(name, encoding, message_encoding, text, payload, want):
    assert_read_or_refused(name, encoding, message_encoding, text, payload, want, f"ROS schema: {want}, not a message")


# ---- names declared twice ---------------------------------------------------------------------------


def twice_cases():
    """(schema name, encoding, message encoding, text, payload, and either the
    refusal's text or the value it reads as). Each payload is written for the
    same layout with the later field renamed; read with the name twice it gave
    both columns the first field's value (or, for ROS 1 durations, the time's
    halves), and RosCdrCodec one key of the last."""
    types = pytest.importorskip("pycdr2.types")
    before = "a field before it has the same name"
    yield pytest.param("p/msg/M", "ros2msg", "cdr", "uint32 a\nint32 a\n",
                       rosbags_payload("EMPTY", [("uint32 a\nint32 b\n", "p/msg/M")], "p/msg/M",
                                       lambda t: {"a": 7, "b": -9}),
                       f"ROS schema: cannot read field 'a' in 'p/msg/M': {before}", id="ros2 root")
    yield pytest.param("p/M", "ros1msg", "ros1", "time a\nduration a\n",
                       rosbags_payload("EMPTY", [("time a\nduration b\n", "p/msg/M")], "p/msg/M",
                                       lambda t: {"a": t["builtin_interfaces/msg/Time"](sec=1, nanosec=2),
                                                  "b": t["builtin_interfaces/msg/Duration"](sec=-2, nanosec=5)},
                                       ros1=True),
                       f"ROS schema: cannot read field 'a' in 'p/M': {before}", id="ros1 time and duration")
    inner = ("int8 v\nint16 w\n", "p/msg/Inner")
    yield pytest.param("p/msg/M", "ros2msg", "cdr", "p/Inner i\n" + SEP + "MSG: p/Inner\nint8 v\nint16 v\n",
                       rosbags_payload("EMPTY", [inner, ("p/Inner i\n", "p/msg/M")], "p/msg/M",
                                       lambda t: {"i": t["p/msg/Inner"](v=1, w=-300)}),
                       f"ROS schema: cannot read field 'v' in 'p/Inner': {before}", id="ros2 section")
    int32, uint32 = types.int32, types.uint32
    ab = pycdr2_payload("appendable", [("a", int32), ("b", uint32)], {"a": -7, "b": 9})
    before = "a member before it has the same name"
    yield pytest.param("T", "omgidl", "cdr", "struct T { int32 a; uint32 a; };", ab,
                       f"IDL: cannot read member 'a' in 'T': {before}", id="idl struct")
    yield pytest.param("T", "omgidl", "cdr", "struct B { int32 a; }; struct T : B { uint32 a; };", ab,
                       "IDL: cannot read member 'a' in 'T': its base 'B' has a member of the same name",
                       id="idl base")
    yield pytest.param("O", "omgidl", "cdr",
                       "union U switch (long) { case 1: long a; case 2: unsigned long a; }; struct O { U u; long k; };",
                       pycdr2_union_in_struct("appendable", [(1, "a", int32), (2, "b", uint32)], "b", 5),
                       f"IDL: cannot read member 'a' in 'U': {before}", id="idl union")
    # Kept: a constant is no field, and one name in two messages is two.
    yield pytest.param("p/M", "ros1msg", "ros1", "int32 A=3\nint32 A\n",
                       rosbags_payload("EMPTY", [("int32 A\n", "p/msg/M")], "p/msg/M", lambda t: {"A": 5}, ros1=True),
                       {"A": 5}, id="ros1 constant and field")
    pair = ("int8 a\nint8 v\n", "p/msg/A")
    yield pytest.param("p/msg/M", "ros2msg", "cdr", "p/A a\nint8 v\n" + SEP + "MSG: p/A\nint8 a\nint8 v\n",
                       rosbags_payload("EMPTY", [pair, ("p/A a\nint8 v\n", "p/msg/M")], "p/msg/M",
                                       lambda t: {"a": t["p/msg/A"](a=1, v=2), "v": 3}),
                       {"a": {"a": 1, "v": 2}, "v": 3}, id="ros2 one name in two messages")


@pytest.mark.parametrize("name,encoding,message_encoding,text,payload,want", list(twice_cases()))
def test_name_declared_twice_refuses_the_schema(name, encoding, message_encoding, text, payload, want):
    assert_read_or_refused(name, encoding, message_encoding, text, payload, want, want)


@pytest.mark.parametrize("name,encoding,message_encoding,text,payload,what", list(ros_cases()))
def test_ros_field_without_definition_refuses_the_schema(name, encoding, message_encoding, text, payload, what):
    assert_refused(name, encoding, text, message_encoding, [payload],
                   f"schema parse failed: Decode error: ROS schema: cannot read {what} has no definition in the schema")


def test_idl_member_that_cannot_be_read_refuses_the_schema():
    """A type that does not resolve, an array dimension without a size or a
    case label without a value, in a member read by position."""
    for label, name, text, readable, want, payload, what in idl_cases():
        by_codec, by_cursor = refusals(name, "omgidl", text, "cdr", [payload])
        message = f"schema parse failed: Decode error: IDL: cannot read {what}"
        assert str(by_codec) == f"unsupported_encoding: {message}", label
        assert str(by_cursor) == f"unsupported_encoding channel 1 schema 1: {message}", label
        if readable is not None:
            codec = trelvik.RosCdrCodec("omgidl", "cdr", readable.encode(), name)
            assert plain(codec.decode(payload)) == want, label


@pytest.mark.parametrize("member,b_type", [("unknown_t b", "int32"), ("long b[2+1]", "array"),
                                           ("long b[N]", "array")])
def test_mutable_member_that_cannot_be_read_is_left_out(member, b_type):
    """The members after it keep the ids the writer gave them."""
    types = pytest.importorskip("pycdr2.types")
    int32 = types.int32
    b = (types.array[int32, 3], [4, 5, 6]) if b_type == "array" else (int32, 2)
    payload = pycdr2_payload("mutable", [("a", int32), ("b", b[0]), ("c", int32)], {"a": 1, "b": b[1], "c": 3})
    decoded, cursor_rows = decode_both("S", "omgidl", f"@mutable struct S {{ long a; {member}; long c; }};".encode(),
                                       "cdr", [payload])
    assert decoded == cursor_rows == [{"a": 1, "c": 3}]


CASELESS = "its union 'U' has no case label its discriminator can hold and no default, so where it ends is not known"


@pytest.mark.parametrize("union_ext,struct_ext,want", [
    ("final", "final", None), ("appendable", "final", None), ("final", "appendable", None),
    ("appendable", "mutable", {"k": 9}), ("final", "mutable", {"k": 9})])
def test_union_without_case_table_refuses_a_read_by_position(union_ext, struct_ext, want):
    """No octet holds the label 300 and there is no default: read by position,
    the union was taken for no bytes and k read its discriminator ({'k': 44});
    an appendable union in XCDR2 was passed over by its length, but left out
    without a word. Behind a member header it is passed over, as before, and
    k keeps its value. The payloads are written for the label 44, which reads
    them whole."""
    pycdr2 = pytest.importorskip("pycdr2")
    from pycdr2 import annotations, types
    union = make_class(pycdr2.IdlUnion, "U", {"__annotations__": {"a": types.case[44, types.int32]}},
                       discriminator=types.uint8)
    union = getattr(annotations, union_ext)(union)
    cls = dataclasses.make_dataclass("O", [("u", union), ("k", types.int32)], bases=(pycdr2.IdlStruct,))
    cls = getattr(annotations, struct_ext)(cls)
    versions = (1, 2) if union_ext == struct_ext == "final" else (2,)
    payloads = [cls(u=union(a=5), k=9).serialize(use_version_2=version == 2) for version in versions]
    text = f"@{union_ext} union U switch (octet) {{ case 300: long a; }}; @{struct_ext} struct O {{ U u; long k; }};"
    whole = {"u": {"$discriminator": 44, "a": 5}, "k": 9}
    assert decode_both("O", "omgidl", text.replace("300", "44").encode(), "cdr", payloads) == (
        [whole] * len(payloads), [whole] * len(payloads))
    if want is None:
        assert_refused("O", "omgidl", text, "cdr", payloads,
                       f"schema parse failed: Decode error: IDL: cannot read member 'u' in 'O': {CASELESS}")
    else:
        assert decode_both("O", "omgidl", text.encode(), "cdr", payloads) == (
            [want] * len(payloads), [dict(want, u=None)] * len(payloads))


# ---- ROS 2 lines holding '=': constants, defaults and neither ------------------------------------


def peer_fields(store, type_name, payload):
    """The fields rosbags reads from `payload`, by name in its order, as plain values."""
    peer = store.deserialize_cdr(payload, type_name)
    return {name: plain(getattr(peer, name).tolist() if hasattr(getattr(peer, name), "tolist")
                        else getattr(peer, name))
            for name, _ in store.fielddefs[type_name][1]}


def default_value_cases():
    """(text, the field values rosbags writes, the constants rosbags reads).
    A constant has a primitive type without array or bound, a name in ROS 2's
    constant form alone before the first '=', and a value; any other line
    with an '=' is a field whose default value, holding the '=', decoding
    passes over."""
    yield pytest.param('string a "x=1"\nint32 b\n', {"a": "q", "b": 5}, {}, id="x=1")
    yield pytest.param('string a "x = 1"\nint32 b\n', {"a": "q", "b": 5}, {}, id="x = 1")
    yield pytest.param('int32 c 3\nstring a "x=1"\nint32 b\n', {"c": -7, "a": "q", "b": 5}, {},
                       id="after a default without '='")
    yield pytest.param("int32 X=1\nstring S = a=b\nint32 b\n", {"b": 5}, {"X": 1, "S": "a=b"}, id="constants")
    yield pytest.param("int32 A_1 = 1\nuint8 B = x # c\nint32 b\n", {"b": 5}, {"A_1": 1, "B": "x # c"},
                       id="constants of any value")
    # Read as constants, these were dropped and z took their bytes.
    for line, value in [("int32 a = 1", 2), ("int32 Ab = 1", 2), ("int32 AB_ = 1", 2), ("int32 A__B = 1", 2),
                        ("int32[] A = 1", [2, 3]), ("int32 A =", 2), ("int32 A = # c", 2),
                        ("string<=5 S = ab", "cd"), ("int32[<=3] A = 1", [2]), ("float64[2] A = [1, 2]", [2.5, 3.0])]:
        name = line.split()[1]
        yield pytest.param(f"{line}\nint32 z\n", {name: value, "z": -5}, {}, id=line)


@pytest.mark.parametrize("text,fields,constants", list(default_value_cases()))
def test_ros2_default_value_holding_equals_keeps_its_field(text, fields, constants):
    """Read as a constant, such a field was dropped and the fields after it
    took its bytes (the first case gave {'b': 2}, the string's length field)."""
    np = pytest.importorskip("numpy")
    store = rosbags_store("EMPTY", [(text, "p/msg/M")])
    written = {k: np.array(v, dtype=np.float64 if isinstance(v[0], float) else np.int32) if isinstance(v, list) else v
               for k, v in fields.items()}
    payload = bytes(store.serialize_cdr(store.types["p/msg/M"](**written), "p/msg/M"))
    assert peer_fields(store, "p/msg/M", payload) == fields
    assert {name: value for name, _, value in store.fielddefs["p/msg/M"][0]} == constants
    assert decode_both("p/msg/M", "ros2msg", text.encode(), "cdr", [payload]) == ([fields], [fields])


def rosidl_reading(line):
    """What ROS 2's own parser reads from one line: ('field', Field),
    ('constant', Constant), None for nothing, or 'refused'."""
    pytest.importorskip("mcap_ros2")
    import contextlib
    import os
    from mcap_ros2._vendor.rosidl_adapter.parser import parse_message_string
    try:
        with open(os.devnull, "w") as quiet, contextlib.redirect_stderr(quiet):
            spec = parse_message_string("p", "M", line)
    except Exception:  # any error: it refuses the line
        return "refused"
    if spec.fields:
        return "field", spec.fields[0]
    return ("constant", spec.constants[0]) if spec.constants else None


def rosbags_reading(line):
    """What rosbags reads from one line: ('field', (name, node)), ('constant',
    (name, type, value)), None for nothing, or 'refused'."""
    pytest.importorskip("rosbags")
    from rosbags.typesys import get_types_from_msg
    try:
        consts, fields = get_types_from_msg(line, "p/msg/M")["p/msg/M"]
    except Exception:  # TypesysError, or an assertion for an array constant
        return "refused"
    if fields:
        return "field", fields[0]
    return ("constant", consts[0]) if consts else None


def reading_kind(reading):
    """'field', 'constant', 'refused' or None, of a reading above."""
    return reading if reading in (None, "refused") else reading[0]


def mcap_ros2_payload(type_name, text, fields):
    """A payload mcap-ros2-support writes, reading `text` with ROS 2's parser,
    and the fields its own decoder reads from it."""
    pytest.importorskip("mcap_ros2")
    from mcap_ros2._dynamic import generate_dynamic, serialize_dynamic
    payload = bytes(serialize_dynamic(type_name, text)[type_name](fields))
    peer = generate_dynamic(type_name, text)[type_name](payload)
    return payload, {name: list(getattr(peer, name)) if isinstance(getattr(peer, name), bytes)
                     else plain(getattr(peer, name)) for name in type(peer).__slots__}


def ros2_line_cases():
    """(line before `int32 a` and `int32 b`, what rosidl reads, what rosbags
    reads, the field values written). mcap-ros2-support writes where rosidl
    reads the line, rosbags where it refuses it."""
    for line in ["string EMPTY =", "string EMPTY = # none", "int32 A = 1_000", 'string A = "ab" c',
                 "int32 A = 1\u0660", "uint64 A = 0x_F_F", "float32 A = 1_0.5e1_0"]:
        yield pytest.param(line, "constant", "field", {"a": 1, "b": 256}, id=line)
    yield pytest.param("bool A = TRUE", "constant", "constant", {"a": 1, "b": 256}, id="bool A = TRUE")
    for line, value in [("int32 A = 1 x", -7), ("int32 A = 10abc", -7), ("bool A = true1", True),
                        ("float64 A = 1.5e", 2.5), ("float32 A = 1._5", 2.5)]:
        yield pytest.param(line, "refused", "field", {"A": value, "a": 1, "b": 256}, id=line)
    for line in ["int8 A = 128", "byte B = 256", "int32 C = 1.0"]:
        yield pytest.param(line, "refused", "constant", {"a": 1, "b": 256}, id=line)
    # Each of Python's line breaks ends a line, as str.splitlines ends them.
    for brk in ["\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]:
        yield pytest.param(f"int32 q{brk}int32 r", None, None, {"q": -2, "r": 3, "a": 1, "b": 256}, id=repr(brk))


@pytest.mark.parametrize("line,by_rosidl,by_rosbags,fields", list(ros2_line_cases()))
def test_ros2_line_read_as_rosidl_then_rosbags_read_it(line, by_rosidl, by_rosbags, fields):
    """A constant that rosbags reads as a field ('string EMPTY =') was a field,
    its 4-byte length read from the bytes of `a`; a line whose value rosidl
    refuses was a constant, and `a` took its field's bytes; the second line
    after a lone '\\r' was dropped."""
    text = f"{line}\nint32 a\nint32 b\n"
    if by_rosidl is not None:
        assert reading_kind(rosidl_reading(line)) == by_rosidl
        assert reading_kind(rosbags_reading(line)) == by_rosbags
    if by_rosidl != "refused":
        payload, peer = mcap_ros2_payload("p/msg/M", text, fields)
    else:
        store = rosbags_store("EMPTY", [(text, "p/msg/M")])
        payload = bytes(store.serialize_cdr(store.types["p/msg/M"](**fields), "p/msg/M"))
        peer = peer_fields(store, "p/msg/M", payload)
    assert peer == fields
    assert decode_both("p/msg/M", "ros2msg", text.encode(), "cdr", [payload]) == ([fields], [fields])


@pytest.mark.parametrize("encoding,text,line,why", [
    # rosbags pads to 8 before the empty array; rosidl refuses it.
    ("ros2msg", "uint8 x\nint64[0] a\nint16 b\n", "int64[0] a",
     "its fixed array size is not 1 or more, which ROS 2 does not allow"),
    ("ros2msg", "uint8 x\nint64[-1] a\nint16 b\n", "int64[-1] a",
     "its fixed array size is not 1 or more, which ROS 2 does not allow"),
    ("ros1msg", "int32 [3] a\nint32 b\n", "int32 [3] a",
     "its field name is not a letter followed by letters, digits and '_'"),
    ("ros1msg", "int32[ 3] a\nint32 b\n", "int32[ 3] a",
     "its field name is not a letter followed by letters, digits and '_'"),
])
def test_line_read_by_no_reader_of_its_dialect_refuses_the_schema(encoding, text, line, why):
    """`int64[0] a` was read without padding, so `b` read rosbags' padding;
    a ROS 1 field was named '[3]' or '3]'."""
    name = "p/msg/M" if encoding == "ros2msg" else "p/M"
    if encoding == "ros2msg":
        assert reading_kind(rosidl_reading(line)) == "refused" and reading_kind(rosbags_reading(line)) == "field"
    assert_refused(name, encoding, text, "cdr" if encoding == "ros2msg" else "ros1",
                   [bytes(16)], f"schema parse failed: Decode error: ROS schema: cannot read the line '{line}' in "
                   f"'{name}': {why}")


NEITHER = ("it is neither a constant (a primitive type, a name in upper case, '=' and a value of that type) nor a "
           "field (a type, then a name of letters, digits and '_' that starts with a letter, then an optional default "
           "value)")


@pytest.mark.parametrize("line", ["string <=5 s", "int32 [<=3] q", "int32 = 1", "int32 a=1", "int32 AB_=1",
                                  "int32 _a = 1", "int32[3 A = 1", "int32<=5 A = 1", "Foo_ a = 1",
                                  "int32 A = [1, 2]", "bool B=[true]", "int8 A= 1 2", "int32 [3] a", "int32[ 3] a",
                                  "int32 a 5 6", "int32\u00a0a"])
def test_ros2_line_neither_constant_nor_field_refuses_the_schema(line):
    """No ROS 2 reader reads such a line: rosidl and rosbags refuse the text.
    Taken for a constant named by the text before the '=', or for a field
    named by its second token ('[3]'), it was read without a word, and the
    fields after it were read from the wrong bytes."""
    text = f"int32 y\n{line} # c\nint32 z\n"
    assert rosidl_reading(line) == rosbags_reading(line) == "refused"
    assert_refused("p/msg/M", "ros2msg", text, "cdr", [b"\x00\x01\x00\x00" + bytes(8)],
                   f"schema parse failed: Decode error: ROS schema: cannot read the line '{line}' in 'p/msg/M': "
                   f"{NEITHER}")


# Names in ROS 2's constant form, names ROS 2 gives fields, names only rosbags
# gives fields, and names no line may have.
CONSTANT_NAMES = ["A", "AB", "A_B", "A1", "MAX_2", "X9_Y"]
FIELD_NAMES = ["a", "a_b", "x1", "ab_c9"]
ROSBAGS_FIELD_NAMES = ["Ab", "AB_", "A__B", "aB", "B_", "a__b", "b_"]
BAD_NAMES = ["_a", "1a", "a-b", "[<", "<"]
INT_TYPES = {"int8": (-128, 127), "uint8": (0, 255), "int16": (-2**15, 2**15 - 1), "uint16": (0, 2**16 - 1),
             "int32": (-2**31, 2**31 - 1), "uint32": (0, 2**32 - 1), "int64": (-2**63, 2**63 - 1),
             "uint64": (0, 2**64 - 1), "byte": (0, 127), "char": (0, 127)}
BASE_TYPES = [*INT_TYPES, "bool", "float32", "float64", "string"]
# Values each type takes, in forms both readers read and forms rosidl alone
# reads (Python's int() and float(): '_', prefixes, other scripts' digits).
GOOD_VALUES = {"int": ["1", "0", "-3", "0x1F", "1_000", "0b101", "0o17", "0x_F", "01", "\u0663", "1\u0660"],
               "bool": ["true", "TRUE", "0", "False"],
               "float": ["1.5", "1e3", ".5", "inf", "-NaN", "1_0.5", "-3"],
               "string": ["abc", "a=b", "x y", '"q=1"', "'a b'", "", '"a\\"b"', "'x'", "1 2", '"ab" c']}
# Any value: besides those, ones rosidl refuses (out of range, trailing
# text), ones rosbags reads only in part, and arrays.
VALUES = sorted({v for vs in GOOD_VALUES.values() for v in vs}) + [
    "1__0", "300", "-129", "1e3", "1.5e", "1._5", "true1", "1 x", "10abc", "[1, 2]", "[true]", '"a"b"']
DEFAULTS = [" 5", " true", ' "s"', " [1, 2]", " 1 2", " abc", " 1.5", " [true, false]", ' ["a", "b"]', " 300",
            " \u0662"]
GOOD_SUFFIXES = ["", "", "", "[]", "[2]", "[<=3]", "[+2]", "[1_0]", "[\u0662]"]
SUFFIXES = GOOD_SUFFIXES + ["[<=0]", "[0]", "[-1]", "[ 3]", "[<=+2]"]
LINE_BREAKS = ["\n", "\n", "\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def random_line(rng, name, wild):
    """One ROS 2 line for a field or constant called `name`, or a comment or
    blank line. `wild` is the chance of each of the forms rosidl refuses:
    names, values and array sizes out of its rules, leading blanks."""
    if rng.random() < 0.1:
        return rng.choice(["", "# note", "  # indented", "\t", "#", "# x = 1"])
    odd = lambda: rng.random() < wild  # noqa: E731
    base = rng.choice(BASE_TYPES)
    suffix = rng.choice(SUFFIXES if odd() else GOOD_SUFFIXES)
    typ = base + suffix
    if base == "string" and rng.random() < 0.3:
        typ = f"string<={rng.choice(['3', '9', '+2'] + (['0'] if odd() else []))}{suffix}"
    if rng.random() < wild / 4:  # bounds no ROS 2 reader reads
        typ = rng.choice([f"{base} [<=3]", "string <=5"])
    lead = rng.choice([" ", "\t", "  "]) if odd() else ""
    comment = rng.choice(["", "", "", " # c", "# c = 1"])
    blank = lambda: rng.choice(["", " ", "\t", "  "])  # noqa: E731
    if name in CONSTANT_NAMES and suffix == "" and typ == base and not odd():
        kind = "int" if base in INT_TYPES else "float" if base.startswith("float") else base
        return f"{lead}{typ} {name}{blank()}={blank()}{rng.choice(GOOD_VALUES[kind])}{comment}"
    if odd() or name in BAD_NAMES or typ.find(" ") > 0:
        return f"{lead}{typ} {name}{blank()}={blank()}{rng.choice(VALUES)}{comment}"
    return f"{lead}{typ} {name}{rng.choice(DEFAULTS) if odd() else ''}{comment}"


def random_value(rng, store, node):
    np = pytest.importorskip("numpy")
    from rosbags.interfaces import Nodetype
    kind, detail = node
    if kind == Nodetype.BASE:
        typ, bound = detail
        if typ in INT_TYPES:
            return rng.randint(*INT_TYPES[typ])
        if typ == "bool":
            return rng.random() < 0.5
        if typ == "string":
            return "".join(rng.choice("ab=é") for _ in range(rng.randint(0, bound or 6)))
        return rng.choice([0.0, -2.5, 1e10 if typ == "float64" else 1024.0])
    elem, size = detail
    n = size if kind == Nodetype.ARRAY else rng.randint(0, size or 4)
    items = [random_value(rng, store, elem) for _ in range(n)]
    if elem[1][0] == "string":
        return items
    typ = elem[1][0]
    dtype = {"bool": np.bool_, "byte": np.uint8, "char": np.uint8}.get(typ, getattr(np, typ, None))
    return np.array(items, dtype=dtype)


def rosidl_value(rng, typ):
    """A random value of a field of rosidl's type `typ`."""
    def one():
        if typ.type in INT_TYPES:
            return rng.randint(*INT_TYPES[typ.type])
        if typ.type == "bool":
            return rng.random() < 0.5
        if typ.type == "string":
            return "".join(rng.choice("ab=é") for _ in range(rng.randint(0, typ.string_upper_bound or 6)))
        return rng.choice([0.0, -2.5, 1024.0])
    if not typ.is_array:
        return one()
    n = typ.array_size if typ.is_fixed_size_array() else rng.randint(0, typ.array_size or 4)
    return [one() for _ in range(n)]


@pytest.mark.parametrize("seed", range(8))
def test_ros2_lines_read_as_ros2_tools_read_them(seed):
    """Random ROS 2 messages of lines of every form, each ended by one of
    Python's line breaks. Each line is read as rosidl reads it alone, or as
    rosbags does where rosidl refuses it: where neither reads a line (or
    rosbags reads a fixed array of no elements), both roads refuse the
    schema; where rosidl reads every line, they read the payload
    mcap-ros2-support writes from the text as its own decoder does (but for
    arrays with a default value, which it does not write); otherwise the
    payload rosbags writes for the fields so read, as rosbags does."""
    from mcap_ros2._vendor.rosidl_adapter.parser import Field
    from rosbags.interfaces import Nodetype
    rng = random.Random(seed)
    roads = collections.Counter()
    for case in range(80):
        wild = rng.choice([0.0, 0.0, 0.1, 0.3])
        names = rng.sample(CONSTANT_NAMES + FIELD_NAMES + (ROSBAGS_FIELD_NAMES if wild else [])
                           + BAD_NAMES[:int(rng.random() < wild) * len(BAD_NAMES)], rng.randint(1, 4))
        lines = [random_line(rng, name, wild) for name in names] + ["int32 z"]
        text = "".join(line + rng.choice(LINE_BREAKS) for line in lines)
        readings = []
        for line in lines:
            reading = rosidl_reading(line)
            readings.append(("rosidl", reading) if reading != "refused" else ("rosbags", rosbags_reading(line)))
        empty_array = [r for by, r in readings if by == "rosbags" and reading_kind(r) == "field"
                       and r[1][1][0] == Nodetype.ARRAY and r[1][1][1][1] <= 0]
        if empty_array or any(r == "refused" for _, r in readings):
            roads["refused"] += 1
            for e in refusals("p/msg/M", "ros2msg", text, "cdr", [b"\x00\x01\x00\x00" + bytes(8)]):
                assert NEITHER in str(e) or "fixed array size" in str(e), text
            continue
        # mcap-ros2-support does not write arrays that have a default value.
        if all(by == "rosidl" and not (isinstance(r, tuple) and isinstance(r[1], Field) and r[1].type.is_array
                                       and r[1].default_value is not None) for by, r in readings):
            roads["rosidl"] += 1
            fields = {r[1].name: rosidl_value(rng, r[1].type) for _, r in readings if reading_kind(r) == "field"}
            payload, want = mcap_ros2_payload("p/msg/M", text, fields)
        else:
            roads["rosbags"] += 1
            # The fields as read, in a text rosbags reads the same way.
            fields_text = "".join(
                (f"{r[1].type} {r[1].name}\n" if isinstance(r[1], Field) else "") if by == "rosidl" else line + "\n"
                for line, (by, r) in zip(lines, readings) if reading_kind(r) is not None)
            store = rosbags_store("EMPTY", [(fields_text, "p/msg/M")])
            value = store.types["p/msg/M"](**{name: random_value(rng, store, node)
                                              for name, node in store.fielddefs["p/msg/M"][1]})
            payload = bytes(store.serialize_cdr(value, "p/msg/M", little_endian=rng.random() < 0.5))
            want = peer_fields(store, "p/msg/M", payload)
        decoded, cursor_rows = decode_both("p/msg/M", "ros2msg", text.encode(), "cdr", [payload])
        assert list(decoded[0]) == list(want), text
        assert decoded == cursor_rows == [want], text
    assert min(roads[road] for road in ("refused", "rosidl", "rosbags")) > 0, roads


# ---- blanks ROS 1's parser trims, ROS 2's time words, digits by CPython release ---------------------


def genpy_payload(type_name, text, fields):
    """A payload mcap-ros1-support's ROS 1 tools (genmsg reading `text`,
    genpy writing) write, and the field names they read."""
    pytest.importorskip("mcap_ros1")
    from mcap_ros1._vendor.genpy.dynamic import generate_dynamic
    cls = generate_dynamic(type_name, text)[type_name]
    out = io.BytesIO()
    cls(**fields).serialize(out)
    return out.getvalue(), list(cls.__slots__)


@pytest.mark.parametrize("text", ["int32 a\x1f\nint32 b\n", "\x1fint32 a\nint32 b\n",
                                  "int32\x1c a\nint32 \x1db\x1e # c\nint32 C = \x1f1\n"])
def test_ros1_lines_trimmed_as_ros1_tools_trim_them(text):
    """genmsg strips each line and each token with str.strip, whose blanks
    take U+001C to U+001F: the schema was refused (a field name '\\x1db', a
    type '\\x1fint32' of no definition)."""
    payload, names = genpy_payload("p/M", text, {"a": 7, "b": -2})
    assert names == ["a", "b"]
    assert decode_both("p/M", "ros1msg", text.encode(), "ros1", [payload]) == ([{"a": 7, "b": -2}],) * 2


def test_ros2_time_words_read_one_way_whichever_reader_reads_the_line():
    """rosidl reads `time t` and `duration d`; it gives those words no value,
    and rosbags reads `duration D = 1` and `time T = 1` as fields of the same
    types. Those read as builtin_interfaces' messages, with `nanosec`
    columns where `t` and `d` have `nsec`."""
    text = "time t\nduration d\nduration D = 1\ntime T = 1\nint32 z\n"
    assert [reading_kind(rosidl_reading(line)) for line in text.splitlines()] == ["field", "field", "refused",
                                                                                  "refused", "field"]
    assert reading_kind(rosbags_reading("duration D = 1")) == reading_kind(rosbags_reading("time T = 1")) == "field"
    store = rosbags_store("EMPTY", [(text, "p/msg/M")])
    Time, Duration = store.types["builtin_interfaces/msg/Time"], store.types["builtin_interfaces/msg/Duration"]
    value = store.types["p/msg/M"](t=Time(sec=1, nanosec=2), d=Duration(sec=-3, nanosec=4),
                                   D=Duration(sec=5, nanosec=6), T=Time(sec=7, nanosec=8), z=9)
    payload = bytes(store.serialize_cdr(value, "p/msg/M"))
    peer = store.deserialize_cdr(payload, "p/msg/M")
    want = {name: {"sec": getattr(peer, name).sec, "nsec": getattr(peer, name).nanosec} for name in "tdDT"}
    want["z"] = peer.z
    assert want == {"t": {"sec": 1, "nsec": 2}, "d": {"sec": -3, "nsec": 4}, "D": {"sec": 5, "nsec": 6},
                    "T": {"sec": 7, "nsec": 8}, "z": 9}
    assert decode_both("p/msg/M", "ros2msg", text.encode(), "cdr", [payload]) == ([want], [want])
    schema = read_all(channel_file("p/msg/M", "ros2msg", text.encode(), "cdr", [payload]))[1].schema
    assert schema.field("T").type == schema.field("t").type and schema.field("D").type == schema.field("d").type


RELEASE_DEPENDENT = ("its value or size holds a digit that only some CPython releases read as one (Tangsa from "
                     "3.11, Kawi and Nag Mundari from 3.12), and ROS 2's tools read the line differently on the others")


@pytest.mark.parametrize("line,digit,if_taken,otherwise", [
    ("int64 A = 6\U0001E4F0", "\U0001E4F0", "constant", "field"),  # Nag Mundari zero
    ("char C = 1\U00011F51", "\U00011F51", "constant", "field"),  # Kawi one
    ("byte B = 1\U00016AC1", "\U00016AC1", "constant", "field"),  # Tangsa one
    ("float64 F = 1.\U0001E4F5", "\U0001E4F5", "constant", "field"),
    ("int32 q 6\U00016AC0", "\U00016AC0", "field", "refused"),
    ("int32[\U0001E4F2] q", "\U0001E4F2", "field", "refused"),
    ("int32[<=\U00011F52] q", "\U00011F52", "field", "refused"),
    ("string<=\U00016AC2 q", "\U00016AC2", "field", "refused"),
])
def test_ros2_line_read_differently_by_another_cpython_refuses_the_schema(line, digit, if_taken, otherwise):
    """int() and float() take Tangsa digits from CPython 3.11 on, Kawi and
    Nag Mundari digits from 3.12 on: where they take the digit, rosidl (and
    mcap-ros2-support) reads the line; elsewhere rosbags reads it otherwise,
    or no reader does. Read as rosbags reads it, such a constant was a field,
    and every field after it was read from the wrong bytes."""
    import unicodedata
    taken = unicodedata.decimal(digit, None) is not None
    by_rosidl = reading_kind(rosidl_reading(line))
    read_as = by_rosidl if by_rosidl != "refused" else reading_kind(rosbags_reading(line))
    assert read_as == (if_taken if taken else otherwise)
    text = f"{line}\nint32 a\nint32 b\nuint8[] rest\n"
    payload = b"\x00\x01\x00\x00" + bytes(24)
    if taken and if_taken == "constant":
        fields = {"a": 1, "b": 2, "rest": [0] * 8}
        payload, peer = mcap_ros2_payload("p/msg/M", text, fields)
        assert peer == fields
    assert_refused("p/msg/M", "ros2msg", text, "cdr", [payload],
                   f"schema parse failed: Decode error: ROS schema: cannot read the line '{line}' in 'p/msg/M': "
                   f"{RELEASE_DEPENDENT}")
