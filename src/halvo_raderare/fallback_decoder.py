"""Pure-Python twin of the compiled row decoder ``halvo_raderare.c_decoder``.

:class:`CompiledDecoder` is built once from a result's field metadata (the
arguments of ``process_tavix_row`` after the data) and decodes any number of
rows and batches with the same results as the native type. The decoding
itself is :mod:`halvo_raderare.fallback`'s.

Its column path, :meth:`CompiledDecoder.arrow_batch`, decodes the object rows
first and hands them to pyarrow one column at a time: slow, but plainly
right, which is what the native column path is compared against. pyarrow is
imported only there, so the package imports and decodes objects without it.
"""

import codecs as _codecs
import importlib as _importlib
import operator as _operator
import sys as _sys
import types as _types
import typing as _typing
from collections.abc import Buffer as _Buffer
from collections.abc import Iterable as _Iterable
from collections.abc import Iterator as _Iterator

from . import fallback as _fallback

__all__ = ["ArrowBatch", "ArrowBatchStream", "CompiledDecoder"]

_ARROW_INSTALL = "pip install 'halvo_raderare[arrow]'"


def _pyarrow() -> _typing.Any:
    """The pyarrow module, which only the column path needs."""
    try:
        return _importlib.import_module("pyarrow")
    except ImportError as error:
        raise ImportError(
            f"the pure-Python arrow_batch needs pyarrow, which is not installed: {_ARROW_INSTALL}",
            name="pyarrow",
        ) from error


def _buffer_bytes(data: object) -> bytes:
    """The bytes of a contiguous buffer, requested as the native type requests it."""
    with _fallback._simple_buffer(data) as view:
        if not view.c_contiguous:
            raise TypeError(f"a contiguous buffer is required, not '{_fallback._type_name(data):.100}'")
        return view.tobytes()


def _column_names(names: object, count: int) -> tuple[str, ...] | None:
    """The column names given to a decoder: a tuple of `count` str, or None."""
    if names is None:
        return None
    given = tuple(_typing.cast(_Iterable[object], names))
    if len(given) != count:
        raise ValueError(f"names must give one name per field: {len(given)} names for {count} fields")
    for index, name in enumerate(given):
        if not isinstance(name, str):
            raise TypeError(f"names[{index}] must be a str, not {_fallback._type_name(name):.100}")
    return _typing.cast(tuple[str, ...], given)


# ---------------------------------------------------------------------------
# The column path: each field's Arrow type follows from its type code, and
# its values are the object path's, mapped where Arrow has another shape.

# Arrow string offsets are 32-bit: a text column holds at most this many bytes.
_MAX_STRING_BYTES = 2**31 - 1
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_MAX_DECIMAL128_SCALE = 38
_DECIMAL128_DIGITS = 38

# Column kinds by type code; the text codes are "text", and a field that can
# hold no value is "null".
_KINDS = {
    2: "float64", 3: "int32", 4: "float32", 6: "date32", 7: "decimal", 8: "time64", 9: "timestamp",
    10: "interval", 11: "timetz", 12: "bool", 13: "int8", 19: "int16", 20: "int64",
}


class _Column(_typing.NamedTuple):
    kind: str
    scale: int = 0  # "decimal": the scale
    # "text": the native column path decodes this codec with Python code, after
    # the values it decodes itself (see `_decoded_natively`).
    python_codec: bool = False


def _normalized_codec_name(name: str) -> str:
    # As the native resolver compares names: ASCII case, and '-' or ' ' as '_'.
    return "".join(
        chr(ord(c) + 32) if "A" <= c <= "Z" else "_" if c in "- " else c for c in name
    )


_DIRECT_NAMES = frozenset(
    {"utf_8", "utf8", "latin_1", "latin1", "iso_8859_1", "iso8859_1", "ascii", "us_ascii"}
)


