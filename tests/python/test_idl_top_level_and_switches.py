"""IDL names used at top level, and the switch types of unions.

A name used at top level means the top level's own declaration of it, as a
name used inside a module means the declaration of the innermost module
around it that has one, the top level last: only a name that no scope
around its use declares is looked for in the whole text, by the one key that
ends in it. A union whose switch type is not an integer type, char, wchar,
boolean, octet or enum (directly or through typedefs) is refused where it is
reached, naming the union and its switch type; behind a member header (a
mutable struct) it is passed over, as any member that cannot be read.

pycdr2 writes the payloads, which must decode through `RosCdrCodec` and the
rows of `open_mcap_file` alike. A seeded random differential declares one
name as an enum, a struct, a typedef, a union or a constant at top level and
in modules, uses the names from every level, and switches unions on every
type IDL allows; the IDL scoping rules decide what each name means, and
pycdr2 writes the payloads of that meaning."""
import random

import pytest

import trelvik
from mcap_files import channel_file, decode_both, read_all
from plain_values import plain
from xtypes_writers import make_class

pycdr2 = pytest.importorskip("pycdr2")
from pycdr2 import types as t  # noqa: E402
from test_idl_scopes import FORMS, PRIMITIVES, enclosing, in_modules, key, struct, union  # noqa: E402

FORM_IDS = [f"{e}-xcdr{2 if v else 1}" for e, v in FORMS]
REFUSED = "schema parse failed: Decode error: IDL: cannot read "


def assert_refused(root, idl, payload, message):
    """Both roads refuse the schema with `message`."""
    with pytest.raises(trelvik.CodecError) as by_codec:
        trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), root)
    assert str(by_codec.value) == f"unsupported_encoding: {REFUSED}{message}"
    with pytest.raises(trelvik.CodecError) as by_cursor:
        read_all(channel_file(root, "omgidl", idl.encode(), "cdr", [payload]))
    assert str(by_cursor.value) == f"unsupported_encoding channel 1 schema 1: {REFUSED}{message}"


# ---- a name used at top level ---------------------------------------------------------------------

TOP_LEVEL = [
    # A struct S at top level, an enum S in a module.
    ("module m { enum S { A, B }; }; @EXT struct S { long x; long y; }; @EXT struct Root { S s; long z; };",
     "Root"),
    # A typedef S at top level, a struct S in a module.
    ("module m { @EXT struct S { long q; }; }; @EXT struct S0 { long x; long y; }; typedef S0 S;"
     " @EXT struct Root { S s; long z; };", "Root"),
    # A typedef X at top level is the switch type, a struct X in a module.
    ("module a { @EXT struct X { string k; }; }; typedef long X;"
     " @EXT union U switch (X) { case 1: long a; case 2: short b; };", "U"),
]


@pytest.mark.parametrize("ext,version2", FORMS, ids=FORM_IDS)
@pytest.mark.parametrize("idl,root", TOP_LEVEL, ids=["enum", "struct", "switch"])
def test_a_name_used_at_top_level_is_the_top_level_declaration(idl, root, ext, version2):
    """Read by the one key in the whole text that ends in the name, the
    member was the enum ({'s': 7, 'z': 8}) or m's struct ({'s': {'q': 7},
    'z': 8}), and the switch the struct X, which selected no case ({})."""
    if root == "U":
        u = union(ext, "U", t.int32, {"a": t.case[1, t.int32], "b": t.case[2, t.int16]})
        value, want = u(discriminator=2, value=5), {"$discriminator": 2, "b": 5}
        row = dict(want, a=None)
    else:
        s = struct(ext, "S", {"x": t.int32, "y": t.int32})
        value = struct(ext, "Root", {"s": s, "z": t.int32})(s=s(x=7, y=8), z=9)
        want = row = {"s": {"x": 7, "y": 8}, "z": 9}
    payload = value.serialize(use_version_2=version2)
    assert decode_both(root, "omgidl", idl.replace("@EXT", "@" + ext).encode(), "cdr", [payload]) == ([want], [row])


# ---- switch types IDL does not allow ---------------------------------------------------------------

# The switch type as written, and declarations it needs.
BAD_SWITCHES = [("T", "@final struct T { long k; };"), ("string", ""), ("float", ""), ("double", ""),
                ("Name", "typedef string Name; "), ("sequence<long>", "")]
WHY = "switches on '{}', which is not an integer type, char, wchar, boolean, octet or enum"


def bad_switch_text(switch, before, holder_ext):
    return (f"{before}@final union W switch ({switch}) {{ case 1: long a; case 2: short b; }};"
            f" @{holder_ext} struct R {{ W u; long z; }};")


