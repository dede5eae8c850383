"""The column path: `arrow_batch` gives one Arrow column per field, typed by
the field's type code, null exactly where the object path gives None and
otherwise holding the object path's value under the column mapping; a batch
stops where `batch()` stops, or early ("full"); `ArrowBatch` and
`ArrowBatchStream` hand columns out through the Arrow PyCapsule interface.
Both implementations, except where a test says otherwise."""

from __future__ import annotations

import datetime
import struct
import threading
from dataclasses import dataclass
from decimal import Decimal
from types import ModuleType
from typing import Any

import pytest
from child import assert_clean_exit, run_python
from support import Rows, frame, le
from test_compiled import MESSAGE, ROW
from test_numeric import coefficient8, coefficient16
from test_rows import WORKED

from halvo_raderare.layout import VARYING_TYPE_CODES, TypeCode

VARYING_TEXT_CODES = {int(code) for code in VARYING_TYPE_CODES}


@pytest.fixture
def pa() -> Any:
    return pytest.importorskip("pyarrow")


def build(compiled: ModuleType, rows: Rows = WORKED, **kwargs: Any) -> Any:
    return compiled.CompiledDecoder(*rows.args(), **kwargs)


def record_batch(pa: Any, batch: Any) -> Any:
    """The batch as pyarrow imports it, checked in full (offsets, UTF-8...)."""
    imported = pa.record_batch(batch)
    imported.validate(full=True)
    return imported


def same(value: object, expected: object) -> bool:
    """Equal and of one type; floats bit for bit, decimals with one exponent."""
    if type(value) is not type(expected):
        return False
    if isinstance(value, float):
        return struct.pack("<d", value) == struct.pack("<d", expected)  # type: ignore[arg-type]
    if isinstance(value, Decimal):
        return value.as_tuple() == expected.as_tuple()  # type: ignore[union-attr]
    return value == expected


# ---------------------------------------------------------------------------
# Each Arrow type at its edges: one field at byte 3, behind the prefix and a
# one-byte bitmap.


@dataclass(frozen=True)
class Field:
    code: int
    raw: bytes
    arrow_type: str
    value: object  # what to_pylist() gives, or an Error
    size: int = 0
    true_size: int = 0
    char_enc: str = "utf-8"
    client_enc: str = "utf-8"

    def rows(self) -> Rows:
        return Rows([self.code], [self.size], [self.true_size], [3], char_enc=self.char_enc,
                    client_enc=self.client_enc)


@dataclass(frozen=True)
class Error:
    message: str


def prefixed(body: bytes) -> bytes:
    return le(len(body) + 2, 2) + body


def fields(id: str, *cases: Field) -> list[Any]:
    return [pytest.param(case, id=f"{id} {i}") for i, case in enumerate(cases)]


FIRST_DAY, LAST_DAY = -730119, 2921939  # 0001-01-01 and 9999-12-31, counted from 2000-01-01
USECS_PER_DAY = 86_400_000_000
OUT_OF_DIGITS = "column 0, row 0: the numeric has more than the 38 digits of an Arrow decimal128(38, {})"
OVERFLOWING = ("column 0, row 0: the interval's microseconds overflow the 64-bit nanoseconds of an Arrow "
               "month_day_nano interval")
SURROGATE = ("column 0, row 0: the text decoded by its codec holds a lone surrogate, which an Arrow string "
             "(UTF-8) cannot hold")
NINES = 10**38 - 1
TIMETZ = "struct<time: time64[us], utc_offset: int32>"


def timetz(time: datetime.time, offset: int) -> dict[str, object]:
    return {"time": time, "utc_offset": offset}


def interval(months: int, nanoseconds: int) -> Any:
    pa = pytest.importorskip("pyarrow")
    return pa.MonthDayNano([months, 0, nanoseconds])


def text_of(coefficient: int, scale: int) -> str:
    return str(Decimal(f"{coefficient}E-{scale}"))


