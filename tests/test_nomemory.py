"""Allocation failure: every allocation that a call makes is made to fail in
turn, with CPython's `_testcapi.set_nomemory`. Each such call must end in
MemoryError or in its exact normal result: a row field whose conversion could
not allocate fails the call, it is never None nor a value short of its
padding or its stripping. The call must never crash, give another value,
leave an exception pending, or leak.

Each case is swept twice. First with every allocation from number k on
failing, k = 0, 1, 2, ...; a probe allocation after the call tells whether
the call got as far as allocation k, and the sweep ends at the first k it
does not reach, which counts the allocations the call makes. Then with only
allocation k failing, for each of those k, so that every error path runs
with the rest of the call working. Repeating the second sweep must not grow
the memory traced by tracemalloc nor any reference count.

Only the native module is swept: under set_nomemory the pure-Python twin
fails wherever the interpreter itself allocates, which tests the interpreter
rather than the twin."""

from __future__ import annotations

import datetime
import gc
import os
import subprocess
import sys
import textwrap
from collections.abc import Callable
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest
from conftest import SELECTED
from support import frame, le
from test_leaks import FAMILIES, F, Layout, prefixed, traced_growth, watched_objects
from test_numeric import coefficient8, coefficient16
from test_rows import WORKED, WORKED_DATA

if "c" not in SELECTED:
    pytest.skip("the native implementation is not selected", allow_module_level=True)

_testcapi = pytest.importorskip(
    "_testcapi", reason="this interpreter was built without CPython's _testcapi test module"
)
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi has no set_nomemory on this interpreter", allow_module_level=True)

from halvo_raderare import c_decoder, c_ext

set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks

# A sweep that finds no end within this many allocations has gone wrong.
MAX_ALLOCATIONS = 5000
# Repetitions of the single-failure sweep whose memory is compared: a leak on
# any one error path leaves this many blocks behind.
REPEATS = 20
LEAK_BLOCKS = REPEATS // 2
LEAK_BYTES = 16 * REPEATS


class _MemoryErrorRaised:
    def __repr__(self) -> str:
        return "MemoryError"


MEMORY_ERROR = _MemoryErrorRaised()


def call_failing(fn: Callable[..., Any], args: tuple[Any, ...], k: int, *, from_then_on: bool) -> tuple[Any, bool]:
    """Calls `fn(*args)` with allocation number `k` (counted from 0 at the
    call) failing, and with `from_then_on` every later one too.

    Returns the result, or MEMORY_ERROR, and with `from_then_on` whether the
    call made `k` allocations or more: a probe allocation right after the
    call fails exactly then. Any exception other than MemoryError propagates
    once the allocator works again. Nothing but the call and the probe runs
    while allocations fail: the garbage collector is off, and no exception
    object or traceback is kept."""
    collecting = gc.isenabled()
    gc.disable()
    reached = False
    set_nomemory(k, 0 if from_then_on else k + 1)
    try:
        try:
            result = fn(*args)
        except MemoryError:
            result = MEMORY_ERROR
        if from_then_on:
            try:
                object()  # exactly one allocation
            except MemoryError:
                reached = True
    finally:
        remove_mem_hooks()
        if collecting:
            gc.enable()
    return result, reached


def call_failing_at(fn: Callable[..., Any], args: tuple[Any, ...], k: int, *, from_then_on: bool) -> tuple[Any, bool]:
    """call_failing, with any other exception than MemoryError reported with the failing allocation."""
    try:
        return call_failing(fn, args, k, from_then_on=from_then_on)
    except Exception as error:
        which = f"allocations from number {k} on" if from_then_on else f"allocation number {k}"
        raise AssertionError(f"{which} failing: raised {type(error).__name__}: {error}") from error


# ---------------------------------------------------------------------------
# What a call may give while allocations fail


def same(value: object, expected: object) -> bool:
    """Equal, of the same type, and for decimals with the same exponent, for
    times with the same zone."""
    if type(value) is not type(expected) or value != expected:
        return False
    if isinstance(value, Decimal) and isinstance(expected, Decimal):
        return value.as_tuple() == expected.as_tuple()
    if isinstance(value, datetime.time) and isinstance(expected, datetime.time):
        return value.utcoffset() == expected.utcoffset()
    return True


@dataclass(frozen=True)
class Exactly:
    """A standalone function: its value, or MemoryError."""

    value: object

    def exact(self, result: object) -> bool:
        return same(result, self.value)

    def problem(self, result: object) -> str | None:
        if result is MEMORY_ERROR or self.exact(result):
            return None
        return f"{result!r} is neither {self.value!r} nor MemoryError"


