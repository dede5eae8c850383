"""RowDecoder: rows, buffers and streams cut into chunks anywhere."""

from __future__ import annotations

import datetime
import io
import itertools
from decimal import Decimal
from types import ModuleType, SimpleNamespace
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from halvo_raderare import BadRowMessageError, RowDecoder, RowLayout, TruncatedStreamError, TypeCode
from halvo_raderare.encoding import encode_row, encode_stream, frame_row

# The impl fixture is a module, the same for every example.
PROPERTY = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

LAYOUT = RowLayout.pack(
    [(TypeCode.INT4, 4), (TypeCode.VARTEXT, 0), (TypeCode.NUMERIC, 4, 16), (TypeCode.DATE, 4),
     (TypeCode.CLIENT_FIXED_TEXT, 3)],
    names=["id", "note", "amount", "day", "tag"],
)
TEXT = st.text(st.characters(exclude_categories=["Cs"]), max_size=40)
ROW_VALUES = st.tuples(
    st.none() | st.integers(-(2**31), 2**31 - 1),
    st.none() | TEXT,
    st.none() | st.integers(-(10**37), 10**37).map(lambda n: Decimal(n).scaleb(-4)),
    st.none() | st.dates(),
    st.none() | TEXT,
).map(list)
ROW = [7, "Grüße", Decimal("12345678901234567890123456789012345.6789"), datetime.date(2024, 2, 29), "ab"]
MESSAGE = frame_row(encode_row(LAYOUT, ROW))
# Any message type but b"Y" ends the rows.
END = b"C" + bytes(8) + (9).to_bytes(4, "big") + b"SELECT 1\x00"


@st.composite
def streams(draw: st.DrawFn) -> bytes:
    """Row messages, then nothing, part of a row message, or a message that
    is not a row and whatever follows it."""
    stream = encode_stream(LAYOUT, draw(st.lists(ROW_VALUES, max_size=8)), header=draw(st.binary(min_size=8, max_size=8)))
    ending = draw(st.sampled_from(["none", "partial", "other"]))
    if ending == "partial":
        stream += MESSAGE[: draw(st.integers(1, len(MESSAGE) - 1))]
    elif ending == "other":
        stream += bytes([draw(st.integers(0, 255).filter(lambda b: b != ord("Y")))]) + draw(st.binary(max_size=20))
        stream += draw(st.sampled_from([b"", MESSAGE]))  # rows after the end are not rows of this result
    return stream


@st.composite
def cuts(draw: st.DrawFn, data: bytes) -> list[Any]:
    """``data`` cut at any points (empty chunks too), as bytes, bytearray or memoryview."""
    points = sorted(draw(st.lists(st.integers(0, len(data)), max_size=24)))
    bounds = [0, *points, len(data)]
    kinds = st.sampled_from([bytes, bytearray, memoryview])
    return [draw(kinds)(data[start:end]) for start, end in itertools.pairwise(bounds)]


@PROPERTY
@given(data=st.data())
def test_any_chunking_gives_the_rows_of_one_batch(impl: ModuleType, data: st.DataObject) -> None:
    stream = data.draw(streams())
    chunks = data.draw(cuts(stream))
    expected, consumed = impl.process_tavix_batch(stream, *LAYOUT.decoder_args(), "utf-8", "utf-8")

    decoder = RowDecoder(LAYOUT, impl=impl)
    rows = [row for chunk in chunks for row in decoder.feed(chunk)]
    assert rows == expected
    assert decoder.bytes_consumed == consumed and decoder.rows_decoded == len(expected)
    if decoder.ended:
        assert stream[consumed] != ord("Y")
        assert decoder.remainder == stream[consumed:] and decoder.pending == 0
        decoder.close()
    else:
        assert decoder.remainder == b"" and decoder.pending == len(stream) - consumed
        if decoder.pending:
            with pytest.raises(TruncatedStreamError, match=f": {decoder.pending} bytes? of its "):
                decoder.close()
        else:
            decoder.close()

    # The same through iter_rows, which stops reading at the end of the rows.
    streamed: list[list[object]] = []
    again = RowDecoder(LAYOUT, impl=impl)
    source = iter(chunks)
    try:
        streamed.extend(again.iter_rows(source))
    except TruncatedStreamError:
        assert again.pending == len(stream) - consumed > 0
    assert streamed == expected
    if again.ended:
        assert again.remainder + b"".join(map(bytes, source)) == stream[consumed:]


