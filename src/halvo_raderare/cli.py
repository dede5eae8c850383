"""The command line: ``halvo-raderare decode ...``, also run as
``python -m halvo_raderare decode ...``.

``decode`` reads a captured stream of row messages and prints its rows as a
table, JSON lines or CSV. Rows are formatted a page at a time and column by
column: each column's conversion is chosen once, from its type code, and runs
over the page's values in one comprehension, which is several times faster
than converting value by value. Output is always UTF-8, whatever the locale.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import decimal
import io
import json
import os
import re
import stat
import sys
import time
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from itertools import islice, repeat
from json.encoder import encode_basestring
from typing import Any, BinaryIO, Protocol, TextIO

from .decoder import RowDecoder, StreamError
from .layout import VARYING_TYPE_CODES, LayoutError, RowLayout, TypeCode

__all__ = ["main"]

#: The program's name in messages, when run as ``python -m halvo_raderare``.
PROG = "python -m halvo_raderare"
#: The name of the console script.
SCRIPT = "halvo-raderare"
#: Inputs at least this large show their progress (on a terminal).
PROGRESS_MIN_BYTES = 4 << 20
#: Rows formatted and written at a time; the table takes its column widths
#: from the first page.
PAGE_ROWS = 1000
_PROGRESS_INTERVAL = 0.2  # seconds between updates
_CHUNK_SIZE = 1 << 16

Row = list[object]
# A column's values in a page: of the type its kind says, or None.
Column = Sequence[Any]


class UsageError(Exception):
    """Bad input from the user: reported in one line, exit status 2."""


# --- Values as text ------------------------------------------------------------


def plain(value: decimal.Decimal) -> str:
    """A decimal in plain notation with all the digits of its exponent:
    ``0.0000000000`` rather than ``0E-10``."""
    text = str(value)
    return text if "E" not in text else format(value, "f")


def text_of(value: object) -> str:
    """A value as the table and CSV show it: None is empty, booleans are
    ``true``/``false``, calendar values ISO 8601, decimals their exact text in
    plain notation."""
    if value is None:
        return ""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (datetime.date, datetime.time)):  # datetime.datetime too
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return plain(value)
    return str(value)  # str, int, float, Interval


def json_of(value: object) -> object:
    """A value as JSON lines hold it: numbers stay numbers, except decimals,
    which are strings of their exact text, and non-finite floats
    (``"NaN"``, ``"Infinity"``, ``"-Infinity"``), which JSON has no number for."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if value - value == 0 else _nonfinite_name(value)
    return text_of(value)  # Decimal, Interval, calendar values


def _nonfinite_name(value: float) -> str:
    return "NaN" if value != value else ("Infinity" if value > 0 else "-Infinity")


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


# --- Columns -----------------------------------------------------------------------
#
# A column's kind follows from its type code, and says what Python values it
# holds (or None): the conversions below rely on that, which the decoders
# guarantee. Any other kind goes through text_of/json_of, value by value.

INTEGER, FLOAT, DECIMAL, BOOLEAN, TEXT, ISO, INTERVAL, OTHER = (
    "integer", "float", "decimal", "boolean", "text", "iso", "interval", "other",
)
_KINDS: dict[int, str] = {
    TypeCode.INT1: INTEGER,
    TypeCode.INT2: INTEGER,
    TypeCode.INT4: INTEGER,
    TypeCode.INT8: INTEGER,
    TypeCode.FLOAT4: FLOAT,
    TypeCode.FLOAT8: FLOAT,
    TypeCode.NUMERIC: DECIMAL,
    TypeCode.BOOL: BOOLEAN,
    TypeCode.DATE: ISO,
    TypeCode.TIME: ISO,
    TypeCode.TIMESTAMP: ISO,
    TypeCode.TIMETZ: ISO,
    TypeCode.INTERVAL: INTERVAL,
    TypeCode.FIXED_TEXT: TEXT,
    **{code: TEXT for code in VARYING_TYPE_CODES},
}
#: Kinds shown right-aligned in the table.
NUMBER_KINDS = frozenset({INTEGER, FLOAT, DECIMAL})