@pytest.mark.parametrize("switch,before", BAD_SWITCHES, ids=[s for s, _ in BAD_SWITCHES])
def test_a_union_on_a_switch_type_idl_does_not_allow_is_refused(switch, before):
    """Read before, the union on a struct or a string was taken for no
    bytes ({} as the root; {'z': 2}, the union dropped and z read from its
    bytes, in R), and one on a float read its discriminator as a float that
    selected no case ({'$discriminator': 2.8e-45}). The payloads are written
    with a long switch."""
    w = union("final", "W", t.int32, {"a": t.case[1, t.int32], "b": t.case[2, t.int16]})
    r = struct("final", "R", {"u": w, "z": t.int32})
    why = WHY.format(switch)
    text = bad_switch_text(switch, before, "final")
    assert_refused("W", text, w(discriminator=2, value=5).serialize(), f"root union 'W': it {why}")
    assert_refused("R", text, r(u=w(discriminator=2, value=5), z=9).serialize(),
                   f"member 'u' in 'R': its union 'W' {why}")


@pytest.mark.parametrize("switch,before", BAD_SWITCHES[:3], ids=[s for s, _ in BAD_SWITCHES[:3]])
def test_a_union_on_a_switch_type_idl_does_not_allow_is_passed_over_in_a_mutable_struct(switch, before):
    """Behind its member header the union is passed over, and the members
    after it keep their ids."""
    w = union("appendable", "W", t.int32, {"a": t.case[1, t.int32], "b": t.case[2, t.int16]})
    r = struct("mutable", "R", {"u": w, "z": t.int32})
    payloads = [r(u=w(discriminator=2, value=5), z=9).serialize(use_version_2=True),
                r(u=w(discriminator=1, value=-1), z=-3).serialize(use_version_2=True)]
    text = bad_switch_text(switch, before, "mutable")
    assert decode_both("R", "omgidl", text.encode(), "cdr", payloads) == ([{"z": 9}, {"z": -3}],) * 2


# ---- random differential: one name of many kinds at every level, unions on every switch type -----

# Switch type word -> (pycdr2 discriminator, smallest and largest value). pycdr2
# takes no wchar discriminator (its bytes are those of an unsigned short) and
# no typedef one (a union on a typedef is written on the type it names).
INTEGER_SWITCHES = {
    "short": (t.int16, -2**15, 2**15 - 1), "int16": (t.int16, -2**15, 2**15 - 1),
    "unsigned short": (t.uint16, 0, 2**16 - 1), "uint16": (t.uint16, 0, 2**16 - 1),
    "long": (t.int32, -2**31, 2**31 - 1), "int32": (t.int32, -2**31, 2**31 - 1),
    "unsigned long": (t.uint32, 0, 2**32 - 1), "uint32": (t.uint32, 0, 2**32 - 1),
    "long long": (t.int64, -2**63, 2**63 - 1), "int64": (t.int64, -2**63, 2**63 - 1),
    "unsigned long long": (t.uint64, 0, 2**64 - 1), "uint64": (t.uint64, 0, 2**64 - 1),
    "int8": (t.int8, -128, 127), "uint8": (t.uint8, 0, 255), "octet": (t.uint8, 0, 255),
    "wchar": (t.uint16, 0, 2**16 - 1),
}
SWITCH_WORDS = [*INTEGER_SWITCHES, "char", "boolean"]
NAMES = ["Kx", "Ky", "Kz"]
SCOPES = ["", "m", "m::n", "p"]
KINDS = ["enum", "struct", "typedef", "union", "union", "const"]


def label_text(r, value):
    """An integer label as IDL may write it."""
    if value >= 0 and r.random() < 0.3:
        return hex(value)
    return str(value)


