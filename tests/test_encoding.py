"""Row encoding: values come back through both decoders; exact bytes; errors."""

from __future__ import annotations

import datetime
import math
import struct
from dataclasses import dataclass
from decimal import Decimal
from types import ModuleType
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from halvo_raderare.core import Interval
from halvo_raderare.encoding import RowEncoder, encode_row, encode_stream, frame_row
from halvo_raderare.layout import VARYING_TYPE_CODES, Field, RowLayout, TypeCode, bitmap_length

# The impl fixture is a module, the same for every example.
PROPERTY = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

CODECS = ["utf-8", "latin-1", "cp1252"]
EPOCH = datetime.date(2000, 1, 1).toordinal()
FIRST_DAY, LAST_DAY = datetime.date.min.toordinal() - EPOCH, datetime.date.max.toordinal() - EPOCH
USECS_PER_DAY = 86_400_000_000


def decode_row(impl: ModuleType, layout: RowLayout, data: bytes, char_enc: str, client_enc: str) -> list[Any]:
    # Under the default context: numerics must come back exact at any width.
    row = impl.process_tavix_row(data, *layout.decoder_args(), char_enc, client_enc)
    assert isinstance(row, list)
    return row


def same(decoded: object, expected: object) -> bool:
    """Equal, of the same type; floats by value and sign (any NaN for a NaN),
    decimals with the same exponent, times with the same UTC offset."""
    if type(decoded) is not type(expected):
        return False
    if isinstance(expected, float):
        assert isinstance(decoded, float)
        if math.isnan(expected):
            return math.isnan(decoded)
        return decoded == expected and math.copysign(1, decoded) == math.copysign(1, expected)
    if isinstance(expected, Decimal):
        assert isinstance(decoded, Decimal)
        return decoded.as_tuple() == expected.as_tuple()
    if isinstance(expected, datetime.time):
        assert isinstance(decoded, datetime.time)
        return decoded == expected and decoded.utcoffset() == expected.utcoffset()
    return decoded == expected


def assert_rows(decoded: list[Any], expected: list[Any]) -> None:
    assert len(decoded) == len(expected)
    for index, (got, want) in enumerate(zip(decoded, expected, strict=True)):
        assert same(got, want), f"field {index}: {got!r} != {want!r}"


# --- Strategies: one column of a type code, with values and what comes back ---

Sample = tuple[object, object]  # (value to encode, value the decoders give back)


@dataclass(frozen=True)
class Column:
    shape: tuple[int, int, int]  # type code, size, true size
    samples: st.SearchStrategy[Sample]


def both(strategy: st.SearchStrategy[Any]) -> st.SearchStrategy[Sample]:
    return strategy.map(lambda value: (value, value))


def signed(width: int) -> st.SearchStrategy[int]:
    return st.integers(-(2 ** (8 * width - 1)), 2 ** (8 * width - 1) - 1)


def text(codec: str, **kwargs: Any) -> st.SearchStrategy[str]:
    return st.text(st.characters(codec=codec), **kwargs)


