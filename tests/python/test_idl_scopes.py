"""IDL names as IDL scopes them: a name used inside a module is looked for in
that module, then in each module around it, before the reader looks at the
whole text (where a name used at top level is found as before), for the
types of members, typedefs and union switches alike; a typedef's own type is
named from the typedef's module. An enumerator's "@value" may name an integer
constant, found the same way; any other value that is not an integer literal
refuses the schema where the enum is used, with a message naming the
enumerator and its enum.

pycdr2 writes the payloads, which must decode through `RosCdrCodec` and the
rows of `open_mcap_file` alike. A seeded random differential test builds
modules that shadow one another's names: rosbags' IDL reader decides what each
name means, and pycdr2 writes the payloads of its reading."""
import dataclasses
import random

import pytest

import trelvik
from mcap_files import channel_file, decode_both, read_all
from plain_values import plain
from xtypes_writers import make_class

pycdr2 = pytest.importorskip("pycdr2")
from pycdr2 import annotations, types as t  # noqa: E402

# (extensibility, XCDR2): every form pycdr2 writes a union in.
FORMS = [("final", False), ("final", True), ("appendable", True)]


def struct(ext, typename, fields):
    cls = make_class(pycdr2.IdlStruct, typename.replace("::", "_"), {"__annotations__": fields}, typename=typename)
    return getattr(annotations, ext)(dataclasses.dataclass(cls))


def union(ext, typename, discriminator, cases):
    return getattr(annotations, ext)(make_class(pycdr2.IdlUnion, typename.replace("::", "_"),
                                                {"__annotations__": cases}, discriminator=discriminator,
                                                typename=typename))


def check_payloads(idl, root_name, payloads, want, rows):
    decoded, read_rows = decode_both(root_name, "omgidl", idl.encode(), "cdr", payloads)
    assert decoded == want
    assert read_rows == rows


# The shadowing IDL reads m's own U and S, not the top-level ones of the same
# names (which would read the union's arm from the struct's bytes).
SHADOWED_UNION_AND_STRUCT = """
@EXT union U switch (long) { case 1: long a; };
@EXT struct S { long a; };
module m {
  @EXT union U switch (long) { case 1: short c; case 2: octet d; };
  @EXT struct S { short b; short c; };
  @EXT struct Root { U u; S s; long z; };
};
"""


@pytest.mark.parametrize("ext,version2", FORMS, ids=[f"{e}-xcdr{2 if v else 1}" for e, v in FORMS])
def test_a_member_type_names_the_module_own_union_and_struct(ext, version2):
    u = union(ext, "m::U", t.int32, {"c": t.case[1, t.int16], "d": t.case[2, t.uint8]})
    s = struct(ext, "m::S", {"b": t.int16, "c": t.int16})
    root = struct(ext, "m::Root", {"u": u, "s": s, "z": t.int32})
    values = [root(u=u(c=7), s=s(b=3, c=4), z=9), root(u=u(d=200), s=s(b=-1, c=0), z=-9)]
    payloads = [v.serialize(use_version_2=version2) for v in values]
    want = [{"u": {"$discriminator": 1, "c": 7}, "s": {"b": 3, "c": 4}, "z": 9},
            {"u": {"$discriminator": 2, "d": 200}, "s": {"b": -1, "c": 0}, "z": -9}]
    rows = [{"u": {"$discriminator": 1, "c": 7, "d": None}, "s": {"b": 3, "c": 4}, "z": 9},
            {"u": {"$discriminator": 2, "c": None, "d": 200}, "s": {"b": -1, "c": 0}, "z": -9}]
    check_payloads(SHADOWED_UNION_AND_STRUCT.replace("@EXT", "@" + ext), "m/Root", payloads, want, rows)


def nested_names(ext):
    """Root in m::k names S (m's), ::S (the top-level one), n::S (m::n's, not
    the top-level module n's), ::n::S (that one), T (m's typedef, whose type S
    is m's), p::W (p's typedef, whose type S is p's) and a sequence of S;
    typedef T and struct S at top level too."""
    idl = """
    typedef double T; @EXT struct S { long top; };
    module n { @EXT struct S { double far; }; };
    module p { @EXT struct S { long long pp; }; typedef S W; };
    module m {
      @EXT struct S { octet mine; };
      typedef S T;
      module n { @EXT struct S { short near; }; };
      module k { @EXT struct Root { S s; ::S top; n::S near; ::n::S far; T t; p::W w; sequence<S> q; long z; }; };
    };
    """.replace("@EXT", "@" + ext)
    top = struct(ext, "S", {"top": t.int32})
    far = struct(ext, "n::S", {"far": t.float64})
    mine = struct(ext, "m::S", {"mine": t.uint8})
    near = struct(ext, "m::n::S", {"near": t.int16})
    pp = struct(ext, "p::S", {"pp": t.int64})
    root = struct(ext, "m::k::Root", {"s": mine, "top": top, "near": near, "far": far, "t": mine, "w": pp,
                                      "q": t.sequence[mine], "z": t.int32})
    value = root(s=mine(mine=1), top=top(top=-2), near=near(near=3), far=far(far=0.5), t=mine(mine=4),
                 w=pp(pp=-2**40), q=[mine(mine=5), mine(mine=6)], z=7)
    want = {"s": {"mine": 1}, "top": {"top": -2}, "near": {"near": 3}, "far": {"far": 0.5}, "t": {"mine": 4},
            "w": {"pp": -2**40}, "q": [{"mine": 5}, {"mine": 6}], "z": 7}
    return idl, value, want