def row_problems(result: object, values: list[object]) -> str | None:
    """Why `result` is not exactly the row `values`, or None when it is."""
    if not isinstance(result, list) or len(result) != len(values):
        return f"{result!r} is not a row of {len(values)} values"
    wrong = [f"field {i}: {value!r} instead of {expected!r}"
             for i, (value, expected) in enumerate(zip(result, values)) if not same(value, expected)]
    return f"wrong values in {result!r}: {wrong}" if wrong else None


@dataclass(frozen=True)
class RowOf:
    """A row: exactly its values, or MemoryError."""

    values: list[object]

    @classmethod
    def of(cls, layout: Layout) -> RowOf:
        return cls(layout.values)

    def exact(self, result: object) -> bool:
        return row_problems(result, self.values) is None

    def problem(self, result: object) -> str | None:
        return None if result is MEMORY_ERROR else row_problems(result, self.values)


@dataclass(frozen=True)
class BatchOf:
    """A batch: every complete row exactly, and the exact byte count; or MemoryError."""

    row: RowOf
    count: int
    consumed: int

    def exact(self, result: object) -> bool:
        return self.problem(result) is None and result is not MEMORY_ERROR

    def problem(self, result: object) -> str | None:
        if result is MEMORY_ERROR:
            return None
        if not (isinstance(result, tuple) and len(result) == 2 and result[1] == self.consumed
                and isinstance(result[0], list) and len(result[0]) == self.count):
            return f"{result!r} is not {self.count} rows and {self.consumed} bytes"
        problems = [p for row in result[0] if (p := row_problems(row, self.row.values))]
        return "; ".join(problems) or None


Expectation = Exactly | RowOf | BatchOf


# ---------------------------------------------------------------------------
# The sweeps


def count_allocations(fn: Callable[..., Any], args: tuple[Any, ...], expected: Expectation) -> int:
    """Sweeps with every allocation from k on failing; returns how many
    allocations the call makes."""
    for k in range(MAX_ALLOCATIONS):
        result, reached = call_failing_at(fn, args, k, from_then_on=True)
        problem = expected.problem(result)
        assert problem is None, f"allocations from number {k} on failing: {problem}"
        if not reached:
            # The call made fewer than k allocations here, and not fewer than
            # k - 1 in the previous round: it makes k - 1, and none failed.
            assert expected.exact(result), f"no allocation failed, yet the result is {result!r}"
            return k - 1
        del result  # the next call starts with the same freelists as this one
    raise AssertionError(f"still allocating after {MAX_ALLOCATIONS} allocations")


def sweep_single_failures(fn: Callable[..., Any], args: tuple[Any, ...], expected: Expectation,
                          allocations: int) -> None:
    """Fails each of the first `allocations` allocations alone, then goes on
    until a call gives the exact result: a call can allocate a little more
    than counted when the interpreter's freelists have been emptied (as a
    full garbage collection does)."""
    for k in range(MAX_ALLOCATIONS):
        result, _ = call_failing_at(fn, args, k, from_then_on=False)
        problem = expected.problem(result)
        assert problem is None, f"allocation number {k} failing: {problem}"
        if k >= allocations and expected.exact(result):
            return
        del result
    raise AssertionError(f"no exact result with any of the first {MAX_ALLOCATIONS} allocations failing")


def row_case(id: str, layout: Layout) -> Any:
    return pytest.param(c_ext.process_tavix_row, layout.row_args(), RowOf.of(layout), id=id)


def batch_case(id: str, layout: Layout, messages: int) -> Any:
    stream = frame(layout.data) * messages + frame(layout.data)[:-1]  # and an incomplete one
    return pytest.param(c_ext.process_tavix_batch, (stream, *layout.rows.args()),
                        BatchOf(RowOf.of(layout), messages, messages * (13 + len(layout.data))), id=id)


def function_case(id: str, fn: Callable[..., Any], args: tuple[Any, ...], value: object) -> Any:
    return pytest.param(fn, args, Exactly(value), id=id)


WORKED_LAYOUT = Layout(WORKED, WORKED_DATA, [42, "abc", None])