EDGES = [
    *fields(
        "integer",
        Field(13, le(-128, 1), "int8", -128), Field(13, le(127, 1), "int8", 127),
        Field(19, le(-(2**15), 2), "int16", -(2**15)), Field(19, le(2**15 - 1, 2), "int16", 2**15 - 1),
        Field(3, le(-(2**31), 4), "int32", -(2**31)), Field(3, le(2**31 - 1, 4), "int32", 2**31 - 1),
        Field(20, le(-(2**63), 8), "int64", -(2**63)), Field(20, le(2**63 - 1, 8), "int64", 2**63 - 1),
        Field(20, le(-1, 7), "int64", None),  # a byte short
    ),
    *fields(
        "float",
        Field(2, bytes.fromhex("010000000000f87f"), "double", struct.unpack("<d", bytes.fromhex("010000000000f87f"))[0]),
        Field(2, struct.pack("<d", -0.0), "double", -0.0),
        Field(2, struct.pack("<d", float("-inf")), "double", float("-inf")),
        Field(4, bytes.fromhex("0100807f"), "float", struct.unpack("<f", bytes.fromhex("0100807f"))[0]),
        Field(4, struct.pack("<f", -0.0), "float", -0.0),
        Field(4, bytes.fromhex("01000000"), "float", struct.unpack("<f", bytes.fromhex("01000000"))[0]),
    ),
    *fields(
        "date",
        Field(6, le(0, 4), "date32[day]", datetime.date(2000, 1, 1), size=4),
        Field(6, le(FIRST_DAY, 4), "date32[day]", datetime.date(1, 1, 1), size=4),
        Field(6, le(LAST_DAY, 8), "date32[day]", datetime.date(9999, 12, 31), size=8),
        Field(6, le(FIRST_DAY - 1, 4), "date32[day]", None, size=4),
        Field(6, le(LAST_DAY + 1, 4), "date32[day]", None, size=4),
        Field(6, le(-1, 3), "date32[day]", datetime.date(1999, 12, 31), size=3),
        Field(6, le(0, 4), "null", None, size=0),  # a width below 1
    ),
    *fields(
        "time",
        Field(8, le(0, 8), "time64[us]", datetime.time(0), size=8),
        Field(8, le(USECS_PER_DAY - 1, 8), "time64[us]", datetime.time(23, 59, 59, 999999), size=8),
        Field(8, le(USECS_PER_DAY, 8), "time64[us]", None, size=8),
        Field(8, le(-1, 8), "time64[us]", None, size=8),
        Field(8, le(1_000_000, 3), "time64[us]", datetime.time(0, 0, 1), size=3),
    ),
    *fields(
        "timestamp",
        Field(9, le(FIRST_DAY * USECS_PER_DAY, 8), "timestamp[us]", datetime.datetime(1, 1, 1), size=8),
        Field(9, le((FIRST_DAY + 365) * USECS_PER_DAY - 1, 8), "timestamp[us]",
              datetime.datetime(1, 12, 31, 23, 59, 59, 999999), size=8),
        Field(9, le((LAST_DAY - 364) * USECS_PER_DAY, 8), "timestamp[us]", datetime.datetime(9999, 1, 1), size=8),
        Field(9, le((LAST_DAY + 1) * USECS_PER_DAY - 1, 8), "timestamp[us]",
              datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), size=12),
        Field(9, le(FIRST_DAY * USECS_PER_DAY - 1, 8), "timestamp[us]", None, size=8),
        Field(9, le((LAST_DAY + 1) * USECS_PER_DAY, 8), "timestamp[us]", None, size=8),
        Field(9, le(0, 8), "null", None, size=7),
    ),
    *fields(
        "decimal",
        Field(7, le(-123, 4), "decimal128(38, 0)", Decimal("-123"), size=0, true_size=4),
        Field(7, coefficient8(-(2**63)), "decimal128(38, 2)", Decimal("-92233720368547758.08"), size=2, true_size=8),
        Field(7, coefficient16(NINES), "decimal128(38, 38)", Decimal(f"{NINES}E-38"), size=38, true_size=16),
        Field(7, coefficient16(-NINES), "decimal128(38, 2)", Decimal(f"-{NINES}E-2"), size=2, true_size=16),
        Field(7, coefficient16(0), "decimal128(38, 5)", Decimal("0.00000"), size=0x305, true_size=16),
        Field(7, coefficient16(10**38), "decimal128(38, 2)", Error(OUT_OF_DIGITS.format(2)), size=2, true_size=16),
        Field(7, coefficient16(-(2**127)), "decimal128(38, 38)", Error(OUT_OF_DIGITS.format(38)), size=38,
              true_size=16),
        # Beyond decimal128's scales: the Decimal's exact text.
        Field(7, coefficient16(10**38), "string", text_of(10**38, 39), size=39, true_size=16),
        Field(7, coefficient16(-(2**127)), "string", text_of(-(2**127), 40), size=40, true_size=16),
        Field(7, coefficient16(NINES), "string", text_of(NINES, 44), size=44, true_size=16),
        Field(7, le(0, 4), "string", "0E-39", size=39, true_size=4),
        Field(7, coefficient8(-1), "string", "-1E-255", size=255, true_size=8),
    ),
    *fields(
        "interval",
        Field(10, le(9223372036854775, 8) + le(-(2**31), 4), "month_day_nano_interval",
              ("interval", -(2**31), 9223372036854775000), size=12),
        Field(10, le(-9223372036854775, 8) + le(2**31 - 1, 4), "month_day_nano_interval",
              ("interval", 2**31 - 1, -9223372036854775000), size=12),
        Field(10, le(9223372036854776, 8) + le(0, 4), "month_day_nano_interval", Error(OVERFLOWING), size=12),
        Field(10, le(-9223372036854776, 8) + le(0, 4), "month_day_nano_interval", Error(OVERFLOWING), size=12),
        Field(10, le(-128, 1) + le(7, 4), "month_day_nano_interval", ("interval", 7, -128000), size=5),
        Field(10, le(0, 4), "null", None, size=4),
    ),
    *fields(
        "time with zone",
        Field(11, le(0, 8) + le(86399, 4), TIMETZ, timetz(datetime.time(0), -86399), size=12),
        Field(11, le(USECS_PER_DAY - 1, 8) + le(-86399, 4), TIMETZ,
              timetz(datetime.time(23, 59, 59, 999999), 86399), size=12),
        Field(11, le(0, 8) + le(86400, 4), TIMETZ, None, size=12),
        Field(11, le(0, 8) + le(-86400, 4), TIMETZ, None, size=12),
        Field(11, le(USECS_PER_DAY, 8) + le(0, 4), TIMETZ, None, size=12),
        Field(11, le(-1, 8) + le(0, 4), TIMETZ, None, size=12),
        Field(11, le(0, 4), "null", None, size=4),
    ),
    *fields(
        "text",
        Field(16, prefixed("héllo😀".encode()), "string", "héllo😀"),
        Field(16, prefixed(b"a\xc3"), "string", None),
        Field(16, prefixed(b"\xed\xa0\x80"), "string", None),  # a surrogate's bytes are not UTF-8
        Field(16, prefixed(b""), "string", None),  # empty text
        Field(16, prefixed(b"caf\xe9"), "string", "café", char_enc="latin-1"),
        Field(16, prefixed(b"\x80\x9f"), "string", "€Ÿ", char_enc="cp1252"),
        Field(16, prefixed(b"\x81"), "string", None, char_enc="cp1252"),  # undefined in cp1252
        Field(16, prefixed(b"\xa4\xbd"), "string", "€œ", char_enc="iso-8859-15"),
        Field(16, prefixed("é😀".encode("utf-16-le")), "string", "é😀", char_enc="utf-16-le"),
        Field(16, prefixed(b"a"), "string", None, char_enc="utf-16-le"),  # an odd byte
        Field(16, prefixed(b"+2AA-"), "string", Error(SURROGATE), char_enc="utf-7"),
        Field(16, prefixed(b"abc"), "null", None, char_enc="no-such-codec"),
        Field(26, prefixed(b"\x80"), "string", "€", client_enc="cp1252"),
        Field(26, prefixed(b"\x80"), "null", None, client_enc="rot13"),  # not a text codec
    ),
    *fields(
        "padded text",
        Field(15, b"\xc3\xa9\x00\x00\x00", "string", "é    ", size=5),
        Field(15, "日".encode(), "string", "日  ", size=3),
        Field(15, b"a\x00b\x00", "string", "a\x00b ", size=4),  # only trailing U+0000 go
        Field(15, b"\x80a\x00\x00", "string", "€a  ", size=4, char_enc="cp1252"),
        Field(15, b"\xe9\x00", "string", "é ", size=2, char_enc="iso-8859-15"),
        Field(15, "é".encode("utf-16-le"), "string", "é ", size=2, char_enc="utf-16-le"),
        Field(15, b"abc", "null", None, size=0),
        Field(25, prefixed("é😀\x00".encode()), "string", "é😀  ", size=4),
        Field(25, prefixed(b"\xe9\x00"), "string", "é  ", size=3, client_enc="latin-1"),
        Field(25, prefixed("é\x00".encode("utf-16-le")), "string", "é     ", size=6, client_enc="utf-16"),
        Field(25, prefixed(b"abcd\x00"), "string", "abcd", size=2),  # never shortened
        Field(25, prefixed(b"ab\x00"), "string", "ab", size=-1),
    ),
    *fields(
        "bool",
        Field(12, b"\x00", "bool", False), Field(12, b"\x01", "bool", True),
        Field(12, b"\x02", "bool", False), Field(12, b"\xff", "bool", False),
        Field(12, b"", "bool", False),  # a missing byte is False, not null
    ),
    *fields("no value", Field(99, b"abcd", "null", None), Field(0, b"", "null", None)),
]


