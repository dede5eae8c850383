"""Rows of a result, decoded with its layout: one row, a buffer, or a stream.

The server sends a result's rows as row messages, one after the other::

    b"Y"  8 bytes not interpreted  u32 big-endian length  row data

and the rows end at the first message of another type. :class:`RowDecoder`
binds a :class:`~halvo_raderare.layout.RowLayout` and the two codecs to one of
the decoder implementations (``halvo_raderare.impl`` unless told otherwise)
and decodes row data however it arrives:

* :meth:`RowDecoder.row` decodes the row data of one row;
* :meth:`RowDecoder.batch` decodes the complete row messages at the front of a
  buffer and says how many bytes they took; :meth:`RowDecoder.arrow_batch`
  does the same into Apache Arrow columns;
* :meth:`RowDecoder.feed`, :meth:`RowDecoder.close` and
  :meth:`RowDecoder.iter_rows` decode a stream that arrives in chunks cut
  anywhere: a message split across chunks is kept until it is whole, so the
  rows are exactly those of one :meth:`~RowDecoder.batch` over the whole
  stream, each handed out once. :meth:`~RowDecoder.iter_rows` reads a socket,
  pipe or file as the bytes arrive, and may be left at any row: the rows it
  decoded and did not yield come first from the next call;
  :meth:`~RowDecoder.iter_arrow` reads the same sources into a stream of
  Arrow batches.

The decoding itself is done by a compiled decoder, built once per
:class:`RowDecoder` from the layout and the codecs: the native
``halvo_raderare.c_decoder.CompiledDecoder`` or its pure-Python twin
``halvo_raderare.fallback_decoder.CompiledDecoder``.

When a message that is not a row arrives, the row stream has ended:
:attr:`RowDecoder.ended` becomes true and that message, from its first byte
on, and everything fed after it, is kept in :attr:`RowDecoder.remainder` for
the caller (the rest of the server's conversation).
"""

from __future__ import annotations

import errno
import selectors
import socket
from collections.abc import Buffer, Callable, Generator, Iterable, Iterator
from operator import length_hint
from types import ModuleType
from typing import TYPE_CHECKING, Literal, Protocol, cast

from .layout import RowLayout, bitmap_length

if TYPE_CHECKING:
    from .c_decoder import ArrowBatch, ArrowBatchStream, CompiledDecoder

__all__ = ["BadRowMessageError", "RowDecoder", "StreamError", "TruncatedStreamError"]

#: Bytes of a row message before its row data: type, 8 uninterpreted bytes, length.
MESSAGE_HEADER_LENGTH = 13
_ROW_MESSAGE = 0x59  # b"Y"

Row = list[object]

#: Why decoding stopped: every byte was taken ("end"), a row message is not
#: whole yet ("incomplete"), a message that is not a row ("not_row"), or a
#: whole row message too short for its null bitmap ("short_row").
Stop = Literal["end", "incomplete", "not_row", "short_row"]


class Readable(Protocol):
    """A binary file object, as far as :meth:`RowDecoder.iter_rows` needs one
    (it prefers ``readinto1`` or ``read1`` when the object has them)."""

    def read(self, size: int, /) -> bytes | None: ...


class StreamError(ValueError):
    """A stream of row messages that cannot be decoded to its end."""


def _bytes(count: int) -> str:
    return f"{count} byte" if count == 1 else f"{count} bytes"


class TruncatedStreamError(StreamError):
    """The input ended inside a row message.

    ``position`` is the message's offset in the stream, ``pending`` the number
    of its bytes that arrived, and ``message_length`` its whole length (None
    when even its 13-byte header is incomplete). ``rows`` holds rows decoded
    earlier and not handed out yet, which :meth:`RowDecoder.close` hands out
    this way (usually none).
    """

    def __init__(
        self, position: int, pending: int, message_length: int | None, rows: list[Row] | None = None
    ) -> None:
        self.position = position
        self.pending = pending
        self.message_length = message_length
        self.rows = [] if rows is None else rows
        if message_length is None:
            detail = (
                f"{_bytes(pending)} of its {MESSAGE_HEADER_LENGTH}-byte header arrived, so its length is not known"
            )
        else:
            detail = f"{_bytes(pending)} of its {message_length} arrived, {message_length - pending} are missing"
        super().__init__(f"the input ended inside the row message at byte {position}: {detail}")


