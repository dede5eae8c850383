"""Every example of README.md runs as written: its Python blocks, its layout
files, and the commands of its console blocks, which must print what the
README shows."""

from __future__ import annotations

import re
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import Any

import pytest

from halvo_raderare import RowLayout

README = Path(__file__).resolve().parent.parent / "README.md"
_BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def blocks(language: str) -> list[tuple[int, str]]:
    """(line number, text) of each fenced block in ``language``."""
    if not README.exists():
        return []
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 1, m[2]) for m in _BLOCK.finditer(text) if m[1] == language]


def cases(language: str) -> list[Any]:
    return [pytest.param(text, id=f"README.md:{line}") for line, text in blocks(language)]


@pytest.fixture(autouse=True)
def in_a_checkout() -> None:
    if not README.exists():
        pytest.skip("the tests do not run from a checkout")


def test_the_readme_has_examples_of_each_kind() -> None:
    # Guards the block pattern: a README whose blocks it missed would test nothing.
    for language in ("python", "json", "console"):
        assert blocks(language), language


def run_python(text: str, line: str) -> None:
    exec(compile(text, line, "exec"), {"__name__": "__readme__"})


@pytest.mark.parametrize("text", cases("python"))
def test_python_block_runs(text: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)  # blocks may write files
    run_python(text, "README.md")


@pytest.mark.parametrize("text", cases("json"))
def test_json_block_is_a_layout_file(text: str) -> None:
    assert RowLayout.from_json(text).num_fields > 0


def command_line() -> list[str]:
    script = Path(sysconfig.get_path("scripts")) / "halvo-raderare"
    return [str(script)] if script.exists() else [sys.executable, "-P", "-m", "halvo_raderare"]


@pytest.mark.parametrize("text", cases("console"))
def test_console_block_prints_what_it_shows(text: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # The files the commands read are those the Python blocks before them write.
    monkeypatch.chdir(tmp_path)
    for _, python in blocks("python"):
        run_python(python, "README.md")
    steps = re.split(r"^\$ ", text, flags=re.MULTILINE)[1:]
    assert steps, "a console block without a command"
    for step in steps:
        command, _, shown = step.partition("\n")
        argv = shlex.split(command)
        assert argv[0] in ("halvo-raderare", ".venv/bin/halvo-raderare"), command
        done = subprocess.run(command_line() + argv[1:], capture_output=True, check=False, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.decode("utf-8") == shown, command
