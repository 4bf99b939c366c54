"""CDR payloads written by independent XTypes serializers (pycdr2, and the
pure-Python serializer of the cyclonedds package when it is installed), in
every encapsulation kind they write, decode to exactly the values they were
given, through `decode` and through `decode_fields` of every field.

Random types are drawn from a seed: structs of every extensibility holding
every primitive at every offset modulo 8, optional members, enums, unions with
64-bit cases, sequences and arrays of primitives, strings, structs and
sequences. Each type is written both as IDL text for the codec and as writer
classes. The long form of the extensibility annotations is read as the short
one, through the codec and through a cursor.
"""
import dataclasses
import importlib
import random
import typing

import pytest

import trelvik
from mcap_files import decode_both
from plain_values import plain
from xtypes_writers import WRITERS, make_class


pytestmark = pytest.mark.skipif(not WRITERS, reason="no XTypes serializer installed")

# IDL word, writer type name, value maker.
PRIMS = {
    "boolean": ("bool", lambda r: r.random() < 0.5),
    "int8": ("int8", lambda r: r.randint(-128, 127)),
    "uint8": ("uint8", lambda r: r.randint(0, 255)),
    "short": ("int16", lambda r: r.randint(-2**15, 2**15 - 1)),
    "unsigned short": ("uint16", lambda r: r.randint(0, 2**16 - 1)),
    "long": ("int32", lambda r: r.randint(-2**31, 2**31 - 1)),
    "unsigned long": ("uint32", lambda r: r.randint(0, 2**32 - 1)),
    "long long": ("int64", lambda r: r.randint(-2**63, 2**63 - 1)),
    "unsigned long long": ("uint64", lambda r: r.randint(0, 2**64 - 1)),
    "float": ("float32", lambda r: r.randint(-2**20, 2**20) / 64),
    "double": ("float64", lambda r: r.uniform(-1e9, 1e9)),
}
PRIM_ORDER = list(PRIMS)
NUMERIC = set(PRIMS) - {"boolean"}
EXTS = ("final", "appendable", "mutable")


class Prim:
    def __init__(self, word):
        self.word = word


class Str:
    pass


class Enum:
    def __init__(self, name, size):
        self.name, self.size = name, size


class Struct:
    def __init__(self, name, ext, fields):
        self.name, self.ext, self.fields = name, ext, fields  # fields: (name, type, optional)


class Union:
    def __init__(self, name, ext, disc, cases):
        self.name, self.ext, self.disc, self.cases = name, ext, disc, cases  # cases: (label, name, type)


class Seq:
    def __init__(self, elem):
        self.elem = elem


class Arr:
    def __init__(self, elem, n):
        self.elem, self.n = elem, n


