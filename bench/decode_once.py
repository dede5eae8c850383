"""Decodes one dataset of the benchmark once, in batch or row by row: the
workload that bench/callgrind_rows.sh counts instructions of. A dataset is a
name of the benchmark's datasets, or "family:NAME" for eight columns of one
type family of its per-type table."""

import gc
import sys

from halvo_raderare import c_ext
from halvo_raderare.bench import DATASETS, FAMILIES, Dataset, prepare

name, rows, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if name.startswith("family:"):
    column, make = FAMILIES[name.removeprefix("family:")]
    dataset = Dataset(name, [column] * 8, lambda rng, i: [make(rng, i) for _ in range(8)], None)
else:
    dataset = DATASETS[name]
prepared = prepare(dataset, rows, seed=1)
args = prepared.decoder_args
gc.disable()
if mode == "batch":
    c_ext.process_tavix_batch(prepared.stream, *args)
else:
    for data in prepared.row_datas:
        c_ext.process_tavix_row(data, *args)
