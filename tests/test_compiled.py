"""The compiled decoder: built once from the metadata, it decodes rows and
batches, says why a batch stopped, and may be shared and re-entered."""

from __future__ import annotations

import codecs
import inspect
import threading
from collections.abc import Iterator
from types import ModuleType

import pytest
from support import Rows, frame, le
from test_rows import WORKED, WORKED_DATA

from halvo_raderare import c_ext, fallback

MESSAGE = frame(WORKED_DATA)
ROW = [42, "abc", None]


def build(compiled: ModuleType, rows: Rows = WORKED) -> object:
    return compiled.CompiledDecoder(*rows.args())


def test_row_and_batch_give_what_the_functions_give(compiled: ModuleType, impl: ModuleType) -> None:
    decoder = build(compiled)
    assert decoder.row(WORKED_DATA) == WORKED.row(impl, WORKED_DATA) == ROW
    assert decoder.batch(MESSAGE * 2) == ([ROW, ROW], 52, "end")


@pytest.mark.parametrize(
    ("stream", "rows", "consumed", "stop"),
    [
        (b"", 0, 0, "end"),
        (MESSAGE, 1, 26, "end"),
        (MESSAGE + b"Y", 1, 26, "incomplete"),
        (MESSAGE + MESSAGE[:13], 1, 26, "incomplete"),
        (MESSAGE + MESSAGE[:-1], 1, 26, "incomplete"),
        (MESSAGE + b"C", 1, 26, "not_row"),
        (MESSAGE + b"C" + MESSAGE[1:], 1, 26, "not_row"),
        (MESSAGE * 2 + frame(b"") + MESSAGE, 2, 52, "short_row"),  # no room for the one-byte bitmap
    ],
)
def test_batch_says_why_it_stopped(compiled: ModuleType, stream: bytes, rows: int, consumed: int, stop: str) -> None:
    assert build(compiled).batch(stream) == ([ROW] * rows, consumed, stop)


def test_a_short_row_message_keeps_the_rows_before_it(compiled: ModuleType, impl: ModuleType) -> None:
    stream = MESSAGE + frame(b"")
    with pytest.raises(ValueError, match="^data too short for bitmap$"):
        WORKED.batch(impl, stream)  # the function drops them
    assert build(compiled).batch(stream) == ([ROW], 26, "short_row")


def test_row_errors_state_the_sizes(compiled: ModuleType) -> None:
    decoder = build(compiled, Rows([3] * 17))  # a three-byte bitmap
    with pytest.raises(ValueError, match="^data too short for bitmap: 2 bytes of row data, the bitmap needs 3$"):
        decoder.row(b"\x01\x02")
    with pytest.raises(TypeError):
        decoder.row("not bytes")


@pytest.mark.parametrize(
    ("position", "value", "error"),
    [(0, (3, 16, 20), TypeError), (5, None, TypeError), (6, -1, ValueError), (6, 2**31, OverflowError),
     (10, None, TypeError), (11, "utf\x008", ValueError)],
)
def test_bad_metadata_fails_the_build(compiled: ModuleType, position: int, value: object,
                                      error: type[Exception]) -> None:
    args = [list(arg) if isinstance(arg, list) else arg for arg in WORKED.args()]
    args[position] = value
    with pytest.raises(error):
        compiled.CompiledDecoder(*args)


def test_is_immutable_and_describes_itself(compiled: ModuleType) -> None:
    decoder = build(compiled, Rows([16, 26], char_enc="cp1252", client_enc="latin-1"))
    assert (decoder.num_fields, decoder.char_enc, decoder.client_enc) == (2, "cp1252", "latin-1")
    assert "2 fields" in repr(decoder) and "'cp1252'" in repr(decoder)
    with pytest.raises(AttributeError):
        decoder.num_fields = 3
    with pytest.raises(AttributeError):
        decoder.anything = 1


