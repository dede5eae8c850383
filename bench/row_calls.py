"""The compiled decoder's three speed points, for one or several installed
versions of the package side by side:

- simple5, row by row: ``RowDecoder.row`` per row against the per-row cost of
  ``RowDecoder.batch`` (goal: at most 1.3 times);
- one text field, row by row: ``cp1252`` against ``utf-8`` on the same text
  (goal: within 10%);
- batches: ``RowDecoder.batch`` per row on every dataset of the benchmark,
  and simple5 against ``marshal.loads`` of the same rows (goal: at most 1.0).

    .venv/bin/python bench/row_calls.py [--rows 100000] [--repeat 5]
    .venv/bin/python bench/row_calls.py --python before=OTHER/bin/python --python after=.venv/bin/python

Each measurement round runs every interpreter in turn, each in a new process
that times its own installed package (only the public API that every version
has), so that all are compared on the same machine state; the figures are
medians over the rounds of each process's best of three.
"""

from __future__ import annotations

import argparse
import gc
import json
import marshal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path


def _best_of(call: Callable[[], object], count: int, tries: int = 3) -> float:
    best = float("inf")
    for _ in range(tries):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best / count * 1e9


def measure(rows: int) -> dict[str, float]:
    """ns per row of each contender, in this interpreter."""
    from decoding import DATASETS, prepare

    from halvo_raderare import RowDecoder, RowLayout, TypeCode
    from halvo_raderare.encoding import RowEncoder

    figures: dict[str, float] = {}
    for name in DATASETS:
        p = prepare(DATASETS[name], rows, seed=1)
        batch = p.decoder.batch
        figures[f"{name} batch"] = _best_of(lambda: batch(p.stream), rows)
        if name == "simple5":
            row = p.decoder.row
            datas = p.row_datas
            figures["simple5 row"] = _best_of(lambda: [row(d) for d in datas], rows)
            blob = marshal.dumps(p.values)
            figures["simple5 marshal"] = _best_of(lambda: marshal.loads(blob), rows)
    layout = RowLayout.pack([(TypeCode.VARTEXT, 16)])
    for codec in ("utf-8", "cp1252"):
        encoder = RowEncoder(layout, char_enc=codec)
        datas = [encoder.encode_row([f"caf\u00e9-{i:010d}"]) for i in range(rows)]
        row = RowDecoder(layout, codec).row
        figures[f"text field {codec} row"] = _best_of(lambda: [row(d) for d in datas], rows)
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--python", action="append", metavar="LABEL=PATH",
                        help="an interpreter with the package installed (default: this one)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        print(json.dumps(measure(options.rows)))
        return 0
    pythons = [(label, str(Path(path).absolute())) for label, path in
               (item.split("=", 1) for item in options.python or [f"this={sys.executable}"])]
    samples: dict[str, dict[str, list[float]]] = {label: {} for label, _ in pythons}
    for _ in range(options.repeat):
        for label, python in pythons:
            done = subprocess.run([python, str(Path(__file__)), "--child", "--rows", str(options.rows)],
                                  capture_output=True, text=True, check=True, cwd=Path(__file__).parent)
            for key, value in json.loads(done.stdout).items():
                samples[label].setdefault(key, []).append(value)
    medians = {label: {key: statistics.median(values) for key, values in by_key.items()}
               for label, by_key in samples.items()}
    labels = [label for label, _ in pythons]
    keys = list(medians[labels[0]])
    print(f"{options.rows} rows, {options.repeat} rounds; ns per row, medians of best-of-three")
    print(f"{'':<26}" + "".join(f"{label:>12}" for label in labels))
    for key in keys:
        print(f"{key:<26}" + "".join(f"{medians[label].get(key, float('nan')):>12.1f}" for label in labels))
    print("ratios:")
    for label in labels:
        m = medians[label]
        print(f"  {label}: simple5 row / batch {m['simple5 row'] / m['simple5 batch']:.3f} (goal <= 1.3); "
              f"text field cp1252 / utf-8 {m['text field cp1252 row'] / m['text field utf-8 row']:.3f} "
              f"(goal <= 1.10); simple5 batch / marshal {m['simple5 batch'] / m['simple5 marshal']:.3f} "
              f"(goal <= 1.0)")
    if len(labels) == 2:
        first, second = (medians[label] for label in labels)
        worst = max(keys, key=lambda key: second[key] / first[key] if key.endswith("batch") else 0)
        print(f"  {labels[1]} / {labels[0]}, batches: " + ", ".join(
            f"{key.removesuffix(' batch')} {second[key] / first[key]:.3f}" for key in keys if key.endswith("batch"))
            + f" (the largest: {worst})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
