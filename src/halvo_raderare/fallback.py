"""Pure-Python twin of the native row decoder ``halvo_raderare.c_ext``.

It offers the same sixteen functions with the same results: the same values
and types, the same exceptions and the same None rules. The package uses it
when the extension cannot be imported, and the tests use it as the readable
reference for what the native code does.

The server sends result rows in its own binary format. A row starts with two
bytes this module does not interpret, then a null bitmap, then fixed-width
fields at fixed offsets, then varying-width fields one after another. Every
integer is little-endian unless said otherwise. Fields are described by six
parallel lists (bitmap position, type code, declared size, storage size,
offset, fixed-size flag); the type code selects how the field's bytes become
a Python value. A field that cannot be converted is None: it never fails the
row.

Arguments are taken the way the interpreter's tuple parser takes them for the
native functions: positional only, checked left to right, with the parser's
own exception types and messages for values of the wrong kind.
"""

import codecs as _codecs
import datetime as _datetime
import importlib as _importlib
import inspect as _inspect
import operator as _operator
import struct as _struct
import typing as _typing
from collections.abc import Buffer as _Buffer
from collections.abc import Callable as _Callable
from collections.abc import Iterator as _Iterator
from contextlib import contextmanager as _contextmanager

if _typing.TYPE_CHECKING:
    from decimal import Decimal

__all__ = [
    "hello",
    "decode_str",
    "decode_var_str",
    "parse_int8",
    "parse_int16",
    "parse_int32",
    "parse_int64",
    "parse_float32",
    "parse_float64",
    "parse_bool",
    "parse_date",
    "parse_time",
    "parse_timestamp",
    "format_numeric",
    "process_tavix_row",
    "process_tavix_batch",
]


def _load_decimal_type() -> "type[Decimal] | None":
    """``decimal.Decimal``, or None when it cannot be imported.

    Looked up once, when this module is imported. Without it, numerics decode
    to their plain, unscaled integer coefficient.
    """
    try:
        import decimal
    except Exception:
        return None
    return decimal.Decimal


_DECIMAL = _load_decimal_type()

# ---------------------------------------------------------------------------
# Argument parsing, as the interpreter's tuple parser does it for the native
# functions ("y#", "y*", "i", "s").

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1  # C int
_LONG_MIN, _LONG_MAX = -(2**63), 2**63 - 1  # C long (and long long) on this platform

# Types defined in C are never mutable from Python; classes written in Python are.
_TPFLAGS_IMMUTABLETYPE = 1 << 8


def _has_type[T](value: object, kind: type[T]) -> _typing.TypeIs[T]:
    """``isinstance`` by the object's real type, like the C API's type checks.

    A ``__class__`` that pretends to be another type does not count.
    """
    return issubclass(type(value), kind)


def _type_name(value: object) -> str:
    """The name the interpreter's own error messages give the value's type.

    Types defined in C carry their module ("array.array"), except built-in
    ones; classes written in Python go by their bare name.
    """
    kind = type(value)
    if kind.__flags__ & _TPFLAGS_IMMUTABLETYPE and kind.__module__ != "builtins":
        return f"{kind.__module__}.{kind.__name__}"
    return kind.__name__


def _argument_error(function: str, position: int, expected: str, value: object) -> TypeError:
    shown = "None" if value is None else _type_name(value)
    return TypeError(f"{function}() argument {position} must be {expected:.50}, not {shown:.50}")


def _simple_buffer(value: object) -> memoryview:
    """A plain view of the value's bytes, requested as the C parser requests it.

    The exporter is asked for a simple buffer (contiguous bytes, no format or
    shape), so it refuses, and words its refusal, exactly as for the native
    functions.
    """
    get_buffer = getattr(type(value), "__buffer__", None)
    if get_buffer is None:
        raise TypeError(f"a bytes-like object is required, not '{_type_name(value):.100}'")
    view = get_buffer(value, int(_inspect.BufferFlags.SIMPLE))
    if not isinstance(view, memoryview):
        raise TypeError("__buffer__ returned non-memoryview object")
    return view


def _read_only_bytes(value: object, function: str, position: int) -> bytes:
    """A "y#" argument: the bytes of a buffer that needs no release.

    Exporters with a release hook (bytearray, memoryview, array.array...) are
    refused, since the pointer outlives the parser's view; in practice this
    leaves bytes and its subclasses.
    """
    if hasattr(type(value), "__release_buffer__"):
        raise _argument_error(function, position, "read-only bytes-like object", value)
    with _simple_buffer(value) as view:
        if not view.c_contiguous:
            raise _argument_error(function, position, "contiguous buffer", value)
        return view.tobytes()


@_contextmanager
def _held_buffer(value: object, function: str) -> _Iterator[bytes]:
    """A "y*" argument: any C-contiguous buffer, held until the call returns.

    Holding the view keeps a bytearray from being resized while the call runs,
    as the native row decoders do; it is released on every exit.
    """
    with _simple_buffer(value) as view:
        if not view.c_contiguous:
            raise _argument_error(function, 1, "contiguous buffer", value)
        yield view.tobytes()


