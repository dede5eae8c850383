"""Batch decoding of a stream of row messages."""

from __future__ import annotations

from types import ModuleType

import pytest
from support import Rows, frame
from test_rows import WORKED, WORKED_DATA

MESSAGE = frame(WORKED_DATA)
OTHER = frame(bytes.fromhex("00000000 07000000 0300 7a".replace(" ", "")))  # 7, "z", null bit clear


def test_framed_worked_row(impl: ModuleType) -> None:
    assert MESSAGE == b"Y" + bytes(8) + b"\x00\x00\x00\x0d" + WORKED_DATA
    assert WORKED.batch(impl, MESSAGE) == ([[42, "abc", None]], 26)


@pytest.mark.parametrize(
    ("stream", "rows", "consumed"),
    [
        (b"", [], 0),
        (MESSAGE[:12], [], 0),
        (MESSAGE[:13], [], 0),
        (MESSAGE[:-1], [], 0),
        (MESSAGE + b"Yabc", [[42, "abc", None]], 26),
        (MESSAGE + OTHER + MESSAGE[:20], [[42, "abc", None], [7, "z", None]], 26 + len(OTHER)),
        (b"D" + MESSAGE[1:] + MESSAGE, [], 0),
        (MESSAGE + b"C" + MESSAGE[1:], [[42, "abc", None]], 26),
        (frame(WORKED_DATA, header=b"\xff" * 8), [[42, "abc", None]], 26),
    ],
)
def test_streams(impl: ModuleType, stream: bytes, rows: list[list[object]], consumed: int) -> None:
    assert WORKED.batch(impl, stream) == (rows, consumed)


def test_empty_rows(impl: ModuleType) -> None:
    assert Rows([]).batch(impl, frame(b"") * 3) == ([[], [], []], 39)


def test_row_too_short_for_its_bitmap_fails_the_whole_batch(impl: ModuleType) -> None:
    with pytest.raises(ValueError, match="^data too short for bitmap$"):
        Rows([3]).batch(impl, frame(b"\x00" * 8) + frame(b""))


def test_short_row_after_the_stop_is_not_looked_at(impl: ModuleType) -> None:
    stream = frame(b"\x00" * 8) + b"N" + frame(b"")[1:] + frame(b"")
    assert Rows([3], offsets=[4], nulls_allowed=0).batch(impl, stream) == ([[0]], 21)


def test_huge_length_is_an_incomplete_message(impl: ModuleType) -> None:
    stream = MESSAGE + b"Y" + bytes(8) + b"\xff\xff\xff\xff" + bytes(50)
    assert WORKED.batch(impl, stream) == ([[42, "abc", None]], 26)


def test_messages_are_decoded_in_place_from_any_buffer(impl: ModuleType) -> None:
    stream = bytearray(MESSAGE * 3)
    rows, consumed = WORKED.batch(impl, memoryview(stream)[26:])
    assert rows == [[42, "abc", None]] * 2 and consumed == 52


def test_metadata_errors_come_before_the_stream_is_read(impl: ModuleType) -> None:
    with pytest.raises(TypeError, match="^field metadata must be lists$"):
        Rows([3], offsets=(0,)).batch(impl, b"")
    with pytest.raises(ValueError, match="numFields must not be negative"):
        Rows([3], num_fields=-8).batch(impl, b"")
