"""Text: the standalone decoders and the text type codes of a row."""

from __future__ import annotations

from types import ModuleType

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import Rows, field_value

ABCDEF = b"abcdef"


@pytest.mark.parametrize(
    ("offset", "length", "expected"),
    [(2, 3, "cde"), (4, 2, "ef"), (0, 0, ""), (6, 0, ""), (0, 6, "abcdef")],
)
def test_decode_str(impl: ModuleType, offset: int, length: int, expected: str) -> None:
    assert impl.decode_str(ABCDEF, offset, length, "utf-8") == expected


@pytest.mark.parametrize(("offset", "length"), [(4, 3), (7, 0), (-1, 2), (2, -1), (2**31 - 1, 2**31 - 1)])
def test_decode_str_outside_the_data(impl: ModuleType, offset: int, length: int) -> None:
    with pytest.raises(ValueError, match=r"^offset \+ length exceeds data$"):
        impl.decode_str(ABCDEF, offset, length, "utf-8")


@pytest.mark.parametrize(
    ("data", "offset", "expected"),
    [
        (b"\x05\x00abc", 0, "abc"),
        (b"\x02\x00", 0, ""),
        (b"\x01\x00", 0, ""),
        (b"\x00\x00", 0, ""),
        (b"\x05", 0, ""),
        (b"xx\x05\x00abc", 2, "abc"),
        (b"\x05\x00abc", 4, ""),
        (b"\x05\x00abc", 2**31 - 1, ""),
    ],
)
def test_decode_var_str(impl: ModuleType, data: bytes, offset: int, expected: str) -> None:
    assert impl.decode_var_str(data, offset, "utf-8") == expected


@pytest.mark.parametrize(("data", "offset"), [(b"\x06\x00abc", 0), (b"\x05\x00abc", -1), (b"", -(2**31))])
def test_decode_var_str_outside_the_data(impl: ModuleType, data: bytes, offset: int) -> None:
    with pytest.raises(ValueError, match="^var str length exceeds data$"):
        impl.decode_var_str(data, offset, "utf-8")


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda impl: impl.decode_str(b"\xff", 0, 1, "utf-8"), UnicodeDecodeError),
        (lambda impl: impl.decode_var_str(b"\x03\x00\xff", 0, "ascii"), UnicodeDecodeError),
        (lambda impl: impl.decode_str(b"a", 0, 1, "no-such-codec"), LookupError),
        (lambda impl: impl.decode_str(b"a", 0, 1, "rot13"), LookupError),
    ],
)
def test_codec_errors_propagate_from_the_standalone_decoders(impl: ModuleType, call, error) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error):
        call(impl)


@pytest.mark.parametrize(
    ("data", "size", "enc", "expected"),
    [
        (b"ab\x00\x00\x00", 5, "utf-8", "ab   "),
        (b"a\x00b\x00\x00", 5, "utf-8", "a\x00b  "),
        (b"\x00" * 5, 5, "utf-8", "     "),
        (b"abcde", 5, "utf-8", "abcde"),
        (b"ab  \x00", 5, "utf-8", "ab   "),
        (b"\xc3\xa9\x00\x00", 4, "utf-8", "\u00e9   "),
        (b"\xf0\x9f\x98\x80", 4, "utf-8", "\U0001f600   "),
        (b"\xe9t\xe9", 3, "latin-1", "\u00e9t\u00e9"),
        (b"\x80\x00", 2, "cp1252", "\u20ac "),
        (b"abcd", 4, "utf-16-le", "\u6261\u6463  "),
        (b"ab", 0, "utf-8", None),
        (b"ab", -1, "utf-8", None),
        (b"ab", 2**32 + 2, "utf-8", "ab"),
        (b"abcd", 5, "utf-8", None),
        (b"\xff\xfe", 2, "utf-8", None),
        (b"ab", 2, "no-such-codec", None),
    ],
)
def test_fixed_width_text(impl: ModuleType, data: bytes, size: int, enc: str, expected: str | None) -> None:
    assert field_value(impl, 15, b"\x00" + data, offset=1, size=size, char_enc=enc) == expected


PREFIXED = [16, 18, 21, 22, 23, 25, 26, 30, 31, 32, 33]


@pytest.mark.parametrize("code", PREFIXED)
@pytest.mark.parametrize(
    ("field", "expected"),
    [
        (b"\x02\x00", None),
        (b"\x01\x00", None),
        (b"\x00\x00", None),
        (b"\x05", None),
        (b"\x06\x00abc", None),
        (b"\x05\x00abc", "abc"),
    ],
)
def test_length_prefixed_text(impl: ModuleType, code: int, field: bytes, expected: str | None) -> None:
    value = field_value(impl, code, b"\x00" + field, offset=1, size=5)
    assert value == (expected.ljust(5) if code == 25 and expected else expected)