def enum_switch(ext):
    """m's enum E, whose values differ from the top-level E's, is both a
    member's type and the switch type of m's union."""
    idl = """
    enum E { X, Y };
    module m {
      enum E { @value(5) X, Y };
      @EXT union U switch (E) { case Y: long y; case X: octet x; };
      @EXT struct Root { E e; U u; long z; };
    };
    """.replace("@EXT", "@" + ext)

    class E(pycdr2.IdlEnum, typename="m::E"):
        X = 5
        Y = 6

    u = union(ext, "m::U", E, {"y": t.case[E.Y, t.int32], "x": t.case[E.X, t.uint8]})
    root = struct(ext, "m::Root", {"e": E, "u": u, "z": t.int32})
    return idl, root(e=E.Y, u=u(y=-3), z=8), {"e": 6, "u": {"$discriminator": 6, "y": -3}, "z": 8}


@pytest.mark.parametrize("ext,version2", FORMS, ids=[f"{e}-xcdr{2 if v else 1}" for e, v in FORMS])
@pytest.mark.parametrize("case", [nested_names, enum_switch])
def test_names_resolve_from_the_innermost_module_that_declares_them(case, ext, version2):
    idl, value, want = case(ext)
    payload = value.serialize(use_version_2=version2)
    name = type(value).__idl_typename__.replace("::", "/")
    decoded, rows = decode_both(name, "omgidl", idl.encode(), "cdr", [payload])
    assert decoded == [want]
    if "u" in want:
        want = dict(want, u=dict(want["u"], x=None))
    assert rows == [want]


# ---- enumerator values ----------------------------------------------------------------------------

ENUM_VALUES = """
const long K = 99;
const long TOP = 4;
const double HALF = 0.5;
const long NEG = -4;
module m {
  const long K = 4;
  @final enum E { @value(1) A, VALUE B, @value(9) C };
  @final union U switch (E) { case A: short a; case B: long b; case C: octet c; };
  @final struct Root { E e; U v; };
  @final enum Unused { @value(2+2) P };
};
"""


def enum_value_payloads():
    class E(pycdr2.IdlEnum, typename="m::E"):
        A = 1
        B = 4
        C = 9

    u = union("final", "m::U", E, {"a": t.case[E.A, t.int16], "b": t.case[E.B, t.int32],
                                   "c": t.case[E.C, t.uint8]})
    root = struct("final", "m::Root", {"e": E, "v": u})
    values = [root(e=E.B, v=u(b=7)), root(e=E.C, v=u(c=200)), root(e=E.A, v=u(a=-5))]
    want = [{"e": 4, "v": {"$discriminator": 4, "b": 7}}, {"e": 9, "v": {"$discriminator": 9, "c": 200}},
            {"e": 1, "v": {"$discriminator": 1, "a": -5}}]
    return [v.serialize() for v in values], want


# B's value as written: a constant (m's K, not the top-level K, read from
# inside m), one found from top level or written with its module, a literal,
# and "@" and "value" apart, which the parser reads as one annotation. (B
# would count on from A to 2.)
@pytest.mark.parametrize("value", ["@value(K)", "@value(m::K)", "@value(::TOP)", "@value(TOP)",
                                   "@value( 0x4 )", "@ value(4)", "@\n\tvalue (K)"])
def test_an_enumerator_value_naming_an_integer_constant_reads_as_its_value(value):
    idl = ENUM_VALUES.replace("VALUE", value)
    payloads, want = enum_value_payloads()
    rows = [{"e": w["e"], "v": {"a": None, "b": None, "c": None, **w["v"]}} for w in want]
    check_payloads(idl, "m/Root", payloads, want, rows)
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), "m/Root")
    assert plain(codec.decode_fields(payloads[0], ["v.b"])) == {"v": {"$discriminator": 4, "b": 7}}


