import pytest

import trelvik
from trelvik import ChannelId, DecodeLimits, Projection, TimestampSource, TopicName

LIMIT_NAMES = [
    "max_byte_response_bytes", "max_outer_record_bytes", "max_inner_record_body_bytes", "max_schema_bytes",
    "max_metadata_bytes", "max_metadata_records", "max_chunk_indexes", "max_message_index_entries",
    "max_decompressed_chunk_bytes", "max_materialized_row_bytes", "max_materialized_row_items",
    "max_batch_bytes", "max_batch_rows", "max_schema_depth", "max_schema_fields", "max_fixed_items",
    "max_message_value_visits", "zstd_window_log", "max_channels",
]
NATIVE = [2**28, 2**28, 2**26, 2**20, 2**23, 65536, 65536, 2**20, 2**30, 2**27, 2**20, 2**28, 65536, 128,
          65536, 2**20, 2**24, 27, 65535]


@pytest.mark.parametrize("args, kwargs, message", [
    (("message_log_time",), {"path": []}, "a message_log_time timestamp takes no path"),
    (("schema_field",), {}, "a schema_field timestamp needs a path with no empty component"),
    (("schema_field", ["header", ""], "ms"), {}, "a schema_field timestamp needs a path with no empty component"),
    (("message_publish_time",), {"unit": "ns"},
     "a message_publish_time timestamp is always in nanoseconds and takes no unit"),
    (("bogus\n", None, "weeks"), {},
     'timestamp kind "bogus\\n" is not one of message_log_time, message_publish_time, schema_field'),
    (("message_log_time", ["a"], "weeks"), {}, 'timestamp unit "weeks" is not one of s, ms, us, ns'),
])
def test_timestamp_source_checks(args, kwargs, message):
    with pytest.raises(trelvik.CodecError) as info:
        TimestampSource(*args, **kwargs)
    e = info.value
    assert str(e) == "invalid_configuration: " + message
    assert e.code is trelvik.ErrorCode.INVALID_CONFIGURATION
    assert e.row_number is None and e.field_path is None and e.decode_abort is None


def test_timestamp_source_values_and_repr():
    t = TimestampSource("message_log_time")
    assert (t.kind, t.path, t.unit) == ("message_log_time", None, None)
    assert repr(t) == 'TimestampSource("message_log_time")'
    s = TimestampSource("schema_field", ["header", "stamp"], "ms")
    assert repr(s) == 'TimestampSource("schema_field", path=["header", "stamp"], unit="ms")'
    assert s.path == ["header", "stamp"] and s.path is not s.path
    assert s == TimestampSource(kind="schema_field", path=("header", "stamp"), unit="ms")
    assert s != TimestampSource("schema_field", ["header", "stamp"])
    assert TimestampSource("schema_field", ["header"], "ms").unit == "ms"
    assert TimestampSource.__text_signature__ == "(kind, path=None, unit=None)"


def test_projection_values_and_repr():
    p = Projection()
    assert (repr(p), p.include, p.exclude) == ("Projection()", None, [])
    assert repr(Projection(include=[])) == "Projection(include=[])"
    q = Projection(include=[["a", "b"]], exclude=[["c"]])
    assert repr(q) == 'Projection(include=[["a", "b"]], exclude=[["c"]])'
    assert repr(Projection(exclude=[["c"]])) == 'Projection(exclude=[["c"]])'
    assert Projection(include=[[""]]).include == [[""]]
    assert Projection(exclude=None) == Projection(exclude=[])
    assert Projection(include=[]) != Projection()


def test_channel_and_topic_values():
    assert ChannelId(65535).channel_id == 65535
    assert repr(ChannelId(7)) == "ChannelId(7)"
    assert TopicName("/a") == TopicName("/a", schema_name=None)
    assert TopicName("/a") != TopicName("/a", "")
    assert repr(TopicName("/a", 'x"y')) == 'TopicName("/a", schema_name="x\\"y")'
    assert TopicName("").topic_name == "" and TopicName("t", "s").schema_name == "s"
    assert (ChannelId(3) == 3) is False
    with pytest.raises(TypeError):
        ChannelId(3) < ChannelId(4)
    with pytest.raises(TypeError):
        hash(ChannelId(3))


def test_decode_limits():
    d = DecodeLimits()
    assert [getattr(d, n) for n in LIMIT_NAMES] == NATIVE
    assert d == DecodeLimits.native()
    assert repr(d) == "DecodeLimits(" + ", ".join(f"{n}={v}" for n, v in zip(LIMIT_NAMES, NATIVE)) + ")"
    assert DecodeLimits(max_batch_rows=0).max_batch_rows == 0
    assert DecodeLimits(max_batch_rows=5) != d
    assert DecodeLimits(max_channels=2**64 - 1).max_channels == 2**64 - 1


@pytest.mark.parametrize("make, exc, match", [
    (lambda: TimestampSource("schema_field", "header"), TypeError, "^argument 'path': "),
    (lambda: TimestampSource(1), TypeError, "^argument 'kind': "),
    (lambda: TimestampSource("schema_field", ["a"], 3), TypeError, "^argument 'unit': "),
    (lambda: TimestampSource("schema_field", [1]), TypeError, "^argument 'path': "),
    (lambda: Projection([["a"]]), TypeError, None),
    (lambda: Projection(include="a"), TypeError, "^argument 'include': "),
    (lambda: Projection(exclude=["a"]), TypeError, "^argument 'exclude': "),
    (lambda: ChannelId(65536), OverflowError, None),
    (lambda: ChannelId(-1), OverflowError, None),
    (lambda: ChannelId("3"), TypeError, "^argument 'channel_id': "),
    (lambda: TopicName(None), TypeError, "^argument 'topic_name': "),
    (lambda: DecodeLimits(max_rows=1), TypeError, '^DecodeLimits\\(\\) got an unexpected keyword argument "max_rows"$'),
    (lambda: DecodeLimits(1), TypeError, None),
    (lambda: DecodeLimits(max_batch_rows=None), TypeError, None),
    (lambda: DecodeLimits(max_batch_rows="1"), TypeError, None),
    (lambda: DecodeLimits(max_batch_rows=-1), OverflowError, None),
    (lambda: DecodeLimits(max_batch_rows=2**64), OverflowError, None),
    (lambda: DecodeLimits(zstd_window_log=2**32), OverflowError, None),
    (lambda: DecodeLimits(max_batch_rows="x", nope=1), TypeError, "cannot be interpreted as an integer"),
])
def test_argument_errors(make, exc, match):
    with pytest.raises(exc, match=match):
        make()


def test_single_text_for_a_sequence_has_one_reason_everywhere():
    reasons = set()
    for make in [lambda: TimestampSource("schema_field", "header"), lambda: Projection(include="a"),
                 lambda: Projection(exclude=["a"]),
                 lambda: trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a\n", "t/A").decode_fields(b"", "a")]:
        with pytest.raises(TypeError) as info:
            make()
        reasons.add(str(info.value).split(": ", 1)[1])
    assert reasons == {"a 'str' is not taken as a sequence of texts"}


def test_getter_docstrings():
    assert TimestampSource.path.__doc__ == "The field path of a `schema_field` source; `None` for the other kinds."
    for getter in [TimestampSource.kind, TimestampSource.unit, Projection.include, ChannelId.channel_id,
                   TopicName.schema_name, DecodeLimits.max_channels, trelvik.DecodeAbort.limit]:
        assert getter.__doc__ == ""
