"""Dates, times and timestamps: the text renderings and the row conversions."""

from __future__ import annotations

import datetime
import random
from types import ModuleType

import pytest
from support import field_value, le

EPOCH = datetime.date(2000, 1, 1)


@pytest.mark.parametrize(
    ("data", "fldlen", "expected"),
    [
        (b"\x00\x00\x00\x00", 4, "2000-01-01"),
        (b"\xff\xff\xff\xff", 4, "1999-12-31"),
        (b"\x3b\x00\x00\x00", 4, "2000-02-29"),
        (b"\xff\xff\xff", 3, "1999-12-31"),
        (b"\x3b\x00\x00", 4, "0001-01-01"),
        (b"\x00" * 7, 8, "0001-01-01"),
        (bytes.fromhex("0000000001000000"), 8, "2000-01-01"),
        (bytes.fromhex("0000000001000000"), 12, "2000-01-01"),
        (b"\x01", 0, "0001-01-01"),
        (b"\x01", -3, "0001-01-01"),
    ],
)
def test_parse_date_widths(impl: ModuleType, data: bytes, fldlen: int, expected: str) -> None:
    assert impl.parse_date(data, 0, fldlen) == expected


@pytest.mark.parametrize(
    ("days", "expected"),
    [
        (-730119, "0001-01-01"),
        (-730120, "0000-12-31"),
        (-36524, "1900-01-01"),
        (2921939, "9999-12-31"),
        (2921940, "10000-01-01"),
        (-2451545, "-4713-11-24"),
        (-2520114, "-4900-03-01"),
        (534350797, "1465002-10-17"),
    ],
)
def test_parse_date_day_counts(impl: ModuleType, days: int, expected: str) -> None:
    assert impl.parse_date(le(days, 8), 0, 8) == expected


# Outside the calendar range the 32-bit formulas wrap; the day counts below
# overflow their intermediate products (4 * l, 4000 * (l + 1), 80 * l, 100 * (n - 49)).
WRAPPING_DAY_COUNTS = [2**31 - 1, -(2**31), 534350798, 600000000, -2520115, -3000000, -(2**31) + 68569]


def j2date_reference(jd: int) -> tuple[int, int, int]:
    """The date formulas in exact arithmetic, wrapped to signed 32 bits after every step."""

    def wrap(value: int) -> int:
        return (value + 2**31) % 2**32 - 2**31

    def div(a: int, b: int) -> int:
        quotient = abs(a) // b
        return quotient if a >= 0 else -quotient

    l = wrap(jd + 68569)
    n = div(wrap(4 * l), 146097)
    l = wrap(l - div(wrap(wrap(146097 * n) + 3), 4))
    i = div(wrap(4000 * wrap(l + 1)), 1461001)
    l = wrap(wrap(l - div(wrap(1461 * i), 4)) + 31)
    j = div(wrap(80 * l), 2447)
    day = wrap(l - div(wrap(2447 * j), 80))
    l = div(j, 11)
    month = wrap(wrap(j + 2) - wrap(12 * l))
    year = wrap(wrap(wrap(100 * wrap(n - 49)) + i) + l)
    return year, month, day


@pytest.mark.parametrize("days", WRAPPING_DAY_COUNTS)
def test_parse_date_wraps_like_32_bit_arithmetic(impl: ModuleType, days: int) -> None:
    jd = (days + 2451545 + 2**31) % 2**32 - 2**31
    year, month, day = j2date_reference(jd)
    assert impl.parse_date(le(days, 4), 0, 4) == "%04d-%02d-%02d" % (year, month, day)


def test_parse_date_agrees_with_datetime_on_random_days(impl: ModuleType) -> None:
    generator = random.Random(20001)
    for days in [generator.randint(-730119, 2921939) for _ in range(2000)]:
        assert impl.parse_date(le(days, 4), 0, 4) == (EPOCH + datetime.timedelta(days=days)).isoformat()


@pytest.mark.parametrize(
    ("usecs", "expected"),
    [
        (0, "00:00:00"),
        (1000000, "00:00:01"),
        (45296789012, "12:34:56.789012"),
        (86399999999, "23:59:59.999999"),
        (86400000000, "24:00:00"),
        (-1, "00:00:00.-00001"),
        (-1000000, "00:00:-1"),
        (-3723000001, "-1:-2:-3.-00001"),
        (2**63 - 1, "2562047788:00:54.775807"),
    ],
)
def test_parse_time(impl: ModuleType, usecs: int, expected: str) -> None:
    assert impl.parse_time(le(usecs, 8), 0, 8) == expected


