"""Row layouts: validation, packing, and the JSON layout file."""

from __future__ import annotations

import json
from decimal import Decimal
from types import ModuleType
from typing import Any

import pytest

from halvo_raderare import RowDecoder
from halvo_raderare.encoding import encode_row
from halvo_raderare.layout import Field, LayoutError, RowLayout, TypeCode

# Every known code once, an unknown code (5), names on some fields only.
MIXED = RowLayout.pack(
    [(code, 12 if code in (TypeCode.INTERVAL, TypeCode.TIMETZ) else 4, 16 if code == TypeCode.NUMERIC else 4)
     for code in TypeCode] + [(5, 3)],
    names=[code.name.lower() if code % 2 else None for code in TypeCode] + ["mystery"],
)


@pytest.mark.parametrize(
    "layout",
    [
        MIXED,
        RowLayout.pack([], nulls_allowed=False),
        RowLayout((Field(TypeCode.INT4, 4, 4, 4, 4, 9, "ünïcode"), Field(99, 0, 0, 0, 0, 1)), True, 8, 1),
    ],
    ids=["every-code", "empty", "explicit"],
)
def test_json_round_trip(layout: RowLayout) -> None:
    text = layout.to_json()
    assert RowLayout.from_json(text) == layout
    assert RowLayout.from_json(text.encode()) == layout
    assert json.loads(text) == layout.to_dict()


def test_layout_file_shape() -> None:
    document = MIXED.to_dict()
    first = document["fields"][0]
    assert first == {"type": "FLOAT8", "size": 4, "true_size": 4, "offset": 6, "fixed_size": 8, "phys_field": 0}
    assert document["fields"][1]["name"] == "int4"
    assert document["fields"][-1] == {
        "name": "mystery", "type": 5, "size": 3, "true_size": 3, "offset": document["fields"][-1]["offset"],
        "fixed_size": 3, "phys_field": 25,
    }
    # One line per field.
    assert len(MIXED.to_json().splitlines()) == 3 + MIXED.num_fields + 4


def test_columns_form_is_packed() -> None:
    document = {
        "nulls_allowed": False,
        "columns": [
            {"name": "id", "type": "INT4"},
            {"name": "note", "type": "vartext"},
            {"type": "NUMERIC", "size": 2, "true_size": 16},
            {"name": "tag", "type": 25, "size": 6},
            {"name": "at", "type": "TIMESTAMP"},
        ],
    }
    expected = RowLayout.pack(
        [(TypeCode.INT4, 4), (TypeCode.VARTEXT, 0), (TypeCode.NUMERIC, 2, 16), (TypeCode.CLIENT_FIXED_TEXT, 6),
         (TypeCode.TIMESTAMP, 8)],
        nulls_allowed=False,
        names=["id", "note", None, "tag", "at"],
    )
    layout = RowLayout.from_dict(document)
    assert layout == expected
    assert layout.names == ("id", "note", "field2", "tag", "at")
    assert RowLayout.from_json(json.dumps(document)) == expected


def _explicit(**changes: Any) -> dict[str, Any]:
    field = {"name": "a", "type": "INT4", "size": 4, "true_size": 4, "offset": 3, "fixed_size": 4, "phys_field": 0}
    field.update(changes)
    return {"fixed_fields_size": 7, "num_varying_fields": 0, "fields": [field]}


@pytest.mark.parametrize(
    ("document", "message"),
    [
        ("{", r"not valid JSON: Expecting property name"),
        (b"\xff", r"^not a JSON layout: the data is not UTF-8 text \(invalid start byte 0xff at byte 0\)$"),
        ("[]", r"the layout: expected a JSON object, got \[\]"),
        ({"columns": [], "fields": []}, r'either "fields" or "columns"'),
        ({"nulls_allowed": True}, r'either "fields" or "columns"'),
        ({"nulls_allowed": 1, "columns": []}, r"nulls_allowed: expected true or false, got 1"),
        ({"columns": [], "colums": 1}, r"the layout: unknown key 'colums'"),
        ({"columns": {}}, r"columns: expected a JSON array"),
        ({"columns": [{"type": "INT9"}]}, r"columns\[0\].type: unknown type 'INT9'; known types are FLOAT8, "),
        ({"columns": [{"type": 3.0}]}, r"columns\[0\].type: expected a type name or an integer code, got 3.0"),
        ({"columns": [{"name": "x"}]}, r"columns\[0\]: 'type' is missing"),
        ({"columns": [{"type": "DATE"}]}, r"columns\[0\]: 'size' is missing"),
        ({"columns": [{"type": "INT4", "size": "4"}]}, r'columns\[0\].size: expected an integer, got "4"'),
        ({"columns": [{"type": "INT4", "size": True}]}, r"columns\[0\].size: expected an integer, got true"),
        ({"columns": [{"type": "INT4", "name": 7}]}, r"columns\[0\].name: expected a string, got 7"),
        ({"columns": [{"type": "INT4", "width": 4}]}, r"columns\[0\]: unknown key 'width'"),
        ({"columns": [{"type": "FIXED_TEXT", "size": 0}]}, r"column 0: a fixed field needs a width of 1 or more"),
        ({"fields": [], "num_varying_fields": 0}, r"the layout: 'fixed_fields_size' is missing"),
        (_explicit(phys_field=-1), r"field 0 \('a'\): phys_field must not be negative, got -1"),
        (_explicit(offset=2**31), r"field 0 \('a'\): offset 2147483648 does not fit in a signed 32-bit integer"),
        (_explicit(size=2**63), r"field 0 \('a'\): size 9223372036854775808 does not fit in 64 bits"),
        (_explicit(fixed_size=None), r"fields\[0\].fixed_size: expected an integer, got null"),
        ({**_explicit(), "fixed_fields_size": -1}, r"fixed_fields_size must not be negative, got -1"),
        ({**_explicit(), "fixed_fields_size": 2**31}, r"fixed_fields_size 2147483648 does not fit in a signed 32"),
    ],
)
def test_invalid_layout_files(document: object, message: str) -> None:
    text = document if isinstance(document, (str, bytes)) else json.dumps(document)
    with pytest.raises(LayoutError, match=message):
        RowLayout.from_json(text)


