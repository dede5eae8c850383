"""Row layouts: validation, packing, and the JSON layout file."""

from __future__ import annotations

import json
from typing import Any

import pytest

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
        (b"\xff", r"not valid JSON"),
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