def time_of(usecs: int, tzinfo: datetime.tzinfo | None = None) -> datetime.time:
    seconds, usec = divmod(usecs, 1_000_000)
    return datetime.time(seconds // 3600, seconds // 60 % 60, seconds % 60, usec, tzinfo=tzinfo)


def count_bounds(width: int, low: int, high: int) -> tuple[int, int]:
    """The counts from low to high that fit in ``width`` signed bytes."""
    bound = 2 ** (8 * min(width, 8) - 1)
    return max(low, -bound), min(high, bound - 1)


def prefixed_text(value: str) -> str | None:
    return value or None  # an empty field has no value


def fixed_text(value: str, size: int, codec: str) -> str:
    filled = value + " " * (size - len(value.encode(codec)))
    return filled.rstrip("\0").ljust(size)


def client_fixed_text(value: str, size: int) -> str | None:
    filled = value.ljust(size)
    return filled.rstrip("\0").ljust(size) if filled else None


@st.composite
def numeric_samples(draw: st.DrawFn, scale: int, width: int) -> Sample:
    coefficient = draw(signed(width))
    decoded = Decimal(f"{coefficient}E-{scale}")
    # The same number written with fewer decimal places, or as an int.
    places = draw(st.integers(0, scale))
    cut = 10 ** (scale - places)
    if coefficient % cut == 0:
        if places == 0 and draw(st.booleans()):
            return coefficient // cut, decoded
        return Decimal(f"{coefficient // cut}E-{places}"), decoded
    return decoded, decoded


@st.composite
def fixed_text_samples(draw: st.DrawFn, size: int, codec: str) -> Sample:
    value = draw(text(codec, max_size=size))
    while len(value.encode(codec)) > size:
        value = value[:-1]
    return value, fixed_text(value, size, codec)


@st.composite
def columns(draw: st.DrawFn, code: TypeCode, char_enc: str, client_enc: str) -> Column:
    size = true_size = 0
    samples: st.SearchStrategy[Sample]
    if code in (TypeCode.INT1, TypeCode.INT2, TypeCode.INT4, TypeCode.INT8):
        width = {TypeCode.INT1: 1, TypeCode.INT2: 2, TypeCode.INT4: 4, TypeCode.INT8: 8}[code]
        samples = both(signed(width))
    elif code == TypeCode.FLOAT8:
        samples = both(st.floats())
    elif code == TypeCode.FLOAT4:
        samples = both(st.floats(width=32))
    elif code == TypeCode.BOOL:
        samples = both(st.booleans())
    elif code == TypeCode.DATE:
        size = draw(st.sampled_from([1, 2, 3, 4, 8, 12]))
        days = st.integers(*count_bounds(size, FIRST_DAY, LAST_DAY))
        samples = both(days.map(lambda count: datetime.date.fromordinal(EPOCH + count)))
    elif code == TypeCode.TIME:
        size = draw(st.sampled_from([2, 3, 4, 5, 8, 12]))
        samples = both(st.integers(*count_bounds(size, 0, USECS_PER_DAY - 1)).map(time_of))
    elif code == TypeCode.TIMESTAMP:
        size = draw(st.sampled_from([8, 12]))
        samples = both(st.datetimes())
    elif code == TypeCode.NUMERIC:
        true_size = draw(st.sampled_from([4, 6, 8, 10, 16, 20]))
        width = 16 if true_size > 11 else 4 if true_size < 8 else 8
        scale = draw(st.integers(0, 2 * width + 6))
        size = scale + 256 * draw(st.integers(0, 2))  # only the low byte is the scale
        samples = numeric_samples(scale, width)
    elif code == TypeCode.INTERVAL:
        size = draw(st.sampled_from([5, 8, 11, 12, 16]))
        micros = signed(8 if size >= 12 else size - 4)
        samples = both(st.builds(Interval, microseconds=micros, months=signed(4)))
    elif code == TypeCode.TIMETZ:
        size = draw(st.sampled_from([8, 9, 12, 16]))
        usecs = st.integers(*count_bounds(8 if size >= 12 else size - 4, 0, USECS_PER_DAY - 1))
        zones = st.integers(-86_399, 86_399).map(lambda s: datetime.timezone(datetime.timedelta(seconds=s)))
        samples = both(st.builds(time_of, usecs, zones))
    elif code == TypeCode.FIXED_TEXT:
        size = draw(st.integers(1, 12))
        samples = fixed_text_samples(size, char_enc)
    elif code == TypeCode.CLIENT_FIXED_TEXT:
        size = draw(st.integers(0, 8))
        samples = text(client_enc).map(lambda value: (value, client_fixed_text(value, size)))
    elif code == TypeCode.CLIENT_TEXT:
        samples = text(client_enc).map(lambda value: (value, prefixed_text(value)))
    else:
        assert code in VARYING_TYPE_CODES
        size = draw(st.integers(0, 100))  # ignored by the decoders
        samples = text(char_enc).map(lambda value: (value, prefixed_text(value)))
    return Column((int(code), size, true_size), samples)


@st.composite
def layouts(draw: st.DrawFn, shapes: list[tuple[int, int, int]], nulls_allowed: bool) -> RowLayout:
    """The server's own layout, or one with shuffled bitmap positions, fixed
    fields in another order with gaps between them, and shuffled varying indexes."""
    packed = RowLayout.pack(shapes, nulls_allowed=nulls_allowed)
    if draw(st.booleans()):
        return packed
    fields = packed.fields
    phys = draw(st.permutations(range(len(fields))))
    fixed = [i for i, f in enumerate(fields) if not f.is_varying]
    varying = [i for i, f in enumerate(fields) if f.is_varying]
    place = {}
    offset = 2 + bitmap_length(len(fields))
    for i in draw(st.permutations(fixed)):
        offset += draw(st.integers(0, 3))
        place[i] = offset
        offset += fields[i].fixed_size
    for index, i in enumerate(draw(st.permutations(varying))):
        place[i] = index
    scrambled = tuple(
        Field(f.type_code, f.size, f.true_size, place[i], f.fixed_size, phys[i]) for i, f in enumerate(fields)
    )
    return RowLayout(scrambled, nulls_allowed, offset + draw(st.integers(0, 3)), len(varying))


@dataclass(frozen=True)
class Case:
    layout: RowLayout
    rows: list[tuple[list[object], list[object]]]  # (values, what comes back)
    char_enc: str
    client_enc: str


@st.composite
def cases(draw: st.DrawFn, required: TypeCode | None = None, max_rows: int = 1) -> Case:
    char_enc, client_enc = draw(st.sampled_from(CODECS)), draw(st.sampled_from(CODECS))
    codes = draw(st.lists(st.sampled_from(list(TypeCode)), min_size=0 if required else 1, max_size=10))
    if required is not None:
        codes.insert(draw(st.integers(0, len(codes))), required)
    cols = [draw(columns(code, char_enc, client_enc)) for code in codes]
    nulls_allowed = draw(st.booleans())
    layout = draw(layouts([c.shape for c in cols], nulls_allowed))
    rows = []
    for _ in range(draw(st.integers(1, max_rows))):
        samples = [draw(c.samples) for c in cols]
        if nulls_allowed:
            nulls = draw(st.lists(st.booleans(), min_size=len(cols), max_size=len(cols)))
            samples = [(None, None) if null else sample for sample, null in zip(samples, nulls, strict=True)]
        rows.append(([value for value, _ in samples], [back for _, back in samples]))
    return Case(layout, rows, char_enc, client_enc)


# --- Round trips ---


@pytest.mark.parametrize("code", list(TypeCode), ids=lambda code: code.name)
@PROPERTY
@given(data=st.data())
def test_row_round_trip(impl: ModuleType, code: TypeCode, data: st.DataObject) -> None:
    case = data.draw(cases(required=code))
    [(values, expected)] = case.rows
    row = encode_row(case.layout, values, char_enc=case.char_enc, client_enc=case.client_enc)
    assert_rows(decode_row(impl, case.layout, row, case.char_enc, case.client_enc), expected)


@PROPERTY
@given(case=cases(max_rows=20), header=st.binary(min_size=8, max_size=8))
def test_stream_round_trip(impl: ModuleType, case: Case, header: bytes) -> None:
    stream = encode_stream(
        case.layout, [values for values, _ in case.rows], char_enc=case.char_enc, client_enc=case.client_enc,
        header=header,
    )
    rows, consumed = impl.process_tavix_batch(
        stream, *case.layout.decoder_args(), case.char_enc, case.client_enc
    )
    assert consumed == len(stream)
    assert len(rows) == len(case.rows)
    for decoded, (_, expected) in zip(rows, case.rows, strict=True):
        assert_rows(decoded, expected)


def test_float8_keeps_the_bit_pattern(impl: ModuleType) -> None:
    bits = bytes.fromhex("0100000000f8ff7f")  # a NaN with a payload
    layout = RowLayout.pack([(TypeCode.FLOAT8, 8)])
    row = encode_row(layout, [struct.unpack("<d", bits)[0]])
    assert row[3:] == bits
    [decoded] = decode_row(impl, layout, row, "utf-8", "utf-8")
    assert struct.pack("<d", decoded) == bits


# --- Exact bytes ---

WORKED = RowLayout(
    (
        Field(TypeCode.INT4, 4, 4, 4, 4, 0),
        Field(TypeCode.VARTEXT, 10, 0, 0, 0, 1),
        Field(TypeCode.INT8, 8, 8, 8, 8, 2),
    ),
    nulls_allowed=True,
    fixed_fields_size=8,
    num_varying_fields=1,
)
PACKED = RowLayout.pack([(TypeCode.INT4, 4), (TypeCode.VARTEXT, 10), (TypeCode.VARTEXT, 10), (TypeCode.INT8, 8)])


@pytest.mark.parametrize(
    ("layout", "values", "data"),
    [
        # A byte of gap at 3, the int4 at 4, the null int8's bit and no bytes for it.
        (WORKED, [42, "abc", None], "0000 04 00 2a000000 0500616263"),
        # A null fixed field keeps zero bytes; even lengths need no padding.
        (PACKED, [None, "ab", "c", -2], "0000 01 00000000 feffffffffffffff 04006162 030063"),
        # Padding after an odd length, none after the last field.
        (PACKED, [1, "abc", "d", 0], "0000 00 01000000 0000000000000000 050061626300 030064"),
        # A null varying field is an empty field in its place.
        (PACKED, [1, None, "de", 0], "0000 02 01000000 0000000000000000 0200 04006465"),
    ],
)
def test_exact_bytes(impl: ModuleType, layout: RowLayout, values: list[object], data: str) -> None:
    row = encode_row(layout, values)
    assert row == bytes.fromhex(data.replace(" ", ""))
    assert_rows(decode_row(impl, layout, row, "utf-8", "utf-8"), values)


def test_frame_row() -> None:
    data = encode_row(WORKED, [42, "abc", None])
    assert frame_row(data) == b"Y" + bytes(8) + bytes.fromhex("0000000d") + data
    assert frame_row(b"", header=b"12345678") == b"Y12345678" + bytes(4)
    assert encode_stream(WORKED, [[42, "abc", None]] * 2) == frame_row(data) * 2
    with pytest.raises(ValueError, match="header has 8 bytes, not 7"):
        frame_row(data, header=bytes(7))


# --- Values that come back in another form ---


class FixedOffset(datetime.tzinfo):
    """A zone of its own with a fixed offset, not a datetime.timezone."""

    def utcoffset(self, dt: datetime.datetime | None) -> datetime.timedelta:
        return datetime.timedelta(hours=-3)

    def dst(self, dt: datetime.datetime | None) -> datetime.timedelta:
        return datetime.timedelta(0)

    def tzname(self, dt: datetime.datetime | None) -> str:
        return "BRT"


@pytest.mark.parametrize(
    ("column", "value", "decoded"),
    [
        ((TypeCode.VARTEXT, 10), "", None),
        ((TypeCode.CLIENT_TEXT, 10), "", None),
        ((TypeCode.CLIENT_FIXED_TEXT, 4), "", "    "),
        ((TypeCode.CLIENT_FIXED_TEXT, 0), "", None),
        ((TypeCode.CLIENT_FIXED_TEXT, 3), "ab\0", "ab "),  # it fills the field: its last U+0000 goes
        ((TypeCode.CLIENT_FIXED_TEXT, 5), "ab\0", "ab\0  "),
        ((TypeCode.FIXED_TEXT, 3), "ab\0", "ab "),
        ((TypeCode.FIXED_TEXT, 4), "a\0", "a\0  "),
        ((TypeCode.FIXED_TEXT, 4), "é", "é   "),  # two bytes and two spaces, four characters
        ((TypeCode.FIXED_TEXT, 4), "", "    "),
        ((TypeCode.NUMERIC, 2, 8), Decimal("1.5"), Decimal("1.50")),
        ((TypeCode.NUMERIC, 3, 16), 7, Decimal("7.000")),
        ((TypeCode.NUMERIC, 2, 4), Decimal("-0"), Decimal("0.00")),
        ((TypeCode.NUMERIC, 0, 8), Decimal("12E+3"), Decimal("12000")),
        ((TypeCode.NUMERIC, 2, 8), Decimal("0E+1000000"), Decimal("0.00")),
        ((TypeCode.FLOAT8, 8), 3, 3.0),
        ((TypeCode.FLOAT4, 4), -(2**100), -(2.0**100)),
        ((TypeCode.TIMETZ, 12), datetime.time(9, 30, tzinfo=FixedOffset()),
         datetime.time(9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))),
    ],
)
def test_values_that_come_back_in_another_form(
    impl: ModuleType, column: tuple[int, ...], value: object, decoded: object
) -> None:
    layout = RowLayout.pack([column])  # type: ignore[list-item]
    assert_rows(decode_row(impl, layout, encode_row(layout, [value]), "utf-8", "utf-8"), [decoded])


