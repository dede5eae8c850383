"""The native module in several interpreters of one process: a legacy
sub-interpreter (shared GIL, as mod_wsgi makes them) and an isolated one (its
own GIL). Each interpreter imports the module and must get values of its own
classes (`decimal.Decimal` and `halvo_raderare.core.Interval` as that
interpreter imported them), whichever interpreter imported the module first
and whether or not another one has been destroyed since.

Each scenario runs in a child process, so that the first import of the
module happens inside it."""

from __future__ import annotations

import decimal

import pytest
from child import assert_clean_exit, outcome, run_python
from conftest import SELECTED
from support import frame

from halvo_raderare import RowLayout, TypeCode
from halvo_raderare.core import Interval
from halvo_raderare.encoding import encode_row

if "c" not in SELECTED:
    pytest.skip("the native implementation is not selected", allow_module_level=True)

pytest.importorskip("_interpreters", reason="this interpreter has no _interpreters module")

LAYOUT = RowLayout.pack([(TypeCode.NUMERIC, 2, 8), (TypeCode.INTERVAL, 12)])
VALUES = [decimal.Decimal("12.34"), Interval(5, 0, 3)]
ROW = encode_row(LAYOUT, VALUES)

# Run in each interpreter: the package must choose the native module, and a
# row and a batch must give values of this interpreter's classes.
CHECK = f"""
import decimal
import halvo_raderare
from halvo_raderare.core import Interval

assert halvo_raderare.IMPL == "c", f"the package chose {{halvo_raderare.IMPL!r}}"
from halvo_raderare import c_ext

expected = [decimal.Decimal("12.34"), Interval(5, 0, 3)]
row = c_ext.process_tavix_row({ROW!r}, *{LAYOUT.decoder_args()!r}, "utf-8", "utf-8")
rows, _ = c_ext.process_tavix_batch({frame(ROW) * 2!r}, *{LAYOUT.decoder_args()!r}, "utf-8", "utf-8")
for values in [row, *rows]:
    assert type(values[0]) is decimal.Decimal, (
        f"{{values[0]!r}}: {{type(values[0])!r}} at {{id(type(values[0])):#x}} is not this "
        f"interpreter's Decimal at {{id(decimal.Decimal):#x}}")
    assert type(values[1]) is Interval, (
        f"{{values[1]!r}}: {{type(values[1])!r}} at {{id(type(values[1])):#x}} is not this "
        f"interpreter's Interval at {{id(Interval):#x}}")
    assert values == expected, values
"""

# The child imports nothing of the package before the scenario's first step:
# the check comes as an argument. Every step runs, and the failures of all are
# reported at the end.
SCENARIO = """
import sys
import traceback
import _interpreters

config, steps, check = sys.argv[1], sys.argv[2].split(), sys.argv[3]
sub = _interpreters.create(config)
failures = []
for number, step in enumerate(steps):
    if step == "main":
        try:
            exec(compile(check, "<check>", "exec"), {})
        except Exception:
            failures.append(f"step {number}, main interpreter: {traceback.format_exc()}")
    elif step == "sub":
        failure = _interpreters.exec(sub, check)
        if failure is not None:
            shown = getattr(failure, "errdisplay", None) or failure.formatted
            failures.append(f"step {number}, {config} sub-interpreter: {shown}")
    elif step == "destroy":
        _interpreters.destroy(sub)
sys.exit("\\n".join(failures) or None)
"""


@pytest.mark.parametrize("config", ["legacy", "isolated"])
@pytest.mark.parametrize(
    "steps",
    [
        "main sub destroy main",  # the main interpreter imports first
        "sub destroy main",  # the sub-interpreter imports first and is gone when the main one imports
        "sub main sub destroy main",  # both use the module while both live
    ],
)
def test_each_interpreter_gets_its_own_classes(config: str, steps: str) -> None:
    # CPython 3.13.0's own datetime module crashes at exit when an isolated
    # sub-interpreter imports it before the main interpreter does and is still
    # alive then; the package needs datetime, so such an order cannot be tested
    # on an interpreter with that fault.
    probe = run_python(SCENARIO, config, steps, "import datetime", timeout=120)
    if probe.returncode < 0:
        pytest.skip(f"datetime alone crashes this interpreter in this order: {outcome(probe).splitlines()[0]}")
    completed = run_python(SCENARIO, config, steps, CHECK, timeout=120)
    assert_clean_exit(completed)
