"""Whole-command timings of ``halvo-raderare decode``: seconds and peak memory
per output format, on the benchmark's simple5 rows (int4, int8, float8, a
16-character varchar, bool).

    .venv/bin/python bench/cli.py [--rows 1000000] [--repeat 3] [--to file|pipe]
    .venv/bin/python bench/cli.py --python before=OTHER/bin/python --python after=.venv/bin/python

Each run is a new process (``python -P -m halvo_raderare decode STREAM
--layout LAYOUT --format F``, started through a few lines that report its
peak memory when it exits) with its output going to a file (or, with
``--to pipe``, to a pipe this script drains), timed from start to exit; the
peak memory is the process's maximum resident set size (VmHWM on Linux). ``rows only`` is the
same stream read with ``RowDecoder.iter_rows`` and nothing printed: the floor
for any format. Several interpreters (each with its own installed package)
are run in turn within every round, so that they are compared on the same
machine state; the ratios are of medians. The stream is made once with the
encoder and kept in the work directory.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from decoding import DATASETS

from halvo_raderare.encoding import RowEncoder
from halvo_raderare.layout import RowLayout

# The peak resident set size of a process is read from /proc when it exits
# (VmHWM): the rusage of a child also counts the memory of the process it was
# forked from, before its exec.
PEAK_FILE = "HALVO_BENCH_PEAK_FILE"
REPORT_PEAK = f"""
import atexit, os

def _report_peak():
    try:
        with open("/proc/self/status") as status:
            peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    except (OSError, StopIteration):
        return
    with open(os.environ["{PEAK_FILE}"], "w") as file:
        file.write(peak)

atexit.register(_report_peak)
"""
COMMAND = REPORT_PEAK + """
import runpy, sys
sys.argv[0] = "python -m halvo_raderare"
runpy.run_module("halvo_raderare", run_name="__main__", alter_sys=True)
"""
ROWS_ONLY = REPORT_PEAK + """
import sys
from halvo_raderare import RowDecoder, RowLayout
layout = RowLayout.from_json(open(sys.argv[2], "rb").read())
with open(sys.argv[1], "rb") as source:
    for row in RowDecoder(layout).iter_rows(source):
        pass
"""


def make_stream(workdir: Path, rows: int, seed: int) -> tuple[Path, Path]:
    """The simple5 stream of ``rows`` rows and its layout file, made once."""
    dataset = DATASETS["simple5"]
    stream = workdir / f"simple5-{rows}-{seed}.stream"
    layout_file = workdir / "simple5-layout.json"
    layout = RowLayout.pack(dataset.columns, names=["i4", "i8", "f8", "text", "flag"])
    layout_file.write_text(layout.to_json())
    if not stream.exists():
        rng = random.Random(seed)
        encoder = RowEncoder(layout)
        partial = stream.with_suffix(".part")
        with open(partial, "wb") as file:
            for start in range(0, rows, 100_000):
                page = [dataset.make_row(rng, i) for i in range(start, min(rows, start + 100_000))]
                file.write(encoder.encode_stream(page))
        partial.rename(stream)
    return stream, layout_file


def run_once(command: list[str], to: str, scratch: Path) -> tuple[float, int, str]:
    """Wall seconds, peak RSS in bytes and a digest of the output of one run."""
    digest = hashlib.sha256()
    out_file, peak_file = scratch / "out", scratch / "peak"
    peak_file.unlink(missing_ok=True)
    env = {**os.environ, PEAK_FILE: str(peak_file)}
    start = time.perf_counter()
    if to == "pipe":
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        assert process.stdout is not None
        while chunk := process.stdout.read(1 << 16):
            digest.update(chunk)
    else:
        with open(out_file, "wb") as output:
            process = subprocess.Popen(command, stdout=output, stdin=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} exited with status {process.returncode}")
    if to == "file":
        with open(out_file, "rb") as output:
            while chunk := output.read(1 << 20):
                digest.update(chunk)
    try:
        peak = int(peak_file.read_text()) * 1024
    except (OSError, ValueError):  # no /proc: the rusage figure, an upper bound
        peak = usage.ru_maxrss * 1024
    return elapsed, peak, digest.hexdigest()[:12]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the stream (default 1000000)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--formats", default="jsonl,csv,table", help="comma-separated formats")
    parser.add_argument("--to", choices=("file", "pipe"), default="file", help="where the rows go (default file)")
    parser.add_argument("--python", action="append", metavar="LABEL=PATH",
                        help="an interpreter with the package installed (repeatable; default: this one)")
    parser.add_argument("--workdir", type=Path, help="where the stream is kept (default: a temporary directory)")
    parser.add_argument("--seed", type=int, default=20261212)
    options = parser.parse_args()

    pythons: list[tuple[str, str]] = []
    for item in options.python or [f"this={sys.executable}"]:
        label, _, path = item.partition("=")
        if not path:
            parser.error(f"--python wants LABEL=PATH, not {item!r}")
        pythons.append((label, path))
    formats = [name.strip() for name in options.formats.split(",") if name.strip()]

    with tempfile.TemporaryDirectory() as scratch:
        workdir = options.workdir or Path(scratch)
        workdir.mkdir(parents=True, exist_ok=True)
        stream, layout = make_stream(workdir, options.rows, options.seed)
        commands: dict[tuple[str, str], list[str]] = {}
        for label, python in pythons:
            commands["rows only", label] = [python, "-P", "-c", ROWS_ONLY, str(stream), str(layout)]
            for name in formats:
                commands[name, label] = [python, "-P", "-c", COMMAND, "decode", str(stream),
                                         "--layout", str(layout), "--format", name]
        print(f"{options.rows:,} simple5 rows ({stream.stat().st_size / 2**20:.1f} MiB), output to a {options.to}, "
              f"{options.repeat} rounds, Python {sys.version.split()[0]}")
        seconds: dict[tuple[str, str], list[float]] = {key: [] for key in commands}
        memory: dict[tuple[str, str], int] = dict.fromkeys(commands, 0)
        digests: dict[tuple[str, str], str] = {}
        for _ in range(options.repeat):
            for key, command in commands.items():
                elapsed, rss, digest = run_once(command, options.to, Path(scratch))
                seconds[key].append(elapsed)
                memory[key] = max(memory[key], rss)
                digests[key] = digest

    print(f"{'format':<10} {'python':<10} {'median s':>9} {'min s':>7} {'peak RSS MiB':>13}  output")
    for name in ["rows only", *formats]:
        for label, _ in pythons:
            key = (name, label)
            digest = digests[key] if name != "rows only" else ""
            print(f"{name:<10} {label:<10} {statistics.median(seconds[key]):>9.2f} {min(seconds[key]):>7.2f} "
                  f"{memory[key] / 2**20:>13.1f}  {digest}")
    if len(pythons) > 1:
        first = pythons[0][0]
        print(f"\nratios of medians, {first} / other:")
        for name in ["rows only", *formats]:
            for label, _ in pythons[1:]:
                ratio = statistics.median(seconds[name, first]) / statistics.median(seconds[name, label])
                print(f"  {name:<10} {first} / {label}: {ratio:5.2f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
