#!/usr/bin/env bash
# Instructions per row of the native decoders, counted by callgrind: stable on
# a noisy machine. Counts only inside the decoder call, for two stream sizes,
# and reports the difference per row (so per-call costs cancel out).
#
#   bench/callgrind_rows.sh [DATASET] [PYTHON]
#   MODES="batch row arrow" bench/callgrind_rows.sh simple5
#
# PYTHON needs the package installed (default: .venv/bin/python).
set -euo pipefail
dataset=${1:-mixed8}
here=$(cd "$(dirname "$0")" && pwd)
# By default the interpreter of the environment that scripts/test makes.
python=${2:-$here/../.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # count FUNCTION ROWS MODE
    valgrind --tool=callgrind --toggle-collect="*$1*" --callgrind-out-file="$work/out" \
        "$python" "$here/decode_once.py" "$dataset" "$2" "$3" 2>&1 | sed -n 's/.*Collected : //p'
}

for mode in ${MODES:-batch row}; do
    case $mode in
        arrow) fn=decoder_arrow_batch ;;
        *) fn=c_process_tavix_$mode ;;
    esac
    small=$(count "$fn" 2000 "$mode")
    large=$(count "$fn" 4000 "$mode")
    echo "$dataset $mode: $(( (large - small) / 2000 )) instructions per row"
done
