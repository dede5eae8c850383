"""Decoding benchmark: the batch decoder against what bounds it and what a
user would otherwise use, measured side by side in one process.

Run ``python bench/run.py`` from the source tree, with the package installed
(``.venv/bin/python bench/run.py`` after ``scripts/test``); ``--help`` lists
the options. Contenders, each on the same values:

- ``batch``: ``c_ext.process_tavix_batch`` over the whole stream;
- ``per-row``: ``c_ext.process_tavix_row`` called once per row;
- ``row``: ``RowDecoder.row`` called once per row: the compiled decoder, built
  once, as a driver fetching row by row uses it;
- ``arrow``: ``RowDecoder.arrow_batch`` over the whole stream: Arrow columns
  instead of Python objects;
- ``copy`` (simple5 only): ``bytes()`` of the stream held in a bytearray, the
  speed of memory that the column path is measured against;
- ``pylist`` (mixed8 only, with pyarrow): what a user does without the column
  path: ``batch`` followed by ``pyarrow.Table.from_pylist`` of the rows;
- ``twin``: the pure-Python twin's batch decoder (on a slice of the rows);
- ``psycopg``: psycopg's binary row parser, once per row over a binary COPY
  stream of the same values (only when psycopg-binary is installed);
- ``marshal``: ``marshal.loads`` of the same list of rows (simple5 only): the
  interpreter's fastest way to create these objects, a floor for any decoder.

Timings are taken with the garbage collector off, as ``timeit`` does, in
interleaved rounds so that a drifting machine affects every contender alike.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import marshal
import platform
import random
import sys
import time
import tracemalloc
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from types import ModuleType
from typing import Any

from halvo_raderare import RowDecoder, __version__, fallback
from halvo_raderare.core import Interval
from halvo_raderare.encoding import RowEncoder
from halvo_raderare.layout import RowLayout, TypeCode
from pgbinary import OIDS, copy_row_encoder

Row = list[Any]
Column = tuple[int, int] | tuple[int, int, int]


@dataclass
class Dataset:
    """Columns, a generator of row values and the peer's column kinds."""

    name: str
    columns: list[Column]
    make_row: Callable[[random.Random, int], Row]
    peer_kinds: list[str] | None
    char_enc: str = "utf-8"
    client_enc: str = "utf-8"
    with_marshal: bool = False


def _distinct_text(i: int) -> str:
    return f"value-{i:010d}"  # 16 characters, every one distinct


def _non_ascii_text(i: int) -> str:
    return f"Grüße-№{i:08d}-é"


def _date(rng: random.Random) -> datetime.date:
    return datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randint(-20000, 20000))