class BadRowMessageError(StreamError):
    """A whole row message whose row data is shorter than its null bitmap.

    ``rows`` holds the rows that the same call decoded before it and hands out
    this way (the decoders give none back when they meet such a message, so
    they are decoded here first); :meth:`RowDecoder.iter_rows` yields them
    instead, and its error has none. ``position`` is the message's offset in
    the stream. The message stays at the front of the decoder's buffer: the
    stream cannot be decoded past it, and feeding more data, reading on with
    :meth:`~RowDecoder.iter_rows`, or closing raises again.
    """

    def __init__(self, position: int, row_length: int, bitmap_length: int, rows: list[Row]) -> None:
        self.position = position
        self.rows = rows
        super().__init__(
            f"the row message at byte {position} has {row_length} bytes of row data, "
            f"too short for its {bitmap_length}-byte null bitmap; the stream cannot be decoded past it, "
            "and every later feed, iter_rows or close raises this error again"
        )


def _check_codec(what: str, name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"{what} must be a str, not {type(name).__name__}")
    "".encode(name)  # LookupError for an unknown codec or one that is not a text codec
    return name


class RowDecoder:
    """Decodes rows of one layout with one implementation of the decoders.

    ``char_enc`` names the codec of the row's text fields, ``client_enc`` that
    of type codes 25 and 26; an unknown codec raises ``LookupError`` here
    rather than make every text field None. ``impl`` is the implementation
    (``halvo_raderare.c_ext`` or ``halvo_raderare.fallback``); by default the
    one the package chose, ``halvo_raderare.impl``. The layout and the codecs
    are compiled once, here: every call afterwards only decodes.

    A decoder holds the state of one stream (:meth:`feed`); :meth:`row` and
    :meth:`batch` do not touch it. Like a file, it is meant for one thread at
    a time.
    """

    def __init__(
        self,
        layout: RowLayout,
        char_enc: str = "utf-8",
        client_enc: str = "utf-8",
        *,
        impl: ModuleType | None = None,
    ) -> None:
        if not isinstance(layout, RowLayout):
            raise TypeError(f"layout must be a RowLayout, not {type(layout).__name__}")
        if impl is None:
            from . import impl as chosen

            impl = chosen
        self.layout = layout
        self.char_enc = _check_codec("char_enc", char_enc)
        self.client_enc = _check_codec("client_enc", client_enc)
        self.impl = impl
        self._compiled_module = _compiled_module(impl)
        self._compiled: CompiledDecoder = self._compiled_module.CompiledDecoder(
            *layout.decoder_args(), char_enc, client_enc, names=layout.column_names
        )
        # Row by row, a call goes straight to the compiled decoder: the
        # method below documents it, this attribute saves a Python frame per row.
        self.row = self._compiled.row  # type: ignore[method-assign]
        self._bitmap_length = bitmap_length(layout.num_fields)
        # Stream state. `_buffer` holds the front of the stream not decoded
        # yet: part of a row message, or a whole one that is not a valid row;
        # `_need` is how many bytes it needs before decoding is worth trying.
        self._buffer = bytearray()
        self._need = 1
        # The stream offset just past the rows handed out, and their number.
        self._position = 0
        self._rows_decoded = 0
        # A message that is not a row arrived: it and all after it.
        self._rows_over = False
        self._tail = bytearray()
        self._closed = False
        # Rows decoded by iter_rows, which hands them out from an iterator
        # over them: where that iterator stands says how many went out, even
        # when iter_rows is left between two of them. With them, the bytes of
        # their messages, and how far the byte count has been walked.
        self._held: list[Row] = []
        self._held_rows: Iterator[Row] = iter(self._held)
        self._held_messages = b""
        self._held_walk = (0, 0)

    def __repr__(self) -> str:
        return (
            f"<RowDecoder {self.layout.num_fields} fields, {self.impl.__name__}, "
            f"{self.rows_decoded} rows decoded{', ended' if self.ended else ''}>"
        )

    # --- Whole rows and buffers ----------------------------------------------

    def row(self, data: Buffer) -> Row:
        """The values of one row, given its row data (without the message header).

        ``ValueError`` when the data is shorter than the row's null bitmap.
        """
        return self._compiled.row(data)

    def batch(self, buffer: Buffer) -> tuple[list[Row], int]:
        """The rows of the complete row messages at the front of ``buffer``,
        and the number of bytes they take.

        Decoding stops at an incomplete message or at one that is not a row;
        the bytes from there on are the caller's. A whole row message too
        short for its null bitmap raises ``ValueError`` ("data too short for
        bitmap"), and no rows come back.
        """
        rows, consumed, stop = self._compiled.batch(buffer)
        if stop == "short_row":
            raise ValueError("data too short for bitmap")
        return rows, consumed

    def arrow_batch(self, buffer: Buffer, *, max_rows: int | None = None) -> tuple[ArrowBatch, int]:
        """The complete row messages at the front of ``buffer`` (at most
        ``max_rows`` of them) as Apache Arrow columns, and the number of bytes
        they take.

        The batch has one column per field, named by
        :attr:`RowLayout.column_names <halvo_raderare.layout.RowLayout.column_names>`,
        and hands itself to pyarrow, polars or duckdb through the Arrow
        PyCapsule interface (``pyarrow.record_batch(batch)``,
        ``polars.DataFrame(batch)``, ``duckdb.sql("from batch")``): no copy is
        made. A value is null exactly where :meth:`batch` gives None. The
        rules of :meth:`batch` hold; besides, a batch ends before a row that
        would take a text column past the 2**31 - 1 bytes its offsets address
        (``consumed`` says so). ``ValueError`` for a value the column's Arrow
        type cannot hold exactly (a numeric of more than 38 digits, an
        interval whose nanoseconds overflow, text with a lone surrogate).
        """
        batch, consumed, stop = self._compiled.arrow_batch(buffer, max_rows)
        if stop == "short_row":
            raise ValueError("data too short for bitmap")
        return batch, consumed

    # --- Streams -------------------------------------------------------------

    @property
    def ended(self) -> bool:
        """True once a message that is not a row has arrived and every row
        before it has been handed out."""
        return self._rows_over and not length_hint(self._held_rows)

    @property
    def remainder(self) -> bytes:
        """What follows the rows: the first message that is not a row, from its
        first byte on, and all that was fed after it. Empty until :attr:`ended`."""
        return bytes(self._tail) if self.ended else b""

    @property
    def pending(self) -> int:
        """Bytes held of a row message that is not complete yet (or of a whole
        one that is not a valid row)."""
        return len(self._buffer)

    @property
    def bytes_consumed(self) -> int:
        """Bytes of the stream taken by the row messages of the rows handed out so far."""
        if not self._held:
            return self._position
        return self._position + self._held_bytes_taken()

    @property
    def rows_ready(self) -> int:
        """Rows decoded and not handed out yet: :meth:`iter_rows` yields them
        before it reads again."""
        return length_hint(self._held_rows) if self._held else 0

    @property
    def rows_decoded(self) -> int:
        """Rows handed out so far (by :meth:`feed`, :meth:`iter_rows`, :meth:`close` or an error's ``rows``)."""
        return self._rows_decoded + self._held_taken()

    def feed(self, chunk: Buffer) -> list[Row]:
        """Takes the next bytes of the stream and returns the rows they complete,
        after any rows decoded earlier and not handed out yet.

        Once the rows have :attr:`ended`, the chunk is added to
        :attr:`remainder` and no row comes back. Raises
        :class:`BadRowMessageError` for a row message too short for its
        bitmap, with the rows before it in its ``rows``.
        """
        if self._closed:
            raise ValueError("feed() on a closed RowDecoder")
        rows = self._take_held() if self._held else []
        if self._rows_over:
            self._tail += chunk
            return rows
        decoded, consumed, _, stop = self._decode(chunk, keep_messages=False)
        self._position += consumed
        self._rows_decoded += len(decoded)
        if rows:
            rows += decoded
        else:
            rows = decoded
        if stop == "short_row":
            raise self._bad_message(self._position, rows)
        return rows

    def close(self) -> list[Row]:
        """Says that the input is over, and returns the rows decoded earlier
        and not handed out yet (there are some only when :meth:`iter_rows` was
        left before its last row).

        Raises :class:`TruncatedStreamError` if the input ended inside a row
        message, or :class:`BadRowMessageError` if a row message was bad
        (those rows are then in the error's ``rows``); closing again raises
        again. The rows may also have :attr:`ended` at a message that is not
        a row, or the input may simply stop after a whole row message: both
        are fine.
        """
        rows = self._take_held() if self._held else []
        self._closed = True
        buffer = self._buffer
        if self._rows_over or not buffer:
            return rows
        if len(buffer) >= self._need:
            raise self._bad_message(self._position, rows)  # whole, but not a valid row
        message_length = self._need if self._need > MESSAGE_HEADER_LENGTH else None
        raise TruncatedStreamError(self._position, len(buffer), message_length, rows)

    def iter_rows(
        self, source: Iterable[Buffer] | Readable | socket.socket | Buffer, *, chunk_size: int = 1 << 16
    ) -> Generator[Row]:
        """The rows of a stream read from ``source``, each as soon as its bytes
        have arrived.

        ``source`` is a binary file object, a socket, an iterable of chunks or
        one bytes-like object. A file object is read with ``readinto1`` or
        ``read1`` when it has them (buffered files, ``sock.makefile("rb")``,
        pipes, ``sys.stdin.buffer``), else with ``read``; a socket with
        ``recv_into``. Each read takes what has arrived, up to ``chunk_size``
        bytes, without waiting for more, so rows come out while the peer is
        still connected and waiting.

        A non-blocking source that has no data yet (a read that returns
        ``None``, or a socket that raises ``BlockingIOError``) is waited on
        until it is readable, through its ``fileno()``; one without a file
        descriptor raises ``BlockingIOError`` saying so, and the decoder keeps
        its state, so calling ``iter_rows`` again later goes on where it
        stopped. ``None`` is never taken for the end of the input. Errors of
        the source (a socket's ``TimeoutError``) propagate the same way.

        The iteration may be left at any row (``break``, ``islice``): rows
        already decoded and not yielded stay in the decoder and come first
        from the next ``iter_rows``, :meth:`feed` or :meth:`close`.

        Stops when the rows end at a message that is not a row: what was read
        from there on is in :attr:`remainder`, and the source is not read any
        further (a file stays just past what was read, an iterator keeps its
        remaining chunks). When the source runs out, the decoder is closed,
        so input that ends inside a row message raises
        :class:`TruncatedStreamError` after the last whole row; a closed
        decoder reads nothing more. Rows decoded before a bad row message are
        yielded before its :class:`BadRowMessageError` propagates.
        """
        if chunk_size < 1:
            raise ValueError(f"chunk_size must be at least 1, not {chunk_size}")
        chunks: Iterator[Buffer] | None = None
        error: BadRowMessageError | None = None
        while True:
            # The held rows first, whoever decoded them. Leaving at any row
            # leaves the rest in the iterator.
            while self._held:
                held_rows = self._held_rows
                yield from held_rows
                if self._held_rows is held_rows:  # else feed() took the rest meanwhile
                    self._take_held()  # all went out: count them
            if error is not None:
                raise error
            if self._rows_over:
                return
            if self._closed:
                self.close()  # raises again if the input ended inside a message
                return
            if len(self._buffer) >= self._need:
                chunk: Buffer = b""  # a whole message is waiting (a bad one): no need to read
            else:
                if chunks is None:
                    chunks = _chunks(source, chunk_size)
                next_chunk = next(chunks, _END)
                if next_chunk is _END:
                    self.close()
                    return
                chunk = cast(Buffer, next_chunk)
            rows, consumed, messages, stop = self._decode(chunk, keep_messages=True)
            if rows:
                self._held, self._held_rows, self._held_messages = rows, iter(rows), messages
                self._held_walk = (0, 0)
            if stop == "short_row":
                error = self._bad_message(self._position + consumed, [])

    def iter_arrow(
        self,
        source: Iterable[Buffer] | Readable | socket.socket | Buffer,
        rows_per_batch: int = 65536,
        *,
        chunk_size: int = 1 << 16,
    ) -> ArrowBatchStream:
        """The rows of a stream read from ``source`` (anything :meth:`iter_rows`
        takes) as an Arrow stream of batches of at most ``rows_per_batch``
        rows, made as :meth:`arrow_batch` makes them.

        The result offers ``__arrow_c_stream__`` (``pyarrow.RecordBatchReader.
        from_stream(stream)``, ``polars.DataFrame(stream)``, ``duckdb.sql("from
        stream")``), which can be taken once, and ``__arrow_c_schema__``. The
        source is read as the consumer asks for batches; a batch is made once
        it has ``rows_per_batch`` whole rows, or the rows end, or the source
        does, so memory holds one batch and what arrived after it, never the
        whole stream. Rows, counters, :attr:`ended`, :attr:`remainder` and the
        errors at the end of the input are as for :meth:`iter_rows` (an error
        reaches the consumer as its own error, whose message names it).
        """
        if rows_per_batch < 1:
            raise ValueError(f"rows_per_batch must be at least 1, not {rows_per_batch}")
        if chunk_size < 1:
            raise ValueError(f"chunk_size must be at least 1, not {chunk_size}")
        if self.rows_ready:
            raise ValueError(
                "rows that iter_rows decoded are waiting to be handed out: take them first "
                "(iter_rows, or feed(b''))"
            )
        schema, _, _ = self._compiled.arrow_batch(b"")
        stream_type: type[ArrowBatchStream] = self._compiled_module.ArrowBatchStream
        return stream_type(schema, self._arrow_batches(source, rows_per_batch, chunk_size))

    def _arrow_batches(
        self, source: Iterable[Buffer] | Readable | socket.socket | Buffer, rows_per_batch: int, chunk_size: int
    ) -> Iterator[ArrowBatch]:
        chunks: Iterator[Buffer] | None = None
        buffer = self._buffer
        # The whole row messages at the front of the buffer counted so far, and
        # why the count stopped after them.
        framed_rows = framed_bytes = 0
        stop: str = "end"
        while True:
            if self._rows_over:
                return
            if self._closed:
                self.close()  # raises again if the input ended inside a message
                return
            with memoryview(buffer) as view, view[framed_bytes:] as unframed:
                rows, consumed, stop = self._compiled.frame(unframed)
            framed_rows += rows
            framed_bytes += consumed
            source_over = False
            if stop == "incomplete" or stop == "end":
                if framed_rows < rows_per_batch:
                    if chunks is None:
                        chunks = _chunks(source, chunk_size)
                    chunk = next(chunks, _END)
                    if chunk is not _END:
                        buffer += cast(Buffer, chunk)
                        continue
                    source_over = True
            # Batches of the rows counted: full ones, and the rest once the
            # rows or the source have ended.
            while framed_rows >= rows_per_batch or (framed_rows and (stop not in ("incomplete", "end") or source_over)):
                batch, consumed, _ = self._compiled.arrow_batch(buffer, rows_per_batch)
                del buffer[:consumed]
                framed_rows -= batch.num_rows
                framed_bytes -= consumed
                self._position += consumed
                self._rows_decoded += batch.num_rows
                self._note_front("incomplete" if buffer else "end")
                yield batch
            if stop == "not_row":
                self._note_front("not_row")
                return
            if stop == "short_row":
                self._need = MESSAGE_HEADER_LENGTH + int.from_bytes(buffer[9:13], "big")
                raise self._bad_message(self._position, [])
            if source_over:
                self.close()  # raises if the input ended inside a row message
                return

    # --- Internals -------------------------------------------------------------

    def _batch_step(self, data: bytearray | memoryview) -> tuple[list[Row], int, Stop]:
        """The rows of the whole row messages at the front of ``data``, the
        bytes they take, and why decoding stopped there: the one call into the
        batch decoder."""
        return self._compiled.batch(data)

    def _decode(self, chunk: Buffer, *, keep_messages: bool) -> tuple[list[Row], int, bytes, Stop]:
        """Adds ``chunk`` to the stream and decodes the whole row messages now
        at its front: their rows, the bytes they take (and a copy of those
        bytes if ``keep_messages``), and why decoding stopped. The buffer is
        left holding what follows them; the counters are the caller's."""
        buffer = self._buffer
        messages = b""
        if buffer:
            buffer += chunk
            if len(buffer) < self._need:
                return [], 0, messages, "incomplete"
            rows, consumed, stop = self._batch_step(buffer)
            if keep_messages and consumed:
                with memoryview(buffer) as view, view[:consumed] as taken:
                    messages = taken.tobytes()
            del buffer[:consumed]
        else:
            # Nothing held: decode straight from the chunk and keep what is left.
            with memoryview(chunk) as view, view.cast("B") as data:
                rows, consumed, stop = self._batch_step(data)
                if keep_messages and consumed:
                    messages = data[:consumed].tobytes()
                buffer += data[consumed:]
        self._note_front(stop)
        return rows, consumed, messages, stop

    def _note_front(self, stop: Stop) -> None:
        """After a decode that stopped for `stop`: the rows are over at a
        message that is not a row, or the buffer's front needs this many
        bytes before decoding is worth trying again."""
        buffer = self._buffer
        if stop == "not_row":
            self._rows_over = True
            self._tail = buffer
            self._buffer = bytearray()
            self._need = 1
        elif not buffer:
            self._need = 1
        elif len(buffer) < MESSAGE_HEADER_LENGTH:
            self._need = MESSAGE_HEADER_LENGTH
        else:
            self._need = MESSAGE_HEADER_LENGTH + int.from_bytes(buffer[9:13], "big")

    def _bad_message(self, position: int, rows: list[Row]) -> BadRowMessageError:
        """The error for the bad row message at the front of the buffer."""
        row_length = int.from_bytes(self._buffer[9:13], "big")
        return BadRowMessageError(position, row_length, self._bitmap_length, rows)

    def _take_held(self) -> list[Row]:
        """Hands out the held rows not handed out yet, and counts them."""
        rows = list(self._held_rows)
        self._position += len(self._held_messages)
        self._rows_decoded += len(self._held)
        self._held = []
        self._held_rows = iter(self._held)
        self._held_messages = b""
        self._held_walk = (0, 0)
        return rows

    def _held_taken(self) -> int:
        """Held rows already handed out."""
        return len(self._held) - length_hint(self._held_rows)

    def _held_bytes_taken(self) -> int:
        """Bytes of the messages of the held rows already handed out."""
        count, offset = self._held_walk
        messages = self._held_messages
        taken = self._held_taken()
        while count < taken:
            offset += MESSAGE_HEADER_LENGTH + int.from_bytes(messages[offset + 9 : offset + 13], "big")
            count += 1
        self._held_walk = (count, offset)
        return offset