def _c_int(value: object) -> int:
    """An "i" argument: any integer (``__index__``) that fits in a C int."""
    number = _operator.index(_typing.cast(_typing.SupportsIndex, value))
    if not _LONG_MIN <= number <= _LONG_MAX:
        raise OverflowError("Python int too large to convert to C long")
    if number > _INT_MAX:
        raise OverflowError("signed integer is greater than maximum")
    if number < _INT_MIN:
        raise OverflowError("signed integer is less than minimum")
    return number


def _c_str(value: object, function: str, position: int) -> str:
    """An "s" argument: a str that encodes to UTF-8 without a NUL character."""
    if not _has_type(value, str):
        raise _argument_error(function, position, "str", value)
    encoded = str.encode(value, "utf-8")  # lone surrogates raise UnicodeEncodeError
    if b"\0" in encoded:
        raise ValueError("embedded null character")
    return encoded.decode("utf-8")


# ---------------------------------------------------------------------------
# Byte readers. Every read of a row or byte string goes through `_fits`.


def _fits(data: bytes, offset: int, width: int) -> bool:
    """True when the `width` bytes at `offset` all lie inside `data`."""
    return offset >= 0 and width >= 0 and offset + width <= len(data)


def _read(data: bytes, offset: int, width: int) -> bytes | None:
    """The `width` bytes at `offset`, or None when they do not all fit."""
    return data[offset : offset + width] if _fits(data, offset, width) else None


def _signed_le(raw: bytes) -> int:
    """A little-endian two's-complement value of any width (1 to 8 bytes here)."""
    return int.from_bytes(raw, "little", signed=True)


def _u16_le(raw: bytes) -> int:
    return int.from_bytes(raw[:2], "little")


def _i32(value: int) -> int:
    """`value` wrapped to a signed 32-bit integer, as C's int conversions do."""
    return (value + 2**31) % 2**32 - 2**31


def _trunc_div(a: int, b: int) -> int:
    """C's integer division: the quotient truncated toward zero (``//`` floors)."""
    quotient = abs(a) // abs(b)
    return quotient if (a < 0) == (b < 0) else -quotient


# ---------------------------------------------------------------------------
# Fixed-width scalars, for the standalone parsers and the row fields.


def _int8(raw: bytes) -> int:
    return _signed_le(raw[:1])


def _int16(raw: bytes) -> int:
    return _signed_le(raw[:2])


def _int32(raw: bytes) -> int:
    return _signed_le(raw[:4])


def _int64(raw: bytes) -> int:
    return _signed_le(raw[:8])


def _float32(raw: bytes) -> float:
    # struct widens the single-precision value exactly to a double.
    value: float = _struct.unpack("<f", raw[:4])[0]
    return value


def _float64(raw: bytes) -> float:
    value: float = _struct.unpack("<d", raw[:8])[0]
    return value


def _bool(raw: bytes) -> bool:
    # Only the byte 1 is true; 2 or 0xff are not.
    return raw[0] == 1


def _scalar_argument(function: str, data: object, offset: object, width: int) -> bytes | None:
    """Parses the ("y#i") arguments of a scalar parser; the `width` bytes
    at `offset`, or None when they do not fit (a negative offset included)."""
    raw = _read_only_bytes(data, function, 1)
    return _read(raw, _c_int(offset), width)


# ---------------------------------------------------------------------------
# Text. Decoding is always strict and goes through the interpreter's codecs,
# so an unknown codec, or one that is not a text encoding, raises.


def _stripped_and_padded(text: str, width: int) -> str:
    """`text` without trailing U+0000 characters, filled with spaces to
    `width` characters. Inner zeros and trailing spaces stay, and text that
    is already `width` characters or longer is never shortened."""
    return text.rstrip("\0").ljust(width)


def _prefixed_body(data: bytes, offset: int) -> bytes | None:
    """The body of the length-prefixed value at `offset` (0 <= `offset`).

    The 16-bit length counts itself. Gives b"" when there is no room for
    the length or it leaves no body (0, 1 or 2), and None when the value
    runs past the end of `data`.
    """
    prefix = _read(data, offset, 2)
    if prefix is None:
        return b""
    total_len = _u16_le(prefix)
    if total_len <= 2:
        return b""
    if not _fits(data, offset, total_len):
        return None
    return data[offset + 2 : offset + total_len]


# ---------------------------------------------------------------------------
# Calendar values. Dates are day counts from 2000-01-01, times of day
# microseconds from midnight, timestamps microseconds from 2000-01-01 00:00.

_JULIAN_DAY_OF_2000 = 2451545
_USECS_PER_DAY = 86_400_000_000
_USECS_PER_SECOND = 1_000_000

_DATE_FALLBACK = "0001-01-01"
_TIME_FALLBACK = "00:00:00"
_TIMESTAMP_FALLBACK = "0001-01-01 00:00:00.000000"


