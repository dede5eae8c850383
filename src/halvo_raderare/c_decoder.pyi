"""The compiled row decoder of the halvo_raderare driver.

Its pure-Python twin is :mod:`halvo_raderare.fallback_decoder`.
"""

from collections.abc import Buffer, Iterable
from types import CapsuleType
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
        *,
        names: Iterable[str] | None = None,
    ) -> CompiledDecoder: ...
    @property
    def num_fields(self) -> int: ...
    @property
    def char_enc(self) -> str: ...
    @property
    def client_enc(self) -> str: ...
    @property
    def names(self) -> tuple[str, ...] | None: ...
    def row(self, data: Buffer, /) -> list[object]: ...
    def batch(
        self, data: Buffer, /
    ) -> tuple[list[list[object]], int, Literal["end", "incomplete", "not_row", "short_row"]]: ...
    def frame(
        self, data: Buffer, /, max_rows: int | None = None
    ) -> tuple[int, int, Literal["end", "incomplete", "not_row", "short_row", "full"]]: ...
    def arrow_batch(
        self, data: Buffer, /, max_rows: int | None = None
    ) -> tuple[ArrowBatch, int, Literal["end", "incomplete", "not_row", "short_row", "full"]]: ...

@final
class ArrowBatch:
    """The rows of a batch as Arrow columns, one per field (not instantiable)."""

    @property
    def num_rows(self) -> int: ...
    @property
    def num_columns(self) -> int: ...
    def __len__(self) -> int: ...
    def __arrow_c_schema__(self) -> CapsuleType: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[CapsuleType, CapsuleType]: ...

@final
class ArrowBatchStream:
    """An Arrow stream of ArrowBatch objects that all have the schema of `schema`; consumable once."""

    def __new__(cls, schema: ArrowBatch, batches: Iterable[ArrowBatch]) -> ArrowBatchStream: ...
    def __arrow_c_schema__(self) -> CapsuleType: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...
