"""A union that is the root type reads as the same union reads as a member:
its discriminator and the one case the discriminator selects (by a label or
by default), not a struct of every case. Through RosCdrCodec (`decode` and
`decode_fields`) and through a cursor, with and without a projection; the
cursor's columns are the discriminator and every case, as a member union's
struct has them, or under a projection the cases asked for and the
discriminator after them. Final and appendable unions are written by pycdr2 (and by
the cyclonedds serializer when it is installed), and the values expected are
the writer's own reading of its payloads; the mutable ones, which neither
writes, are packed here."""
import dataclasses
import importlib
import struct

import pytest

import trelvik
from mcap_files import channel_file, plain as writer_plain, read_all, values
from plain_values import plain
from xtypes_writers import WRITERS, make_class

CASES = ["a", "b", "s", "q", "p", "d"]
IDL = ("@final struct P {{ octet x; long y; }};"
       " @{ext} union U switch (short) {{ case 1: octet a; case 2: case 3: long long b; case 4: string s;"
       " case 5: sequence<long> q; case 6: P p; default: double d; }};")


def without_nones(row):
    """A row without the columns of the cases its payload does not carry."""
    return {k: v for k, v in row.items() if v is not None}


def writer_union(writer, ext):
    """The union of IDL as the writer's class, and its struct P."""
    types = importlib.import_module(writer.__name__ + ".types")
    annotations = importlib.import_module(writer.__name__ + ".annotations")
    point = make_class(writer.IdlStruct, "P", {"__annotations__": {"x": types.uint8, "y": types.int32}})
    point = annotations.final(dataclasses.dataclass(point))
    cases = {"a": types.case[1, types.uint8], "b": types.case[[2, 3], types.int64],
             "s": types.case[4, str], "q": types.case[5, types.sequence[types.int32]],
             "p": types.case[6, point], "d": types.default[types.float64]}
    union = make_class(writer.IdlUnion, "U", {"__annotations__": cases}, discriminator=types.int16)
    return getattr(annotations, ext)(union), point


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("ext", ["final", "appendable"])
def test_root_union_reads_its_discriminator_and_one_case(writer, ext):
    union, point = writer_union(writer, ext)
    # (case, value): the case by its first label, by its second, by default
    # (the writer's choice of discriminator) and by a discriminator no label has.
    chosen = [("a", union(a=7)), ("b", union(b=-(2**40))), ("b", union(discriminator=3, value=-5)),
              ("s", union(s="hi")), ("q", union(q=[1, -2])), ("p", union(p=point(x=1, y=-2))),
              ("d", union(d=1.5)), ("d", union(discriminator=-9, value=2.5))]
    endian = importlib.import_module(writer.__name__ + "._support").Endianness
    # pycdr2 writes no appendable union in XCDR1.
    versions = (2,) if ext == "appendable" and writer.__name__ == "pycdr2" else (1, 2)
    payloads, cases, wants = [], [], []
    for case, value in chosen:
        for version in versions:
            for big in (False, True):
                payloads.append(value.serialize(use_version_2=version == 2,
                                                endianness=endian.Big if big else endian.Little))
                back = union.deserialize(payloads[-1])
                cases.append(case)
                wants.append({"$discriminator": back.discriminator, case: writer_plain(back.value)})
    idl = IDL.format(ext=ext).encode()
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl, "U")
    for payload, case, want in zip(payloads, cases, wants):
        assert plain(codec.decode(payload)) == want, payload
        for paths in (["$discriminator"], [case], ["a", "d"], ["s"], ["q", "p"]):
            asked = {k: v for k, v in want.items() if k == "$discriminator" or k in paths}
            assert plain(codec.decode_fields(payload, paths)) == asked, (payload, paths)
    data = channel_file("U", "omgidl", idl, "cdr", payloads)
    table = read_all(data)[0]
    assert table.column_names == ["_row", "_index", "$discriminator"] + CASES
    assert [without_nones(row) for row in values(table)] == wants
    for paths in (["b"], ["q", "p"], ["$discriminator"]):
        projected = read_all(data, projection=trelvik.Projection(include=[[p] for p in paths]))[0]
        # The cases asked for, in the order asked, then the discriminator.
        assert projected.column_names == ["_row", "_index"] + [p for p in paths if p in CASES] + ["$discriminator"]
        assert [without_nones(row) for row in values(projected)] == [
            plain(codec.decode_fields(payload, paths)) for payload in payloads]