def _j2date(jd: int) -> tuple[int, int, int]:
    """Julian day number to (year, month, day) by Fliegel and Van Flandern.

    The arithmetic is signed 32-bit: every intermediate wraps modulo 2**32
    (wrapping a sum of wrapped terms once is the same as wrapping each term)
    and every division truncates. For day counts -2520114 to 534350797 the
    result is the proleptic Gregorian date; outside them it is whatever the
    formulas give, which need not be a date at all.
    """
    l = _i32(jd + 68569)  # noqa: E741 - the method's own names
    n = _trunc_div(_i32(4 * l), 146097)
    l = _i32(l - _trunc_div(_i32(146097 * n + 3), 4))  # noqa: E741
    i = _trunc_div(_i32(4000 * (l + 1)), 1461001)
    l = _i32(l - _trunc_div(_i32(1461 * i), 4) + 31)  # noqa: E741
    j = _trunc_div(_i32(80 * l), 2447)
    day = _i32(l - _trunc_div(_i32(2447 * j), 80))
    l = _trunc_div(j, 11)  # noqa: E741
    month = _i32(j + 2 - 12 * l)
    year = _i32(100 * (n - 49) + i + l)
    return year, month, day


def _date_of_day_count(days: int) -> tuple[int, int, int]:
    # Only the low 32 bits of the value read are the day count.
    return _j2date(_i32(_i32(days) + _JULIAN_DAY_OF_2000))


def _split_time(time_us: int) -> tuple[int, int, int, int]:
    """Microseconds to (hour, minute, second, microsecond).

    Divisions truncate, so a negative count gives negative components, and
    the hour is not reduced modulo 24.
    """
    total_seconds = _trunc_div(time_us, _USECS_PER_SECOND)
    usec = time_us - total_seconds * _USECS_PER_SECOND
    total_minutes = _trunc_div(total_seconds, 60)
    second = total_seconds - total_minutes * 60
    hour = _trunc_div(total_minutes, 60)
    minute = total_minutes - hour * 60
    return hour, minute, second, usec


def _split_timestamp(timestamp: int) -> tuple[int, int]:
    """A timestamp as (Julian day number, microseconds into that day).

    The split floors, so the time of day is never negative.
    """
    days, time_us = divmod(timestamp, _USECS_PER_DAY)
    return days + _JULIAN_DAY_OF_2000, time_us


def _calendar_width(declared: int) -> int:
    """Bytes holding a day count or time of day of declared width `declared`:
    8 for 8 or more, else `declared`; 0 (nothing readable) below 1."""
    return 0 if declared < 1 else min(declared, 8)


def _day_or_time_count(data: bytes, offset: int, declared: int) -> int | None:
    """The signed day count or time of day of declared width `declared` at
    `offset`; None when the width is below 1 or the bytes do not fit."""
    width = _calendar_width(declared)
    raw = _read(data, offset, width) if width else None
    return None if raw is None else _signed_le(raw)


def _time_text(time_us: int) -> str:
    # "%02d" keeps a minus sign within the width, as C's printf does.
    hour, minute, second, usec = _split_time(time_us)
    if usec:
        return "%02d:%02d:%02d.%06d" % (hour, minute, second, usec)
    return "%02d:%02d:%02d" % (hour, minute, second)


# ---------------------------------------------------------------------------
# Scaled numerics: a two's-complement coefficient of 4, 8 or 16 bytes, stored
# as 32-bit little-endian words with the most significant word first, and a
# scale; the value is coefficient * 10**-scale.


def _coefficient_width(length: int) -> int:
    """Bytes of the coefficient for a declared length: 16 above 11, 4 for 4
    to 7, and 8 otherwise (8 to 11, and anything below 4)."""
    if length > 11:
        return 16
    return 4 if 4 <= length <= 7 else 8


def _coefficient(raw: bytes) -> int:
    """The coefficient stored in `raw` (4, 8 or 16 bytes)."""
    value = 0
    for start in range(0, len(raw), 4):
        value = value << 32 | int.from_bytes(raw[start : start + 4], "little")
    bits = 8 * len(raw)
    return value - (1 << bits) if value >> (bits - 1) else value


def _scaled(coefficient: int, scale: int) -> "Decimal | int":
    """coefficient * 10**-scale as a Decimal.

    A scale of 0 or more gives the exact value with exponent -scale: it is
    made from text, which no decimal context rounds, flags or traps. A
    negative scale multiplies by a power of ten under the current context.
    """
    if _DECIMAL is None:
        return coefficient
    if scale >= 0:
        return _DECIMAL(f"{coefficient}E-{scale}" if scale else str(coefficient))
    return _DECIMAL(coefficient) * _DECIMAL(10) ** -scale


# ---------------------------------------------------------------------------
# Intervals and times with zone, made by the package's own Python code.


class _PackageCallable:
    """A callable of one of the package's Python modules.

    Looked up on first use rather than at import (the package imports this
    module), and kept for the life of the process once found, whatever it
    is. While it cannot be found, each use looks again.
    """

    def __init__(self, module_name: str, attribute: str) -> None:
        self._module_name = module_name
        self._attribute = attribute
        self._found = False
        self._callable: object = None

    def __call__(self, *args: int) -> object:
        """The callable's result for `args`; None while it cannot be found."""
        if not self._found:
            try:
                module = _importlib.import_module(self._module_name)
                self._callable = getattr(module, self._attribute)
            except MemoryError:
                raise
            except Exception:
                return None
            self._found = True
        return _typing.cast(_Callable[..., object], self._callable)(*args)


