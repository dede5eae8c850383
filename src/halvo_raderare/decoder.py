"""Rows of a result, decoded with its layout: one row, a buffer, or a stream.

The server sends a result's rows as row messages, one after the other::

    b"Y"  8 bytes not interpreted  u32 big-endian length  row data

and the rows end at the first message of another type. :class:`RowDecoder`
binds a :class:`~halvo_raderare.layout.RowLayout` and the two codecs to one of
the decoder implementations (``halvo_raderare.impl`` unless told otherwise)
and decodes row data however it arrives:

* :meth:`RowDecoder.row` decodes the row data of one row;
* :meth:`RowDecoder.batch` decodes the complete row messages at the front of a
  buffer and says how many bytes they took;
* :meth:`RowDecoder.feed`, :meth:`RowDecoder.close` and
  :meth:`RowDecoder.iter_rows` decode a stream that arrives in chunks cut
  anywhere: a message split across chunks is kept until it is whole, so the
  rows are exactly those of one :meth:`~RowDecoder.batch` over the whole
  stream, none dropped and none decoded twice.

When a message that is not a row arrives, the row stream has ended:
:attr:`RowDecoder.ended` becomes true and that message, from its first byte
on, and everything fed after it, is kept in :attr:`RowDecoder.remainder` for
the caller (the rest of the server's conversation).
"""

from __future__ import annotations

from collections.abc import Buffer, Callable, Generator, Iterable, Iterator
from types import ModuleType
from typing import Protocol, cast

from .layout import RowLayout, bitmap_length

__all__ = ["BadRowMessageError", "RowDecoder", "StreamError", "TruncatedStreamError"]

#: Bytes of a row message before its row data: type, 8 uninterpreted bytes, length.
MESSAGE_HEADER_LENGTH = 13
_ROW_MESSAGE = 0x59  # b"Y"

Row = list[object]
_RowFunction = Callable[..., Row]
_BatchFunction = Callable[..., tuple[list[Row], int]]


class Readable(Protocol):
    """A binary file object, as far as :meth:`RowDecoder.iter_rows` uses it."""

    def read(self, size: int, /) -> bytes | None: ...


class StreamError(ValueError):
    """A stream of row messages that cannot be decoded to its end."""


class TruncatedStreamError(StreamError):
    """The input ended inside a row message.

    ``position`` is the message's offset in the stream, ``pending`` the number
    of its bytes that arrived, and ``message_length`` its whole length (None
    when even its 13-byte header is incomplete).
    """

    def __init__(self, position: int, pending: int, message_length: int | None) -> None:
        self.position = position
        self.pending = pending
        self.message_length = message_length
        if message_length is None:
            detail = f"{pending} bytes were left, fewer than its {MESSAGE_HEADER_LENGTH}-byte header"
        else:
            detail = f"{pending} bytes were left of its {message_length}"
        super().__init__(f"the input ended inside the row message at byte {position}: {detail}")


