"""The compiled row decoder of the halvo_raderare driver.

Its pure-Python twin is :mod:`halvo_raderare.fallback_decoder`.
"""

from collections.abc import Buffer
from typing import Literal, final

@final
class CompiledDecoder:
    """A row decoder compiled once from a result's field metadata."""

    def __new__(
        cls,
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
    ) -> CompiledDecoder: ...
    @property
    def num_fields(self) -> int: ...
    @property
    def char_enc(self) -> str: ...
    @property
    def client_enc(self) -> str: ...
    def row(self, data: Buffer, /) -> list[object]: ...
    def batch(
        self, data: Buffer, /
    ) -> tuple[list[list[object]], int, Literal["end", "incomplete", "not_row", "short_row"]]: ...
