"""Scaled numerics: format_numeric and type code 7, exact whatever the decimal context."""

from __future__ import annotations

import decimal
from decimal import Decimal
from types import ModuleType

import pytest
from support import field_value


def coefficient16(value: int) -> bytes:
    """Four little-endian 32-bit words, most significant first."""
    raw = (value % 2**128).to_bytes(16, "big")
    return b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))


def coefficient8(value: int) -> bytes:
    raw = (value % 2**64).to_bytes(8, "big")
    return raw[0:4][::-1] + raw[4:8][::-1]


def same(value: object, expected: Decimal) -> bool:
    """Equal value and the same exponent (so that '0.00' differs from '0')."""
    return isinstance(value, Decimal) and value.as_tuple() == expected.as_tuple()


@pytest.mark.parametrize(
    ("data", "chunk_len", "scale", "expected"),
    [
        (bytes.fromhex("c7cfffff"), 4, 2, "-123.45"),
        (bytes.fromhex("0000000039300000"), 8, 2, "123.45"),
        (bytes.fromhex("0000000039300000"), 8, 0, "12345"),
        (bytes.fromhex("0000000039300000"), 8, -2, "1234500"),
        (bytes.fromhex("0100000000000000"), 8, 0, "4294967296"),
        (bytes.fromhex("0000008000000000"), 8, 4, "-922337203685477.5808"),
        (b"\xff" * 16, 16, 0, "-1"),
        (b"\xff" * 16, 16, 3, "-0.001"),
        (bytes.fromhex("00000000050000002d5ec76b07001063"), 16, 4, "10000000000000000.0007"),
        (bytes.fromhex("ffffff7f") + b"\xff" * 12, 16, 0, "170141183460469231731687303715884105727"),
        (bytes.fromhex("00000080") + b"\x00" * 12, 16, 0, "-170141183460469231731687303715884105728"),
        (bytes.fromhex("0a000000") + bytes(4), 6, 0, "10"),
        (coefficient8(-7) + b"\xee" * 4, 11, 1, "-0.7"),
        (coefficient8(99), 2, 1, "9.9"),
        (coefficient16(5) + b"\xee" * 4, 20, 0, "5"),
        (coefficient8(0), 8, 2, "0.00"),
        (coefficient8(1), 8, 255, "1E-255"),
        (coefficient8(-5), 8, 3, "-0.005"),
        (coefficient8(-5), 8, 2**31 - 1, "-5E-2147483647"),
    ],
)
def test_format_numeric(impl: ModuleType, data: bytes, chunk_len: int, scale: int, expected: str) -> None:
    assert same(impl.format_numeric(data, 0, chunk_len, scale), Decimal(expected))


@pytest.mark.parametrize(
    ("size", "offset", "chunk_len"),
    [(7, 0, 8), (8, 1, 8), (3, 0, 2), (15, 0, 12), (8, -1, 8), (8, 0, -1), (8, 2**31 - 1, 8)],
)
def test_format_numeric_outside_the_data(impl: ModuleType, size: int, offset: int, chunk_len: int) -> None:
    with pytest.raises(ValueError, match=r"^offset \+ chunk_len exceeds data$"):
        impl.format_numeric(bytes(size), offset, chunk_len, 0)


COEFFICIENTS_38 = [10**38 - 1, -(10**38) + 1, 2**127 - 1, -(2**127), 12345678901234567890123456789]


@pytest.mark.parametrize("coefficient", COEFFICIENTS_38)
@pytest.mark.parametrize("scale", [0, 2, 6, 38, 255])
def test_wide_coefficients_are_exact_under_any_context(impl: ModuleType, coefficient: int, scale: int) -> None:
    expected = Decimal(f"{coefficient}E-{scale}")
    with decimal.localcontext(prec=5, traps=[decimal.Inexact, decimal.Rounded]) as context:
        context.clear_flags()  # the copy inherits whatever flags earlier code raised
        value = impl.format_numeric(coefficient16(coefficient), 0, 16, scale)
        row_value = field_value(impl, 7, coefficient16(coefficient), size=scale, true_size=16)
        assert not context.flags[decimal.Inexact] and not context.flags[decimal.Rounded]
    assert same(value, expected) and same(row_value, expected)


def test_negative_scale_follows_the_context(impl: ModuleType) -> None:
    data = coefficient8(123456)
    with decimal.localcontext(prec=3):
        assert same(impl.format_numeric(data, 0, 8, -2), Decimal("1.23E+7"))
    with decimal.localcontext(traps=[decimal.Overflow]), pytest.raises(decimal.Overflow):
        impl.format_numeric(data, 0, 8, -(2**31))


@pytest.mark.parametrize(
    ("field", "size", "true_size", "expected"),
    [
        (coefficient8(12345), 2, 8, "123.45"),
        (coefficient8(12345), 258, 8, "123.45"),          # only the low byte of the size is the scale
        (bytes.fromhex("c7cfffff"), 2, 4, "-123.45"),
        (bytes.fromhex("c7cfffff"), 2, 5, "-123.45"),
        (coefficient16(-(10**37)), 5, 16, "-10000000000000000000000000000000000000E-5"),
        (coefficient16(1), 0, 2**32 + 16, "1"),           # the storage size is taken as 32 bits
        (coefficient8(7), 0, 2**32 + 8, "7"),
        (coefficient8(7), 0, -1, "7"),
    ],
)
def test_numeric_fields(impl: ModuleType, field: bytes, size: int, true_size: int, expected: str) -> None:
    assert same(field_value(impl, 7, b"\x00" + field, offset=1, size=size, true_size=true_size),
                Decimal(expected))


@pytest.mark.parametrize(("available", "true_size"), [(3, 4), (7, 8), (15, 16), (0, 4)])
def test_numeric_field_running_past_the_row_is_none(impl: ModuleType, available: int, true_size: int) -> None:
    assert field_value(impl, 7, b"\x00" + b"\x01" * available, offset=1, size=2, true_size=true_size) is None
