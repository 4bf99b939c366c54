"""IDL texts as DDS tools write them, read by the codec and checked against
payloads of independent XTypes serializers (pycdr2, and the pure-Python
serializer of the cyclonedds package when it is installed): integer constants
as array dimensions and case labels, character labels, a switch type written
with a leading "::", unsigned 64-bit labels at and above 2^63, the long long
minimum, enumerator values above 65,536 and derived structs. Every payload
decodes, through `decode` and through `decode_fields` of each member, to the
values written, in XCDR1 and XCDR2 and in both byte orders.
"""
import dataclasses
import importlib

import pytest

import trelvik
from plain_values import plain
from xtypes_writers import WRITERS, make_class


pytestmark = pytest.mark.skipif(not WRITERS, reason="no XTypes serializer installed")

IDL = """
module decl {
  const long N = 3;
  const long M = N;
  const long KIND_A = 1;
  const long KIND_B = -2;
  typedef long Triple[M];
  enum Color { RED, GREEN, BLUE };
  enum Big { SMALL, @value(70000) LARGE };

  @EXT struct Dims { long a[N]; Triple t; octet pad; short grid[2][M]; long tail; };

  @UEXT union ByChar switch (char) { case 'a': long a; case ':': case 'z': double z; default: octet other; };
  @UEXT union ByConst switch (long) { case KIND_A: short a; case KIND_B: string b; };
  @UEXT union ByEnum switch (::decl::Color) { case RED: long r; case ::decl::Color::BLUE: double b; };
  @UEXT union ByU64 switch (unsigned long long) {
    case 9223372036854775808: long hi; case 18446744073709551615: short top; case 1: double one; };
  @UEXT union ByI64 switch (long long) { case -9223372036854775808: long lo; default: short other; };
  @UEXT union ByBig switch (Big) { case LARGE: long large; case SMALL: short small; };
  @EXT struct Unions { ByChar c; ByConst k; ByEnum e; ByU64 u; ByI64 i; ByBig g; long tail; };

  @EXT struct Base { long x; string name; };
  @EXT struct Mid : Base { double m; };
  @EXT struct Derived : Mid { long y; };
  @EXT struct Holder { Derived d; sequence<Derived> more; long tail; };
};
"""


class Types:
    """The declarations of IDL as one writer's classes."""

    def __init__(self, writer, ext):
        t = importlib.import_module(writer.__name__ + ".types")
        annotations = importlib.import_module(writer.__name__ + ".annotations")
        ann = getattr(annotations, ext)
        union_ann = getattr(annotations, union_ext(ext))
        self.endian = importlib.import_module(writer.__name__ + "._support").Endianness

        def struct(name, fields, base=None):
            cls = make_class(base or writer.IdlStruct, name, {"__annotations__": fields},
                             typename=f"decl::{name}")
            return ann(dataclasses.dataclass(cls))

        def union(name, disc, cases):
            return union_ann(make_class(writer.IdlUnion, name, {"__annotations__": cases},
                                  discriminator=disc, typename=f"decl::{name}"))

        class Color(writer.IdlEnum, typename="decl::Color"):
            RED = 0
            GREEN = 1
            BLUE = 2

        class Big(writer.IdlEnum, typename="decl::Big"):
            SMALL = 0
            LARGE = 70000

        self.Color, self.Big = Color, Big
        self.Dims = struct("Dims", {"a": t.array[t.int32, 3], "t": t.array[t.int32, 3], "pad": t.uint8,
                                    "grid": t.array[t.array[t.int16, 3], 2], "tail": t.int32})
        self.ByChar = union("ByChar", t.char, {"a": t.case["a", t.int32], "z": t.case[[":", "z"], t.float64],
                                               "other": t.default[t.uint8]})
        self.ByConst = union("ByConst", t.int32, {"a": t.case[1, t.int16], "b": t.case[-2, str]})
        self.ByEnum = union("ByEnum", Color, {"r": t.case[Color.RED, t.int32],
                                              "b": t.case[Color.BLUE, t.float64]})
        self.ByU64 = union("ByU64", t.uint64, {"hi": t.case[2**63, t.int32], "top": t.case[2**64 - 1, t.int16],
                                               "one": t.case[1, t.float64]})
        self.ByI64 = union("ByI64", t.int64, {"lo": t.case[-2**63, t.int32], "other": t.default[t.int16]})
        self.ByBig = union("ByBig", Big, {"large": t.case[Big.LARGE, t.int32], "small": t.case[Big.SMALL, t.int16]})
        self.Unions = struct("Unions", {"c": self.ByChar, "k": self.ByConst, "e": self.ByEnum, "u": self.ByU64,
                                        "i": self.ByI64, "g": self.ByBig, "tail": t.int32})
        self.Base = struct("Base", {"x": t.int32, "name": str})
        self.Mid = struct("Mid", {"m": t.float64}, self.Base)
        self.Derived = struct("Derived", {"y": t.int32}, self.Mid)
        self.Holder = struct("Holder", {"d": self.Derived, "more": t.sequence[self.Derived], "tail": t.int32})


