"""The fixed-width scalar parsers and the scalar type codes of a row."""

from __future__ import annotations

import math
from types import ModuleType

import pytest
from support import field_value

PARSER_CASES = [
    ("parse_int8", b"\xff", 0, -1),
    ("parse_int8", b"\xff", 1, 0),
    ("parse_int8", b"\x7f\x80", 1, -128),
    ("parse_int16", b"\x00\x80", 0, -32768),
    ("parse_int16", b"\x00", 0, 0),
    ("parse_int16", b"\xff\xff\x01", 1, 511),
    ("parse_int32", b"\x2a\x00\x00\x00", 0, 42),
    ("parse_int32", b"\xff\xff\xff", 0, 0),
    ("parse_int64", b"\xff" * 8, 0, -1),
    ("parse_int64", b"\xff" * 7, 0, 0),
    ("parse_int64", bytes.fromhex("0100000000000080"), 0, -9223372036854775807),
    ("parse_float32", bytes.fromhex("0000c03f"), 0, 1.5),
    ("parse_float32", bytes.fromhex("0000c0"), 0, 0.0),
    ("parse_float32", bytes.fromhex("cdcccc3d"), 0, 0.10000000149011612),
    ("parse_float64", bytes.fromhex("000000000000f83f"), 0, 1.5),
    ("parse_float64", bytes.fromhex("000000000000f8"), 0, 0.0),
    ("parse_bool", b"\x01", 0, True),
    ("parse_bool", b"\x02", 0, False),
    ("parse_bool", b"\xff", 0, False),
    ("parse_bool", b"\x01", 1, False),
]


@pytest.mark.parametrize(("name", "data", "offset", "expected"), PARSER_CASES)
def test_parsers(impl: ModuleType, name: str, data: bytes, offset: int, expected: object) -> None:
    value = getattr(impl, name)(data, offset)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    ("name", "zero"),
    [("parse_int8", 0), ("parse_int16", 0), ("parse_int32", 0), ("parse_int64", 0),
     ("parse_float32", 0.0), ("parse_float64", 0.0), ("parse_bool", False)],
)
@pytest.mark.parametrize("offset", [-1, -8, -(2**31), 2**31 - 1])
def test_offsets_outside_the_data_give_the_zero_value(
    impl: ModuleType, name: str, zero: object, offset: int
) -> None:
    value = getattr(impl, name)(b"\x01" * 16, offset)
    assert value == zero and type(value) is type(zero)


def test_float_special_values(impl: ModuleType) -> None:
    assert math.isnan(impl.parse_float64(bytes.fromhex("000000000000f87f"), 0))
    assert impl.parse_float32(bytes.fromhex("000080ff"), 0) == -math.inf


# Row conversions: (type code, bytes from the field's start, value); None when
# the guard fails. Each case puts the field at offset 1 of the row.
ROW_CASES = [
    (3, b"\x2a\x00\x00\x00", 42),
    (3, b"\x2a\x00\x00", None),
    (12, b"\x01", True),
    (12, b"\x02", False),
    (12, b"", False),
    (13, b"\x80", -128),
    (13, b"", None),
    (19, b"\xff\xff", -1),
    (19, b"\xff", None),
    (20, b"\xfe" + b"\xff" * 7, -2),
    (20, b"\x01" + b"\x00" * 6 + b"\x80", -9223372036854775807),
    (20, b"\x00" * 7, None),
    (2, bytes.fromhex("000000000000f8bf"), -1.5),
    (2, bytes.fromhex("0000000000f8bf"), None),
    (4, bytes.fromhex("0000c03f"), 1.5),
    (4, bytes.fromhex("0000c0"), None),
]


@pytest.mark.parametrize(("code", "field", "expected"), ROW_CASES)
def test_scalar_type_codes(impl: ModuleType, code: int, field: bytes, expected: object) -> None:
    value = field_value(impl, code, b"\x00" + field, offset=1)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("code", [0, 1, 5, 14, 17, 24, 27, 28, 29, 34, -1, 2**40])
def test_codes_without_a_conversion_give_none(impl: ModuleType, code: int) -> None:
    assert field_value(impl, code, b"\x01" * 40, offset=0, size=8, true_size=8) is None
