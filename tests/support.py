"""Shorthands for calling the row decoders in tests."""

from __future__ import annotations

from dataclasses import dataclass, field
from types import ModuleType
from typing import Any


@dataclass
class Rows:
    """Metadata of a row decoder call; the lists default to one entry per type code."""

    types: list[Any]
    sizes: list[Any] | None = None
    true_sizes: list[Any] | None = None
    offsets: list[Any] | None = None
    fixed: list[Any] | None = None
    phys: list[Any] | None = None
    num_fields: int | None = None
    nulls_allowed: int = 1
    fixed_fields_size: int = 0
    num_varying: int = 0
    char_enc: str = "utf-8"
    client_enc: str = "utf-8"
    extra: dict[str, Any] = field(default_factory=dict)

    def args(self) -> tuple[Any, ...]:
        n = len(self.types)
        return (
            self.types,
            self.sizes if self.sizes is not None else [0] * n,
            self.true_sizes if self.true_sizes is not None else [0] * n,
            self.offsets if self.offsets is not None else [0] * n,
            self.fixed if self.fixed is not None else [1] * n,
            self.phys if self.phys is not None else list(range(n)),
            self.num_fields if self.num_fields is not None else n,
            self.nulls_allowed,
            self.fixed_fields_size,
            self.num_varying,
            self.char_enc,
            self.client_enc,
        )

    def row(self, impl: ModuleType, data: Any) -> list[Any]:
        return impl.process_tavix_row(data, *self.args())  # type: ignore[no-any-return]

    def batch(self, impl: ModuleType, stream: Any) -> tuple[list[list[Any]], int]:
        return impl.process_tavix_batch(stream, *self.args())  # type: ignore[no-any-return]


def field_value(
    impl: ModuleType,
    code: int,
    data: bytes,
    *,
    offset: int = 0,
    size: int = 0,
    true_size: int = 0,
    char_enc: str = "utf-8",
    client_enc: str = "utf-8",
) -> Any:
    """The value of a lone fixed field at `offset` of `data` (nulls off)."""
    rows = Rows([code], [size], [true_size], [offset], [1], [0], nulls_allowed=0,
                char_enc=char_enc, client_enc=client_enc)
    return rows.row(impl, data)[0]


def frame(row_data: bytes, header: bytes = bytes(8)) -> bytes:
    """A row message: 'Y', eight uninterpreted bytes, the big-endian length, the data."""
    return b"Y" + header + len(row_data).to_bytes(4, "big") + row_data


def le(value: int, width: int) -> bytes:
    return value.to_bytes(width, "little", signed=True)
