"""Differential tests: the native decoder ``c_ext`` and its pure-Python twin
``fallback`` must end every call the same way.

"The same way" means that both return values that `difference` finds equal
(the same list structure, the same types, floats bit for bit, Decimals with
the same sign, digits and exponent, times with the same UTC offset), or that
both raise the same exception type; a ValueError, or the module's own
"field metadata must be lists" TypeError, must carry the same message too.

The properties cover rows in the row format's data model (random layouts of
every type code, rows made at random or by the row encoder and then damaged,
streams of row messages with odd tails) and calls outside it (sizes, offsets
and counts across the 32-bit range and beyond, metadata of the wrong kind,
arguments of every kind, wrong argument counts). Generated values are bounded
where a legitimate call would allocate a lot of memory: see
`keep_allocations_small`.

Budget, read by the "halvo-differential" profile in conftest.py: each
property runs HALVO_DIFF_EXAMPLES examples (default 2000), multiplied by
HALVO_DIFF_SCALE (default 1). Under the sanitizer build, where the native code
is about three times slower, run with HALVO_DIFF_SCALE=0.2; for a long search,
set HALVO_DIFF_EXAMPLES=50000 or more.
"""

from __future__ import annotations

import array
import codecs
import datetime
import decimal
import functools
import struct
from collections.abc import Callable
from dataclasses import dataclass
from decimal import Decimal
from typing import Any, Protocol, TypeVar

import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st
from hypothesis.control import currently_in_test_context

from halvo_raderare import c_decoder as native_compiled
from halvo_raderare import c_ext as native
from halvo_raderare import fallback as twin
from halvo_raderare import fallback_decoder as twin_compiled
from halvo_raderare.core import Interval
from halvo_raderare.encoding import RowEncoder, frame_row
from halvo_raderare.layout import VARYING_TYPE_CODES, RowLayout, TypeCode

DIFFERENTIAL = settings.get_profile("halvo-differential")

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
INT64 = st.integers(INT64_MIN, INT64_MAX)
INT32 = st.integers(INT32_MIN, INT32_MAX)

# ---------------------------------------------------------------------------
# Comparing the two implementations


def difference(got: object, want: object, where: str = "result") -> str | None:
    """Where the native result `got` differs from the twin's `want`, or None."""
    if type(got) is not type(want):
        return f"{where}: {type(got).__name__} vs {type(want).__name__}"
    if isinstance(got, list | tuple):
        assert isinstance(want, list | tuple)
        if len(got) != len(want):
            return f"{where}: {len(got)} items vs {len(want)}"
        for index, (a, b) in enumerate(zip(got, want, strict=True)):
            found = difference(a, b, f"{where}[{index}]")
            if found is not None:
                return found
        return None
    if isinstance(got, float):
        same = struct.pack("<d", got) == struct.pack("<d", want)  # NaN payloads and -0.0 too
    elif isinstance(got, Decimal):
        assert isinstance(want, Decimal)
        same = got.as_tuple() == want.as_tuple()
    elif isinstance(got, datetime.datetime | datetime.time):
        assert isinstance(want, datetime.datetime | datetime.time)
        # Aware times compare by UTC instant; these must agree field by field.
        same = (
            got.replace(tzinfo=None) == want.replace(tzinfo=None)
            and got.fold == want.fold
            and got.utcoffset() == want.utcoffset()
        )
    else:
        same = got == want  # int, bool, str, None, date, Interval
    return None if same else f"{where}: {got!r} vs {want!r}"


@dataclass
class Outcome:
    value: Any = None
    error: Exception | None = None

    def __repr__(self) -> str:
        if self.error is not None:
            return f"raises {type(self.error).__name__}({str(self.error)!r})"
        return f"returns {self.value!r}"