@pytest.mark.parametrize("value,written", [
    ("@value(2+2)", "2+2"), ("@value(?4)", "?4"), ("@ value(-1)", "-1"), ("@value(NEG)", "NEG"),
    ("@value(HALF)", "HALF"), ("@value(MISSING)", "MISSING"), ("@value('a')", "'a'"), ("@value(1_000)", "1_000"),
    ("@value(18446744073709551616)", "18446744073709551616"),
])
def test_an_enumerator_value_that_gives_no_value_refuses_the_schema(value, written):
    data = ENUM_VALUES.replace("VALUE", value).encode()
    message = (f"schema parse failed: Decode error: IDL: cannot read enumerator 'B' in 'm::E': its annotation "
               f"'@value({written})' does not give a value the decoder can read (an integer literal or constant, "
               f"0 or more)")
    with pytest.raises(trelvik.CodecError) as by_codec:
        trelvik.RosCdrCodec("omgidl", "cdr", data, "m/Root")
    assert by_codec.value.code == trelvik.ErrorCode.UNSUPPORTED_ENCODING
    assert str(by_codec.value) == f"unsupported_encoding: {message}"
    with pytest.raises(trelvik.CodecError) as by_cursor:
        read_all(channel_file("m/Root", "omgidl", data, "cdr", [b"\x00\x01\x00\x00"]))
    assert str(by_cursor.value) == f"unsupported_encoding channel 1 schema 1: {message}"


# ---- random differential against rosbags' reading and pycdr2's payloads ---------------------------

# IDL type word -> (pycdr2 type, random value)
PRIMITIVES = {
    "int8": (t.int8, lambda r: r.randint(-128, 127)),
    "short": (t.int16, lambda r: r.randint(-2**15, 2**15 - 1)),
    "long": (t.int32, lambda r: r.randint(-2**31, 2**31 - 1)),
    "long long": (t.int64, lambda r: r.randint(-2**63, 2**63 - 1)),
    "octet": (t.uint8, lambda r: r.randint(0, 255)),
    "unsigned short": (t.uint16, lambda r: r.randint(0, 2**16 - 1)),
    "unsigned long": (t.uint32, lambda r: r.randint(0, 2**32 - 1)),
    "unsigned long long": (t.uint64, lambda r: r.randint(0, 2**64 - 1)),
    "float": (t.float32, lambda r: r.randint(-400, 400) / 4),
    "double": (t.float64, lambda r: r.randint(-10**6, 10**6) / 8),
    "boolean": (bool, lambda r: r.random() < 0.5),
    "string": (str, lambda r: "".join(r.choice("abcxyz") for _ in range(r.randint(0, 5)))),
}
SCOPES = ["", "m", "m::n", "m::n::k", "p", "p::n", "n"]


def enclosing(scope):
    """`scope` and each module around it, innermost first, top level last."""
    parts = scope.split("::") if scope else []
    return ["::".join(parts[:i]) for i in range(len(parts), -1, -1)]


def key(scope, name):
    return f"{scope}::{name}" if scope else name


def in_modules(scope, body):
    for name in reversed(scope.split("::") if scope else []):
        body = f"module {name} {{ {body} }};"
    return body


