"""Reads that stop exactly at the end of the data, and codec names one
character away from the ones the decoder handles itself.

A field that needs one byte more than its row holds must be None (a bool
False) even when that byte is there in memory: the next message of a batch,
the rest of the buffer a memoryview slice was cut from. The byte just past is
chosen so that reading it would give a value, not None. The standalone
functions take bytes, whose byte past the end is always a zero: their data is
made of nonzero bytes, so that reading the zero too would give a value."""

from __future__ import annotations

import re
from types import ModuleType
from typing import Any

import pytest
from support import Rows, frame

# ---------------------------------------------------------------------------
# A field one byte short of the end of its row

PREFIX = b"\x00\x00"  # the row's first two bytes; with nulls off, the bitmap is not read


def fixed_at_2(code: int, size: int = 0, true_size: int = 0) -> Rows:
    """One fixed field at offset 2 of the row, nulls off."""
    return Rows([code], [size], [true_size], [2], [1], [0], nulls_allowed=0)


# (rows, the row's bytes after the prefix, the byte just past the row, the field's value)
SHORT_BY_ONE = {
    "int1 at the end": (fixed_at_2(13), b"", b"\x01", None),
    "bool at the end": (fixed_at_2(12), b"", b"\x01", False),
    "int2": (fixed_at_2(19), b"\x01", b"\x01", None),
    "int4": (fixed_at_2(3), b"\x01" * 3, b"\x01", None),
    "int8": (fixed_at_2(20), b"\x01" * 7, b"\x01", None),
    "float4": (fixed_at_2(4), b"\x01" * 3, b"\x01", None),
    "float8": (fixed_at_2(2), b"\x01" * 7, b"\x01", None),
    "date of 2 bytes": (fixed_at_2(6, 2), b"\x01", b"\x01", None),
    "date of 8 bytes": (fixed_at_2(6, 8), bytes(7), b"\x01", None),
    "time of 4 bytes": (fixed_at_2(8, 4), b"\x01" * 3, b"\x01", None),
    "timestamp": (fixed_at_2(9, 8), bytes(7), b"\x01", None),
    "numeric of 4 bytes": (fixed_at_2(7, 2, 4), b"\x01" * 3, b"\x01", None),
    "numeric of 8 bytes": (fixed_at_2(7, 2, 8), b"\x01" * 7, b"\x01", None),
    "numeric of 16 bytes": (fixed_at_2(7, 2, 16), b"\x01" * 15, b"\x01", None),
    "interval": (fixed_at_2(10, 12), b"\x01" * 11, b"\x01", None),
    # Midnight, and a zone of -256 s once its missing top byte 0xff is read.
    "time with zone": (fixed_at_2(11, 12), bytes(8) + b"\x00\xff\xff", b"\xff", None),
    "fixed text": (fixed_at_2(15, 3), b"ab", b"c", None),
    "prefixed text": (fixed_at_2(16), b"\x05\x00ab", b"c", None),
    "padded client text": (fixed_at_2(25, 4), b"\x05\x00ab", b"c", None),
    "client text": (fixed_at_2(26), b"\x05\x00ab", b"c", None),
    "text in the varying area": (
        Rows([16], [0], [0], [0], [0], [0], nulls_allowed=0, fixed_fields_size=2, num_varying=1),
        b"\x05\x00ab", b"c", None),
    # The field's bitmap byte is the byte past the row; it has the field's bit clear.
    "null bit past the row": (Rows([12], [0], [0], [1], [1], [0], nulls_allowed=1), b"", b"\x00", None),
}


@pytest.mark.parametrize(("rows", "data", "past", "value"), SHORT_BY_ONE.values(), ids=SHORT_BY_ONE.keys())
def test_field_one_byte_short_in_a_batch(
    impl: ModuleType, rows: Rows, data: bytes, past: bytes, value: object
) -> None:
    message = frame(PREFIX + data)
    # What follows is not a row message: it stays unread after the batch.
    assert rows.batch(impl, message + past + bytes(15)) == ([[value]], len(message))


@pytest.mark.parametrize(("rows", "data", "past", "value"), SHORT_BY_ONE.values(), ids=SHORT_BY_ONE.keys())
def test_field_one_byte_short_in_a_slice(
    impl: ModuleType, rows: Rows, data: bytes, past: bytes, value: object
) -> None:
    row = PREFIX + data
    buffer = bytearray(row + past + bytes(15))
    assert rows.row(impl, memoryview(buffer)[: len(row)]) == [value]


def test_message_one_byte_short_in_a_slice(impl: ModuleType) -> None:
    message = frame(PREFIX + b"\x01\x01\x01\x01")
    stream = bytearray(message * 2)
    assert Rows([3], offsets=[2], nulls_allowed=0).batch(impl, memoryview(stream)[: 2 * len(message) - 1]) == (
        [[0x01010101]], len(message))


