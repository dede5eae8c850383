"""Arrow consumers read the batches and streams of the column path through
the PyCapsule interface: pyarrow, polars, duckdb and pandas, each where it is
installed. Both implementations."""

from __future__ import annotations

import datetime
from decimal import Decimal
from types import ModuleType
from typing import Any

import pytest
from child import assert_clean_exit, run_python

from halvo_raderare.core import Interval
from halvo_raderare.encoding import RowEncoder, frame_row
from halvo_raderare.layout import RowLayout
from halvo_raderare.layout import TypeCode as T

UTC_PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

# (name, column for RowLayout.pack, value)
COLUMNS: list[tuple[str, tuple[int, ...], object]] = [
    ("id", (T.INT4, 4), 42),
    ("small", (T.INT2, 2), -7),
    ("tiny", (T.INT1, 1), 127),
    ("big", (T.INT8, 8), -(2**63)),
    ("ratio", (T.FLOAT4, 4), 0.5),
    ("measure", (T.FLOAT8, 8), -1.25),
    ("flag", (T.BOOL, 1), True),
    ("day", (T.DATE, 4), datetime.date(2024, 2, 29)),
    ("at", (T.TIME, 8), datetime.time(12, 34, 56, 789012)),
    ("stamp", (T.TIMESTAMP, 8), datetime.datetime(2024, 2, 29, 13, 45, 10, 123456)),
    ("price", (T.NUMERIC, 2, 8), Decimal("-1234.56")),
    ("minute", (T.NUMERIC, 40, 8), Decimal("12345E-40")),  # beyond decimal128's scales: text
    ("local", (T.TIMETZ, 12), datetime.time(12, tzinfo=UTC_PLUS_0530)),
    ("note", (T.VARTEXT, 0), "héllo"),
    ("code", (T.FIXED_TEXT, 4), "ab  "),
    ("sign", (T.CLIENT_TEXT, 0), "€"),
]
SPAN = ("span", (T.INTERVAL, 12), Interval(90_000_000, 0, 14))
# The values as Arrow holds them, by column name.
ARROW_VALUES: dict[str, object] = {
    **{name: value for name, _, value in COLUMNS},
    "minute": "1.2345E-36",
    "local": {"time": datetime.time(12), "utc_offset": 19800},
}


def decoder_and_stream(compiled: ModuleType, columns: list[tuple[str, tuple[int, ...], object]],
                       rows: int = 1) -> tuple[Any, bytes]:
    """A decoder of `columns` and a stream of `rows` rows of their values, then a row of nulls."""
    names = [name for name, _, _ in columns]
    layout = RowLayout.pack([column for _, column, _ in columns], names=names)
    encoder = RowEncoder(layout, client_enc="cp1252")
    stream = frame_row(encoder.encode_row([value for _, _, value in columns])) * rows
    stream += frame_row(encoder.encode_row([None] * len(columns)))
    return compiled.CompiledDecoder(*layout.decoder_args(), "utf-8", "cp1252", names=names), stream


@pytest.fixture
def pa() -> Any:
    return pytest.importorskip("pyarrow")


def test_pyarrow_takes_batches_arrays_tables_and_streams(compiled: ModuleType, pa: Any) -> None:
    decoder, stream = decoder_and_stream(compiled, [*COLUMNS, SPAN])
    batch, _, _ = decoder.arrow_batch(stream)
    expected = [{**ARROW_VALUES, "span": pa.MonthDayNano([14, 0, 90_000_000_000])},
                dict.fromkeys(ARROW_VALUES.keys() | {"span"})]
    record_batch = pa.record_batch(batch)
    record_batch.validate(full=True)
    assert record_batch.to_pylist() == expected
    assert pa.table(batch).to_pylist() == expected
    array = pa.array(batch)  # a struct array: the columns are its children
    assert pa.types.is_struct(array.type) and array.to_pylist() == expected
    reader = pa.RecordBatchReader.from_stream(
        compiled.ArrowBatchStream(batch, [decoder.arrow_batch(stream)[0] for _ in range(3)]))
    assert reader.schema == record_batch.schema
    assert reader.read_all().to_pylist() == expected * 3