def _decoded_natively(name: str) -> bool:
    """True when the native column path decodes text of codec `name` itself:
    UTF-8, Latin-1, ASCII (the standard codecs, under any alias) and the
    standard library's single-byte codecs whose 256-character decoding table
    holds only characters of three UTF-8 bytes at most. Text of any other
    codec is decoded by Python code once the rest of the batch is filled,
    which decides which error a batch with several raises."""
    if _normalized_codec_name(name) in _DIRECT_NAMES:
        return True
    try:
        info = _codecs.lookup(name)
    except MemoryError:
        raise
    except Exception:
        return False  # no such codec: its fields hold no value
    if info.name in ("utf-8", "iso8859-1", "ascii"):
        return _codecs.lookup(info.name).decode is info.decode
    decoder = info.decode
    if not isinstance(decoder, _types.MethodType):
        return False
    module_name = getattr(type(decoder.__self__), "__module__", None)
    if not isinstance(module_name, str) or not module_name.startswith("encodings."):
        return False
    module = _sys.modules.get(module_name)
    table = getattr(module, "decoding_table", None)
    if getattr(getattr(module, "Codec", None), "decode", None) is not decoder.__func__:
        return False
    if type(table) is not str or len(table) != 256:
        return False
    return all(c == "\ufffe" or (ord(c) < 0x10000 and not 0xD800 <= ord(c) <= 0xDFFF) for c in table)


def _plan_column(plan: "_fallback._RowPlan", index: int, native_codecs: dict[str, bool]) -> _Column:
    """The column of field `index`: "null" for a field that holds no value
    whatever the row, and for fields past the end of every metadata list."""
    if index >= len(plan.fields) or plan.fields[index].code is None:
        return _Column("null")
    field_plan = plan.fields[index]
    code = _typing.cast("_fallback._TypeCode", field_plan.code)
    if code.codec is not None:
        codec = plan.client_enc if code.codec == _fallback._CLIENT else plan.char_enc
        if codec not in native_codecs:
            native_codecs[codec] = _decoded_natively(codec)
        return _Column("text", python_codec=not native_codecs[codec])
    kind = _KINDS[field_plan.field.fldtype]
    if kind == "decimal":
        scale = field_plan.field.fldsize & 0xFF
        return _Column("decimal", scale) if scale <= _MAX_DECIMAL128_SCALE else _Column("decimal text")
    return _Column(kind)


def _arrow_type(pa: _typing.Any, column: _Column) -> object:
    if column.kind == "decimal":
        return pa.decimal128(_DECIMAL128_DIGITS, column.scale)
    if column.kind == "timetz":
        return pa.struct([pa.field("time", pa.time64("us")), pa.field("utc_offset", pa.int32())])
    types = {
        "null": pa.null, "bool": pa.bool_, "int8": pa.int8, "int16": pa.int16, "int32": pa.int32,
        "int64": pa.int64, "float32": pa.float32, "float64": pa.float64, "date32": pa.date32,
        "timestamp": lambda: pa.timestamp("us"), "time64": lambda: pa.time64("us"),
        "interval": pa.month_day_nano_interval, "text": pa.string, "decimal text": pa.string,
    }
    return types[column.kind]()


def _arrow_value(column: _Column, value: _typing.Any) -> object:
    """The object path's value as pyarrow takes it for the column's type."""
    if value is None:
        return None
    if column.kind == "interval":
        return (value.months, 0, value.microseconds * 1000)
    if column.kind == "timetz":
        offset = value.utcoffset()
        return {"time": value.replace(tzinfo=None), "utc_offset": offset.days * 86400 + offset.seconds}
    if column.kind == "decimal text":
        return str(value)
    return value


def _arrow_array(pa: _typing.Any, column: _Column, values: list[object]) -> object:
    arrow_type = _arrow_type(pa, column)
    mapped = [_arrow_value(column, value) for value in values]
    if arrow_type == pa.string():
        # pyarrow builds a string array of at most 2**31 - 2 bytes; the
        # offsets address one more.
        return pa.array(mapped, type=pa.large_string()).cast(arrow_type)
    return pa.array(mapped, type=arrow_type)


def _utf8_length(text: str) -> int:
    return len(text) if text.isascii() else len(text.encode("utf-8", "surrogatepass"))