def mutable_payload(version, label, value):
    """`@mutable union U switch (long) { case 1: long a; case 2: long b; }`
    with the case of `label` holding `value`, under a parameter-list header:
    an XCDR1 parameter list, or an XCDR2 DHEADER with one EMHEADER (length
    code 2) per member; member ids 0 for the discriminator, then 1 and 2."""
    if version == 1:
        return b"\x00\x03\x00\x00" + struct.pack("<HHiHHiHH", 0, 4, label, label, 4, value, 0x3F02, 0)
    return b"\x00\x0b\x00\x00" + struct.pack("<IIiIi", 16, 2 << 28, label, (2 << 28) | label, value)


@pytest.mark.parametrize("version", [1, 2])
def test_mutable_root_union_keeps_its_discriminator_under_a_selection(version):
    """It was read by member id already, but `decode_fields(["b"])` gave
    `{'b': 9}`: a union that a path reaches into keeps its discriminator, and
    every path reaches into a union that is the root."""
    idl = b"@mutable union U switch (long) { case 1: long a; case 2: long b; };"
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl, "U")
    payloads = [mutable_payload(version, 2, 9), mutable_payload(version, 1, 3)]
    wants = [{"$discriminator": 2, "b": 9}, {"$discriminator": 1, "a": 3}]
    assert [plain(codec.decode(p)) for p in payloads] == wants
    data = channel_file("U", "omgidl", idl, "cdr", payloads)
    assert [without_nones(row) for row in values(read_all(data)[0])] == wants
    for paths, asked in [(["b"], [{"$discriminator": 2, "b": 9}, {"$discriminator": 1}]),
                         (["a", "b"], wants),
                         (["$discriminator"], [{"$discriminator": 2}, {"$discriminator": 1}])]:
        assert [plain(codec.decode_fields(p, paths)) for p in payloads] == asked, paths
        projected = read_all(data, projection=trelvik.Projection(include=[[p] for p in paths]))[0]
        assert [without_nones(row) for row in values(projected)] == asked, paths


@pytest.mark.parametrize("ext", ["", "@final ", "@appendable ", "@mutable "])
def test_root_union_without_case_table(ext):
    """No octet holds the label 300 and there is no default: read by position,
    which case the bytes hold is not known, and the schema is refused as it is
    for such a union below the root. A mutable one finds its case by id."""
    idl = f"{ext}union U switch (octet) {{ case 300: long a; }};"
    if ext != "@mutable ":
        message = ("schema parse failed: Decode error: IDL: cannot read root union 'U': it has no case label "
                   "its discriminator can hold and no default, so which case it holds is not known")
        with pytest.raises(trelvik.CodecError) as by_codec:
            trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), "U")
        assert str(by_codec.value) == f"unsupported_encoding: {message}"
        with pytest.raises(trelvik.CodecError) as by_cursor:
            read_all(channel_file("U", "omgidl", idl.encode(), "cdr", [b"\x00\x01\x00\x00" + bytes([44, 0, 0, 0, 5, 0, 0, 0])]))
        assert str(by_cursor.value) == f"unsupported_encoding channel 1 schema 1: {message}"
        return
    payload = b"\x00\x03\x00\x00" + struct.pack("<HHBxxxHHiHH", 0, 4, 44, 1, 4, 5, 0x3F02, 0)
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), "U")
    assert plain(codec.decode(payload)) == {"$discriminator": 44, "a": 5}
    assert plain(codec.decode_fields(payload, ["a"])) == {"$discriminator": 44, "a": 5}