_INTERVAL = _PackageCallable("halvo_raderare.core", "Interval")
_TIMETZ_OUT = _PackageCallable("halvo_raderare.types", "timetz_out_timetzadt")


def _time_and_word(raw: bytes) -> tuple[int, int]:
    """The time part and trailing 32-bit word of a field's bytes (5 or more):
    the time part is the first min(len - 4, 8) bytes, signed; the word the
    last four."""
    return _signed_le(raw[: min(len(raw) - 4, 8)]), _signed_le(raw[-4:])


# ---------------------------------------------------------------------------
# Row layout


class _Field(_typing.NamedTuple):
    """The six integers that describe one field, in the order they are read."""

    physField: int  # position in the null bitmap
    fldtype: int  # type code
    fldsize: int  # declared size (for numerics, the low byte is the scale)
    fldtrueSz: int  # storage size (numerics)
    fldoffset: int  # byte offset, or index among the varying fields
    fldfixedSz: int  # 0 marks a varying-width field


class _RowArguments(_typing.NamedTuple):
    """The parsed arguments of a row decoder after `data`."""

    metadata: tuple[list[object], ...]  # the six lists, in `_Field` order
    numFields: int
    nullsAllowed: int  # 0: the null bitmap is ignored
    fixedFieldsSize: int  # where the varying fields begin
    numVaryingFields: int
    char_enc: str  # codec of every text code but 25 and 26
    client_enc: str  # codec of text codes 25 and 26


class _FieldPlan(_typing.NamedTuple):
    """A field and what its type code makes of it; nothing of it depends on the row."""

    field: _Field
    code: "_TypeCode | None"  # None: the field holds no value whatever the row
    width: int  # bytes a fixed guard takes


class _RowPlan(_typing.NamedTuple):
    """What a row call decodes every row with; nothing of it depends on the row."""

    fields: tuple[_FieldPlan, ...]
    # Fields past `fields` lie past the end of every metadata list: they read
    # as all zeros (type code 0) and are always None.
    numFields: int
    nullsAllowed: int
    bitmaplen: int
    fixedFieldsSize: int
    numVaryingFields: int
    varying_used: int  # varying-offset table entries that some field refers to
    char_enc: str  # the codec names, each None when it names no text codec
    client_enc: str


def _bitmap_length(numFields: int) -> int:
    return numFields // 8 + (1 if numFields % 8 else 0)


def _parse_row_arguments(
    function: str,
    first_position: int,
    py_field_type: object,
    py_field_size: object,
    py_field_trueSize: object,
    py_field_offset: object,
    py_field_fixedSize: object,
    py_field_physField: object,
    numFields: object,
    nullsAllowed: object,
    fixedFieldsSize: object,
    numVaryingFields: object,
    char_enc: object,
    client_enc: object,
) -> _RowArguments:
    """Parses ("OOOOOOiiiiss") and checks the metadata arguments of a row
    decoder, `py_field_type` being argument `first_position`."""
    field_count = _c_int(numFields)
    nulls = _c_int(nullsAllowed)
    fixed_size = _c_int(fixedFieldsSize)
    varying_count = _c_int(numVaryingFields)
    char_codec = _c_str(char_enc, function, first_position + 10)
    client_codec = _c_str(client_enc, function, first_position + 11)
    metadata = (
        py_field_physField,
        py_field_type,
        py_field_size,
        py_field_trueSize,
        py_field_offset,
        py_field_fixedSize,
    )
    if not all(_has_type(items, list) for items in metadata):
        raise TypeError("field metadata must be lists")
    if field_count < 0:
        raise ValueError(f"numFields must not be negative, got {field_count}")
    lists = _typing.cast(tuple[list[object], ...], metadata)
    return _RowArguments(lists, field_count, nulls, fixed_size, varying_count, char_codec, client_codec)


def _metadata_item(items: list[object], index: int) -> int:
    """Item `index` of a metadata list as a signed 64-bit integer; 0 past the end.

    The length is checked at every read, since an item's ``__index__`` may
    change the list. The list's own methods are used, not a subclass's.
    """
    if index >= list.__len__(items):
        return 0
    item = list.__getitem__(items, index)
    value = _operator.index(_typing.cast(_typing.SupportsIndex, item))
    if not _LONG_MIN <= value <= _LONG_MAX:
        raise OverflowError("int too big to convert")
    return value


def _is_varying(field: _Field, numVaryingFields: int) -> bool:
    # Without varying fields, a field flagged varying is read at its byte offset.
    return field.fldfixedSz == 0 and numVaryingFields > 0


# ---------------------------------------------------------------------------
# Field conversions by type code. Each takes the bytes the field's guard
# located (the fixed-width bytes, a length-prefixed body, or the whole field
# of a time and a word), the field and the plan, and gives the value or None;
# one that raises an ordinary exception makes the field None.