def expected_value(value: object) -> object:
    if isinstance(value, tuple) and value[0] == "interval":
        return interval(value[1], value[2])
    return value


@pytest.mark.parametrize("case", EDGES)
def test_each_arrow_type_at_its_edges(compiled: ModuleType, pa: Any, case: Field) -> None:
    decoder = build(compiled, case.rows())
    data = b"\x00\x00\x00" + case.raw
    if isinstance(case.value, Error):
        with pytest.raises(ValueError) as raised:
            decoder.arrow_batch(frame(data))
        assert str(raised.value) == case.value.message
        assert decoder.row(data)[0] is not None  # the object path has a value for it
        return
    batch, consumed, stop = decoder.arrow_batch(frame(data) * 2)
    assert (batch.num_rows, consumed, stop) == (2, 2 * (13 + len(data)), "end")
    column = record_batch(pa, batch).column(0)
    assert str(column.type) == case.arrow_type
    values = column.to_pylist()
    expected = expected_value(case.value)
    assert all(same(value, expected) for value in values), f"{values} instead of {expected!r}"
    assert (decoder.row(data)[0] is None) == (expected is None)


@pytest.mark.parametrize("code", sorted(int(code) for code in TypeCode))
def test_a_null_bit_makes_every_type_null_and_keeps_its_type(compiled: ModuleType, pa: Any, code: int) -> None:
    size = {6: 4, 7: 2, 8: 8, 9: 8, 10: 12, 11: 12, 15: 4, 25: 4}.get(code, 0)
    rows = Rows([code, 3], [size, 4], [16 if code == 7 else 0, 4], [4, 20], phys=[0, 1])
    value = b"abcd" if code == 15 else prefixed(b"abcd") if code in VARYING_TEXT_CODES else b""
    value = value.ljust(16, b"\x00")  # zero is a value of every other type
    present = bytes(2) + b"\x00\x00" + value + le(7, 4)
    nulled = bytes(2) + b"\x01\x00" + value + le(7, 4)
    batch, _, _ = build(compiled, rows).arrow_batch(frame(present) + frame(nulled))
    columns = record_batch(pa, batch).columns
    assert str(columns[0].type) != "null"
    assert columns[0].null_count == 1 and columns[0][0].as_py() is not None and columns[0][1].as_py() is None
    assert columns[1].to_pylist() == [7, 7]


