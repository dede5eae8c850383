"""Type codes, field descriptions and row layouts of the server's row format."""

from __future__ import annotations

import enum
from collections.abc import Iterable
from dataclasses import dataclass

__all__ = ["TypeCode", "Field", "RowLayout", "VARYING_TYPE_CODES", "FIXED_WIDTHS"]


class TypeCode(enum.IntEnum):
    """The type codes of the row format; any other code decodes to None."""

    FLOAT8 = 2  #: IEEE 754 double
    INT4 = 3  #: signed 32-bit integer
    FLOAT4 = 4  #: IEEE 754 single, widened to float
    DATE = 6  #: day count from 2000-01-01 in 1 to 8 bytes
    NUMERIC = 7  #: scaled coefficient of 4, 8 or 16 bytes
    TIME = 8  #: microseconds from midnight in 1 to 8 bytes
    TIMESTAMP = 9  #: microseconds from 2000-01-01 00:00:00
    INTERVAL = 10  #: time part and month count
    TIMETZ = 11  #: time part and zone (seconds west of UTC)
    BOOL = 12  #: one byte, True when it is 1
    INT1 = 13  #: signed 8-bit integer
    FIXED_TEXT = 15  #: fixed-width text in the row's character codec
    VARTEXT = 16  #: length-prefixed text in the row's character codec
    VARTEXT_18 = 18
    INT2 = 19  #: signed 16-bit integer
    INT8 = 20  #: signed 64-bit integer
    VARTEXT_21 = 21
    VARTEXT_22 = 22
    VARTEXT_23 = 23
    CLIENT_FIXED_TEXT = 25  #: length-prefixed text in the client codec, filled to its width
    CLIENT_TEXT = 26  #: length-prefixed text in the client codec
    VARTEXT_30 = 30
    VARTEXT_31 = 31
    VARTEXT_32 = 32
    VARTEXT_33 = 33


#: Codes whose values are length-prefixed and so live in the varying area.
VARYING_TYPE_CODES = frozenset(
    {
        TypeCode.VARTEXT,
        TypeCode.VARTEXT_18,
        TypeCode.VARTEXT_21,
        TypeCode.VARTEXT_22,
        TypeCode.VARTEXT_23,
        TypeCode.CLIENT_FIXED_TEXT,
        TypeCode.CLIENT_TEXT,
        TypeCode.VARTEXT_30,
        TypeCode.VARTEXT_31,
        TypeCode.VARTEXT_32,
        TypeCode.VARTEXT_33,
    }
)

#: The stored width of the codes whose width does not depend on the field.
FIXED_WIDTHS = {
    TypeCode.FLOAT8: 8,
    TypeCode.INT4: 4,
    TypeCode.FLOAT4: 4,
    TypeCode.TIMESTAMP: 8,
    TypeCode.BOOL: 1,
    TypeCode.INT1: 1,
    TypeCode.INT2: 2,
    TypeCode.INT8: 8,
}


@dataclass(frozen=True, slots=True)
class Field:
    """One field of a row, as the server describes it.

    ``size`` is the declared size (for numerics the low byte is the scale, for
    text the width in characters); ``true_size`` the storage size of a numeric
    coefficient (4, 8 or 16). ``offset`` is the byte offset of a fixed field
    from the start of the row data, or the index of a varying field among the
    varying fields. ``fixed_size`` is 0 for a varying field. ``phys_field`` is
    the field's position in the null bitmap.
    """

    type_code: int
    size: int
    true_size: int
    offset: int
    fixed_size: int
    phys_field: int

    @property
    def is_varying(self) -> bool:
        return self.fixed_size == 0

    def stored_width(self) -> int:
        """Bytes a fixed field occupies in the row."""
        code = self.type_code
        if code in FIXED_WIDTHS:
            return FIXED_WIDTHS[TypeCode(code)]
        if code in (TypeCode.DATE, TypeCode.TIME):
            return min(self.size, 8)
        if code == TypeCode.NUMERIC:
            return numeric_width(self.true_size)
        return self.size


def numeric_width(true_size: int) -> int:
    """Coefficient bytes read for a numeric of storage size ``true_size``."""
    if true_size > 11:
        return 16
    return 4 if 4 <= true_size <= 7 else 8


def bitmap_length(num_fields: int) -> int:
    return (num_fields + 7) // 8


def _check_int32(name: str, value: int) -> None:
    if not -(2**31) <= value < 2**31:
        raise ValueError(f"{name} {value} does not fit in a signed 32-bit integer")