def union_ext(ext):
    """The writers write no mutable unions."""
    return "appendable" if ext == "mutable" else ext


def samples(ty):
    """(root type name, writer value, decoded value) for every point."""
    derived = ty.Derived(x=-7, name="base", m=0.5, y=9)
    want_derived = {"x": -7, "name": "base", "m": 0.5, "y": 9}
    out = [("Dims", ty.Dims(a=[1, 2, 3], t=[4, 5, 6], pad=7, grid=[[8, 9, 10], [11, 12, 13]], tail=99),
            {"a": [1, 2, 3], "t": [4, 5, 6], "pad": 7, "grid": [[8, 9, 10], [11, 12, 13]], "tail": 99})]
    unions = [
        (ty.ByChar(a=5), ty.ByConst(a=-3), ty.ByEnum(r=4), ty.ByU64(hi=6), ty.ByI64(lo=-8), ty.ByBig(large=70),
         {"c": {"$discriminator": ord("a"), "a": 5}, "k": {"$discriminator": 1, "a": -3},
          "e": {"$discriminator": 0, "r": 4}, "u": {"$discriminator": 2**63, "hi": 6},
          "i": {"$discriminator": -2**63, "lo": -8}, "g": {"$discriminator": 70000, "large": 70}}),
        (ty.ByChar(discriminator="z", value=1.5), ty.ByConst(b="minus two"), ty.ByEnum(b=2.25),
         ty.ByU64(top=-1), ty.ByI64(discriminator=5, value=3), ty.ByBig(small=-4),
         {"c": {"$discriminator": ord("z"), "z": 1.5}, "k": {"$discriminator": -2, "b": "minus two"},
          "e": {"$discriminator": 2, "b": 2.25}, "u": {"$discriminator": 2**64 - 1, "top": -1},
          "i": {"$discriminator": 5, "other": 3}, "g": {"$discriminator": 0, "small": -4}}),
        (ty.ByChar(discriminator=":", value=-0.5), ty.ByConst(a=0), ty.ByEnum(r=0), ty.ByU64(one=0.25),
         ty.ByI64(discriminator=2**63 - 1, value=-1), ty.ByBig(small=0),
         {"c": {"$discriminator": ord(":"), "z": -0.5}, "k": {"$discriminator": 1, "a": 0},
          "e": {"$discriminator": 0, "r": 0}, "u": {"$discriminator": 1, "one": 0.25},
          "i": {"$discriminator": 2**63 - 1, "other": -1}, "g": {"$discriminator": 0, "small": 0}}),
        (ty.ByChar(discriminator="q", value=200), ty.ByConst(a=1), ty.ByEnum(r=1), ty.ByU64(hi=0),
         ty.ByI64(lo=1), ty.ByBig(large=0),
         {"c": {"$discriminator": ord("q"), "other": 200}, "k": {"$discriminator": 1, "a": 1},
          "e": {"$discriminator": 0, "r": 1}, "u": {"$discriminator": 2**63, "hi": 0},
          "i": {"$discriminator": -2**63, "lo": 1}, "g": {"$discriminator": 70000, "large": 0}}),
    ]
    for c, k, e, u, i, g, want in unions:
        out.append(("Unions", ty.Unions(c=c, k=k, e=e, u=u, i=i, g=g, tail=-5), dict(want, tail=-5)))
    out.append(("Derived", derived, want_derived))
    out.append(("Holder", ty.Holder(d=derived, more=[ty.Derived(x=1, name="", m=-1.0, y=2), derived], tail=3),
                {"d": want_derived, "more": [{"x": 1, "name": "", "m": -1.0, "y": 2}, want_derived],
                 "tail": 3}))
    return out


