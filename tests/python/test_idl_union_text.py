"""IDL unions as DDS tools write them: members carrying annotations whose
parameters hold '=', ':' or ';', "@default(...)" before a member, character
labels that are braces, quotes and escapes, and comments holding quotes after
them. pycdr2 writes the payloads (XCDR1 and XCDR2 for final types, XCDR2 for
appendable ones, which is all it writes), and its own reading of them is the
value expected from `RosCdrCodec` and from the rows of `open_mcap_file`. A
seeded random differential test covers many more such unions."""
import dataclasses
import random

import pytest

import trelvik
from mcap_files import decode_both
from plain_values import plain
from xtypes_writers import make_class

pycdr2 = pytest.importorskip("pycdr2")
from pycdr2 import annotations, types  # noqa: E402

# (extensibility, XCDR2): every form pycdr2 writes a union in.
FORMS = [("final", False), ("final", True), ("appendable", True)]


def pycdr2_root(ext, discriminator, arms):
    """`struct Root { U u; long z; }` and its union U, both of extensibility
    `ext`, U on `discriminator` with the arms (name, labels or None for the
    default arm, pycdr2 type)."""
    cases = {name: types.default[ty] if labels is None else types.case[labels, ty] for name, labels, ty in arms}
    union = getattr(annotations, ext)(make_class(pycdr2.IdlUnion, "U", {"__annotations__": cases},
                                                 discriminator=discriminator))
    root = dataclasses.make_dataclass("Root", [("u", union), ("z", types.int32)], bases=(pycdr2.IdlStruct,))
    return union, getattr(annotations, ext)(root)


def as_read(root, union, arm_names, value):
    """What pycdr2 reads back from the value it wrote: the decoded value and
    the row, in which every arm not selected is None."""
    u = value.u
    disc = ord(u.discriminator) if isinstance(u.discriminator, str) else u.discriminator
    name = union.__idl_cases__.get(u.discriminator, union.__idl_default__ or (None,))[0]
    arm = {name: plain(u.value)} if name is not None else {}
    decoded = {"u": {"$discriminator": disc, **arm}, "z": value.z}
    row = {"u": {"$discriminator": disc, **{n: arm.get(n) for n in arm_names}}, "z": value.z}
    return decoded, row


def check(idl, discriminator, arms, selections, mcap=True):
    """Every selection (discriminator, value) of the union, written by pycdr2
    in every form, decodes as pycdr2 reads it."""
    names = [name for name, _, _ in arms]
    for ext, version2 in FORMS:
        union, root = pycdr2_root(ext, discriminator, arms)
        text = idl.replace("@EXT", "@" + ext).encode()
        payloads, want, rows = [], [], []
        for disc, value in selections:
            payload = root(u=union(discriminator=disc, value=value), z=-7).serialize(use_version_2=version2)
            decoded, row = as_read(root, union, names, root.deserialize(payload))
            payloads.append(payload)
            want.append(decoded)
            rows.append(row)
        where = f"{ext} xcdr{2 if version2 else 1}: {idl}"
        if mcap:
            got, got_rows = decode_both("Root", "omgidl", text, "cdr", payloads)
            assert got_rows == rows, where
        else:
            codec = trelvik.RosCdrCodec("omgidl", "cdr", text, "Root")
            got = [plain(codec.decode(p)) for p in payloads]
        assert got == want, where


LONG_ARMS = [("a", [1], types.int32), ("b", [2], types.int32)]
LONG_PICKS = [(1, 5), (2, 9)]
CHAR_ARMS = [("a", ["{"], types.int32), ("b", ["}", '"'], types.float64), ("c", ["'", "\\"], types.int16),
             ("d", None, types.uint8)]
CHAR_PICKS = [("{", 5), ("}", 0.5), ('"', -2.25), ("'", -3), ("\\", 4), ("x", 200)]