@pytest.mark.parametrize(
    ("codec", "size", "value", "data"),
    [
        ("utf-16", 8, "a", "fffe 6100 2000 2000"),  # the byte order mark counts
        ("utf-16-le", 6, "é", "e900 2000 2000"),
        ("cp1252", 3, "€", "80 20 20"),
        ("latin-1", 2, "ÿ", "ff 20"),
        ("utf-8", 5, "\U0001f600", "f09f9880 20"),
    ],
)
def test_fixed_text_in_other_codecs(impl: ModuleType, codec: str, size: int, value: str, data: str) -> None:
    layout = RowLayout.pack([(TypeCode.FIXED_TEXT, size)], nulls_allowed=False)
    row = encode_row(layout, [value], char_enc=codec)
    assert row[3:] == bytes.fromhex(data.replace(" ", ""))
    assert decode_row(impl, layout, row, codec, "utf-8") == [value.ljust(size)]


def test_codes_25_and_26_use_the_client_codec(impl: ModuleType) -> None:
    layout = RowLayout.pack([(TypeCode.VARTEXT, 0), (TypeCode.CLIENT_FIXED_TEXT, 2), (TypeCode.CLIENT_TEXT, 0)])
    row = encode_row(layout, ["é", "é", "é"], char_enc="utf-8", client_enc="utf-16-le")
    assert row.count("é".encode("utf-16-le")) == 2
    assert decode_row(impl, layout, row, "utf-8", "utf-16-le") == ["é", "é ", "é"]


