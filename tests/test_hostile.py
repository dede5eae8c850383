"""Python code that runs in the middle of a row call: a codec found through the
codec registry, the package's interval and time-with-zone callables, the
finalizer of a codec's CodecInfo, another thread. Whatever it does to the
caller's buffer or to the codec registry, the call must not crash, read
outside the buffer, or release an object twice; and an interruption
(KeyboardInterrupt, SystemExit) or a MemoryError raised there ends the call,
while an ordinary exception only makes the field None.

A buffer that changes under the call may give the rows as they were framed
when the call began, each value read within its row, or an exception that
says what went wrong. Only header bytes change here, so the rows of the
original bytes are the one list of rows allowed. The scenarios that crash
when a decoder gets this wrong run in a child interpreter."""

from __future__ import annotations

import codecs
import datetime
import importlib
import itertools
import sys
import threading
import time
import types
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any

import pytest
from child import assert_clean_exit, run_python
from conftest import MODULES
from support import Rows, frame, le

import halvo_raderare.types
from halvo_raderare.core import Interval

# A field this far into the row lies outside every row of these streams: it is
# None, and a decoder that takes a rewritten length word for the row's length
# reads it far outside the buffer.
FAR = 150_000_000

_names = itertools.count()


def fresh_codec_name(purpose: str) -> str:
    """A codec name no earlier lookup has seen (the registry and the native
    decoder both remember what they found). Letters and digits only, so the
    registry hands it to search functions unchanged."""
    return f"halvo{purpose}{next(_names)}x"


def latin1_decode(data: Any, errors: str = "strict") -> tuple[str, int]:
    return bytes(data).decode("latin-1"), len(data)


def latin1_encode(text: str, errors: str = "strict") -> tuple[bytes, int]:
    return text.encode("latin-1"), len(text)


def implementation(impl: ModuleType) -> str:
    """The key of `impl` in MODULES, for a child to import it by."""
    return next(key for key, name in MODULES.items() if name == impl.__name__)


def batch_or_clear_error(rows: Rows, impl: ModuleType, stream: bytearray) -> object:
    """The batch's result, or the exception it raised when that is an ordinary
    exception with a message (an internal error is not one)."""
    try:
        return rows.batch(impl, stream)
    except SystemError:
        raise
    except Exception as error:
        if not str(error):
            raise
        return error


@pytest.fixture
def register() -> Iterator[Callable[[Callable[[str], Any]], None]]:
    """Registers codec search functions for one test, and unregisters them after it."""
    registered: list[Callable[[str], Any]] = []

    def add(search: Callable[[str], Any]) -> None:
        codecs.register(search)
        registered.append(search)

    yield add
    for search in registered:
        codecs.unregister(search)


# ---------------------------------------------------------------------------
# The length word of a row message rewritten while the batch is decoded

# Fixed text in a codec of the registry (so decoding it calls Python code),
# an int4 that only the first and the last row are long enough for, and an
# int4 beyond every row.
REWRITTEN_ROWS = [b"abc\0" + le(1, 4), b"xyz\0", b"ijk\0" + le(3, 4) + bytes(72)]
REWRITTEN_VALUES = [["abc", 1, None], ["xyz", None, None], ["ijk", 3, None]]


def codec_rewrites_next_length(module: str, new_length: int) -> None:
    """Child scenario: the codec of the first row's text sets the second
    message's length word to `new_length`. (A decoder that then walks on from
    the wrong place finds a zero length among the third row's zero bytes.)"""
    impl = importlib.import_module(MODULES[module])
    stream = bytearray(b"".join(frame(data) for data in REWRITTEN_ROWS))
    second_length = slice(len(frame(REWRITTEN_ROWS[0])) + 9, len(frame(REWRITTEN_ROWS[0])) + 13)
    name = fresh_codec_name("rewrite")

    def decode(data: Any, errors: str = "strict") -> tuple[str, int]:
        stream[second_length] = new_length.to_bytes(4, "big")
        return latin1_decode(data)

    codecs.register(lambda asked: codecs.CodecInfo(latin1_encode, decode, name=name) if asked == name else None)
    rows = Rows([15, 3, 3], sizes=[3, 0, 0], offsets=[0, 4, FAR], nulls_allowed=0, char_enc=name)
    expected = (REWRITTEN_VALUES, len(stream))
    result = batch_or_clear_error(rows, impl, stream)
    assert stream[second_length] == new_length.to_bytes(4, "big"), "the codec did not run"
    assert isinstance(result, Exception) or result == expected, f"{result!r} != {expected!r}"
    print(repr(result))