CASES = [
    row_case("row worked", WORKED_LAYOUT),
    *(row_case(f"row {name}", layout) for name, layout in FAMILIES.items()),
    batch_case("batch worked", WORKED_LAYOUT, 3),
    batch_case("batch text", FAMILIES["text"], 2),
    batch_case("batch numerics", FAMILIES["numerics"], 2),
    batch_case("batch intervals and times with zone", FAMILIES["intervals and times with zone"], 2),
    function_case("hello", c_ext.hello, (), "Hello from C extension!"),
    function_case("parse_int8", c_ext.parse_int8, (b"\x80", 0), -128),
    function_case("parse_int16", c_ext.parse_int16, (b"\x00\x80", 0), -32768),
    function_case("parse_int32", c_ext.parse_int32, (le(-(2**31), 4), 0), -(2**31)),
    function_case("parse_int64", c_ext.parse_int64, (le(2**63 - 1, 8), 0), 2**63 - 1),
    function_case("parse_float32", c_ext.parse_float32, (bytes.fromhex("0000c03f"), 0), 1.5),
    function_case("parse_float64", c_ext.parse_float64, (le(0x7FEFFFFFFFFFFFFF, 8), 0), sys.float_info.max),
    function_case("parse_bool", c_ext.parse_bool, (b"\x01", 0), True),
    function_case("decode_str", c_ext.decode_str, ("h\u00e9llo".encode(), 0, 6, "utf-8"), "h\u00e9llo"),
    function_case("decode_str cp1252", c_ext.decode_str, (b"\x80caf\xe9", 0, 5, "cp1252"), "\u20accaf\u00e9"),
    function_case("decode_var_str", c_ext.decode_var_str, (b"xx" + prefixed("h\u00e9".encode()), 2, "utf-8"),
                  "h\u00e9"),
    function_case("parse_date", c_ext.parse_date, (le(59, 4), 0, 4), "2000-02-29"),
    function_case("parse_time", c_ext.parse_time, (le(45296789012, 8), 0, 8), "12:34:56.789012"),
    function_case("parse_timestamp", c_ext.parse_timestamp, (le(123456789, 8), 0, 8),
                  "2000-01-01 00:02:03.456789"),
    function_case("format_numeric 4 bytes", c_ext.format_numeric, (bytes.fromhex("c7cfffff"), 0, 4, 2),
                  Decimal("-123.45")),
    function_case("format_numeric 8 bytes", c_ext.format_numeric, (coefficient8(-(2**63)), 0, 8, 4),
                  Decimal("-922337203685477.5808")),
    function_case("format_numeric 16 bytes", c_ext.format_numeric, (coefficient16(10**20 + 7), 0, 16, 4),
                  Decimal("10000000000000000.0007")),
    function_case("format_numeric negative scale", c_ext.format_numeric, (coefficient16(-(10**20)), 0, 16, -3),
                  Decimal(-(10**23))),
]


@pytest.mark.parametrize(("fn", "args", "expected"), CASES)
def test_every_allocation_failing(fn: Callable[..., Any], args: tuple[Any, ...], expected: Expectation) -> None:
    result = fn(*args)  # also fills the caches that the first call of a process fills
    assert expected.exact(result), result
    del result
    allocations = count_allocations(fn, args, expected)
    sweep_single_failures(fn, args, expected, allocations)

    watched = watched_objects(args)
    gc.collect()
    refcounts = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    size, blocks, top = traced_growth(
        lambda: sweep_single_failures(fn, args, expected, allocations), calls=REPEATS, warmup=2)
    grown = {name: sys.getrefcount(obj) - refcounts[name] for name, obj in watched.items()}
    assert not {name: change for name, change in grown.items() if change}, grown
    assert size < LEAK_BYTES and blocks < LEAK_BLOCKS, (
        f"{size} bytes in {blocks} blocks more after {REPEATS} sweeps of {allocations} allocations:\n"
        + "\n".join(top)
    )