def test_type_codes_the_decoders_do_not_know_take_only_none(impl: ModuleType) -> None:
    layout = RowLayout(
        (Field(5, 4, 4, 3, 4, 0), Field(14, 0, 0, 0, 0, 1), Field(TypeCode.VARTEXT, 0, 0, 1, 0, 2)),
        nulls_allowed=False, fixed_fields_size=7, num_varying_fields=2,
    )
    row = encode_row(layout, [None, None, "x"])
    assert row[7:] == bytes.fromhex("0200 030078")  # the unknown varying field keeps its place
    assert decode_row(impl, layout, row, "utf-8", "utf-8") == [None, None, "x"]
    with pytest.raises(TypeError, match=r"field 0 \(type code 5\): .*only None"):
        encode_row(layout, [1, None, "x"])


# --- Errors ---

ZONE = datetime.timezone(datetime.timedelta(hours=1))


class RegionZone(datetime.tzinfo):
    """Like a zone of the tz database: a time of day alone has no offset in it."""

    def utcoffset(self, dt: datetime.datetime | None) -> datetime.timedelta | None:
        return None if dt is None else datetime.timedelta(hours=1)

    def dst(self, dt: datetime.datetime | None) -> datetime.timedelta | None:
        return None

    def tzname(self, dt: datetime.datetime | None) -> str:
        return "Region/Zone"


