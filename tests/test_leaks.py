"""Nothing that a call allocates outlives it: every function of the native
module, on its successes and on each of its error paths, is called many
thousands of times, and neither the memory traced by tracemalloc nor the
reference counts of its arguments and of the objects it caches may grow.

Only the native module is measured. The pure-Python twin owns no memory
outside the interpreter's objects, and tracemalloc over its calls would
mostly measure the interpreter's own churn; its behaviour is covered by the
other test files."""

from __future__ import annotations

import contextlib
import ctypes
import datetime
import errno
import decimal
import gc
import struct
import sys
import tracemalloc
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from decimal import Decimal
from typing import Any, NamedTuple

import pytest
from conftest import SELECTED
from support import Rows, frame, le
from test_numeric import coefficient8, coefficient16
from test_rows import WORKED, WORKED_DATA

if "c" not in SELECTED:
    pytest.skip("the native implementation is not selected", allow_module_level=True)

import encodings.cp1252

from halvo_raderare import c_decoder, c_ext
from halvo_raderare.core import Interval
from halvo_raderare.types import timetz_out_timetzadt

# Each case is called this many times once warmed up. An object or a block of
# scratch memory left behind by every call adds CALLS blocks and at least
# CALLS bytes, far beyond these bounds, which only leave room for the few
# blocks that the measuring itself holds; a reference left behind shows in the
# reference counts, which must not move at all.
CALLS = 10_000
WARMUP = 200
LEAK_BYTES = 4096
LEAK_BLOCKS = 50

# Objects that the module keeps for the life of the process once it has used
# them: their reference counts must settle after the first call.
CACHED = {
    "decimal.Decimal": Decimal,
    "Interval": Interval,
    "timetz_out_timetzadt": timetz_out_timetzadt,
    "cp1252 decoding table": encodings.cp1252.decoding_table,
}

_NOT_TRACEMALLOC = [tracemalloc.Filter(False, tracemalloc.__file__)]
_clear_attribute_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def _snapshot() -> tracemalloc.Snapshot:
    # The interpreter's attribute cache keeps alive the last name strings it
    # was asked about, a bounded number that depends on where the allocator
    # put them; it is emptied so that only what the calls hold is counted.
    _clear_attribute_cache()
    gc.collect()
    return tracemalloc.take_snapshot().filter_traces(_NOT_TRACEMALLOC)


def traced_growth(call: Callable[[], object], calls: int = CALLS,
                  warmup: int = WARMUP) -> tuple[int, int, list[str]]:
    """Bytes and blocks still allocated after `calls` calls of `call` beyond
    what a warmed-up state holds, and the largest differences as text."""
    for _ in range(warmup):
        call()
    already_tracing = tracemalloc.is_tracing()
    if not already_tracing:
        tracemalloc.start()
    try:
        for _ in range(warmup):  # freelists and caches filled under tracing
            call()
        _snapshot()  # the first filtering fills caches of its own
        before = _snapshot()
        for _ in range(calls):
            call()
        after = _snapshot()
    finally:
        if not already_tracing:
            tracemalloc.stop()
    stats = after.compare_to(before, "lineno")
    top = [str(stat) for stat in stats[:5]]
    return sum(stat.size_diff for stat in stats), sum(stat.count_diff for stat in stats), top


def refcounts(watched: dict[str, object]) -> dict[str, int]:
    return {name: sys.getrefcount(obj) for name, obj in watched.items()}


def refcount_changes(watched: dict[str, object], before: dict[str, int]) -> dict[str, int]:
    now = refcounts(watched)
    return {name: now[name] - before[name] for name in now if now[name] != before[name]}


def assert_no_growth(call: Callable[[], object], watched: dict[str, object]) -> None:
    """Traced memory and the reference counts of `watched` do not grow over CALLS calls."""
    gc.collect()  # what earlier tests left in reference cycles goes now, not while counting
    before = refcounts(watched)
    size, blocks, top = traced_growth(call)
    grown = refcount_changes(watched, before)
    if grown:
        # A cache of the module's may take a reference once, when something
        # outside the calls (the codec registry, the collector) has changed
        # what it holds; a reference left behind by the calls themselves
        # shows again over as many calls more.
        gc.collect()
        before = refcounts(watched)
        for _ in range(CALLS):
            call()
        grown_again = refcount_changes(watched, before)
        assert not grown_again, f"reference counts changed over {CALLS} calls: {grown}, then again: {grown_again}"
    assert size < LEAK_BYTES and blocks < LEAK_BLOCKS, (
        f"{size} bytes in {blocks} blocks more after {CALLS} calls:\n" + "\n".join(top)
    )


