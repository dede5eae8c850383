"""Decodes one dataset of the benchmark once, in batch or row by row: the
workload that bench/callgrind_rows.sh counts instructions of."""

import gc
import sys

from halvo_raderare import c_ext
from halvo_raderare.bench import DATASETS, prepare

dataset, rows, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
prepared = prepare(DATASETS[dataset], rows, seed=1)
args = prepared.decoder_args
gc.disable()
if mode == "batch":
    c_ext.process_tavix_batch(prepared.stream, *args)
else:
    for data in prepared.row_datas:
        c_ext.process_tavix_row(data, *args)