@pytest.mark.parametrize(
    ("column", "value", "error", "message"),
    [
        ((TypeCode.INT4, 4), 2**31, ValueError, "2147483648 is outside the INT4 range"),
        ((TypeCode.INT1, 1), -129, ValueError, "outside the INT1 range -128..127"),
        ((TypeCode.INT2, 2), True, TypeError, "INT2 takes an int, not bool"),
        ((TypeCode.INT8, 8), "1", TypeError, "INT8 takes an int, not str"),
        ((TypeCode.FLOAT8, 8), 2**1024, ValueError, "too large for FLOAT8"),
        ((TypeCode.FLOAT8, 8), 2**53 + 1, ValueError, "no exact FLOAT8 value"),
        ((TypeCode.FLOAT8, 8), Decimal(1), TypeError, "FLOAT8 takes a float, not Decimal"),
        ((TypeCode.FLOAT4, 4), 0.1, ValueError, "not exactly representable as a 32-bit float"),
        ((TypeCode.FLOAT4, 4), 1e-50, ValueError, "not exactly representable"),
        ((TypeCode.FLOAT4, 4), 1e39, ValueError, "too large for a 32-bit float"),
        ((TypeCode.BOOL, 1), 1, TypeError, "BOOL takes a bool, not int"),
        ((TypeCode.DATE, 4), datetime.datetime(2000, 1, 1), TypeError, "DATE takes a datetime.date, not datetime"),
        ((TypeCode.DATE, 2), datetime.date(1900, 1, 1), ValueError, "count -36524, outside the 2-byte range"),
        ((TypeCode.TIME, 8), datetime.time(1, tzinfo=ZONE), ValueError, "TIME takes a naive time"),
        ((TypeCode.TIME, 3), datetime.time(0, 0, 9), ValueError, "outside the 3-byte range"),
        ((TypeCode.TIME, 8), "12:00", TypeError, "TIME takes a datetime.time, not str"),
        ((TypeCode.TIMESTAMP, 8), datetime.datetime(2000, 1, 1, tzinfo=ZONE), ValueError, "naive datetime"),
        ((TypeCode.TIMESTAMP, 8), datetime.date(2000, 1, 1), TypeError, "TIMESTAMP takes a datetime.datetime"),
        ((TypeCode.NUMERIC, 2, 8), Decimal("1.234"), ValueError, "more than 2 decimal places"),
        ((TypeCode.NUMERIC, 2, 8), Decimal("NaN"), ValueError, "not a finite number"),
        ((TypeCode.NUMERIC, 2, 8), Decimal("-Infinity"), ValueError, "not a finite number"),
        ((TypeCode.NUMERIC, 2, 8), 1.5, TypeError, "NUMERIC takes a decimal.Decimal or an int, not float"),
        ((TypeCode.NUMERIC, 2, 4), Decimal("21474836.48"), ValueError, "outside the range of a 4-byte coefficient"),
        ((TypeCode.NUMERIC, 0, 8), 2**63, ValueError, "outside the range of a 8-byte coefficient"),
        ((TypeCode.NUMERIC, 0, 16), 2**127, ValueError, "outside the range of a 16-byte coefficient"),
        ((TypeCode.NUMERIC, 2, 16), Decimal("1E+999999"), ValueError, "too large for a 16-byte coefficient"),
        # Exponents at the ends of what a Decimal can hold.
        ((TypeCode.NUMERIC, 2, 16), Decimal("1E+999999999999999999"), ValueError, "too large for a 16-byte"),
        ((TypeCode.NUMERIC, 2, 8), Decimal("-9E+999999999999999998"), ValueError, "too large for a 8-byte"),
        ((TypeCode.NUMERIC, 2, 8), Decimal("1E-1999999999999999990"), ValueError, "more than 2 decimal places"),
        ((TypeCode.INTERVAL, 12), Interval(days=1), ValueError, "has days"),
        ((TypeCode.INTERVAL, 12), Interval(months=2**31), ValueError, "months do not fit"),
        ((TypeCode.INTERVAL, 8), Interval(microseconds=2**31), ValueError, "do not fit in 4 bytes"),
        ((TypeCode.INTERVAL, 12), datetime.timedelta(1), TypeError, "INTERVAL takes an Interval, not timedelta"),
        ((TypeCode.TIMETZ, 12), datetime.time(1), ValueError, "fixed UTC offset"),
        ((TypeCode.TIMETZ, 12), datetime.time(1, tzinfo=RegionZone()), ValueError, "fixed UTC offset"),
        ((TypeCode.TIMETZ, 12), datetime.time(1, tzinfo=datetime.timezone(datetime.timedelta(microseconds=5))),
         ValueError, "not a whole number of seconds"),
        ((TypeCode.TIMETZ, 8), datetime.time(1, tzinfo=ZONE), ValueError, "does not fit in 4 bytes"),
        ((TypeCode.FIXED_TEXT, 3), "abcd", ValueError, "takes 4 bytes in utf-8, more than the 3"),
        ((TypeCode.FIXED_TEXT, 3), "éé", ValueError, "takes 4 bytes"),
        ((TypeCode.FIXED_TEXT, 3), b"ab", TypeError, "FIXED_TEXT takes a str, not bytes"),
        ((TypeCode.VARTEXT, 0), "\ud800", ValueError, "can't encode"),
        ((TypeCode.VARTEXT_30, 0), "x" * 65534, ValueError, "65534 bytes in utf-8, more than 65533"),
        ((TypeCode.CLIENT_TEXT, 0), 5, TypeError, "CLIENT_TEXT takes a str, not int"),
    ],
)
def test_bad_values(column: tuple[int, ...], value: object, error: type[Exception], message: str) -> None:
    # The bad value is the second field, after a good one.
    layout = RowLayout.pack([(TypeCode.INT4, 4), column])  # type: ignore[list-item]
    name = TypeCode(column[0]).name
    with pytest.raises(error, match=rf"^field 1 \({name}\): .*{message}"):
        encode_row(layout, [0, value])


