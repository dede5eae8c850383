"""Type codes, field descriptions and row layouts of the server's row format."""

from __future__ import annotations

import enum
import json
import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

__all__ = ["FIXED_WIDTHS", "VARYING_TYPE_CODES", "Field", "LayoutError", "RowLayout", "TypeCode"]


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
    the field's position in the null bitmap. ``name`` is the column's name,
    if it has one; the decoders do not use it.
    """

    type_code: int
    size: int
    true_size: int
    offset: int
    fixed_size: int
    phys_field: int
    name: str | None = None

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


def unique_names(names: Iterable[str]) -> list[str]:
    """`names`, each repeated one suffixed ``_2``, ``_3``... (skipping a
    suffix that is itself a name already taken)."""
    seen: set[str] = set()
    result = []
    for name in names:
        candidate, number = name, 1
        while candidate in seen:
            number += 1
            candidate = f"{name}_{number}"
        seen.add(candidate)
        result.append(candidate)
    return result


def bitmap_length(num_fields: int) -> int:
    return (num_fields + 7) // 8


class LayoutError(ValueError):
    """A layout document (the JSON form of a :class:`RowLayout`) that does not
    describe a valid layout. The message says where in the document."""


_INT32_MIN, _INT32_END = -(2**31), 2**31
_INT64_MIN, _INT64_END = -(2**63), 2**63
_FIELD_INTEGERS = ("type_code", "size", "true_size", "offset", "fixed_size", "phys_field")


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_int32(name: str, value: object) -> None:
    if not _is_int(value):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    assert isinstance(value, int)
    if not _INT32_MIN <= value < _INT32_END:
        raise ValueError(f"{name} {value} does not fit in a signed 32-bit integer")


def _check_field_int32(label: str, name: str, value: int, what: str) -> None:
    if not _INT32_MIN <= value < _INT32_END:
        raise ValueError(
            f"{label}: {name} {value} does not fit in a signed 32-bit integer, "
            f"which the decoders take for {what}"
        )


def _label(index: int, field: Field) -> str:
    return f"field {index}" if field.name is None else f"field {index} ({field.name!r})"


@dataclass(frozen=True, slots=True)
class RowLayout:
    """The fields of a result and how its rows are laid out.

    Holds what the decoders take besides the data and the codecs: six
    per-field lists and four counts (:meth:`decoder_args`). Building one checks
    what the decoders rely on and raises ``TypeError`` or ``ValueError`` naming
    the field at fault: integers that the decoders take unchanged (64 bits
    for a field's integers, but 32 for byte offsets, a numeric's
    ``true_size``, the ``size`` of fixed-width text and the counts; 0 or 1
    for ``nulls_allowed``, which is kept as a bool), no negative bitmap
    position or offset, varying indexes inside the varying area and used once.

    :meth:`pack` lays columns out the way the server does; :meth:`from_json`,
    :meth:`from_file` and :meth:`to_json` read and write the layout files of
    the command line.
    """

    fields: tuple[Field, ...]
    nulls_allowed: bool = True
    fixed_fields_size: int = 0
    num_varying_fields: int = 0

    def __post_init__(self) -> None:
        object.__setattr__(self, "fields", tuple(self.fields))
        if not isinstance(self.nulls_allowed, int):
            raise TypeError(f"nulls_allowed must be a bool, not {type(self.nulls_allowed).__name__}")
        if self.nulls_allowed not in (0, 1):
            # The decoders take a C int and the layout file true or false:
            # any other number would not come back from either unchanged.
            raise ValueError(f"nulls_allowed must be true or false (or 1 or 0), got {self.nulls_allowed}")
        object.__setattr__(self, "nulls_allowed", bool(self.nulls_allowed))
        _check_int32("fixed_fields_size", self.fixed_fields_size)
        _check_int32("num_varying_fields", self.num_varying_fields)
        _check_int32("number of fields", len(self.fields))
        if self.fixed_fields_size < 0:
            raise ValueError(f"fixed_fields_size must not be negative, got {self.fixed_fields_size}")
        if self.num_varying_fields < 0:
            raise ValueError(f"num_varying_fields must not be negative, got {self.num_varying_fields}")
        varying_seen: dict[int, int] = {}
        for index, field in enumerate(self.fields):
            if not isinstance(field, Field):
                raise TypeError(f"field {index} is {type(field).__name__}, not Field")
            label = _label(index, field)
            if field.name is not None and not isinstance(field.name, str):
                raise TypeError(f"field {index}: name must be a str or None, not {type(field.name).__name__}")
            for name in _FIELD_INTEGERS:
                value = getattr(field, name)
                if not _is_int(value):
                    raise TypeError(f"{label}: {name} must be an int, not {type(value).__name__}")
                if not _INT64_MIN <= value < _INT64_END:
                    raise ValueError(f"{label}: {name} {value} does not fit in 64 bits")
            if field.phys_field < 0:
                raise ValueError(f"{label}: phys_field must not be negative, got {field.phys_field}")
            # The decoders read every integer as 64 bits, but take a numeric's
            # storage size and a filled text's width as 32-bit ints: a wider
            # value would read another coefficient width or fill to another width.
            if field.type_code == TypeCode.NUMERIC:
                _check_field_int32(label, "true_size", field.true_size, "a numeric's storage size")
            elif field.type_code in (TypeCode.FIXED_TEXT, TypeCode.CLIENT_FIXED_TEXT):
                _check_field_int32(label, "size", field.size, "the width of a fixed-width text")
            if field.is_varying and self.num_varying_fields > 0:
                if not 0 <= field.offset < self.num_varying_fields:
                    raise ValueError(
                        f"{label}: varying index {field.offset} is outside 0..{self.num_varying_fields - 1}"
                    )
                if field.offset in varying_seen:
                    raise ValueError(
                        f"{label}: varying index {field.offset} is already used by field {varying_seen[field.offset]}"
                    )
                varying_seen[field.offset] = index
            elif field.offset < 0:
                raise ValueError(f"{label}: offset must not be negative, got {field.offset}")
            elif field.offset >= _INT32_END:
                raise ValueError(f"{label}: offset {field.offset} does not fit in a signed 32-bit integer")

    @classmethod
    def pack(
        cls,
        columns: Iterable[tuple[int, int] | tuple[int, int, int]],
        *,
        nulls_allowed: bool = True,
        names: Iterable[str | None] | None = None,
    ) -> RowLayout:
        """Lays out columns the way the server does.

        Each column is ``(type_code, size)`` or ``(type_code, size, true_size)``;
        ``true_size`` defaults to ``size`` (8 for a numeric). Fixed fields
        follow the null bitmap in column order; the length-prefixed ones
        follow in the varying area, in column order. Bitmap positions are the
        column numbers. ``names``, if given, names the columns in order.
        """
        shapes = [tuple(column) for column in columns]
        column_names: list[str | None] = [None] * len(shapes) if names is None else list(names)
        if len(column_names) != len(shapes):
            raise ValueError(f"{len(column_names)} names were given for {len(shapes)} columns")
        fixed_offset = 2 + bitmap_length(len(shapes))
        fields: list[Field] = []
        varying_index = 0
        for position, (shape, name) in enumerate(zip(shapes, column_names, strict=True)):
            if len(shape) not in (2, 3):
                raise ValueError(f"column {position}: expected (type_code, size[, true_size]), got {shape!r}")
            for value in shape:
                if not _is_int(value):
                    raise TypeError(f"column {position}: expected integers, got {shape!r}")
            type_code, size = int(shape[0]), int(shape[1])
            true_size = int(shape[2]) if len(shape) == 3 else (size if type_code != TypeCode.NUMERIC else 8)
            if type_code in VARYING_TYPE_CODES:
                fields.append(Field(type_code, size, true_size, varying_index, 0, position, name))
                varying_index += 1
            else:
                width = Field(type_code, size, true_size, fixed_offset, 1, position).stored_width()
                if width < 1:
                    raise ValueError(
                        f"column {position}: a fixed field needs a width of 1 or more; "
                        f"type code {type_code} with size {size} has {width}"
                    )
                fields.append(Field(type_code, size, true_size, fixed_offset, width, position, name))
                fixed_offset += width
        return cls(tuple(fields), nulls_allowed, fixed_offset, varying_index)

    @property
    def num_fields(self) -> int:
        return len(self.fields)

    @property
    def names(self) -> tuple[str, ...]:
        """The fields' names; ``field<index>`` for a field without one."""
        return tuple(f"field{index}" if f.name is None else f.name for index, f in enumerate(self.fields))

    @property
    def column_names(self) -> tuple[str, ...]:
        """The names of the result's columns (command-line output, Arrow
        columns): :attr:`names`, a repeated one suffixed ``_2``, ``_3``... so
        that every column keeps its value."""
        return tuple(unique_names(self.names))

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

    # --- The layout file ---------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """The layout as a JSON-ready dict, in the explicit ``fields`` form."""
        return {
            "nulls_allowed": bool(self.nulls_allowed),
            "fixed_fields_size": self.fixed_fields_size,
            "num_varying_fields": self.num_varying_fields,
            "fields": [_field_to_dict(field) for field in self.fields],
        }

    def to_json(self) -> str:
        """The layout file: JSON, one line per field. :meth:`from_json` reads it
        back to an equal layout."""
        document = self.to_dict()
        fields = document.pop("fields")
        lines = [f"  {json.dumps(key)}: {json.dumps(value)}," for key, value in document.items()]
        if fields:
            items = ",\n".join(f"    {json.dumps(field, ensure_ascii=False)}" for field in fields)
            lines.append(f'  "fields": [\n{items}\n  ]')
        else:
            lines.append('  "fields": []')
        return "{\n" + "\n".join(lines) + "\n}\n"

    @classmethod
    def from_json(cls, text: str | bytes | bytearray) -> RowLayout:
        """A layout from the text of a layout file (see :meth:`from_dict`):
        a str, or bytes of UTF-8 text. ``LayoutError`` if it is not JSON or
        not a valid layout. To read a file, use :meth:`from_file`."""
        if isinstance(text, (bytes, bytearray)):
            return cls._from_bytes(bytes(text), "the data")
        if not isinstance(text, str):
            raise TypeError(
                f"from_json takes JSON text, not {type(text).__name__}; to read a file use RowLayout.from_file"
            )
        return cls._from_text(text)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> RowLayout:
        """A layout from a layout file of UTF-8 JSON text (a byte order mark
        is allowed). ``OSError`` if it cannot be read, ``LayoutError`` if it
        is not JSON or not a valid layout."""
        with open(path, "rb") as file:
            data = file.read()
        return cls._from_bytes(data, "the file")

    @classmethod
    def _from_bytes(cls, data: bytes, what: str) -> RowLayout:
        # JSON text holds no NUL; binary data, such as a captured stream, does.
        nul = data.find(b"\0")
        if nul >= 0:
            raise LayoutError(f"not a JSON layout: {what} is not UTF-8 text (a NUL byte at byte {nul})")
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError as error:
            raise LayoutError(
                f"not a JSON layout: {what} is not UTF-8 text "
                f"({error.reason} 0x{data[error.start]:02x} at byte {error.start})"
            ) from None
        return cls._from_text(text)

    @classmethod
    def _from_text(cls, text: str) -> RowLayout:
        try:
            document = json.loads(text)
        except json.JSONDecodeError as error:
            hint = "; from_json takes JSON text; to read a file use RowLayout.from_file" if _looks_like_path(text) else ""
            raise LayoutError(f"not valid JSON: {error}{hint}") from None
        return cls.from_dict(document)

    @classmethod
    def from_dict(cls, document: object) -> RowLayout:
        """A layout from its JSON form, a dict in one of two shapes.

        Explicit, as the server describes a result (what :meth:`to_dict` writes)::

            {"nulls_allowed": true, "fixed_fields_size": 8, "num_varying_fields": 1,
             "fields": [{"name": "id", "type": "INT4", "size": 4, "true_size": 4,
                         "offset": 4, "fixed_size": 4, "phys_field": 0}, ...]}

        Packed, laid out by :meth:`pack`::

            {"nulls_allowed": true,
             "columns": [{"name": "id", "type": "INT4"},
                         {"name": "price", "type": "NUMERIC", "size": 2, "true_size": 16}, ...]}

        ``type`` is a :class:`TypeCode` name (any case) or an integer code.
        ``name`` is optional; ``nulls_allowed`` defaults to true. In a column,
        ``size`` may be left out for the codes of fixed width and for the
        length-prefixed codes other than 25, and ``true_size`` defaults as in
        :meth:`pack`. Unknown keys are refused, so that a misspelt key is not
        silently ignored. Raises ``LayoutError`` naming the place at fault.
        """
        doc = _expect_object(document, "the layout")
        nulls_allowed = doc.get("nulls_allowed", True)
        if not isinstance(nulls_allowed, bool):
            raise LayoutError(f"nulls_allowed: expected true or false, got {_json_text(nulls_allowed)}")
        if ("fields" in doc) == ("columns" in doc):
            raise LayoutError('the layout needs either "fields" or "columns" (exactly one of them)')
        try:
            if "columns" in doc:
                _refuse_unknown_keys(doc, {"nulls_allowed", "columns"}, "the layout")
                names: list[str | None] = []
                shapes: list[tuple[int, int, int] | tuple[int, int]] = []
                for index, item in enumerate(_expect_list(doc["columns"], "columns")):
                    where = f"columns[{index}]"
                    column = _expect_object(item, where)
                    _refuse_unknown_keys(column, {"name", "type", "size", "true_size"}, where)
                    names.append(_name(column, where))
                    code = _type_code(column, where)
                    size = _integer(column, "size", where, _default_size(code))
                    if "true_size" in column:
                        shapes.append((code, size, _integer(column, "true_size", where)))
                    else:
                        shapes.append((code, size))
                return cls.pack(shapes, nulls_allowed=nulls_allowed, names=names)
            _refuse_unknown_keys(doc, {"nulls_allowed", "fields", "fixed_fields_size", "num_varying_fields"},
                                 "the layout")
            fields = []
            for index, item in enumerate(_expect_list(doc["fields"], "fields")):
                where = f"fields[{index}]"
                entry = _expect_object(item, where)
                _refuse_unknown_keys(entry, _FIELD_KEYS, where)
                fields.append(
                    Field(
                        _type_code(entry, where),
                        _integer(entry, "size", where),
                        _integer(entry, "true_size", where),
                        _integer(entry, "offset", where),
                        _integer(entry, "fixed_size", where),
                        _integer(entry, "phys_field", where),
                        _name(entry, where),
                    )
                )
            return cls(
                tuple(fields),
                nulls_allowed,
                _integer(doc, "fixed_fields_size", "the layout"),
                _integer(doc, "num_varying_fields", "the layout"),
            )
        except LayoutError:
            raise
        except (TypeError, ValueError) as error:
            raise LayoutError(str(error)) from None


