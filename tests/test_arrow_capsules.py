"""Lifetimes of what the native column path exports through the Arrow C data
interface, driven with ctypes as a C consumer would: capsules never consumed,
consumed once, consumed after the batch and the decoder are gone; children
moved out of their parent and released before it or after it; streams read
from another thread and outliving their arrays or outlived by them. The
columns are raw-allocated, which tracemalloc traces: they must stay exactly as
long as something exported holds them, and no longer. Run under the sanitizer
build too, where a use after free fails the test.

Native only: the twin's capsules are pyarrow's."""

from __future__ import annotations

import ctypes
import errno
import gc
import threading
import tracemalloc
from collections.abc import Callable
from typing import Any

import pytest
from conftest import SELECTED
from support import Rows, frame, le
from test_compiled import MESSAGE

if "c" not in SELECTED:
    pytest.skip("the native implementation is not selected", allow_module_level=True)

from halvo_raderare import c_decoder


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SchemaRelease), ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ArrayRelease), ("private_data", ctypes.c_void_p),
]
ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))),
    ("private_data", ctypes.c_void_p),
]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def struct_in(capsule: object, name: bytes, kind: type[Any]) -> Any:
    """The struct a capsule points to (it stays the capsule's memory)."""
    return kind.from_address(_get_pointer(capsule, name))


def move(source: Any) -> Any:
    """Moves a struct out, as the C data interface allows: a bitwise copy,
    and the source marked released."""
    moved = type(source)()
    ctypes.memmove(ctypes.byref(moved), ctypes.byref(source), ctypes.sizeof(source))
    source.release = type(source.release)()
    return moved


def moved_stream(stream: Any) -> Any:
    """The C stream of an ArrowBatchStream, moved out of its capsule."""
    capsule = stream.__arrow_c_stream__()
    return move(struct_in(capsule, b"arrow_array_stream", ArrowArrayStream))


def release(struct: Any) -> None:
    assert struct.release, "released already"
    struct.release(ctypes.byref(struct))
    assert not struct.release  # a release callback marks the struct released


def int32s(array: Any) -> list[int | None]:
    values = ctypes.cast(array.buffers[1], ctypes.POINTER(ctypes.c_int32))
    return [None if is_null(array, i) else values[i] for i in range(array.length)]


def int64s(array: Any) -> list[int | None]:
    values = ctypes.cast(array.buffers[1], ctypes.POINTER(ctypes.c_int64))
    return [None if is_null(array, i) else values[i] for i in range(array.length)]


def strings(array: Any) -> list[str | None]:
    offsets = ctypes.cast(array.buffers[1], ctypes.POINTER(ctypes.c_int32))
    data = array.buffers[2]
    return [None if is_null(array, i) else ctypes.string_at(data + offsets[i], offsets[i + 1] - offsets[i]).decode()
            for i in range(array.length)]


def is_null(array: Any, index: int) -> bool:
    if not array.buffers[0]:
        return False
    return not ctypes.cast(array.buffers[0], ctypes.POINTER(ctypes.c_uint8))[index >> 3] >> (index & 7) & 1


# The worked layout: int32, string, int64 (null by the bitmap).
WORKED_COLUMNS = [[42, 42], ["abc", "abc"], [None, None]]
READERS: list[Callable[[Any], list[Any]]] = [int32s, strings, int64s]


def worked_batch() -> Any:
    from test_rows import WORKED

    decoder = c_decoder.CompiledDecoder(*WORKED.args())
    batch, _, _ = decoder.arrow_batch(MESSAGE * 2)
    return batch


def test_capsules_never_consumed_are_freed_with_their_contents() -> None:
    batch = worked_batch()
    for _ in range(3):
        batch.__arrow_c_schema__()
        schema, array = batch.__arrow_c_array__()
        assert struct_in(array, b"arrow_array", ArrowArray).release  # still held
        del schema, array
    capsule = c_decoder.ArrowBatchStream(batch, [batch]).__arrow_c_stream__()
    assert struct_in(capsule, b"arrow_array_stream", ArrowArrayStream).release


def test_capsules_outlive_the_batch_and_the_decoder() -> None:
    batch = worked_batch()
    schema_capsule, array_capsule = batch.__arrow_c_array__()
    stream_capsule = c_decoder.ArrowBatchStream(batch, [batch, batch]).__arrow_c_stream__()
    del batch
    gc.collect()
    array = struct_in(array_capsule, b"arrow_array", ArrowArray)
    schema = struct_in(schema_capsule, b"arrow_schema", ArrowSchema)
    assert (schema.format, schema.n_children, array.length, array.n_children) == (b"+s", 3, 2, 3)
    assert [schema.children[i].contents.name for i in range(3)] == [b"field0", b"field1", b"field2"]
    assert [read(array.children[i].contents) for i, read in enumerate(READERS)] == WORKED_COLUMNS
    stream = move(struct_in(stream_capsule, b"arrow_array_stream", ArrowArrayStream))
    del stream_capsule, array_capsule, schema_capsule  # the moved stream is ours now
    gc.collect()
    taken = []
    while True:
        out = ArrowArray()
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(out)) == 0
        if not out.release:
            break
        taken.append(out)
    assert [int32s(out.children[0].contents) for out in taken] == [[42, 42], [42, 42]]
    release(stream)  # before the arrays it gave
    assert [strings(out.children[1].contents) for out in taken] == [["abc", "abc"]] * 2
    for out in taken:
        release(out)