def test_fields_beyond_the_metadata_lists_are_null_columns(compiled: ModuleType, pa: Any) -> None:
    rows = Rows([3], [4], [4], [4], num_fields=3)
    batch, _, _ = build(compiled, rows).arrow_batch(frame(bytes(3) + b"\x00" + le(5, 4)))
    imported = record_batch(pa, batch)
    assert [str(t) for t in imported.schema.types] == ["int32", "null", "null"]
    assert imported.to_pylist() == [{"field0": 5, "field1": None, "field2": None}]


# ---------------------------------------------------------------------------
# Where a batch stops, and the bytes it consumed

WHOLE = len(MESSAGE)


@pytest.mark.parametrize(
    ("stream", "max_rows", "rows", "consumed", "stop"),
    [
        (b"", None, 0, 0, "end"),
        (b"", 1, 0, 0, "end"),
        (MESSAGE * 3, None, 3, 3 * WHOLE, "end"),
        (MESSAGE * 3, 3, 3, 3 * WHOLE, "end"),
        (MESSAGE * 3, 2, 2, 2 * WHOLE, "full"),
        (MESSAGE * 3, 1, 1, WHOLE, "full"),
        (MESSAGE * 3 + MESSAGE[:5], 3, 3, 3 * WHOLE, "incomplete"),
        (MESSAGE * 3 + MESSAGE[:5], 2, 2, 2 * WHOLE, "full"),
        (MESSAGE + b"C" + MESSAGE[1:], None, 1, WHOLE, "not_row"),
        (MESSAGE + b"C", 1, 1, WHOLE, "not_row"),
        # A whole row message too short for its bitmap: no batch goes past it,
        # and max_rows does not hide it.
        (MESSAGE * 2 + frame(b"") + MESSAGE, None, 2, 2 * WHOLE, "short_row"),
        (MESSAGE + frame(b""), 1, 1, WHOLE, "short_row"),
        (frame(b"") + MESSAGE, None, 0, 0, "short_row"),
        (MESSAGE * 2 + frame(b""), 1, 1, WHOLE, "full"),
    ],
)
def test_a_batch_says_why_it_stopped(compiled: ModuleType, pa: Any, stream: bytes, max_rows: int | None,
                                     rows: int, consumed: int, stop: str) -> None:
    batch, got_consumed, got_stop = build(compiled).arrow_batch(stream, max_rows=max_rows)
    assert (batch.num_rows, len(batch), got_consumed, got_stop) == (rows, rows, consumed, stop)
    imported = record_batch(pa, batch)
    assert [str(t) for t in imported.schema.types] == ["int32", "string", "int64"]
    assert imported.to_pylist() == [dict(zip(["field0", "field1", "field2"], ROW, strict=True))] * rows


def test_batches_of_max_rows_cover_the_stream(compiled: ModuleType, pa: Any) -> None:
    """Reading on from `consumed` each time gives the rows of one batch() call."""
    rows = Rows([3, 16], [4, 0], [4, 0], [3, 7], fixed_fields_size=7)
    messages = [frame(b"\x00\x00\x00" + le(i, 4) + prefixed(b"x" * (i % 5))) for i in range(23)]
    stream = memoryview(b"".join(messages) + b"Y\x00")
    decoder = build(compiled, rows)
    tables = []
    position = 0
    while True:
        batch, consumed, stop = decoder.arrow_batch(stream[position:], max_rows=5)
        tables.append(record_batch(pa, batch))
        position += consumed
        if stop != "full":
            break
    assert stop == "incomplete" and position == len(stream) - 2
    assert [t.num_rows for t in tables] == [5, 5, 5, 5, 3]
    objects, _, _ = decoder.batch(stream)
    assert pa.Table.from_batches(tables).to_pylist() == [{"field0": i, "field1": text} for i, text in objects]


@pytest.mark.parametrize(
    ("max_rows", "error", "message"),
    [
        (0, ValueError, "^max_rows must be at least 1, not 0$"),
        (-(2**63), ValueError, r"^max_rows must be at least 1, not -9223372036854775808$"),
        (2**63, OverflowError, None),
        (1.5, TypeError, None),
        ("3", TypeError, None),
    ],
)
def test_max_rows_must_be_a_positive_int(compiled: ModuleType, max_rows: object, error: type[Exception],
                                         message: str | None) -> None:
    with pytest.raises(error, match=message):
        build(compiled).arrow_batch(MESSAGE, max_rows=max_rows)


def test_max_rows_takes_any_integer(compiled: ModuleType, pa: Any) -> None:
    class Two:
        def __index__(self) -> int:
            return 2

    for max_rows in (Two(), True, 2**63 - 1):
        batch, _, _ = build(compiled).arrow_batch(MESSAGE * 3, max_rows=max_rows)
        assert batch.num_rows == min(3, int(max_rows.__index__()))


