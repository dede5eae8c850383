"""RowDecoder.iter_rows over what a driver reads from: sockets, pipes, a child
process's output, standard input, and readers that do not block.

The peer sends its rows and the message that ends them, then keeps the
connection open and waits, as a server waiting for the client's next request
does. Every read that could hang has a timeout, so that a regression fails
instead of hanging the suite.
"""

from __future__ import annotations

import io
import itertools
import json
import os
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any

import pytest

from halvo_raderare import BadRowMessageError, RowDecoder, RowLayout, TypeCode
from halvo_raderare.encoding import encode_stream, frame_row

LAYOUT = RowLayout.pack([(TypeCode.INT4, 4), (TypeCode.VARTEXT, 0)], names=["id", "note"])
ROWS: list[list[object]] = [[n, f"row {n}"] for n in range(3)]
MESSAGES = [encode_stream(LAYOUT, [row]) for row in ROWS]
STREAM = b"".join(MESSAGES)
# Any message type but b"Y" ends the rows.
END = b"C" + bytes(8) + (9).to_bytes(4, "big") + b"SELECT 3\x00"
WAIT = 10.0  # seconds after which a read that has not returned counts as hung

IMPL_NAMES = {"halvo_raderare.c_ext": "c", "halvo_raderare.fallback": "python"}


def consume(decoder: RowDecoder, source: Any, **options: Any) -> list[list[object]]:
    """All of ``decoder.iter_rows(source)``, read in a thread; fails if it has
    not finished within WAIT seconds."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["rows"] = list(decoder.iter_rows(source, **options))
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive(), f"iter_rows still waits for input {WAIT} s after the rows ended"
    if "error" in outcome:
        raise outcome["error"]
    rows: list[list[object]] = outcome["rows"]
    return rows


# Each source factory sends `data` from a peer that then stays open, and
# returns what iter_rows reads from; closing happens at teardown, which also
# releases a reader left waiting by a failed test.
Opened = Callable[[bytes], Any]


@pytest.fixture
def cleanup() -> Iterator[list[Callable[[], object]]]:
    actions: list[Callable[[], object]] = []
    yield actions
    for action in reversed(actions):
        action()


def _socket_pair(cleanup: list[Callable[[], object]]) -> tuple[socket.socket, socket.socket]:
    ours, peer = socket.socketpair()
    cleanup += [ours.close, peer.close]
    return ours, peer


def open_socket(data: bytes, cleanup: list[Callable[[], object]]) -> Any:
    ours, peer = _socket_pair(cleanup)
    peer.sendall(data)
    return ours


def open_socket_file(data: bytes, cleanup: list[Callable[[], object]]) -> Any:
    ours, peer = _socket_pair(cleanup)
    peer.sendall(data)
    reader = ours.makefile("rb")
    cleanup.insert(0, reader.close)  # last: it waits for a read in progress, which the peer's close ends
    return reader


def open_pipe(data: bytes, cleanup: list[Callable[[], object]]) -> Any:
    read_end, write_end = os.pipe()
    cleanup.append(lambda: os.close(write_end))
    os.write(write_end, data)
    reader = open(read_end, "rb")
    cleanup.insert(0, reader.close)
    return reader


# Writes the bytes given in hex, then waits until its standard input closes.
CHILD_WRITER = "import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1])); sys.stdout.flush(); sys.stdin.read()"


def open_child(data: bytes, cleanup: list[Callable[[], object]]) -> Any:
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD_WRITER, data.hex()], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )

    def finish() -> None:
        assert child.stdin is not None and child.stdout is not None
        child.stdin.close()
        child.wait(WAIT)
        child.stdout.close()

    cleanup.append(finish)
    return child.stdout


SOURCES = {"socket": open_socket, "socket.makefile": open_socket_file, "pipe": open_pipe, "child process": open_child}


@pytest.mark.parametrize("kind", list(SOURCES))
def test_rows_end_while_the_peer_stays_open(
    impl: ModuleType, kind: str, cleanup: list[Callable[[], object]]
) -> None:
    source = SOURCES[kind](STREAM + END, cleanup)
    decoder = RowDecoder(LAYOUT, impl=impl)
    assert consume(decoder, source) == ROWS
    assert decoder.ended and decoder.remainder == END and decoder.bytes_consumed == len(STREAM)


@pytest.mark.parametrize("kind", ["socket", "socket.makefile"])
def test_each_row_comes_out_when_its_bytes_arrive(
    impl: ModuleType, kind: str, cleanup: list[Callable[[], object]]
) -> None:
    """No end message yet, and a message split across sends: a row is yielded
    as soon as its last byte has arrived."""
    ours, peer = _socket_pair(cleanup)
    ours.settimeout(WAIT)  # a read that waits for more than has been sent fails with TimeoutError
    source: Any = ours
    if kind == "socket.makefile":
        source = ours.makefile("rb")
        cleanup.insert(0, source.close)
    rows = RowDecoder(LAYOUT, impl=impl).iter_rows(source, chunk_size=1 << 16)
    peer.sendall(MESSAGES[0])
    assert next(rows) == ROWS[0]
    peer.sendall(MESSAGES[1][:5])
    peer.sendall(MESSAGES[1][5:] + MESSAGES[2][:-1])
    assert next(rows) == ROWS[1]
    peer.sendall(MESSAGES[2][-1:])
    assert next(rows) == ROWS[2]
    peer.shutdown(socket.SHUT_WR)  # end of input after a whole message: the rows simply stop
    assert list(rows) == []


def test_rows_before_a_bad_message_and_no_more_input(impl: ModuleType, cleanup: list[Callable[[], object]]) -> None:
    """The bad message is already there: leaving iter_rows before it and
    coming back raises without waiting for input that will not come."""
    ours, peer = _socket_pair(cleanup)
    ours.settimeout(WAIT)
    peer.sendall(STREAM + frame_row(b""))  # two fields need a 1-byte bitmap
    decoder = RowDecoder(LAYOUT, impl=impl)
    assert list(itertools.islice(decoder.iter_rows(ours), 1)) == ROWS[:1]
    rows: list[list[object]] = []
    with pytest.raises(BadRowMessageError, match=f"at byte {len(STREAM)} has 0 bytes of row data"):
        rows.extend(decoder.iter_rows(ours))
    assert rows == ROWS[1:]
    with pytest.raises(BadRowMessageError):
        next(decoder.iter_rows(ours))


# Reads rows from its standard input with the layout given as JSON, prints
# them as JSON lines, then what followed them; it exits once the rows end.
CHILD_READER = """
import json, sys
from halvo_raderare import RowDecoder, RowLayout
decoder = RowDecoder(RowLayout.from_json(sys.argv[1]))
for row in decoder.iter_rows(sys.stdin.buffer):
    print(json.dumps(row), flush=True)
