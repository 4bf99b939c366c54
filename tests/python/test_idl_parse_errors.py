"""An IDL text that does not parse is refused with the line and column of the
fault in the text as written, through RosCdrCodec and open_mcap_file alike:
comments, preprocessor and section lines, unions, "@value", "unsigned short"
and bounded wide strings are rewritten before the text is parsed, and a
position there is traced back through every rewrite. A union the text ends
inside of is refused where it starts. Columns count bytes."""
import pytest

import trelvik
from mcap_files import channel_file, read_all

UNEXPECTED = "unexpected character '?'"
OPEN = "union 'U' left open at the end of the text"

# (id, IDL text of root S, line, column, what the parser found)
CASES = [
    ("after a union", "union U switch (long) { case 1: long a; }; ?", 1, 44, UNEXPECTED),
    ("in a union body after its labels", "union U switch (long) { case 1: long a; default: ? };", 1, 50, UNEXPECTED),
    ("the closing brace of a union", "union U switch (long) { case 1: long a }; struct S { U u; };", 1, 40,
     "expected ';', found '}'"),
    # Text the rewrite writes points where the text it stands for was: after
    # the switch type, at the missing name.
    ("after a union's switch type", "union U switch (long x) { case 1: long a; };", 1, 23,
     "expected ';', found '$discriminator'"),
    ("a union without a name", "union (long) { case 1: long a; };", 1, 7, "expected an identifier, found '{'"),
    ("after @value", "enum E { @value(3) A, @value (4) B }; ?", 1, 39, UNEXPECTED),
    ("after unsigned short", "struct S { unsigned \t short a; }; ?", 1, 35, UNEXPECTED),
    ("after unsigned short across lines", "struct S { unsigned\n short a; }; ?", 2, 14, UNEXPECTED),
    ("after a bounded wstring", "struct S { wstring <16> w; }; ?", 1, 31, UNEXPECTED),
    ("a wstring bound left open", "struct S { wstring<5 w; };", 1, 27,
     "expected an identifier, found the end of the text"),
    ("after a block comment", "/* a\n b */ struct S {}; ?", 2, 20, UNEXPECTED),
    ("after dropped lines and a comment", '#include "x"\r\nstruct S { long a; };\r\n===\r\nIDL: y\r\n  /* c */ ?\r\n',
     5, 11, UNEXPECTED),
    ("the end of the text", "struct S { unsigned short a;", 1, 29, "expected '}', found the end of the text"),
    ("after every rewrite on one line",
     "union U switch (long) { case 1: unsigned short a; case 2: wstring<8> w; };"
     " enum E { @value(1) A }; /* x */ ?", 1, 108, UNEXPECTED),
    ("after multi-byte text", "struct S { /* \u00e9\u00e9 */ string s; }; ?", 1, 36, UNEXPECTED),
    ("a stray multi-byte character", "struct S { string s; }; /* \u00e9 */ \u00e9", 1, 34, "unexpected byte 0xc3"),
    ("after a comment between tokens", "struct S { long/**/a; unsigned/* u */short b; }; ?", 1, 50, UNEXPECTED),
    ("after '#' and 'IDL:' lines in comments", "/* a\n#b */ struct S {}; /*\nIDL: x\n*/ ?", 4, 4, UNEXPECTED),
    ("after a forward declaration", "union U; struct S {}; ?", 1, 23, UNEXPECTED),
    # A union the text ends inside of took what follows it for its switch
    # or its body: it is refused where it starts.
    ("a union left open after the root", "struct S { long a; };\nunion U switch (long) { case 1: long a;", 2, 1,
     OPEN),
    ("a union left open before the root", "  union U switch (long) { case 1: long a;\nstruct S { long a; };", 1, 3,
     OPEN),
    ("a union's switch left open", "struct S { long a; }; /* c\n */ union U switch (wstring", 2, 5, OPEN),
    ("a union without a switch", "#pragma x\nunion U { long a; };\nstruct S { long a; };", 2, 1, OPEN),
    ("a nameless union left open", "struct S { long a; }; /* # */ union (long) {", 1, 31,
     "union left open at the end of the text"),
]


@pytest.mark.parametrize("text,line,column,what", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_parse_error_points_into_the_text_as_written(text, line, column, what):
    data = text.encode()
    message = f"schema parse failed: Decode error: IDL parse error: line {line}, column {column}: {what}"
    with pytest.raises(trelvik.CodecError) as by_codec:
        trelvik.RosCdrCodec("omgidl", "cdr", data, "S")
    assert str(by_codec.value) == f"unsupported_encoding: {message}"
    with pytest.raises(trelvik.CodecError) as by_cursor:
        read_all(channel_file("S", "omgidl", data, "cdr", [b"\x00\x01\x00\x00"]))
    assert str(by_cursor.value) == f"unsupported_encoding channel 1 schema 1: {message}"