# The keys of an explicit field, in the order they are written.
_FIELD_KEYS = ("name", "type", "size", "true_size", "offset", "fixed_size", "phys_field")


def _field_to_dict(field: Field) -> dict[str, Any]:
    code = field.type_code
    entry: dict[str, Any] = {} if field.name is None else {"name": field.name}
    entry["type"] = TypeCode(code).name if code in _KNOWN_CODES else code
    entry.update(
        size=field.size,
        true_size=field.true_size,
        offset=field.offset,
        fixed_size=field.fixed_size,
        phys_field=field.phys_field,
    )
    return entry


_KNOWN_CODES = frozenset(int(code) for code in TypeCode)


def _looks_like_path(text: str) -> bool:
    """True for text that is no JSON document but reads as a file name."""
    name = text.strip()
    if not name or len(name) > 4096 or "\n" in name or name[0] in "{[\"":
        return False
    return "/" in name or os.sep in name or name.lower().endswith(".json") or os.path.exists(name)


def _json_text(value: object) -> str:
    try:
        text = json.dumps(value)
    except (TypeError, ValueError):
        text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _expect_object(value: object, where: str) -> Mapping[str, object]:
    if not isinstance(value, Mapping):
        raise LayoutError(f"{where}: expected a JSON object, got {_json_text(value)}")
    return value


