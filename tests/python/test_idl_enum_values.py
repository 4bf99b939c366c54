"""Enumerator values as IDL writes integer literals: in an "@value", a literal
with a leading 0 is octal and one with 0x hexadecimal, as in array dimensions,
case labels and constants, for the values members and union case labels take
alike. An "@value" argument is removed through the parenthesis that balances
its first one, so a parenthesised value leaves the rest of the text as
written: an enum no member uses refuses nothing, and one that is used is
refused as any other value that is not an integer literal or constant is.

pycdr2 writes the payloads, which must decode through `RosCdrCodec` and the
rows of `open_mcap_file` alike. A seeded random differential test writes
enumerator values as decimal, octal and hexadecimal literals and as constants
(themselves written in each of these), and uses the enums as members, array
elements and the switch types of unions whose case labels name the
enumerators."""
import random

import pytest

import trelvik
from mcap_files import channel_file, decode_both, read_all
from plain_values import plain
from xtypes_writers import make_class

pycdr2 = pytest.importorskip("pycdr2")
from pycdr2 import types as t  # noqa: E402
from test_idl_scopes import struct, union  # noqa: E402

# (extensibility, XCDR2): the forms pycdr2 writes these types in.
FORMS = [("final", False), ("final", True), ("appendable", True), ("mutable", True)]


def enum(typename, values):
    return make_class(pycdr2.IdlEnum, typename.replace("::", "_"), values, typename=typename)


# ---- an octal value selects its union case -------------------------------------------------------

@pytest.mark.parametrize("enumerators", ["@value(100) GREEN, @value(0150) A", "@value(100) GREEN, @value(0147) P, A",
                                         "@value(100) GREEN, @value(+0150) A"])
def test_an_octal_enumerator_value_is_the_value_its_union_case_label_names(enumerators):
    idl = (f"enum X {{ {enumerators} }};\n@final union U switch (X) {{ case A: long a; }};\n"
           "@final struct Root { U u; long z; };\n")
    x = enum("X", {"GREEN": 100, "A": 0o150})
    u = union("final", "U", x, {"a": t.case[x.A, t.int32]})
    root = struct("final", "Root", {"u": u, "z": t.int32})
    payloads = [root(u=u(discriminator=x.A, value=7), z=9).serialize(use_version_2=v) for v in (False, True)]
    want = [{"u": {"$discriminator": 104, "a": 7}, "z": 9}] * 2
    assert decode_both("Root", "omgidl", idl.encode(), "cdr", payloads) == (want, want)


# ---- a parenthesised value -----------------------------------------------------------------------

PARENTHESISED = """
@final enum X { VALUE A, B };
@final struct Unused { long a; long b; };
@final struct Used { X x; long b; };
"""


@pytest.mark.parametrize("value,written", [("@value((4))", "(4)"), ("@value( ( 4 ) )", "( 4 )"),
                                           ("@value((2)*2)", "(2)*2"), ("@ value((4)) /* ) */", "(4)"),
                                           ("@value(((4)))", "((4))")])
def test_a_parenthesised_enumerator_value_leaves_the_rest_of_the_text_and_refuses_only_where_used(value, written):
    data = PARENTHESISED.replace("VALUE", value).encode()
    payload = b"\x00\x01\x00\x00" + bytes.fromhex("0400000005000000")
    assert decode_both("Unused", "omgidl", data, "cdr", [payload]) == ([{"a": 4, "b": 5}], [{"a": 4, "b": 5}])
    message = (f"schema parse failed: Decode error: IDL: cannot read enumerator 'A' in 'X': its annotation "
               f"'@value({written})' does not give a value the decoder can read (an integer literal or constant, "
               f"0 or more)")
    with pytest.raises(trelvik.CodecError) as by_codec:
        trelvik.RosCdrCodec("omgidl", "cdr", data, "Used")
    assert str(by_codec.value) == f"unsupported_encoding: {message}"
    with pytest.raises(trelvik.CodecError) as by_cursor:
        read_all(channel_file("Used", "omgidl", data, "cdr", [payload]))
    assert str(by_cursor.value) == f"unsupported_encoding channel 1 schema 1: {message}"


