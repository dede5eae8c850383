"""Native row decoder of the halvo_raderare driver.

Every function takes positional arguments only. ``data`` arguments of the
standalone functions are read-only bytes-like objects (``bytes``); the row
decoders take any contiguous buffer. See :mod:`halvo_raderare.fallback`, the
pure-Python twin, for what each function does.
"""

from collections.abc import Buffer
from decimal import Decimal

def hello(*args: object) -> str: ...
def decode_str(data: bytes, offset: int, length: int, encoding: str, /) -> str: ...
def decode_var_str(data: bytes, offset: int, encoding: str, /) -> str: ...
def parse_int8(data: bytes, offset: int, /) -> int: ...
def parse_int16(data: bytes, offset: int, /) -> int: ...
def parse_int32(data: bytes, offset: int, /) -> int: ...
def parse_int64(data: bytes, offset: int, /) -> int: ...
def parse_float32(data: bytes, offset: int, /) -> float: ...
def parse_float64(data: bytes, offset: int, /) -> float: ...
def parse_bool(data: bytes, offset: int, /) -> bool: ...
def parse_date(data: bytes, offset: int, fldlen: int, /) -> str: ...
def parse_time(data: bytes, offset: int, fldlen: int, /) -> str: ...
def parse_timestamp(data: bytes, offset: int, fldlen: int, /) -> str: ...

# A plain int when the decimal module cannot be imported.
def format_numeric(data: bytes, offset: int, chunk_len: int, scale: int, /) -> Decimal | int: ...
def process_tavix_row(
    data: Buffer,
    py_field_type: list[int],
    py_field_size: list[int],
    py_field_trueSize: list[int],
    py_field_offset: list[int],
    py_field_fixedSize: list[int],
    py_field_physField: list[int],
    numFields: int,
    nullsAllowed: int,
    fixedFieldsSize: int,
    numVaryingFields: int,
    char_enc: str,
    client_enc: str,
    /,
) -> list[object]: ...
def process_tavix_batch(
    data: Buffer,
    py_field_type: list[int],
    py_field_size: list[int],
    py_field_trueSize: list[int],
    py_field_offset: list[int],
    py_field_fixedSize: list[int],
    py_field_physField: list[int],
    numFields: int,
    nullsAllowed: int,
    fixedFieldsSize: int,
    numVaryingFields: int,
    char_enc: str,
    client_enc: str,
    /,
) -> tuple[list[list[object]], int]: ...