def test_varying_indexes_are_checked() -> None:
    def varying(index: int, name: str | None = None) -> Field:
        return Field(TypeCode.VARTEXT, 0, 0, index, 0, 0, name)

    with pytest.raises(ValueError, match=r"field 1 \('b'\): varying index 0 is already used by field 0"):
        RowLayout((varying(0), varying(0, "b")), True, 4, 2)
    with pytest.raises(ValueError, match=r"field 0: varying index 2 is outside 0..1"):
        RowLayout((varying(2),), True, 4, 2)
    # Without varying fields the offset is a byte offset, even for a field flagged varying.
    assert RowLayout((varying(40),), True, 4, 0).field_offsets == [40]


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: RowLayout((Field(TypeCode.INT4, 4, 4, 3, 4, True),)), TypeError, "phys_field must be an int, not bool"),
        (lambda: RowLayout((Field(TypeCode.INT4, 4, 4, 3, 4, 0, b"x"),)),  # type: ignore[arg-type]
         TypeError, "name must be a str or None, not bytes"),
        (lambda: RowLayout(((3, 4, 4, 3, 4, 0),)), TypeError, "field 0 is tuple, not Field"),  # type: ignore[arg-type]
        (lambda: RowLayout((), nulls_allowed=None), TypeError, "nulls_allowed must be a bool"),  # type: ignore[arg-type]
        (lambda: RowLayout((), fixed_fields_size=4.0), TypeError, "fixed_fields_size must be an int"),  # type: ignore[arg-type]
        (lambda: RowLayout.pack([(3, 4)], names=["a", "b"]), ValueError, "2 names were given for 1 columns"),
        (lambda: RowLayout.pack([(3,)]), ValueError, r"column 0: expected \(type_code, size\[, true_size\]\)"),  # type: ignore[list-item]
        (lambda: RowLayout.pack([(3, "4")]), TypeError, "column 0: expected integers"),  # type: ignore[list-item]
    ],
)
def test_invalid_layouts(make: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        make()


def test_pack_lays_out_like_the_server() -> None:
    layout = RowLayout.pack(
        [(TypeCode.INT4, 4), (TypeCode.VARTEXT, 10), (TypeCode.NUMERIC, 2), (TypeCode.CLIENT_TEXT, 0),
         (TypeCode.DATE, 3)],
        names=["a", "b", "c", "d", "e"],
    )
    # Bitmap at byte 2 (one byte for five fields), then the fixed fields in order.
    assert layout.decoder_args() == (
        [3, 16, 7, 26, 6], [4, 10, 2, 0, 3], [4, 10, 8, 0, 3], [3, 0, 7, 1, 15], [4, 0, 8, 0, 3],
        [0, 1, 2, 3, 4], 5, 1, 18, 2,
    )
    assert layout.names == ("a", "b", "c", "d", "e")


# --- Integers the decoders would change -------------------------------------


def _numeric(true_size: int) -> Field:
    return Field(TypeCode.NUMERIC, 2, true_size, 3, 16, 0, "price")


@pytest.mark.parametrize(
    ("make", "message"),
    [
        # The decoders take a numeric's storage size as a 32-bit int: 2**32 + 4 would read a 4-byte coefficient.
        (lambda: RowLayout.pack([(TypeCode.NUMERIC, 2, 2**32 + 4)]), r"^field 0: true_size 4294967300 does not fit"),
        (lambda: RowLayout((_numeric(-(2**31) - 1),)), r"^field 0 \('price'\): true_size -2147483649 does not fit"),
        # Text widths are 32-bit ints too.
        (lambda: RowLayout((Field(TypeCode.FIXED_TEXT, 2**32 + 3, 0, 3, 3, 0),)), r"^field 0: size 4294967299 does not"),
        (lambda: RowLayout.pack([(TypeCode.INT4, 4), (TypeCode.CLIENT_FIXED_TEXT, 2**31)]),
         r"^field 1: size 2147483648 does not fit"),
        # A C int in the decoders, true or false in the layout file.
        (lambda: RowLayout.pack([], nulls_allowed=2**40), r"^nulls_allowed must be true or false \(or 1 or 0\), got 1099"),  # type: ignore[arg-type]
        (lambda: RowLayout((), nulls_allowed=2), r"^nulls_allowed must be true or false \(or 1 or 0\), got 2$"),  # type: ignore[arg-type]
        (lambda: RowLayout((), nulls_allowed=-1), r"^nulls_allowed must be true or false \(or 1 or 0\), got -1$"),  # type: ignore[arg-type]
    ],
)
def test_integers_the_decoders_would_change_are_refused(make: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        make()


def test_integers_the_decoders_keep(impl: ModuleType) -> None:
    # The widest storage sizes still read a 16-byte coefficient.
    layout = RowLayout((_numeric(2**31 - 1),), 1)  # type: ignore[arg-type]
    assert layout.nulls_allowed is True and RowLayout.from_json(layout.to_json()) == layout
    assert RowDecoder(layout, impl=impl).row(encode_row(layout, [Decimal("1.23")])) == [Decimal("1.23")]
    # Integers the decoders read as 64-bit or ignore stay accepted.
    wide = RowLayout((Field(2**40, 2**40, 2**40, 3, 2**40, 2**40),), 0, 4, 0)  # type: ignore[arg-type]
    assert wide.nulls_allowed is False and RowLayout.from_json(wide.to_json()) == wide
    assert RowDecoder(wide, impl=impl).row(b"\0\0\xff\xff") == [None]


def test_layout_refusals_in_a_layout_file() -> None:
    document = {"columns": [{"type": "INT4"}, {"name": "price", "type": "NUMERIC", "size": 2, "true_size": 2**32 + 4}]}
    with pytest.raises(LayoutError, match=r"^field 1 \('price'\): true_size 4294967300 does not fit in a signed 32"):
        RowLayout.from_json(json.dumps(document))


# --- Reading layout files ----------------------------------------------------


def test_from_file(tmp_path: Any) -> None:
    path = tmp_path / "layout.json"
    path.write_text(MIXED.to_json(), encoding="utf-8")
    assert RowLayout.from_file(path) == MIXED == RowLayout.from_file(str(path))
    path.write_bytes(b"\xef\xbb\xbf" + MIXED.to_json().encode())  # a byte order mark is allowed
    assert RowLayout.from_file(path) == MIXED
    with pytest.raises(FileNotFoundError):
        RowLayout.from_file(tmp_path / "missing.json")


@pytest.mark.parametrize(
    ("data", "message"),
    [
        # A captured stream of row messages (it starts with b"Y" and zeros) given as the layout.
        (b"Y" + bytes(8) + b"\x00\x00\x00\x05abcde", r"^not a JSON layout: the file is not UTF-8 text \(a NUL byte at byte 1\)$"),
        (b'{"columns": []}\xff', r"^not a JSON layout: the file is not UTF-8 text \(invalid start byte 0xff at byte 15\)$"),
        (MIXED.to_json().encode("utf-16"), r"^not a JSON layout: the file is not UTF-8 text"),
        (b"{", r"^not valid JSON: Expecting property name"),
    ],
    ids=["stream", "bad-byte", "utf-16", "bad-json"],
)
def test_files_that_are_not_json_layouts(tmp_path: Any, data: bytes, message: str) -> None:
    path = tmp_path / "layout.json"
    path.write_bytes(data)
    with pytest.raises(LayoutError, match=message):
        RowLayout.from_file(path)
    with pytest.raises(LayoutError, match=message.replace("the file", "the data")):
        RowLayout.from_json(data)


def test_from_json_given_a_path(tmp_path: Any) -> None:
    hint = r"from_json takes JSON text; to read a file use RowLayout\.from_file"
    path = tmp_path / "layout.json"
    path.write_text(MIXED.to_json(), encoding="utf-8")
    for text in (str(path), "layout.json", "layouts/orders"):
        with pytest.raises(LayoutError, match=rf"^not valid JSON: Expecting value: .*; {hint}$"):
            RowLayout.from_json(text)
    with pytest.raises(
        TypeError, match=rf"^from_json takes JSON text, not {type(path).__name__}; to read a file use RowLayout\.from_file$"
    ):
        RowLayout.from_json(path)
    with pytest.raises(LayoutError, match=r"^not valid JSON: Expecting value: line 1 column 1 \(char 0\)$"):
        RowLayout.from_json("nonsense")  # not JSON, but nothing suggests a path either