@pytest.mark.parametrize(
    ("data", "offset", "fldlen", "expected"),
    [
        (b"\xff\xff\xff", 0, 3, "00:00:00.-00001"),
        (b"\xff\xff\xff", 1, 3, "00:00:00"),
        (b"\xff\xff\xff", -1, 3, "00:00:00"),
        (b"\xff\xff\xff", 0, 0, "00:00:00"),
    ],
)
def test_parse_time_widths(impl: ModuleType, data: bytes, offset: int, fldlen: int, expected: str) -> None:
    assert impl.parse_time(data, offset, fldlen) == expected


FALLBACK_TIMESTAMP = "0001-01-01 00:00:00.000000"


@pytest.mark.parametrize(
    ("usecs", "expected"),
    [
        (0, "2000-01-01 00:00:00.000000"),
        (-1, "1999-12-31 23:59:59.999999"),
        (123456789, "2000-01-01 00:02:03.456789"),
        (-211813488000000000, "-4713-11-24 00:00:00.000000"),
        (-211813488000000001, FALLBACK_TIMESTAMP),
        (-63082281600000000, FALLBACK_TIMESTAMP),
        (2**63 - 1, "294277-01-09 04:00:54.775807"),
        (-(2**63), FALLBACK_TIMESTAMP),
    ],
)
def test_parse_timestamp(impl: ModuleType, usecs: int, expected: str) -> None:
    assert impl.parse_timestamp(le(usecs, 8), 0, 8) == expected


@pytest.mark.parametrize(("data", "offset", "fldlen"), [(bytes(8), 0, 4), (bytes(8), 0, 12), (bytes(8), 1, 8),
                                                       (bytes(8), -1, 8), (bytes(16), 2**31 - 1, 8)])
def test_parse_timestamp_fallbacks(impl: ModuleType, data: bytes, offset: int, fldlen: int) -> None:
    assert impl.parse_timestamp(data, offset, fldlen) == FALLBACK_TIMESTAMP


@pytest.mark.parametrize(
    ("field", "size", "expected"),
    [
        (b"\x00\x00\x00\x00", 4, datetime.date(2000, 1, 1)),
        (b"\xff\xff\xff", 3, datetime.date(1999, 12, 31)),
        (le(-730119, 8), 8, datetime.date(1, 1, 1)),
        (le(2921939, 4), 4, datetime.date(9999, 12, 31)),
        (le(2921939, 8), 12, datetime.date(9999, 12, 31)),
        (le(2921940, 4), 4, None),
        (le(-730120, 4), 4, None),
        (le(2**31 - 1, 4), 4, None),
        (b"\x00" * 7, 8, None),
        (b"\x00\x00", 3, None),
        (b"\x00\x00", 0, None),
        (b"\x00\x00", -1, None),
    ],
)
def test_date_fields(impl: ModuleType, field: bytes, size: int, expected: object) -> None:
    assert field_value(impl, 6, b"\x00" + field, offset=1, size=size) == expected


@pytest.mark.parametrize(
    ("field", "size", "expected"),
    [
        (le(45296789012, 8), 8, datetime.time(12, 34, 56, 789012)),
        (le(86399999999, 8), 8, datetime.time(23, 59, 59, 999999)),
        (le(1000000, 3), 3, datetime.time(0, 0, 1)),
        (le(86400000000, 8), 8, None),
        (le(-1, 8), 8, None),
        (le(2**63 - 1, 8), 8, None),
        (b"\x00" * 7, 8, None),
        (b"\x00", 0, None),
    ],
)
def test_time_fields(impl: ModuleType, field: bytes, size: int, expected: object) -> None:
    assert field_value(impl, 8, b"\x00" + field, offset=1, size=size) == expected


@pytest.mark.parametrize(
    ("field", "size", "expected"),
    [
        (le(-1, 8), 8, datetime.datetime(1999, 12, 31, 23, 59, 59, 999999)),
        (le(0, 8), 8, datetime.datetime(2000, 1, 1)),
        (le(-63082281600000000, 8), 8, datetime.datetime(1, 1, 1)),
        (le(-63082281600000001, 8), 8, None),
        (le(-211813488000000001, 8), 8, None),
        (le(252455615999999999, 8), 8, datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)),
        (le(252455616000000000, 8), 8, None),
        (le(0, 8), 12, datetime.datetime(2000, 1, 1)),
        (le(0, 8), 7, None),
        (b"\x00" * 7, 8, None),
    ],
)
def test_timestamp_fields(impl: ModuleType, field: bytes, size: int, expected: object) -> None:
    value = field_value(impl, 9, b"\x00" + field, offset=1, size=size)
    assert value == expected
    if expected is not None:
        assert value.tzinfo is None and value.fold == 0