def outcome(function: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> Outcome:
    try:
        return Outcome(value=function(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - any exception is an outcome to compare
        return Outcome(error=error)


# Messages the module raises itself, as opposed to the interpreter's argument
# parser: they must be worded the same.
OWN_TYPE_ERRORS = {"field metadata must be lists"}


def assert_agree(call: str, got: Outcome, want: Outcome) -> None:
    report = f"{call}\n  native: {got!r}\n  twin:   {want!r}"
    if got.error is None and want.error is None:
        found = difference(got.value, want.value)
        assert found is None, f"{found}\n{report}"
        return
    assert got.error is not None and want.error is not None, report
    assert type(got.error) is type(want.error), report
    if type(got.error) is ValueError or str(got.error) in OWN_TYPE_ERRORS:
        assert str(got.error) == str(want.error), report


Arguments = tuple[tuple[Any, ...], dict[str, Any]]


def shown_argument(value: object) -> str:
    """The argument as it can be typed in again to reproduce a call."""
    if isinstance(value, memoryview):
        strides = value.strides or ()
        step = "" if strides in ((), (1,)) else f"[::{strides[0]}]"
        return f"memoryview({value.obj!r}){step}"
    return repr(value)


def compare_made(name: str, make: Callable[[], Arguments]) -> Outcome:
    """Calls `name` in both implementations, each with arguments newly made by
    `make` (a call may change its arguments), and checks that they agree.
    Returns the native outcome."""
    args, kwargs = make()
    got = outcome(getattr(native, name), args, kwargs)
    args, kwargs = make()
    want = outcome(getattr(twin, name), args, kwargs)
    shown = ", ".join([*map(shown_argument, args), *(f"{key}={value!r}" for key, value in kwargs.items())])
    assert_agree(f"{name}({shown})", got, want)
    if currently_in_test_context():
        record_reach(name, got)
    return got


def record_reach(name: str, got: Outcome) -> None:
    """Notes what the example reached, for --hypothesis-show-statistics."""
    event(f"{name} raises {type(got.error).__name__}" if got.error else f"{name} returns")
    if got.error is None and name.startswith("process_tavix"):
        rows = got.value[0] if name == "process_tavix_batch" else [got.value]
        for kind in {type(value).__name__ for row in rows for value in row}:
            event(f"a field gives {kind}")


def compare(name: str, *args: Any) -> Outcome:
    return compare_made(name, lambda: (args, {}))


def compare_compiled(method: str, metadata: tuple[Any, ...], data: Any) -> Outcome:
    """Builds the compiled decoder of both implementations from `metadata` and
    calls `method` on `data` with each; checks that they agree at both steps.
    Returns the native outcome of the call (or of the build, if it failed)."""
    outcomes = []
    for module in (native_compiled, twin_compiled):
        built = outcome(module.CompiledDecoder, metadata, {})
        outcomes.append(built if built.error else outcome(getattr(built.value, method), (data,), {}))
    got, want = outcomes
    assert_agree(f"CompiledDecoder(*{metadata!r}).{method}({shown_argument(data)})", got, want)
    return got


# ---------------------------------------------------------------------------
# Row metadata


def i32(value: int) -> int:
    return (value + 2**31) % 2**32 - 2**31


def bitmap_length(num_fields: int) -> int:
    return (num_fields + 7) // 8


@dataclass
class Meta:
    """The arguments of a row call after the data."""

    types: list[int]
    sizes: list[int]
    true_sizes: list[int]
    offsets: list[int]
    fixed: list[int]
    phys: list[int]
    num_fields: int
    nulls_allowed: int
    fixed_fields_size: int
    num_varying: int
    char_enc: str = "utf-8"
    client_enc: str = "utf-8"

    @classmethod
    def of(cls, layout: RowLayout, char_enc: str, client_enc: str) -> Meta:
        return cls(*layout.decoder_args(), char_enc, client_enc)

    def args(self) -> tuple[Any, ...]:
        return (
            list(self.types), list(self.sizes), list(self.true_sizes), list(self.offsets),
            list(self.fixed), list(self.phys), self.num_fields, self.nulls_allowed,
            self.fixed_fields_size, self.num_varying, self.char_enc, self.client_enc,
        )

    def field(self, index: int) -> tuple[int, ...]:
        """Field `index` as (type, size, true size, offset, fixed, phys); 0 past a list's end."""
        lists = (self.types, self.sizes, self.true_sizes, self.offsets, self.fixed, self.phys)
        return tuple(items[index] if index < len(items) else 0 for items in lists)

    @property
    def bitmap_length(self) -> int:
        return bitmap_length(self.num_fields)


KNOWN_CODES = sorted(int(code) for code in TypeCode)
UNKNOWN_CODES = [0, 1, 5, 14, 17, 24, 27, 28, 29, 34, 35, 127, -1, INT32_MIN, 2**32 + 3, INT64_MAX, INT64_MIN]
VARYING_CODES = frozenset(int(code) for code in VARYING_TYPE_CODES)
TEXT_CODECS = ["utf-8", "latin-1", "cp1252", "ascii"]

T = TypeVar("T")


class Draw(Protocol):
    """``draw`` of a composite strategy or of ``st.data()``."""

    def __call__(self, strategy: st.SearchStrategy[T], /) -> T: ...


# Strategies are made once and reused: making them anew for every draw costs
# more than drawing from them.


@functools.cache
def ints(low: int, high: int) -> st.SearchStrategy[int]:
    return st.integers(low, high)


@functools.cache
def exactly(size: int) -> st.SearchStrategy[bytes]:
    return st.binary(min_size=size, max_size=size)


@functools.cache
def pick(*choices: Any) -> st.SearchStrategy[Any]:
    return st.sampled_from(choices)


def chance(draw: Draw, odds: int) -> bool:
    """True one time in `odds`. (Drawn by position in a list: integers drawn
    from a range come out at its ends much more often.)"""
    return bool(draw(pick(*range(odds))) == 0)


def mostly(draw: Draw, common: st.SearchStrategy[Any], rare: st.SearchStrategy[Any], odds: int = 4) -> Any:
    """A draw from `common`, or one time in `odds` from `rare`."""
    return draw(rare) if chance(draw, odds) else draw(common)


def weighted(common: st.SearchStrategy[Any], rare: st.SearchStrategy[Any], odds: int = 4) -> st.SearchStrategy[Any]:
    """`mostly` as a strategy (``st.one_of`` drops repeated branches, so
    repeating one does not weigh it)."""

    @st.composite
    def choose(draw: st.DrawFn) -> Any:
        return mostly(draw, common, rare, odds)

    return choose()


TYPE_CODES = pick(*KNOWN_CODES)
ODD_CODES = pick(*UNKNOWN_CODES)
CODEC_CHOICE = pick(*TEXT_CODECS)
# Other spellings of those codecs, other text codecs, and names that no text
# codec has: the text fields of a row decode with them or are None.
ROW_CODECS = weighted(
    CODEC_CHOICE,
    pick("UTF8", "Latin 1", "iso8859_1", "US-ASCII", "u8", "utf_16", "utf-8-sig", "cp037", "cp437", "koi8_r",
         "mac_roman", "unicode_escape", "no-such-codec", "hex", "rot13"),
    odds=8,
)


def body_codec(name: str) -> str:
    """A text codec to write text bodies in for rows decoded with `name`."""
    try:
        info = codecs.lookup(name)
    except LookupError:
        return "latin-1"
    return info.name if info._is_text_encoding else "latin-1"


@functools.cache
def declared_sizes(code: int) -> tuple[st.SearchStrategy[int], st.SearchStrategy[int]]:
    """`fldsize` for a field of type `code`: (what the code uses, values far
    outside it, some wrapped to 32 bits where the decoders take them so)."""
    odd = [-1, 0, INT32_MIN, 2**32 + 5, INT64_MAX, INT64_MIN]
    if code != TypeCode.CLIENT_FIXED_TEXT:
        odd.append(INT32_MAX)  # a code-25 field of that width would be a 2 GiB string
    if code in (TypeCode.DATE, TypeCode.TIME):
        common = ints(1, 12)
    elif code == TypeCode.TIMESTAMP:
        common = ints(6, 12)
    elif code == TypeCode.NUMERIC:
        # The low byte is the scale; the other bits are not looked at.
        common = st.builds(lambda scale, high: scale + 256 * high, ints(0, 255), ints(-2, 2))
    elif code in (TypeCode.INTERVAL, TypeCode.TIMETZ):
        common = ints(4, 20)
    elif code == TypeCode.FIXED_TEXT:
        common = ints(0, 16)
    elif code == TypeCode.CLIENT_FIXED_TEXT:
        common = ints(-2, 24)
    else:
        common = ints(-2, 20)
    return common, pick(*odd)


@functools.cache
def true_sizes(code: int) -> tuple[st.SearchStrategy[int], st.SearchStrategy[int]]:
    if code == TypeCode.NUMERIC:
        return st.one_of(pick(4, 8, 16), ints(-2, 24)), pick(2**32 + 4, 2**32 + 16, INT32_MIN, INT64_MAX)
    return ints(-2, 20), INT64


ODD_INDEXES = pick(-1, 2**32, INT64_MIN)
# In the prefix and bitmap, where only a row cut short leaves them, or far out.
NEAR_START_OR_ODD = st.one_of(ints(0, 4), pick(-1, INT32_MIN, 2**32 + 4, INT64_MAX))
ODD_POSITIONS = pick(-1, -9, 2**31, INT64_MAX, INT64_MIN)
FIXED_FLAGS = pick(1, 4, 8, 2**32)
FLAGS_WITHOUT_VARYING = pick(0, 1, 4, 8)  # without varying fields, 0 is a byte offset too
NULLS_ALLOWED = pick(0, 1, 1, 2, -1)


@st.composite
def free_metas(draw: st.DrawFn) -> Meta:
    """A layout of up to 40 fields of any type codes, fixed and varying,
    placed anywhere in a row of a few hundred bytes at most."""
    n = mostly(draw, ints(0, 40), ints(0, 8), odds=3)
    header = 2 + bitmap_length(n)
    num_varying = mostly(draw, ints(0, min(n, 12)), pick(-1, INT32_MIN, n + 2))
    fixed_fields_size = mostly(draw, ints(header, header + 64), ints(-4, header))
    lists: list[list[int]] = [[] for _ in range(6)]
    for _ in range(n):
        code = mostly(draw, TYPE_CODES, ODD_CODES)
        if num_varying > 0 and chance(draw, 10) != (code in VARYING_CODES):  # 9 in 10 or 1 in 10
            offset = mostly(draw, ints(0, num_varying - 1), pick(num_varying, num_varying + 1), odds=8)
            offset = mostly(draw, st.just(offset), ODD_INDEXES, odds=16)
            fixed = 0
        else:
            offset = mostly(draw, ints(0, max(fixed_fields_size, header) + 12), NEAR_START_OR_ODD, odds=6)
            fixed = draw(FIXED_FLAGS if num_varying > 0 else FLAGS_WITHOUT_VARYING)
        phys = mostly(draw, ints(0, n + 8), ODD_POSITIONS, odds=8)
        size = mostly(draw, *declared_sizes(code))
        true_size = mostly(draw, *true_sizes(code))
        for items, value in zip(lists, (code, size, true_size, offset, fixed, phys), strict=True):
            items.append(value)
    if chance(draw, 8):
        # A metadata list that ends early: its missing items count as 0.
        del lists[draw(ints(0, 5))][draw(ints(0, n)) :]
    types, sizes, true_sizes_, offsets, fixed_flags, positions = lists
    return Meta(
        types,
        sizes,
        true_sizes_,
        offsets,
        fixed_flags,
        positions,
        num_fields=n,
        nulls_allowed=draw(NULLS_ALLOWED),
        fixed_fields_size=fixed_fields_size,
        num_varying=num_varying,
        char_enc=draw(ROW_CODECS),
        client_enc=draw(ROW_CODECS),
    )


# ---------------------------------------------------------------------------
# Row bytes

# Counts at and around the edges of what the calendar conversions accept.
DAY_EDGES = [0, -1, 59, -730119, -730120, -36524, 2921939, 2921940, -2451545, -2451546, -2520114, -2520115,
             534350797, 534350798, INT32_MAX, INT32_MIN, 2**31, 2**32, -(2**32) - 1, INT64_MAX, INT64_MIN]
TIME_EDGES = [0, 1, -1, 1_000_000, -1_000_000, 45_296_789_012, 86_399_999_999, 86_400_000_000, INT32_MAX,
              2**40, INT64_MAX, INT64_MIN]
TIMESTAMP_EDGES = [0, -1, 123_456_789, -211_813_488_000_000_000, -211_813_488_000_000_001,
                   -63_082_281_600_000_000, -63_082_281_600_000_001, 252_455_615_999_999_999,
                   252_455_616_000_000_000, INT64_MAX, INT64_MIN]
FLOAT_PATTERNS = {
    8: [bytes.fromhex(h) for h in ("010000000000f07f", "0100000000000080", "000000000000f8ff", "ffffffffffffff7f",
                                   "000000000000f07f", "0000000000000080", "0100000000000000")],
    4: [bytes.fromhex(h) for h in ("0100807f", "0000c0ff", "ffffffff", "0000807f", "00000080", "01000000")],
}
NUMERIC_PATTERNS = [
    b"\xff" * 16,
    bytes(16),
    b"\xff\xff\xff\x7f" + b"\xff" * 12,
    b"\x00\x00\x00\x80" + bytes(12),
    bytes.fromhex("0000000005000000" "2d5ec76b07001063"),
    b"\x00\x00\x00\x80" + bytes(4) + b"\xff" * 8,
    b"\xff\xff\xff\x7f\xff\xff\xff\xff" + bytes(8),
]
# Bytes that some of the text codecs reject, or that end in zero characters.
AWKWARD_TEXT = [b"\xff", b"\xc3", b"ab\xe9", b"\xed\xa0\x80", b"\x81", b"\x9d", b"\x80abc", b"abc\x00\x00", b"\x00",
                b"\xf0\x9f\x98\x80", b"\xc3\xa9\x00", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"a\x00b", b"ab \x00", b"a  "]

DAYS = st.one_of(pick(*DAY_EDGES), ints(-3_000_000, 3_000_000), INT64)
TIMES = st.one_of(pick(*TIME_EDGES), ints(-(10**6), 2 * 86_400_000_000), INT64)
TIMESTAMPS = st.one_of(pick(*TIMESTAMP_EDGES), ints(-(2**62), 2**62), INT64)
TIME_PARTS = st.one_of(INT64, ints(-1, 86_400_000_000), pick(*TIME_EDGES))
TRAILING_WORDS = st.one_of(INT32, ints(-86_400, 86_400), pick(0, -1, 3600, 86_399, 86_400))
COEFFICIENTS: st.SearchStrategy[bytes] = st.one_of(exactly(16), pick(*NUMERIC_PATTERNS))
FLOAT_BYTES: dict[int, st.SearchStrategy[bytes]] = {width: st.one_of(exactly(width), pick(*patterns)) for width, patterns in FLOAT_PATTERNS.items()}
BOOL_BYTES: st.SearchStrategy[bytes] = pick(b"\x00", b"\x01", b"\x02", b"\xff")
TEXT_FILL: st.SearchStrategy[bytes] = pick(b"\x00", b" ")
INTEGER_WIDTHS: dict[int, int] = {TypeCode.INT4: 4, TypeCode.INT1: 1, TypeCode.INT2: 2, TypeCode.INT8: 8}


def wrapped(value: int, width: int) -> bytes:
    """`value` modulo 2**(8*width), little-endian."""
    return (value % (1 << (8 * width))).to_bytes(width, "little")


@functools.cache
def texts(codec: str, max_size: int = 16) -> st.SearchStrategy[str]:
    return st.text(st.characters(codec=codec), max_size=max_size)


@functools.cache
def text_bodies(*codecs: str) -> st.SearchStrategy[bytes]:
    encoded = [texts(codec, 10).map(functools.partial(str.encode, encoding=codec)) for codec in codecs]
    return st.one_of(*encoded, st.binary(max_size=10), pick(*AWKWARD_TEXT))


def field_bytes(draw: Draw, code: int, size: int, char_enc: str) -> bytes:
    """Bytes for a fixed field of type `code`, often at the edge of what it holds."""
    if code == TypeCode.DATE:
        return wrapped(draw(DAYS), min(max(size, 1), 8))
    if code == TypeCode.TIME:
        return wrapped(draw(TIMES), min(max(size, 1), 8))
    if code == TypeCode.TIMESTAMP:
        return wrapped(draw(TIMESTAMPS), 8)
    if code in (TypeCode.INTERVAL, TypeCode.TIMETZ):
        total = min(max(size, 5), 24)
        time_width = min(total - 4, 8)
        time_part, gap, word = draw(TIME_PARTS), draw(exactly(total - 4 - time_width)), draw(TRAILING_WORDS)
        return wrapped(time_part, time_width) + gap + wrapped(word, 4)
    if code == TypeCode.NUMERIC:
        return draw(COEFFICIENTS)  # 16 bytes serve every coefficient width
    if code == TypeCode.FIXED_TEXT:
        width = min(max(size, 0), 32)
        return (draw(text_bodies(body_codec(char_enc))) + draw(TEXT_FILL) * width)[:width]
    if code == TypeCode.BOOL:
        return draw(BOOL_BYTES)
    if code in (TypeCode.FLOAT8, TypeCode.FLOAT4):
        return draw(FLOAT_BYTES[8 if code == TypeCode.FLOAT8 else 4])
    return draw(exactly(INTEGER_WIDTHS.get(code, 8)))


DAMAGE = pick("cut", "byte", "text", "append")
BYTES = ints(0, 255)
AWKWARD = pick(*AWKWARD_TEXT)
SOME_BYTES = st.binary(min_size=1, max_size=8)


def damaged(draw: Draw, data: bytes) -> bytes:
    """`data` as it is, or cut short, with bytes changed, with awkward text
    written over it, or with bytes added."""
    buf = bytearray(data)
    for _ in range(draw(ints(0, 3))):
        kind = draw(DAMAGE)
        if kind == "cut":
            del buf[draw(ints(0, len(buf))) :]
        elif kind == "byte" and buf:
            buf[draw(ints(0, len(buf) - 1))] = draw(BYTES)
        elif kind == "text":
            at = draw(ints(0, len(buf)))
            piece = draw(AWKWARD)
            buf[at : at + len(piece)] = piece
        elif kind == "append":
            buf += draw(SOME_BYTES)
    return bytes(buf)


def row_for(draw: Draw, meta: Meta) -> bytes:
    """Row data for `meta`: random bytes, or a row laid out by the metadata
    with edge values in its fixed fields and text in its varying fields,
    then perhaps damaged."""
    if chance(draw, 5):
        return draw(st.binary(min_size=meta.bitmap_length, max_size=meta.bitmap_length + 100))
    fixed_area = max(meta.fixed_fields_size, 2 + meta.bitmap_length)
    row = bytearray(draw(exactly(fixed_area)))
    for index in range(meta.num_fields):
        code, size, _, offset, fixed, _ = meta.field(index)
        if (fixed == 0 and meta.num_varying > 0) or not 0 <= offset < len(row) or chance(draw, 2):
            continue
        value = field_bytes(draw, code, size, meta.char_enc)[: len(row) - offset]
        row[offset : offset + len(value)] = value
    bodies = text_bodies(*sorted({body_codec(meta.char_enc), body_codec(meta.client_enc)}))
    for index in range(max(meta.num_varying, 0)):
        body = draw(bodies)
        length = draw(ints(0, 0xFFFF)) if chance(draw, 16) else len(body) + 2  # now and then a wrong length
        row += length.to_bytes(2, "little") + body
        if length & 1 and (index < meta.num_varying - 1 or chance(draw, 2)):
            row.append(draw(BYTES))
    if chance(draw, 6):
        # Cut to little more than the bitmap: bitmap bytes and fields past the end.
        del row[meta.bitmap_length + draw(ints(0, 4)) :]
    return damaged(draw, bytes(row))


# ---------------------------------------------------------------------------
# Rows made by the row encoder

EPOCH = datetime.date(2000, 1, 1).toordinal()
FIRST_DAY, LAST_DAY = datetime.date.min.toordinal() - EPOCH, datetime.date.max.toordinal() - EPOCH
USECS_PER_DAY = 86_400_000_000


@functools.cache
def signed(width: int) -> st.SearchStrategy[int]:
    return st.integers(-(2 ** (8 * width - 1)), 2 ** (8 * width - 1) - 1)


def counts(width: int, low: int, high: int) -> st.SearchStrategy[int]:
    """The counts from `low` to `high` that fit in `width` signed bytes."""
    bound = 2 ** (8 * min(width, 8) - 1)
    return ints(max(low, -bound), min(high, bound - 1))


def time_of(usecs: int, tzinfo: datetime.tzinfo | None = None) -> datetime.time:
    seconds, usec = divmod(usecs, 1_000_000)
    return datetime.time(seconds // 3600, seconds // 60 % 60, seconds % 60, usec, tzinfo=tzinfo)


def fitting(text: str, codec: str, size: int) -> str:
    while len(text.encode(codec)) > size:
        text = text[:-1]
    return text


ZONES = ints(-86_399, 86_399).map(lambda s: datetime.timezone(datetime.timedelta(seconds=s)))


@functools.cache
def column_values(code: int, size: int, true_size: int, char_enc: str, client_enc: str) -> st.SearchStrategy[Any]:
    """Values the row encoder takes for a column of that shape."""
    if code not in KNOWN_CODES:
        return st.none()  # the decoders know no value of it
    code = TypeCode(code)
    if code in INTEGER_WIDTHS:
        return signed(INTEGER_WIDTHS[code])
    if code == TypeCode.FLOAT8:
        return st.floats()
    if code == TypeCode.FLOAT4:
        return st.floats(width=32)
    if code == TypeCode.BOOL:
        return st.booleans()
    if code == TypeCode.DATE:
        return counts(size, FIRST_DAY, LAST_DAY).map(lambda d: datetime.date.fromordinal(EPOCH + d))
    if code == TypeCode.TIME:
        return counts(size, 0, USECS_PER_DAY - 1).map(time_of)
    if code == TypeCode.TIMESTAMP:
        return st.datetimes()
    if code == TypeCode.NUMERIC:
        width = 16 if true_size > 11 else 4 if true_size < 8 else 8
        return signed(width).map(lambda c: Decimal(f"{c}E-{size & 0xFF}"))
    if code == TypeCode.INTERVAL:
        return st.builds(Interval, signed(min(size - 4, 8)), st.just(0), signed(4))
    if code == TypeCode.TIMETZ:
        return st.builds(time_of, counts(min(size - 4, 8), 0, USECS_PER_DAY - 1), ZONES)
    if code == TypeCode.FIXED_TEXT:
        return texts(char_enc, size).map(lambda s: fitting(s, char_enc, size))
    return texts(client_enc if code in (TypeCode.CLIENT_FIXED_TEXT, TypeCode.CLIENT_TEXT) else char_enc)


ENCODER_CODES = weighted(TYPE_CODES, pick(0, 1, 5, 14, 17, 24, 27, 34, 99), odds=3)
SHAPES = {
    TypeCode.DATE: pick(1, 2, 3, 4, 5, 8, 12),
    TypeCode.TIME: pick(2, 3, 4, 5, 8, 12),
    TypeCode.TIMESTAMP: pick(8, 12),
    TypeCode.INTERVAL: ints(5, 20),
    TypeCode.TIMETZ: ints(5, 20),
    TypeCode.FIXED_TEXT: ints(1, 16),
    TypeCode.CLIENT_FIXED_TEXT: ints(0, 12),
    TypeCode.CLIENT_TEXT: st.just(0),
}
NUMERIC_TRUE_SIZES = pick(4, 6, 8, 10, 16, 20)


def encoder_column(draw: Draw) -> tuple[int, int, int]:
    """A column for `RowLayout.pack`: type code, size, true size."""
    code = draw(ENCODER_CODES)
    if code not in KNOWN_CODES:
        return code, draw(ints(1, 8)), 0
    if code in INTEGER_WIDTHS:
        return code, INTEGER_WIDTHS[TypeCode(code)], 0
    if code == TypeCode.NUMERIC:
        # Only the low byte of the size is the scale.
        return code, draw(ints(0, 255)) + 256 * draw(ints(0, 2)), draw(NUMERIC_TRUE_SIZES)
    fixed = {TypeCode.FLOAT8: 8, TypeCode.FLOAT4: 4, TypeCode.BOOL: 1}
    if code in fixed:
        return code, fixed[TypeCode(code)], 0
    return code, draw(SHAPES.get(TypeCode(code), ints(0, 50))), 0


@dataclass
class EncodedCase:
    meta: Meta
    rows: list[bytes]


@st.composite
def encoded_cases(draw: st.DrawFn, max_rows: int = 3) -> EncodedCase:
    """Up to `max_rows` rows of up to 40 columns, laid out as the server lays
    them out and written by the row encoder."""
    char_enc, client_enc = draw(CODEC_CHOICE), draw(CODEC_CHOICE)
    shapes = [encoder_column(draw) for _ in range(mostly(draw, ints(0, 40), ints(0, 8), odds=3))]
    nulls_allowed = draw(st.booleans())
    layout = RowLayout.pack(shapes, nulls_allowed=nulls_allowed)
    encoder = RowEncoder(layout, char_enc=char_enc, client_enc=client_enc)
    strategies = [column_values(*shape, char_enc, client_enc) for shape in shapes]
    rows = []
    for _ in range(draw(ints(1, max_rows))):
        values = [None if nulls_allowed and chance(draw, 5) else draw(values) for values in strategies]
        rows.append(encoder.encode_row(values))
    return EncodedCase(Meta.of(layout, char_enc, client_enc), rows)


BUFFER_KINDS = pick(bytes, bytes, bytearray, memoryview)


# ---------------------------------------------------------------------------
# Rows and batches in the data model


@DIFFERENTIAL
@given(data=st.data())
def test_rows_of_random_layouts_agree(data: st.DataObject) -> None:
    meta = data.draw(free_metas(), label="meta")
    row = row_for(data.draw, meta)
    buffer = data.draw(BUFFER_KINDS, label="buffer")
    got = compare("process_tavix_row", buffer(row), *meta.args())
    # The compiled decoder gives the same row (or the same error, with the sizes added).
    compiled = compare_compiled("row", meta.args(), buffer(row))
    if got.error is None:
        assert difference(compiled.value, got.value) is None
    else:
        assert type(compiled.error) is type(got.error)
        assert str(compiled.error).startswith(str(got.error))


@DIFFERENTIAL
@given(case=encoded_cases(), data=st.data())
def test_encoded_rows_agree_whole_and_damaged(case: EncodedCase, data: st.DataObject) -> None:
    for row in case.rows:
        compare("process_tavix_row", damaged(data.draw, row), *case.meta.args())


TAILS = pick("none", "partial", "other type", "random", "short row", "huge length")
HEADERS = exactly(8)
OTHER_TYPES = pick(*(byte for byte in range(256) if byte != ord("Y")))


def tail(draw: Draw, meta: Meta, rows: list[bytes]) -> bytes:
    """What may follow the complete row messages of a stream."""
    row = rows[0] if rows else draw(st.binary(max_size=20))
    message = frame_row(row, header=draw(HEADERS))
    kind = draw(TAILS)
    if kind == "none":
        end = b""
    elif kind == "partial":
        end = message[: draw(ints(0, len(message) - 1))]
    elif kind == "other type":
        end = bytes([draw(OTHER_TYPES)]) + message[1:]
    elif kind == "random":
        end = draw(st.binary(max_size=40))
    elif kind == "short row":
        # Complete, but too short for the null bitmap: the call fails.
        end = frame_row(bytes(draw(ints(0, max(meta.bitmap_length - 1, 0)))))
    else:
        end = b"Y" + draw(HEADERS) + b"\xff\xff\xff\xff" + row
    # Nothing after the end of the row messages is looked at.
    return end + (message if draw(st.booleans()) else b"")


def batch_stream(data: st.DataObject) -> tuple[Meta, list[bytes], bytes]:
    """Metadata, row data (encoded and damaged, or made for a random layout)
    and a stream of their row messages followed by some tail."""
    if data.draw(st.booleans(), label="encoded"):
        case = data.draw(encoded_cases(max_rows=5), label="case")
        meta, rows = case.meta, [damaged(data.draw, row) for row in case.rows]
    else:
        meta = data.draw(free_metas(), label="meta")
        rows = [row_for(data.draw, meta) for _ in range(data.draw(ints(0, 4)))]
    stream = b"".join(frame_row(row, header=data.draw(HEADERS)) for row in rows)
    stream += tail(data.draw, meta, rows)
    return meta, rows, stream


@DIFFERENTIAL
@given(data=st.data())
def test_batches_agree(data: st.DataObject) -> None:
    meta, rows, stream = batch_stream(data)
    buffer = data.draw(BUFFER_KINDS, label="buffer")
    got = compare("process_tavix_batch", buffer(stream), *meta.args())
    compiled = compare_compiled("batch", meta.args(), buffer(stream))
    if got.error is None:
        # Each row as the twin decodes it alone.
        decoded, consumed = got.value
        singles = [twin.process_tavix_row(row, *meta.args()) for row in rows[: len(decoded)]]
        assert difference(decoded[: len(singles)], singles) is None
        # The compiled decoder takes the same rows and says why it stopped.
        assert compiled.error is None
        assert difference(compiled.value[:2], (decoded, consumed)) is None
        assert compiled.value[2] in ("end", "incomplete", "not_row")
        assert (compiled.value[2] == "end") == (consumed == len(stream))
    elif isinstance(got.error, ValueError) and compiled.error is None:
        # A row message too short for its bitmap: the rows before it come back.
        compiled_rows, consumed, stop = compiled.value
        assert stop == "short_row"
        assert difference(compiled_rows, [twin.process_tavix_row(row, *meta.args()) for row in rows[: len(compiled_rows)]]) is None


# ---------------------------------------------------------------------------
# The column path: the native Arrow batches against the twin's, which pyarrow
# builds from the twin's object rows


def comparable(pa: Any, batch: Any) -> Any:
    """`batch` with its float columns as their bit patterns, widened to 64
    bits: Arrow's equality takes NaN for unequal to itself and -0.0 for equal
    to 0.0. A float32 is compared as the double it widens to, which is the
    object path's value: the native column keeps a signalling NaN's bits as
    they are, while the twin's column, made from that double, has them quiet."""
    columns = []
    for column in batch.columns:
        if pa.types.is_float32(column.type):
            column = column.cast(pa.float64())
        if pa.types.is_float64(column.type):
            column = column.view(pa.int64())
        columns.append(column)
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names) if columns else batch


def arrow_mapped(pa: Any, arrow_type: Any, value: object) -> object:
    """An object path value as the Arrow column of `arrow_type` gives it back
    through to_pylist()."""
    if value is None:
        return None
    if isinstance(value, Interval):
        return pa.MonthDayNano([value.months, 0, value.microseconds * 1000])
    if isinstance(value, datetime.time) and value.tzinfo is not None:
        offset = value.utcoffset()
        assert offset is not None
        return {"time": value.replace(tzinfo=None), "utc_offset": offset.days * 86400 + offset.seconds}
    if isinstance(value, Decimal) and pa.types.is_string(arrow_type):
        return str(value)
    return value


def assert_arrow_agree(call: str, got: Outcome, want: Outcome) -> None:
    report = f"{call}\n  native: {got!r}\n  twin:   {want!r}"
    if got.error is not None or want.error is not None:
        assert got.error is not None and want.error is not None, report
        assert type(got.error) is type(want.error), report
        if isinstance(got.error, ValueError) or str(got.error).startswith("names["):
            assert str(got.error) == str(want.error), report
        return
    pa = pytest.importorskip("pyarrow")
    (native_batch, *native_rest), (twin_batch, *twin_rest) = got.value, want.value
    assert native_rest == twin_rest, report
    assert (native_batch.num_rows, native_batch.num_columns) == (twin_batch.num_rows, twin_batch.num_columns)
    native_rb, twin_rb = pa.record_batch(native_batch), pa.record_batch(twin_batch)
    native_rb.validate(full=True)
    assert native_rb.schema.equals(twin_rb.schema), f"{native_rb.schema}\nvs\n{twin_rb.schema}\n{report}"
    assert native_rb.num_rows == twin_rb.num_rows == native_batch.num_rows, report
    assert comparable(pa, native_rb).equals(comparable(pa, twin_rb)), (
        f"{native_rb.to_pylist()}\nvs\n{twin_rb.to_pylist()}\n{report}")


NAME_LISTS = st.lists(st.text(max_size=4), max_size=3)


def column_names(draw: Draw, count: int) -> Any:
    """None, or names for `count` columns: now and then too few or too many, or one not a str."""
    if chance(draw, 2):
        return None
    names: list[Any] = [draw(texts("utf-8", 4)) for _ in range(min(count, 50))]
    if chance(draw, 10):
        names = draw(NAME_LISTS)  # mostly the wrong number
    elif names and chance(draw, 10):
        names[draw(ints(0, len(names) - 1))] = draw(pick(b"x", 3, None))
    elif names and chance(draw, 20):
        names[0] = "\udc80"  # no UTF-8 for a lone surrogate: arrow_batch refuses it
    return names


@DIFFERENTIAL
@given(data=st.data())
def test_arrow_batches_agree(data: st.DataObject) -> None:
    """The native column path and the twin's give the same batch (the same
    schema, the same values, bit for bit for floats), the same bytes consumed
    and stop reason, or the same error; and the native batch is valid Arrow
    data whose values are the object path's under the column mapping."""
    pa = pytest.importorskip("pyarrow")
    meta, rows, stream = batch_stream(data)
    names = column_names(data.draw, meta.num_fields) if meta.num_fields <= 50 else None
    max_rows = mostly(data.draw, st.none(), ints(1, 5), odds=3)
    buffer = data.draw(BUFFER_KINDS, label="buffer")
    outcomes = []
    for module in (native_compiled, twin_compiled):
        built = outcome(module.CompiledDecoder, meta.args(), {"names": names})
        outcomes.append(built if built.error else outcome(built.value.arrow_batch, (buffer(stream),),
                                                          {"max_rows": max_rows}))
    got, want = outcomes
    call = f"CompiledDecoder(*{meta.args()!r}, names={names!r}).arrow_batch({stream!r}, max_rows={max_rows})"
    assert_arrow_agree(call, got, want)
    event(f"arrow_batch raises {type(got.error).__name__}" if got.error else f"arrow_batch stops {got.value[2]}")
    if got.error is not None:
        return
    batch, consumed, stop = got.value
    # The object path's rows, under the column mapping.
    object_rows, object_consumed, object_stop = native_compiled.CompiledDecoder(*meta.args()).batch(stream)
    assert len(object_rows) >= batch.num_rows
    if stop != "full":
        assert (len(object_rows), consumed, stop) == (batch.num_rows, object_consumed, object_stop)
    else:
        assert batch.num_rows == max_rows and consumed < object_consumed
    record_batch = pa.record_batch(batch)
    for index, column in enumerate(record_batch.columns):
        expected = [arrow_mapped(pa, column.type, row[index]) for row in object_rows[: batch.num_rows]]
        found = difference(column.to_pylist(), expected, f"column {index}")
        assert found is None, f"{found}\n{call}"
        event(f"a column of {column.type}")


# ---------------------------------------------------------------------------
# Decimal contexts

SIGNALS = [decimal.Clamped, decimal.DivisionByZero, decimal.Inexact, decimal.InvalidOperation, decimal.Overflow,
           decimal.Rounded, decimal.Subnormal, decimal.Underflow, decimal.FloatOperation]
ROUNDINGS = [decimal.ROUND_05UP, decimal.ROUND_CEILING, decimal.ROUND_DOWN, decimal.ROUND_FLOOR,
             decimal.ROUND_HALF_DOWN, decimal.ROUND_HALF_EVEN, decimal.ROUND_HALF_UP, decimal.ROUND_UP]
# Wide enough that no numeric of the row format is rounded in it.
WIDE = {"prec": 200, "Emax": decimal.MAX_EMAX, "Emin": decimal.MIN_EMIN, "traps": []}

decimal_contexts = st.one_of(
    st.just({"prec": 5, "traps": [decimal.Inexact, decimal.Rounded]}),
    st.fixed_dictionaries(
        {
            "prec": st.integers(1, 50),
            "rounding": st.sampled_from(ROUNDINGS),
            "Emax": st.one_of(st.integers(0, 400), st.just(decimal.MAX_EMAX)),
            "Emin": st.one_of(st.integers(-400, 0), st.just(decimal.MIN_EMIN)),
            "clamp": st.integers(0, 1),
            "traps": st.lists(st.sampled_from(SIGNALS), unique=True),
        }
    ),
)


def in_context(context: dict[str, Any], function: Callable[..., Any], *args: Any) -> tuple[Outcome, set[str]]:
    """The outcome of the call in a fresh context made from `context`, and the flags it raised."""
    with decimal.localcontext(decimal.Context(flags=[], **context)) as current:
        result = outcome(function, args, {})
        return result, {signal.__name__ for signal, raised in current.flags.items() if raised}


@DIFFERENTIAL
@given(
    context=decimal_contexts,
    payload=st.one_of(st.binary(max_size=24), st.sampled_from(NUMERIC_PATTERNS)),
    offset=st.integers(-2, 8),
    chunk_len=st.one_of(st.sampled_from([4, 8, 16]), st.integers(-2, 24), st.sampled_from([INT32_MAX, INT32_MIN])),
    scale=st.one_of(st.integers(0, 255), st.integers(-40, -1), st.integers(256, INT32_MAX), st.integers(INT32_MIN, -1)),
)
def test_format_numeric_agrees_in_any_decimal_context(
    context: dict[str, Any], payload: bytes, offset: int, chunk_len: int, scale: int
) -> None:
    args = (payload, offset, chunk_len, scale)
    got, got_flags = in_context(context, native.format_numeric, *args)
    want, want_flags = in_context(context, twin.format_numeric, *args)
    assert_agree(f"format_numeric{args!r} in {context}", got, want)
    assert got_flags == want_flags, f"flags in {context}: native {got_flags}, twin {want_flags}"
    if scale >= 0:
        # No context rounds, flags or traps a numeric with a scale of 0 or more.
        exact, _ = in_context(WIDE, native.format_numeric, *args)
        assert_agree(f"format_numeric{args!r} in {context} and in a wide context", got, exact)
        assert got_flags == set()


@DIFFERENTIAL
@given(context=decimal_contexts, data=st.data())
def test_numeric_fields_agree_in_any_decimal_context(context: dict[str, Any], data: st.DataObject) -> None:
    count = data.draw(ints(1, 6), label="count")
    true = [mostly(data.draw, *true_sizes(TypeCode.NUMERIC)) for _ in range(count)]
    sizes = [mostly(data.draw, *declared_sizes(TypeCode.NUMERIC)) for _ in range(count)]
    offsets = [2 + bitmap_length(count) + 16 * index for index in range(count)]
    meta = Meta([7] * count, sizes, true, offsets, [16] * count, list(range(count)), count, 0, offsets[-1] + 16, 0)
    row = bytes(2 + bitmap_length(count)) + b"".join(data.draw(COEFFICIENTS) for _ in range(count))
    row = damaged(data.draw, row)
    got, got_flags = in_context(context, native.process_tavix_row, row, *meta.args())
    want, want_flags = in_context(context, twin.process_tavix_row, row, *meta.args())
    assert_agree(f"process_tavix_row({row!r}, {meta}) in {context}", got, want)
    assert got_flags == want_flags == set()
    exact, _ = in_context(WIDE, native.process_tavix_row, row, *meta.args())
    assert_agree(f"process_tavix_row({row!r}, {meta}) in {context} and in a wide context", got, exact)


# ---------------------------------------------------------------------------
# Calls outside the data model


class Index:
    """An integer only through ``__index__``, which may return anything."""

    def __init__(self, value: object) -> None:
        self.value = value

    def __index__(self) -> Any:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value!r})"


class NoIndex(Exception):
    pass


class RaisingIndex:
    def __index__(self) -> int:
        raise NoIndex("no index here")

    def __repr__(self) -> str:
        return "RaisingIndex()"


class ClearingIndex:
    """Empties a metadata list from inside ``__index__``, then counts as `value`."""

    def __init__(self, victim: list[Any], value: int) -> None:
        self.victim = victim
        self.value = value

    def __index__(self) -> int:
        self.victim.clear()
        return self.value

    def __repr__(self) -> str:
        return f"ClearingIndex({self.value})"


class IntSubclass(int):
    pass


class BytesSubclass(bytes):
    pass


class StrSubclass(str):
    pass


class OddList(list):  # type: ignore[type-arg]
    """A list whose Python-level length and items lie: the decoders read the
    list's own storage."""

    def __len__(self) -> int:
        return 0

    def __getitem__(self, index: Any) -> Any:
        return 3


JUNK = [1.5, float("nan"), "7", None, b"1", 2**63, INT64_MIN - 1, 2**64, -(2**100), Index("3"), Index(2.0),
        Index(2**64), RaisingIndex(), Decimal(3), 3j]

# An item: ("int", v), ("index", v), ("intsub", v), ("clear", list number, v) or ("junk", object).
Item = tuple[Any, ...]


WRAPPERS = ["int"] * 6 + ["index", "intsub", "bool"]


def int_item(wrapper: str, value: int) -> Item:
    return ("int", value % 2 == 1) if wrapper == "bool" else (wrapper, value)


def items(values: st.SearchStrategy[int]) -> tuple[st.SearchStrategy[Item], st.SearchStrategy[Item]]:
    """Items standing for `values`: (without junk, with junk now and then)."""
    int_items = st.builds(int_item, pick(*WRAPPERS), values)
    return int_items, weighted(int_items, pick(*JUNK).map(lambda o: ("junk", o)), odds=10)


def resolved(item: Item) -> int | None:
    """The integer the item stands for, or None for junk."""
    return None if item[0] == "junk" else int(item[-1])


def with_value(item: Item, value: int) -> Item:
    return (*item[:-1], value)


def made(item: Item, lists: list[Any]) -> Any:
    kind, value = item[0], item[-1]
    if kind == "index":
        return Index(value)
    if kind == "intsub":
        return IntSubclass(value)
    if kind == "clear":
        return ClearingIndex(lists[item[1]], value)
    return value


def wide(common: st.SearchStrategy[int]) -> st.SearchStrategy[int]:
    edges = [INT32_MAX, 2**31, INT32_MIN, 2**32 + 3, INT64_MAX, INT64_MIN]
    return weighted(common, st.one_of(INT64, pick(*edges)))


METADATA_ITEMS = [  # in the order of the arguments
    items(wide(TYPE_CODES)),
    items(wide(ints(-3, 24))),
    items(wide(st.one_of(pick(4, 8, 16), ints(-3, 24)))),
    items(wide(ints(-3, 60))),
    items(wide(pick(0, 0, 1, 4, 8))),
    items(wide(ints(-3, 50))),
]
BEYOND_INT = pick(2**31, INT32_MIN - 1, 2**63, 2**64, -(2**70))
COUNT_ITEMS = [  # numFields, nullsAllowed, fixedFieldsSize, numVaryingFields
    items(weighted(ints(-3, 40), st.one_of(ints(0, 300), INT32, BEYOND_INT), odds=3)),
    items(weighted(pick(0, 1), st.one_of(INT32, BEYOND_INT), odds=6)),
    items(weighted(ints(-4, 64), st.one_of(INT32, BEYOND_INT), odds=6)),
    items(weighted(ints(-2, 12), st.one_of(INT32, BEYOND_INT), odds=6)),
]
CODEC_NAMES = weighted(
    CODEC_CHOICE,
    st.one_of(
        pick("UTF8", "Latin 1", "utf_16", "utf-8-sig", "cp037", "cp437", "koi8_r", "mac_roman", "charmap",
             "unicode_escape", "utf-32", "hex", "rot13", "base64", "no-such-codec", ""),
        st.text(max_size=10),
        pick(b"utf-8", None, 5, StrSubclass("utf-8"), "utf-8\x00", "\ud800"),
    ),
    odds=4,
)
DATA_KINDS: dict[str, Callable[[bytes], Any]] = {
    "bytes": bytes,
    "bytes subclass": BytesSubclass,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "strided memoryview": lambda b: memoryview(b)[::2],
    "array": lambda b: array.array("B", b),
    "str": lambda b: b.decode("latin-1"),
    "None": lambda b: None,
    "int": len,
}
data_arguments = st.tuples(
    weighted(st.just("bytes"), pick(*sorted(DATA_KINDS)), odds=6), st.binary(max_size=64)
)
# Now and then a call with the wrong number of arguments, or with keywords.
DEVIATIONS = pick(*["none"] * 14, "arity", "keywords")
KEYWORDS: st.SearchStrategy[dict[str, Any]] = st.sampled_from([{"data": b""}, {"offset": 0}, {"encoding": "utf-8"}])

MAX_FIELDS = 300  # fields planned by a call that can get past the bitmap check
MAX_VARYING_INDEX = 4096  # a varying index sizes the offset table
MAX_TEXT_WIDTH = 65536  # a code-25 field is filled with spaces to its width


def keep_allocations_small(function: str, data_len: int, lists: list[tuple[str, list[Item]]],
                           counts: list[Item]) -> None:
    """Bounds, in place, what would make a legitimate call allocate a lot: the
    number of fields of a call that gets past the bitmap check, a varying index
    inside the varying area, the width of a code-25 field."""
    num_fields = resolved(counts[0])
    if num_fields is None:
        return
    if num_fields > MAX_FIELDS and (function == "process_tavix_batch" or bitmap_length(num_fields) <= data_len):
        num_fields %= MAX_FIELDS + 1
        counts[0] = with_value(counts[0], num_fields)
    num_varying = resolved(counts[3])
    if num_fields > MAX_FIELDS or num_varying is None or any(kind in ("tuple", "other") for kind, _ in lists):
        return  # the call fails before it plans a field
    # A list emptied while it is read reads as zeros from then on: any field
    # may then be flagged varying.
    emptied = any(entry[0] == "clear" for _, entries in lists for entry in entries)
    # Past the end of every list, a field reads as zeros.
    for index in range(min(num_fields, max(len(entries) for _, entries in lists))):
        field = [entries[index] if index < len(entries) else ("int", 0) for _, entries in lists]
        code, size, _, offset, fixed, _ = map(resolved, field)
        varying = fixed == 0 or emptied
        if varying and num_varying > 0 and offset is not None and MAX_VARYING_INDEX < offset < num_varying:
            lists[3][1][index] = with_value(field[3], offset % (MAX_VARYING_INDEX + 1))
        if code == TypeCode.CLIENT_FIXED_TEXT and size is not None and i32(size) > MAX_TEXT_WIDTH:
            lists[1][1][index] = with_value(field[1], size % (MAX_TEXT_WIDTH + 1))


@dataclass
class RowCall:
    """A row decoder call made of arbitrary arguments; `make` builds them anew."""

    function: str
    data: tuple[str, bytes]
    lists: list[tuple[str, list[Item]]]  # kind ("list", "odd list", "tuple" or "other"), items
    counts: list[Item]
    codecs: list[Any]
    arity: int
    kwargs: dict[str, Any]

    def make(self) -> Arguments:
        kind, payload = self.data
        containers: list[Any] = []
        for list_kind, _ in self.lists:
            containers.append(OddList() if list_kind == "odd list" else [])
        metadata: list[Any] = []
        for container, (list_kind, entries) in zip(containers, self.lists, strict=True):
            values = [made(entry, containers) for entry in entries]
            list.extend(container, values)
            if list_kind == "tuple":
                metadata.append(tuple(values))
            elif list_kind == "other":
                metadata.append(dict(enumerate(values)))
            else:
                metadata.append(container)
        ints = [made(entry, containers) for entry in self.counts]
        args = (DATA_KINDS[kind](payload), *metadata, *ints, *self.codecs)
        return (args + (None,) * (self.arity - len(args)))[: self.arity], dict(self.kwargs)


LIST_KINDS = pick("odd list", "tuple", "other")
ROW_KEYWORDS: st.SearchStrategy[dict[str, Any]] = st.sampled_from([{"data": b""}, {"numFields": 0}, {"char_enc": "utf-8"}])


@st.composite
def row_calls(draw: st.DrawFn, function: str) -> RowCall:
    junk = int(chance(draw, 4))  # one call in four has junk among its integers
    counts = [draw(choices[junk]) for choices in COUNT_ITEMS]
    n = resolved(counts[0])
    if n is not None and 0 <= n <= 24 and draw(st.booleans()):
        length = n
    else:
        length = mostly(draw, ints(0, 8), ints(0, 60), odds=8)
    lists = []
    for choices in METADATA_ITEMS:
        entries = [draw(choices[junk]) for _ in range(length)]
        if entries and chance(draw, 16):
            # An item whose __index__ empties one of the lists while they are read.
            at = draw(ints(0, len(entries) - 1))
            entries[at] = ("clear", draw(ints(0, 5)), resolved(entries[at]) or 0)
        lists.append((mostly(draw, st.just("list"), LIST_KINDS, odds=48), entries))
    data = draw(data_arguments)
    keep_allocations_small(function, len(data[1]), lists, counts)
    codecs = [mostly(draw, CODEC_CHOICE, CODEC_NAMES) for _ in range(2)]
    deviation = draw(DEVIATIONS)
    arity = draw(ints(0, 15)) if deviation == "arity" else 13
    keywords = draw(ROW_KEYWORDS) if deviation == "keywords" else {}
    return RowCall(function, data, lists, counts, codecs, arity, keywords)


@pytest.mark.parametrize("function", ["process_tavix_row", "process_tavix_batch"])
@DIFFERENTIAL
@given(data=st.data())
def test_row_calls_with_any_arguments_agree(function: str, data: st.DataObject) -> None:
    call = data.draw(row_calls(function), label="call")
    compare_made(function, call.make)


# The standalone functions and the kinds of their positional arguments:
# y bytes, i a C int, s a codec name.
STANDALONE = {
    "hello": "",
    "parse_int8": "yi", "parse_int16": "yi", "parse_int32": "yi", "parse_int64": "yi",
    "parse_float32": "yi", "parse_float64": "yi", "parse_bool": "yi",
    "parse_date": "yii", "parse_time": "yii", "parse_timestamp": "yii",
    "format_numeric": "yiii", "decode_str": "yiis", "decode_var_str": "yis",
}
C_INTS = weighted(
    weighted(ints(0, 8), ints(-3, 44), odds=2),
    st.one_of(
        INT32,
        pick(INT32_MAX, INT32_MIN, INT32_MAX - 7, INT32_MAX - 1, INT32_MIN + 1),
        BEYOND_INT,
        ints(-3, 44).map(Index),
        ints(-3, 44).map(IntSubclass),
        st.booleans(),
        pick(1.5, "3", None, RaisingIndex(), Index(2**40), Index("3"), Decimal(2)),
    ),
    odds=3,
)
# A length-prefixed text whose length is right, or off by a little.
PREFIXED_TEXT = st.builds(
    lambda body, error: ((len(body) + 2 + error) % 0x10000).to_bytes(2, "little") + body,
    text_bodies(*TEXT_CODECS),
    weighted(st.just(0), ints(-3, 3)),
)
STANDALONE_PAYLOADS = st.one_of(
    st.binary(max_size=40),
    PREFIXED_TEXT,
    pick(b"\x05\x00abc", b"\x06\x00abc", b"\x02\x00", b"\x01\x00", b"\x05\x00\xff\xfe\xfd", *NUMERIC_PATTERNS),
    pick(*DAY_EDGES, *TIME_EDGES, *TIMESTAMP_EDGES).map(lambda v: wrapped(v, 8)),
)
STANDALONE_DATA = weighted(
    STANDALONE_PAYLOADS,
    st.tuples(pick(*sorted(DATA_KINDS)), STANDALONE_PAYLOADS).map(lambda kind: DATA_KINDS[kind[0]](kind[1])),
    odds=10,
)
ARGUMENT_KINDS = {"y": STANDALONE_DATA, "i": C_INTS, "s": CODEC_NAMES}
HELLO_ARGUMENTS = st.lists(pick(0, "x", None, b"", 1.5), max_size=3)


@pytest.mark.parametrize("function", sorted(STANDALONE))
@DIFFERENTIAL
@given(data=st.data())
def test_standalone_functions_with_any_arguments_agree(function: str, data: st.DataObject) -> None:
    kinds = STANDALONE[function]
    if kinds:
        args = [data.draw(STANDALONE_DATA, label="data")]
        size = len(args[0]) if isinstance(args[0], bytes) else 8
        for kind in kinds[1:]:
            # Offsets and lengths mostly within the data.
            common = ints(0, size) if kind == "i" else ARGUMENT_KINDS[kind]
            args.append(mostly(data.draw, common, ARGUMENT_KINDS[kind], odds=2))
    else:
        args = data.draw(HELLO_ARGUMENTS, label="args")
    deviation = data.draw(DEVIATIONS, label="deviation")
    if deviation == "arity":
        arity = data.draw(ints(0, len(args) + 2), label="arity")
        args = (args + [0] * arity)[:arity]
    kwargs = data.draw(KEYWORDS, label="keywords") if deviation == "keywords" else {}
    compare_made(function, lambda: (tuple(args), dict(kwargs)))


# ---------------------------------------------------------------------------
# Fixed edge cases, so that every run sees them whatever the examples drawn.

WORKED_META = Meta([3, 16, 20], [4, 10, 8], [4, 0, 8], [4, 0, 8], [4, 0, 8], [0, 1, 2], 3, 1, 8, 1)
WORKED_ROW = bytes.fromhex("000004002a0000000500616263")

EDGE_CALLS: list[tuple[str, tuple[Any, ...]]] = [
    ("parse_int8", (b"\xff", 0)),
    ("parse_int8", (b"\xff", -1)),
    ("parse_int16", (b"\x00\x80", 0)),
    ("parse_int32", (bytes(8), INT32_MAX)),
    ("parse_int64", (b"\xff" * 7, 0)),
    ("parse_float32", (bytes.fromhex("0100807f"), 0)),  # a signalling NaN
    ("parse_float64", (bytes.fromhex("010000000000f07f"), 0)),
    ("parse_bool", (b"\x02", 0)),
    ("decode_str", (b"abcdef", 4, 3, "utf-8")),
    ("decode_str", (b"abcdef", INT32_MAX, INT32_MAX, "utf-8")),
    ("decode_str", (b"abcdef", -1, 2, "utf-8")),
    ("decode_str", (b"abcdef", 2, -1, "utf-8")),
    ("decode_str", (b"", 0, 0, "no-such-codec")),
    ("decode_str", (b"ab", 0, 2, "hex")),
    ("decode_var_str", (b"\x06\x00abc", 0, "utf-8")),
    ("decode_var_str", (b"\x05\x00abc", -1, "utf-8")),
    ("decode_var_str", (b"\x05\x00abc", INT32_MAX, "utf-8")),
    ("decode_var_str", (b"\x05\x00\xff\xfe\xfd", 0, "utf-8")),
    *[("parse_date", (wrapped(days, 8), 0, 8)) for days in DAY_EDGES],
    ("parse_date", (b"\xff\xff\xff", 0, 3)),
    ("parse_date", (bytes(8), 0, 0)),
    ("parse_date", (bytes(8), INT32_MAX, 8)),
    *[("parse_time", (wrapped(usecs, 8), 0, 8)) for usecs in TIME_EDGES],
    *[("parse_timestamp", (wrapped(usecs, 8), 0, 8)) for usecs in TIMESTAMP_EDGES],
    ("parse_timestamp", (bytes(16), 0, 12)),
    *[("format_numeric", (b"\xff" * 16, 0, 16, scale)) for scale in [0, 3, 255, INT32_MAX, -1, -30, INT32_MIN]],
    *[("format_numeric", (bytes(8) + b"\x01" * 12, 0, length, 2)) for length in range(-1, 21)],
    ("format_numeric", (bytes(8), INT32_MAX, INT32_MAX, 0)),
    ("process_tavix_row", (WORKED_ROW, *WORKED_META.args())),
    ("process_tavix_row", (b"", [], [], [], [], [], [], 0, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_row", (b"x", [], [], [], [], [], [], 16, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_row", (b"", [], [], [], [], [], [], INT32_MAX, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_row", (b"", [], [], [], [], [], [], -1, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_row", (b"", [], (), [], [], [], [], 0, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_batch", (frame_row(WORKED_ROW) + b"Y\x00\x00\x00", *WORKED_META.args())),
    ("process_tavix_batch", (frame_row(b""), [], [], [], [], [], [], 1, 0, 0, 0, "utf-8", "utf-8")),
    ("process_tavix_batch", (b"Y" * 12, [], [], [], [], [], [], 0, 0, 0, 0, "utf-8", "utf-8")),
]


@pytest.mark.parametrize(("function", "args"), EDGE_CALLS, ids=[f"{name}-{i}" for i, (name, _) in enumerate(EDGE_CALLS)])
def test_edge_calls_agree(function: str, args: tuple[Any, ...]) -> None:
    compare(function, *args)