@dataclass(frozen=True)
class Raises:
    error: type[BaseException] | tuple[type[BaseException], ...]
    match: str | None = None


def outcome_checked(fn: Callable[..., Any], args: tuple[Any, ...], expected: object) -> Callable[[], object]:
    """Asserts the outcome of one call, then returns a call that repeats it
    with the result (or the expected exception) dropped."""
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match):
            fn(*args)
        error = expected.error

        def call() -> None:
            try:
                fn(*args)
            except error:
                pass

        return call
    result = fn(*args)
    assert result == expected
    assert type(result) is type(expected)
    del result
    return lambda: fn(*args)


def watched_objects(args: tuple[Any, ...]) -> dict[str, object]:
    """The arguments, the items of list arguments, and the cached objects."""
    watched: dict[str, object] = dict(CACHED)
    for i, arg in enumerate(args):
        watched[f"argument {i}"] = arg
        if isinstance(arg, list):
            for j, item in enumerate(arg):
                watched[f"argument {i}, item {j}"] = item
    return watched


# ---------------------------------------------------------------------------
# Rows built from descriptions of their fields, shared with the allocation-failure tests


class F(NamedTuple):
    """One fixed field: its type code, declared and storage size, bytes and value."""

    code: int
    size: int
    raw: bytes
    value: object
    true_size: int = 0


def prefixed(body: bytes) -> bytes:
    """Length-prefixed text: a 16-bit length counting itself, then the body."""
    return (len(body) + 2).to_bytes(2, "little") + body