@pytest.mark.parametrize("data", ["text", None, memoryview(bytearray(MESSAGE * 2))[::2]], ids=["str", "None", "strided"])
def test_data_must_be_a_contiguous_buffer(compiled: ModuleType, pa: Any, data: object) -> None:
    with pytest.raises((TypeError, BufferError)):
        build(compiled).arrow_batch(data)


def test_any_contiguous_buffer_is_read(compiled: ModuleType, pa: Any) -> None:
    import array

    for data in (bytearray(MESSAGE), memoryview(MESSAGE), array.array("B", MESSAGE)):
        batch, consumed, stop = build(compiled).arrow_batch(data)
        assert (batch.num_rows, consumed, stop) == (1, WHOLE, "end")


def test_errors_name_the_column_and_row(compiled: ModuleType, pa: Any) -> None:
    rows = Rows([3, 7], [4, 0], [4, 16], [3, 7])
    good = b"\x00\x00\x00" + le(1, 4) + coefficient16(5)
    bad = b"\x00\x00\x00" + le(1, 4) + coefficient16(-(10**38))
    decoder = build(compiled, rows)
    with pytest.raises(ValueError, match=r"^column 1, row 2: the numeric has more than the 38 digits"):
        decoder.arrow_batch(frame(good) * 2 + frame(bad) + frame(good))
    # A batch that ends before the value does not look at it.
    batch, _, stop = decoder.arrow_batch(frame(good) * 2 + frame(bad), max_rows=2)
    assert (batch.num_rows, stop) == (2, "full")


def test_an_error_is_raised_for_the_first_value_in_row_order(compiled: ModuleType, pa: Any) -> None:
    """Of several values that Arrow cannot hold, the one that ends the call is
    the first row's; within a row, the first column's. Text decoded by a
    Python codec comes after the values that are decoded without one."""
    rows = Rows([10, 7, 16], [12, 0, 0], [0, 16, 0], [3, 15, 31], char_enc="utf-7")
    fine = le(0, 8) + le(0, 4), coefficient16(0), prefixed(b"ok")
    too_long, too_many, surrogate = le(2**62, 8) + le(0, 4), coefficient16(10**38), prefixed(b"+2AA-")

    def stream(*rows_of_values: tuple[bytes, bytes, bytes]) -> bytes:
        return b"".join(frame(b"\x00\x00\x00" + b"".join(values)) for values in rows_of_values)

    decoder = build(compiled, rows)
    with pytest.raises(ValueError, match="^column 1, row 0: the numeric"):
        decoder.arrow_batch(stream((fine[0], too_many, fine[2]), (too_long, too_many, fine[2])))
    with pytest.raises(ValueError, match="^column 0, row 1: the interval"):
        decoder.arrow_batch(stream(fine, (too_long, too_many, fine[2])))
    with pytest.raises(ValueError, match="^column 1, row 1: the numeric"):
        decoder.arrow_batch(stream((fine[0], fine[1], surrogate), (fine[0], too_many, fine[2])))
    with pytest.raises(ValueError, match="^column 2, row 0: the text decoded by its codec holds a lone surrogate"):
        decoder.arrow_batch(stream((fine[0], fine[1], surrogate), fine))


# ---------------------------------------------------------------------------
# The 2**31 - 1 bytes that a string column's 32-bit offsets address. A code
# 25 field is filled with spaces to its width, so a few bytes of row data make
# a text of a gigabyte.


def test_a_batch_ends_before_a_text_column_would_pass_its_offsets(compiled: ModuleType, pa: Any) -> None:
    width = 2**30 + 1  # two of them pass 2**31 - 1
    rows = Rows([3, 25], [4, width], [4, 0], [3, 7])
    messages = [frame(b"\x00\x00\x00" + le(i, 4) + prefixed(b"a")) for i in range(3)]
    decoder = build(compiled, rows)
    batch, consumed, stop = decoder.arrow_batch(b"".join(messages))
    assert (batch.num_rows, consumed, stop) == (1, len(messages[0]), "full")
    imported = pa.record_batch(batch)
    assert imported.column(0).to_pylist() == [0]
    offsets = imported.column(1).buffers()[1]
    assert offsets.size >= 8 and struct.unpack_from("<ii", offsets) == (0, width)
    del batch, imported, offsets
    batch, consumed, stop = decoder.arrow_batch(b"".join(messages[1:]), max_rows=1)
    assert (batch.num_rows, consumed, stop) == (1, len(messages[1]), "full")


def test_a_text_column_may_fill_its_offsets_exactly(compiled: ModuleType, pa: Any) -> None:
    rows = Rows([25], [2**31 - 1], [0], [3])
    message = frame(b"\x00\x00\x00" + prefixed(b"a"))  # 2**31 - 1 bytes
    batch, consumed, stop = build(compiled, rows).arrow_batch(message + frame(b"\x00\x00\x01"))  # and a null
    assert (batch.num_rows, consumed, stop) == (2, len(message) + 16, "end")
    offsets = pa.record_batch(batch).column(0).buffers()[1]
    assert struct.unpack_from("<iii", offsets) == (0, 2**31 - 1, 2**31 - 1)


