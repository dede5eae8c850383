"""The command line: its formats on the bundled sample and on every kind of value, bad input, output
that the locale cannot hold, and input from a pipe."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import select
import subprocess
import sys
import time
from collections.abc import Sequence
from decimal import Decimal
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from halvo_raderare import RowLayout, TypeCode, cli
from halvo_raderare.core import Interval
from halvo_raderare.encoding import encode_stream

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
STREAM = EXAMPLES / "sample.stream"
LAYOUT = EXAMPLES / "sample-layout.json"
BIG = "1234567890123456789012345678901234.5678"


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
        ({"args": ["--char-enc", "klingon"]}, r"error: --char-enc: unknown encoding: klingon$"),
        ({"args": ["--client-enc", "rot13"]}, r"error: --client-enc: 'rot13' is not a text encoding"),
        ({"args": ["--char-enc", "utf\0-8"]}, r"error: --char-enc: embedded null character$"),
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


def test_unknown_option_shows_the_commands_usage(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exited:
        cli.main(["decode", str(STREAM), "--layout", str(LAYOUT), "--bogus"])
    assert exited.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: python -m halvo_raderare decode ")
    assert err.splitlines()[-1] == "python -m halvo_raderare decode: error: unrecognized arguments: --bogus"


def write_input(
    tmp_path: Path, layout: RowLayout, rows: Sequence[Sequence[object]], char_enc: str = "utf-8"
) -> tuple[Path, Path]:
    (tmp_path / "layout.json").write_text(layout.to_json())
    (tmp_path / "rows.stream").write_bytes(encode_stream(layout, rows, char_enc=char_enc))
    return tmp_path / "rows.stream", tmp_path / "layout.json"


@pytest.mark.parametrize("format", ["table", "csv", "jsonl"])
def test_decimals_in_plain_notation_at_their_scale(
    capsys: pytest.CaptureFixture[str], tmp_path: Path, format: str
) -> None:
    layout = RowLayout.pack([(TypeCode.NUMERIC, 10, 8), (TypeCode.NUMERIC, 8, 16)], names=["a", "b"])
    values: list[list[Decimal | None]] = [
        [Decimal(0), Decimal("1E-8")], [Decimal("-1.000E-7"), Decimal(-12)], [None, Decimal("0.5")]
    ]
    stream, layout_file = write_input(tmp_path, layout, values)
    status, out, _ = run(capsys, "decode", stream, "--layout", layout_file, "--format", format)
    assert status == 0 and "E" not in out
    expected: list[list[str | None]] = [
        ["0.0000000000", "0.00000001"], ["-0.0000001000", "-12.00000000"], [None, "0.50000000"]
    ]
    if format == "jsonl":
        assert [list(json.loads(line).values()) for line in out.splitlines()] == expected
    elif format == "csv":
        assert list(csv.reader(io.StringIO(out)))[1:] == [[v or "" for v in row] for row in expected]
    else:
        assert [line.replace("|", " ").split() for line in out.splitlines()[2:-1]] == [
            [v for v in row if v] for row in expected
        ]


# --- Every kind of value: the column-wise formats against value-by-value ones ---------

NAMES = st.text(st.characters(codec="utf-8"), max_size=4) | st.sampled_from(['a,"b"', "%s", "%", "x\ny"])
TEXT_VALUES = st.text() | st.sampled_from(["", " ", 'a"b', "a,b", "a\rb", "a\nb", "\ud800", "tab\there", "日本"])
VALUES = {
    cli.INTEGER: st.integers(-(2**63), 2**63 - 1),
    cli.FLOAT: st.floats(),  # NaN and the infinities too
    cli.DECIMAL: st.builds(
        lambda sign, digits, scale: Decimal((sign, tuple(map(int, str(digits))), -scale)),
        st.integers(0, 1), st.integers(0, 10**38), st.integers(0, 40),
    ),
    cli.BOOLEAN: st.booleans(),
    cli.TEXT: TEXT_VALUES,
    cli.ISO: st.dates() | st.times() | st.datetimes() | st.times(timezones=st.timezones()),
    cli.INTERVAL: st.builds(lambda us, months: Interval(us, 0, months), st.integers(-(2**63), 2**63 - 1),
                            st.integers(-(2**31), 2**31 - 1)),
    cli.OTHER: st.none(),
}


@st.composite
def pages(draw: st.DrawFn) -> tuple[list[str], list[str], list[list[list[object]]]]:
    kinds = draw(st.lists(st.sampled_from(list(VALUES)), max_size=5))
    names = draw(st.lists(NAMES, min_size=len(kinds), max_size=len(kinds)))
    row = st.tuples(*(st.none() | VALUES[kind] for kind in kinds)).map(list)
    return kinds, names, draw(st.lists(st.lists(row, min_size=1, max_size=6), max_size=3))


@settings(max_examples=300)
@given(pages())
def test_formats_agree_with_the_value_by_value_reference(
    case: tuple[list[str], list[str], list[list[list[object]]]],
) -> None:
    kinds, names, page_list = case
    rows = [row for page in page_list for row in page]
    outputs = {}
    for name, format in cli.FORMATS.items():
        out = io.StringIO()
        writer = format(out, names, kinds)
        writer.start()
        for page in page_list:
            writer.page([list(row) for row in page])
        writer.finish()
        outputs[name] = out.getvalue()
    expected_json = "".join(
        json.dumps(dict(zip(names, map(cli.json_of, row), strict=True)), ensure_ascii=False) + "\n" for row in rows
    )
    if len(set(names)) == len(names):  # (the command line makes names unique)
        assert outputs["jsonl"] == expected_json
    expected_csv = io.StringIO()
    reference = csv.writer(expected_csv, lineterminator="\n")
    reference.writerow(names)
    reference.writerows([cli.text_of(value) for value in row] for row in rows)
    assert outputs["csv"] == expected_csv.getvalue()
    table = outputs["table"].splitlines()
    if rows:
        assert len(table) == 2 + len(rows) + 1 and table[-1] == f"({len(rows)} row{'s' * (len(rows) != 1)})"
        cells = [cli._printable(cli.text_of(value)) for row in rows for value in row]
        assert all(cell in outputs["table"] for cell in cells)
    else:
        assert table == []


# --- The table ----------------------------------------------------------------------------


def test_table_widths_come_from_the_first_page_then_rows_stream() -> None:
    out = io.StringIO()
    table = cli.Table(out, ["n", "word"], [cli.INTEGER, cli.TEXT], first_page=2)
    table.page([[1, "a"]])
    assert out.getvalue() == ""  # still gathering the first page
    table.page([[22, "bb"], [3, "c"]])
    table.page([[4444, "d"], [5, "eeeee"], [6, None]])
    before_the_end = out.getvalue()
    table.finish()
    assert out.getvalue().splitlines() == [
        "  n | word",
        "----+------",
        "  1 | a",
        " 22 | bb",
        "  3 | c",
        # a wider cell widens its column from its row on
        " 4444 | d",
        "    5 | eeeee",
        "    6 |",
        "(6 rows)",
    ]
    assert before_the_end.count("\n") == 8  # every row printed before the input ended


def test_table_ends_its_first_page_when_the_input_waits() -> None:
    out = io.StringIO()
    table = cli.Table(out, ["n"], [cli.INTEGER])
    table.page([[1]], waiting=True)
    assert out.getvalue().splitlines() == [" n", "---", " 1"]


# --- Output the locale cannot hold, and input from a pipe ------------------------------------


def program(*args: object) -> list[str]:
    return [sys.executable, "-P", "-m", "halvo_raderare", *map(str, args)]


@pytest.mark.parametrize("format", ["table", "csv", "jsonl"])
def test_output_is_utf8_whatever_the_locale(tmp_path: Path, format: str) -> None:
    layout = RowLayout.pack([(TypeCode.VARTEXT, 0), (TypeCode.VARTEXT, 0)], names=["grüße", "t"])
    # "+2AA-" is what the UTF-7 codec decodes to a lone surrogate, which UTF-8 cannot hold.
    stream, layout_file = write_input(tmp_path, layout, [["Grüße 日本", "\ud800"]], char_enc="utf-7")
    env = {**os.environ, "LC_ALL": "C", "PYTHONIOENCODING": "ascii"}
    done = subprocess.run(
        program("decode", stream, "--layout", layout_file, "--format", format, "--char-enc", "utf-7"),
        capture_output=True, env=env, check=False, timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, b"")
    out = done.stdout.decode("utf-8")
    if format == "jsonl":
        assert json.loads(out) == {"grüße": "Grüße 日本", "t": "\ud800"}
    else:
        assert "grüße" in out and "Grüße 日本" in out and "\\ud800" in out


def test_closed_standard_input(tmp_path: Path) -> None:
    def without_stdin(*args: object) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            ["sh", "-c", 'exec "$0" "$@" <&-', *program(*args)],
            capture_output=True, text=True, check=False, timeout=60,
        )

    done = without_stdin("decode", "-", "--layout", LAYOUT)
    assert done.returncode == 2
    assert done.stderr == (
        "python -m halvo_raderare: error: cannot read the stream from standard input: it is closed\n"
    )
    # A stream read from a file does not need it.
    done = without_stdin("decode", STREAM, "--layout", LAYOUT, "--format", "csv")
    assert done.returncode == 0 and done.stdout.count("\n") == 5, done.stderr


def read_line(process: subprocess.Popen[bytes], deadline: float) -> bytes:
    """The next line the process prints, or what it printed by the deadline."""
    assert process.stdout is not None
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


@pytest.mark.parametrize(("format", "lines_before"), [("jsonl", 0), ("csv", 1), ("table", 2)])
def test_rows_show_as_they_arrive_from_a_pipe_held_open(tmp_path: Path, format: str, lines_before: int) -> None:
    layout = RowLayout.pack([(TypeCode.INT4, 4), (TypeCode.VARTEXT, 0)], names=["id", "word"])
    (tmp_path / "layout.json").write_text(layout.to_json())
    messages = [encode_stream(layout, [[i, f"word-{i}"]]) for i in (1, 2)]
    process = subprocess.Popen(
        program("decode", "-", "--layout", tmp_path / "layout.json", "--format", format),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    assert process.stdin is not None
    try:
        for i, message in enumerate(messages, 1):
            # The pipe stays open: each row must be printed while it is.
            process.stdin.write(message)
            process.stdin.flush()
            deadline = time.monotonic() + 10
            for _ in range(lines_before if i == 1 else 0):
                read_line(process, deadline)
            assert f"word-{i}" in read_line(process, deadline).decode(), f"row {i} not shown while the pipe is open"
        process.stdin.close()
        assert process.wait(timeout=20) == 0
    finally:
        process.kill()
        process.wait()