type _Conversion = _Callable[[bytes, _Field, "_RowPlan"], object]


def _date_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    return _datetime.date(*_date_of_day_count(_signed_le(raw)))  # rejects years outside 1..9999


def _time_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    time_us = _signed_le(raw)
    if not 0 <= time_us < _USECS_PER_DAY:
        return None
    return _datetime.time(*_split_time(time_us))


def _timestamp_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    jd, time_us = _split_timestamp(_int64(raw))
    if jd < 0:
        return None
    return _datetime.datetime(*_j2date(jd), *_split_time(time_us))


def _numeric_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    return _scaled(_coefficient(raw), field.fldsize & 0xFF)


def _interval_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    interval_time, interval_month = _time_and_word(raw)
    return _INTERVAL(interval_time, 0, interval_month)


def _timetz_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    timetz_time, timetz_zone = _time_and_word(raw)
    return _TIMETZ_OUT(timetz_time, timetz_zone)


def _codec_name(field: _Field, plan: "_RowPlan") -> str:
    code = _type_code(field.fldtype)
    return plan.client_enc if code is not None and code.codec == _CLIENT else plan.char_enc


def _text_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    return raw.decode(_codec_name(field, plan))


def _padded_text_value(raw: bytes, field: _Field, plan: "_RowPlan") -> object:
    return _stripped_and_padded(raw.decode(_codec_name(field, plan)), _i32(field.fldsize))


def _scalar(box: _Callable[[bytes], object]) -> _Conversion:
    return lambda raw, field, plan: box(raw)


# ---------------------------------------------------------------------------
# The type code table, the same shape as the native module's: how a field's
# bytes are found from its start (the guard), how many a fixed guard takes,
# which codec decodes text, and what they become. Adding a type code is one
# row here (and one in the native table).

_FIXED, _PREFIXED, _TIME_AND_WORD = "fixed", "prefixed", "time and word"
_CHAR, _CLIENT = "char", "client"

# Where a fixed guard's width comes from, when it is not a constant: a rule
# of the field; a width below 1 means the field holds no value.
type _WidthRule = _Callable[[_Field], int]


def _calendar_rule(field: _Field) -> int:
    return _calendar_width(field.fldsize)


def _timestamp_rule(field: _Field) -> int:
    # A declared size above 8 is accepted; only 8 bytes are read.
    return 8 if field.fldsize >= 8 else 0


def _coefficient_rule(field: _Field) -> int:
    return _coefficient_width(_i32(field.fldtrueSz))


def _declared_rule(field: _Field) -> int:
    return _i32(field.fldsize)  # text widths are 32-bit ints


class _TypeCode(_typing.NamedTuple):
    conversion: _Conversion
    guard: str
    width: "int | _WidthRule"  # bytes a fixed guard takes
    codec: str | None


_TEXT = _TypeCode(_text_value, _PREFIXED, 0, _CHAR)

# Type codes without an entry (0, 1, 5, 14, 17, 24, 27-29, negative, above 33)
# are always None.
_TYPE_CODES: dict[int, _TypeCode] = {
    2: _TypeCode(_scalar(_float64), _FIXED, 8, None),
    3: _TypeCode(_scalar(_int32), _FIXED, 4, None),
    4: _TypeCode(_scalar(_float32), _FIXED, 4, None),
    6: _TypeCode(_date_value, _FIXED, _calendar_rule, None),
    7: _TypeCode(_numeric_value, _FIXED, _coefficient_rule, None),
    8: _TypeCode(_time_value, _FIXED, _calendar_rule, None),
    9: _TypeCode(_timestamp_value, _FIXED, _timestamp_rule, None),
    10: _TypeCode(_interval_value, _TIME_AND_WORD, 0, None),
    11: _TypeCode(_timetz_value, _TIME_AND_WORD, 0, None),
    12: _TypeCode(_scalar(_bool), _FIXED, 1, None),  # a missing byte is False
    13: _TypeCode(_scalar(_int8), _FIXED, 1, None),
    15: _TypeCode(_padded_text_value, _FIXED, _declared_rule, _CHAR),
    16: _TEXT,
    18: _TEXT,
    19: _TypeCode(_scalar(_int16), _FIXED, 2, None),
    20: _TypeCode(_scalar(_int64), _FIXED, 8, None),
    21: _TEXT,
    22: _TEXT,
    23: _TEXT,
    25: _TypeCode(_padded_text_value, _PREFIXED, 0, _CLIENT),
    26: _TypeCode(_text_value, _PREFIXED, 0, _CLIENT),
    30: _TEXT,
    31: _TEXT,
    32: _TEXT,
    33: _TEXT,
}
_BOOL_CODE = _TYPE_CODES[12]


def _type_code(fldtype: int) -> _TypeCode | None:
    return _TYPE_CODES.get(fldtype)


# ---------------------------------------------------------------------------
# Planning: the metadata read once per plan, field by field.