@dataclass(frozen=True, slots=True)
class RowLayout:
    """The fields of a result and how its rows are laid out.

    Holds what the decoders take besides the data and the codecs: six
    per-field lists and four counts (:meth:`decoder_args`).
    """

    fields: tuple[Field, ...]
    nulls_allowed: bool = True
    fixed_fields_size: int = 0
    num_varying_fields: int = 0

    def __post_init__(self) -> None:
        object.__setattr__(self, "fields", tuple(self.fields))
        _check_int32("fixed_fields_size", self.fixed_fields_size)
        _check_int32("num_varying_fields", self.num_varying_fields)
        _check_int32("number of fields", len(self.fields))
        if self.fixed_fields_size < 0:
            raise ValueError(f"fixed_fields_size must not be negative, got {self.fixed_fields_size}")
        if self.num_varying_fields < 0:
            raise ValueError(f"num_varying_fields must not be negative, got {self.num_varying_fields}")
        varying_seen: set[int] = set()
        for index, field in enumerate(self.fields):
            if not isinstance(field, Field):
                raise TypeError(f"field {index} is {type(field).__name__}, not Field")
            for name in ("type_code", "size", "true_size", "offset", "fixed_size", "phys_field"):
                value = getattr(field, name)
                if not isinstance(value, int):
                    raise TypeError(f"field {index}: {name} must be an int, not {type(value).__name__}")
                if not -(2**63) <= value < 2**63:
                    raise ValueError(f"field {index}: {name} {value} does not fit in 64 bits")
            if field.phys_field < 0:
                raise ValueError(f"field {index}: phys_field must not be negative, got {field.phys_field}")
            if field.is_varying and self.num_varying_fields > 0:
                if not 0 <= field.offset < self.num_varying_fields:
                    raise ValueError(
                        f"field {index}: varying index {field.offset} is outside "
                        f"0..{self.num_varying_fields - 1}"
                    )
                if field.offset in varying_seen:
                    raise ValueError(f"field {index}: varying index {field.offset} is used twice")
                varying_seen.add(field.offset)
            elif field.offset < 0:
                raise ValueError(f"field {index}: offset must not be negative, got {field.offset}")

    @classmethod
    def pack(
        cls,
        columns: Iterable[tuple[int, int] | tuple[int, int, int]],
        *,
        nulls_allowed: bool = True,
    ) -> RowLayout:
        """Lays out columns the way the server does.

        Each column is ``(type_code, size)`` or ``(type_code, size, true_size)``.
        Fixed fields follow the null bitmap in column order; the length-prefixed
        ones follow in the varying area, in column order. Bitmap positions are
        the column numbers.
        """
        specs = [tuple(column) for column in columns]
        fixed_offset = 2 + bitmap_length(len(specs))
        fields: list[Field] = []
        varying_index = 0
        for position, spec in enumerate(specs):
            if len(spec) not in (2, 3):
                raise ValueError(f"column {position}: expected (type_code, size[, true_size]), got {spec!r}")
            type_code, size = int(spec[0]), int(spec[1])
            true_size = int(spec[2]) if len(spec) == 3 else (size if type_code != TypeCode.NUMERIC else 8)
            if type_code in VARYING_TYPE_CODES:
                fields.append(Field(type_code, size, true_size, varying_index, 0, position))
                varying_index += 1
            else:
                field = Field(type_code, size, true_size, fixed_offset, 1, position)
                width = field.stored_width()
                if width < 1:
                    raise ValueError(f"column {position}: a fixed field needs a width of 1 or more")
                fields.append(Field(type_code, size, true_size, fixed_offset, width, position))
                fixed_offset += width
        return cls(tuple(fields), nulls_allowed, fixed_offset, varying_index)

    @property
    def num_fields(self) -> int:
        return len(self.fields)

    @property
    def field_types(self) -> list[int]:
        return [int(f.type_code) for f in self.fields]

    @property
    def field_sizes(self) -> list[int]:
        return [f.size for f in self.fields]

    @property
    def field_true_sizes(self) -> list[int]:
        return [f.true_size for f in self.fields]

    @property
    def field_offsets(self) -> list[int]:
        return [f.offset for f in self.fields]

    @property
    def field_fixed_sizes(self) -> list[int]:
        return [f.fixed_size for f in self.fields]

    @property
    def field_phys_fields(self) -> list[int]:
        return [f.phys_field for f in self.fields]

    def decoder_args(self) -> tuple[list[int], list[int], list[int], list[int], list[int], list[int], int, int, int, int]:
        """The metadata arguments of the row decoders, in their order."""
        return (
            self.field_types,
            self.field_sizes,
            self.field_true_sizes,
            self.field_offsets,
            self.field_fixed_sizes,
            self.field_phys_fields,
            self.num_fields,
            int(self.nulls_allowed),
            self.fixed_fields_size,
            self.num_varying_fields,
        )