@pytest.mark.parametrize("text,why", [
    # A constant or a dimension written in parentheses is refused so too.
    ("const long C = (4); @final enum X { @value(C) A }; @final struct Used { X x; };",
     "cannot read enumerator 'A' in 'X': its annotation '@value(C)' does not give a value"),
    ("@final struct Used { long a[(4)]; };", "cannot read member 'a' in 'Used': its array dimension '(4)' does not "
                                            "give a size"),
    # An annotation whose parenthesis is not closed leaves its argument to
    # the parser, even where a later annotation's is closed inside it.
    ("@final enum X { @value((4) A, @value(5) B }; @final struct Used { long a; };", "IDL parse error: "),
])
def test_parenthesised_constants_are_refused_everywhere(text, why):
    with pytest.raises(trelvik.CodecError) as e:
        trelvik.RosCdrCodec("omgidl", "cdr", text.encode(), "Used")
    assert why in str(e.value)


# ---- random differential against pycdr2 ----------------------------------------------------------

# IDL constant type -> the largest value it holds
CONSTANT_TYPES = {"long": 2**31 - 1, "unsigned long": 2**32 - 1, "long long": 2**63 - 1,
                  "unsigned short": 2**16 - 1, "octet": 255, "short": 2**15 - 1}
# Case members: IDL type word -> (pycdr2 type, random value)
MEMBERS = {
    "long": (t.int32, lambda r: r.randint(-2**31, 2**31 - 1)),
    "short": (t.int16, lambda r: r.randint(-2**15, 2**15 - 1)),
    "octet": (t.uint8, lambda r: r.randint(0, 255)),
    "double": (t.float64, lambda r: r.randint(-10**6, 10**6) / 8),
    "string": (str, lambda r: "".join(r.choice("abxyz") for _ in range(r.randint(0, 4)))),
}


def literal(r, v):
    """`v` written as an IDL integer literal: decimal, octal or hexadecimal,
    the letters of either case."""
    form = r.randrange(3)
    if form == 0:
        return str(v)
    if form == 1:
        return f"0{v:o}"
    return r.choice(["0x", "0X"]) + "".join(r.choice([c, c.upper()]) for c in f"{v:x}")


# The values one enum's enumerators may have: small, around the end of the
# label lists (65,536), and any an enum holds.
VALUE_RANGES = [(0, 300), (0, 300), (65530, 65540), (0, 2**32 - 2)]


