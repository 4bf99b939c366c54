"""Member names an IDL text may give that look like the reader's own: the
reader publishes a union's discriminator as "$discriminator", which no IDL
identifier can spell, and reads every member the text declares under the
name written, through `decode`, `decode_fields` and the rows of
`open_mcap_file`. Nor is a type the text names taken for the reader's own
stand-in for wstring. The payloads are packed here: XCDR1, little-endian, of
@final types."""
import struct

import pytest

import trelvik
from mcap_files import channel_file, decode_both, read_all
from plain_values import plain

HEADER = b"\x00\x01\x00\x00"
NAME = "__veskor_union_discriminator"
UNION = (f"@final union U switch (long) {{ case 1: long {NAME}; case 2: long b; }};"
         " @final struct S { U u; long k; };")
PICKED = {"u": {"$discriminator": 1, NAME: 9}}
OTHER = {"u": {"$discriminator": 2, "b": 9}}

# (id, IDL text of root S, the longs of the payload, decoded value, row
# value, decode_fields results by path)
CASES = [
    ("struct member", f"@final struct S {{ long {NAME}; long b; }};", (7, 9),
     {NAME: 7, "b": 9}, {NAME: 7, "b": 9}, {NAME: {NAME: 7}, "b": {"b": 9}}),
    ("union case selected", UNION, (1, 9, 5), dict(PICKED, k=5),
     {"u": {"$discriminator": 1, NAME: 9, "b": None}, "k": 5},
     {f"u.{NAME}": PICKED, "u.$discriminator": {"u": {"$discriminator": 1}}, "k": {"k": 5}}),
    ("other union case selected", UNION, (2, 9, 5), dict(OTHER, k=5),
     {"u": {"$discriminator": 2, NAME: None, "b": 9}, "k": 5},
     {f"u.{NAME}": {"u": {"$discriminator": 2}}, "u.b": OTHER}),
]


@pytest.mark.parametrize("idl,longs,want,row,fields", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_members_read_under_the_names_written(idl, longs, want, row, fields):
    payload = HEADER + struct.pack(f"<{len(longs)}i", *longs)
    decoded, rows = decode_both("S", "omgidl", idl.encode(), "cdr", [payload])
    assert decoded == [want]
    assert rows == [row]
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), "S")
    for path, value in fields.items():
        assert plain(codec.decode_fields(payload, [path])) == value, path


WIDE = "__veskor_wstring"


def test_a_type_named_like_the_wide_string_stand_in_reads_as_itself():
    """A typedef of that name is a long, in a struct and in a union case;
    wstring next to it stays a wide string, which neither road can read."""
    text = f"typedef long {WIDE}; @final struct S {{ {WIDE} n; long k; }};"
    assert decode_both("S", "omgidl", text.encode(), "cdr", [HEADER + struct.pack("<2i", 7, 9)]) == (
        [{"n": 7, "k": 9}], [{"n": 7, "k": 9}])
    text = (f"typedef long {WIDE}; @final union U switch (long) {{ case 1: {WIDE} n; case 2: wstring<4> w; }};"
            " @final struct S { U u; };")
    codec = trelvik.RosCdrCodec("omgidl", "cdr", text.encode(), "S")
    assert plain(codec.decode(HEADER + struct.pack("<2i", 1, 7))) == {"u": {"$discriminator": 1, "n": 7}}
    with pytest.raises(trelvik.UnsupportedMessage, match="^wstring$"):
        codec.decode(HEADER + struct.pack("<3i", 2, 1, 0))
    with pytest.raises(trelvik.CodecError) as info:
        read_all(channel_file("S", "omgidl", text.encode(), "cdr", [HEADER + struct.pack("<2i", 1, 7)]))
    assert str(info.value) == ('unsupported_materialization channel 1 schema 1 field u.w: the positional wstring'
                               ' "u.w" cannot be read or stepped over, since its size depends on the serializer'
                               ' that wrote it')
