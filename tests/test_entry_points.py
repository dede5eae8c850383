"""What a user meets first: the console script, ``python -m halvo_raderare`` and
the package's attributes."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
DECODE = ["decode", str(EXAMPLES / "sample.stream"), "--layout", str(EXAMPLES / "sample-layout.json")]


def console_script() -> Path:
    script = Path(sysconfig.get_path("scripts")) / ("halvo-raderare.exe" if os.name == "nt" else "halvo-raderare")
    if not script.exists():
        pytest.skip("the package is not installed with its scripts here")
    return script


def test_console_script_is_python_dash_m() -> None:
    script = console_script()
    by_script = subprocess.run([script, *DECODE, "--format", "jsonl"], capture_output=True, check=False, timeout=60)
    by_module = subprocess.run(
        [sys.executable, "-P", "-m", "halvo_raderare", *DECODE, "--format", "jsonl"],
        capture_output=True, check=False, timeout=60,
    )
    assert by_script.returncode == by_module.returncode == 0
    assert by_script.stdout == by_module.stdout and by_script.stdout.count(b"\n") == 4
    # Messages name the program the way it was run.
    assert by_script.stderr.startswith(b"halvo-raderare: the rows end at byte 683")
    assert by_module.stderr.startswith(b"python -m halvo_raderare: the rows end at byte 683")


def test_console_script_errors(tmp_path: Path) -> None:
    script = console_script()
    done = subprocess.run([script, "decode", str(tmp_path / "none"), "--layout", str(tmp_path / "none.json")],
                          capture_output=True, text=True, check=False, timeout=60)
    assert done.returncode == 2
    assert done.stderr == f"halvo-raderare: error: cannot read the layout {tmp_path / 'none.json'}: No such file or directory\n"


def test_the_twin_is_an_attribute_whichever_implementation_is_chosen() -> None:
    # A new interpreter: in this one the tests have imported both already.
    script = (
        "import halvo_raderare as h\n"
        "from halvo_raderare import RowDecoder, RowLayout, TypeCode\n"
        "layout = RowLayout.pack([(TypeCode.INT4, 4)])\n"
        "assert h.IMPL == 'c' and h.impl is h.c_ext and h.fallback.__name__ == 'halvo_raderare.fallback'\n"
        "assert RowDecoder(layout, impl=h.fallback).row(bytes(7)) == [0]\n"
    )
    env = {**os.environ, "HALVO_RADERARE_IMPL": "c"}
    done = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