def _codec_usable(name: str) -> bool:
    """False when `name` names no text codec, as ``bytes.decode`` would find.

    The registry's search functions run here, once per plan: an ordinary
    exception means no codec; MemoryError and interruptions end the call.
    """
    try:
        info = _codecs.lookup(name)
    except MemoryError:
        raise
    except Exception:
        return False
    return bool(getattr(info, "_is_text_encoding", True))


def _plan_field(
    field: _Field, call: _RowArguments, usable: dict[str, bool]
) -> _FieldPlan:
    """What the field's type code makes of it. A field that can hold no value
    whatever the row (a width that leaves nothing to read, a varying index
    outside the table, a codec that does not exist) gets no code. Codecs are
    looked up at the first field that needs each (`usable` remembers them)."""
    code = _type_code(field.fldtype)
    if code is None:
        return _FieldPlan(field, None, 0)
    if _is_varying(field, call.numVaryingFields) and not 0 <= field.fldoffset < call.numVaryingFields:
        return _FieldPlan(field, None, 0)
    width = 0
    if code.guard == _FIXED:
        width = code.width if isinstance(code.width, int) else code.width(field)
        if width < 1:
            return _FieldPlan(field, None, 0)
    elif code.guard == _TIME_AND_WORD and field.fldsize < 5:
        return _FieldPlan(field, None, 0)  # no room for a time part and the 4-byte word
    if code.codec is not None:
        role = code.codec
        if role not in usable:
            usable[role] = _codec_usable(call.client_enc if role == _CLIENT else call.char_enc)
        if not usable[role]:
            return _FieldPlan(field, None, 0)
    return _FieldPlan(field, code, width)


def _make_plan(call: _RowArguments) -> _RowPlan:
    """Reads the metadata, once for all the rows of a plan, field by field
    and each field's items in `_Field` order.

    Reading stops early once every list is shorter than the field index:
    nothing more can be read, and no Python code runs that could make a list
    longer.
    """
    plans: list[_FieldPlan] = []
    usable: dict[str, bool] = {}
    for index in range(call.numFields):
        if all(index >= list.__len__(items) for items in call.metadata):
            break
        field = _Field(*(_metadata_item(items, index) for items in call.metadata))
        plans.append(_plan_field(field, call, usable))
    varying_used = max(
        (fp.field.fldoffset + 1 for fp in plans if fp.code is not None and _is_varying(fp.field, call.numVaryingFields)),
        default=0,
    )
    return _RowPlan(
        tuple(plans),
        call.numFields,
        call.nullsAllowed,
        _bitmap_length(call.numFields),
        call.fixedFieldsSize,
        call.numVaryingFields,
        varying_used,
        call.char_enc,
        call.client_enc,
    )


# ---------------------------------------------------------------------------
# Row location: where a field's bytes are in one row.


def _varying_offsets(row: bytes, fixedFieldsSize: int, count: int) -> list[int]:
    """Start offsets of the varying fields 0 .. count-1 of one row.

    Each varying field starts with a 16-bit length that counts itself; the
    next one starts that many bytes later, plus one when the length is odd.
    From the first length word that does not lie inside the row, every later
    field starts at that same offset. The same holds after a length of 0, so
    the walk stops there too: entry j is offsets[min(j, len(offsets) - 1)].
    """
    offsets: list[int] = []
    current_voff = fixedFieldsSize
    while len(offsets) < count:
        offsets.append(current_voff)
        length_word = _read(row, current_voff, 2)
        if length_word is None:
            break
        vlen = _u16_le(length_word)
        if vlen == 0:
            break
        current_voff += vlen + (vlen & 1)
    return offsets


def _null_by_bitmap(field: _Field, plan: _RowPlan, row: bytes) -> bool:
    """True when the null bitmap makes the field None.

    A field has a bit only while nulls are allowed and its byte lies within
    the bitmap's length (a negative position has none). A bitmap byte past
    the end of a short row is not read, and its fields are None.
    """
    byte_idx = field.physField >> 3
    if plan.nullsAllowed == 0 or not 0 <= byte_idx < plan.bitmaplen:
        return False
    null_byte = 2 + byte_idx
    if null_byte >= len(row):
        return True
    return bool(row[null_byte] >> (field.physField & 7) & 1)


def _data_offset(field: _Field, plan: _RowPlan, varying: list[int]) -> int:
    """Where the field's bytes start (the plan has ruled out varying indexes
    outside the table)."""
    if _is_varying(field, plan.numVaryingFields):
        return varying[min(field.fldoffset, len(varying) - 1)]
    return _i32(field.fldoffset)


def _located_bytes(fp: _FieldPlan, code: _TypeCode, row: bytes, data_off: int) -> bytes | None:
    """The bytes the field's guard takes from `data_off`, or None when they do
    not lie inside the row (for a length-prefixed value, also when it is empty)."""
    if code.guard == _FIXED:
        return _read(row, data_off, fp.width)
    if code.guard == _PREFIXED:
        return _prefixed_body(row, data_off) or None
    return _read(row, data_off, fp.field.fldsize)