def _rows_that_fit(columns: list[_Column], rows: list[list[_typing.Any]]) -> int:
    """Checks that Arrow's types hold the values exactly, and returns how many
    rows fit: the batch ends before a row that would take a text column past
    the 2**31 - 1 bytes its offsets address. Raises ValueError naming the
    column and row of a value that no Arrow column of its type holds, or of a
    first row too long by itself.

    The values are checked in the order the native column path fills them:
    row by row, every column but the text whose codec needs Python code;
    then those columns, one after another."""
    sizes = [0] * len(columns)
    taken = len(rows)
    for row_index, row in enumerate(rows):
        for index, column in enumerate(columns):
            value = row[index]
            if value is None or column.python_codec:
                continue
            where = f"column {index}, row {row_index}"
            if column.kind == "decimal" and len(value.as_tuple().digits) > _DECIMAL128_DIGITS:
                raise ValueError(
                    f"{where}: the numeric has more than the 38 digits of an Arrow "
                    f"decimal128(38, {column.scale})"
                )
            if column.kind == "interval" and not _INT64_MIN <= value.microseconds * 1000 <= _INT64_MAX:
                raise ValueError(
                    f"{where}: the interval's microseconds overflow the 64-bit nanoseconds of an "
                    "Arrow month_day_nano interval"
                )
            if column.kind in ("text", "decimal text"):
                size = sizes[index] + _utf8_length(str(value))
                if size > _MAX_STRING_BYTES:
                    if row_index == 0:
                        raise ValueError(
                            f"{where}: the text is longer than an Arrow string column can address "
                            "(2**31 - 1 bytes)"
                        )
                    taken = row_index
                    break
                sizes[index] = size
        if taken < len(rows):
            break
    for index, column in enumerate(columns):
        if not column.python_codec:
            continue
        for row_index in range(taken):
            value = rows[row_index][index]
            if value is None:
                continue
            try:
                length = len(value.encode("utf-8"))
            except UnicodeEncodeError:
                raise ValueError(
                    f"column {index}, row {row_index}: the text decoded by its codec holds a lone "
                    "surrogate, which an Arrow string (UTF-8) cannot hold"
                ) from None
            if sizes[index] + length > _MAX_STRING_BYTES:
                if row_index == 0:
                    raise ValueError(
                        f"column {index}, row 0: a text of {length} bytes is longer than an Arrow "
                        "string column can address (2**31 - 1 bytes)"
                    )
                taken = row_index
                break
            sizes[index] += length
    return taken


@_typing.final
class ArrowBatch:
    """The rows of a batch as Arrow columns, one per field, made by
    :meth:`CompiledDecoder.arrow_batch`. Consumers take it through the Arrow
    PyCapsule interface: ``pyarrow.record_batch(batch)``,
    ``polars.DataFrame(batch)``, ``duckdb.sql('from batch')``."""

    __slots__ = ("_batch",)

    _batch: _typing.Any  # a pyarrow.RecordBatch

    def __new__(cls, *args: object, **kwargs: object) -> "ArrowBatch":
        raise TypeError(f"cannot create '{cls.__module__}.{cls.__qualname__}' instances")

    @classmethod
    def _of(cls, batch: object) -> "ArrowBatch":
        self = object.__new__(cls)
        object.__setattr__(self, "_batch", batch)
        return self

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"ArrowBatch is immutable; cannot set {name!r}")

    def __repr__(self) -> str:
        return f"<{type(self).__module__}.ArrowBatch: {self.num_rows} rows, {self.num_columns} columns>"

    @property
    def num_rows(self) -> int:
        """The number of rows in the batch."""
        return int(self._batch.num_rows)

    @property
    def num_columns(self) -> int:
        """The number of columns: one per field."""
        return int(self._batch.num_columns)

    def __len__(self) -> int:
        return self.num_rows

    def __arrow_c_schema__(self) -> object:
        """The batch's schema, a struct of one field per column, as a capsule "arrow_schema"."""
        return self._batch.schema.__arrow_c_schema__()

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        """The batch as a struct array whose children are the columns: a pair
        of capsules ("arrow_schema", "arrow_array"). `requested_schema` is
        ignored."""
        return _typing.cast(tuple[object, object], self._batch.__arrow_c_array__())


def _record_batches(batches: _Iterator[object], schema: _typing.Any) -> _Iterator[object]:
    """The record batches of an iterator of ArrowBatch, for a pyarrow reader
    of `schema`, which does not check them: a consumer reads every batch by
    that schema. A failing iterator ends the stream with an OSError that names
    the error, as the native stream reports it (EIO) to the consumer."""
    while True:
        try:
            item = next(batches)
        except StopIteration:
            return
        except Exception as error:
            raise OSError(f"{_fallback._type_name(error)}: {error}") from error
        if type(item) is not ArrowBatch:
            raise TypeError(f"the row stream gave a {_fallback._type_name(item):.100}, not an ArrowBatch")
        if not item._batch.schema.equals(schema):
            raise TypeError("the row stream gave an ArrowBatch whose schema is not the stream's")
        yield item._batch


