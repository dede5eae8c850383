"""Building rows of the server's row format from Python values.

This is the inverse of the row decoders: given a :class:`~halvo_raderare.layout.RowLayout`
and one Python value per field, it produces the bytes of the row data, and it
frames rows as the row messages of a result stream. Tests, benchmarks and
samples build their data with it, and so can anyone who needs to play the
server's part.

Row data, as written here:

* bytes 0-1: a prefix the decoders do not interpret, written as zero;
* from byte 2: the null bitmap, one bit per field position (``phys_field``),
  bit ``k`` being bit ``k & 7`` of byte ``2 + (k >> 3)``;
* the fixed fields, each at its byte ``offset``;
* from ``fixed_fields_size``: the varying area, one length-prefixed field per
  varying index in index order. Each starts with a little-endian u16 that
  counts the whole field, its own two bytes included; a field of odd length
  is followed by one padding byte, except the last one.

Values by type code, and what the decoders give back:

=====================  ====================================================
FLOAT8                 ``float`` (an ``int`` only if it converts exactly);
                       the bit pattern is kept, NaN payloads included.
FLOAT4                 ``float`` exactly representable as a 32-bit float
                       (infinities and NaN included; a NaN comes back as
                       some NaN).
INT1, INT2, INT4,      ``int`` (not ``bool``) within the signed range of
INT8                   1, 2, 4 or 8 bytes.
BOOL                   ``bool``.
DATE                   ``datetime.date`` (not ``datetime.datetime``): the
                       day count from 2000-01-01 in ``min(size, 8)`` bytes.
TIME                   naive ``datetime.time``: microseconds from midnight
                       in ``min(size, 8)`` bytes.
TIMESTAMP              naive ``datetime.datetime``: microseconds from
                       2000-01-01 00:00:00 in 8 bytes (``size`` >= 8).
NUMERIC                ``decimal.Decimal`` or ``int``, exact at the scale
                       ``size & 0xFF``; the coefficient takes 4, 8 or 16
                       bytes by ``true_size``. It comes back as a
                       ``Decimal`` with exponent ``-scale`` (``1.5`` at scale
                       2 is ``Decimal('1.50')``).
INTERVAL               :class:`~halvo_raderare.core.Interval` with
                       ``days == 0``: the row format has no day count, so no
                       other interval exists in it.
TIMETZ                 aware ``datetime.time`` whose tzinfo gives a fixed
                       offset of whole seconds; it comes back with a
                       ``datetime.timezone`` of that offset.
FIXED_TEXT (15)        ``str`` that encodes in ``char_enc`` to at most
                       ``size`` bytes; it is filled with encoded spaces to
                       exactly ``size`` bytes.
length-prefixed text   ``str``: codes 16, 18, 21, 22, 23 and 30-33 in
                       ``char_enc``, 25 and 26 in ``client_enc``; at most
                       65533 bytes once encoded. Code 25 is a fixed-width
                       text: it is filled with spaces to ``size`` characters.
=====================  ====================================================

``None`` is a null: the field's bitmap bit is set, a fixed field keeps zero
bytes and a varying field still takes its place in the varying area as an
empty field, so that the fields after it stay where the decoders look.

What does not come back unchanged:

* FIXED_TEXT and code 25 come back filled with spaces to ``size``
  characters (with a multi-byte codec the field has fewer characters than
  bytes), and the decoders drop the U+0000 characters that end the field, so
  trailing spaces and a final U+0000 are lost.
* An empty length-prefixed field has no value in the format: the empty string
  (for code 25, only with ``size`` 0) comes back as ``None``.
* Text comes back as the codec decodes the bytes it made; for the common
  codecs that is the text itself.

Type codes that the decoders do not know take only ``None``.
"""

from __future__ import annotations

import datetime
import decimal
import struct
from collections.abc import Callable, Iterable, Sequence
from typing import Final

from .core import Interval
from .layout import VARYING_TYPE_CODES, RowLayout, TypeCode, bitmap_length, numeric_width