_END = object()


def _compiled_module(impl: object) -> ModuleType:
    """The module of the compiled decoder (and its Arrow types) of an
    implementation: c_decoder for c_ext, fallback_decoder for fallback."""
    name = getattr(impl, "__name__", None)
    if name == "halvo_raderare.c_ext":
        from . import c_decoder

        return c_decoder
    if name == "halvo_raderare.fallback":
        from . import fallback_decoder

        return fallback_decoder
    raise TypeError(f"impl must be halvo_raderare.c_ext or halvo_raderare.fallback, not {impl!r}")


def _chunks(source: Iterable[Buffer] | Readable | socket.socket | Buffer, chunk_size: int) -> Iterator[Buffer]:
    """The chunks of ``source``, each what one read gave (see :meth:`RowDecoder.iter_rows`).

    Chunks read into a reused buffer are views of it, valid until the next
    one is asked for.
    """
    if isinstance(source, Buffer):
        yield source
        return
    read = _read_function(source, chunk_size)
    if read is None:
        yield from cast(Iterable[Buffer], source)
        return
    while True:
        try:
            chunk = read()
        except BlockingIOError:  # a non-blocking socket with no data yet
            chunk = None
        if chunk is None:
            _wait_readable(source)
        elif chunk:
            yield chunk
        else:
            return  # the end of the input