CASES = [
    ("range", "@EXT union U switch (long) { case 1: @range(min=0, max=9) long a; case 2: long b; };"
     " @EXT struct Root { U u; long z; };", types.int32, LONG_ARMS, LONG_PICKS),
    ("verbatim", '@EXT union U switch (long) { case 1: @verbatim(language="c", text="x") long a; case 2: long b; };'
     " @EXT struct Root { U u; long z; };", types.int32, LONG_ARMS, LONG_PICKS),
    ("default annotation", "@EXT union U switch (long) { case 1: @default(7) long a; case 2: @default(8) long b; };"
     " @EXT struct Root { U u; long z; };", types.int32, LONG_ARMS, LONG_PICKS),
    ("parameters holding labels", "@EXT union U switch (long) {\n"
     '  case 1: @verbatim(language="c", text="case 2: x; default: y;") @my::note(key=\';\', end=\'}\') long a;\n'
     "  case 2: @ ::m::tag @unit(\"m\") long b;\n}; @EXT struct Root { U u; long z; };",
     types.int32, LONG_ARMS, LONG_PICKS),
    ("character labels", "@EXT union U switch (char) {\n"
     "  case '{': long a;\n  case '}': case '\"': double b;\n  case '\\'': case '\\\\': short c;\n"
     "  default: octet d;\n};\n// a \"quoted\" word, a '{' and a '}'\n@EXT struct Root { U u; long z; };",
     types.char, CHAR_ARMS, CHAR_PICKS),
    ("character labels and annotations", "@EXT union U switch (char) { case '{' : @range(min='(', max='}') long a;"
     " case '}':case '\"': @default(0.5) double b; case '\\'' : case '\\\\': @key short c;"
     " default : @verbatim(text=\"}\") octet d; }; /* \" ' */ @EXT struct Root { U u; long z; };",
     types.char, CHAR_ARMS, CHAR_PICKS),
]


@pytest.mark.parametrize("idl,discriminator,arms,picks", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_unions_read_as_pycdr2_reads_them(idl, discriminator, arms, picks):
    check(idl, discriminator, arms, picks)


# ---- random differential test -----------------------------------------------------------------------

# Characters a label may be, as IDL writes them (escapes included).
CHAR_LABELS = {c: c for c in "{}\";:@()[]=/*,<>#abcz09 "}
CHAR_LABELS.update({"'": "\\'", "\\": "\\\\", "\n": "\\n", "\t": "\\t", "A": "\\x41"})
# Annotations that change no byte, some of them holding text that looks like
# labels, members or the end of the body.
ANNOTATIONS = ["@range(min=0, max=9)", "@default(7)", '@verbatim(language="c", text="case 1: x; }")',
               '@unit("m/s")', "@min(0)", "@max(100)", "@my::note(key=';', end='}')", "@ ::m::tag",
               "@default('{')", '@verbatim(text="default: \\" } {")', "@note(a = (1 + 2), b = ':')"]
# Comments and blanks between items, some holding quotes and braces.
GAPS = [" ", "", "\n", " // x \" '{' }\n", " /* ' \" } case 3: */ ", "\t"]
MEMBER_TYPES = [("long", types.int32, lambda r: r.randint(-2**31, 2**31 - 1)),
                ("short", types.int16, lambda r: r.randint(-2**15, 2**15 - 1)),
                ("octet", types.uint8, lambda r: r.randint(0, 255)),
                ("double", types.float64, lambda r: r.randint(-1000, 1000) / 8),
                ("string", str, lambda r: r.choice(["", "x", "{'\"}", "case 1:"]))]


def random_union(r):
    """(IDL text with @EXT, pycdr2 discriminator, arms, selections)."""
    by_char = r.random() < 0.6
    pool = list(CHAR_LABELS) if by_char else list(range(-300, 300))
    r.shuffle(pool)
    arms, members, picks = [], [], []
    for i in range(r.randint(1, 4)):
        labels = [pool.pop() for _ in range(r.randint(1, 3))]
        idl_type, ty, make = r.choice(MEMBER_TYPES)
        written = [f"'{CHAR_LABELS[c]}'" if by_char else r.choice([str(c), hex(c)]) if c >= 0 else str(c)
                   for c in labels]
        arms.append((f"m{i}", labels, ty))
        members.append(("".join(f"case{r.choice(GAPS) if by_char else ' '}{w}{r.choice(GAPS)}:{r.choice(GAPS)}"
                                for w in written), idl_type, f"m{i}"))
        picks += [(label, make(r)) for label in labels[:2]]
    if r.random() < 0.5:
        idl_type, ty, make = r.choice(MEMBER_TYPES)
        arms.append(("other", None, ty))
        members.append((f"default{r.choice(GAPS)}:{r.choice(GAPS)}", idl_type, "other"))
        picks.append((pool.pop(), make(r)))
    order = list(range(len(members)))
    r.shuffle(order)
    body = ""
    for k in order:
        labels, idl_type, name = members[k]
        notes = " ".join(r.sample(ANNOTATIONS, r.randint(0, 2)))
        body += f"{labels}{notes} {r.choice(GAPS)}{idl_type} {name};{r.choice(GAPS)}"
    idl = (f"@EXT union U switch ({'char' if by_char else 'long'}) {{{r.choice(GAPS)}{body}}};{r.choice(GAPS)}"
           "@EXT struct Root { U u; long z; };")
    return idl, types.char if by_char else types.int32, [arms[k] for k in order], picks


def test_random_unions_read_as_pycdr2_reads_them():
    r = random.Random(29)
    for i in range(300):
        idl, discriminator, arms, picks = random_union(r)
        check(idl, discriminator, arms, picks, mcap=i % 10 == 0)