def column_kinds(layout: RowLayout) -> list[str]:
    return [_KINDS.get(field.type_code, OTHER) for field in layout.fields]


def _json_column(kind: str) -> Callable[[Column], list[Any]]:
    """The JSON text of each value of a column (numbers may stay numbers:
    ``%s`` formats them as JSON does)."""
    if kind == INTEGER:
        return lambda col: ["null" if v is None else v for v in col]
    if kind == FLOAT:
        # v - v is 0 for a finite float, NaN for an infinity or NaN.
        return lambda col: [
            "null" if v is None else v if v - v == 0 else f'"{_nonfinite_name(v)}"'
            for v in col
        ]
    if kind == DECIMAL:
        return lambda col: ["null" if v is None else f'"{plain(v)}"' for v in col]
    if kind == BOOLEAN:
        return lambda col: ["null" if v is None else "true" if v else "false" for v in col]
    if kind == TEXT:
        return lambda col: ["null" if v is None else encode_basestring(v) for v in col]
    if kind == ISO:
        return lambda col: ["null" if v is None else f'"{v.isoformat()}"' for v in col]
    if kind == INTERVAL:
        return lambda col: ["null" if v is None else encode_basestring(str(v)) for v in col]
    return lambda col: [json.dumps(json_of(v), ensure_ascii=False) for v in col]


def _text_column(kind: str) -> Callable[[Column], list[Any]]:
    """The text of each value of a column, as :func:`text_of` gives it (numbers
    may stay numbers: ``str`` of them is their text)."""
    if kind in (INTEGER, FLOAT):
        return lambda col: ["" if v is None else v for v in col]
    if kind == DECIMAL:
        return lambda col: ["" if v is None else plain(v) for v in col]
    if kind == BOOLEAN:
        return lambda col: ["" if v is None else "true" if v else "false" for v in col]
    if kind == TEXT:
        return lambda col: ["" if v is None else v for v in col]
    if kind == ISO:
        return lambda col: ["" if v is None else v.isoformat() for v in col]
    if kind == INTERVAL:
        return lambda col: ["" if v is None else str(v) for v in col]
    return lambda col: [text_of(v) for v in col]


# --- Output formats --------------------------------------------------------------


class TextOutput(Protocol):
    """Where the rows go: a text stream."""

    def write(self, text: str, /) -> object: ...
    def flush(self) -> object: ...
    def isatty(self) -> bool: ...
    def fileno(self) -> int: ...


class Utf8Output:
    """A binary stream written as UTF-8 text. What UTF-8 cannot hold (a lone
    surrogate, as some codecs decode) is written as its ``\\udcxx`` escape,
    which is also JSON's escape for it."""

    def __init__(self, buffer: BinaryIO) -> None:
        self._buffer = buffer

    def write(self, text: str, /) -> int:
        self._buffer.write(text.encode("utf-8", "backslashreplace"))
        return len(text)

    def flush(self) -> None:
        self._buffer.flush()

    def isatty(self) -> bool:
        return self._buffer.isatty()

    def fileno(self) -> int:
        return self._buffer.fileno()


class Format:
    """Writes rows to ``out`` a page at a time."""

    def __init__(self, out: TextOutput, names: Sequence[str], kinds: Sequence[str]) -> None:
        self.out = out
        self.names = list(names)
        self.kinds = list(kinds)

    def start(self) -> None:
        """Called once, before the first page."""

    def page(self, rows: Sequence[Row], *, waiting: bool = False) -> None:
        """Writes ``rows``. ``waiting`` says that no more rows are ready and the
        input is read next, which may wait."""
        raise NotImplementedError

    def finish(self) -> None:
        """Called once after the last page, also when the input turned out bad."""


class JsonLines(Format):
    def __init__(self, out: TextOutput, names: Sequence[str], kinds: Sequence[str]) -> None:
        super().__init__(out, names, kinds)
        keys = [encode_basestring(name).replace("%", "%%") for name in names]
        self._template = "{" + ", ".join(f"{key}: %s" for key in keys) + "}\n"
        self._columns = [_json_column(kind) for kind in kinds]

    def page(self, rows: Sequence[Row], *, waiting: bool = False) -> None:
        if not self._columns:
            self.out.write(self._template * len(rows))
            return
        columns = [convert(values) for convert, values in zip(self._columns, zip(*rows), strict=True)]
        self.out.write("".join(map(self._template.__mod__, zip(*columns))))


