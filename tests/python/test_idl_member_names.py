"""Member names an IDL text may give that look like the reader's own: the
reader publishes a union's discriminator as "$discriminator", which no IDL
identifier can spell, and reads every member the text declares under the
name written, through `decode`, `decode_fields` and the rows of
`open_mcap_file`. The payloads are packed here: XCDR1, little-endian, of
@final types."""
import struct

import pytest

import trelvik
from mcap_files import decode_both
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
     {f"u.{NAME}": PICKED, "u.$discriminator": PICKED, "k": {"k": 5}}),
    ("other union case selected", UNION, (2, 9, 5), dict(OTHER, k=5),
     {"u": {"$discriminator": 2, NAME: None, "b": 9}, "k": 5},
     {f"u.{NAME}": OTHER, "u.b": OTHER}),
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