@pytest.mark.parametrize("new_length", [len(REWRITTEN_ROWS[1]) + 64, 200_000_000], ids=["plus 64", "200 MB"])
def test_codec_rewriting_the_next_length_word(impl: ModuleType, new_length: int) -> None:
    completed = run_python(
        """
        import sys, test_hostile
        test_hostile.codec_rewrites_next_length(sys.argv[1], int(sys.argv[2]))
        """,
        implementation(impl), str(new_length), timeout=60,
    )
    assert_clean_exit(completed)


INTERVAL_ROWS = 400


def switch_point() -> None:
    """A Python call: the interpreter may switch threads on entering it."""


def thread_rewrites_last_length(module: str, seconds: float) -> None:
    """Child scenario: while batches of interval rows are decoded over and
    over, another thread flips the last message's length word between its
    value and 200 MB. Each batch must give either every row (the last
    message was complete when the call framed the stream) or all but the
    last, or raise an exception that says what went wrong."""
    impl = importlib.import_module(MODULES[module])
    data = [le(i, 8) + le(i % 12, 4) for i in range(INTERVAL_ROWS)]
    values = [[Interval(i, 0, i % 12), None] for i in range(INTERVAL_ROWS)]
    stream = bytearray(b"".join(frame(row) for row in data))
    last = len(stream) - len(frame(data[-1]))
    allowed = [(values, len(stream)), (values[:-1], last)]
    word = slice(last + 9, last + 13)
    honest, hostile = bytes(stream[word]), (200_000_000).to_bytes(4, "big")
    rows = Rows([10, 3], sizes=[12, 0], offsets=[0, FAR], nulls_allowed=0)
    stop = threading.Event()

    def rewrite() -> None:
        while not stop.is_set():
            stream[word] = hostile
            switch_point()  # a thread switch here leaves the rewritten length in place
            stream[word] = honest

    sys.setswitchinterval(1e-6)
    writer = threading.Thread(target=rewrite)
    writer.start()
    calls = 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            result = batch_or_clear_error(rows, impl, stream)
            if not isinstance(result, Exception):
                assert result in allowed, f"call {calls}: {len(result[0])} rows, {result[1]} bytes: {result[0][-3:]!r}"
            calls += 1
    finally:
        stop.set()
        writer.join()
    print(calls)


def test_thread_rewriting_the_last_length_word(impl: ModuleType) -> None:
    completed = run_python(
        """
        import sys, test_hostile
        test_hostile.thread_rewrites_last_length(sys.argv[1], float(sys.argv[2]))
        """,
        implementation(impl), "3", timeout=90,
    )
    assert_clean_exit(completed)
    assert int(completed.stdout) > 0


# ---------------------------------------------------------------------------
# A CodecInfo whose finalizer resolves more codecs


def finalizer_resolves_codecs(module: str) -> None:
    """Child scenario. Eight codecs are resolved, then their search function is
    unregistered (which empties the registry's cache), so that a decoder that
    remembers them holds their last references. A ninth codec makes it give up
    the oldest; that CodecInfo's finalizer resolves eight more, which, in a
    cache of eight, reaches the slot being replaced. Every row must decode
    right and no CodecInfo may be finalized twice."""
    impl = importlib.import_module(MODULES[module])
    first = fresh_codec_name("first")
    later = fresh_codec_name("later")
    finalized: list[str] = []
    inner_rows: list[list[object]] = []

    def decode_with(name: str) -> list[object]:
        result: list[object] = impl.process_tavix_row(b"\xe9b", [15], [2], [2], [0], [1], [0], 1, 0, 0, 0,
                                                      name, "utf-8")
        return result

    class FinalizedInfo(codecs.CodecInfo):
        def __del__(self) -> None:
            finalized.append(self.name)
            if self.name == f"{first}0":
                inner_rows.extend(decode_with(f"{later}{k}") for k in range(1, 9))

    def search_first(name: str) -> FinalizedInfo | None:
        return FinalizedInfo(latin1_encode, latin1_decode, name=name) if name.startswith(first) else None

    def search_later(name: str) -> FinalizedInfo | None:
        return FinalizedInfo(latin1_encode, latin1_decode, name=name) if name.startswith(later) else None

    codecs.register(search_later)
    codecs.register(search_first)
    rows = [decode_with(f"{first}{k}") for k in range(8)]
    codecs.unregister(search_first)
    rows.append(decode_with(f"{later}0"))
    rows += [decode_with(f"{later}{k}") for k in range(12)]
    twice = sorted({name for name in finalized if finalized.count(name) > 1})
    assert not twice, f"finalized twice: {twice}"
    assert f"{first}0" in finalized, finalized
    assert rows + inner_rows == [["\xe9b"]] * (9 + 12 + 8), rows + inner_rows


