"""The command line: ``python -m halvo_raderare decode ...``.

``decode`` reads a captured stream of row messages and prints its rows as a
table, JSON lines or CSV.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import decimal
import json
import math
import os
import sys
import time
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from typing import BinaryIO, TextIO

from .core import Interval
from .decoder import RowDecoder, StreamError
from .layout import LayoutError, RowLayout

__all__ = ["main"]

PROG = "python -m halvo_raderare"
#: Inputs at least this large show their progress (on a terminal).
PROGRESS_MIN_BYTES = 4 << 20
_PROGRESS_INTERVAL = 0.2  # seconds between updates
_CHUNK_SIZE = 1 << 16


class UsageError(Exception):
    """Bad input from the user: reported in one line, exit status 2."""


# --- Values as text ------------------------------------------------------------


def text_of(value: object) -> str:
    """A value as the table and CSV show it: None is empty, booleans are
    ``true``/``false``, calendar values ISO 8601, decimals their exact text."""
    if value is None:
        return ""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (datetime.date, datetime.time)):  # datetime.datetime too
        return value.isoformat()
    return str(value)  # str, int, float, Decimal, Interval


def json_of(value: object) -> object:
    """A value as JSON lines hold it: numbers stay numbers, except decimals,
    which are strings of their exact text, and non-finite floats
    (``"NaN"``, ``"Infinity"``, ``"-Infinity"``), which JSON has no number for."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, (decimal.Decimal, Interval)):
        return str(value)
    return text_of(value)


