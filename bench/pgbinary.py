"""Binary COPY rows for the benchmark's peer, psycopg, built from the same
values as our own streams. All integers are big-endian."""

from __future__ import annotations

import datetime
import struct
from collections.abc import Callable, Sequence
from decimal import Decimal

__all__ = ["OIDS", "copy_row_encoder"]

#: Type OIDs of the peer's binary loaders.
OIDS = {
    "int4": 23,
    "int8": 20,
    "float8": 701,
    "text": 25,
    "bool": 16,
    "date": 1082,
    "time": 1083,
    "timestamp": 1114,
    "numeric": 1700,
}

_EPOCH_DATE = datetime.date(2000, 1, 1)
_EPOCH = datetime.datetime(2000, 1, 1)
_INT4 = struct.Struct(">i")
_INT8 = struct.Struct(">q")
_FLOAT8 = struct.Struct(">d")
_NULL = _INT4.pack(-1)


def _numeric(value: Decimal) -> bytes:
    """Base-10000 digits with weight, sign and display scale."""
    sign, digit_tuple, exponent = value.as_tuple()
    assert isinstance(exponent, int)
    dscale = max(0, -exponent)
    text = f"{abs(value):.{dscale}f}"
    integer, _, fraction = text.partition(".")
    integer = integer.lstrip("0")
    integer = integer.zfill((len(integer) + 3) // 4 * 4)
    fraction = fraction.ljust((len(fraction) + 3) // 4 * 4, "0")
    groups = [int(integer[i:i + 4]) for i in range(0, len(integer), 4)]
    weight = len(groups) - 1
    groups += [int(fraction[i:i + 4]) for i in range(0, len(fraction), 4)]
    while groups and groups[0] == 0:
        groups.pop(0)
        weight -= 1
    while groups and groups[-1] == 0:
        groups.pop()
    if not groups:
        weight = 0
    header = struct.pack(">hhHH", len(groups), weight, 0x4000 if sign and groups else 0, dscale)
    return header + struct.pack(f">{len(groups)}H", *groups)


_ENCODERS: dict[str, Callable[[object], bytes]] = {
    "int4": lambda v: _INT4.pack(v),
    "int8": lambda v: _INT8.pack(v),
    "float8": lambda v: _FLOAT8.pack(v),
    "text": lambda v: v.encode(),  # type: ignore[attr-defined]
    "bool": lambda v: b"\x01" if v else b"\x00",
    "date": lambda v: _INT4.pack((v - _EPOCH_DATE).days),  # type: ignore[operator]
    "time": lambda v: _INT8.pack(
        ((v.hour * 60 + v.minute) * 60 + v.second) * 1_000_000 + v.microsecond  # type: ignore[attr-defined]
    ),
    "timestamp": lambda v: _INT8.pack((v - _EPOCH) // datetime.timedelta(microseconds=1)),  # type: ignore[operator]
    "numeric": lambda v: _numeric(v),  # type: ignore[arg-type]
}


def copy_row_encoder(kinds: Sequence[str]) -> Callable[[Sequence[object]], bytes]:
    """An encoder of one binary COPY row (field count, then each field's
    length and bytes) for columns of the given kinds."""
    encoders = [_ENCODERS[kind] for kind in kinds]
    count = struct.pack(">h", len(kinds))

    def encode(values: Sequence[object]) -> bytes:
        parts = [count]
        for encode_value, value in zip(encoders, values, strict=True):
            if value is None:
                parts.append(_NULL)
            else:
                body = encode_value(value)
                parts.append(_INT4.pack(len(body)))
                parts.append(body)
        return b"".join(parts)

    return encode