__all__ = ["RowEncoder", "encode_row", "encode_stream", "frame_row", "ROW_MESSAGE_TYPE"]

#: The first byte of a row message.
ROW_MESSAGE_TYPE: Final = b"Y"

_HEADER_LENGTH: Final = 8
_MAX_ROW_LENGTH: Final = 2**31 - 1
_MAX_TEXT_BODY: Final = 0xFFFF - 2
_USECS_PER_DAY: Final = 86_400_000_000
_EPOCH_ORDINAL: Final = datetime.date(2000, 1, 1).toordinal()
_KNOWN_CODES: Final = frozenset(int(code) for code in TypeCode)

_U16 = struct.Struct("<H")
_U32_BE = struct.Struct(">I")
_I32 = struct.Struct("<i")
_F32 = struct.Struct("<f")
_F64 = struct.Struct("<d")
_I64 = struct.Struct("<q")
_WORDS2 = struct.Struct("<II")
_WORDS4 = struct.Struct("<IIII")
_EMPTY_VARYING: Final = _U16.pack(2)

# Moving a Decimal's exponent in this context never rounds.
_EXACT = decimal.Context(
    prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[]
)

#: What the framing functions take as bytes.
BytesLike = bytes | bytearray | memoryview

#: Turns one non-null value into the bytes of its field (a varying field's body).
_Converter = Callable[[object], bytes]


def _signed_range(width: int) -> tuple[int, int]:
    bound = 1 << (8 * width - 1)
    return -bound, bound - 1


def _type_name(value: object) -> str:
    return type(value).__name__


