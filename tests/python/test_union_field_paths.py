"""`decode_fields` into a union gives the paths asked for, as the rows of a
cursor projected on the same paths do: the discriminator wherever a path
reaches into the union, a case when it is asked for and the payload carries
it, nothing else. Final and appendable unions are written by pycdr2; the
mutable ones, which it does not write, are packed here (member ids 0 for
the discriminator, then 1 and 2 for the cases)."""
import dataclasses
import struct

import pytest

import trelvik
from mcap_files import channel_file, read_all, values
from plain_values import plain
from xtypes_writers import make_class

IDL = ("@{ext} union U switch (long) {{ case 1: long a; case 2: long b; }};"
       " @final struct Root {{ U u; sequence<U> us; long z; }};")
# u picks b, us picks a then b.
U, US, Z = (2, 9), [(1, 3), (2, 4)], 7

# (paths, the value both roads give)
CASES = [
    (["u.$discriminator"], {"u": {"$discriminator": 2}}),
    (["u.a", "z"], {"u": {"$discriminator": 2}, "z": 7}),
    (["u.b"], {"u": {"$discriminator": 2, "b": 9}}),
    (["u"], {"u": {"$discriminator": 2, "b": 9}}),
    (["us.b"], {"us": [{"$discriminator": 1}, {"$discriminator": 2, "b": 4}]}),
    (["us.$discriminator", "u.a", "u.b"],
     {"u": {"$discriminator": 2, "b": 9}, "us": [{"$discriminator": 1}, {"$discriminator": 2}]}),
    (["z"], {"z": 7}),
]


def pycdr2_payload(ext, version):
    pycdr2 = pytest.importorskip("pycdr2")
    from pycdr2 import annotations, types
    union = make_class(pycdr2.IdlUnion, "U", {"__annotations__": {"a": types.case[1, types.int32],
                                                                  "b": types.case[2, types.int32]}},
                       discriminator=types.int32)
    union = getattr(annotations, ext)(union)
    root = dataclasses.make_dataclass("Root", [("u", union), ("us", types.sequence[union]), ("z", types.int32)],
                                      bases=(pycdr2.IdlStruct,))
    root = annotations.final(root)
    make = lambda case: union(**{"ab"[case[0] - 1]: case[1]})  # noqa: E731
    return root(u=make(U), us=[make(c) for c in US], z=Z).serialize(use_version_2=version == 2)


def mutable_payload(version):
    """The same values with U mutable: an XCDR1 parameter list or an XCDR2
    DHEADER with one EMHEADER (length code 2) per member. Every part is a
    multiple of 4 bytes long, so no padding falls between them."""
    def union(case):
        label, value = case
        if version == 1:
            return struct.pack("<HHiHHiHH", 0, 4, label, label, 4, value, 0x3F02, 0)
        return struct.pack("<IIiIi", 16, 2 << 28, label, (2 << 28) | label, value)

    sequence = struct.pack("<I", len(US)) + b"".join(union(case) for case in US)
    if version == 2:
        sequence = struct.pack("<I", len(sequence)) + sequence  # its DHEADER
    header = b"\x00\x01\x00\x00" if version == 1 else b"\x00\x07\x00\x00"
    return header + union(U) + sequence + struct.pack("<i", Z)


def without_nones(value):
    """A row without the columns of the cases its payload does not carry."""
    if isinstance(value, dict):
        return {k: without_nones(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_nones(v) for v in value]
    return value


@pytest.mark.parametrize("ext,version", [("final", 1), ("final", 2), ("appendable", 2), ("mutable", 1),
                                         ("mutable", 2)])
def test_decode_fields_into_a_union_gives_the_paths_asked(ext, version):
    payload = mutable_payload(version) if ext == "mutable" else pycdr2_payload(ext, version)
    idl = IDL.format(ext=ext).encode()
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl, "Root")
    whole = {"u": {"$discriminator": 2, "b": 9}, "us": [{"$discriminator": 1, "a": 3}, {"$discriminator": 2, "b": 4}],
             "z": 7}
    assert plain(codec.decode(payload)) == whole
    data = channel_file("Root", "omgidl", idl, "cdr", [payload])
    for paths, want in CASES:
        assert plain(codec.decode_fields(payload, paths)) == want, paths
        projection = trelvik.Projection(include=[p.split(".") for p in paths])
        assert [without_nones(row) for row in values(read_all(data, projection=projection)[0])] == [want], paths