@pytest.mark.parametrize(
    ("code", "body", "size", "expected"),
    [
        (25, b"ab\x00", 6, "ab    "),
        (26, b"ab\x00", 6, "ab\x00"),
        (25, b"abcdefgh", 3, "abcdefgh"),
        (25, b"ab", -4, "ab"),
        (25, "\u00e9\U0001f600\x00".encode(), 4, "\u00e9\U0001f600  "),
        (25, "\u00e9".encode(), 2**32 + 3, "\u00e9  "),
    ],
)
def test_padded_client_text(impl: ModuleType, code: int, body: bytes, size: int, expected: str) -> None:
    field = (len(body) + 2).to_bytes(2, "little") + body
    assert field_value(impl, code, b"\x00" + field, offset=1, size=size) == expected


def test_codes_25_and_26_use_the_client_codec(impl: ModuleType) -> None:
    body = "\u00e9".encode("latin-1")
    field = (len(body) + 2).to_bytes(2, "little") + body + b"\x00"
    data = b"\x00\x00\x00" + field * 3
    rows = Rows([16, 25, 26], sizes=[0, 2, 0], offsets=[0, 1, 2], fixed=[0, 0, 0], nulls_allowed=0,
                fixed_fields_size=3, num_varying=3, char_enc="utf-8", client_enc="latin-1")
    assert rows.row(impl, data) == [None, "\u00e9 ", "\u00e9"]
    rows.char_enc, rows.client_enc = "latin-1", "utf-8"
    assert rows.row(impl, data) == ["\u00e9", None, None]


@pytest.mark.parametrize("char_enc", ["no-such-codec", "rot13", "hex"])
def test_unusable_codec_makes_its_text_fields_none(impl: ModuleType, char_enc: str) -> None:
    data = b"\x00\x00\x00" + b"ab" + b"\x2a\x00\x00\x00" + b"\x04\x00cd" + b"\x04\x00ef"
    rows = Rows([15, 3, 16, 26], sizes=[2, 4, 0, 0], offsets=[3, 5, 0, 1], fixed=[2, 4, 0, 0],
                nulls_allowed=0, fixed_fields_size=9, num_varying=2, char_enc=char_enc)
    assert rows.row(impl, data) == [None, 42, None, "ef"]


@pytest.mark.parametrize(
    "spelling", ["UTF-8", "utf8", "U8", "utf_8", "Latin-1", "ISO-8859-1", "l1", "ASCII", "us-ascii", "646",
                 "cp1252", "windows-1252", "CP037", "koi8-r", "utf-16"],
)
def test_any_spelling_of_a_codec_decodes_like_the_interpreter(impl: ModuleType, spelling: str) -> None:
    samples = [b"plain ascii", b"caf\xc3\xa9", b"\x80\x81\x8d\xff", b"a\x00b", b"\xd8\x00\xdc\x00"]
    for sample in samples:
        try:
            expected: str | None = sample.decode(spelling)
        except UnicodeDecodeError:
            expected = None
        field = (len(sample) + 2).to_bytes(2, "little") + sample
        assert field_value(impl, 16, b"\x00" + field, offset=1, char_enc=spelling) == expected, sample


UTF8_EDGES = [
    "\x7f", "\x80", "\xff", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff",
    "a\u00e9\u20ac\U0001f600z", "\u00e9" * 30,
]
MALFORMED_UTF8 = [
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
    b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\x80",
    b"a\xe2\x82", b"\xe2\x82a", b"\xf0\x9f\x98", b"\xc3", b"abc\xc3\x28",
]


@pytest.mark.parametrize(
    "body", [text.encode() for text in UTF8_EDGES] + MALFORMED_UTF8, ids=lambda b: b.hex()
)
def test_utf8_text_decodes_exactly_like_the_interpreter(impl: ModuleType, body: bytes) -> None:
    try:
        expected: str | None = body.decode("utf-8")
    except UnicodeDecodeError:
        expected = None
    field = (len(body) + 2).to_bytes(2, "little") + body
    value = field_value(impl, 26, b"\x00" + field, offset=1)
    assert value == expected and type(value) is type(expected)


@settings(max_examples=500, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    body=st.one_of(
        st.binary(max_size=40),
        st.text(max_size=25).map(lambda text: text.encode("utf-8", "surrogatepass")),
        st.lists(st.sampled_from([b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80",
                                  b"\xc3", b"\x80", b"\x00"]), max_size=12).map(b"".join),
    )
)
def test_utf8_text_matches_the_interpreter_on_any_bytes(impl: ModuleType, body: bytes) -> None:
    try:
        expected: str | None = body.decode("utf-8") or None  # an empty field has no value
    except UnicodeDecodeError:
        expected = None
    field = (len(body) + 2).to_bytes(2, "little") + body
    assert field_value(impl, 16, b"\x00" + field, offset=1) == expected