# What makes the csv module quote a field (with its default dialect).
_CSV_SPECIAL = re.compile(r'[",\r\n]')


def _csv_quoted(values: list[Any]) -> list[Any]:
    """Text values quoted as the csv module quotes them (only where needed)."""
    search = _CSV_SPECIAL.search
    if not search("".join(values)):
        return values
    return ['"' + v.replace('"', '""') + '"' if search(v) else v for v in values]


class Csv(Format):
    """The csv module's default dialect with ``\\n`` line ends: a header line,
    then a line per row."""

    def __init__(self, out: TextOutput, names: Sequence[str], kinds: Sequence[str]) -> None:
        super().__init__(out, names, kinds)
        self._template = ",".join(["%s"] * len(kinds)) + "\n"
        self._columns = [_text_column(kind) for kind in kinds]
        self._quoted = [kind in (TEXT, OTHER) for kind in kinds]

    def start(self) -> None:
        csv.writer(self.out, lineterminator="\n").writerow(self.names)

    def page(self, rows: Sequence[Row], *, waiting: bool = False) -> None:
        if not self._columns:
            self.out.write(self._template * len(rows))
            return
        columns = []
        for convert, quoted, values in zip(self._columns, self._quoted, zip(*rows), strict=True):
            cells = convert(values)
            columns.append(_csv_quoted(cells) if quoted else cells)
        if len(columns) == 1:
            # A lone empty field is written "" so that the line is not blank.
            columns[0] = [v if v != "" else '""' for v in columns[0]]
        self.out.write("".join(map(self._template.__mod__, zip(*columns))))


class Table(Format):
    """An aligned table: numbers to the right, the rest to the left.

    The column widths fit the names and the first page of rows; the rows
    after it are printed as they come. A later cell wider than its column
    widens the column from its row on (widths never shrink), so nothing is
    cut and memory stays that of one page, however long the input. When the
    input pauses (``waiting``), the first page ends there, so that rows show
    as they arrive.
    """

    def __init__(
        self, out: TextOutput, names: Sequence[str], kinds: Sequence[str], *, first_page: int = PAGE_ROWS
    ) -> None:
        super().__init__(out, names, kinds)
        self._header = [_printable(name) for name in names]
        self._right = [kind in NUMBER_KINDS for kind in kinds]
        self._columns = [_text_column(kind) for kind in kinds]
        self._kinds = list(kinds)
        self._first_page = first_page
        self._held: list[tuple[list[list[str]], int]] = []  # the first page: cells column by column, rows
        self._held_rows = 0
        self._widths: list[int] | None = None
        self._count = 0

    def page(self, rows: Sequence[Row], *, waiting: bool = False) -> None:
        if not rows:
            return
        self._count += len(rows)
        columns = self._cells(rows)
        if self._widths is not None:
            self._write(columns, len(rows))
            return
        self._held.append((columns, len(rows)))
        self._held_rows += len(rows)
        if waiting or self._held_rows >= self._first_page:
            self._start()

    def finish(self) -> None:
        if self._widths is None and self._held:
            self._start()
        if self._widths is not None:
            self.out.write(f"({self._count} row{'' if self._count == 1 else 's'})\n")

    def _cells(self, rows: Sequence[Row]) -> list[list[str]]:
        columns = []
        for convert, kind, values in zip(self._columns, self._kinds, zip(*rows), strict=True):
            cells = convert(values)
            if kind in (INTEGER, FLOAT):
                cells = list(map(str, cells))
            elif kind in (TEXT, OTHER):
                cells = [v if v.isprintable() else _printable(v) for v in cells]
            columns.append(cells)
        return columns

    def _start(self) -> None:
        widths = [_width(name) for name in self._header]
        for columns, _ in self._held:
            widths = [max(width, _widest(cells)) for width, cells in zip(widths, columns, strict=True)]
        self._widths = widths
        self._emit([[name] for name in self._header])
        self.out.write("-" + "-+-".join("-" * width for width in widths) + "-\n")
        held, self._held = self._held, []
        for columns, rows in held:
            self._write(columns, rows)

    def _write(self, columns: list[list[str]], rows: int) -> None:
        if not columns:
            self.out.write("\n" * rows)
            return
        widths = self._widths
        assert widths is not None
        if all(_widest(cells) <= width for cells, width in zip(columns, widths, strict=True)):
            self._emit(columns)
            return
        # A cell wider than its column: widen the column from its row on.
        for line in zip(*columns):
            for i, cell in enumerate(line):
                widths[i] = max(widths[i], _width(cell))
            self._emit([[cell] for cell in line])

    def _emit(self, columns: list[list[str]]) -> None:
        """Writes the lines whose cells ``columns`` holds, column by column."""
        widths = self._widths
        assert widths is not None
        padded = []
        for cells, width, right in zip(columns, widths, self._right, strict=True):
            if "".join(cells).isascii():
                padded.append(list(map(str.rjust if right else str.ljust, cells, repeat(width))))
            else:
                padded.append([_pad(cell, width, right) for cell in cells])
        lines = map(str.rstrip, map(" ".__add__, map(" | ".join, zip(*padded))))
        self.out.write("\n".join(lines) + "\n")