class Names:
    """A random IDL text that declares the names Kx, Ky and Kz as enums,
    structs, typedefs, unions and long constants at top level and in modules
    (one declaration per name and scope), each body naming declarations made
    before it as seen from its own scope; then a Root at some level that names
    them too. Unions switch on integer words, char, wchar, boolean, octet,
    enums and typedefs of these; constants size arrays and label cases."""

    def __init__(self, r, ext):
        self.r, self.ext = r, ext
        self.union_ext = "appendable" if ext == "mutable" else ext  # pycdr2 writes no mutable union
        slots = [(s, n) for s in SCOPES for n in NAMES]
        r.shuffle(slots)
        # Enums more often in modules: the ones a use at top level must not take.
        self.kinds = {key(s, n): r.choice(KINDS + ["enum", "enum"] * (s != ""))
                      for s, n in slots[:r.randint(6, 10)]}
        self.root_scope = r.choice(["", *SCOPES])
        self.root = key(self.root_scope, "Root")
        self.kinds[self.root] = "struct"
        self.modules = {s for k in self.kinds for s in enclosing(k.rpartition("::")[0]) if s}
        self.decls, self.switches, self.classes, parts = {}, set(), {}, []
        for k in self.kinds:
            scope, _, name = k.rpartition("::")
            parts.append(in_modules(scope, self.declare(k, scope, name)))
        self.text = "\n".join(parts)

    def meaning(self, scope, written):
        """The key `written` names inside `scope` as IDL scopes names: the
        first scope around the use, innermost first, where its first
        component is declared, and the rest within that; None when that names
        nothing."""
        if written.startswith("::"):
            return written[2:] if written[2:] in self.kinds else None
        first = written.split("::")[0]
        for e in enclosing(scope):
            if key(e, first) in self.kinds or key(e, first) in self.modules:
                return key(e, written) if key(e, written) in self.kinds else None
        return None

    def written(self, scope, kinds, pick=lambda k: True):
        """A random way of writing, inside `scope`, a name that means a
        declaration made so far of one of `kinds` (for which `pick` holds),
        most often the shortest; None when there is none."""
        options = []
        for k, (kind, _) in self.decls.items():
            if kind not in kinds or not pick(k):
                continue
            components = k.split("::")
            forms = ["::".join(components[-n:]) for n in range(1, len(components) + 1)] + ["::" + k]
            forms = [f for f in forms if self.meaning(scope, f) == k]
            if forms:
                options.append((forms[0] if self.r.random() < 0.7 else self.r.choice(forms), k))
        return self.r.choice(options) if options else (None, None)

    def member_type(self, scope):
        """(text, type): a type word or the key a random name means."""
        if self.r.random() < 0.35:
            word = self.r.choice(list(PRIMITIVES))
            return word, word
        written, k = self.written(scope, ("enum", "struct", "typedef", "union"))
        return (written, k) if written else self.member_type(scope)

    def resolved(self, name):
        """A type word or the key of an enum, struct or union, typedefs followed."""
        while name in self.decls and self.decls[name][0] == "typedef":
            name = self.decls[name][1]
        return name

    def switch_type(self, scope):
        """(text, type) of a switch type: a word, or an enum or a typedef of a
        switch type, named as seen from `scope`."""
        if self.r.random() < 0.4:
            written, k = self.written(scope, ("enum", "typedef"), lambda k: self.switchable(self.resolved(k)))
            if written:
                self.switches.add("typedef" if self.decls[k][0] == "typedef" else "enum")
                return written, k
        word = self.r.choice(SWITCH_WORDS)
        self.switches.add(word)
        return word, word

    def switchable(self, resolved):
        return resolved in SWITCH_WORDS or self.decls.get(resolved, ("",))[0] == "enum"

    def labels(self, scope, switch, count):
        """`count` distinct labels of `switch` (resolved): (text, pycdr2 label, decoded)."""
        r = self.r
        # pycdr2 takes no union whose labels leave no value for its default:
        # one boolean label, and an enumerator left over.
        if switch == "boolean":
            return [r.choice([("TRUE", True, True), ("FALSE", False, False)])]
        if switch == "char":
            return [(f"'{c}'", c, ord(c)) for c in r.sample("abcxyz{}:", count)]
        if switch in INTEGER_SWITCHES:
            _, low, high = INTEGER_SWITCHES[switch]
            out, values = [], set()
            const, k = self.written(scope, ("const",), lambda k: low <= self.decls[k][1] <= high)
            if const and r.random() < 0.5:
                out.append((const, self.decls[k][1], self.decls[k][1]))
                values.add(self.decls[k][1])
            while len(out) < count:
                v = r.choice([low, high, r.randint(low, high), r.randint(max(low, -9), min(high, 9))])
                if v not in values:
                    values.add(v)
                    out.append((label_text(r, v), v, v))
            return out
        enum = self.classes[switch]
        return [(e.name, e, e.value) for e in r.sample(list(enum), min(count, len(enum) - 1))]

    def declare(self, k, scope, name):
        """The declaration of `k`; files what it means in `decls`."""
        r, kind = self.r, self.kinds[k]
        if kind == "const":
            self.decls[k] = ("const", r.randint(1, 3))
            return f"const long {name} = {self.decls[k][1]};"
        if kind == "enum":
            enumerators = [f"E{len(self.decls)}_{i}" for i in range(r.randint(2, 4))]
            self.decls[k] = ("enum", enumerators)
            self.classes[k] = make_class(pycdr2.IdlEnum, k.replace("::", "_"),
                                         {e: i for i, e in enumerate(enumerators)}, typename=k)
            return f"enum {name} {{ {', '.join(enumerators)} }};"
        if kind == "typedef":
            written, target = self.member_type(scope)
            self.decls[k] = ("typedef", target)
            return f"typedef {written} {name};"
        if kind == "union":
            written, switch = self.switch_type(scope)
            branches, texts = [], []
            for i, labels in enumerate(self.split_labels(scope, self.resolved(switch))):
                member_text, member = self.member_type(scope)
                branches.append((f"c{i}", member, labels))
                texts.append(" ".join(f"case {w}:" for w, _, _ in labels) + f" {member_text} c{i};")
            self.decls[k] = ("union", (switch, branches))
            return f"@{self.union_ext} union {name} switch ({written}) {{ {' '.join(texts)} }};"
        # A struct: its members, some of them arrays sized by a constant.
        fields, texts = [], []
        for i in range(r.randint(1, 3) if k != self.root else r.randint(2, 6)):
            member_text, member = self.member_type(scope)
            size_text, size_key = self.written(scope, ("const",))
            if size_text and r.random() < 0.2:
                fields.append((f"f{i}", member, self.decls[size_key][1]))
                texts.append(f"{member_text} f{i}[{size_text}];")
            else:
                fields.append((f"f{i}", member, None))
                texts.append(f"{member_text} f{i};")
        if k == self.root:
            fields.append(("z", "long", None))
            texts.append("long z;")
        self.decls[k] = ("struct", fields)
        return f"@{self.ext} struct {name} {{ {' '.join(texts)} }};"

    def split_labels(self, scope, switch):
        """One to three branches' label lists, each of one or two labels."""
        counts = [1 if self.r.random() < 0.7 else 2 for _ in range(self.r.randint(1, 3))]
        labels = self.labels(scope, switch, sum(counts))
        out, at = [], 0
        for c in counts:
            if at < len(labels):
                out.append(labels[at:at + c])
            at += c
        return out

    def pycdr2_type(self, name):
        name = self.resolved(name)
        if name in PRIMITIVES:
            return PRIMITIVES[name][0]
        if name not in self.classes:
            kind, body = self.decls[name]
            if kind == "struct":
                fields = {f: self.shaped(self.pycdr2_type(m), size) for f, m, size in body}
                self.classes[name] = struct(self.ext, name, fields)
            else:
                switch, branches = body
                switch = self.resolved(switch)
                discriminator = (self.classes[switch] if switch in self.classes else bool if switch == "boolean"
                                 else t.char if switch == "char" else INTEGER_SWITCHES[switch][0])
                cases = {c: t.case[[v for _, v, _ in labels], self.pycdr2_type(m)] for c, m, labels in branches}
                self.classes[name] = union(self.union_ext, name, discriminator, cases)
        return self.classes[name]

    @staticmethod
    def shaped(ty, size):
        return t.array[ty, size] if size else ty

    def value(self, name):
        """A random value of the type `name`: pycdr2's, what the codec gives
        and what a row holds (every case of a union, None where not chosen)."""
        r, name = self.r, self.resolved(name)
        if name in PRIMITIVES:
            v = PRIMITIVES[name][1](r)
            return v, v, v
        kind, body = self.decls[name]
        if kind == "enum":
            e = r.choice(list(self.classes[name]))
            return e, e.value, e.value
        if kind == "union":
            _, branches = body
            member, m_type, labels = r.choice(branches)
            _, label, decoded = r.choice(labels)
            v, want, row = self.value(m_type)
            return (self.pycdr2_type(name)(discriminator=label, value=v), {"$discriminator": decoded, member: want},
                    {"$discriminator": decoded, **{c: None for c, _, _ in branches}, member: row})
        values, want, row = {}, {}, {}
        for f, m_type, size in body:
            items = [self.value(m_type) for _ in range(size or 1)]
            values[f], want[f], row[f] = ([[x[i] for x in items] for i in range(3)] if size else items[0])
        return self.pycdr2_type(name)(**values), want, row


def test_random_names_of_every_kind_at_every_level_and_unions_on_every_switch_type():
    r = random.Random(0x70B5C0)
    switches = set()
    for n in range(400):
        ext, version2 = r.choice(FORMS + [("mutable", True)])
        names = Names(r, ext)
        switches |= names.switches
        where = f"schema {n}:\n{names.text}"
        # A few values, so that each union's cases are met.
        values = [names.value(names.root) for _ in range(3)]
        payloads = [v.serialize(use_version_2=version2) for v, _, _ in values]
        for (value, _, _), payload in zip(values, payloads):
            assert type(value).deserialize(payload).serialize(use_version_2=version2) == payload, where
        root_name = names.root.replace("::", "/")
        wants = [want for _, want, _ in values]
        if n % 20 == 0:
            rows = [row for _, _, row in values]
            assert decode_both(root_name, "omgidl", names.text.encode(), "cdr", payloads) == (wants, rows), where
        else:
            codec = trelvik.RosCdrCodec("omgidl", "cdr", names.text.encode(), root_name)
            assert [plain(codec.decode(p)) for p in payloads] == wants, where
    assert switches == set(SWITCH_WORDS) | {"enum", "typedef"}
