"""IDL texts laid out as people and tools write them: comments holding lines
that start with '#' or "IDL:", comments set between two tokens, and forward
declarations of unions and structs before a declaration whose annotation has
parentheses. pycdr2 writes the payloads, and its own reading of them is the
value expected from `RosCdrCodec` and from the rows of `open_mcap_file`. A
seeded random differential test lays out many random type families so."""
import dataclasses
import random
import re

import pytest

import trelvik
from mcap_files import decode_both, plain as read_plainly
from plain_values import plain

pycdr2 = pytest.importorskip("pycdr2")
from pycdr2 import annotations, types  # noqa: E402
from test_xcdr_writers import Model  # noqa: E402
from xtypes_writers import make_class  # noqa: E402


def struct(name, ext, fields):
    """A pycdr2 struct of extensibility `ext` with the fields (name, type)."""
    return getattr(annotations, ext)(dataclasses.make_dataclass(name, fields, bases=(pycdr2.IdlStruct,)))


def union(name, ext, arms):
    """A pycdr2 union of extensibility `ext` on a long, with the arms (name,
    label, type)."""
    cases = {arm: types.case[[label], ty] for arm, label, ty in arms}
    cls = make_class(pycdr2.IdlUnion, name, {"__annotations__": cases}, discriminator=types.int32)
    return getattr(annotations, ext)(cls)


def as_read(value, row=False):
    """pycdr2's reading of a value as the codec gives it, or as a row gives
    it (with every arm of a union that is not selected as None)."""
    if isinstance(value, pycdr2.IdlUnion):
        cases = type(value).__idl_cases__
        name = cases[value.discriminator][0]
        arms = {arm: None for arm, _ in cases.values()} if row else {}
        return {"$discriminator": value.discriminator, **arms, name: as_read(value.value, row)}
    if dataclasses.is_dataclass(value):
        return {f.name: as_read(getattr(value, f.name), row) for f in dataclasses.fields(value)}
    if isinstance(value, list):
        return [as_read(v, row) for v in value]
    return value


def check(idl, root_name, root, values, versions=(1, 2)):
    """Each value, written by pycdr2 in XCDR1 and XCDR2 or in the versions
    given, decodes through RosCdrCodec and open_mcap_file as pycdr2 reads it."""
    payloads = [v.serialize(use_version_2=version == 2) for v in values for version in versions]
    read = [root.deserialize(p) for p in payloads]
    assert read == [v for v in values for _ in versions]
    decoded, rows = decode_both(root_name, "omgidl", idl.encode(), "cdr", payloads)
    assert decoded == [as_read(v) for v in read], idl
    assert rows == [as_read(v, row=True) for v in read], idl


EXTS = ["final", "appendable", "mutable"]

# ---- comments -----------------------------------------------------------------------------------------------

NOTE = "/* b was added later:\n  #see note 12 */"
ABC = struct("S", "final", [("a", types.int32), ("b", types.int32), ("c", types.int32)])
ABC_U = union("U", "final", [("a", 1, types.int32), ("b", 2, types.int32), ("c", 3, types.int32)])
ABC_ROOT = struct("Root", "final", [("u", ABC_U), ("z", types.int32)])
WORDS = struct("S", "final", [("a", types.int32), ("b", types.uint16), ("c", types.int64), ("d", types.uint64),
                              ("s", str), ("q", types.sequence[types.uint8]), ("l", types.int64)])
NOTED = struct("p::S", "final", [("a", types.int32), ("b", types.int32)])

# (id, IDL text, root name, root type, values)
COMMENT_CASES = [
    ("a '#' line in a comment", f"@final struct S {{\n  long a; {NOTE} long b;\n  long c; /* last */\n}};\n",
     "S", ABC, [ABC(a=1, b=2, c=3)]),
    ("a '#' line in a comment before an arm",
     f"@final union U switch (long) {{\n  case 1: long a; {NOTE}\n  case 2: long b;\n"
     "  case 3: long c; /* last */\n};\n@final struct Root { U u; long z; };", "Root", ABC_ROOT,
     [ABC_ROOT(u=ABC_U(b=5), z=9), ABC_ROOT(u=ABC_U(a=-1), z=8), ABC_ROOT(u=ABC_U(c=3), z=7)]),
    ("'#' and 'IDL:' lines in comments and a string",
     "/* Generated from p/msg/S.\nIDL: p/msg/S\n" + "=" * 80 + "\n*/\n"
     "#include \"p/msg/Other.idl\" // a directive keeps its comment\n/* c */ #pragma once\n"
     "module p { @final struct S {\n  @verbatim(language=\"comment\", text=\"see:\n#12\") long a; // # b\n"
     "  /*\n#ifdef X\n*/ long b;\n}; };\n", "p::S", NOTED, [NOTED(a=1, b=2)]),
    ("a quote left open in a directive line",
     "#error \"it's open\n@final struct S {\n  long a; @verbatim(language=\"c\", text=\"x\") long b;\n"
     "  long c;\n};\n", "S", ABC, [ABC(a=1, b=2, c=3)]),
    ("comments between tokens",
     "@final struct S { long/**/a; unsigned/**/short b; long/* x */long c; unsigned/**/long/**/long d;\n"
     "  string/**/s; sequence/**/</**/octet/**/>/**/q; long long/**/l; };", "S", WORDS,
     [WORDS(a=-2, b=65535, c=-(2**40), d=2**63 + 5, s="x#y", q=[1, 2, 3], l=1)]),
]