@PROPERTY
@given(data=st.data())
def test_a_row_message_too_short_for_its_bitmap(impl: ModuleType, data: st.DataObject) -> None:
    before = encode_stream(LAYOUT, data.draw(st.lists(ROW_VALUES, max_size=4)))
    stream = before + frame_row(b"") + MESSAGE  # a row of five fields needs a 1-byte bitmap
    with pytest.raises(ValueError, match="data too short for bitmap"):
        impl.process_tavix_batch(stream, *LAYOUT.decoder_args(), "utf-8", "utf-8")
    expected, _ = impl.process_tavix_batch(before, *LAYOUT.decoder_args(), "utf-8", "utf-8")

    decoder = RowDecoder(LAYOUT, impl=impl)
    rows: list[list[object]] = []
    with pytest.raises(BadRowMessageError, match=f"at byte {len(before)} has 0 bytes of row data") as caught:
        for chunk in data.draw(cuts(stream)):
            rows += decoder.feed(chunk)
    assert rows + caught.value.rows == expected
    assert caught.value.position == len(before) == decoder.bytes_consumed
    # The bad message stays where it is: the stream cannot go on past it.
    with pytest.raises(BadRowMessageError, match="cannot be decoded past it") as again:
        decoder.feed(b"")
    assert again.value.rows == []
    for _ in range(2):
        with pytest.raises(BadRowMessageError, match=f"at byte {len(before)} has 0 bytes"):
            decoder.close()

    # iter_rows yields the rows before it, then raises (with no rows: they came out).
    streamed: list[list[object]] = []
    with pytest.raises(BadRowMessageError) as from_iter_rows:
        streamed.extend(RowDecoder(LAYOUT, impl=impl).iter_rows([stream]))
    assert streamed == expected
    assert from_iter_rows.value.rows == [] and from_iter_rows.value.position == len(before)


def message_ends(stream: bytes, count: int) -> list[int]:
    """The offsets just past each of the first ``count`` row messages."""
    ends, position = [0], 0
    for _ in range(count):
        position += 13 + int.from_bytes(stream[position + 9 : position + 13], "big")
        ends.append(position)
    return ends


@PROPERTY
@given(data=st.data())
def test_rows_left_in_iter_rows_come_out_next(impl: ModuleType, data: st.DataObject) -> None:
    """Leaving iter_rows after a page of rows loses none: the rows it decoded
    and did not yield come first from the next iter_rows or feed, and the
    counters count what came out."""
    stream = data.draw(streams())
    expected, consumed = impl.process_tavix_batch(stream, *LAYOUT.decoder_args(), "utf-8", "utf-8")
    ends = message_ends(stream, len(expected))
    source: Any
    if data.draw(st.booleans()):
        source, chunk_size = iter(data.draw(cuts(stream))), 1 << 16
    else:
        source, chunk_size = io.BytesIO(stream), data.draw(st.integers(1, 2 * len(MESSAGE)))
    decoder = RowDecoder(LAYOUT, impl=impl)
    got: list[list[object]] = []
    source_over = False
    truncated = bool(len(stream) - consumed) and stream[consumed] == ord("Y")
    for step in data.draw(st.lists(st.integers(-1, 4), max_size=12)):
        if step < 0:
            if not source_over:  # feed after the input was closed is an error
                got += decoder.feed(b"")
            continue
        page: list[list[object]] = []
        try:
            page.extend(itertools.islice(decoder.iter_rows(source, chunk_size=chunk_size), step))
        except TruncatedStreamError:
            got += page  # the rows before the error came out
            assert truncated and len(got) == len(expected)
            source_over = True
            continue
        got += page
        source_over = source_over or len(page) < step
        assert got == expected[: len(got)]
        assert decoder.rows_decoded == len(got) and decoder.bytes_consumed == ends[len(got)]
        assert not decoder.ended or len(got) == len(expected)
        assert decoder.remainder == b"" or decoder.ended

    try:
        got += decoder.iter_rows(source, chunk_size=chunk_size)
    except TruncatedStreamError as error:
        assert truncated and error.pending == len(stream) - consumed
    assert got == expected
    assert decoder.rows_decoded == len(expected) and decoder.bytes_consumed == consumed
    rest = source.read() if isinstance(source, io.BytesIO) else b"".join(map(bytes, source))
    if decoder.ended:
        assert decoder.remainder + rest == stream[consumed:]
    else:
        assert decoder.remainder == b"" and rest == b""