@pytest.mark.parametrize("family", ["intervals and times with zone", "text in cp1252 and utf-16"])
def test_first_use_in_a_fresh_interpreter(family: str) -> None:
    """What the module looks up once and keeps for the process (the interval
    and time-with-zone callables, what the codec registry says of a codec) is
    looked up by the first row that needs it. In a fresh interpreter the
    first sweep makes each allocation of that lookup fail in turn (with all
    after it), until one succeeds. A lookup that failed must leave nothing
    behind: once allocations succeed again the row decodes exactly."""
    script = textwrap.dedent(
        """
        import codecs, sys
        # The interpreter's own caches are filled first: only the module's lookups are swept.
        import halvo_raderare.core, halvo_raderare.types
        for name in ("cp1252", "utf-16-le"):
            codecs.lookup(name)
        import test_nomemory as t
        from test_leaks import FAMILIES

        layout = FAMILIES[sys.argv[1]]
        expected = t.RowOf.of(layout)
        allocations = t.count_allocations(t.c_ext.process_tavix_row, layout.row_args(), expected)
        t.sweep_single_failures(t.c_ext.process_tavix_row, layout.row_args(), expected, allocations)
        print(allocations)
        """
    )
    # No empty entry: it would put the working directory, a source tree without the build, first.
    path = os.pathsep.join(filter(None, [str(Path(__file__).parent), os.environ.get("PYTHONPATH")]))
    completed = subprocess.run([sys.executable, "-P", "-c", script, family],
                               env={**os.environ, "PYTHONPATH": path}, capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    assert int(completed.stdout) > 0


# ---------------------------------------------------------------------------
# The column path: a batch, its capsules and a stream, with each allocation
# failing in turn (the columns are raw-allocated: those fail too).


@dataclass(frozen=True)
class ArrowBatchOf:
    """(batch, consumed, stop) whose batch pyarrow reads as exactly `rows`; or MemoryError."""

    rows: list[dict[str, object]]
    consumed: int
    stop: str

    @classmethod
    def of(cls, result: tuple[Any, int, str]) -> ArrowBatchOf:
        import pyarrow as pa

        return cls(pa.record_batch(result[0]).to_pylist(), result[1], result[2])

    def exact(self, result: object) -> bool:
        return result is not MEMORY_ERROR and self.problem(result) is None

    def problem(self, result: object) -> str | None:
        import pyarrow as pa

        if result is MEMORY_ERROR:
            return None
        assert isinstance(result, tuple)
        batch, consumed, stop = result
        imported = pa.record_batch(batch)
        imported.validate(full=True)
        got = (imported.to_pylist(), consumed, stop)
        return None if got == (self.rows, self.consumed, self.stop) else f"{got} instead of {self}"


@dataclass(frozen=True)
class CapsulesOf:
    """Capsules of the worked batch, read in place through ctypes; or MemoryError."""

    kind: str  # "schema", "array" or "stream"

    def exact(self, result: object) -> bool:
        return result is not MEMORY_ERROR and self.problem(result) is None

    def problem(self, result: Any) -> str | None:
        from test_arrow_capsules import READERS, WORKED_COLUMNS, ArrowArray, ArrowArrayStream, ArrowSchema, struct_in

        if result is MEMORY_ERROR:
            return None
        if self.kind == "stream":
            return None if struct_in(result, b"arrow_array_stream", ArrowArrayStream).release else "released"
        schema = struct_in(result if self.kind == "schema" else result[0], b"arrow_schema", ArrowSchema)
        names = [schema.children[i].contents.name for i in range(schema.n_children)]
        if (schema.format, names) != (b"+s", [b"field0", b"field1", b"field2"]):
            return f"schema {schema.format!r} with {names}"
        if self.kind == "array":
            array = struct_in(result[1], b"arrow_array", ArrowArray)
            columns = [read(array.children[i].contents) for i, read in enumerate(READERS)]
            if columns != WORKED_COLUMNS:
                return f"columns {columns}"
        return None


INTERVALS = FAMILIES["intervals and times with zone"]
ARROW_LAYOUTS = {
    **{name: layout for name, layout in FAMILIES.items() if layout is not INTERVALS},
    "times with zone": Layout.of(*INTERVALS.fields[1:]),  # the first interval overflows 64-bit nanoseconds
    "decimal text": Layout.of(F(7, 40, coefficient16(-(10**30)), None, 16), F(7, 255, coefficient8(5), None, 8)),
}


@pytest.mark.parametrize("layout", [*ARROW_LAYOUTS, "worked without the lock"])
def test_every_allocation_failing_in_a_batch(layout: str) -> None:
    pytest.importorskip("pyarrow")
    if layout == "worked without the lock":
        decoder = c_decoder.CompiledDecoder(*WORKED.args(), names=["a", "b", "c"])
        stream = frame(WORKED_DATA) * 3000
    else:
        decoder = c_decoder.CompiledDecoder(*ARROW_LAYOUTS[layout].rows.args())
        stream = frame(ARROW_LAYOUTS[layout].data) * 2 + frame(ARROW_LAYOUTS[layout].data)[:-1]
    test_every_allocation_failing(decoder.arrow_batch, (stream,), ArrowBatchOf.of(decoder.arrow_batch(stream)))


WORKED_BATCH = c_decoder.CompiledDecoder(*WORKED.args()).arrow_batch(frame(WORKED_DATA) * 2)[0]


@pytest.mark.parametrize(
    ("fn", "args", "expected"),
    [
        pytest.param(WORKED_BATCH.__arrow_c_schema__, (), CapsulesOf("schema"), id="schema capsule"),
        pytest.param(WORKED_BATCH.__arrow_c_array__, (), CapsulesOf("array"), id="array capsules"),
        pytest.param(lambda: c_decoder.ArrowBatchStream(WORKED_BATCH, [WORKED_BATCH]).__arrow_c_stream__(), (),
                     CapsulesOf("stream"), id="stream capsule"),
    ],
)
def test_every_allocation_failing_in_an_export(fn: Callable[..., Any], args: tuple[Any, ...], expected: Any) -> None:
    test_every_allocation_failing(fn, args, expected)