def test_codecinfo_finalizer_resolving_codecs(impl: ModuleType) -> None:
    completed = run_python(
        """
        import sys, test_hostile
        test_hostile.finalizer_resolves_codecs(sys.argv[1])
        """,
        implementation(impl), timeout=60,
    )
    assert_clean_exit(completed)


# ---------------------------------------------------------------------------
# Exceptions raised by the Python code a row calls

# An int4, fixed text (in the codec under test), an interval, a time with zone.
CALLED_ROW = le(7, 4) + b"abc" + le(5, 8) + le(3, 4) + le(5, 8) + le(3600, 4)
CALLED_VALUES = [7, "abc", Interval(5, 0, 3),
                 datetime.time(0, 0, 0, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-1)))]
TEXT, INTERVAL, TIMETZ = 1, 2, 3


def called_rows(char_enc: str) -> Rows:
    return Rows([3, 15, 10, 11], sizes=[0, 3, 12, 12], offsets=[0, 4, 7, 19], nulls_allowed=0,
                char_enc=char_enc)


def raising(error: BaseException) -> Callable[..., Any]:
    def raise_it(*args: object, **kwargs: object) -> Any:
        raise error

    return raise_it


def codec_search_raises(error: BaseException, monkeypatch: pytest.MonkeyPatch,
                        register: Callable[[Callable[[str], Any]], None]) -> tuple[str, int]:
    name = fresh_codec_name("search")
    register(lambda asked: raising(error)() if asked == name else None)
    return name, TEXT


def codec_decoder_raises(error: BaseException, monkeypatch: pytest.MonkeyPatch,
                         register: Callable[[Callable[[str], Any]], None]) -> tuple[str, int]:
    name = fresh_codec_name("decoder")
    info = codecs.CodecInfo(latin1_encode, raising(error), name=name)
    register(lambda asked: info if asked == name else None)
    return name, TEXT


def interval_raises(error: BaseException, monkeypatch: pytest.MonkeyPatch,
                    register: Callable[[Callable[[str], Any]], None]) -> tuple[str, int]:
    monkeypatch.setattr(Interval, "__init__", raising(error))
    return "utf-8", INTERVAL


def timetz_raises(error: BaseException, monkeypatch: pytest.MonkeyPatch,
                  register: Callable[[Callable[[str], Any]], None]) -> tuple[str, int]:
    # The time-with-zone function makes its zone with datetime.timezone.
    failing = types.SimpleNamespace(time=datetime.time, timedelta=datetime.timedelta, timezone=raising(error))
    monkeypatch.setattr(halvo_raderare.types, "datetime", failing)
    return "utf-8", TIMETZ


SOURCES = {
    "codec search function": codec_search_raises,
    "codec decoder": codec_decoder_raises,
    "interval class": interval_raises,
    "time-with-zone function": timetz_raises,
}


@pytest.mark.parametrize("call", ["row", "batch"])
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interruption_or_memory_error_ends_the_call(
    impl: ModuleType, monkeypatch: pytest.MonkeyPatch, register: Callable[[Callable[[str], Any]], None],
    source: str, call: str, error: type[BaseException],
) -> None:
    raised = error("raised by the test")
    char_enc, _ = SOURCES[source](raised, monkeypatch, register)
    rows = called_rows(char_enc)
    with pytest.raises(error) as caught:
        if call == "row":
            rows.row(impl, CALLED_ROW)
        else:
            rows.batch(impl, frame(CALLED_ROW) * 2)
    assert caught.value is raised


@pytest.mark.parametrize("call", ["row", "batch"])
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("error", [LookupError, ValueError, RuntimeError])
def test_ordinary_exception_makes_the_field_none(
    impl: ModuleType, monkeypatch: pytest.MonkeyPatch, register: Callable[[Callable[[str], Any]], None],
    source: str, call: str, error: type[Exception],
) -> None:
    char_enc, field = SOURCES[source](error("raised by the test"), monkeypatch, register)
    rows = called_rows(char_enc)
    expected = [None if i == field else value for i, value in enumerate(CALLED_VALUES)]
    if call == "row":
        assert rows.row(impl, CALLED_ROW) == expected
    else:
        assert rows.batch(impl, frame(CALLED_ROW) * 2) == ([expected, expected], 2 * len(frame(CALLED_ROW)))