def _field_value(fp: _FieldPlan, plan: _RowPlan, row: bytes, varying: list[int]) -> object:
    code = fp.code
    if code is None or _null_by_bitmap(fp.field, plan, row):
        return None
    data_off = _data_offset(fp.field, plan, varying)
    if not 0 <= data_off <= len(row):
        return None
    raw = _located_bytes(fp, code, row, data_off)
    if raw is None:
        return False if code is _BOOL_CODE else None  # a missing boolean byte is False
    try:
        return code.conversion(raw, fp.field, plan)
    except MemoryError:
        raise  # memory running out ends the call; interruptions are not Exceptions
    except Exception:
        # Data that cannot be represented: the field is None; it never fails the row.
        return None


def _decode_row(plan: _RowPlan, row: bytes) -> list[object]:
    varying = _varying_offsets(row, plan.fixedFieldsSize, plan.varying_used)
    values = [_field_value(fp, plan, row, varying) for fp in plan.fields]
    values.extend([None] * (plan.numFields - len(plan.fields)))
    return values


# A row message: the type byte b"Y", eight bytes not interpreted here, the row
# data length (unsigned 32-bit, big-endian), then the row data.
_ROW_MESSAGE_TYPE = ord("Y")
_ROW_LENGTH_OFFSET = 9
_MESSAGE_HEADER_SIZE = 13

# Why a batch stopped where it did.
_END, _INCOMPLETE, _NOT_ROW, _SHORT_ROW = "end", "incomplete", "not_row", "short_row"


def _frame_messages(stream: bytes, bitmaplen: int) -> tuple[list[tuple[int, int]], int, str]:
    """The framing of the whole row messages at the front of `stream`, found
    before any row is decoded: (start, length) of each one's row data, the
    bytes they take, and why the scan stopped there: every byte consumed, a
    row message that has not fully arrived, a message of another type, or a
    whole row message too short for the null bitmap (left unconsumed)."""
    messages: list[tuple[int, int]] = []
    start = 0
    while True:
        if not _fits(stream, start, _MESSAGE_HEADER_SIZE):
            if start == len(stream):
                return messages, start, _END
            # Even one byte says whether a row message starts here.
            return messages, start, _INCOMPLETE if stream[start] == _ROW_MESSAGE_TYPE else _NOT_ROW
        if stream[start] != _ROW_MESSAGE_TYPE:
            return messages, start, _NOT_ROW
        length_at = start + _ROW_LENGTH_OFFSET
        tup_len = int.from_bytes(stream[length_at : length_at + 4], "big")
        row_start = start + _MESSAGE_HEADER_SIZE
        if not _fits(stream, row_start, tup_len):
            return messages, start, _INCOMPLETE
        if tup_len < bitmaplen:
            return messages, start, _SHORT_ROW
        messages.append((row_start, tup_len))
        start = row_start + tup_len


def _decode_messages(plan: _RowPlan, stream: bytes) -> tuple[list[list[object]], int, str]:
    """The rows of the whole row messages at the front of `stream`, the bytes
    they take, and why decoding stopped there (see `_frame_messages`)."""
    messages, end, stop = _frame_messages(stream, plan.bitmaplen)
    return [_decode_row(plan, stream[start : start + length]) for start, length in messages], end, stop


# ---------------------------------------------------------------------------
# The module's functions


def hello(*args: object) -> str:
    """A greeting; positional arguments are ignored."""
    return "Hello from C extension!"


def parse_int8(data: bytes, offset: int, /) -> int:
    raw = _scalar_argument("parse_int8", data, offset, 1)
    return 0 if raw is None else _int8(raw)


def parse_int16(data: bytes, offset: int, /) -> int:
    raw = _scalar_argument("parse_int16", data, offset, 2)
    return 0 if raw is None else _int16(raw)


def parse_int32(data: bytes, offset: int, /) -> int:
    raw = _scalar_argument("parse_int32", data, offset, 4)
    return 0 if raw is None else _int32(raw)


def parse_int64(data: bytes, offset: int, /) -> int:
    raw = _scalar_argument("parse_int64", data, offset, 8)
    return 0 if raw is None else _int64(raw)


def parse_float32(data: bytes, offset: int, /) -> float:
    raw = _scalar_argument("parse_float32", data, offset, 4)
    return 0.0 if raw is None else _float32(raw)


def parse_float64(data: bytes, offset: int, /) -> float:
    raw = _scalar_argument("parse_float64", data, offset, 8)
    return 0.0 if raw is None else _float64(raw)


def parse_bool(data: bytes, offset: int, /) -> bool:
    raw = _scalar_argument("parse_bool", data, offset, 1)
    return False if raw is None else _bool(raw)


def decode_str(data: bytes, offset: int, length: int, encoding: str, /) -> str:
    """The `length` bytes at `offset`, decoded strictly with `encoding`."""
    raw = _read_only_bytes(data, "decode_str", 1)
    start, size = _c_int(offset), _c_int(length)
    encoding = _c_str(encoding, "decode_str", 4)
    text = _read(raw, start, size)
    if text is None:
        raise ValueError("offset + length exceeds data")
    return text.decode(encoding)