def test_pages_of_rows(impl: ModuleType) -> None:
    layout = RowLayout.pack([(TypeCode.INT4, 4)])
    stream = encode_stream(layout, [[n] for n in range(10)])
    message = len(stream) // 10

    decoder = RowDecoder(layout, impl=impl)
    source = iter([stream + END])  # one chunk holds every row and the end
    assert list(itertools.islice(decoder.iter_rows(source), 2)) == [[0], [1]]
    assert (decoder.rows_decoded, decoder.bytes_consumed) == (2, 2 * message)
    assert not decoder.ended and decoder.remainder == b""  # rows are still to come
    assert list(itertools.islice(decoder.iter_rows(source), 2)) == [[2], [3]]
    rows = decoder.iter_rows(source)
    assert next(rows) == [4]
    assert decoder.feed(b"") == [[n] for n in range(5, 10)]  # feed takes the rest from under iter_rows
    assert decoder.ended and decoder.remainder == END and decoder.bytes_consumed == len(stream)
    assert list(rows) == []  # and iter_rows does not hand them out again

    # Taking exactly the last row ends the rows at once.
    decoder = RowDecoder(layout, impl=impl)
    assert len(list(itertools.islice(decoder.iter_rows([stream + END]), 10))) == 10
    assert decoder.ended and decoder.remainder == END and decoder.rows_decoded == 10

    # close() hands out the rows left, or puts them in its error.
    decoder = RowDecoder(layout, impl=impl)
    assert list(itertools.islice(decoder.iter_rows([stream]), 3)) == [[0], [1], [2]]
    assert decoder.close() == [[n] for n in range(3, 10)] and decoder.rows_decoded == 10
    decoder = RowDecoder(layout, impl=impl)
    assert list(itertools.islice(decoder.iter_rows([stream + stream[: message - 5]]), 9)) == [[n] for n in range(9)]
    with pytest.raises(TruncatedStreamError, match=f"at byte {len(stream)}: {message - 5} bytes of its {message} arrived") as caught:
        decoder.close()
    assert caught.value.rows == [[9]]


def test_row_and_batch(impl: ModuleType) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    decoded = ROW[:4] + ["ab "]  # code 25 is filled with spaces to its width
    assert decoder.row(encode_row(LAYOUT, ROW)) == decoded
    assert decoder.batch(MESSAGE * 2 + MESSAGE[:5]) == ([decoded, decoded], 2 * len(MESSAGE))
    assert decoder.rows_decoded == 0  # neither touches the stream


def test_iter_rows_over_a_file_stops_at_the_end_of_the_rows(impl: ModuleType) -> None:
    after = END + MESSAGE + b"more of the conversation" * 100
    source = io.BytesIO(MESSAGE * 3 + after)
    decoder = RowDecoder(LAYOUT, impl=impl)
    rows = list(decoder.iter_rows(source, chunk_size=7))
    assert len(rows) == 3 and decoder.ended and decoder.bytes_consumed == 3 * len(MESSAGE)
    assert len(decoder.remainder) < 7 + len(MESSAGE)  # the file was not read to its end
    assert decoder.remainder + source.read() == after
    assert list(decoder.iter_rows(io.BytesIO(MESSAGE))) == []  # nothing more once ended


