"""Writes the bundled sample: a layout file and a captured-style stream.

    python examples/make_sample.py [DIRECTORY]

``sample-layout.json`` describes a result with a column of every type code
(named after it), and ``sample.stream`` holds four rows of it as row
messages, followed by one message of another type, as a server sends it
after the rows. The rows have nulls, non-ASCII text and a 38-digit numeric;
every value is fixed here, so the files come out the same byte for byte.

Decode it with::

    python -m halvo_raderare decode examples/sample.stream --layout examples/sample-layout.json
"""

from __future__ import annotations

import datetime
import json
import sys
from decimal import Decimal
from pathlib import Path

from halvo_raderare import RowLayout, TypeCode
from halvo_raderare.core import Interval
from halvo_raderare.encoding import RowEncoder, frame_row

LAYOUT_NAME = "sample-layout.json"
STREAM_NAME = "sample.stream"

# The columns of the layout file: size is left out where the type fixes it.
COLUMNS: list[dict[str, object]] = [
    {"name": "id", "type": "INT4"},
    {"name": "ratio", "type": "FLOAT8"},
    {"name": "weight", "type": "FLOAT4"},
    {"name": "born", "type": "DATE", "size": 4},
    {"name": "price", "type": "NUMERIC", "size": 2, "true_size": 8},
    {"name": "big", "type": "NUMERIC", "size": 4, "true_size": 16},
    {"name": "opens", "type": "TIME", "size": 8},
    {"name": "seen", "type": "TIMESTAMP"},
    {"name": "term", "type": "INTERVAL", "size": 12},
    {"name": "meets", "type": "TIMETZ", "size": 12},
    {"name": "ok", "type": "BOOL"},
    {"name": "tiny", "type": "INT1"},
    {"name": "code", "type": "FIXED_TEXT", "size": 8},
    {"name": "city", "type": "VARTEXT"},
    {"name": "t18", "type": "VARTEXT_18"},
    {"name": "small", "type": "INT2"},
    {"name": "huge", "type": "INT8"},
    {"name": "t21", "type": "VARTEXT_21"},
    {"name": "t22", "type": "VARTEXT_22"},
    {"name": "t23", "type": "VARTEXT_23"},
    {"name": "tag", "type": "CLIENT_FIXED_TEXT", "size": 6},
    {"name": "note", "type": "CLIENT_TEXT"},
    {"name": "t30", "type": "VARTEXT_30"},
    {"name": "t31", "type": "VARTEXT_31"},
    {"name": "t32", "type": "VARTEXT_32"},
    {"name": "t33", "type": "VARTEXT_33"},
]

IST = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
PST = datetime.timezone(datetime.timedelta(hours=-8))
HOUR = 3_600_000_000

ROWS: list[list[object]] = [
    [
        1, 0.25, 1.5, datetime.date(2024, 2, 29), Decimal("19.99"),
        Decimal("1234567890123456789012345678901234.5678"), datetime.time(9, 30),
        datetime.datetime(2024, 2, 29, 13, 45, 10, 123456), Interval(4 * HOUR + 5 * 60_000_000, 0, 14),
        datetime.time(12, 34, 56, tzinfo=IST), True, 7, "AB-12", "Zürich", "a", 300, 9_000_000_000,
        "b", "c", "d", "x", "Grüße", "e", "f", "g", "h",
    ],
    [2] + [None] * (len(COLUMNS) - 1),
    [
        -3, -1e300, -0.0, datetime.date(1, 1, 1), Decimal("-0.01"),
        Decimal("-99999999999999999999999999999999.9999"), datetime.time(23, 59, 59, 999999),
        datetime.datetime(1999, 12, 31, 23, 59, 59, 999999), Interval(-1_500_000, 0, -1),
        datetime.time(0, 0, tzinfo=PST), False, -128, "ÅÄÖ", "日本語の町", "", -32768, -(2**63),
        None, "🦆", None, "y", "", None, "tab\there", None, "i",
    ],
    [
        4, float("inf"), 3.0, datetime.date(9999, 12, 31), Decimal("0.00"),
        Decimal("0.0001"), datetime.time(0, 0), datetime.datetime(2000, 1, 1),
        Interval(0, 0, 0), datetime.time(23, 59, 59, 999999, tzinfo=datetime.UTC), None, 127,
        "", "São Paulo", "ñ", 32767, 2**63 - 1, "j", "k", "l", "zz", None, "m", "n", "o", "p",
    ],
]

# The message that ends the rows: any type but b"Y" (here b"C", with a
# command tag as its body).
END_MESSAGE = b"C" + bytes(8) + len(b"SELECT 4\x00").to_bytes(4, "big") + b"SELECT 4\x00"


def layout_text() -> str:
    """The layout file, one line per column."""
    columns = ",\n".join(f"    {json.dumps(column, ensure_ascii=False)}" for column in COLUMNS)
    return f'{{\n  "nulls_allowed": true,\n  "columns": [\n{columns}\n  ]\n}}\n'


def main(argv: list[str]) -> int:
    directory = Path(argv[0]) if argv else Path(__file__).resolve().parent
    text = layout_text()
    layout = RowLayout.from_json(text)
    assert {field.type_code for field in layout.fields} == set(TypeCode), "a type code has no column"
    encoder = RowEncoder(layout, char_enc="utf-8", client_enc="utf-8")
    stream = b"".join(frame_row(encoder.encode_row(row)) for row in ROWS) + END_MESSAGE
    directory.mkdir(parents=True, exist_ok=True)
    (directory / LAYOUT_NAME).write_text(text, encoding="utf-8")
    (directory / STREAM_NAME).write_bytes(stream)
    print(f"wrote {directory / LAYOUT_NAME} and {directory / STREAM_NAME} ({len(stream)} bytes, {len(ROWS)} rows)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