def test_a_null_text_takes_no_room(compiled: ModuleType, pa: Any) -> None:
    """Bytes that do not decode make the text null: its row adds nothing to
    the column, however many bytes it has."""
    rows = Rows([25], [2**31 - 10], [0], [3])
    first = frame(b"\x00\x00\x00" + prefixed(b"a"))
    stream = first + frame(b"\x00\x00\x00" + prefixed(b"\xff" * 20))
    batch, consumed, stop = build(compiled, rows).arrow_batch(stream)
    assert (batch.num_rows, consumed, stop) == (2, len(stream), "end")
    assert pa.record_batch(batch).column(0).null_count == 1


@pytest.mark.parametrize(
    ("codec", "message"),
    [
        ("utf-8", "the text is longer than an Arrow string column can address"),
        # Decoded by Python code, which says how long the text is.
        ("utf-16-le", "a text of 2147483648 bytes is longer than an Arrow string column can address"),
    ],
    ids=["decoded natively", "decoded by Python"],
)
def test_a_first_row_past_the_offsets_is_an_error(compiled: ModuleType, pa: Any, codec: str, message: str) -> None:
    rows = Rows([25], [2**31 - 1], [0], [3], client_enc=codec)
    with pytest.raises(ValueError, match=rf"^column 0, row 0: {message} \(2\*\*31 - 1 bytes\)$"):
        build(compiled, rows).arrow_batch(frame(b"\x00\x00\x00" + prefixed("é".encode(codec))))  # a byte too many


# ---------------------------------------------------------------------------
# Column names


def test_columns_are_named_by_names_or_by_position(compiled: ModuleType, pa: Any) -> None:
    assert build(compiled).names is None
    assert record_batch(pa, build(compiled).arrow_batch(MESSAGE)[0]).schema.names == ["field0", "field1", "field2"]
    names = ("id", "ñame 😀", "id")  # any str, repeated too
    decoder = build(compiled, names=names)
    assert decoder.names is names
    assert record_batch(pa, decoder.arrow_batch(MESSAGE)[0]).schema.names == list(names)
    assert build(compiled, names=iter(["a", "b", "c"])).names == ("a", "b", "c")
    assert build(compiled, names="xyz").names == ("x", "y", "z")


@pytest.mark.parametrize(
    ("names", "error", "message"),
    [
        (["a", "b"], ValueError, "^names must give one name per field: 2 names for 3 fields$"),
        ([], ValueError, "^names must give one name per field: 0 names for 3 fields$"),
        (["a", b"b", "c"], TypeError, "^names\\[1\\] must be a str, not bytes$"),
        (["a", "b", None], TypeError, "^names\\[2\\] must be a str, not None"),
        (5, TypeError, "not iterable"),
    ],
)
def test_names_are_checked_when_built(compiled: ModuleType, names: object, error: type[Exception],
                                      message: str) -> None:
    with pytest.raises(error, match=message):
        build(compiled, names=names)


def test_a_name_without_utf8_fails_the_batch(compiled: ModuleType, pa: Any) -> None:
    decoder = build(compiled, names=["a", "\ud800", "c"])
    with pytest.raises(UnicodeEncodeError):
        decoder.arrow_batch(MESSAGE)


# ---------------------------------------------------------------------------
# ArrowBatch and ArrowBatchStream


def test_arrow_batch_describes_itself_and_is_made_only_by_a_decoder(compiled: ModuleType, pa: Any) -> None:
    batch, _, _ = build(compiled).arrow_batch(MESSAGE * 2)
    assert (batch.num_rows, batch.num_columns, len(batch)) == (2, 3, 2)
    assert "2 rows, 3 columns" in repr(batch)
    assert type(batch) is compiled.ArrowBatch
    with pytest.raises(TypeError):
        compiled.ArrowBatch()
    with pytest.raises(AttributeError):
        batch.num_rows = 3


def test_a_batch_without_columns_keeps_its_rows(compiled: ModuleType, pa: Any) -> None:
    batch, consumed, stop = build(compiled, Rows([])).arrow_batch(frame(b"") * 3)
    assert (batch.num_rows, batch.num_columns, consumed, stop) == (3, 0, 39, "end")
    assert record_batch(pa, batch).num_rows == 3


def test_the_capsules_are_the_batch(compiled: ModuleType, pa: Any) -> None:
    batch, _, _ = build(compiled).arrow_batch(MESSAGE)
    schema = pa.Schema._import_from_c_capsule(batch.__arrow_c_schema__())
    assert schema.names == ["field0", "field1", "field2"]
    schema_capsule, array_capsule = batch.__arrow_c_array__(requested_schema=None)
    array = pa.Array._import_from_c_capsule(schema_capsule, array_capsule)
    assert array.type == pa.struct(list(schema)) and array.to_pylist() == pa.record_batch(batch).to_pylist()
    # A requested schema is ignored: the batch has one.
    again = pa.RecordBatch._import_from_c_capsule(
        *batch.__arrow_c_array__(pa.schema([("x", pa.int8())]).__arrow_c_schema__()))
    assert again.schema == schema