def _read_function(source: object, chunk_size: int) -> Callable[[], bytes | memoryview | None] | None:
    """One read of what has arrived from ``source``, up to ``chunk_size``
    bytes: empty at the end of the input, None when a non-blocking source has
    no data yet. None if ``source`` is not something to read from."""
    if isinstance(source, socket.socket):
        sock, view = source, memoryview(bytearray(chunk_size))
        return lambda: view[: sock.recv_into(view, chunk_size)]
    readinto1 = getattr(source, "readinto1", None)
    if readinto1 is not None:
        # A buffered file's one read gives b"", as at its end, when a
        # non-blocking file has no data yet; only readinto1 says None.
        into, buffer = cast(Callable[[memoryview], int | None], readinto1), memoryview(bytearray(chunk_size))

        def read_into() -> memoryview | None:
            count = into(buffer)
            return None if count is None else buffer[:count]

        return read_into
    method = getattr(source, "read1", None) or getattr(source, "read", None)
    if method is None:
        return None
    read = cast(Callable[[int], bytes | str | None], method)

    def read_bytes() -> bytes | None:
        chunk = read(chunk_size)
        if isinstance(chunk, str):
            raise TypeError(
                f"iter_rows reads bytes, but {type(source).__name__}.read gave str: "
                "pass a binary file (opened with 'rb', or sys.stdin.buffer)"
            )
        return chunk

    return read_bytes


def _wait_readable(source: object) -> None:
    """Waits until a non-blocking source that had no data is readable."""
    try:
        descriptor = cast(Callable[[], int], getattr(source, "fileno"))()
    except (AttributeError, OSError, ValueError):
        raise BlockingIOError(
            errno.EAGAIN,
            f"the source ({type(source).__name__}) is non-blocking and has no data yet, and it has no "
            "file descriptor to wait on: call iter_rows again once data has arrived "
            "(the decoder keeps its place)",
        ) from None
    with selectors.DefaultSelector() as selector:
        selector.register(descriptor, selectors.EVENT_READ)
        selector.select()
