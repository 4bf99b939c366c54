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


def present(names):
    return [n for n in names if hasattr(trelvik, n)]


def test_all_lists_names_in_registration_order():
    assert trelvik.__all__ == present(EXPECTED_ALL)
    for name in trelvik.__all__:
        assert getattr(trelvik, name) is not None


def test_module_docstring():
    assert trelvik.__doc__.startswith("Decode MCAP messages: `RosCdrCodec` decodes one message")


@pytest.mark.parametrize("name", present(NATIVE_CLASSES))
def test_native_classes_are_final(name):
    cls = getattr(trelvik, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == ("builtins" if name == "RosCdrCodec" else "trelvik")


@pytest.mark.parametrize("name", present(["McapCursor", "DecodeAbort"]))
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
        assert again.__all__ == present(EXPECTED_ALL)
        # Classes live once per process: both imports hand out the same ones.
        assert again.CodecError is saved.CodecError
        assert again.ErrorCode is saved.ErrorCode
    finally:
        sys.modules["trelvik"] = saved