def writes_base_members(ty):
    d = ty.Derived(x=1, name="", m=0.0, y=2)
    try:
        return type(d).deserialize(d.serialize()) == d
    except TypeError:  # it wrote the derived members alone
        return False


CASES = [(w, ext, version) for w in WRITERS for ext, version in
         (("final", 1), ("final", 2), ("appendable", 2), ("mutable", 2))]


@pytest.mark.parametrize("writer,ext,version", CASES,
                         ids=[f"{w.__name__}-{e}-xcdr{v}" for w, e, v in CASES])
def test_writer_payloads_decode_to_the_values_written(writer, ext, version):
    ty = Types(writer, ext)
    idl = IDL.replace("@EXT", "@" + ext).replace("@UEXT", "@" + union_ext(ext)).encode()
    checked = 0
    for root, value, want in samples(ty):
        if root in ("Derived", "Holder") and not writes_base_members(ty):
            continue  # pycdr2 leaves them out
        codec = trelvik.RosCdrCodec("omgidl", "cdr", idl, f"decl::{root}")
        for big in (False, True):
            payload = value.serialize(use_version_2=version == 2,
                                      endianness=ty.endian.Big if big else ty.endian.Little)
            assert type(value).deserialize(payload) == value
            where = f"{root} big={big} kind 0x{payload[1]:02x}"
            assert plain(codec.decode(payload)) == want, where
            for name in want:
                assert plain(codec.decode_fields(payload, [name])) == {name: want[name]}, f"{name}: {where}"
            checked += 1
    assert checked >= 10


def test_hostile_declarations_end_in_a_value_or_a_codec_error():
    """Cycles and out-of-range values among constants and bases neither hang nor crash."""
    chain = " ".join(f"struct L{i} : L{i - 1} {{ long v{i}; }};" for i in range(1, 600))
    texts = [
        "union U switch (octet) { case 256: long a; case -1: long b; }; @mutable struct S { U u; };",
        "const long A = B; const long B = A; @mutable struct S { long m[A]; long n[B]; long k; };",
    ]
    for text in texts:
        codec = trelvik.RosCdrCodec("omgidl", "cdr", text.encode(), "S")
        assert isinstance(codec.decode(b"\x00\x01\x00\x00" + bytes(16)), dict)
    # A member whose struct cannot be resolved, whose dimension has no size,
    # or whose union has no case its discriminator can select, leaves the
    # members after it nowhere to be read from.
    unresolved = [
        ("union U switch (octet) { case 256: long a; case -1: long b; }; struct S { U u; };", "u",
         "its union 'U' has no case label its discriminator can hold"),
        ("struct A : B { long a; }; struct B : A { long b; }; struct S { A a; long s; };", "a", "its type 'A' "
         "does not resolve"),
        ("struct L0 { long v0; }; " + chain + " struct S { L599 deep; long s; };", "deep", "its type 'L599' "
         "does not resolve"),
        ("const long A = B; const long B = A; struct S { long m[A]; long n[B]; };", "m",
         "its array dimension 'A' does not give a size"),
        ("const octet N = 300; const long long M = -9223372036854775809; struct S { long m[N]; long n[M]; };",
         "m", "its array dimension 'N' does not give a size"),
    ]
    for text, member, why in unresolved:
        with pytest.raises(trelvik.CodecError, match=f"IDL: cannot read member '{member}' in 'S': {why}"):
            trelvik.RosCdrCodec("omgidl", "cdr", text.encode(), "S")
    with pytest.raises(trelvik.CodecError, match="IDL root type 'S' not found"):
        trelvik.RosCdrCodec("omgidl", "cdr", b"struct A : S { long a; }; struct S : A { long s; };", "S")
