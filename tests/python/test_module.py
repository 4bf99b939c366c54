import importlib
import sys

import pytest

import trelvik

EXPECTED_ALL = [
    "RosCdrCodec", "open_mcap_file", "McapCursor", "TimestampSource", "Projection", "ChannelId",
    "TopicName", "DecodeLimits", "CodecError", "UnsupportedMessage", "ErrorCode", "DecodeAbort",
]

CODES = [
    "invalid_configuration", "invalid_projection", "invalid_schema_dimension", "unsupported_encoding",
    "unsupported_mcap_layout", "unsupported_materialization", "invalid_timestamp", "corrupt_input",
    "invalid_input", "input_answer_mismatch", "resource_limit", "invalid_state", "cancelled",
    "reserved_column_metadata", "unknown_channel", "ambiguous_channel",
]

NATIVE_CLASSES = ["RosCdrCodec", "McapCursor", "TimestampSource", "Projection", "ChannelId", "TopicName",
                  "DecodeLimits", "DecodeAbort"]


def test_all_lists_names_in_registration_order():
    assert trelvik.__all__ == EXPECTED_ALL
    for name in trelvik.__all__:
        assert getattr(trelvik, name) is not None


def test_module_docstring():
    assert trelvik.__doc__.startswith("Decode MCAP messages: `RosCdrCodec` decodes one message")


@pytest.mark.parametrize("name", NATIVE_CLASSES)
def test_native_classes_are_final(name):
    cls = getattr(trelvik, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == ("builtins" if name == "RosCdrCodec" else "trelvik")


@pytest.mark.parametrize("name", ["McapCursor", "DecodeAbort"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(trelvik, name)()


def test_exception_hierarchy_and_class_attributes():
    assert issubclass(trelvik.CodecError, ValueError)
    assert issubclass(trelvik.UnsupportedMessage, trelvik.CodecError)
    e = trelvik.CodecError("x")
    for attr in ["code", "row_number", "chunk_ordinal", "file_offset", "channel_id", "schema_id",
                 "field_path", "decode_abort"]:
        assert getattr(e, attr) is None
    assert str(e) == "x"
    assert trelvik.CodecError.__module__ == "trelvik"
    assert trelvik.UnsupportedMessage.__doc__.startswith("A `CodecError` for one message the decoder declines")


def test_error_code_enum():
    EC = trelvik.ErrorCode
    assert [m.value for m in EC] == CODES
    assert [m.name for m in EC] == [c.upper() for c in CODES]
    assert str(EC.RESOURCE_LIMIT) == "resource_limit"
    assert format(EC.CORRUPT_INPUT) == "corrupt_input"
    assert f"{EC.CORRUPT_INPUT}" == "corrupt_input"
    assert EC("cancelled") is EC.CANCELLED
    assert EC.CORRUPT_INPUT == "corrupt_input"
    assert isinstance(EC.CANCELLED, str)
    assert EC.__module__ == "trelvik"
    assert EC.__doc__.startswith("The code of a `CodecError`")


def test_reimport_in_the_same_process():
    importlib.reload(trelvik)
    saved = sys.modules.pop("trelvik")
    try:
        again = importlib.import_module("trelvik")
        assert again.__all__ == EXPECTED_ALL
        # Classes live once per process: both imports hand out the same ones.
        assert again.CodecError is saved.CodecError
        assert again.ErrorCode is saved.ErrorCode
    finally:
        sys.modules["trelvik"] = saved


@pytest.mark.parametrize("call, message", [
    (lambda c: c.decode(), "decode() missing 1 required positional argument: 'payload'"),
    (lambda c: c.decode(b"", b""), "decode() takes 1 positional argument but 2 were given"),
    (lambda c: c.decode(b"", payload=b""), "decode() got multiple values for argument 'payload'"),
    (lambda c: c.decode(data=b""), "decode() got an unexpected keyword argument 'data'"),
    (lambda c: c.decode_fields(b""), "decode_fields() missing 1 required positional argument: 'paths'"),
    (lambda c: trelvik.RosCdrCodec(), "RosCdrCodec() missing 4 required positional arguments: "
                                      "'schema_encoding', 'message_encoding', 'schema_data', and 'schema_name'"),
    (lambda c: trelvik.TopicName("a", "b", "c"), "TopicName() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda c: trelvik.Projection([], include=None),
     "Projection() takes 0 positional arguments but 1 positional argument (and 1 keyword-only argument) were given"),
    (lambda c: trelvik.Projection([]), "Projection() takes 0 positional arguments but 1 was given"),
    (lambda c: c.decode(payload="x"), "argument 'payload': 'str' object cannot be converted to 'bytes'"),
])
def test_argument_binder_errors(call, message):
    codec = trelvik.RosCdrCodec("ros2msg", "cdr", b"int32 a\n", "t/A")
    with pytest.raises(TypeError) as info:
        call(codec)
    assert str(info.value) == message


def test_text_signatures():
    assert trelvik.RosCdrCodec.decode.__text_signature__ == "($self, payload)"
    assert trelvik.RosCdrCodec.decode_fields.__text_signature__ == "($self, payload, paths)"
    assert trelvik.ChannelId.__text_signature__ == "(channel_id)"
    assert trelvik.ChannelId.__doc__ == "Selects the channel whose Channel record has this id."
    assert trelvik.DecodeAbort.__text_signature__ is None


def test_cursor_signatures_and_docstrings():
    C = trelvik.McapCursor
    assert C.__text_signature__ is None
    assert C.__doc__.startswith("One pass over one channel of an MCAP file, iterating `pyarrow.RecordBatch`\nvalues.")
    assert "raised `PanicException`. Batches already returned stay valid either way." in C.__doc__
    assert C.close.__text_signature__ == "($self)"
    assert C.__enter__.__text_signature__ == "($self)" and C.__enter__.__doc__ in ("", None)
    assert C.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
    assert C.to_record_batch_reader.__text_signature__ == "($self)"
    assert C.schema.__doc__ == "The `pyarrow.Schema` of every batch this cursor yields."
    assert "(C3, C4 and C7 in `docs/batch-contract.md`)" in C.chunk_ranges.__doc__
    f = trelvik.open_mcap_file
    assert f.__text_signature__.startswith("(read_bytes, file_size, *, timestamp, projection=None")
    assert f.__doc__.startswith("Open one channel of an indexed MCAP file for reading.")
    assert f.__module__ == "trelvik" and f.__name__ == "open_mcap_file"