@dataclass(frozen=True)
class Layout:
    """Fields laid one after another behind the prefix and the null bitmap
    (nulls off), with the row data and the values they decode to."""

    rows: Rows
    data: bytes
    values: list[object]
    fields: tuple[F, ...] = ()

    @classmethod
    def of(cls, *fields: F, char_enc: str = "utf-8", client_enc: str = "utf-8") -> Layout:
        data = bytearray(2 + (len(fields) + 7) // 8)
        offsets = []
        for described in fields:
            offsets.append(len(data))
            data += described.raw
        rows = Rows([f.code for f in fields], [f.size for f in fields], [f.true_size for f in fields],
                    offsets, nulls_allowed=0, char_enc=char_enc, client_enc=client_enc)
        return cls(rows, bytes(data), [f.value for f in fields], fields)

    def row_args(self) -> tuple[Any, ...]:
        return (self.data, *self.rows.args())

    def batch_args(self, messages: int) -> tuple[Any, ...]:
        return (frame(self.data) * messages, *self.rows.args())


def varying_text_layout(count: int) -> Layout:
    """`count` length-prefixed text fields in the varying area: more than fit
    in the decoder's inline offset table put the table on the heap."""
    bitmap = (count + 7) // 8
    data = bytes(2 + bitmap) + b"".join(prefixed(b"%02d" % i) for i in range(count))
    rows = Rows([16] * count, offsets=list(range(count)), fixed=[0] * count, nulls_allowed=0,
                fixed_fields_size=2 + bitmap, num_varying=count)
    return Layout(rows, data, ["%02d" % i for i in range(count)])


UTC_PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

FAMILIES = {
    "scalars": Layout.of(
        F(2, 8, struct.pack("<d", 1.5e300), 1.5e300),
        F(3, 4, le(100000, 4), 100000),
        F(4, 4, struct.pack("<f", 0.25), 0.25),
        F(12, 1, b"\x01", True),
        F(13, 1, b"\x80", -128),
        F(19, 2, le(-32768, 2), -32768),
        F(20, 8, le(-(2**62), 8), -(2**62)),
    ),
    "text": Layout.of(
        F(15, 5, b"ab\x00\x00\x00", "ab   "),
        F(15, 4, "\u00e9\x00\x00".encode(), "\u00e9   "),
        F(16, 0, prefixed("h\u00e9llo".encode()), "h\u00e9llo"),
        F(25, 6, prefixed(b"ab\x00"), "ab    "),
        F(25, 4, prefixed("\u00e9\U0001f600\x00".encode()), "\u00e9\U0001f600  "),
        F(26, 0, prefixed(b"x\x00y"), "x\x00y"),
    ),
    "text in cp1252 and utf-16": Layout.of(
        F(15, 5, b"\x80ab\x00\x00", "\u20acab  "),
        F(16, 0, prefixed(b"caf\xe9"), "caf\u00e9"),
        F(25, 4, prefixed("\u00e9\x00".encode("utf-16-le")), "\u00e9   "),
        F(26, 0, prefixed("ok".encode("utf-16-le")), "ok"),
        char_enc="cp1252", client_enc="utf-16-le",
    ),
    "calendar": Layout.of(
        F(6, 4, le(0, 4), datetime.date(2000, 1, 1)),
        F(6, 8, le(2921939, 8), datetime.date(9999, 12, 31)),
        F(8, 8, le(45296789012, 8), datetime.time(12, 34, 56, 789012)),
        F(8, 3, le(1000000, 3), datetime.time(0, 0, 1)),
        F(9, 8, le(-1, 8), datetime.datetime(1999, 12, 31, 23, 59, 59, 999999)),
    ),
    "numerics": Layout.of(
        F(7, 2, bytes.fromhex("c7cfffff"), Decimal("-123.45"), true_size=4),
        F(7, 0, coefficient8(2**40 + 7), Decimal(2**40 + 7), true_size=8),
        F(7, 4, coefficient16(10**20 + 7), Decimal("10000000000000000.0007"), true_size=16),
        F(7, 3, b"\xff" * 16, Decimal("-0.001"), true_size=16),
    ),
    "intervals and times with zone": Layout.of(
        F(10, 12, le(-(2**63), 8) + le(-1, 4), Interval(-(2**63), 0, -1)),
        F(10, 8, bytes.fromhex("ffffffff05000000"), Interval(-1, 0, 5)),
        F(11, 12, le(45296000000, 8) + le(-19800, 4), datetime.time(12, 34, 56, tzinfo=UTC_PLUS_0530)),
    ),
    "70 varying fields": varying_text_layout(70),
}

# Fields whose conversion fails: each becomes None, and the int4 beside them keeps its value.
FAILING_FIELDS = {
    "text that does not decode": Layout.of(
        F(15, 2, b"\xff\x00", None),
        F(16, 0, prefixed(b"\xc3"), None),
        F(25, 4, prefixed(b"\xff"), None),
        F(26, 0, prefixed(b"a\xff"), None),
        F(3, 4, le(7, 4), 7),
    ),
    "byte undefined in cp1252": Layout.of(F(16, 0, prefixed(b"\x81"), None), F(3, 4, le(7, 4), 7),
                                          char_enc="cp1252"),
    "unknown codec": Layout.of(F(15, 3, b"abc", None), F(16, 0, prefixed(b"abc"), None), F(3, 4, le(7, 4), 7),
                               char_enc="no-such-codec"),
    "calendar values out of range": Layout.of(
        F(6, 4, le(2921940, 4), None),
        F(6, 4, le(-730120, 4), None),
        F(8, 8, le(86400000000, 8), None),
        F(9, 8, le(-63082281600000001, 8), None),
        F(9, 8, le(-211813488000000001, 8), None),
        F(3, 4, le(7, 4), 7),
    ),
    "time with zone that the package rejects": Layout.of(
        F(11, 12, le(86400000000, 8) + le(0, 4), None),
        F(11, 12, le(0, 8) + le(86400, 4), None),
        F(3, 4, le(7, 4), 7),
    ),
}


@contextlib.contextmanager
def refusing_intervals() -> Iterator[None]:
    """The module's cached Interval class raises from its constructor."""
    probe = Layout.of(F(10, 12, bytes(12), Interval(0, 0, 0)))
    assert type(c_ext.process_tavix_row(*probe.row_args())[0]) is Interval  # the class is what is cached

    def refuse(self: Interval, *args: object) -> None:
        raise RuntimeError("refused for the test")

    original = Interval.__dict__["__init__"]
    setattr(Interval, "__init__", refuse)
    try:
        yield
    finally:
        setattr(Interval, "__init__", original)


REFUSED_INTERVAL = Layout.of(F(10, 12, le(-(2**63), 8) + le(7, 4), None), F(3, 4, le(7, 4), 7))


# ---------------------------------------------------------------------------
# The cases: (function, arguments, expected result or Raises, context to run in)

ROW = c_ext.process_tavix_row
BATCH = c_ext.process_tavix_batch
METADATA_NOT_LISTS = Raises(TypeError, "^field metadata must be lists$")
SHORT_BITMAP = Raises(ValueError, "^data too short for bitmap$")


class RaisingIndex:
    def __index__(self) -> int:
        raise RuntimeError("no index")


class BigIndex:
    def __index__(self) -> int:
        return 2**40 + 4  # a byte offset of 4 once cut to 32 bits


def with_arg(args: tuple[Any, ...], position: int, value: object) -> tuple[Any, ...]:
    return (*args[:position], value, *args[position + 1:])


def worked(data: object = WORKED_DATA) -> tuple[Any, ...]:
    return (data, *WORKED.args())


def case(id: str, fn: Callable[..., Any], args: tuple[Any, ...], expected: object,
         within: Callable[[], contextlib.AbstractContextManager[Any]] = contextlib.nullcontext) -> Any:
    return pytest.param(fn, args, expected, within, id=id)


ROW_CASES = [
    case("row worked", ROW, worked(bytearray(WORKED_DATA)), [42, "abc", None]),
    *(case(f"row {name}", ROW, layout.row_args(), layout.values) for name, layout in FAMILIES.items()),
    *(case(f"row {name}", ROW, layout.row_args(), layout.values) for name, layout in FAILING_FIELDS.items()),
    case("row interval class raising", ROW, REFUSED_INTERVAL.row_args(), [None, 7], refusing_intervals),
    case("row items read through __index__", ROW,
         (le(9, 4) + le(5, 4), [3, 3], [4, 4], [0, 0], [BigIndex(), 2**32], [1, 1], [0, 1], 2, 0, 0, 0,
          "utf-8", "utf-8"),
         [5, 9]),
    case("row metadata tuple", ROW, with_arg(worked(bytearray(WORKED_DATA)), 1, (3, 16, 20)), METADATA_NOT_LISTS),
    case("row metadata last list a tuple", ROW, with_arg(worked(bytearray(WORKED_DATA)), 6, (0, 1, 2)),
         METADATA_NOT_LISTS),
    case("row too short for bitmap", ROW, (bytearray(b"\x00"), *Rows([3] * 16).args()), SHORT_BITMAP),
    case("row negative numFields", ROW, with_arg(worked(bytearray(WORKED_DATA)), 7, -1),
         Raises((ValueError, MemoryError))),
    case("row item not an int", ROW, (bytearray(8), *Rows(["3"]).args()), Raises(TypeError)),
    case("row item a float", ROW, (bytearray(8), *Rows([3], sizes=[4.0]).args()), Raises(TypeError)),
    case("row item overflowing", ROW, (bytearray(8), *Rows([3], offsets=[2**63]).args()), Raises(OverflowError)),
    case("row item __index__ raising", ROW, (bytearray(8), *Rows([3], phys=[RaisingIndex()]).args()),
         Raises(RuntimeError, "^no index$")),
    case("row too few arguments", ROW, worked(bytearray(WORKED_DATA))[:-1], Raises(TypeError)),
    case("row numFields out of range", ROW, with_arg(worked(bytearray(WORKED_DATA)), 7, 2**31),
         Raises(OverflowError)),
    case("row codec name not text", ROW, with_arg(worked(bytearray(WORKED_DATA)), 11, None), Raises(TypeError)),
    case("row data not bytes-like", ROW, worked("text"), Raises(TypeError)),
    case("row data not contiguous", ROW, worked(memoryview(bytearray(WORKED_DATA * 2))[::2]),
         Raises(BufferError, "not C-contiguous")),
    case("row codec name with a NUL", ROW, with_arg(worked(), 12, "utf\x008"), Raises(ValueError)),
]

BATCH_CASES = [
    case("batch worked rows and a partial message", BATCH,
         (bytearray(frame(WORKED_DATA) * 3 + frame(WORKED_DATA)[:20]), *WORKED.args()),
         ([[42, "abc", None]] * 3, 78)),
    case("batch numerics", BATCH, FAMILIES["numerics"].batch_args(3), ([FAMILIES["numerics"].values] * 3,
                                                                      3 * (13 + len(FAMILIES["numerics"].data)))),
    case("batch intervals", BATCH, FAMILIES["intervals and times with zone"].batch_args(2),
         ([FAMILIES["intervals and times with zone"].values] * 2,
          2 * (13 + len(FAMILIES["intervals and times with zone"].data)))),
    case("batch empty buffer", BATCH, (b"", *WORKED.args()), ([], 0)),
    case("batch first message not a row", BATCH, (b"D" + frame(WORKED_DATA)[1:], *WORKED.args()), ([], 0)),
    case("batch row too short for bitmap after a good row", BATCH,
         (bytearray(frame(bytes(8)) * 2 + frame(b"")), *Rows([3]).args()), SHORT_BITMAP),
    case("batch metadata tuple", BATCH, with_arg(worked(bytearray(frame(WORKED_DATA))), 4, (4, 0, 8)),
         METADATA_NOT_LISTS),
    case("batch negative numFields", BATCH, with_arg(worked(bytearray(frame(WORKED_DATA))), 7, -8),
         Raises((ValueError, MemoryError))),
    case("batch item not an int", BATCH, (bytearray(frame(bytes(8))), *Rows([None]).args()), Raises(TypeError)),
    case("batch item overflowing", BATCH, (bytearray(frame(bytes(8))), *Rows([3], sizes=[-(2**63) - 1]).args()),
         Raises(OverflowError)),
    case("batch numFields out of range", BATCH, with_arg(worked(bytearray(frame(WORKED_DATA))), 10, -(2**31) - 1),
         Raises(OverflowError)),
]


def built_fields(*args: Any) -> int:
    """Builds a compiled decoder and drops it: everything it holds must go with it."""
    return c_decoder.CompiledDecoder(*args).num_fields


WORKED_DECODER = c_decoder.CompiledDecoder(*WORKED.args())
FAMILY_DECODERS = {name: c_decoder.CompiledDecoder(*layout.rows.args()) for name, layout in FAMILIES.items()}

COMPILED_CASES = [
    case("compiled build", built_fields, WORKED.args(), 3),
    case("compiled build cp1252 and intervals", built_fields,
         Rows([16, 10, 25], [0, 12, 4], char_enc="cp1252", client_enc="iso8859-15").args(), 3),
    case("compiled build unknown codec", built_fields, Rows([16], char_enc="no-such-codec").args(), 1),
    case("compiled build metadata tuple", built_fields, with_arg(WORKED.args(), 0, (3, 16, 20)), METADATA_NOT_LISTS),
    case("compiled build item not an int", built_fields, Rows(["3"]).args(), Raises(TypeError)),
    case("compiled build item __index__ raising", built_fields, Rows([3], phys=[RaisingIndex()]).args(),
         Raises(RuntimeError, "^no index$")),
    case("compiled build negative numFields", built_fields, with_arg(WORKED.args(), 6, -1), Raises(ValueError)),
    case("compiled build codec name not text", built_fields, with_arg(WORKED.args(), 10, None), Raises(TypeError)),
    case("compiled row worked", WORKED_DECODER.row, (bytearray(WORKED_DATA),), [42, "abc", None]),
    *(case(f"compiled row {name}", FAMILY_DECODERS[name].row, (layout.data,), layout.values)
      for name, layout in FAMILIES.items()),
    case("compiled row too short for bitmap", c_decoder.CompiledDecoder(*Rows([3] * 16).args()).row,
         (bytearray(b"\x00"),), Raises(ValueError, "^data too short for bitmap: 1 bytes")),
    case("compiled row not bytes-like", WORKED_DECODER.row, ("text",), Raises(TypeError)),
    case("compiled row not contiguous", WORKED_DECODER.row, (memoryview(bytearray(WORKED_DATA * 2))[::2],),
         Raises(BufferError, "not C-contiguous")),
    case("compiled batch worked rows and a partial message", WORKED_DECODER.batch,
         (bytearray(frame(WORKED_DATA) * 3 + frame(WORKED_DATA)[:20]),), ([[42, "abc", None]] * 3, 78, "incomplete")),
    case("compiled batch row too short for bitmap after good rows", c_decoder.CompiledDecoder(*Rows([3]).args()).batch,
         (bytearray(frame(le(7, 4) + bytes(4)) * 2 + frame(b"")),), ([[7], [7]], 42, "short_row")),
    case("compiled batch message of another type", WORKED_DECODER.batch, (frame(WORKED_DATA) + b"C\x00",),
         ([[42, "abc", None]], 26, "not_row")),
]


def trapping_inexact() -> contextlib.AbstractContextManager[Any]:
    return decimal.localcontext(decimal.Context(prec=5, traps=[decimal.Inexact]))


def trapping_rounded() -> contextlib.AbstractContextManager[Any]:
    return decimal.localcontext(decimal.Context(prec=5, traps=[decimal.Rounded]))


STANDALONE_CASES = [
    case("hello", c_ext.hello, (), "Hello from C extension!"),
    case("hello ignoring arguments", c_ext.hello, (1, "two", None), "Hello from C extension!"),
    case("parse_int8", c_ext.parse_int8, (b"\xff", 0), -1),
    case("parse_int8 short", c_ext.parse_int8, (b"\xff", 1), 0),
    case("parse_int16", c_ext.parse_int16, (b"\x00\x80", 0), -32768),
    case("parse_int32", c_ext.parse_int32, (le(-(2**31), 4), 0), -(2**31)),
    case("parse_int64", c_ext.parse_int64, (le(2**63 - 1, 8), 0), 2**63 - 1),
    case("parse_int64 short", c_ext.parse_int64, (bytes(7), 0), 0),
    case("parse_float32", c_ext.parse_float32, (bytes.fromhex("0000c03f"), 0), 1.5),
    case("parse_float64", c_ext.parse_float64, (struct.pack("<d", 2.5e-300), 0), 2.5e-300),
    case("parse_float64 short", c_ext.parse_float64, (bytes(7), 0), 0.0),
    case("parse_bool", c_ext.parse_bool, (b"\x01", 0), True),
    case("parse_bool short", c_ext.parse_bool, (b"", 0), False),
    case("parse_int32 too few arguments", c_ext.parse_int32, (b"\x00" * 4,), Raises(TypeError)),
    case("parse_int64 offset not an int", c_ext.parse_int64, (bytes(8), "0"), Raises(TypeError)),
    case("parse_float32 offset out of range", c_ext.parse_float32, (bytes(4), 2**31), Raises(OverflowError)),
    case("parse_bool data not bytes", c_ext.parse_bool, (bytearray(1), 0), Raises(TypeError)),
    case("decode_str", c_ext.decode_str, ("h\u00e9llo".encode(), 0, 6, "utf-8"), "h\u00e9llo"),
    case("decode_str cp1252", c_ext.decode_str, (b"\x80caf\xe9", 0, 5, "cp1252"), "\u20accaf\u00e9"),
    case("decode_str past the data", c_ext.decode_str, (b"abcdef", 4, 3, "utf-8"),
         Raises(ValueError, r"^offset \+ length exceeds data$")),
    case("decode_str invalid bytes", c_ext.decode_str, (b"a\xff", 0, 2, "utf-8"), Raises(UnicodeDecodeError)),
    case("decode_str unknown codec", c_ext.decode_str, (b"a", 0, 1, "no-such-codec"), Raises(LookupError)),
    case("decode_str codec not for text", c_ext.decode_str, (b"a", 0, 1, "rot13"), Raises(LookupError)),
    case("decode_str codec name not text", c_ext.decode_str, (b"a", 0, 1, 5), Raises(TypeError)),
    case("decode_var_str", c_ext.decode_var_str, (b"xx" + prefixed("h\u00e9".encode()), 2, "utf-8"), "h\u00e9"),
    case("decode_var_str empty", c_ext.decode_var_str, (b"\x02\x00", 0, "utf-8"), ""),
    case("decode_var_str past the data", c_ext.decode_var_str, (b"\x06\x00abc", 0, "utf-8"),
         Raises(ValueError, "^var str length exceeds data$")),
    case("decode_var_str invalid bytes", c_ext.decode_var_str, (prefixed(b"\xff"), 0, "ascii"),
         Raises(UnicodeDecodeError)),
    case("decode_var_str unknown codec", c_ext.decode_var_str, (prefixed(b"a"), 0, "no-such-codec"),
         Raises(LookupError)),
    case("decode_var_str too many arguments", c_ext.decode_var_str, (prefixed(b"a"), 0, "utf-8", 1),
         Raises(TypeError)),
    case("parse_date", c_ext.parse_date, (le(59, 4), 0, 4), "2000-02-29"),
    case("parse_date short", c_ext.parse_date, (bytes(7), 0, 8), "0001-01-01"),
    case("parse_date data not bytes", c_ext.parse_date, (None, 0, 4), Raises(TypeError)),
    case("parse_time", c_ext.parse_time, (le(45296789012, 8), 0, 8), "12:34:56.789012"),
    case("parse_time short", c_ext.parse_time, (bytes(2), 0, 3), "00:00:00"),
    case("parse_time width out of range", c_ext.parse_time, (bytes(8), 0, -(2**31) - 1), Raises(OverflowError)),
    case("parse_timestamp", c_ext.parse_timestamp, (le(123456789, 8), 0, 8), "2000-01-01 00:02:03.456789"),
    case("parse_timestamp before day 0", c_ext.parse_timestamp, (le(-211813488000000001, 8), 0, 8),
         "0001-01-01 00:00:00.000000"),
    case("parse_timestamp wrong width", c_ext.parse_timestamp, (bytes(8), 0, 12), "0001-01-01 00:00:00.000000"),
    case("parse_timestamp too few arguments", c_ext.parse_timestamp, (bytes(8), 0), Raises(TypeError)),
    case("format_numeric 4 bytes", c_ext.format_numeric, (bytes.fromhex("c7cfffff"), 0, 4, 2), Decimal("-123.45")),
    case("format_numeric 8 bytes", c_ext.format_numeric, (coefficient8(-(2**63)), 0, 8, 4),
         Decimal("-922337203685477.5808")),
    case("format_numeric 16 bytes", c_ext.format_numeric, (coefficient16(2**127 - 1), 0, 16, 0),
         Decimal(2**127 - 1)),
    case("format_numeric negative scale", c_ext.format_numeric, (coefficient16(-(10**30)), 0, 16, -3),
         Decimal(-(10**33))),
    case("format_numeric past the data", c_ext.format_numeric, (bytes(7), 0, 8, 0),
         Raises(ValueError, r"^offset \+ chunk_len exceeds data$")),
    case("format_numeric product trapped", c_ext.format_numeric, (coefficient8(123456789), 0, 8, -30),
         Raises(decimal.Inexact), trapping_inexact),
    case("format_numeric power trapped", c_ext.format_numeric, (coefficient8(123456789), 0, 8, -30),
         Raises(decimal.Rounded), trapping_rounded),
    case("format_numeric scale not an int", c_ext.format_numeric, (bytes(8), 0, 8, None), Raises(TypeError)),
]


@pytest.mark.parametrize(("fn", "args", "expected", "within"),
                         ROW_CASES + BATCH_CASES + COMPILED_CASES + STANDALONE_CASES)
def test_repeated_calls_hold_no_memory(
    fn: Callable[..., Any], args: tuple[Any, ...], expected: object,
    within: Callable[[], contextlib.AbstractContextManager[Any]],
) -> None:
    with within():
        call = outcome_checked(fn, args, expected)
        assert_no_growth(call, watched_objects(args))
    for arg in args:
        if isinstance(arg, bytearray):
            arg.append(0)  # BufferError while a view of it is still exported
            del arg[-1]


# ---------------------------------------------------------------------------
# The column path: batches, their capsules, streams. What a batch holds is
# raw-allocated, which tracemalloc traces too.


def batch_summary(result: tuple[Any, int, str]) -> tuple[int, int, int, str]:
    batch, consumed, stop = result
    return batch.num_rows, batch.num_columns, consumed, stop


def summarised(fn: Callable[..., Any]) -> Callable[..., Any]:
    return lambda *args: batch_summary(fn(*args))


def family_batch_case(name: str, layout: Layout, expected: object = None) -> Any:
    stream = frame(layout.data) * 3
    summary = (3, len(layout.values), len(stream), "end")
    return case(f"arrow_batch {name}", summarised(c_decoder.CompiledDecoder(*layout.rows.args()).arrow_batch),
                (stream,), summary if expected is None else expected)


def exported(export: Callable[[], Any]) -> Callable[[], str]:
    """Exports and drops what was exported, unconsumed; gives the type's name."""
    return lambda: type(export()).__name__


def consumed_stream(schema: Any, batches: list[Any]) -> tuple[list[int], list[int]]:
    """Reads a stream through its C callbacks: the status of each get_next
    and the length of each array, every array released after the stream."""
    from test_arrow_capsules import ArrowArray, ArrowSchema, moved_stream, release

    stream = moved_stream(c_decoder.ArrowBatchStream(schema, batches))
    schema_struct = ArrowSchema()
    statuses = [stream.get_schema(ctypes.byref(stream), ctypes.byref(schema_struct))]
    release(schema_struct)
    given = []
    while True:
        out = ArrowArray()
        statuses.append(stream.get_next(ctypes.byref(stream), ctypes.byref(out)))
        if statuses[-1] != 0 or not out.release:
            break
        given.append(out)
    release(stream)
    lengths = [out.length for out in given]
    for out in given:
        release(out)
    return statuses, lengths


def failing_batches(batch: Any) -> Iterator[Any]:
    yield batch
    raise KeyError("no more rows here")


NULL_FIELDS = Layout.of(F(3, 4, le(7, 4), 7), *FAILING_FIELDS["calendar values out of range"].fields[:-1])
WORKED_BATCH = WORKED_DECODER.arrow_batch(frame(WORKED_DATA) * 2)[0]
NAMED_DECODER = c_decoder.CompiledDecoder(*WORKED.args(), names=["id", "note", "big"])
BIG_STREAM = frame(WORKED_DATA) * 3000  # filled without the interpreter lock

ARROW_CASES = [
    case("arrow_batch worked rows and a partial message", summarised(WORKED_DECODER.arrow_batch),
         (bytearray(frame(WORKED_DATA) * 3 + frame(WORKED_DATA)[:20]),), (3, 3, 78, "incomplete")),
    case("arrow_batch max_rows", lambda data: batch_summary(WORKED_DECODER.arrow_batch(data, max_rows=2)),
         (frame(WORKED_DATA) * 3,), (2, 3, 52, "full")),
    case("arrow_batch named", summarised(NAMED_DECODER.arrow_batch), (frame(WORKED_DATA),), (1, 3, 26, "end")),
    case("arrow_batch without the lock", summarised(WORKED_DECODER.arrow_batch), (BIG_STREAM,),
         (3000, 3, len(BIG_STREAM), "end")),
    case("arrow_batch short row", summarised(c_decoder.CompiledDecoder(*Rows([3]).args()).arrow_batch),
         (frame(bytes(8)) * 2 + frame(b""),), (2, 1, 42, "short_row")),
    *(family_batch_case(name, layout) for name, layout in FAMILIES.items()
      if name != "intervals and times with zone"),
    family_batch_case("interval overflowing", FAMILIES["intervals and times with zone"],
                      Raises(ValueError, "^column 0, row 0: the interval's microseconds overflow")),
    family_batch_case("times with zone", Layout.of(*FAMILIES["intervals and times with zone"].fields[1:])),
    *(family_batch_case(name, layout) for name, layout in FAILING_FIELDS.items()),
    family_batch_case("nulls", NULL_FIELDS),
    family_batch_case("too many digits", Layout.of(F(3, 4, le(1, 4), 1), F(7, 2, coefficient16(-(10**38)), None, 16)),
                      Raises(ValueError, "^column 1, row 0: the numeric has more than the 38 digits")),
    family_batch_case("lone surrogate", Layout.of(F(3, 4, le(1, 4), 1), F(16, 0, prefixed(b"+2AA-"), "\ud800"),
                                                  char_enc="utf-7"),
                      Raises(ValueError, "^column 1, row 0: the text decoded by its codec holds a lone surrogate")),
    case("arrow_batch max_rows 0", lambda: WORKED_DECODER.arrow_batch(b"", max_rows=0), (),
         Raises(ValueError, "^max_rows must be at least 1")),
    case("arrow_batch data not bytes-like", WORKED_DECODER.arrow_batch, ("text",), Raises(TypeError)),
    case("arrow_batch name without UTF-8",
         c_decoder.CompiledDecoder(*WORKED.args(), names=["a", "\udc80", "c"]).arrow_batch, (b"",),
         Raises(UnicodeEncodeError)),
    case("compiled build named", lambda *args: c_decoder.CompiledDecoder(*args, names=("a", "b", "c")).num_fields,
         WORKED.args(), 3),
    case("compiled build names wrong", lambda *args: c_decoder.CompiledDecoder(*args, names=("a", 2, "c")),
         WORKED.args(), Raises(TypeError, r"^names\[1\] must be a str")),
    case("schema capsule", exported(WORKED_BATCH.__arrow_c_schema__), (), "PyCapsule"),
    case("array capsules", exported(WORKED_BATCH.__arrow_c_array__), (), "tuple"),
    case("stream capsule", exported(lambda: c_decoder.ArrowBatchStream(WORKED_BATCH, [WORKED_BATCH])
                                    .__arrow_c_stream__()), (), "PyCapsule"),
    case("stream read", consumed_stream, (WORKED_BATCH, [WORKED_BATCH, WORKED_BATCH]), ([0, 0, 0, 0], [2, 2])),
    case("stream of a failing iterator", lambda batch: consumed_stream(batch, failing_batches(batch)),
         (WORKED_BATCH,), ([0, 0, errno.EIO], [2])),
    case("stream of something else", consumed_stream, (WORKED_BATCH, [WORKED_BATCH, "x"]),
         ([0, 0, errno.EINVAL], [2])),
    case("stream schema not a batch", c_decoder.ArrowBatchStream, (3, []), Raises(TypeError)),
]


@pytest.mark.parametrize(("fn", "args", "expected", "within"), ARROW_CASES)
def test_the_column_path_holds_no_memory(
    fn: Callable[..., Any], args: tuple[Any, ...], expected: object,
    within: Callable[[], contextlib.AbstractContextManager[Any]],
) -> None:
    with within():
        call = outcome_checked(fn, args, expected)
        assert_no_growth(call, watched_objects(args))