@pytest.mark.parametrize("zero", [Decimal("0E+999999999999999999"), Decimal("-0E-1999999999999999990")])
def test_zero_at_any_exponent(impl: ModuleType, zero: Decimal) -> None:
    layout = RowLayout.pack([(TypeCode.NUMERIC, 2, 16)])
    [decoded] = decode_row(impl, layout, encode_row(layout, [zero]), "utf-8", "utf-8")
    assert decoded.as_tuple() == Decimal("0.00").as_tuple()


def test_text_that_the_codec_cannot_hold() -> None:
    layout = RowLayout.pack([(TypeCode.VARTEXT, 0), (TypeCode.CLIENT_TEXT, 0)])
    encode_row(layout, ["€", "ÿ"], char_enc="cp1252", client_enc="latin-1")
    with pytest.raises(ValueError, match=r"^field 1 \(CLIENT_TEXT\): 'latin-1' codec can't encode"):
        encode_row(layout, ["€", "€"], char_enc="cp1252", client_enc="latin-1")


# Two fields sharing bytes 6-7; two fields sharing null bit 0.
OVERLAPPING = RowLayout((Field(TypeCode.INT4, 4, 4, 4, 4, 0), Field(TypeCode.INT2, 2, 2, 6, 2, 1)))
SHARED_BIT = RowLayout((Field(TypeCode.INT4, 4, 4, 3, 4, 0), Field(TypeCode.INT2, 2, 2, 7, 2, 0)))


