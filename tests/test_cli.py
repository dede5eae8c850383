"""The command line, on the bundled sample and on bad input."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from halvo_raderare import RowLayout, TypeCode, cli
from halvo_raderare.encoding import encode_stream

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
STREAM = EXAMPLES / "sample.stream"
LAYOUT = EXAMPLES / "sample-layout.json"
BIG = "12345678901234567890123456789012345.6789"


def run(capsys: pytest.CaptureFixture[str], *args: object) -> tuple[int, str, str]:
    status = cli.main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_sample_is_reproducible(tmp_path: Path) -> None:
    subprocess.run([sys.executable, str(EXAMPLES / "make_sample.py"), str(tmp_path)], check=True, capture_output=True)
    for name in (STREAM.name, LAYOUT.name):
        assert (tmp_path / name).read_bytes() == (EXAMPLES / name).read_bytes(), name
    layout = RowLayout.from_json(LAYOUT.read_bytes())
    assert {field.type_code for field in layout.fields} == set(TypeCode)


def test_table(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(capsys, "decode", STREAM, "--layout", LAYOUT)
    assert status == 0
    lines = out.splitlines()
    header, rule, *rows, footer = lines
    assert [name.strip() for name in header.split("|")] == list(RowLayout.from_json(LAYOUT.read_bytes()).names)
    assert set(rule) == {"-", "+"} and footer == "(4 rows)"
    assert len(rows) == 4
    # Columns line up: every "|" of a row sits under one of the header.
    bars = [i for i, ch in enumerate(header) if ch == "|"]
    for row in rows:
        if row.isascii():
            assert [i for i, ch in enumerate(row) if ch == "|"] == bars
    first, nulls, third, _ = rows
    for text in (BIG, "2024-02-29T13:45:10.123456", "1 year 2 mons 04:05:00", "12:34:56+05:30", "Zürich", "Grüße",
                 " true "):
        assert text in first
    assert nulls.replace("|", "").split() == ["2"]
    assert "日本語の町" in third and "🦆" in third and "tab\\there" in third  # a tab is escaped, not printed
    assert err == (
        "python -m halvo_raderare: the rows end at byte 683 with a message of type 'C'; "
        "22 bytes from there on are not rows\n"
    )


def test_jsonl(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, _ = run(capsys, "decode", STREAM, "--layout", LAYOUT, "--format", "jsonl")
    assert status == 0
    first, nulls, third, fourth = map(json.loads, out.splitlines())
    assert first["id"] == 1 and first["ratio"] == 0.25 and first["ok"] is True
    assert first["big"] == BIG and first["price"] == "19.99"  # exact, as text
    assert first["born"] == "2024-02-29" and first["opens"] == "09:30:00" and first["meets"] == "12:34:56+05:30"
    assert first["term"] == "1 year 2 mons 04:05:00" and first["code"] == "AB-12   " and first["tag"] == "x     "
    assert nulls == {name: (2 if name == "id" else None) for name in first}
    assert third["ratio"] == -1e300 and third["city"] == "日本語の町" and third["t18"] is None  # "" comes back null
    assert fourth["ratio"] == "Infinity" and fourth["price"] == "0.00" and fourth["huge"] == 2**63 - 1


def test_csv(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(capsys, "decode", STREAM, "--layout", LAYOUT, "--format", "csv", "--limit", "3")
    assert status == 0 and err == ""  # stopped before the end of the rows: nothing to say about it
    header, *rows = list(csv.reader(io.StringIO(out)))
    assert header == list(RowLayout.from_json(LAYOUT.read_bytes()).names)
    assert len(rows) == 3
    record = dict(zip(header, rows[0], strict=True))
    assert record["big"] == BIG and record["ok"] == "true" and record["seen"] == "2024-02-29T13:45:10.123456"
    assert rows[1] == ["2"] + [""] * (len(header) - 1)
    assert dict(zip(header, rows[2], strict=True))["t31"] == "tab\there"


def test_limit_stops_reading(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(capsys, "decode", STREAM, "--layout", LAYOUT, "--format", "jsonl", "--limit", "0")
    assert (status, out, err) == (0, "", "")


def test_repeated_names_stay_apart(capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    layout = RowLayout.pack([(TypeCode.INT4, 4)] * 3, names=["a", "a", "a_2"])
    (tmp_path / "l.json").write_text(layout.to_json())
    (tmp_path / "s").write_bytes(encode_stream(layout, [[1, 2, 3]]))
    status, out, _ = run(capsys, "decode", tmp_path / "s", "--layout", tmp_path / "l.json", "--format", "jsonl")
    assert status == 0 and json.loads(out) == {"a": 1, "a_2": 2, "a_2_2": 3}


def test_table_counts_terminal_columns() -> None:
    out = io.StringIO()
    cli.write_table(out, ["name", "n"], [cli.TEXT, cli.INTEGER], [["日本", 1], ["ab", None], ["e\u0301", 22]])
    assert out.getvalue().splitlines() == [
        " name |  n",
        "------+----",
        " 日本 |  1",
        " ab   |",
        " e\u0301    | 22",
        "(3 rows)",
    ]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"stream": "missing.stream"}, r"cannot read the stream .*missing.stream: No such file or directory"),
        ({"layout": "missing.json"}, r"cannot read the layout .*missing.json: No such file or directory"),
        ({"layout_text": "{not json"}, r"invalid layout .*: not valid JSON: Expecting property name"),
        ({"layout_text": '{"columns": [{"type": "INT9"}]}'}, r"invalid layout .*: columns\[0\].type: unknown type"),
        ({"stream_bytes": STREAM.read_bytes()[:100]}, r"the input ended inside the row message at byte 0: 100 bytes"),
        ({"args": ["--char-enc", "klingon"]}, r"unknown encoding: klingon"),
        ({"args": ["--client-enc", "rot13"]}, r"'rot13' is not a text encoding"),
    ],
)
def test_bad_input(
    capsys: pytest.CaptureFixture[str], tmp_path: Path, change: dict[str, object], message: str
) -> None:
    stream, layout = STREAM, LAYOUT
    if "stream" in change:
        stream = tmp_path / str(change["stream"])
    if "layout" in change:
        layout = tmp_path / str(change["layout"])
    if "layout_text" in change:
        layout = tmp_path / "layout.json"
        layout.write_text(str(change["layout_text"]))
    if "stream_bytes" in change:
        stream = tmp_path / "cut.stream"
        stream.write_bytes(change["stream_bytes"])  # type: ignore[arg-type]
    extra = change.get("args", [])
    assert isinstance(extra, list)
    status, _, err = run(capsys, "decode", stream, "--layout", layout, *extra)
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("python -m halvo_raderare: error: ")
    assert re.search(message, err), err


def test_as_a_program(tmp_path: Path) -> None:
    """The real entry point: output, exit status, and errors without a traceback."""
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
    done = subprocess.run(
        [sys.executable, "-m", "halvo_raderare", "decode", "-", "--layout", str(LAYOUT), "--format", "csv"],
        input=STREAM.read_bytes(), capture_output=True, env=env, check=False,
    )
    assert done.returncode == 0 and done.stdout.decode().count("\n") == 5
    (tmp_path / "cut").write_bytes(STREAM.read_bytes()[:300])
    failed = subprocess.run(
        [sys.executable, "-m", "halvo_raderare", "decode", str(tmp_path / "cut"), "--layout", str(LAYOUT)],
        capture_output=True, env=env, check=False,
    )
    assert failed.returncode == 2
    assert failed.stderr.decode().startswith("python -m halvo_raderare: error: the input ended inside the row message")
    assert b"Traceback" not in failed.stderr
    # The rows before the cut are still shown.
    assert failed.stdout.decode().splitlines()[-1] == "(1 row)"


class FakeTerminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_progress_only_on_a_terminal(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setattr(cli, "PROGRESS_MIN_BYTES", 1)
    monkeypatch.setattr(cli, "_PROGRESS_INTERVAL", 0.0)
    monkeypatch.setattr(cli, "_CHUNK_SIZE", 64)
    options = cli._parse(["decode", str(STREAM), "--layout", str(LAYOUT), "--format", "jsonl"], cli.PROG)
    err = FakeTerminal()
    assert cli.decode(options, io.StringIO(), err) == 0
    shown = err.getvalue()
    assert "\rdecoding:  " in shown and "% (" in shown
    # The progress line is wiped before the note on what follows the rows.
    wiped, note = shown.rsplit("\r", 1)
    assert wiped.startswith("\rdecoding:") and note.startswith("python -m halvo_raderare: the rows end")

    plain = io.StringIO()
    assert cli.decode(options, io.StringIO(), plain) == 0
    assert "decoding" not in plain.getvalue()