@pytest.mark.parametrize("parent_first", [True, False], ids=["parent first", "child first"])
def test_children_moved_out_live_on_their_own(parent_first: bool) -> None:
    rows = Rows([3, 11, 16], [4, 12, 0], [4, 0, 0], [3, 7, 19])
    timetz = le(3_600_000_000, 8) + le(-3600, 4)
    decoder = c_decoder.CompiledDecoder(*rows.args(), names=["id", "local", "note"])
    batch, _, _ = decoder.arrow_batch(frame(b"\x00\x00\x00" + le(7, 4) + timetz + b"\x05\x00xyz") * 3)
    schema_capsule, array_capsule = batch.__arrow_c_array__()
    del batch, decoder
    gc.collect()
    array = struct_in(array_capsule, b"arrow_array", ArrowArray)
    schema = struct_in(schema_capsule, b"arrow_schema", ArrowSchema)
    note, note_schema = move(array.children[2].contents), move(schema.children[2].contents)
    # A grandchild: the utc_offset of the struct column of times with zone.
    offset = move(array.children[1].contents.children[1].contents)
    offset_schema = move(schema.children[1].contents.children[1].contents)
    if parent_first:
        release(array)
        release(schema)
        gc.collect()
    assert (note_schema.format, note_schema.name, offset_schema.format, offset_schema.name) == \
        (b"u", b"note", b"i", b"utc_offset")
    assert (strings(note), int32s(offset)) == (["xyz"] * 3, [3600] * 3)
    for struct in (note, note_schema, offset, offset_schema):
        release(struct)
    if not parent_first:
        assert int32s(array.children[0].contents) == [7, 7, 7]
        release(array)
        release(schema)
    del array, schema
    del array_capsule, schema_capsule  # capsules of released structs free the structs alone


def traced_now() -> int:
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


def test_the_columns_live_as_long_as_an_export_holds_them() -> None:
    """A megabyte of int64 values is freed when the last holder goes: the
    batch, a capsule, a child moved out, an array a stream gave."""
    rows = Rows([20], [8], [8], [3], nulls_allowed=0)
    stream_bytes = b"".join(frame(b"\x00\x00\x00" + le(i, 8)) for i in range(125_000))
    decoder = c_decoder.CompiledDecoder(*rows.args())
    megabyte = 1_000_000
    tracemalloc.start()
    try:
        before = traced_now()
        batch, _, _ = decoder.arrow_batch(stream_bytes)
        assert traced_now() - before > megabyte

        _, array_capsule = batch.__arrow_c_array__()
        child = move(struct_in(array_capsule, b"arrow_array", ArrowArray).children[0].contents)
        stream_capsule = c_decoder.ArrowBatchStream(batch, [batch]).__arrow_c_stream__()
        del batch, array_capsule
        assert traced_now() - before > megabyte  # the moved child holds them
        stream = struct_in(stream_capsule, b"arrow_array_stream", ArrowArrayStream)
        given = ArrowArray()
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(given)) == 0 and given.release
        del stream, stream_capsule  # releases the stream, not the array it gave
        release(child)
        assert traced_now() - before > megabyte
        assert int64s(given.children[0].contents)[124_999] == 124_999
        release(given)
        assert traced_now() - before < 20_000
    finally:
        tracemalloc.stop()


def test_a_stream_says_why_it_failed() -> None:
    batch = worked_batch()

    def failing() -> Any:
        yield batch
        raise KeyError("no more rows here")

    for batches, code, message in [
        (failing(), errno.EIO, b"KeyError: 'no more rows here'"),
        ([batch, 3], errno.EINVAL, b"TypeError: the row stream gave a int, not an ArrowBatch"),
    ]:
        stream = moved_stream(c_decoder.ArrowBatchStream(batch, batches))
        first, second = ArrowArray(), ArrowArray()
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(first)) == 0
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(second)) == code
        assert stream.get_last_error(ctypes.byref(stream)) == message
        release(first)
        release(stream)


def test_a_stream_read_from_another_thread() -> None:
    """A consumer's thread, which calls the stream without the interpreter
    lock (each callback takes it to run the Python iterator)."""
    from test_rows import WORKED

    decoder = c_decoder.CompiledDecoder(*WORKED.args())
    schema_batch, _, _ = decoder.arrow_batch(b"")
    stream = moved_stream(
        c_decoder.ArrowBatchStream(schema_batch, [decoder.arrow_batch(MESSAGE * n)[0] for n in range(1, 30)]))
    lengths: list[int] = []
    failures: list[str] = []

    def consume() -> None:
        schema = ArrowSchema()
        if stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) != 0 or schema.n_children != 3:
            failures.append("schema")
        else:
            release(schema)
        while True:
            out = ArrowArray()
            if stream.get_next(ctypes.byref(stream), ctypes.byref(out)) != 0:
                failures.append(str(stream.get_last_error(ctypes.byref(stream))))
                return
            if not out.release:
                return
            lengths.append(out.length)
            release(out)

    consumer = threading.Thread(target=consume)
    consumer.start()
    consumer.join(timeout=60)
    assert not failures and lengths == list(range(1, 30))
    release(stream)