def _widest(cells: list[str]) -> int:
    if "".join(cells).isascii():
        return max(map(len, cells), default=0)
    return max(map(_width, cells), default=0)


def _pad(text: str, width: int, right: bool) -> str:
    fill = " " * (width - _width(text))
    return fill + text if right else text + fill


FORMATS: dict[str, type[Format]] = {"table": Table, "jsonl": JsonLines, "csv": Csv}


def write_table(out: TextOutput, names: Sequence[str], kinds: Sequence[str], rows: Sequence[Row]) -> None:
    """Rows as one aligned table (every row's width counts)."""
    table = Table(out, names, kinds, first_page=len(rows) + 1)
    table.page(rows)
    table.finish()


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
    return info.st_size if stat.S_ISREG(info.st_mode) and info.st_size > 0 else None


def _is_interactive(out: TextOutput) -> bool:
    """True when ``out`` is a terminal, a pipe or a socket: someone may be
    reading the rows as they come, so each page is flushed at once."""
    try:
        if out.isatty():
            return True
        mode = os.fstat(out.fileno()).st_mode
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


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


def _check_codec(option: str, name: str) -> None:
    try:
        "".encode(name)  # as RowDecoder checks it: known, and a text codec
    except (LookupError, ValueError) as error:  # ValueError: a NUL in the name
        raise UsageError(f"{option}: {error}") from None


def _open_stream(path: str) -> BinaryIO:
    if path == "-":
        if sys.stdin is None:
            raise UsageError("cannot read the stream from standard input: it is closed")
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as error:
        raise UsageError(f"cannot read the stream {path}: {error.strerror or error}") from None


#: Formats written as Arrow columns, through pyarrow.
COLUMN_FORMATS = ("arrow", "parquet")
ARROW_BATCH_ROWS = 65536


def _report_end(decoder: RowDecoder, source: BinaryIO, err: TextIO, prog: str) -> None:
    """Says on stderr where the rows ended, when a message that is not a row followed them."""
    tail = decoder.remainder
    rest = len(tail) + sum(len(chunk) for chunk in iter(lambda: source.read(_CHUNK_SIZE), b""))
    err.write(
        f"{prog}: the rows end at byte {decoder.bytes_consumed} with a message of type "
        f"{_describe_type(tail[0])}; {rest} bytes from there on are not rows\n"
    )


def _parquet_ready(batch: Any, pa: Any) -> Any:
    """Parquet has no month-day-nano interval: such a column is written as
    struct<months: int32, days: int32, nanoseconds: int64>, exactly."""
    columns, fields = [], []
    for field, column in zip(batch.schema, batch.columns, strict=True):
        if pa.types.is_interval(field.type):
            values = column.to_pylist()
            parts = [[None if v is None else getattr(v, part) for v in values] for part in ("months", "days", "nanoseconds")]
            column = pa.StructArray.from_arrays(
                [pa.array(parts[0], pa.int32()), pa.array(parts[1], pa.int32()), pa.array(parts[2], pa.int64())],
                names=["months", "days", "nanoseconds"],
                mask=column.is_null(),
            )
            field = pa.field(field.name, column.type)
        columns.append(column)
        fields.append(field)
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(fields))