class BadRowMessageError(StreamError):
    """A whole row message whose row data is shorter than its null bitmap.

    ``rows`` holds the rows that the same call decoded before it (the decoders
    give none back when they meet such a message, so they are decoded here
    first); ``position`` is the message's offset in the stream. The message
    stays at the front of the decoder's buffer: feeding more data, or closing,
    raises again.
    """

    def __init__(self, position: int, row_length: int, bitmap_length: int, rows: list[Row]) -> None:
        self.position = position
        self.rows = rows
        super().__init__(
            f"the row message at byte {position} has {row_length} bytes of row data, "
            f"too short for its {bitmap_length}-byte null bitmap"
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
    rather than make every text field None. ``impl`` is the decoder module
    (``halvo_raderare.c_ext`` or ``halvo_raderare.fallback``); by default the
    one the package chose, ``halvo_raderare.impl``.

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
        self._row = cast(_RowFunction, impl.process_tavix_row)
        self._batch = cast(_BatchFunction, impl.process_tavix_batch)
        self._args = (*layout.decoder_args(), char_enc, client_enc)
        self._bitmap_length = bitmap_length(layout.num_fields)
        # Stream state: the bytes of an incomplete message, and how many the
        # front message needs before decoding is worth trying again.
        self._buffer = bytearray()
        self._need = 1
        self._position = 0
        self._rows_decoded = 0
        self._tail = bytearray()
        self._ended = False
        self._closed = False

    def __repr__(self) -> str:
        return (
            f"<RowDecoder {self.layout.num_fields} fields, {self.impl.__name__}, "
            f"{self._rows_decoded} rows decoded{', ended' if self._ended else ''}>"
        )

    # --- Whole rows and buffers ----------------------------------------------

    def row(self, data: Buffer) -> Row:
        """The values of one row, given its row data (without the message header)."""
        return self._row(data, *self._args)

    def batch(self, buffer: Buffer) -> tuple[list[Row], int]:
        """The rows of the complete row messages at the front of ``buffer``,
        and the number of bytes they take.

        Decoding stops at an incomplete message or at one that is not a row;
        the bytes from there on are the caller's.
        """
        return self._batch(buffer, *self._args)

    # --- Streams -------------------------------------------------------------

    @property
    def ended(self) -> bool:
        """True once a message that is not a row has arrived."""
        return self._ended

    @property
    def remainder(self) -> bytes:
        """What follows the rows: the first message that is not a row, from its
        first byte on, and all that was fed after it. Empty until :attr:`ended`."""
        return bytes(self._tail)

    @property
    def pending(self) -> int:
        """Bytes held of a row message that is not complete yet."""
        return len(self._buffer)

    @property
    def bytes_consumed(self) -> int:
        """Bytes of the stream taken by the row messages decoded so far."""
        return self._position

    @property
    def rows_decoded(self) -> int:
        return self._rows_decoded

    def feed(self, chunk: Buffer) -> list[Row]:
        """Takes the next bytes of the stream and returns the rows they complete.

        Once the rows have :attr:`ended`, the chunk is added to
        :attr:`remainder` and no row comes back. Raises
        :class:`BadRowMessageError` for a row message too short for its bitmap.
        """
        if self._closed:
            raise ValueError("feed() on a closed RowDecoder")
        if self._ended:
            self._tail += chunk
            return []
        buffer = self._buffer
        if buffer:
            buffer += chunk
            if len(buffer) < self._need:
                return []
            rows, consumed = self._decode(buffer)
            del buffer[:consumed]
        else:
            # Nothing held: decode straight from the chunk and keep what is left.
            with memoryview(chunk) as view, view.cast("B") as data:
                rows, consumed = self._decode(data)
                buffer += data[consumed:]
        self._advance(rows, consumed)
        return rows

    def close(self) -> None:
        """Says that the input is over.

        Raises :class:`TruncatedStreamError` if it ended inside a row message.
        The rows may also have :attr:`ended` at a message that is not a row,
        or the input may simply stop after a whole row message: both are fine.
        """
        if self._closed:
            return
        self._closed = True
        if self._ended or not self._buffer:
            return
        if len(self._buffer) >= self._need:
            self._decode(self._buffer)  # a whole message that is not a valid row: raises
        message_length = self._need if self._need > MESSAGE_HEADER_LENGTH else None
        raise TruncatedStreamError(self._position, len(self._buffer), message_length)

    def iter_rows(
        self, source: Iterable[Buffer] | Readable | Buffer, *, chunk_size: int = 1 << 16
    ) -> Generator[Row]:
        """The rows of a stream, read from ``source``, which is an iterable of
        chunks, a binary file object (read ``chunk_size`` bytes at a time) or
        one bytes-like object.

        Stops when the rows end at a message that is not a row: what was read
        from there on is in :attr:`remainder`, and the source is not read any
        further (a file stays just past what was read, an iterator keeps its
        remaining chunks). When the source runs out, the decoder is closed,
        so input that ends inside a row message raises
        :class:`TruncatedStreamError` after the last whole row. Rows decoded
        before a bad row message are yielded before its
        :class:`BadRowMessageError` propagates.
        """
        if chunk_size < 1:
            raise ValueError(f"chunk_size must be at least 1, not {chunk_size}")
        if self._ended:
            return
        for chunk in _chunks(source, chunk_size):
            try:
                rows = self.feed(chunk)
            except BadRowMessageError as error:
                yield from error.rows
                raise
            yield from rows
            if self._ended:
                return
        self.close()

    # --- Internals -------------------------------------------------------------

    def _decode(self, data: Buffer) -> tuple[list[Row], int]:
        try:
            return self._batch(data, *self._args)
        except ValueError:
            # A whole row message too short for its bitmap fails the call and
            # drops its rows: decode the ones before it alone, then report it.
            found = self._short_message(data)
            if found is None:
                raise
            offset, row_length = found
            with memoryview(data) as view, view[:offset] as before:
                rows, consumed = self._batch(before, *self._args)
            assert consumed == offset
            # Keep the bad message at the front, so that it is met again.
            if data is self._buffer:
                del self._buffer[:consumed]
            else:
                with memoryview(data) as view:
                    self._buffer += view[consumed:]
            self._position += consumed
            self._rows_decoded += len(rows)
            self._need = MESSAGE_HEADER_LENGTH + row_length
            raise BadRowMessageError(self._position, row_length, self._bitmap_length, rows) from None

    def _short_message(self, data: Buffer) -> tuple[int, int] | None:
        """Offset and row length of the first whole row message whose row data
        is shorter than the bitmap; None if the messages are fine."""
        with memoryview(data) as view:
            start, end = 0, len(view)
            while start + MESSAGE_HEADER_LENGTH <= end and view[start] == _ROW_MESSAGE:
                row_length = int.from_bytes(view[start + 9 : start + 13], "big")
                if start + MESSAGE_HEADER_LENGTH + row_length > end:
                    return None
                if row_length < self._bitmap_length:
                    return start, row_length
                start += MESSAGE_HEADER_LENGTH + row_length
        return None

    def _advance(self, rows: list[Row], consumed: int) -> None:
        """Counts what a decode took, then looks at what the buffer starts with."""
        self._position += consumed
        self._rows_decoded += len(rows)
        buffer = self._buffer
        if not buffer:
            self._need = 1
        elif buffer[0] != _ROW_MESSAGE:
            self._ended = True
            self._tail = buffer
            self._buffer = bytearray()
            self._need = 1
        elif len(buffer) < MESSAGE_HEADER_LENGTH:
            self._need = MESSAGE_HEADER_LENGTH
        else:
            self._need = MESSAGE_HEADER_LENGTH + int.from_bytes(buffer[9:13], "big")


def _chunks(source: Iterable[Buffer] | Readable | Buffer, chunk_size: int) -> Iterator[Buffer]:
    if isinstance(source, Buffer):
        yield source
        return
    read = getattr(source, "read", None)
    if read is None:
        yield from cast(Iterable[Buffer], source)
        return
    while True:
        chunk = read(chunk_size)
        if not chunk:  # b"" at the end of the file
            return
        yield chunk