@pytest.mark.parametrize(
    ("layout", "values", "message"),
    [
        (RowLayout.pack([(TypeCode.INT4, 4)], nulls_allowed=False), [None],
         r"field 0 \(INT4\): None, but the layout allows no nulls"),
        (RowLayout.pack([(TypeCode.VARTEXT, 4)], nulls_allowed=False), [None], r"field 0 \(VARTEXT\): None, but"),
        (RowLayout((Field(TypeCode.INT1, 1, 1, 3, 1, 8),)), [None], r"null bit 8 lies outside the 1-byte bitmap"),
        (RowLayout.pack([(TypeCode.INT4, 4)]), [1, 2], "the layout has 1 fields, but 2 values were given"),
        (WORKED, [42, "abc", 7], r"field 2 \(INT8\): its bytes 8\.\.15 run into the varying area"),
        (RowLayout((Field(TypeCode.INT4, 4, 4, 1, 4, 0),)), [1],
         r"its bytes 1\.\.4 overlap the prefix and null bitmap"),
        (OVERLAPPING, [1, 2], r"field 0 \(INT4\) and field 1 \(INT2\) share bytes"),
        (SHARED_BIT, [1, None], "share a null bit"),
    ],
)
def test_rows_that_cannot_be_built(layout: RowLayout, values: list[object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        encode_row(layout, values)


@pytest.mark.parametrize(
    ("layout", "values"),
    [(OVERLAPPING, [None, -2]), (OVERLAPPING, [7, None]), (SHARED_BIT, [None, None]), (SHARED_BIT, [5, -5])],
)
def test_fields_that_share_bytes_or_a_bit_can_still_be_built(
    impl: ModuleType, layout: RowLayout, values: list[object]
) -> None:
    assert decode_row(impl, layout, encode_row(layout, values), "utf-8", "utf-8") == values


def test_errors_in_a_stream_name_the_row() -> None:
    layout = RowLayout.pack([(TypeCode.INT4, 4)])
    with pytest.raises(TypeError, match=r"^row 2: field 0 \(INT4\): INT4 takes an int, not str$"):
        encode_stream(layout, [[1], [2], ["3"]])


@pytest.mark.parametrize(
    ("layout", "error", "message"),
    [
        (RowLayout.pack([(TypeCode.TIMESTAMP, 4)]), ValueError, "TIMESTAMP field needs a size of 8 or more"),
        (RowLayout((Field(TypeCode.DATE, 0, 0, 3, 1, 0),)), ValueError, "DATE field needs a size of 1 or more"),
        (RowLayout((Field(TypeCode.FIXED_TEXT, 0, 0, 3, 1, 0),)), ValueError, "FIXED_TEXT field needs a size of 1"),
        (RowLayout.pack([(TypeCode.INTERVAL, 4)]), ValueError, "INTERVAL field needs a size of 5 or more"),
        (RowLayout((Field(TypeCode.TIMETZ, 2**40, 0, 3, 2**40, 0),)), ValueError,
         r"field 0 \(TIMETZ\): a field of 1099511627776 bytes does not fit in a row"),
        (RowLayout.pack([(TypeCode.CLIENT_FIXED_TEXT, 65534)]), ValueError, "width of 65534 characters"),
        (RowLayout((Field(TypeCode.VARTEXT, 5, 0, 3, 5, 0),)), ValueError, "must be a varying field"),
        (RowLayout((Field(TypeCode.VARTEXT, 5, 0, 3, 0, 0),)), ValueError, "must be a varying field"),
        (RowLayout((Field(TypeCode.INT4, 4, 4, 0, 0, 0),), True, 3, 1), ValueError, "cannot be a varying field"),
        (RowLayout((Field(TypeCode.VARTEXT, 5, 0, 0, 0, 0),), True, 2, 1), ValueError,
         "varying area starts at byte 2, inside the prefix and null bitmap"),
    ],
)
def test_layouts_that_cannot_be_encoded(layout: RowLayout, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        RowEncoder(layout)


@pytest.mark.parametrize("codec", ["no-such-codec", "base64"])
def test_codecs_that_are_not_text_codecs(codec: str) -> None:
    with pytest.raises(LookupError):
        RowEncoder(RowLayout.pack([(TypeCode.FIXED_TEXT, 4)]), char_enc=codec)
    RowEncoder(RowLayout.pack([(TypeCode.INT4, 4)]), char_enc=codec)  # no text, no codec needed