def _expect_list(value: object, where: str) -> list[object]:
    if not isinstance(value, list):
        raise LayoutError(f"{where}: expected a JSON array, got {_json_text(value)}")
    return value


def _refuse_unknown_keys(mapping: Mapping[str, object], known: Iterable[str], where: str) -> None:
    unknown = sorted(set(mapping) - set(known))
    if unknown:
        raise LayoutError(f"{where}: unknown key {unknown[0]!r}; expected {', '.join(sorted(known))}")


def _integer(mapping: Mapping[str, object], key: str, where: str, default: int | None = None) -> int:
    """``mapping[key]``, an integer; ``default`` when it is left out (required if None)."""
    if key not in mapping:
        if default is None:
            raise LayoutError(f"{where}: {key!r} is missing")
        return default
    value = mapping[key]
    if not _is_int(value):
        raise LayoutError(f"{where}.{key}: expected an integer, got {_json_text(value)}")
    assert isinstance(value, int)
    return value


def _name(mapping: Mapping[str, object], where: str) -> str | None:
    name = mapping.get("name")
    if name is not None and not isinstance(name, str):
        raise LayoutError(f"{where}.name: expected a string, got {_json_text(name)}")
    return name


def _type_code(mapping: Mapping[str, object], where: str) -> int:
    if "type" not in mapping:
        raise LayoutError(f"{where}: 'type' is missing")
    value = mapping["type"]
    if isinstance(value, str):
        try:
            return int(TypeCode[value.upper()])
        except KeyError:
            known = ", ".join(code.name for code in TypeCode)
            raise LayoutError(f"{where}.type: unknown type {value!r}; known types are {known}") from None
    if _is_int(value):
        assert isinstance(value, int)
        return value
    raise LayoutError(f"{where}.type: expected a type name or an integer code, got {_json_text(value)}")


def _default_size(code: int) -> int | None:
    """The size a packed column may leave out: None when it must be given."""
    if code in FIXED_WIDTHS:
        return FIXED_WIDTHS[TypeCode(code)]
    if code in VARYING_TYPE_CODES and code != TypeCode.CLIENT_FIXED_TEXT:
        return 0
    return None