# ---------------------------------------------------------------------------
# The standalone functions on data one byte short

NONZERO = b"\x01" * 16


@pytest.mark.parametrize(
    ("name", "args", "value"),
    [
        ("parse_int16", (b"\x01", 0), 0),
        ("parse_int16", (b"\x01\x01", 1), 0),
        ("parse_int32", (NONZERO[:3], 0), 0),
        ("parse_int64", (NONZERO[:7], 0), 0),
        ("parse_float32", (NONZERO[:3], 0), 0.0),
        ("parse_float64", (NONZERO[:7], 0), 0.0),
        ("parse_date", (b"\x01", 0, 2), "0001-01-01"),
        ("parse_date", (NONZERO[:7], 0, 8), "0001-01-01"),
        ("parse_time", (NONZERO[:3], 0, 4), "00:00:00"),
        ("parse_time", (NONZERO[:7], 0, 8), "00:00:00"),
        ("parse_timestamp", (NONZERO[:7], 0, 8), "0001-01-01 00:00:00.000000"),
        ("parse_timestamp", (NONZERO[:8], 1, 8), "0001-01-01 00:00:00.000000"),
    ],
)
def test_parser_one_byte_short_gives_its_fallback(impl: ModuleType, name: str, args: tuple[Any, ...],
                                                  value: object) -> None:
    result = getattr(impl, name)(*args)
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize(
    ("name", "args", "message"),
    [
        ("decode_str", (b"abc", 1, 3, "utf-8"), "offset + length exceeds data"),
        ("decode_str", (b"abc", 0, 4, "latin-1"), "offset + length exceeds data"),
        ("decode_var_str", (b"\x05\x00ab", 0, "utf-8"), "var str length exceeds data"),
        ("decode_var_str", (b"xx\x05\x00ab", 2, "latin-1"), "var str length exceeds data"),
        ("format_numeric", (NONZERO[:3], 0, 4, 0), "offset + chunk_len exceeds data"),
        ("format_numeric", (NONZERO[:7], 0, 8, 0), "offset + chunk_len exceeds data"),
        ("format_numeric", (NONZERO[:15], 0, 16, 0), "offset + chunk_len exceeds data"),
        ("format_numeric", (NONZERO[:9], 0, 10, 0), "offset + chunk_len exceeds data"),  # 8 bytes read, 10 declared
        ("format_numeric", (NONZERO[:8], 1, 8, 2), "offset + chunk_len exceeds data"),
    ],
)
def test_function_one_byte_short_raises(impl: ModuleType, name: str, args: tuple[Any, ...], message: str) -> None:
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(impl, name)(*args)


# ---------------------------------------------------------------------------
# Codec names near the ones decoded without the codec registry

SPELLINGS = [
    ("utf-8-sig", b"\xef\xbb\xbfabc", "abc"),  # the BOM is dropped
    ("UTF_8_SIG", b"\xef\xbb\xbf\xc3\xa9", "\u00e9"),
    ("utf-16", b"\xff\xfea\x00", "a"),
    ("utf8x", b"abc", None),  # unknown
    ("utf", b"\xc3\xa9", "\u00e9"),  # an alias of utf-8
    ("iso-8859-15", b"\xa4", "\u20ac"),  # Latin-1 would give the currency sign
    ("iso8859_15", b"\xa4", "\u20ac"),
    ("iso8859-10", b"\xa4", "\u012a"),
    ("latin10", b"\xa4", "\u20ac"),  # ISO 8859-16
    ("latin-10", b"\xa4", None),  # unknown
    ("latin-1x", b"\xa4", None),  # unknown
    ("latin", b"\xa4", "\u00a4"),  # an alias of Latin-1
    ("latin_1", b"\xa4", "\u00a4"),
    ("asciix", b"abc", None),  # unknown
    ("asc", b"abc", None),  # unknown
    ("iso-8859", b"\xa4", None),  # unknown
    ("us-ascii", b"abc", "abc"),
    ("us-ascii", b"ab\x80", None),  # not ASCII
]


@pytest.mark.parametrize("code", [16, 26], ids=["char_enc", "client_enc"])
@pytest.mark.parametrize(("name", "body", "value"), SPELLINGS,
                         ids=[f"{name!r} on {body.hex()}" for name, body, _ in SPELLINGS])
def test_codec_name_spellings(impl: ModuleType, code: int, name: str, body: bytes, value: str | None) -> None:
    rows = Rows([code], offsets=[0], nulls_allowed=0, char_enc=name, client_enc=name)
    assert rows.row(impl, (len(body) + 2).to_bytes(2, "little") + body) == [value]