def test_a_stream_gives_its_batches_once(compiled: ModuleType, pa: Any) -> None:
    decoder = build(compiled)
    batches = [decoder.arrow_batch(MESSAGE * n)[0] for n in (2, 0, 3)]
    stream = compiled.ArrowBatchStream(batches[0], iter(batches))
    assert pa.Schema._import_from_c_capsule(stream.__arrow_c_schema__()) == pa.record_batch(batches[0]).schema
    reader = pa.RecordBatchReader.from_stream(stream)
    assert [b.num_rows for b in reader] == [2, 0, 3]
    with pytest.raises(ValueError, match="^the stream was already consumed: a row stream can be read once$"):
        stream.__arrow_c_stream__()
    # Taken once even when the first capsule was never read.
    unread = compiled.ArrowBatchStream(schema=batches[0], batches=batches)
    unread.__arrow_c_stream__()
    with pytest.raises(ValueError, match="already consumed"):
        pa.RecordBatchReader.from_stream(unread)


def test_a_stream_is_made_of_batches(compiled: ModuleType, pa: Any) -> None:
    batch, _, _ = build(compiled).arrow_batch(MESSAGE)
    with pytest.raises(TypeError, match="^schema must be an ArrowBatch, not int$"):
        compiled.ArrowBatchStream(3, [])
    with pytest.raises(TypeError, match="not iterable"):
        compiled.ArrowBatchStream(batch, 3)
    reader = pa.RecordBatchReader.from_stream(compiled.ArrowBatchStream(batch, [batch, "text"]))
    assert reader.read_next_batch().num_rows == 1
    with pytest.raises(pa.ArrowInvalid, match="the row stream gave a str, not an ArrowBatch"):
        reader.read_next_batch()


def stream_made_as_read(module: str) -> None:
    """Child scenario: the batches of a stream decoded only when the consumer
    asks for the next one, each held by nothing but the stream, which drops
    it once it is handed out."""
    import importlib

    import pyarrow as pa
    from conftest import COMPILED_MODULES

    compiled = importlib.import_module(COMPILED_MODULES[module])
    decoder = compiled.CompiledDecoder(*WORKED.args())
    schema, _, _ = decoder.arrow_batch(b"")
    chunks = [MESSAGE * n for n in (1, 3, 2)]
    batches = (decoder.arrow_batch(chunk)[0] for chunk in chunks)
    table = pa.RecordBatchReader.from_stream(compiled.ArrowBatchStream(schema, batches)).read_all()
    assert table.num_rows == 6 and table.to_pylist()[5] == dict(zip(["field0", "field1", "field2"], ROW))
    print(table.num_rows)


def test_a_stream_of_batches_decoded_as_it_is_read(compiled: ModuleType, pa: Any) -> None:
    module = "c" if compiled.__name__.endswith("c_decoder") else "python"
    completed = run_python(
        """
        import sys, test_arrow
        test_arrow.stream_made_as_read(sys.argv[1])
        """,
        module,
    )
    assert_clean_exit(completed)
    assert completed.stdout.split() == ["6"]


def test_a_failing_iterator_ends_the_stream_with_its_error(compiled: ModuleType, pa: Any) -> None:
    batch, _, _ = build(compiled).arrow_batch(MESSAGE)

    def batches() -> Any:
        yield batch
        raise KeyError("no more rows here")

    reader = pa.RecordBatchReader.from_stream(compiled.ArrowBatchStream(batch, batches()))
    assert reader.read_next_batch().num_rows == 1
    with pytest.raises(OSError, match="KeyError: 'no more rows here'"):
        reader.read_next_batch()


def test_a_stream_refuses_a_batch_of_another_schema(compiled: ModuleType, pa: Any) -> None:
    """Every batch of a stream must have the stream's schema: a consumer reads
    the columns by it, and an int32 column read as int64 is read past its end."""
    wide = build(compiled, Rows([20], [8], [8], [3])).arrow_batch(frame(b"\x00\x00\x00" + le(7, 8)))[0]
    narrow = build(compiled, Rows([3], [4], [4], [3])).arrow_batch(frame(b"\x00\x00\x00" + le(5, 4)) * 3)[0]
    reader = pa.RecordBatchReader.from_stream(compiled.ArrowBatchStream(wide, [wide, narrow]))
    assert reader.read_next_batch().column(0).to_pylist() == [7]
    with pytest.raises(pa.ArrowException):
        reader.read_next_batch()


# ---------------------------------------------------------------------------
# Threads