def decode_columns(options: argparse.Namespace, out: BinaryIO, err: TextIO, prog: str = PROG) -> int:
    """``--format arrow`` (an Arrow IPC stream) and ``--format parquet``, written by pyarrow."""
    try:
        import pyarrow as pa
        import pyarrow.ipc
        import pyarrow.parquet
    except ImportError:
        raise UsageError(
            f"--format {options.format} needs pyarrow: pip install 'halvo_raderare[arrow]'"
        ) from None
    if options.format == "parquet" and options.output is None:
        raise UsageError("--format parquet writes a file: give it with -o FILE")
    layout = _load_layout(options.layout)
    _check_codec("--char-enc", options.char_enc)
    _check_codec("--client-enc", options.client_enc)
    decoder = RowDecoder(layout, options.char_enc, options.client_enc)
    source = _open_stream(options.stream)
    try:
        limit = options.limit
        stream = decoder.iter_arrow(source, ARROW_BATCH_ROWS if limit is None else max(1, min(limit, ARROW_BATCH_ROWS)),
                                    chunk_size=_CHUNK_SIZE)
        reader = pa.RecordBatchReader.from_stream(stream)
        sink = options.output if options.output is not None else out
        written = 0
        prepare: Callable[[Any], Any]
        try:
            if options.format == "arrow":
                writer = pa.ipc.new_stream(sink, reader.schema)
                prepare = lambda batch: batch  # noqa: E731
            else:
                schema = _parquet_ready(pa.RecordBatch.from_pylist([], schema=reader.schema), pa).schema
                writer = pa.parquet.ParquetWriter(sink, schema)
                prepare = lambda batch: _parquet_ready(batch, pa)  # noqa: E731
            with writer:
                for batch in reader:
                    if limit is not None and written + batch.num_rows > limit:
                        batch = batch.slice(0, limit - written)
                    writer.write_batch(prepare(batch))
                    written += batch.num_rows
                    if written == limit:
                        break
        except (OSError, pa.ArrowException) as error:
            # A decoding error reaches pyarrow as the stream's error; its
            # message names the decoder's own error.
            raise UsageError(str(error).splitlines()[0] if str(error) else type(error).__name__) from None
        if decoder.ended and written != limit:
            _report_end(decoder, source, err, prog)
    finally:
        if options.stream != "-":
            source.close()
    return 0


def _open_output(path: str) -> BinaryIO:
    try:
        return open(path, "wb")
    except OSError as error:
        raise UsageError(f"cannot write {path}: {error.strerror or error}") from None


def decode(options: argparse.Namespace, out: TextOutput, err: TextIO, prog: str = PROG) -> int:
    layout = _load_layout(options.layout)
    _check_codec("--char-enc", options.char_enc)
    _check_codec("--client-enc", options.client_enc)
    decoder = RowDecoder(layout, options.char_enc, options.client_enc)
    writer = FORMATS[options.format](out, list(layout.column_names), column_kinds(layout))
    source = _open_stream(options.stream)
    try:
        total = _size_of(source)
        interactive = _is_interactive(out)
        show_progress = err.isatty() and (total is None or total >= PROGRESS_MIN_BYTES) and (
            options.format == "table" or not out.isatty()
        )
        progress = Progress(err, total)
        limit = options.limit
        cut_short = limit == 0  # by --limit: then what follows the rows is not looked at
        writer.start()
        rows = decoder.iter_rows(source, chunk_size=_CHUNK_SIZE)
        count = 0
        page: list[Row] = []
        try:
            while not cut_short:
                want = PAGE_ROWS if limit is None else min(PAGE_ROWS, limit - count)
                waiting = False
                try:
                    if interactive:
                        # Row by row, to end the page when the decoder has no
                        # more rows ready and will read (and maybe wait).
                        for row in rows:
                            page.append(row)
                            if len(page) == want:
                                break
                            if not decoder.rows_ready:
                                waiting = True
                                break
                    else:
                        page.extend(islice(rows, want))
                except StreamError as error:
                    progress.finish()
                    writer.page(page)
                    writer.finish()
                    out.flush()
                    raise UsageError(str(error)) from None
                if not page:
                    break
                count += len(page)
                cut_short = count == limit
                writer.page(page, waiting=waiting)
                page = []
                if interactive:
                    out.flush()
                if show_progress:
                    progress.update(decoder.bytes_consumed + decoder.pending, decoder.rows_decoded)
        finally:
            rows.close()
        progress.finish()
        writer.finish()
        out.flush()
        if decoder.ended and not cut_short:
            _report_end(decoder, source, err, prog)
    finally:
        if options.stream != "-":
            source.close()
    return 0


