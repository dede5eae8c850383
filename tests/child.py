"""Running a scenario in a fresh interpreter, so that a crash fails the test
that started it instead of ending the test session, and so that the first
import of the package happens inside the scenario."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

TESTS = Path(__file__).parent


def run_python(script: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """Runs `script` with `args` in a new interpreter that can import the test
    modules. The implementation choice of the package is left to the package:
    HALVO_RADERARE_IMPL is not passed on."""
    # No empty entry: it would put the working directory, a source tree without the build, first.
    path = os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    env = {key: value for key, value in os.environ.items() if key != "HALVO_RADERARE_IMPL"}
    env["PYTHONPATH"] = path
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(script), *args],
                          env=env, capture_output=True, text=True, timeout=timeout)


def outcome(completed: subprocess.CompletedProcess[str]) -> str:
    """How the child ended, for assertion messages: its exit status (the
    signal's name when it was killed by one) and the end of its stderr."""
    code = completed.returncode
    status = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
    return f"{status}\nstdout: {completed.stdout[-2000:]}\nstderr: {completed.stderr[-3000:]}"


def assert_clean_exit(completed: subprocess.CompletedProcess[str]) -> None:
    assert completed.returncode == 0, outcome(completed)