class Schema:
    """A random enum E whose enumerators' values are written as literals, as
    constants (declared in any of the literal forms, some naming another
    constant) or not at all (counting on), in module m or at top level; a
    union U that switches on E with case labels naming the enumerators (bare
    or scoped), some sharing a member, and perhaps a default; and Root, which
    holds an E, an array of E sized by a constant, and a U."""

    def __init__(self, r, ext):
        self.ext = ext
        self.scope = r.choice(["", "m"])
        parts, consts, self.values = [], {}, {}
        low, high = r.choice(VALUE_RANGES)
        pieces, value = [], None
        for i in range(r.randint(1, 7)):
            name = f"E{i}"
            how = r.random()
            if value is not None and how < 0.25 and value + 1 < 2**32 and value + 1 not in self.values.values():
                value += 1
                pieces.append(name)
            else:
                while (value := r.randint(low, high)) in self.values.values():
                    pass
                if how < 0.6:
                    pieces.append(f"@value({literal(r, value)}) {name}")
                else:
                    const = f"K{i}"
                    ty = r.choice([w for w, top in CONSTANT_TYPES.items() if top >= value])
                    if consts and r.random() < 0.3:
                        # A constant naming another of the same value.
                        other = f"{const}_{len(consts)}"
                        parts.append(f"const {ty} {other} = {literal(r, value)};")
                        parts.append(f"const {ty} {const} = {other};")
                    else:
                        parts.append(f"const {ty} {const} = {literal(r, value)};")
                    consts[const] = value
                    pieces.append(f"@value({r.choice([const, ' ' + const + ' '])}) {name}")
            self.values[name] = value
        if not any("@value" in p for p in pieces):
            pieces[0] = f"@value({literal(r, self.values['E0'])}) E0"
        parts.append(f"enum E {{ {', '.join(pieces)} }};")

        # Union branches: each names one or two enumerators; some stay unnamed.
        names = list(self.values)
        r.shuffle(names)
        self.branches = []  # (member, IDL type word, [enumerator names])
        cases = []
        while names and (not self.branches or r.random() < 0.85):
            labels = [names.pop() for _ in range(min(len(names), r.choice([1, 1, 2])))]
            member, word = f"c{len(self.branches)}", r.choice(list(MEMBERS))
            self.branches.append((member, word, labels))
            written = " ".join(f"case {r.choice([n, 'E::' + n])}:" for n in labels)
            cases.append(f"{written} {word} {member};")
        self.default = None
        if r.random() < 0.4:
            self.default = ("d", r.choice(list(MEMBERS)))
            cases.insert(r.randint(0, len(cases)), f"default: {self.default[1]} d;")
        self.unlabelled = names
        # pycdr2 writes no mutable union: a mutable Root holds an appendable one.
        self.union_ext = "appendable" if ext == "mutable" else ext
        parts.append(f"@{self.union_ext} union U switch (E) {{ {' '.join(cases)} }};")

        self.size = r.randint(0, 3)
        size_text = literal(r, self.size)
        if r.random() < 0.5:
            parts.append(f"const long N = {size_text};")
            size_text = "N"
        parts.append(f"@{ext} struct Root {{ E e; E arr[{size_text}]; U u; long z; }};")
        body = "\n".join(parts)
        self.text = f"module m {{\n{body}\n}};" if self.scope else body
        self.root = f"{self.scope}::Root" if self.scope else "Root"

        self.E = enum(self.key("E"), self.values)
        case_types = {m: t.case[[self.E[n] for n in labels], MEMBERS[w][0]] for m, w, labels in self.branches}
        if self.default:
            case_types["d"] = t.default[MEMBERS[self.default[1]][0]]
        self.U = union(self.union_ext, self.key("U"), self.E, case_types)
        self.Root = struct(ext, self.root, {"e": self.E, "arr": t.array[self.E, self.size], "u": self.U,
                                            "z": t.int32})

    def key(self, name):
        return f"{self.scope}::{name}" if self.scope else name

    def payload(self, r, version2):
        """A random Root as pycdr2 writes it, and what the codec and the rows
        give for it."""
        pick = lambda: r.choice(list(self.values))  # noqa: E731
        e, arr = pick(), [pick() for _ in range(self.size)]
        members = {m: (w, labels) for m, w, labels in self.branches}
        choices = [(m, r.choice(labels)) for m, (_, labels) in members.items()]
        if self.default and self.unlabelled:
            choices.append(("d", r.choice(self.unlabelled)))
        member, label = r.choice(choices)
        word = self.default[1] if member == "d" else members[member][0]
        v = MEMBERS[word][1](r)
        u = self.U(discriminator=self.E[label], value=v)
        root = self.Root(e=self.E[e], arr=[self.E[a] for a in arr], u=u, z=r.randint(-2**31, 2**31 - 1))
        payload = root.serialize(use_version_2=version2)
        assert type(root).deserialize(payload) == root
        want = {"e": self.values[e], "arr": [self.values[a] for a in arr],
                "u": {"$discriminator": self.values[label], member: v}, "z": root.z}
        row = dict(want, u={"$discriminator": self.values[label],
                            **{m: None for m, _, _ in self.branches}, **({"d": None} if self.default else {}),
                            member: v})
        return payload, want, row


def test_random_enumerator_values_read_as_idl_literals():
    r = random.Random(0x0C7A1)
    for n in range(300):
        ext, version2 = r.choice(FORMS)
        schema = Schema(r, ext)
        where = f"schema {n} ({ext}, XCDR{2 if version2 else 1}):\n{schema.text}"
        name = schema.root.replace("::", "/")
        made = [schema.payload(r, version2) for _ in range(r.randint(1, 3))]
        payloads = [p for p, _, _ in made]
        if n % 10 == 0:
            decoded, rows = decode_both(name, "omgidl", schema.text.encode(), "cdr", payloads)
            assert decoded == [w for _, w, _ in made], where
            assert rows == [row for _, _, row in made], where
        else:
            codec = trelvik.RosCdrCodec("omgidl", "cdr", schema.text.encode(), name)
            assert [plain(codec.decode(p)) for p in payloads] == [w for _, w, _ in made], where