@_typing.final
class ArrowBatchStream:
    """An Arrow stream of the ArrowBatch objects that the iterable `batches`
    gives, all with the schema of the ArrowBatch `schema`. Consumable once,
    through ``__arrow_c_stream__``: ``pyarrow.RecordBatchReader.from_stream``,
    ``polars.DataFrame(stream)``, ``duckdb.sql('from stream')``."""

    __slots__ = ("_schema", "_batches")

    _schema: ArrowBatch
    _batches: _Iterator[object] | None

    def __init__(self, schema: ArrowBatch, batches: _Iterable[ArrowBatch]) -> None:
        if type(schema) is not ArrowBatch:
            raise TypeError(f"schema must be an ArrowBatch, not {_fallback._type_name(schema):.100}")
        object.__setattr__(self, "_schema", schema)
        object.__setattr__(self, "_batches", iter(batches))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"ArrowBatchStream is immutable; cannot set {name!r}")

    def __arrow_c_schema__(self) -> object:
        """The schema of every batch of the stream, as a capsule "arrow_schema"."""
        return self._schema.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The stream as a capsule "arrow_array_stream"; it can be taken once.
        `requested_schema` is ignored."""
        if self._batches is None:
            raise ValueError("the stream was already consumed: a row stream can be read once")
        pa = _pyarrow()
        batches = self._batches
        object.__setattr__(self, "_batches", None)
        schema = self._schema._batch.schema
        reader = pa.RecordBatchReader.from_batches(schema, _record_batches(batches, schema))
        return reader.__arrow_c_stream__()


def _row_limit(max_rows: object) -> int:
    """The `max_rows` argument: at least 1, or None for no limit."""
    if max_rows is None:
        return _INT64_MAX
    limit = _operator.index(_typing.cast(_typing.SupportsIndex, max_rows))
    if not _INT64_MIN <= limit <= _INT64_MAX:
        raise OverflowError("int too big to convert")
    if limit < 1:
        raise ValueError(f"max_rows must be at least 1, not {limit}")
    return limit


class CompiledDecoder:
    """A row decoder compiled once from a result's field metadata.

    The metadata is checked and copied, the codecs looked up and each field
    planned when it is built, so that every :meth:`row` and :meth:`batch`
    only decodes. Immutable.
    """

    __slots__ = ("_plan", "_char_enc", "_client_enc", "_names", "_columns")

    _plan: "_fallback._RowPlan"
    _char_enc: str
    _client_enc: str
    _names: tuple[str, ...] | None
    _columns: tuple[_Column, ...]

    def __init__(
        self,
        py_field_type: list[int],
        py_field_size: list[int],
        py_field_trueSize: list[int],
        py_field_offset: list[int],
        py_field_fixedSize: list[int],
        py_field_physField: list[int],
        numFields: int,
        nullsAllowed: int,
        fixedFieldsSize: int,
        numVaryingFields: int,
        char_enc: str,
        client_enc: str,
        /,
        *,
        names: _Iterable[str] | None = None,
    ) -> None:
        call = _fallback._parse_row_arguments(
            "CompiledDecoder",
            1,
            py_field_type,
            py_field_size,
            py_field_trueSize,
            py_field_offset,
            py_field_fixedSize,
            py_field_physField,
            numFields,
            nullsAllowed,
            fixedFieldsSize,
            numVaryingFields,
            char_enc,
            client_enc,
        )
        object.__setattr__(self, "_names", _column_names(names, call.numFields))
        plan = _fallback._make_plan(call)
        object.__setattr__(self, "_plan", plan)
        object.__setattr__(self, "_char_enc", char_enc)
        object.__setattr__(self, "_client_enc", client_enc)
        native_codecs: dict[str, bool] = {}
        columns = tuple(_plan_column(plan, index, native_codecs) for index in range(len(plan.fields)))
        object.__setattr__(self, "_columns", columns)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"CompiledDecoder is immutable; cannot set {name!r}")

    def __repr__(self) -> str:
        return (
            f"<{type(self).__module__}.CompiledDecoder: {self.num_fields} fields, "
            f"char_enc={self._char_enc!r}, client_enc={self._client_enc!r}>"
        )

    @property
    def num_fields(self) -> int:
        """The number of fields in a row."""
        return self._plan.numFields

    @property
    def char_enc(self) -> str:
        """The codec of the text fields but codes 25 and 26."""
        return self._char_enc

    @property
    def client_enc(self) -> str:
        """The codec of the text fields of codes 25 and 26."""
        return self._client_enc

    @property
    def names(self) -> tuple[str, ...] | None:
        """The column names of arrow_batch(), or None for field0, field1..."""
        return self._names

    def row(self, data: _Buffer, /) -> list[object]:
        """The values of one row, given its row data (any contiguous buffer):
        a list with one value per field, None for a null field or one that
        cannot be converted. ValueError when the data is shorter than the null
        bitmap."""
        row = _buffer_bytes(data)
        if len(row) < self._plan.bitmaplen:
            raise ValueError(
                f"data too short for bitmap: {len(row)} bytes of row data, the bitmap needs {self._plan.bitmaplen}"
            )
        return _fallback._decode_row(self._plan, row)

    def batch(self, data: _Buffer, /) -> tuple[list[list[object]], int, str]:
        """Decodes the whole row messages at the front of `data` and returns
        (rows, consumed, stop): the rows decoded, the bytes their messages
        take, and why decoding stopped there: 'end' (every byte consumed),
        'incomplete' (a row message that has not fully arrived), 'not_row' (a
        message of another type) or 'short_row' (a whole row message too short
        for its null bitmap, which stays unconsumed)."""
        return _fallback._decode_messages(self._plan, _buffer_bytes(data))

    def frame(self, data: _Buffer, /, max_rows: int | None = None) -> tuple[int, int, str]:
        """The framing of the whole row messages at the front of `data` (at
        most `max_rows`), without decoding them: (rows, consumed, stop) as
        batch() says them, `rows` a count."""
        limit = _row_limit(max_rows)
        messages, consumed, stop = _fallback._frame_messages(_buffer_bytes(data), self._plan.bitmaplen)
        if len(messages) > limit:
            consumed = messages[limit][0] - _fallback._MESSAGE_HEADER_SIZE
            messages, stop = messages[:limit], "full"
        return len(messages), consumed, stop

    def arrow_batch(
        self, data: _Buffer, /, max_rows: int | None = None
    ) -> tuple[ArrowBatch, int, str]:
        """Decodes the whole row messages at the front of `data` (at most
        `max_rows` of them) into Arrow columns and returns (batch, consumed,
        stop) as batch() does; `batch` is an ArrowBatch, and `stop` may also be
        'full': the batch ended before a row for `max_rows`, or because a text
        column would pass the 2**31 - 1 bytes its offsets address. A value is
        null exactly where row() gives None. ValueError for a value the
        column's Arrow type cannot hold exactly."""
        limit = _row_limit(max_rows)
        stream = _buffer_bytes(data)
        pa = _pyarrow()
        plan = self._plan
        count = plan.numFields
        names = self._names if self._names is not None else tuple(f"field{i}" for i in range(count))
        for name in names:
            name.encode("utf-8")  # a lone surrogate cannot be a column name
        messages, consumed, stop = _fallback._frame_messages(stream, plan.bitmaplen)
        if len(messages) > limit:
            consumed = messages[limit][0] - _fallback._MESSAGE_HEADER_SIZE
            messages, stop = messages[:limit], "full"
        rows = [_fallback._decode_row(plan, stream[start : start + length]) for start, length in messages]
        columns = [*self._columns, *[_Column("null")] * (count - len(self._columns))]
        taken = _rows_that_fit(columns, rows)
        if taken < len(rows):
            consumed = messages[taken][0] - _fallback._MESSAGE_HEADER_SIZE
            rows, stop = rows[:taken], "full"
        arrays = [_arrow_array(pa, column, [row[index] for row in rows]) for index, column in enumerate(columns)]
        if arrays:
            batch = pa.RecordBatch.from_arrays(arrays, names=list(names))
        else:  # no columns, yet as many rows as messages
            batch = pa.RecordBatch.from_struct_array(pa.array([{}] * len(rows), type=pa.struct([])))
        return ArrowBatch._of(batch), consumed, stop