class Schema:
    """A random IDL text whose structs S and Q, typedefs T and V and long
    constants N stand in several modules, and a Root in one module that names
    them: structs, typedefs, sequences of either and arrays of either sized by
    a constant. Every name is written as it is seen from where it is used
    (bare or partly scoped) and means the declaration the innermost
    enclosing module that declares the name holds: `types` maps a key to a
    struct's fields, a typedef's type or a constant's value."""

    def __init__(self, r, ext):
        self.ext, self.types, parts = ext, {}, []
        for scope in r.sample(SCOPES, r.randint(2, len(SCOPES))):
            for name in ("S", "Q"):
                if r.random() < 0.6:
                    fields = [(f"f{i}", r.choice(list(PRIMITIVES))) for i in range(r.randint(1, 3))]
                    body = " ".join(f"{word} {f};" for f, word in fields)
                    parts.append(in_modules(scope, f"@{ext} struct {name} {{ {body} }};"))
                    self.types[key(scope, name)] = ("struct", fields)
            if r.random() < 0.5:
                self.types[key(scope, "N")] = ("const", r.randint(1, 3))
                parts.append(in_modules(scope, f"const long N = {self.types[key(scope, 'N')][1]};"))
        if not any(kind == "struct" for kind, _ in self.types.values()):
            parts.append(f"@{ext} struct S {{ long f0; }};")
            self.types["S"] = ("struct", [("f0", "long")])
        for scope in r.sample(SCOPES, r.randint(1, 3)):
            for name in ("T", "V"):
                structs = self.names_from(scope, "struct")
                if r.random() < 0.5 and structs:
                    written = r.choice(sorted(structs))
                    self.types[key(scope, name)] = ("typedef", structs[written])
                elif r.random() < 0.3:
                    written = r.choice(list(PRIMITIVES))
                    self.types[key(scope, name)] = ("typedef", written)
                else:
                    continue
                parts.append(in_modules(scope, f"typedef {written} {name};"))
        self.root_scope = r.choice([s for s in SCOPES if s])
        self.root = key(self.root_scope, "Root")
        names = {**self.names_from(self.root_scope, "struct"), **self.names_from(self.root_scope, "typedef")}
        sizes = self.names_from(self.root_scope, "const")
        # Root's members: (name, key of the type named, "sequence", a size or None)
        self.members, texts = [], []
        for i in range(r.randint(2, 6)):
            written = r.choice(sorted(names))
            form = r.random()
            if form < 0.2:
                self.members.append((f"m{i}", names[written], "sequence"))
                texts.append(f"sequence<{written}> m{i};")
            elif form < 0.35 and sizes:
                size = r.choice(sorted(sizes))
                self.members.append((f"m{i}", names[written], self.types[sizes[size]][1]))
                texts.append(f"{written} m{i}[{size}];")
            else:
                self.members.append((f"m{i}", names[written], None))
                texts.append(f"{written} m{i};")
        self.members.append(("z", "long", None))
        parts.append(in_modules(self.root_scope, f"@{ext} struct Root {{ {' '.join(texts)} long z; }};"))
        self.text = "\n".join(parts)
        self.classes = {}

    def names_from(self, scope, kind):
        """Each way of writing, inside `scope`, a name that means a
        declaration of `kind`, with that declaration's key."""
        out = {}
        for k, (declared, _) in self.types.items():
            if declared != kind:
                continue
            components = k.split("::")
            for n in range(1, len(components) + 1):
                written = "::".join(components[-n:])
                found = next((key(s, written) for s in enclosing(scope) if key(s, written) in self.types), None)
                if found == k:
                    out[written] = k
        return out

    def resolved(self, name):
        """A primitive type word or a struct key, typedefs followed."""
        while name in self.types and self.types[name][0] == "typedef":
            name = self.types[name][1]
        return name

    def pycdr2_type(self, name):
        name = self.resolved(name)
        if name in PRIMITIVES:
            return PRIMITIVES[name][0]
        if name not in self.classes:
            self.classes[name] = struct(self.ext, name, {f: PRIMITIVES[w][0] for f, w in self.types[name][1]})
        return self.classes[name]

    def root_class(self):
        fields = {}
        for member, name, shape in self.members:
            ty = self.pycdr2_type(name)
            fields[member] = t.sequence[ty] if shape == "sequence" else t.array[ty, shape] if shape else ty
        return struct(self.ext, self.root, fields)

    def value(self, r, name):
        """A random value of the type `name` and what the reader gives for it."""
        name = self.resolved(name)
        if name in PRIMITIVES:
            v = PRIMITIVES[name][1](r)
            return v, v
        pairs = {f: PRIMITIVES[w][1](r) for f, w in self.types[name][1]}
        return self.pycdr2_type(name)(**pairs), pairs

    def root_value(self, r):
        values, want = {}, {}
        for member, name, shape in self.members:
            if shape is None:
                values[member], want[member] = self.value(r, name)
                continue
            items = [self.value(r, name) for _ in range(r.randint(0, 3) if shape == "sequence" else shape)]
            values[member], want[member] = [v for v, _ in items], [w for _, w in items]
        return self.root_class()(**values), want


def test_random_shadowed_names_read_as_the_scopes_say():
    typesys = pytest.importorskip("rosbags.typesys")
    r = random.Random(0x5C09E5)
    for n in range(200):
        ext, version2 = r.choice(FORMS + [("mutable", True)])
        schema = Schema(r, ext)
        where = f"schema {n}:\n{schema.text}"
        # rosbags' reader finds the struct each member names and the constant
        # each dimension names as the scopes say. (It names the type of a
        # typedef from where the typedef is used, not where it stands.)
        read = dict(typesys.get_types_from_idl(schema.text)[schema.root.replace("::", "/")][1])
        for member, name, shape in schema.members:
            if schema.types.get(name, ("",))[0] != "struct":
                continue
            node, rest = read[member]
            if node.name != "NAME":
                (node, rest), size = rest
                assert size == (0 if shape == "sequence" else shape), where
            assert rest == name.replace("::", "/"), where
        value, want = schema.root_value(r)
        payload = value.serialize(use_version_2=version2)
        assert type(value).deserialize(payload) == value
        root_name = schema.root.replace("::", "/")
        if n % 20 == 0:
            assert decode_both(root_name, "omgidl", schema.text.encode(), "cdr", [payload]) == ([want], [want]), where
        else:
            codec = trelvik.RosCdrCodec("omgidl", "cdr", schema.text.encode(), root_name)
            assert plain(codec.decode(payload)) == want, where