# --- Arguments and the entry point -------------------------------------------


def _limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def _parser(prog: str = PROG) -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    """The parser, and the parser of each command by its name."""
    parser = argparse.ArgumentParser(prog=prog, description="Row decoding of the halvo_raderare driver.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    decode_parser = commands.add_parser(
        "decode",
        help="decode a captured stream of row messages",
        description=(
            "Decodes a captured stream of row messages with the layout of its result and prints the rows. "
            "The stream may end with a message that is not a row; what follows the rows is reported on "
            "stderr. Output is UTF-8. The table takes its column widths from the first "
            f"{PAGE_ROWS:,} rows; a wider cell after them widens its column from its row on."
        ),
    )
    decode_parser.add_argument("stream", metavar="STREAM", help="the captured stream ('-' for standard input)")
    decode_parser.add_argument(
        "--layout", required=True, metavar="LAYOUT.json", help="the result's layout file (see the README)"
    )
    decode_parser.add_argument(
        "--format", choices=(*FORMATS, *COLUMN_FORMATS), default="table",
        help="output format (default: table); arrow (an Arrow IPC stream) and parquet need pyarrow",
    )
    decode_parser.add_argument(
        "-o", "--output", metavar="FILE", help="write to FILE instead of standard output (parquet needs it)"
    )
    decode_parser.add_argument(
        "--char-enc", default="utf-8", metavar="NAME", help="codec of the text fields (default: utf-8)"
    )
    decode_parser.add_argument(
        "--client-enc", default="utf-8", metavar="NAME",
        help="codec of the text fields of type codes 25 and 26 (default: utf-8)",
    )
    decode_parser.add_argument("--limit", type=_limit, metavar="N", help="stop after N rows")
    return parser, {"decode": decode_parser}


def _parse(argv: Sequence[str] | None, prog: str) -> argparse.Namespace:
    parser, commands = _parser(prog)
    options, unknown = parser.parse_known_args(argv)
    if unknown:
        # Reported by the command's parser, so that its usage is the one shown.
        commands[options.command].error(f"unrecognized arguments: {' '.join(unknown)}")
    return options


def _program_name() -> str:
    invoked = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return SCRIPT if invoked.removesuffix(".exe") == SCRIPT else PROG


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for bad input)."""
    prog = _program_name()
    options = _parse(argv, prog)
    if sys.stdout is None:
        sys.stderr.write(f"{prog}: error: standard output is closed\n")
        return 2
    buffer = getattr(sys.stdout, "buffer", None)
    out: TextOutput = sys.stdout if buffer is None else Utf8Output(buffer)
    try:
        sys.stdout.flush()
        if options.format in COLUMN_FORMATS:
            if buffer is None:
                raise UsageError(f"--format {options.format} writes bytes: standard output takes text only here")
            return decode_columns(options, buffer, sys.stderr, prog)
        try:
            if options.output is not None:
                with _open_output(options.output) as file:
                    return decode(options, Utf8Output(file), sys.stderr, prog)
            return decode(options, out, sys.stderr, prog)
        finally:
            out.flush()
    except UsageError as error:
        sys.stderr.write(f"{prog}: error: {error}\n")
        return 2
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the
        # interpreter from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
