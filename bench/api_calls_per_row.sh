#!/usr/bin/env bash
# The interpreter functions the native batch decoder calls per row, counted
# by callgrind: only value constructors and the row list should appear, and
# no allocation of scratch memory (PyMem_*), which happens once per call.
#
#   bench/api_calls_per_row.sh [DATASET] [PYTHON]
#
# PYTHON needs the package installed (default: .venv/bin/python).
set -euo pipefail
dataset=${1:-simple5}
here=$(cd "$(dirname "$0")" && pwd)
# By default the interpreter of the environment that scripts/test makes.
python=${2:-$here/../.venv/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for rows in 2000 4000; do
    valgrind --tool=callgrind --toggle-collect='*c_process_tavix_batch*' \
        --callgrind-out-file="$work/calls.$rows" "$python" "$here/decode_once.py" "$dataset" "$rows" batch \
        >/dev/null 2>&1
done
"$python" - "$work/calls.2000" "$work/calls.4000" <<'PY'
import collections
import re
import sys


def calls_made_by_module(path):
    """Call counts of the functions called from the extension's own code."""
    objects, names, counts = {}, {}, collections.Counter()
    in_module, callee = False, None
    current_object = ""
    for line in open(path):
        # Names are written once, where an id first appears (as ob= or cob=,
        # fn= or cfn=); later lines give the id alone.
        if match := re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n")):
            if match[3]:
                objects[match[2]] = match[3]
            if match[1] == "ob":
                current_object = objects.get(match[2], "")
        elif match := re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n")):
            if match[3]:
                names[match[2]] = match[3]
            if match[1] == "fn":
                in_module = "c_ext" in current_object
            else:
                callee = names.get(match[2], match[2])
        elif (match := re.match(r"^calls=(\d+)", line)) and in_module and callee:
            counts[callee] += int(match[1])
    return counts


small, large = (calls_made_by_module(path) for path in sys.argv[1:3])
for name in sorted(set(small) | set(large)):
    per_row = (large[name] - small[name]) / 2000
    if per_row and not name.startswith("halvo::"):
        print(f"{per_row:6.2f} calls per row  {name}")
PY