@pytest.mark.parametrize(
    ("cut", "message"),
    [
        (5, rf"ended inside the row message at byte {2 * len(MESSAGE)}: 5 bytes of its 13-byte header arrived, "
            "so its length is not known$"),
        (40, rf"ended inside the row message at byte {2 * len(MESSAGE)}: 40 bytes of its {len(MESSAGE)} arrived, "
             rf"{len(MESSAGE) - 40} are missing$"),
    ],
)
def test_input_that_ends_inside_a_row_message(impl: ModuleType, cut: int, message: str) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    rows: list[list[object]] = []
    with pytest.raises(TruncatedStreamError, match=message) as caught:
        rows.extend(decoder.iter_rows(io.BytesIO(MESSAGE * 2 + MESSAGE[:cut]), chunk_size=3))
    assert len(rows) == 2
    assert (caught.value.position, caught.value.pending) == (2 * len(MESSAGE), cut)
    assert caught.value.message_length == (None if cut < 13 else len(MESSAGE))
    # The input stays broken: closing again says so again.
    with pytest.raises(TruncatedStreamError, match=message):
        decoder.close()


def test_feeding_after_the_end_and_after_close(impl: ModuleType) -> None:
    decoder = RowDecoder(LAYOUT, impl=impl)
    assert len(decoder.feed(MESSAGE + END[:1])) == 1 and decoder.ended
    assert decoder.feed(END[1:]) == [] and decoder.feed(MESSAGE) == []
    assert decoder.remainder == END + MESSAGE
    decoder.close()
    decoder.close()
    with pytest.raises(ValueError, match="closed"):
        decoder.feed(MESSAGE)


def test_a_long_message_in_small_pieces_is_decoded_once(impl: ModuleType) -> None:
    """Bytes of an incomplete message are only gathered: the decoders run when
    it is whole, not once per chunk."""
    calls = []
    decoder = RowDecoder(LAYOUT, impl=impl)
    compiled = decoder._compiled

    def batch(data: Any) -> Any:
        calls.append(len(data))
        return compiled.batch(data)

    decoder._compiled = SimpleNamespace(batch=batch)  # type: ignore[assignment]
    long_row = [1, "x" * 60_000, None, None, None]
    message = frame_row(encode_row(LAYOUT, long_row))
    rows = [row for i in range(0, len(message), 16) for row in decoder.feed(message[i : i + 16])]
    assert rows == [long_row]
    assert len(calls) <= 3, calls  # the first chunk, the whole header, the whole message


def test_impl_must_be_one_of_the_two_implementations() -> None:
    with pytest.raises(TypeError, match="impl must be halvo_raderare.c_ext or halvo_raderare.fallback"):
        RowDecoder(LAYOUT, impl=SimpleNamespace(__name__="elsewhere"))  # type: ignore[arg-type]


def test_arguments_are_checked() -> None:
    with pytest.raises(LookupError, match="unknown encoding: no-such-codec"):
        RowDecoder(LAYOUT, "no-such-codec")
    with pytest.raises(LookupError, match="not a text encoding"):
        RowDecoder(LAYOUT, client_enc="hex")
    with pytest.raises(TypeError, match="layout must be a RowLayout, not list"):
        RowDecoder([3, 4])  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="chunk_size must be at least 1"):
        next(RowDecoder(LAYOUT).iter_rows([MESSAGE], chunk_size=0))
    with pytest.raises(TypeError, match=r"StringIO.read gave str: pass a binary file"):
        next(RowDecoder(LAYOUT).iter_rows(io.StringIO("Y")))