@pytest.mark.parametrize("idl,root_name,root,values", [c[1:] for c in COMMENT_CASES],
                         ids=[c[0] for c in COMMENT_CASES])
def test_comments_read_as_blanks(idl, root_name, root, values):
    check(idl, root_name, root, values)


# ---- forward declarations -----------------------------------------------------------------------------------

POINT = struct("Point", "final", [("x", types.int32), ("y", types.int32)])
LATER = union("Later", "appendable", [("a", 1, POINT), ("b", 2, types.int32)])


@pytest.mark.parametrize("ext", EXTS)
@pytest.mark.parametrize("forward", ["union Later;", "struct Later;", "union Later ; union Later;"])
def test_forward_declaration_leaves_the_next_declaration_alone(forward, ext):
    root = struct("Root", ext, [("p", POINT), ("z", types.int32)])
    idl = (f"{forward}\n@extensibility(FINAL) struct Point {{ long x; long y; }};\n"
           f"@{ext} struct Root {{ Point p; long z; }};")
    check(idl, "Root", root, [root(p=POINT(x=1, y=2), z=9)], (1, 2) if ext == "final" else (2,))


@pytest.mark.parametrize("ext", EXTS)
def test_forward_declared_types_defined_later(ext):
    root = struct("Fwd", ext, [("u", LATER), ("p", POINT), ("z", types.int32)])
    idl = ("module m {\n  union Later; struct Fwd;\n"
           "  @extensibility(FINAL) struct Point { long x; long y; };\n"
           "  @extensibility(APPENDABLE) union Later switch (long) { case 1: Point a; case 2: long b; };\n"
           f"  @extensibility({ext.upper()}) struct Fwd {{ Later u; Point p; long z; }};\n}};")
    check(idl, "m::Fwd", root, [root(u=LATER(a=POINT(x=3, y=4)), p=POINT(x=1, y=2), z=9),
                                root(u=LATER(b=-5), p=POINT(x=0, y=7), z=-9)], (2,))


# ---- random differential test -------------------------------------------------------------------------------

TOKEN = re.compile(r"::|[A-Za-z_]\w*|\d+|\S")
# Comments set between two tokens, holding lines a preprocessor or a section
# header would start, quotes, braces, and what looks like a union's head.
COMMENTS = ["/**/", "/* c */", NOTE, "/*\n#include \"x.idl\"\n*/", "/* IDL: t/msg/X\n" + "=" * 80 + "\n */",
            "// # x IDL: y\n", "//#pragma once\n", "/* a // b ' \" { */", "/* union V; @extensibility(FINAL) ( */",
            "\n/* multi\n * line\n */\n"]
BLANKS = [" ", " ", " ", "\n", "\t", "  \n  "]
# Lines between declarations that are dropped: directives and the section
# lines of a concatenated ROS 2 schema.
DROPPED = ["\n#pragma once\n", "\n  #include \"t/msg/X.idl\"\n", "\n" + "=" * 80 + "\nIDL: t/msg/X\n"]
LONG_FORM = {"@final ": "@extensibility(FINAL) ", "@appendable ": "@extensibility(APPENDABLE) ",
             "@mutable ": "@extensibility(MUTABLE) "}


def lay_out(decls, r):
    """The declarations of module t with comments and blanks between their
    tokens, dropped lines between them, the long form of their extensibility
    for some, and forward declarations of their unions and structs at the
    start of the module and right before some of them."""
    def spaced(text):
        out = ""
        for token in TOKEN.findall(text):
            out += token + (r.choice(COMMENTS) if r.random() < 0.25 else r.choice(BLANKS))
        return out

    forwards = []
    body = ""
    for decl in decls:
        for short, long in LONG_FORM.items():
            if decl.startswith(short) and r.random() < 0.7:
                decl = long + decl[len(short):]
        head = re.search(r"\b(union|struct) (\w+)", decl)
        if head and not decl.startswith("typedef"):
            forward = f"{head[1]} {head[2]};"
            if r.random() < 0.5:
                forwards.append(forward)
            if r.random() < 0.5:
                body += spaced(forward)
        body += spaced(decl) + (r.choice(DROPPED) if r.random() < 0.3 else r.choice(BLANKS))
    r.shuffle(forwards)
    return spaced("module t {") + spaced(" ".join(forwards)) + body + spaced("};")


@pytest.mark.parametrize("seed", range(60))
def test_random_layouts_read_as_pycdr2_reads_them(seed):
    rng = random.Random(seed)
    model = Model(rng, pycdr2, xcdr1=seed % 2 == 1)
    idl = lay_out(model.decls, random.Random(-seed - 1))
    root = f"t::{model.root.name}"
    codec = trelvik.RosCdrCodec("omgidl", "cdr", idl.encode(), root)
    cls = model.classes[model.root.name]
    payloads = []
    for _ in range(3):
        value, want = model.value(model.root)
        payload = value.serialize(use_version_2=seed % 2 == 0)
        # pycdr2 reads back what it wrote (an octet array of one element
        # as bytes).
        assert read_plainly(cls.deserialize(payload)) == read_plainly(value)
        assert plain(codec.decode(payload)) == plain(want), f"seed {seed}\n{idl}"
        payloads.append(payload)
    if seed % 6 == 0:
        # The rows of the laid-out text are those of the text as written.
        assert decode_both(root, "omgidl", idl.encode(), "cdr", payloads) == \
            decode_both(root, "omgidl", model.idl_text().encode(), "cdr", payloads), f"seed {seed}\n{idl}"