def decode_var_str(data: bytes, offset: int, encoding: str, /) -> str:
    """The body of the length-prefixed text at `offset`, decoded strictly;
    "" when there is no body."""
    raw = _read_only_bytes(data, "decode_var_str", 1)
    start = _c_int(offset)
    encoding = _c_str(encoding, "decode_var_str", 3)
    body = _prefixed_body(raw, start) if start >= 0 else None
    if body is None:
        raise ValueError("var str length exceeds data")
    return body.decode(encoding) if body else ""


def _calendar_arguments(function: str, data: object, offset: object, fldlen: object) -> tuple[bytes, int, int]:
    """The ("y#ii") arguments of a calendar function."""
    return _read_only_bytes(data, function, 1), _c_int(offset), _c_int(fldlen)


def parse_date(data: bytes, offset: int, fldlen: int, /) -> str:
    """The date stored at `offset` as "YYYY-MM-DD"; "0001-01-01" when it
    cannot be read. Every day count is rendered, date or not."""
    raw, start, width = _calendar_arguments("parse_date", data, offset, fldlen)
    days = _day_or_time_count(raw, start, width)
    if days is None:
        return _DATE_FALLBACK
    return "%04d-%02d-%02d" % _date_of_day_count(days)


def parse_time(data: bytes, offset: int, fldlen: int, /) -> str:
    """The time of day stored at `offset` as "HH:MM:SS[.ffffff]";
    "00:00:00" when it cannot be read. Hours of 24 or more and negative
    components are printed as they come."""
    raw, start, width = _calendar_arguments("parse_time", data, offset, fldlen)
    time_us = _day_or_time_count(raw, start, width)
    return _TIME_FALLBACK if time_us is None else _time_text(time_us)


def parse_timestamp(data: bytes, offset: int, fldlen: int, /) -> str:
    """The timestamp stored at `offset` as "YYYY-MM-DD HH:MM:SS.ffffff".

    Only a width of exactly 8 is rendered; any other width, too few bytes
    or a day before Julian day 0 give "0001-01-01 00:00:00.000000".
    """
    raw, start, width = _calendar_arguments("parse_timestamp", data, offset, fldlen)
    stored = _read(raw, start, 8) if width == 8 else None
    if stored is None:
        return _TIMESTAMP_FALLBACK
    jd, time_us = _split_timestamp(_int64(stored))
    if jd < 0:
        return _TIMESTAMP_FALLBACK
    return "%04d-%02d-%02d %02d:%02d:%02d.%06d" % (*_j2date(jd), *_split_time(time_us))


def format_numeric(data: bytes, offset: int, chunk_len: int, scale: int, /) -> "Decimal | int":
    """The scaled numeric at `offset` with a coefficient of declared length
    `chunk_len`, as a Decimal (the plain coefficient without ``decimal``)."""
    raw = _read_only_bytes(data, "format_numeric", 1)
    start, length, exponent = _c_int(offset), _c_int(chunk_len), _c_int(scale)
    width = _coefficient_width(length)
    # The check covers both the declared length and the bytes actually read.
    stored = _read(raw, start, width) if length >= 0 and _fits(raw, start, max(length, width)) else None
    if stored is None:
        raise ValueError("offset + chunk_len exceeds data")
    return _scaled(_coefficient(stored), exponent)


def process_tavix_row(
    data: _Buffer,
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
) -> list[object]:
    """Decodes one row (all of `data`) into a list of `numFields` values."""
    with _held_buffer(data, "process_tavix_row") as row:
        call = _parse_row_arguments(
            "process_tavix_row",
            2,
            py_field_type,
            py_field_size,
            py_field_trueSize,
            py_field_offset,
            py_field_fixedSize,
            py_field_physField,
            numFields,
            nullsAllowed,
            fixedFieldsSize,
            numVaryingFields,
            char_enc,
            client_enc,
        )
        # Checked before the metadata is read.
        if len(row) < _bitmap_length(call.numFields):
            raise ValueError("data too short for bitmap")
        return _decode_row(_make_plan(call), row)


def process_tavix_batch(
    data: _Buffer,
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
) -> tuple[list[list[object]], int]:
    """Decodes the complete row messages at the front of `data`.

    Returns the rows and the number of bytes their messages occupy; the bytes
    after them are left to the caller.
    """
    with _held_buffer(data, "process_tavix_batch") as stream:
        call = _parse_row_arguments(
            "process_tavix_batch",
            2,
            py_field_type,
            py_field_size,
            py_field_trueSize,
            py_field_offset,
            py_field_fixedSize,
            py_field_physField,
            numFields,
            nullsAllowed,
            fixedFieldsSize,
            numVaryingFields,
            char_enc,
            client_enc,
        )
        plan = _make_plan(call)
        messages, bytes_consumed, stop = _frame_messages(stream, plan.bitmaplen)
        # A whole row message too short for its bitmap fails the call before
        # any row is decoded.
        if stop == _SHORT_ROW:
            raise ValueError("data too short for bitmap")
        return [_decode_row(plan, stream[start : start + length]) for start, length in messages], bytes_consumed
