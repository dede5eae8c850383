"""Pure-Python twin of the compiled row decoder ``halvo_raderare.c_decoder``.

:class:`CompiledDecoder` is built once from a result's field metadata (the
arguments of ``process_tavix_row`` after the data) and decodes any number of
rows and batches with the same results as the native type. The decoding
itself is :mod:`halvo_raderare.fallback`'s.
"""

from collections.abc import Buffer as _Buffer

from . import fallback as _fallback

__all__ = ["CompiledDecoder"]


def _buffer_bytes(data: object) -> bytes:
    """The bytes of a contiguous buffer, requested as the native type requests it."""
    with _fallback._simple_buffer(data) as view:
        if not view.c_contiguous:
            raise TypeError(f"a contiguous buffer is required, not '{_fallback._type_name(data):.100}'")
        return view.tobytes()


class CompiledDecoder:
    """A row decoder compiled once from a result's field metadata.

    The metadata is checked and copied, the codecs looked up and each field
    planned when it is built, so that every :meth:`row` and :meth:`batch`
    only decodes. Immutable.
    """

    __slots__ = ("_plan", "_char_enc", "_client_enc")

    _plan: "_fallback._RowPlan"
    _char_enc: str
    _client_enc: str

    def __init__(
        self,
        py_field_type: list[int],
        py_field_size: list[int],
        py_field_trueSize: list[int],
        py_field_offset: list[int],
        py_field_fixedSize: list[int],
        py_field_physField: list[int],
        numFields: int,
        nullsAllowed: int,
        fixedFieldsSize: int,
        numVaryingFields: int,
        char_enc: str,
        client_enc: str,
        /,
    ) -> None:
        call = _fallback._parse_row_arguments(
            "CompiledDecoder",
            1,
            py_field_type,
            py_field_size,
            py_field_trueSize,
            py_field_offset,
            py_field_fixedSize,
            py_field_physField,
            numFields,
            nullsAllowed,
            fixedFieldsSize,
            numVaryingFields,
            char_enc,
            client_enc,
        )
        object.__setattr__(self, "_plan", _fallback._make_plan(call))
        object.__setattr__(self, "_char_enc", char_enc)
        object.__setattr__(self, "_client_enc", client_enc)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"CompiledDecoder is immutable; cannot set {name!r}")

    def __repr__(self) -> str:
        return (
            f"<{type(self).__module__}.CompiledDecoder: {self.num_fields} fields, "
            f"char_enc={self._char_enc!r}, client_enc={self._client_enc!r}>"
        )

    @property
    def num_fields(self) -> int:
        """The number of fields in a row."""
        return self._plan.numFields

    @property
    def char_enc(self) -> str:
        """The codec of the text fields but codes 25 and 26."""
        return self._char_enc

    @property
    def client_enc(self) -> str:
        """The codec of the text fields of codes 25 and 26."""
        return self._client_enc

    def row(self, data: _Buffer, /) -> list[object]:
        """The values of one row, given its row data (any contiguous buffer):
        a list with one value per field, None for a null field or one that
        cannot be converted. ValueError when the data is shorter than the null
        bitmap."""
        row = _buffer_bytes(data)
        if len(row) < self._plan.bitmaplen:
            raise ValueError(
                f"data too short for bitmap: {len(row)} bytes of row data, the bitmap needs {self._plan.bitmaplen}"
            )
        return _fallback._decode_row(self._plan, row)

    def batch(self, data: _Buffer, /) -> tuple[list[list[object]], int, str]:
        """Decodes the whole row messages at the front of `data` and returns
        (rows, consumed, stop): the rows decoded, the bytes their messages
        take, and why decoding stopped there: 'end' (every byte consumed),
        'incomplete' (a row message that has not fully arrived), 'not_row' (a
        message of another type) or 'short_row' (a whole row message too short
        for its null bitmap, which stays unconsumed)."""
        return _fallback._decode_messages(self._plan, _buffer_bytes(data))