def _printable(text: str) -> str:
    """Control and other unprintable characters as escapes, so that a cell
    stays on its line."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else ascii(ch)[1:-1] for ch in text)


def _width(text: str) -> int:
    """Terminal columns that ``text`` takes: wide East Asian characters two,
    combining marks none."""
    if text.isascii():
        return len(text)
    return sum(
        0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text
    )


def unique_names(names: Sequence[str]) -> list[str]:
    """The column names, a repeated one suffixed ``_2``, ``_3``... so that JSON
    objects keep every column."""
    seen: set[str] = set()
    result = []
    for name in names:
        candidate, number = name, 1
        while candidate in seen:
            number += 1
            candidate = f"{name}_{number}"
        seen.add(candidate)
        result.append(candidate)
    return result


def write_table(out: TextIO, names: Sequence[str], rows: Sequence[Sequence[object]]) -> None:
    """Rows as an aligned table: numbers to the right, the rest to the left."""
    header = [_printable(name) for name in names]
    cells = [[_printable(text_of(value)) for value in row] for row in rows]
    numeric = [
        all(isinstance(row[i], (int, float, decimal.Decimal)) and not isinstance(row[i], bool)
            for row in rows if row[i] is not None)
        for i in range(len(names))
    ]
    widths = [_width(name) for name in header]
    for line in cells:
        widths = [max(width, _width(cell)) for width, cell in zip(widths, line, strict=True)]

    def pad(text: str, width: int, right: bool) -> str:
        fill = " " * (width - _width(text))
        return fill + text if right else text + fill

    def emit(line: Sequence[str], right: Sequence[bool]) -> None:
        out.write(" " + " | ".join(pad(c, w, r) for c, w, r in zip(line, widths, right, strict=True)).rstrip() + "\n")

    emit(header, numeric)
    out.write("-" + "-+-".join("-" * width for width in widths) + "-\n")
    for line in cells:
        emit(line, numeric)
    out.write(f"({len(rows)} row{'' if len(rows) == 1 else 's'})\n")


# --- Reading the stream --------------------------------------------------------


class Progress:
    """``decoding: 42% (123,456 rows)`` on one line of ``stream``, rewritten in
    place a few times a second, and wiped by :meth:`finish`."""

    def __init__(self, stream: TextIO, total: int | None) -> None:
        self._stream = stream
        self._total = total
        self._last = 0.0
        self._shown = 0

    def update(self, done: int, rows: int) -> None:
        now = time.monotonic()
        if now - self._last < _PROGRESS_INTERVAL:
            return
        self._last = now
        if self._total:
            line = f"decoding: {100 * done / self._total:3.0f}% ({rows:,} rows)"
        else:
            line = f"decoding: {done / 2**20:,.1f} MiB ({rows:,} rows)"
        self._stream.write("\r" + line.ljust(self._shown))
        self._stream.flush()
        self._shown = len(line)

    def finish(self) -> None:
        if self._shown:
            self._stream.write("\r" + " " * self._shown + "\r")
            self._stream.flush()
            self._shown = 0


def _size_of(source: BinaryIO) -> int | None:
    try:
        info = os.fstat(source.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return info.st_size if info.st_size > 0 else None


def _read_chunks(source: BinaryIO, on_read: Callable[[int], None]) -> Iterator[bytes]:
    done = 0
    while chunk := source.read(_CHUNK_SIZE):
        done += len(chunk)
        on_read(done)
        yield chunk


def _describe_type(byte: int) -> str:
    return repr(chr(byte)) if 0x20 < byte < 0x7F else f"0x{byte:02x}"


# --- The decode command --------------------------------------------------------


def _load_layout(path: str) -> RowLayout:
    try:
        with open(path, "rb") as file:
            text = file.read()
    except OSError as error:
        raise UsageError(f"cannot read the layout {path}: {error.strerror or error}") from None
    try:
        return RowLayout.from_json(text)
    except LayoutError as error:
        raise UsageError(f"invalid layout {path}: {error}") from None


def _open_stream(path: str) -> BinaryIO:
    if path == "-":
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as error:
        raise UsageError(f"cannot read the stream {path}: {error.strerror or error}") from None


def decode(options: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    layout = _load_layout(options.layout)
    try:
        decoder = RowDecoder(layout, options.char_enc, options.client_enc)
    except (LookupError, ValueError) as error:  # unknown codec, or a NUL in its name
        raise UsageError(str(error)) from None
    names = unique_names(layout.names)
    source = _open_stream(options.stream)
    try:
        total = _size_of(source)
        show_progress = err.isatty() and (total is None or total >= PROGRESS_MIN_BYTES) and (
            options.format == "table" or not out.isatty()
        )
        progress = Progress(err, total)
        on_read: Callable[[int], None] = (
            (lambda done: progress.update(done, decoder.rows_decoded)) if show_progress else (lambda done: None)
        )
        rows = decoder.iter_rows(_read_chunks(source, on_read))
        limit = options.limit
        table: list[list[object]] = []
        emit: Callable[[list[object]], None]
        if options.format == "table":
            emit = table.append
        elif options.format == "jsonl":

            def emit(row: list[object]) -> None:
                out.write(json.dumps(dict(zip(names, map(json_of, row), strict=True)), ensure_ascii=False) + "\n")

        else:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(names)

            def emit(row: list[object]) -> None:
                writer.writerow([text_of(value) for value in row])

        count = 0
        cut_short = limit == 0  # by --limit: then what follows the rows is not looked at
        try:
            if not cut_short:
                for row in rows:
                    emit(row)
                    count += 1
                    if count == limit:
                        cut_short = True
                        break
        except StreamError as error:
            progress.finish()
            if table:
                write_table(out, names, table)
            out.flush()
            raise UsageError(str(error)) from None
        finally:
            rows.close()
        progress.finish()
        if options.format == "table":
            write_table(out, names, table)
        out.flush()
        if decoder.ended and not cut_short:
            tail = decoder.remainder
            rest = len(tail) + sum(len(chunk) for chunk in iter(lambda: source.read(_CHUNK_SIZE), b""))
            err.write(
                f"{PROG}: the rows end at byte {decoder.bytes_consumed} with a message of type "
                f"{_describe_type(tail[0])}; {rest} bytes from there on are not rows\n"
            )
    finally:
        if source is not sys.stdin.buffer:
            source.close()
    return 0


def _limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Row decoding of the halvo_raderare driver.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    decode_parser = commands.add_parser(
        "decode",
        help="decode a captured stream of row messages",
        description=(
            "Decodes a captured stream of row messages with the layout of its result and prints the rows. "
            "The stream may end with a message that is not a row; what follows the rows is reported on "
            "stderr. The table format reads every row before printing; jsonl and csv print as they go."
        ),
    )
    decode_parser.add_argument("stream", metavar="STREAM", help="the captured stream ('-' for standard input)")
    decode_parser.add_argument(
        "--layout", required=True, metavar="LAYOUT.json", help="the result's layout file (see the README)"
    )
    decode_parser.add_argument(
        "--format", choices=("table", "jsonl", "csv"), default="table", help="output format (default: table)"
    )
    decode_parser.add_argument(
        "--char-enc", default="utf-8", metavar="NAME", help="codec of the text fields (default: utf-8)"
    )
    decode_parser.add_argument(
        "--client-enc", default="utf-8", metavar="NAME",
        help="codec of the text fields of type codes 25 and 26 (default: utf-8)",
    )
    decode_parser.add_argument("--limit", type=_limit, metavar="N", help="stop after N rows")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    options = _parser().parse_args(argv)
    try:
        return decode(options, sys.stdout, sys.stderr)
    except UsageError as error:
        sys.stderr.write(f"{PROG}: error: {error}\n")
        return 2
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the
        # interpreter from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