def test_copies_the_metadata_when_built(compiled: ModuleType) -> None:
    args = [list(arg) if isinstance(arg, list) else arg for arg in WORKED.args()]
    decoder = compiled.CompiledDecoder(*args)
    args[0][0] = 20  # the first field becomes an int8 in the caller's list
    assert decoder.row(WORKED_DATA) == ROW


@pytest.fixture
def counting_codec() -> Iterator[list[str]]:
    """A codec "counted-latin" whose lookups are recorded."""
    looked_up: list[str] = []

    def search(name: str) -> codecs.CodecInfo | None:
        if name != "counted_latin":
            return None
        looked_up.append(name)
        latin = codecs.lookup("latin-1")
        return codecs.CodecInfo(latin.encode, lambda data, errors="strict": latin.decode(data, errors),
                                name="counted-latin")

    codecs.register(search)
    try:
        yield looked_up
    finally:
        codecs.unregister(search)


def test_looks_codecs_up_once_when_built(compiled: ModuleType, counting_codec: list[str]) -> None:
    decoder = build(compiled, Rows([16], offsets=[3], char_enc="counted-latin"))
    assert counting_codec == ["counted_latin"]
    body = b"\x05\x00\xe9t\xe9"
    for _ in range(3):
        assert decoder.batch(frame(b"\x00\x00\x00" + body) * 5) == ([["été"]] * 5, 5 * 21, "end")
    assert counting_codec == ["counted_latin"]


def test_a_codec_may_reenter_the_same_decoder(compiled: ModuleType) -> None:
    """Python code run by a conversion (here a codec) may decode with the same
    decoder: each call has its own scratch, so neither disturbs the other."""
    row = b"\x00\x00\x00" + le(9, 4) + b"\x06\x00abcd"  # an int4 at 3, then the varying text
    nested: list[object] = []

    def decode(data: bytes, errors: str = "strict") -> tuple[str, int]:
        if not nested:  # once: the nested decode uses this codec too
            nested.append(None)
            nested[0] = decoder.batch(frame(row) * 2)
        return bytes(data).decode("ascii"), len(data)

    def search(name: str) -> codecs.CodecInfo | None:
        return codecs.CodecInfo(codecs.lookup("ascii").encode, decode, name="reentering") \
            if name == "reentering" else None

    codecs.register(search)
    try:
        decoder = compiled.CompiledDecoder(*Rows([16, 3], offsets=[0, 3], fixed=[0, 1], fixed_fields_size=7,
                                                 num_varying=1, char_enc="reentering").args())
        assert decoder.row(row) == ["abcd", 9]
    finally:
        codecs.unregister(search)
    assert nested == [([["abcd", 9]] * 2, 52, "end")]


def test_one_decoder_serves_many_threads(compiled: ModuleType) -> None:
    decoder = build(compiled)
    stream = MESSAGE * 200
    failures: list[object] = []

    def work() -> None:
        for _ in range(50):
            result = decoder.batch(stream)
            if result != ([ROW] * 200, 26 * 200, "end"):
                failures.append(result)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not failures


@pytest.mark.parametrize("name", sorted(name for name in dir(c_ext) if not name.startswith("_")))
def test_native_functions_have_the_twins_signature(name: str) -> None:
    native = inspect.signature(getattr(c_ext, name))
    twin = inspect.signature(getattr(fallback, name))
    assert [(p.name, p.kind) for p in native.parameters.values()] == \
        [(p.name, p.kind) for p in twin.parameters.values()]
    assert getattr(c_ext, name).__doc__


def test_compiled_types_have_the_same_signatures() -> None:
    from halvo_raderare import c_decoder, fallback_decoder

    for attribute in ("row", "batch"):
        native = inspect.signature(getattr(c_decoder.CompiledDecoder, attribute))
        twin = inspect.signature(getattr(fallback_decoder.CompiledDecoder, attribute))
        assert list(native.parameters) == list(twin.parameters) == ["self", "data"]
    assert list(inspect.signature(c_decoder.CompiledDecoder).parameters) == \
        list(inspect.signature(fallback_decoder.CompiledDecoder).parameters)
