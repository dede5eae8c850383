"""RowDecoder's column path: arrow_batch with batch()'s rules, and iter_arrow,
an Arrow stream of a source read as the consumer asks for batches."""

from __future__ import annotations

import socket
import threading
from types import ModuleType
from typing import Any

import pytest

from halvo_raderare import BadRowMessageError, RowDecoder, RowLayout, TypeCode
from halvo_raderare.encoding import encode_stream, frame_row

pa = pytest.importorskip("pyarrow")

LAYOUT = RowLayout.pack([(TypeCode.INT4, 4), (TypeCode.VARTEXT, 0)], names=["n", "note"])
ROWS = [[n, f"row {n}" if n % 3 else None] for n in range(10)]
STREAM = encode_stream(LAYOUT, ROWS)
END = b"C\x00\x00\x00\x04"


def table_rows(batches: Any) -> list[list[object]]:
    return [list(row.values()) for batch in batches for row in pa.record_batch(batch).to_pylist()]


def test_arrow_batch_follows_the_rules_of_batch(impl: ModuleType) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    batch, consumed = decoder.arrow_batch(STREAM + END)
    assert (table_rows([batch]), consumed) == decoder.batch(STREAM + END) == (ROWS, len(STREAM))
    assert pa.record_batch(batch).schema.names == ["n", "note"]
    batch, consumed = decoder.arrow_batch(STREAM, max_rows=4)
    assert table_rows([batch]) == ROWS[:4] and consumed == len(encode_stream(LAYOUT, ROWS[:4]))
    short = STREAM[: len(encode_stream(LAYOUT, ROWS[:2]))] + frame_row(b"")  # no room for the bitmap
    with pytest.raises(ValueError, match="^data too short for bitmap$"):
        decoder.arrow_batch(short)


def test_column_names_follow_the_layout(impl: ModuleType) -> None:
    layout = RowLayout.pack([(TypeCode.INT4, 4)] * 3, names=["a", None, "a"])
    batch, _ = RowDecoder(layout, impl=impl).arrow_batch(b"")
    assert pa.record_batch(batch).schema.names == ["a", "field1", "a_2"]


@pytest.mark.parametrize("chunk", [1, 7, 1000])
@pytest.mark.parametrize("rows_per_batch", [1, 3, 100])
def test_iter_arrow_gives_every_row_once_in_batches(impl: ModuleType, chunk: int, rows_per_batch: int) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    data = STREAM + END + b"more"
    chunks = [data[i : i + chunk] for i in range(0, len(data), chunk)]
    reader = pa.RecordBatchReader.from_stream(decoder.iter_arrow(chunks, rows_per_batch))
    batches = list(reader)
    assert table_rows(batches) == ROWS
    assert all(b.num_rows <= rows_per_batch for b in batches)
    assert decoder.ended and (END + b"more").startswith(decoder.remainder) and decoder.remainder[:1] == b"C"
    assert (decoder.rows_decoded, decoder.bytes_consumed) == (len(ROWS), len(STREAM))


def test_iter_arrow_reads_a_socket_as_the_rows_arrive(impl: ModuleType) -> None:
    """The server sends its rows and its end message, then waits: the stream
    ends all the same, without waiting for more."""
    server, client = socket.socketpair()
    client.settimeout(10)
    try:
        server.sendall(STREAM + END)
        decoder = RowDecoder(LAYOUT, impl=impl)
        result: list[object] = []
        worker = threading.Thread(
            target=lambda: result.append(pa.RecordBatchReader.from_stream(decoder.iter_arrow(client, 4)).read_all()))
        worker.start()
        worker.join(timeout=10)
        assert not worker.is_alive() and len(result) == 1
        assert result[0].to_pylist()[-1] == {"n": 9, "note": None}
    finally:
        server.close()
        client.close()


def test_iter_arrow_ends_as_iter_rows_does_on_broken_input(impl: ModuleType) -> None:
    cut = STREAM[:-3]
    with pytest.raises(Exception, match="TruncatedStreamError: the input ended inside the row message"):
        pa.RecordBatchReader.from_stream(RowDecoder(LAYOUT, impl=impl).iter_arrow([cut])).read_all()
    bad = STREAM + frame_row(b"")  # no room for the one-byte bitmap
    decoder = RowDecoder(LAYOUT, impl=impl)
    stream = decoder.iter_arrow([bad], 100)
    with pytest.raises(Exception, match="BadRowMessageError"):
        pa.RecordBatchReader.from_stream(stream).read_all()
    assert decoder.rows_decoded == len(ROWS)
    with pytest.raises(BadRowMessageError):
        decoder.close()


def test_iter_arrow_keeps_rows_iter_rows_holds(impl: ModuleType) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    rows = decoder.iter_rows([STREAM])
    assert next(rows) == ROWS[0]
    with pytest.raises(ValueError, match="waiting to be handed out"):
        decoder.iter_arrow([b""])
    assert decoder.feed(b"") == ROWS[1:]


def test_a_stream_can_be_taken_once(impl: ModuleType) -> None:
    stream = RowDecoder(LAYOUT, impl=impl).iter_arrow([STREAM])
    assert pa.schema(stream).names == ["n", "note"]
    assert pa.RecordBatchReader.from_stream(stream).read_all().num_rows == len(ROWS)
    with pytest.raises(ValueError, match="consumed"):
        stream.__arrow_c_stream__()


def test_frame_counts_whole_messages(compiled: ModuleType) -> None:
    decoder = compiled.CompiledDecoder(*LAYOUT.decoder_args(), "utf-8", "utf-8")
    whole = len(STREAM)
    assert decoder.frame(STREAM + END) == (10, whole, "not_row")
    assert decoder.frame(STREAM[:-1]) == (9, len(encode_stream(LAYOUT, ROWS[:9])), "incomplete")
    assert decoder.frame(STREAM, 4) == (4, len(encode_stream(LAYOUT, ROWS[:4])), "full")
    assert decoder.frame(b"") == (0, 0, "end")