def _time(rng: random.Random) -> datetime.time:
    usecs = rng.randrange(86_400_000_000)
    seconds, usec = divmod(usecs, 1_000_000)
    return datetime.time(seconds // 3600, seconds // 60 % 60, seconds % 60, usec)


def _timestamp(rng: random.Random) -> datetime.datetime:
    return datetime.datetime(2000, 1, 1) + datetime.timedelta(microseconds=rng.randrange(-10**15, 10**15))


def _decimal(rng: random.Random, digits: int, scale: int) -> Decimal:
    coefficient = rng.randrange(-(10**digits) + 1, 10**digits)
    return Decimal(coefficient).scaleb(-scale)


def _simple5(rng: random.Random, i: int) -> Row:
    return [rng.randint(-(2**31), 2**31 - 1), rng.randint(-(2**63), 2**63 - 1), rng.random() * 1e6,
            _distinct_text(i), bool(i & 1)]


DATASETS = {
    "simple5": Dataset(
        "simple5",
        [(TypeCode.INT4, 4), (TypeCode.INT8, 8), (TypeCode.FLOAT8, 8), (TypeCode.VARTEXT, 16),
         (TypeCode.BOOL, 1)],
        _simple5,
        ["int4", "int8", "float8", "text", "bool"],
        with_marshal=True,
    ),
    "mixed8": Dataset(
        "mixed8",
        [(TypeCode.INT4, 4), (TypeCode.INT8, 8), (TypeCode.FLOAT8, 8), (TypeCode.VARTEXT, 16),
         (TypeCode.BOOL, 1), (TypeCode.DATE, 4), (TypeCode.TIMESTAMP, 8), (TypeCode.NUMERIC, 2, 8)],
        lambda rng, i: _simple5(rng, i) + [_date(rng), _timestamp(rng), _decimal(rng, 12, 2)],
        ["int4", "int8", "float8", "text", "bool", "date", "timestamp", "numeric"],
    ),
    "text": Dataset(
        "text",
        [(TypeCode.VARTEXT, 16), (TypeCode.CLIENT_TEXT, 20), (TypeCode.FIXED_TEXT, 12),
         (TypeCode.VARTEXT_18, 16)],
        lambda rng, i: [_distinct_text(i), _non_ascii_text(i), f"code{i % 100000:08d}",
                        f"caf\u00e9 \u20ac{i:08d}"],
        ["text", "text", "text", "text"],
        char_enc="cp1252",
        client_enc="utf-8",
    ),
    "numeric": Dataset(
        "numeric",
        [(TypeCode.NUMERIC, 4, 8), (TypeCode.NUMERIC, 6, 16)],
        lambda rng, i: [_decimal(rng, 18, 4), _decimal(rng, 38, 6)],
        ["numeric", "numeric"],
    ),
    "calendar": Dataset(
        "calendar",
        [(TypeCode.DATE, 4), (TypeCode.TIME, 8), (TypeCode.TIMESTAMP, 8)],
        lambda rng, i: [_date(rng), _time(rng), _timestamp(rng)],
        ["date", "time", "timestamp"],
    ),
}

# The per-type table: eight columns of one family each.
FAMILIES: dict[str, tuple[Column, Callable[[random.Random, int], object]]] = {
    "none (unknown code)": ((0, 4), lambda rng, i: None),
    "int4": ((TypeCode.INT4, 4), lambda rng, i: rng.randint(-(2**31), 2**31 - 1)),
    "int8": ((TypeCode.INT8, 8), lambda rng, i: rng.randint(-(2**63), 2**63 - 1)),
    "int2": ((TypeCode.INT2, 2), lambda rng, i: rng.randint(-(2**15), 2**15 - 1)),
    "float8": ((TypeCode.FLOAT8, 8), lambda rng, i: rng.random()),
    "bool": ((TypeCode.BOOL, 1), lambda rng, i: bool(rng.getrandbits(1))),
    "text ascii": ((TypeCode.VARTEXT, 16), lambda rng, i: _distinct_text(i)),
    "text utf-8": ((TypeCode.VARTEXT, 16), lambda rng, i: _non_ascii_text(i)),
    "text fixed": ((TypeCode.FIXED_TEXT, 16), lambda rng, i: f"k{i:09d}"),
    "date": ((TypeCode.DATE, 4), lambda rng, i: _date(rng)),
    "time": ((TypeCode.TIME, 8), lambda rng, i: _time(rng)),
    "timestamp": ((TypeCode.TIMESTAMP, 8), lambda rng, i: _timestamp(rng)),
    "numeric 8": ((TypeCode.NUMERIC, 2, 8), lambda rng, i: _decimal(rng, 12, 2)),
    "numeric 16": ((TypeCode.NUMERIC, 6, 16), lambda rng, i: _decimal(rng, 38, 6)),
    "interval": ((TypeCode.INTERVAL, 16), lambda rng, i: Interval(rng.randrange(10**12), 0, i % 40)),
}


def family_dataset(family: str) -> Dataset:
    """Eight columns of one type family of the per-type table."""
    column, make = FAMILIES[family]

    def make_row(rng: random.Random, i: int) -> Row:
        return [make(rng, i) for _ in range(8)]

    return Dataset(family, [column] * 8, make_row, None)


@dataclass
class Prepared:
    """A dataset's rows in every contender's input form."""

    dataset: Dataset
    layout: RowLayout
    values: list[Row]
    stream: bytes
    row_datas: list[bytes]
    decoder_args: tuple[Any, ...]
    decoder: RowDecoder
    peer_rows: list[bytes] | None = None
    marshal_blob: bytes | None = None
    timings: dict[str, list[float]] = field(default_factory=dict)


def prepare(dataset: Dataset, rows: int, seed: int) -> Prepared:
    rng = random.Random(seed)
    values = [dataset.make_row(rng, i) for i in range(rows)]
    layout = RowLayout.pack(dataset.columns)
    encoder = RowEncoder(layout, char_enc=dataset.char_enc, client_enc=dataset.client_enc)
    row_datas = [encoder.encode_row(row) for row in values]
    stream = b"".join(b"Y" + bytes(8) + len(data).to_bytes(4, "big") + data for data in row_datas)
    args = (*layout.decoder_args(), dataset.char_enc, dataset.client_enc)
    decoder = RowDecoder(layout, dataset.char_enc, dataset.client_enc, impl=importlib.import_module("halvo_raderare.c_ext"))
    prepared = Prepared(dataset, layout, values, stream, row_datas, args, decoder)
    if dataset.peer_kinds is not None:
        encode = copy_row_encoder(dataset.peer_kinds)
        prepared.peer_rows = [encode(row) for row in values]
    if dataset.with_marshal:
        prepared.marshal_blob = marshal.dumps(values)
    return prepared


def _peer_parser(kinds: Sequence[str]) -> Callable[[bytes], object] | None:
    try:
        from psycopg.adapt import Transformer
        from psycopg.pq import Format
        from psycopg_binary import _psycopg
    except ImportError:
        return None
    transformer = Transformer()
    transformer.set_loader_types([OIDS[kind] for kind in kinds], Format.BINARY)
    parse_row_binary = _psycopg.parse_row_binary

    def parse(row: bytes) -> object:
        return parse_row_binary(row, transformer)

    return parse


def _time_once(run: Callable[[], object]) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del result
    return elapsed


def _contenders(p: Prepared, native: ModuleType, twin_rows: int) -> dict[str, tuple[Callable[[], object], int]]:
    """name -> (a call, the number of rows it decodes)."""
    args = p.decoder_args
    batch = native.process_tavix_batch
    row = native.process_tavix_row
    row_datas = p.row_datas
    decoder_row = p.decoder.row
    arrow_batch = p.decoder.arrow_batch
    contenders: dict[str, tuple[Callable[[], object], int]] = {
        "batch": (lambda: batch(p.stream, *args), len(row_datas)),
        "per-row": (lambda: [row(data, *args) for data in row_datas], len(row_datas)),
        "row": (lambda: [decoder_row(data) for data in row_datas], len(row_datas)),
        "arrow": (lambda: arrow_batch(p.stream), len(row_datas)),
    }
    if p.dataset.name == "simple5":
        held = bytearray(p.stream)
        contenders["copy"] = (lambda: bytes(held), len(row_datas))
    if p.dataset.name == "mixed8":
        try:
            import pyarrow
        except ImportError:
            pass
        else:
            names = list(p.layout.column_names)

            def pylist() -> object:
                rows, _ = batch(p.stream, *args)
                return pyarrow.Table.from_pylist([dict(zip(names, r, strict=True)) for r in rows])

            contenders["pylist"] = (pylist, len(row_datas))
    if twin_rows > 0:
        twin_stream = b"".join(b"Y" + bytes(8) + len(d).to_bytes(4, "big") + d for d in row_datas[:twin_rows])
        contenders["twin"] = (lambda: fallback.process_tavix_batch(twin_stream, *args), min(twin_rows, len(row_datas)))
    if p.peer_rows is not None and p.dataset.peer_kinds is not None:
        parse = _peer_parser(p.dataset.peer_kinds)
        if parse is not None:
            peer_rows = p.peer_rows
            contenders["psycopg"] = (lambda: [parse(r) for r in peer_rows], len(peer_rows))
    if p.marshal_blob is not None:
        blob = p.marshal_blob
        contenders["marshal"] = (lambda: marshal.loads(blob), len(row_datas))
    return contenders


def _check(p: Prepared, native: ModuleType) -> None:
    """Every contender must decode the values it is timed on."""
    rows, consumed = native.process_tavix_batch(p.stream, *p.decoder_args)
    if consumed != len(p.stream) or len(rows) != len(p.values):
        raise AssertionError(f"{p.dataset.name}: batch decoded {len(rows)} rows, {consumed} bytes")
    expected = [_as_decoded(row, p.layout) for row in p.values]
    if rows != expected:
        raise AssertionError(f"{p.dataset.name}: batch decoded other values than were encoded")
    batch, consumed = p.decoder.arrow_batch(p.stream)
    if consumed != len(p.stream) or batch.num_rows != len(p.values):
        raise AssertionError(f"{p.dataset.name}: arrow_batch decoded {batch.num_rows} rows, {consumed} bytes")
    try:
        import pyarrow
    except ImportError:
        return
    columns = pyarrow.record_batch(batch).to_pydict()
    if [list(values) for values in zip(*columns.values(), strict=True)] != expected:
        raise AssertionError(f"{p.dataset.name}: arrow_batch decoded other values than were encoded")


def _as_decoded(row: Row, layout: RowLayout) -> Row:
    """Fixed-width text comes back filled with spaces to its width."""
    return [value.ljust(f.size) if f.type_code == TypeCode.FIXED_TEXT and isinstance(value, str) else value
            for value, f in zip(row, layout.fields, strict=True)]


def _median(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def run_datasets(names: list[str], rows: int, repeat: int, twin_rows: int, seed: int,
                 native: ModuleType, out: Callable[[str], None]) -> dict[str, dict[str, float]]:
    """Times every contender on every dataset; returns dataset -> contender -> median ns per row."""
    results: dict[str, dict[str, float]] = {}
    header = f"{'dataset':<10} {'contender':<9} {'rows':>8} {'ns/row':>9} {'ns/value':>9} {'min ns/row':>10}"
    out(header)
    out("-" * len(header))
    for name in names:
        p = prepare(DATASETS[name], rows, seed)
        _check(p, native)
        contenders = _contenders(p, native, twin_rows)
        per_row: dict[str, list[float]] = {key: [] for key in contenders}
        for _ in range(repeat):
            for key, (call, count) in contenders.items():
                per_row[key].append(_time_once(call) / count * 1e9)
        columns = len(p.dataset.columns)
        results[name] = {}
        for key, samples in per_row.items():
            median = _median(samples)
            results[name][key] = median
            out(f"{name:<10} {key:<9} {contenders[key][1]:>8} {median:>9.1f} {median / columns:>9.1f} "
                f"{min(samples):>10.1f}")
    return results


def run_families(rows: int, repeat: int, seed: int, native: ModuleType,
                 out: Callable[[str], None]) -> None:
    """ns per value of each type family, eight columns of it per row."""
    out("")
    out(f"{'family':<20} {'ns/value':>9} {'minus none':>10}")
    out("-" * 41)
    timings: dict[str, float] = {}
    prepared: dict[str, Prepared] = {}
    for family in FAMILIES:
        family_rows = rows if family != "interval" else max(1, rows // 5)
        prepared[family] = prepare(family_dataset(family), family_rows, seed)
    samples: dict[str, list[float]] = {family: [] for family in prepared}
    for _ in range(repeat):
        for family, p in prepared.items():
            args = p.decoder_args
            seconds = _time_once(lambda: native.process_tavix_batch(p.stream, *args))
            samples[family].append(seconds / (len(p.values) * 8) * 1e9)
    for family in prepared:
        timings[family] = _median(samples[family])
    baseline = timings["none (unknown code)"]
    for family, ns in timings.items():
        out(f"{family:<20} {ns:>9.1f} {ns - baseline:>10.1f}")


def run_codec_rows(rows: int, repeat: int, out: Callable[[str], None]) -> None:
    """One text field, decoded row by row with RowDecoder.row, in UTF-8 and in
    cp1252 (a codec the registry defines): the codec is resolved once per
    decoder, so the two should cost alike."""
    out("")
    out(f"{'one text field, per row':<28} {'utf-8 ns/row':>12} {'cp1252 ns/row':>13} {'ratio':>6}")
    layout = RowLayout.pack([(TypeCode.VARTEXT, 16)])
    native = importlib.import_module("halvo_raderare.c_ext")
    for label, make in (("ascii", _distinct_text), ("non-ascii", lambda i: f"caf\u00e9-{i:010d}")):
        timings: dict[str, list[float]] = {"utf-8": [], "cp1252": []}
        calls = {}
        for codec in timings:
            encoder = RowEncoder(layout, char_enc=codec)
            datas = [encoder.encode_row([make(i)]) for i in range(rows)]
            decode = RowDecoder(layout, codec, impl=native).row
            if decode(datas[0]) != [make(0)]:
                raise AssertionError(f"{codec}: one text field decoded wrong")
            calls[codec] = (lambda decode=decode, datas=datas: [decode(d) for d in datas])
        for _ in range(repeat):
            for codec, call in calls.items():
                timings[codec].append(_time_once(call) / rows * 1e9)
        utf8, cp1252 = _median(timings["utf-8"]), _median(timings["cp1252"])
        out(f"  {label:<26} {utf8:>12.1f} {cp1252:>13.1f} {cp1252 / utf8:>6.2f}  (goal <= 1.10)")


def run_threads(rows: int, repeat: int, seed: int, out: Callable[[str], None]) -> None:
    """Two mixed8 streams into Arrow columns, in batches of 16384 rows as
    ``iter_arrow`` makes them: one thread after the other, then a thread
    each. The columns are filled without the interpreter lock, so two threads
    use two cores. For scale, the same for two workloads that also run
    without the lock: ``zlib.compress``, bound by the processor, and a memory
    copy (``ctypes.memmove`` of 16 MiB), bound by the memory: what two threads
    can gain on this machine at all."""
    import ctypes
    import threading
    import zlib

    prepared = [prepare(DATASETS["mixed8"], rows, seed + k) for k in range(2)]

    def decode(k: int) -> None:
        decoder, view, position = prepared[k].decoder, memoryview(prepared[k].stream), 0
        while position < len(view):
            _, consumed = decoder.arrow_batch(view[position:], max_rows=16384)
            position += consumed

    data = bytes(range(256)) * (1 << 14)

    def compress(k: int) -> None:
        for _ in range(4):
            zlib.compress(data, 1)

    copy_size = 1 << 24
    copy_buffers = [(ctypes.create_string_buffer(copy_size), ctypes.create_string_buffer(copy_size))
                    for _ in range(2)]

    def copy(k: int) -> None:
        target, source = copy_buffers[k]
        for _ in range(4):
            ctypes.memmove(target, source, copy_size)

    def one_thread(work: Callable[[int], None]) -> Callable[[], None]:
        def run() -> None:
            work(0)
            work(1)

        return run

    def two_threads(work: Callable[[int], None]) -> Callable[[], None]:
        def run() -> None:
            threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        return run

    out("")
    for label, work in (("two mixed8 streams into Arrow", decode), ("zlib.compress, for scale", compress),
                        ("a memory copy, for scale", copy)):
        timings: dict[str, list[float]] = {"one": [], "two": []}
        for _ in range(repeat):
            timings["one"].append(_time_once(one_thread(work)))
            timings["two"].append(_time_once(two_threads(work)))
        one, two = _median(timings["one"]), _median(timings["two"])
        out(f"threads, {label}: one thread {one * 1e3:.1f} ms, a thread each {two * 1e3:.1f} ms, "
            f"speed-up {one / two:.2f}x" + (" (goal >= 1.7 on two cores)" if work is decode else ""))

    # Whether the lock is free while the columns are filled: a second thread
    # that counts in Python keeps its speed beside a thread decoding in a loop
    # only if the decoding thread does not hold the lock.
    def counted_beside(work: Callable[[], object], seconds: float = 0.5) -> int:
        counting = True
        count = 0

        def count_up() -> None:
            nonlocal count
            while counting:
                count += 1

        counter = threading.Thread(target=count_up)
        counter.start()
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            work()
        counting = False
        counter.join()
        return count

    whole = prepared[0]
    beside_sleep = counted_beside(lambda: time.sleep(0.005))
    beside_decode = counted_beside(lambda: whole.decoder.arrow_batch(whole.stream))
    out(f"threads, a Python thread counting beside arrow_batch in a loop: {beside_decode / beside_sleep:.2f} "
        "of its count beside a sleeping thread (1.0: the lock is free while the columns are filled)")


def measure_memory(rows: int, seed: int, native: ModuleType, out: Callable[[str], None]) -> None:
    """Scratch memory of one batch call: tracemalloc's peak minus what the result keeps."""
    p = prepare(DATASETS["simple5"], rows, seed)
    args = p.decoder_args
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        result = native.process_tavix_batch(p.stream, *args)
        retained, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    scratch = peak - retained
    out("")
    out(f"memory: {rows} simple5 rows, result {(retained - before) / 2**20:.1f} MiB, "
        f"scratch (peak - retained) {scratch} bytes ({scratch / 1024:.1f} KiB; goal < 64 KiB)")
    del result


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python bench/run.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000, help="rows per dataset (default 100000)")
    parser.add_argument("--repeat", type=int, default=7, help="timed rounds per contender (default 7)")
    parser.add_argument("--twin-rows", type=int, default=5_000,
                        help="rows decoded by the pure-Python twin (default 5000; 0 leaves it out)")
    parser.add_argument("--memory-rows", type=int, default=1_000_000,
                        help="rows of the scratch-memory measurement (default 1000000; 0 leaves it out)")
    parser.add_argument("--datasets", default=",".join(DATASETS), help="comma-separated datasets")
    parser.add_argument("--no-families", action="store_true", help="leave out the per-type table")
    parser.add_argument("--seed", type=int, default=20261212)
    options = parser.parse_args(argv)
    names = [name.strip() for name in options.datasets.split(",") if name.strip()]
    unknown = [name for name in names if name not in DATASETS]
    if unknown:
        parser.error(f"unknown dataset(s): {', '.join(unknown)}; known: {', '.join(DATASETS)}")
    native = importlib.import_module("halvo_raderare.c_ext")

    def out(line: str) -> None:
        print(line, flush=True)

    peer = "absent"
    try:
        import psycopg

        peer = f"psycopg {psycopg.__version__} ({psycopg.pq.__impl__})"
    except ImportError:
        pass
    out(f"halvo_raderare {__version__}, Python {platform.python_version()} ({sys.platform}), peer: {peer}")
    out(f"{options.rows} rows per dataset, {options.repeat} rounds, GC off while timing; medians unless noted")
    out("")
    results = run_datasets(names, options.rows, options.repeat, options.twin_rows, options.seed, native, out)
    out("")
    out("ratios (medians of the same run):")
    if "simple5" in results and "marshal" in results["simple5"]:
        ratio = results["simple5"]["batch"] / results["simple5"]["marshal"]
        out(f"  simple5 batch / marshal.loads   {ratio:6.3f}  (goal <= 1.0)")
    if "simple5" in results:
        ratio = results["simple5"]["row"] / results["simple5"]["batch"]
        out(f"  simple5 RowDecoder.row / batch  {ratio:6.3f}  (goal <= 1.3)")
        ratio = results["simple5"]["arrow"] / results["simple5"]["copy"]
        out(f"  simple5 arrow / copy            {ratio:6.2f}  (goal <= 4)")
    if "mixed8" in results:
        out(f"  mixed8 batch / arrow            {results['mixed8']['batch'] / results['mixed8']['arrow']:6.1f}x (goal >= 10)")
        if "pylist" in results["mixed8"]:
            ratio = results["mixed8"]["pylist"] / results["mixed8"]["arrow"]
            out(f"  mixed8 pylist / arrow           {ratio:6.1f}x (goal >= 30)")
    if "numeric" in results:
        ratio = results["numeric"]["batch"] / results["numeric"]["arrow"]
        out(f"  numeric batch / arrow           {ratio:6.1f}x (goal >= 20)")
    if "mixed8" in results and "psycopg" in results["mixed8"]:
        speedup = results["mixed8"]["psycopg"] / results["mixed8"]["batch"]
        out(f"  mixed8 psycopg / batch          {speedup:6.2f}x (goal >= 2)")
    for name, by_contender in results.items():
        if "twin" in by_contender:
            out(f"  {name:<8} twin / batch           {by_contender['twin'] / by_contender['batch']:6.1f}x")
        if "psycopg" in by_contender and name != "mixed8":
            out(f"  {name:<8} psycopg / batch        {by_contender['psycopg'] / by_contender['batch']:6.2f}x")
    run_codec_rows(options.rows, options.repeat, out)
    run_threads(options.rows * 2, options.repeat * 3, options.seed, out)
    if not options.no_families:
        run_families(options.rows, options.repeat, options.seed, native, out)
    if options.memory_rows > 0:
        measure_memory(options.memory_rows, options.seed, native, out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