print(json.dumps({"ended": decoder.ended, "remainder": decoder.remainder.hex()}))
"""


def test_iter_rows_over_standard_input(impl: ModuleType) -> None:
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD_READER, LAYOUT.to_json()],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env={**os.environ, "HALVO_RADERARE_IMPL": IMPL_NAMES[impl.__name__]},
    )
    assert child.stdin is not None and child.stdout is not None
    try:
        child.stdin.write(STREAM + END)
        child.stdin.flush()  # and standard input stays open
        try:
            child.wait(WAIT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child still waits for input {WAIT} s after the rows ended")
        lines = child.stdout.read().decode().splitlines()
    finally:
        child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()
    assert child.returncode == 0
    assert [json.loads(line) for line in lines] == [*ROWS, {"ended": True, "remainder": END.hex()}]


# --- Readers that do not block -------------------------------------------------


def send_slowly(write: Callable[[bytes], object], pieces: list[bytes]) -> threading.Thread:
    """Writes the pieces from a thread, a little after the reader has started
    and with pauses between them, so that the reader finds no data at times."""

    def run() -> None:
        for piece in pieces:
            time.sleep(0.05)
            write(piece)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


PIECES = [MESSAGES[0][:3], MESSAGES[0][3:] + MESSAGES[1], MESSAGES[2] + END[:1], END[1:]]


@pytest.mark.parametrize("kind", ["pipe", "socket", "socket.makefile"])
def test_a_non_blocking_reader_is_waited_on(impl: ModuleType, kind: str, cleanup: list[Callable[[], object]]) -> None:
    """A non-blocking reader has no data yet (``None``, or BlockingIOError from
    a socket): that is not the end of the input."""
    source: Any
    if kind == "pipe":
        read_end, write_end = os.pipe()
        cleanup.append(lambda: os.close(write_end))
        os.set_blocking(read_end, False)
        source = open(read_end, "rb")
        cleanup.insert(0, source.close)
        writer = send_slowly(lambda piece: os.write(write_end, piece), PIECES)
    else:
        ours, peer = _socket_pair(cleanup)
        ours.setblocking(False)
        source = ours if kind == "socket" else ours.makefile("rb")
        if kind != "socket":
            cleanup.insert(0, source.close)
        writer = send_slowly(peer.sendall, PIECES)
    decoder = RowDecoder(LAYOUT, impl=impl)
    assert consume(decoder, source) == ROWS
    writer.join(WAIT)
    # Reading stopped at the first byte of the end message: the rest is still to be read.
    assert decoder.ended and decoder.remainder and END.startswith(decoder.remainder)


class NoDataYet(io.RawIOBase):
    """A non-blocking reader without a file descriptor: each ``None`` in
    ``pieces`` is a read that finds no data yet."""

    def __init__(self, pieces: list[bytes | None]) -> None:
        self.pieces = pieces

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int | None:
        if not self.pieces:
            return 0
        piece = self.pieces.pop(0)
        if piece is None:
            return None
        buffer[: len(piece)] = piece
        return len(piece)


@pytest.mark.parametrize("buffered", [False, True], ids=["raw", "buffered"])
def test_a_non_blocking_reader_without_a_descriptor(impl: ModuleType, buffered: bool) -> None:
    """Nothing to wait on: iter_rows says the reader is non-blocking, and the
    decoder goes on when called again."""
    raw = NoDataYet([MESSAGES[0] + MESSAGES[1][:4], None, MESSAGES[1][4:] + MESSAGES[2]])
    source = io.BufferedReader(raw) if buffered else raw
    decoder = RowDecoder(LAYOUT, impl=impl)
    rows: list[list[object]] = []
    with pytest.raises(BlockingIOError, match="non-blocking"):
        rows.extend(decoder.iter_rows(source))
    assert rows == ROWS[:1] and decoder.pending == 4 and not decoder.ended
    rows.extend(decoder.iter_rows(source))  # the reader has data again, then ends
    assert rows == ROWS and decoder.bytes_consumed == len(STREAM)
    with pytest.raises(ValueError, match="closed"):
        decoder.feed(b"")  # the end of the input closed the decoder