def _check_int(value: object, what: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    raise TypeError(f"{what} takes an int, not {_type_name(value)}")


def _as_float(value: object, what: str) -> float:
    if isinstance(value, float):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        try:
            result = float(value)
        except OverflowError:
            raise ValueError(f"{value} is too large for {what}") from None
        if result != value:
            raise ValueError(f"{value} has no exact {what} value")
        return result
    raise TypeError(f"{what} takes a float, not {_type_name(value)}")


def _integer_converter(code: TypeCode, width: int) -> _Converter:
    low, high = _signed_range(width)
    pack = {1: struct.Struct("<b"), 2: struct.Struct("<h"), 4: _I32, 8: _I64}[width].pack
    what = code.name

    def convert(value: object) -> bytes:
        if type(value) is not int:
            value = _check_int(value, what)
        if not low <= value <= high:
            raise ValueError(f"{value} is outside the {what} range {low}..{high}")
        return pack(value)

    return convert


def _float8(value: object) -> bytes:
    if type(value) is float:
        return _F64.pack(value)
    return _F64.pack(_as_float(value, "FLOAT8"))


def _float4(value: object) -> bytes:
    number = value if type(value) is float else _as_float(value, "FLOAT4")
    try:
        data = _F32.pack(number)
    except OverflowError:
        raise ValueError(f"{number!r} is too large for a 32-bit float") from None
    if _F32.unpack(data)[0] != number and number == number:
        raise ValueError(f"{number!r} is not exactly representable as a 32-bit float")
    return data


def _bool(value: object) -> bytes:
    if value is True:
        return b"\x01"
    if value is False:
        return b"\x00"
    raise TypeError(f"BOOL takes a bool, not {_type_name(value)}")


def _count_converter(width: int, what: str, count: Callable[[object], int]) -> _Converter:
    """A signed count in ``width`` bytes, read back by narrow sign extension."""
    low, high = _signed_range(width)

    def convert(value: object) -> bytes:
        number = count(value)
        if not low <= number <= high:
            raise ValueError(f"{value!r} needs the count {number}, outside the {width}-byte range of {what}")
        return number.to_bytes(width, "little", signed=True)

    return convert


def _day_count(value: object) -> int:
    if not isinstance(value, datetime.date) or isinstance(value, datetime.datetime):
        raise TypeError(f"DATE takes a datetime.date, not {_type_name(value)}")
    return value.toordinal() - _EPOCH_ORDINAL


def _time_of_day(value: datetime.time) -> int:
    return ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000 + value.microsecond


def _naive_time(value: object) -> int:
    if not isinstance(value, datetime.time):
        raise TypeError(f"TIME takes a datetime.time, not {_type_name(value)}")
    if value.tzinfo is not None:
        raise ValueError(f"TIME takes a naive time, not {value!r} (a time with zone is TIMETZ)")
    return _time_of_day(value)


def _timestamp(value: object) -> bytes:
    if not isinstance(value, datetime.datetime):
        raise TypeError(f"TIMESTAMP takes a datetime.datetime, not {_type_name(value)}")
    if value.tzinfo is not None:
        raise ValueError(f"TIMESTAMP takes a naive datetime, not {value!r}")
    days = value.toordinal() - _EPOCH_ORDINAL
    return _I64.pack(days * _USECS_PER_DAY + _time_of_day(value.time()))


def _numeric_converter(size: int, true_size: int) -> _Converter:
    scale = size & 0xFF
    width = numeric_width(true_size)
    low, high = _signed_range(width)
    multiplier = 10**scale
    if width == 4:
        pack = _I32.pack
    elif width == 8:

        def pack(coefficient: int) -> bytes:
            bits = coefficient & 0xFFFF_FFFF_FFFF_FFFF
            return _WORDS2.pack(bits >> 32, bits & 0xFFFF_FFFF)

    else:

        def pack(coefficient: int) -> bytes:
            bits = coefficient & (2**128 - 1)
            return _WORDS4.pack(
                bits >> 96, (bits >> 64) & 0xFFFF_FFFF, (bits >> 32) & 0xFFFF_FFFF, bits & 0xFFFF_FFFF
            )

    def convert(value: object) -> bytes:
        if isinstance(value, decimal.Decimal):
            if not value.is_finite():
                raise ValueError(f"{value} is not a finite number")
            # Checked on the value itself: scaling a huge exponent would overflow.
            if value and value.adjusted() + scale > 40:
                raise ValueError(f"{value} is too large for a {width}-byte coefficient")
            shifted = value.scaleb(scale, _EXACT)
            whole = shifted.to_integral_value(context=_EXACT)
            if whole != shifted:
                raise ValueError(f"{value} has more than {scale} decimal places")
            coefficient = int(whole)
        elif isinstance(value, int) and not isinstance(value, bool):
            coefficient = value * multiplier
        else:
            raise TypeError(f"NUMERIC takes a decimal.Decimal or an int, not {_type_name(value)}")
        if not low <= coefficient <= high:
            raise ValueError(
                f"{value} at scale {scale} needs the coefficient {coefficient}, "
                f"outside the range of a {width}-byte coefficient"
            )
        return pack(coefficient)

    return convert


def _time_part_width(size: int) -> int:
    """Bytes of the time part of an interval or time with zone of ``size`` bytes."""
    return 8 if size >= 12 else size - 4


def _interval_converter(size: int) -> _Converter:
    width = _time_part_width(size)
    low, high = _signed_range(width)
    gap = bytes(size - 4 - width)

    def convert(value: object) -> bytes:
        if not isinstance(value, Interval):
            raise TypeError(f"INTERVAL takes an Interval, not {_type_name(value)}")
        if value.days:
            raise ValueError(f"{value!r} has days, which the row format cannot hold")
        if not low <= value.microseconds <= high:
            raise ValueError(f"{value!r}: the microseconds do not fit in {width} bytes")
        if not -(2**31) <= value.months < 2**31:
            raise ValueError(f"{value!r}: the months do not fit in 32 bits")
        return value.microseconds.to_bytes(width, "little", signed=True) + gap + _I32.pack(value.months)

    return convert


def _timetz_converter(size: int) -> _Converter:
    width = _time_part_width(size)
    low, high = _signed_range(width)
    gap = bytes(size - 4 - width)

    def convert(value: object) -> bytes:
        if not isinstance(value, datetime.time):
            raise TypeError(f"TIMETZ takes a datetime.time, not {_type_name(value)}")
        offset = value.utcoffset()
        if offset is None:
            raise ValueError(f"TIMETZ takes a time with a fixed UTC offset, not {value!r}")
        if offset.microseconds:
            raise ValueError(f"{value!r}: the UTC offset {offset} is not a whole number of seconds")
        time_us = _time_of_day(value)
        if not low <= time_us <= high:
            raise ValueError(f"{value!r}: the time of day does not fit in {width} bytes")
        # The zone counts seconds west of UTC: the opposite of the UTC offset.
        zone = -(offset.days * 86_400 + offset.seconds)
        return time_us.to_bytes(width, "little", signed=True) + gap + _I32.pack(zone)

    return convert


def _text(value: object, what: str) -> str:
    if isinstance(value, str):
        return value
    raise TypeError(f"{what} takes a str, not {_type_name(value)}")


def _fixed_text_converter(size: int, codec: str) -> _Converter:
    space = " ".encode(codec)
    # For codecs without a byte order mark or shift state, text and spaces
    # simply concatenate; others are encoded again with the spaces in place.
    plain = len(space) == 1 and "x ".encode(codec) == "x".encode(codec) + space

    def convert(value: object) -> bytes:
        text = _text(value, "FIXED_TEXT")
        data = text.encode(codec)
        missing = size - len(data)
        if missing < 0:
            raise ValueError(f"{text!r} takes {len(data)} bytes in {codec}, more than the {size} of the field")
        if missing == 0:
            return data
        if plain:
            return data + space * missing
        one, two = (len((text + pad).encode(codec)) for pad in (" ", "  "))
        step = two - one
        if step > 0 and size >= one and (size - one) % step == 0:
            data = (text + " " * (1 + (size - one) // step)).encode(codec)
            if len(data) == size:
                return data
        raise ValueError(f"{text!r} cannot be filled with spaces to exactly {size} bytes in {codec}")

    return convert


def _prefixed_text_converter(codec: str, what: str, fill_to: int | None) -> _Converter:
    def convert(value: object) -> bytes:
        text = value if type(value) is str else _text(value, what)
        if fill_to is not None and len(text) < fill_to:
            text = text + " " * (fill_to - len(text))
        data = text.encode(codec)
        if len(data) > _MAX_TEXT_BODY:
            raise ValueError(f"the text takes {len(data)} bytes in {codec}, more than {_MAX_TEXT_BODY}")
        return data

    return convert


def _check_codec(name: str) -> str:
    """``name`` if it is a text codec; the decoders need one to decode text."""
    "".encode(name)  # raises LookupError for unknown and non-text codecs
    return name


def _fixed_converter(code: TypeCode, size: int, true_size: int, char_enc: str) -> tuple[_Converter, int]:
    """The converter of a fixed field and the number of bytes it writes."""
    if code == TypeCode.FLOAT8:
        return _float8, 8
    if code == TypeCode.FLOAT4:
        return _float4, 4
    if code in (TypeCode.INT1, TypeCode.INT2, TypeCode.INT4, TypeCode.INT8):
        width = {TypeCode.INT1: 1, TypeCode.INT2: 2, TypeCode.INT4: 4, TypeCode.INT8: 8}[code]
        return _integer_converter(code, width), width
    if code == TypeCode.BOOL:
        return _bool, 1
    if code in (TypeCode.DATE, TypeCode.TIME):
        if size < 1:
            raise ValueError(f"a {code.name} field needs a size of 1 or more, not {size}")
        width = min(size, 8)
        count = _day_count if code == TypeCode.DATE else _naive_time
        return _count_converter(width, code.name, count), width
    if code == TypeCode.TIMESTAMP:
        if size < 8:
            raise ValueError(f"a TIMESTAMP field needs a size of 8 or more, not {size}")
        return _timestamp, 8
    if code == TypeCode.NUMERIC:
        return _numeric_converter(size, true_size), numeric_width(true_size)
    if code in (TypeCode.INTERVAL, TypeCode.TIMETZ):
        if size < 5:
            raise ValueError(f"an {code.name} field needs a size of 5 or more, not {size}")
        if size > _MAX_ROW_LENGTH:
            raise ValueError(f"a field of {size} bytes does not fit in a row of at most {_MAX_ROW_LENGTH} bytes")
        make = _interval_converter if code == TypeCode.INTERVAL else _timetz_converter
        return make(size), size
    if code == TypeCode.FIXED_TEXT:
        if size < 1:
            raise ValueError(f"a FIXED_TEXT field needs a size of 1 or more, not {size}")
        return _fixed_text_converter(size, _check_codec(char_enc)), size
    raise AssertionError(f"no fixed converter for {code!r}")  # pragma: no cover


def _refuse(reason: str) -> _Converter:
    def convert(value: object) -> bytes:
        raise ValueError(reason)

    return convert


class RowEncoder:
    """Encodes rows of one layout; the per-field work is planned once.

    Build one to encode many rows (the module functions build one per call).
    Layouts the decoders could not read back raise ``ValueError`` here: a size
    too small for the type code, a length-prefixed code outside the varying
    area or a fixed-width code inside it, a varying area that starts before
    the end of the null bitmap. A codec that Python does not know as a text
    codec raises ``LookupError``, when a field needs it.
    """

    __slots__ = (
        "_layout",
        "_names",
        "_null_refusals",
        "_fixed_area",
        "_fixed",
        "_varying",
        "_valueless",
        "_overlaps",
        "_shared_bits",
    )

    def __init__(self, layout: RowLayout, *, char_enc: str = "utf-8", client_enc: str = "utf-8") -> None:
        if not isinstance(layout, RowLayout):
            raise TypeError(f"layout must be a RowLayout, not {_type_name(layout)}")
        self._layout = layout
        fields = layout.fields
        bitmap_len = bitmap_length(len(fields))
        header = 2 + bitmap_len
        num_varying = layout.num_varying_fields

        if num_varying > 0:
            if layout.fixed_fields_size < header:
                raise ValueError(
                    f"the varying area starts at byte {layout.fixed_fields_size}, inside the prefix "
                    f"and null bitmap, which end at byte {header}"
                )
            fixed_area = layout.fixed_fields_size
        else:
            fixed_area = max(header, layout.fixed_fields_size)

        names: list[str] = []
        null_refusals: list[str | None] = []
        fixed: list[tuple[int, int, int, _Converter, int, int]] = []
        varying: list[tuple[int, _Converter | None, int, int]] = [(-1, None, 0, 0)] * num_varying
        valueless: list[tuple[int, int, int]] = []
        bits: dict[int, list[int]] = {}
        for index, field in enumerate(fields):
            code = field.type_code
            known = code in _KNOWN_CODES
            names.append(f"field {index} ({TypeCode(code).name if known else f'type code {code}'})")
            byte, mask = 2 + (field.phys_field >> 3), 1 << (field.phys_field & 7)
            if not layout.nulls_allowed:
                byte = mask = 0
                null_refusals.append("None, but the layout allows no nulls")
            elif field.phys_field >> 3 >= bitmap_len:
                byte = mask = 0
                null_refusals.append(
                    f"None, but its null bit {field.phys_field} lies outside the {bitmap_len}-byte bitmap"
                )
            else:
                null_refusals.append(None)
                bits.setdefault(field.phys_field, []).append(index)
            in_varying_area = field.fixed_size == 0 and num_varying > 0

            if not known:
                # The decoders give None for it whatever its bytes; a varying
                # one still takes its place in the varying area.
                valueless.append((index, byte, mask))
                continue
            type_code = TypeCode(code)
            if type_code in VARYING_TYPE_CODES:
                if not in_varying_area:
                    raise ValueError(
                        f"{names[index]}: a length-prefixed field must be a varying field "
                        "(fixed_size 0, in a layout with varying fields)"
                    )
                if type_code in (TypeCode.CLIENT_FIXED_TEXT, TypeCode.CLIENT_TEXT):
                    codec = _check_codec(client_enc)
                else:
                    codec = _check_codec(char_enc)
                fill_to = None
                if type_code == TypeCode.CLIENT_FIXED_TEXT:
                    # Every value is filled to ``size`` characters, each at least a byte.
                    if field.size > _MAX_TEXT_BODY:
                        raise ValueError(
                            f"{names[index]}: a width of {field.size} characters does not fit "
                            f"a length-prefixed field of at most {_MAX_TEXT_BODY} bytes"
                        )
                    fill_to = field.size
                convert_text = _prefixed_text_converter(codec, type_code.name, fill_to)
                varying[field.offset] = (index, convert_text, byte, mask)
                continue
            if in_varying_area:
                raise ValueError(f"{names[index]}: a fixed-width field cannot be a varying field")
            try:
                convert, width = _fixed_converter(type_code, field.size, field.true_size, char_enc)
            except ValueError as error:
                raise ValueError(f"{names[index]}: {error}") from None
            start, end = field.offset, field.offset + width
            if start < header:
                convert = _refuse(f"its bytes {start}..{end - 1} overlap the prefix and null bitmap")
            elif num_varying > 0 and end > fixed_area:
                convert = _refuse(
                    f"its bytes {start}..{end - 1} run into the varying area, which starts at byte {fixed_area}"
                )
            elif num_varying == 0:
                fixed_area = max(fixed_area, end)
            fixed.append((index, start, end, convert, byte, mask))

        if fixed_area + 2 * num_varying > _MAX_ROW_LENGTH:
            raise ValueError(f"rows of this layout take {fixed_area + 2 * num_varying} bytes or more")

        # Fields that share bytes cannot both hold values, and fields that share
        # a null bit are null together; such layouts are checked on every row.
        overlaps: list[tuple[int, int]] = []
        placed = sorted((start, end, index) for index, start, end, *_ in fixed if start >= header)
        for position, (start, end, index) in enumerate(placed):
            for other_start, _, other in placed[position + 1 :]:
                if other_start >= end:
                    break
                overlaps.append((index, other))
        shared_bits = [(group[0], other) for group in bits.values() for other in group[1:]]

        self._names = tuple(names)
        self._null_refusals = tuple(null_refusals)
        self._fixed_area = fixed_area
        self._fixed = tuple(fixed)
        self._varying = tuple(varying)
        self._valueless = tuple(valueless)
        self._overlaps = tuple(overlaps)
        self._shared_bits = tuple(shared_bits)

    @property
    def layout(self) -> RowLayout:
        return self._layout

    def encode_row(self, values: Sequence[object]) -> bytes:
        """The row data holding ``values``, one per field, ``None`` for a null."""
        return bytes(self._row(values))

    def encode_stream(
        self, rows: Iterable[Sequence[object]], *, header: BytesLike = bytes(_HEADER_LENGTH)
    ) -> bytes:
        """Row messages of ``rows``, one after the other, as a result stream holds them."""
        start = ROW_MESSAGE_TYPE + _check_header(header)
        pack_length = _U32_BE.pack
        out = bytearray()
        for number, values in enumerate(rows):
            try:
                data = self._row(values)
            except (TypeError, ValueError) as error:
                kind = ValueError if isinstance(error, ValueError) else TypeError
                raise kind(f"row {number}: {error}") from error
            out += start
            out += pack_length(len(data))
            out += data
        return bytes(out)

    def _row(self, values: Sequence[object]) -> bytearray:
        if len(values) != len(self._names):
            raise ValueError(f"the layout has {len(self._names)} fields, but {len(values)} values were given")
        buf = bytearray(self._fixed_area)
        index = -1
        try:
            for index, start, end, convert, byte, mask in self._fixed:
                value = values[index]
                if value is None:
                    if not mask:
                        raise ValueError(self._null_refusals[index])
                    buf[byte] |= mask
                else:
                    buf[start:end] = convert(value)
            for index, byte, mask in self._valueless:
                value = values[index]
                if value is not None:
                    raise TypeError(
                        f"the decoders know no values of this type code; it takes only None, not {value!r}"
                    )
                if mask:
                    buf[byte] |= mask
            index = -1
            last = len(self._varying) - 1
            for slot, (index, text, byte, mask) in enumerate(self._varying):
                value = None if text is None else values[index]
                if value is None:
                    if text is not None:
                        if not mask:
                            raise ValueError(self._null_refusals[index])
                        buf[byte] |= mask
                    buf += _EMPTY_VARYING
                    continue
                assert text is not None
                body = text(value)
                length = len(body) + 2
                buf += _U16.pack(length)
                buf += body
                if length & 1 and slot != last:
                    buf.append(0)
            index = -1
            if self._overlaps or self._shared_bits:
                self._check_shared(values)
        except (TypeError, ValueError) as error:
            if index < 0:
                raise
            kind = ValueError if isinstance(error, ValueError) else TypeError
            raise kind(f"{self._names[index]}: {error}") from error
        if len(buf) > _MAX_ROW_LENGTH:
            raise ValueError(f"the row takes {len(buf)} bytes, more than {_MAX_ROW_LENGTH}")
        return buf

    def _check_shared(self, values: Sequence[object]) -> None:
        for first, second in self._overlaps:
            if values[first] is not None and values[second] is not None:
                raise ValueError(
                    f"{self._names[first]} and {self._names[second]} share bytes of the row "
                    "and cannot both hold a value"
                )
        for first, second in self._shared_bits:
            if (values[first] is None) != (values[second] is None):
                raise ValueError(
                    f"{self._names[first]} and {self._names[second]} share a null bit: "
                    "both must be None or neither"
                )


def _check_header(header: BytesLike) -> bytes:
    data = bytes(header)
    if len(data) != _HEADER_LENGTH:
        raise ValueError(f"a row message header has {_HEADER_LENGTH} bytes, not {len(data)}")
    return data


def encode_row(
    layout: RowLayout,
    values: Sequence[object],
    *,
    char_enc: str = "utf-8",
    client_enc: str = "utf-8",
) -> bytes:
    """The row data of one row: ``values`` holds one value per field of ``layout``.

    ``char_enc`` and ``client_enc`` name the codecs that the row will be
    decoded with. A value of the wrong type raises ``TypeError``; a value that
    does not fit its field, or ``None`` for a field that cannot be null,
    ``ValueError``. Both name the field.
    """
    return RowEncoder(layout, char_enc=char_enc, client_enc=client_enc).encode_row(values)


def frame_row(row_data: BytesLike, header: BytesLike = bytes(_HEADER_LENGTH)) -> bytes:
    """A row message: ``b"Y"``, the eight ``header`` bytes, the length of
    ``row_data`` as a big-endian u32, then ``row_data``.

    The decoders do not interpret ``header``.
    """
    header = _check_header(header)
    data = bytes(row_data)
    if len(data) > 0xFFFF_FFFF:
        raise ValueError(f"row data of {len(data)} bytes is too long for a row message")
    return ROW_MESSAGE_TYPE + header + _U32_BE.pack(len(data)) + data


def encode_stream(
    layout: RowLayout,
    rows: Iterable[Sequence[object]],
    *,
    char_enc: str = "utf-8",
    client_enc: str = "utf-8",
    header: BytesLike = bytes(_HEADER_LENGTH),
) -> bytes:
    """The row messages of ``rows`` one after the other, each framed as by
    :func:`frame_row`. Errors name the row and the field.
    """
    return RowEncoder(layout, char_enc=char_enc, client_enc=client_enc).encode_stream(rows, header=header)
