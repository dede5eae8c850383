"""The command line's column formats: an Arrow IPC stream and a Parquet file,
written by pyarrow, with the values of the other formats."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from halvo_raderare import RowDecoder, RowLayout, cli

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
STREAM = EXAMPLES / "sample.stream"
LAYOUT = EXAMPLES / "sample-layout.json"


def sample_table() -> object:
    """The sample's rows through the library's own column path."""
    pa = pytest.importorskip("pyarrow")
    batch, _ = RowDecoder(RowLayout.from_file(LAYOUT)).arrow_batch(STREAM.read_bytes())
    return pa.table(batch)


def program(*args: object) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-P", "-m", "halvo_raderare", *map(str, args)], capture_output=True,
                          timeout=120)


def test_arrow_stream_to_standard_output() -> None:
    pa = pytest.importorskip("pyarrow")
    done = program("decode", STREAM, "--layout", LAYOUT, "--format", "arrow")
    assert done.returncode == 0, done.stderr
    table = pa.ipc.open_stream(done.stdout).read_all()
    assert table.equals(sample_table())
    assert b"the rows end at byte" in done.stderr  # the sample ends with another message


def test_parquet_file_with_intervals_as_structs(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("pyarrow")
    import pyarrow.parquet

    out = tmp_path / "rows.parquet"
    assert cli.main(["decode", str(STREAM), "--layout", str(LAYOUT), "--format", "parquet", "-o", str(out)]) == 0
    written = pyarrow.parquet.read_table(out)
    expected = sample_table()
    for name in expected.column_names:
        got, want = written.column(name).to_pylist(), expected.column(name).to_pylist()
        if str(expected.schema.field(name).type).startswith("month_day_nano"):
            want = [None if v is None else {"months": v.months, "days": v.days, "nanoseconds": v.nanoseconds}
                    for v in want]
        assert got == want, name


def test_limit(tmp_path: Path) -> None:
    pa = pytest.importorskip("pyarrow")
    out = tmp_path / "rows.arrow"
    assert cli.main(["decode", str(STREAM), "--layout", str(LAYOUT), "--format", "arrow", "-o", str(out),
                     "--limit", "2"]) == 0
    assert pa.ipc.open_stream(out.read_bytes()).read_all().num_rows == 2


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--format", "parquet"], "--format parquet writes a file: give it with -o FILE"),
        (["--format", "arrow", "-o", "/nonexistent-dir/x"], ""),
    ],
)
def test_bad_arguments_say_one_line(args: list[str], message: str) -> None:
    pytest.importorskip("pyarrow")
    done = program("decode", STREAM, "--layout", LAYOUT, *args)
    assert done.returncode == 2
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("python -m halvo_raderare: error: ") and message in lines[0]


def test_without_pyarrow_the_error_names_the_extra(tmp_path: Path) -> None:
    script = ("import sys; sys.modules['pyarrow'] = None\n"
              "from halvo_raderare.cli import main\n"
              f"sys.exit(main(['decode', {str(STREAM)!r}, '--layout', {str(LAYOUT)!r}, '--format', 'arrow']))")
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.strip().endswith("--format arrow needs pyarrow: pip install 'halvo_raderare[arrow]'")
    assert done.stdout == ""