def test_polars_takes_batches_and_streams(compiled: ModuleType, pa: Any) -> None:
    pl = pytest.importorskip("polars")
    decoder, stream = decoder_and_stream(compiled, COLUMNS)
    batch, _, _ = decoder.arrow_batch(stream)
    frame = pl.DataFrame(batch)
    assert frame.columns == [name for name, _, _ in COLUMNS]
    assert frame.to_dicts() == [ARROW_VALUES, dict.fromkeys(ARROW_VALUES)]
    assert str(frame.schema["price"]) == "Decimal(precision=38, scale=2)"
    streamed = pl.DataFrame(compiled.ArrowBatchStream(batch, [batch, decoder.arrow_batch(stream * 2)[0]]))
    assert streamed.height == 6 and streamed.to_dicts()[4] == ARROW_VALUES


def polars_reads_intervals(module: str) -> None:
    """Child scenario: polars imports month_day_nano columns only when
    POLARS_IMPORT_INTERVAL_AS_STRUCT is set before it reads one, as a struct
    of months, days and nanoseconds."""
    import importlib

    import polars as pl
    from conftest import COMPILED_MODULES

    decoder, stream = decoder_and_stream(importlib.import_module(COMPILED_MODULES[module]), [COLUMNS[0], SPAN])
    frame = pl.DataFrame(decoder.arrow_batch(stream)[0])
    span = frame.to_dicts()[0]["span"]
    print(frame.schema["span"], sorted(span.items()))


def test_polars_reads_intervals_when_told_to(compiled: ModuleType, pa: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("polars")
    module = "c" if compiled.__name__.endswith("c_decoder") else "python"
    monkeypatch.setenv("POLARS_IMPORT_INTERVAL_AS_STRUCT", "1")  # read when polars is imported
    completed = run_python(
        """
        import sys, test_arrow_consumers
        test_arrow_consumers.polars_reads_intervals(sys.argv[1])
        """,
        module,
    )
    assert_clean_exit(completed)
    assert "('months', 14)" in completed.stdout and "('days', 0)" in completed.stdout
    assert "datetime.timedelta(seconds=90)" in completed.stdout  # the nanoseconds as a duration


def test_duckdb_queries_batches_and_streams(compiled: ModuleType, pa: Any) -> None:
    duckdb = pytest.importorskip("duckdb")
    decoder, stream = decoder_and_stream(compiled, [*COLUMNS, SPAN])
    batch, _, _ = decoder.arrow_batch(stream)
    relation = duckdb.sql("select * exclude (span) from batch")
    assert [str(t) for t in relation.types][10:13] == ["DECIMAL(38,2)", "VARCHAR", 'STRUCT("time" TIME, utc_offset INTEGER)']
    assert relation.fetchall() == [tuple(ARROW_VALUES.values()), (None,) * len(ARROW_VALUES)]
    assert duckdb.sql("select span = interval '14 months 90 seconds', local.utc_offset from batch").fetchall() == \
        [(True, 19800), (None, None)]
    rows = compiled.ArrowBatchStream(batch, [decoder.arrow_batch(stream * n)[0] for n in (1, 2)])  # noqa: F841 - duckdb finds it by name
    assert duckdb.sql("select count(*), count(id), sum(id) from rows").fetchall() == [(6, 3, 126)]


def test_pandas_takes_batches_and_streams(compiled: ModuleType, pa: Any) -> None:
    pd = pytest.importorskip("pandas")
    from_arrow = getattr(pd.DataFrame, "from_arrow", None)
    if from_arrow is None:
        pytest.skip("this pandas has no DataFrame.from_arrow")
    decoder, stream = decoder_and_stream(compiled, COLUMNS)
    batch, _, _ = decoder.arrow_batch(stream)
    frame = from_arrow(batch)
    assert list(frame.columns) == list(ARROW_VALUES)
    first = frame.iloc[0].to_dict()
    assert first["id"] == 42 and first["big"] == -(2**63) and first["price"] == Decimal("-1234.56")
    assert (first["note"], first["code"], first["sign"], first["minute"]) == ("héllo", "ab  ", "€", "1.2345E-36")
    assert first["stamp"] == datetime.datetime(2024, 2, 29, 13, 45, 10, 123456)
    assert frame.iloc[1].isna().all()
    streamed = from_arrow(compiled.ArrowBatchStream(batch, [batch, batch]))
    assert len(streamed) == 4 and streamed["note"].tolist()[::2] == ["héllo", "héllo"]
