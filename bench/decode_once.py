"""Decodes one dataset of the benchmark once, in batch, row by row or into
Arrow columns (modes batch, row, arrow): the workload that
bench/callgrind_rows.sh counts instructions of. A dataset is a name of the
benchmark's datasets, or "family:NAME" for eight columns of one type family
of its per-type table."""

import gc
import sys

from halvo_raderare import c_ext
from decoding import DATASETS, family_dataset, prepare

name, rows, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
dataset = family_dataset(name.removeprefix("family:")) if name.startswith("family:") else DATASETS[name]
prepared = prepare(dataset, rows, seed=1)
args = prepared.decoder_args
gc.disable()
if mode == "batch":
    c_ext.process_tavix_batch(prepared.stream, *args)
elif mode == "arrow":
    prepared.decoder.arrow_batch(prepared.stream)
else:
    for data in prepared.row_datas:
        c_ext.process_tavix_row(data, *args)