def test_one_decoder_serves_two_threads_at_once(compiled: ModuleType, pa: Any) -> None:
    """Streams long enough that the native code fills them without the
    interpreter lock, decoded by two threads at once with one decoder."""
    rows = Rows([3, 16, 15], [4, 0, 6], [4, 0, 0], [3, 13, 7], fixed_fields_size=13, char_enc="cp1252")
    streams = [b"".join(frame(b"\x00\x00\x00" + le(t * 10_000 + i, 4) + b"\x80" * 6 + prefixed(b"%d\xe9" % i))
                        for i in range(3000)) for t in range(2)]
    decoder = build(compiled, rows)
    expected = [pa.record_batch(decoder.arrow_batch(stream)[0]) for stream in streams]
    assert expected[0].column(0)[2999].as_py() == 2999 and expected[1].column(1)[5].as_py() == "5é"
    failures: list[str] = []
    start = threading.Barrier(2)

    def work(t: int) -> None:
        start.wait()
        for _ in range(5):
            batch, consumed, stop = decoder.arrow_batch(streams[t])
            if (consumed, stop) != (len(streams[t]), "end") or not pa.record_batch(batch).equals(expected[t]):
                failures.append(f"thread {t}: {consumed} {stop}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not failures


def rewritten_while_decoded(module: str, seconds: float) -> None:
    """Child scenario. A thread rewrites the text bytes and the varying
    length words of a bytearray with bytes valid and invalid in UTF-8 and
    cp1252 while the batch is decoded from it (the native code fills its
    columns without the interpreter lock): every batch must be valid Arrow
    data, its text valid UTF-8."""
    import importlib
    import time

    import pyarrow as pa
    from conftest import COMPILED_MODULES

    compiled = importlib.import_module(COMPILED_MODULES[module])
    # A fixed text at 3 and an int4 at 11, then a UTF-8 and a cp1252 text.
    rows = Rows([15, 3, 16, 26], [8, 4, 0, 0], [0, 4, 0, 0], [3, 11, 0, 1], fixed=[1, 1, 0, 0],
                fixed_fields_size=15, num_varying=2, client_enc="cp1252")
    message = frame(b"\x00\x00\x00" + "héllo!!".encode() + le(1, 4) + prefixed(("ü" * 10).encode())
                    + prefixed(b"\x80" * 10))
    targets = [*range(16, 24), *range(28, 50), *range(50, 62)]  # within each message of 62 bytes
    assert len(message) == 62
    buffer = bytearray(message * 2000)
    decoder = compiled.CompiledDecoder(*rows.args())
    stop = threading.Event()
    patterns = [b"\xc3", b"\xa9", b"\xf0", b"\x9f", b"\xed", b"\xa0", b"\x81", b"\xff", b"a", b"\x00", b"\x07"]

    def rewrite() -> None:
        k = 0
        while not stop.is_set():
            for start in range(0, len(buffer), 62 * 7):
                buffer[start + targets[k % len(targets)]] = patterns[k % len(patterns)][0]
                k += 1
            if k % 50_000 < 150:
                buffer[:] = message * 2000  # now and then afresh, so that the texts stay long

    writer = threading.Thread(target=rewrite)
    writer.start()
    calls = 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            batch, _, _ = decoder.arrow_batch(buffer)
            pa.record_batch(batch).validate(full=True)
            calls += 1
    finally:
        stop.set()
        writer.join()
    print(calls)


def test_a_buffer_rewritten_while_decoded_gives_valid_batches(compiled: ModuleType, pa: Any) -> None:
    module = "c" if compiled.__name__.endswith("c_decoder") else "python"
    completed = run_python(
        """
        import sys, test_arrow
        test_arrow.rewritten_while_decoded(sys.argv[1], float(sys.argv[2]))
        """,
        module, "3", timeout=120,
    )
    assert_clean_exit(completed)
    assert int(completed.stdout) > 0


# ---------------------------------------------------------------------------
# Without pyarrow


def test_the_package_needs_no_pyarrow() -> None:
    """With pyarrow unimportable the package imports and decodes objects; the
    native column path works without it, the twin's says what to install."""
    completed = run_python(
        """
        import sys
        sys.modules["pyarrow"] = None  # import pyarrow raises ImportError
        import halvo_raderare
        from halvo_raderare import fallback_decoder
        from support import frame
        from test_rows import WORKED, WORKED_DATA

        twin = fallback_decoder.CompiledDecoder(*WORKED.args())
        assert twin.batch(frame(WORKED_DATA)) == ([[42, "abc", None]], 26, "end")
        if halvo_raderare.IMPL == "c":
            from halvo_raderare import c_decoder
            batch, consumed, stop = c_decoder.CompiledDecoder(*WORKED.args()).arrow_batch(frame(WORKED_DATA))
            assert (batch.num_rows, consumed, stop) == (1, 26, "end"), (batch, consumed, stop)
            assert type(batch.__arrow_c_array__()[1]).__name__ == "PyCapsule"
        try:
            twin.arrow_batch(frame(WORKED_DATA))
        except ImportError as error:
            print(error)
        """
    )
    assert_clean_exit(completed)
    assert "pip install 'halvo_raderare[arrow]'" in completed.stdout


def test_native_and_twin_signatures_match() -> None:
    import inspect

    from halvo_raderare import c_decoder, fallback_decoder

    for name, attribute in [("CompiledDecoder", "arrow_batch"), ("ArrowBatch", "__arrow_c_array__"),
                            ("ArrowBatchStream", "__arrow_c_stream__")]:
        native = inspect.signature(getattr(getattr(c_decoder, name), attribute))
        twin = inspect.signature(getattr(getattr(fallback_decoder, name), attribute))
        # Past `self`, which a method written in Python cannot make positional-only.
        assert [(p.name, p.kind, p.default) for p in list(native.parameters.values())[1:]] == \
            [(p.name, p.kind, p.default) for p in list(twin.parameters.values())[1:]]
    assert list(inspect.signature(c_decoder.ArrowBatchStream).parameters) == \
        list(inspect.signature(fallback_decoder.ArrowBatchStream).parameters) == ["schema", "batches"]

