"""The decoding benchmark, which lives in the source tree (bench/), not in the package."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def test_the_package_carries_no_benchmark() -> None:
    for name in ("halvo_raderare.bench", "halvo_raderare._pgbinary"):
        assert importlib.util.find_spec(name) is None, name


def test_the_benchmark_runs_from_the_source_tree() -> None:
    if not (BENCH / "run.py").exists():
        pytest.skip("the tests do not run from a checkout")
    done = subprocess.run(
        [sys.executable, str(BENCH / "run.py"), "--rows", "300", "--repeat", "1", "--twin-rows", "40",
         "--memory-rows", "0", "--no-families", "--datasets", "simple5,numeric"],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert done.returncode == 0, done.stderr
    # Each dataset is checked against the encoded values before it is timed.
    lines = done.stdout.splitlines()
    for dataset in ("simple5", "numeric"):
        assert any(line.split()[:2] == [dataset, "batch"] for line in lines), done.stdout
        assert any(line.split()[:2] == [dataset, "twin"] for line in lines), done.stdout