class Model:
    """One random family of types, its IDL text and its writer classes."""

    def __init__(self, rng, writer, xcdr1):
        # The writers write XCDR1 only for final types without optional members.
        self.exts = ("final",) if xcdr1 else EXTS
        self.optional_share = 0 if xcdr1 else 0.2
        self.rng = rng
        self.writer = writer
        self.types = importlib.import_module(writer.__name__ + ".types")
        self.annotations = importlib.import_module(writer.__name__ + ".annotations")
        self.decls = []  # IDL declarations in dependency order
        self.classes = {}
        self.count = 0
        self.enum = self.make_enum()
        self.union = self.make_union()
        self.leaves = []
        self.leaves = [self.make_struct(depth=1) for _ in range(2)]
        self.root = self.make_struct(depth=0, root=True)

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    # ---- types ----------------------------------------------------------
    def make_enum(self):
        name = self.fresh("E")
        size = self.rng.randint(2, 4)
        members = {f"{name}_V{i}": i for i in range(size)}
        self.decls.append(f"enum {name} {{ {', '.join(members)} }};")
        self.classes[name] = make_class(self.writer.IdlEnum, name, members, typename=f"t::{name}")
        return Enum(name, size)

    def make_union(self):
        name = self.fresh("U")
        ext = self.rng.choice(self.exts[:2])
        disc = self.rng.choice(("long", "short", "uint8", "long long"))
        cases = [(1, "big", Prim("long long")), (2, "real", Prim("double")), (3, "small", Prim("uint8")),
                 (4, "text", Str()), (5, "wide", Prim("unsigned long long"))]
        self.decls.append(
            f"@{ext} union {name} switch ({disc}) {{ "
            + " ".join(f"case {label}: {self.idl_type(t)} {n};" for label, n, t in cases) + " };")
        ann = {n: self.types.case[label, self.py_type(t)] for label, n, t in cases}
        cls = make_class(self.writer.IdlUnion, name, {"__annotations__": ann},
                         discriminator=self.py_type(Prim(disc)), typename=f"t::{name}")
        cls = getattr(self.annotations, ext)(cls)
        self.classes[name] = cls
        return Union(name, ext, disc, cases)

    def element_type(self, depth):
        """A type for members and collection elements."""
        r = self.rng.random()
        if r < 0.45:
            return Prim(self.rng.choice(PRIM_ORDER))
        if r < 0.55:
            return Str()
        if r < 0.62:
            return self.enum
        if r < 0.72:
            return self.union
        if r < 0.85 and self.leaves:
            return self.rng.choice(self.leaves)
        inner = self.element_type(depth + 1) if depth < 2 else Prim(self.rng.choice(PRIM_ORDER))
        return Seq(inner) if self.rng.random() < 0.5 else Arr(inner, self.rng.randint(1, 3))

    def make_struct(self, depth, root=False):
        name = self.fresh("S")
        ext = self.rng.choice(self.exts)
        fields = []
        # Every primitive after a one-byte field at each offset modulo 8.
        if root:
            for i, word in enumerate(PRIM_ORDER):
                fields.append((f"pad{i}", Prim("uint8"), False))
                fields.extend((f"lead{i}_{k}", Prim("uint8"), False) for k in range(i % 8))
                fields.append((f"p{i}", Prim(word), False))
        for i in range(self.rng.randint(3, 8)):
            t = self.element_type(depth)
            optional = self.rng.random() < self.optional_share
            fields.append((f"f{i}", t, optional))
        fields.append(("tail64", Prim(self.rng.choice(("double", "long long", "unsigned long long"))),
                       self.rng.random() < self.optional_share * 2.5))
        fields.append(("tail8", Prim("uint8"), False))
        body = " ".join(self.idl_member(n, t, opt) for n, t, opt in fields)
        self.decls.append(f"@{ext} struct {name} {{ {body} }};")
        ann = {n: typing.Optional[self.py_type(t)] if opt else self.py_type(t) for n, t, opt in fields}
        cls = make_class(self.writer.IdlStruct, name, {"__annotations__": ann}, typename=f"t::{name}")
        cls = getattr(self.annotations, ext)(dataclasses.dataclass(cls))
        self.classes[name] = cls
        return Struct(name, ext, fields)

    # ---- IDL text ------------------------------------------------------------
    def idl_type(self, t):
        if isinstance(t, Prim):
            return t.word
        if isinstance(t, Str):
            return "string"
        if isinstance(t, (Enum, Struct, Union)):
            return t.name
        if isinstance(t, Seq):
            return f"sequence<{self.idl_type(t.elem)}>"
        # An array as an element type needs a name of its own.
        name = self.fresh("A")
        elem, dims = self.array_dims(t)
        self.decls.append(f"typedef {self.idl_type(elem)} {name}{dims};")
        return name

    def array_dims(self, t):
        dims = ""
        while isinstance(t, Arr):
            dims += f"[{t.n}]"
            t = t.elem
        return t, dims

    def idl_member(self, name, t, optional):
        pre = "@optional " if optional else ""
        if isinstance(t, Arr):
            elem, dims = self.array_dims(t)
            return f"{pre}{self.idl_type(elem)} {name}{dims};"
        return f"{pre}{self.idl_type(t)} {name};"

    def idl_text(self):
        return "module t {\n" + "\n".join(self.decls) + "\n};\n"

    # ---- writer types and values ---------------------------------------------
    def py_type(self, t):
        ty = self.types
        if isinstance(t, Prim):
            return bool if t.word == "boolean" else getattr(ty, PRIMS[t.word][0])
        if isinstance(t, Str):
            return str
        if isinstance(t, (Enum, Struct, Union)):
            return self.classes[t.name]
        if isinstance(t, Seq):
            return ty.sequence[self.py_type(t.elem)]
        return ty.array[self.py_type(t.elem), t.n]

    def value(self, t, depth=0):
        """(writer value, expected decoded value)."""
        r = self.rng
        if isinstance(t, Prim):
            v = PRIMS[t.word][1](r)
            return v, v
        if isinstance(t, Str):
            v = "".join(r.choice("abcxyz \u00e9\u4e2d") for _ in range(r.randint(0, 6)))
            return v, v
        if isinstance(t, Enum):
            i = r.randrange(t.size)
            return self.classes[t.name](i), i
        if isinstance(t, Union):
            label, name, ct = r.choice(t.cases)
            v, want = self.value(ct, depth + 1)
            return self.classes[t.name](**{name: v}), {"$discriminator": label, name: want}
        if isinstance(t, Struct):
            kw, want = {}, {}
            for n, ft, opt in t.fields:
                if opt and r.random() < 0.4:
                    kw[n] = None
                    continue
                kw[n], want[n] = self.value(ft, depth + 1)
            return self.classes[t.name](**kw), want
        n = t.n if isinstance(t, Arr) else r.randint(0, 3)
        pairs = [self.value(t.elem, depth + 1) for _ in range(n)]
        return [p[0] for p in pairs], [p[1] for p in pairs]


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("xcdr1", [False, True], ids=["xcdr2", "xcdr1"])
@pytest.mark.parametrize("root", ["struct", "union"])
def test_random_types_match_the_writer(writer, seed, xcdr1, root):
    """The root struct of a random family of types, or its union as the root:
    a union reads as its discriminator and one case, whatever fields a
    selection asks for keeping its discriminator."""
    rng = random.Random(seed)
    model = Model(rng, writer, xcdr1)
    idl = model.idl_text()
    top = model.root if root == "struct" else model.union
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), f"t::{top.name}")
    cls = model.classes[top.name]
    endian = importlib.import_module(writer.__name__ + "._support").Endianness
    for big in (False, True):
        for version in (1, 2) if xcdr1 else (2,):
            value, want = model.value(top)
            payload = value.serialize(use_version_2=version == 2,
                                      endianness=endian.Big if big else endian.Little)
            assert cls.deserialize(payload) == value
            got = codec.decode(payload)
            where = f"seed {seed} v{version} big={big} kind 0x{payload[1]:02x}\n{idl}"
            assert plain(got) == plain(want), where
            kept = {k: v for k, v in want.items() if k == "$discriminator"}
            for name in want:
                assert plain(codec.decode_fields(payload, [name])) == plain(dict(kept, **{name: want[name]})), \
                    f"{name}: {where}"


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("ext", EXTS)
def test_every_primitive_at_every_offset(writer, ext):
    """Each primitive after a 64-bit anchor and 0 to 7 single bytes, in a root
    and in a nested struct of the given extensibility, with an optional
    64-bit member after each."""
    types = importlib.import_module(writer.__name__ + ".types")
    annotations = importlib.import_module(writer.__name__ + ".annotations")
    rng = random.Random(ext)
    fields, values = [], {}
    for i, word in enumerate(PRIM_ORDER):
        for k in range(8):
            fields.append((f"a{i}_{k}", "double"))
            fields.extend((f"l{i}_{k}_{j}", "uint8") for j in range(k))
            fields.append((f"p{i}_{k}", word))
    for name, word in fields:
        values[name] = PRIMS[word][1](rng)

    def writer_type(word):
        return bool if word == "boolean" else getattr(types, PRIMS[word][0])

    inner_ann = {n: writer_type(w) for n, w in fields}
    inner_ann["opt"] = typing.Optional[types.int64]
    inner = make_class(writer.IdlStruct, "Inner", {"__annotations__": inner_ann}, typename="o::Inner")
    inner = getattr(annotations, ext)(dataclasses.dataclass(inner))
    outer_ann = dict(inner_ann)
    outer_ann["nested"] = inner
    outer = make_class(writer.IdlStruct, "Outer", {"__annotations__": outer_ann}, typename="o::Outer")
    outer = getattr(annotations, ext)(dataclasses.dataclass(outer))
    members = " ".join(f"{w} {n};" for n, w in fields) + " @optional long long opt;"
    idl = (f"module o {{ @{ext} struct Inner {{ {members} }};\n"
           f"@{ext} struct Outer {{ {members} Inner nested; }}; }};")
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), "o::Outer")
    endian = importlib.import_module(writer.__name__ + "._support").Endianness
    for opt in (None, -(2**62) - 3):
        kw = dict(values, opt=opt)
        want = {k: v for k, v in kw.items() if v is not None}
        value = outer(nested=inner(**kw), **kw)
        expected = dict(want, nested=want)
        for big in (False, True):
            payload = value.serialize(use_version_2=True, endianness=endian.Big if big else endian.Little)
            assert payload[1] == {"final": 6, "appendable": 8, "mutable": 10}[ext] + (not big)
            assert codec.decode(payload) == expected
            for name in fields[::7] + [("opt", "")]:
                got = codec.decode_fields(payload, [name[0], "nested." + name[0]])
                assert got == {k: v for k, v in {name[0]: want.get(name[0]),
                                                 "nested": {name[0]: want[name[0]]} if name[0] in want else {}
                                                 }.items() if v is not None}


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("kind", ["struct", "union"])
@pytest.mark.parametrize("ext", EXTS)
def test_long_form_extensibility_means_the_short_form(writer, kind, ext):
    """A nested type annotated `@extensibility(KIND)`, in any of its usual
    spellings, is laid out as `@kind` lays it out: a final one has no DHEADER,
    so the count of its sequence is not taken for one. Through RosCdrCodec and
    through a cursor over a file of the same payloads."""
    if kind == "union" and ext == "mutable":
        pytest.skip("the writers write no mutable unions")
    types = importlib.import_module(writer.__name__ + ".types")
    annotations = importlib.import_module(writer.__name__ + ".annotations")
    octets = types.sequence[types.uint8]
    if kind == "struct":
        inner = make_class(writer.IdlStruct, "In", {"__annotations__": {"s": octets}}, typename="x::In")
        inner = getattr(annotations, ext)(dataclasses.dataclass(inner))
        decl = "struct In { sequence<octet> s; };"
        want_inner = row_inner = {"s": [1, 0, 0, 0, 170]}
    else:
        inner = make_class(writer.IdlUnion, "In", {"__annotations__": {"s": types.case[1, octets],
                                                                      "x": types.case[2, types.int32]}},
                           discriminator=types.int32, typename="x::In")
        inner = getattr(annotations, ext)(inner)
        decl = "union In switch (long) { case 1: sequence<octet> s; case 2: long x; };"
        want_inner = {"$discriminator": 1, "s": [1, 0, 0, 0, 170]}
        row_inner = dict(want_inner, x=None)  # a column for each branch
    outer = make_class(writer.IdlStruct, "Out", {"__annotations__": {"i": inner, "tail": types.int32}},
                       typename="x::Out")
    value = annotations.final(dataclasses.dataclass(outer))(i=inner(s=[1, 0, 0, 0, 170]), tail=9)
    payloads = [value.serialize(use_version_2=version == 2) for version in ((1, 2) if ext == "final" else (2,))]
    word = ext.upper()
    for spelling in (f"@extensibility({word})", f"@extensibility( {word} )", f"@extensibility(value={word})",
                     f"@extensibility(ExtensibilityKind::{word})"):
        idl = f"module x {{ {spelling} {decl} @final struct Out {{ In i; long tail; }}; }};".encode()
        decoded, rows = decode_both("x::Out", "omgidl", idl, "cdr", payloads)
        assert decoded == [{"i": want_inner, "tail": 9}] * len(payloads), spelling
        assert rows == [{"i": row_inner, "tail": 9}] * len(payloads), spelling


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("ext", EXTS[:2])
def test_unions_of_one_name_in_two_modules_keep_their_own_cases(writer, ext):
    """a::U and b::U give their labels to like-named branches the other way
    round: each union selects its branch by its own labels, so a's 1 reads
    its long x and b's 1 its long long y, and k comes after both."""
    types = importlib.import_module(writer.__name__ + ".types")
    annotations = importlib.import_module(writer.__name__ + ".annotations")

    def union(module, cases):
        cls = make_class(writer.IdlUnion, "U", {"__annotations__": {n: types.case[label, t] for label, n, t in cases}},
                         discriminator=types.int32, typename=f"{module}::U")
        return getattr(annotations, ext)(cls)

    a = union("a", [(1, "x", types.int32), (2, "y", types.int64)])
    b = union("b", [(2, "x", types.int32), (1, "y", types.int64)])
    outer = make_class(writer.IdlStruct, "S", {"__annotations__": {"u": a, "v": b, "k": types.int32}},
                       typename="a::S")
    value = annotations.final(dataclasses.dataclass(outer))(u=a(x=7), v=b(y=-(2**40)), k=9)
    payloads = [value.serialize(use_version_2=version == 2) for version in ((1, 2) if ext == "final" else (2,))]
    idl = (f"module a {{ @{ext} union U switch (long) {{ case 1: long x; case 2: long long y; }}; }};"
           f" module b {{ @{ext} union U switch (long) {{ case 2: long x; case 1: long long y; }}; }};"
           " module a { @final struct S { a::U u; b::U v; long k; }; };").encode()
    decoded, rows = decode_both("a::S", "omgidl", idl, "cdr", payloads)
    want = {"u": {"$discriminator": 1, "x": 7}, "v": {"$discriminator": 1, "y": -(2**40)}, "k": 9}
    assert decoded == [want] * len(payloads)
    # A column for each branch.
    assert rows == [{"u": dict(want["u"], y=None), "v": dict(want["v"], x=None), "k": 9}] * len(payloads)


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__name__)
def test_enums_of_one_name_in_two_modules_keep_their_own_values(writer):
    """a::E and b::E give their enumerators each other's values: a union on
    a::E selects its branch by a's values, so P (1) is x, not y."""
    types = importlib.import_module(writer.__name__ + ".types")
    annotations = importlib.import_module(writer.__name__ + ".annotations")
    ea = make_class(writer.IdlEnum, "E", {"P": 1, "Q": 2}, typename="a::E")
    eb = make_class(writer.IdlEnum, "E", {"P": 2, "Q": 1}, typename="b::E")
    union = make_class(writer.IdlUnion, "U", {"__annotations__": {"x": types.case[ea.P, types.int32],
                                                                  "y": types.case[ea.Q, types.int32]}},
                       discriminator=ea, typename="a::U")
    union = annotations.final(union)
    outer = make_class(writer.IdlStruct, "S", {"__annotations__": {"u": union, "e": ea, "f": eb, "k": types.int32}},
                       typename="a::S")
    value = annotations.final(dataclasses.dataclass(outer))(u=union(x=7), e=ea.Q, f=eb.Q, k=9)
    payloads = [value.serialize(use_version_2=version == 2) for version in (1, 2)]
    idl = ("module a { enum E { @value(1) P, @value(2) Q };"
           " @final union U switch (a::E) { case P: long x; case Q: long y; }; };"
           " module b { enum E { @value(2) P, @value(1) Q }; };"
           " module a { @final struct S { a::U u; a::E e; b::E f; long k; }; };").encode()
    decoded, rows = decode_both("a::S", "omgidl", idl, "cdr", payloads)
    assert decoded == [{"u": {"$discriminator": 1, "x": 7}, "e": 2, "f": 1, "k": 9}] * 2
    assert rows == [{"u": {"$discriminator": 1, "x": 7, "y": None}, "e": 2, "f": 1, "k": 9}] * 2
