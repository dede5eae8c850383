"""Single-row decoding: metadata, the null bitmap, field offsets and errors."""

from __future__ import annotations

from types import ModuleType

import pytest
from support import Rows, le

# Three fields: an int4 at byte 4, varying field 0 (text), an int8 whose bitmap bit is set.
WORKED = Rows([3, 16, 20], [4, 10, 8], [4, 0, 8], [4, 0, 8], [4, 0, 8], [0, 1, 2],
              nulls_allowed=1, fixed_fields_size=8, num_varying=1)
WORKED_DATA = bytes.fromhex("00000400 2a000000 05006162 63".replace(" ", ""))


def test_worked_row(impl: ModuleType) -> None:
    assert WORKED.row(impl, WORKED_DATA) == [42, "abc", None]


def test_nulls_allowed_off_ignores_the_bitmap(impl: ModuleType) -> None:
    data = bytes.fromhex("0000 07 00 2a000000 0500616263".replace(" ", ""))
    data = data[:8] + le(-5, 8) + data[8:]  # int8 at 8, text from 16
    rows = Rows([3, 16, 20], [4, 10, 8], [4, 0, 8], [4, 0, 8], [4, 0, 8], [0, 1, 2],
                fixed_fields_size=16, num_varying=1)
    assert rows.row(impl, data) == [None, None, None]
    rows.nulls_allowed = 0
    assert rows.row(impl, data) == [42, "abc", -5]


def test_empty_row_without_fields(impl: ModuleType) -> None:
    assert Rows([]).row(impl, b"") == []


def test_ninth_field_uses_the_second_bitmap_byte(impl: ModuleType) -> None:
    rows = Rows([13] * 9, offsets=[4] * 9)
    data = bytes([0, 0, 0x00, 0x01, 7])
    assert rows.row(impl, data) == [7] * 8 + [None]
    rows.nulls_allowed = 0
    assert rows.row(impl, data) == [7] * 9


@pytest.mark.parametrize(
    ("phys", "expected"),
    [
        (3, None),        # bit 3 of byte 2 is set
        (2, 7),           # bit 2 is clear
        (8, 7),           # beyond the bitmap (one byte for one field): never null
        (-1, 7),          # negative positions have no bit: never null
        (-(2**63), 7),
    ],
)
def test_bitmap_positions(impl: ModuleType, phys: int, expected: object) -> None:
    assert Rows([13], offsets=[3], phys=[phys]).row(impl, bytes([0, 0, 0x08, 7])) == [expected]


def test_bitmap_byte_past_the_end_of_a_short_row_is_none(impl: ModuleType) -> None:
    # Nine fields need two bitmap bytes; a row of two bytes holds the bitmap
    # length but its bitmap lies past the end. With nulls off the field decodes.
    rows = Rows([12] * 9, offsets=[0] * 9)
    assert rows.row(impl, b"\x01\x01") == [None] * 9
    rows.nulls_allowed = 0
    assert rows.row(impl, b"\x01\x01") == [True] * 9


def test_varying_offsets_skip_the_padding_after_odd_lengths(impl: ModuleType) -> None:
    # Varying fields from byte 10 with lengths 5 and 4: they start at 10, 16 and 20.
    data = bytes(10) + b"\x05\x00abc" + b"\xee" + b"\x04\x00de" + b"\x03\x00f"
    rows = Rows([16, 16, 16], offsets=[2, 0, 1], fixed=[0, 0, 0], nulls_allowed=0,
                fixed_fields_size=10, num_varying=3)
    assert rows.row(impl, data) == ["f", "abc", "de"]


@pytest.mark.parametrize(
    ("cut", "expected"),
    [
        (21, ["abc", "de", None]),   # the third length word is cut in half
        (20, ["abc", "de", None]),   # the third field starts at the end of the row
        (17, ["abc", None, None]),   # the second length word does not fit
        (14, [None, None, None]),    # the first field runs past the end
    ],
)
def test_row_ending_inside_the_varying_area(impl: ModuleType, cut: int, expected: list[object]) -> None:
    data = (bytes(10) + b"\x05\x00abc" + b"\xee" + b"\x04\x00de" + b"\x03\x00f")[:cut]
    rows = Rows([16, 16, 16], offsets=[0, 1, 2], fixed=[0, 0, 0], nulls_allowed=0,
                fixed_fields_size=10, num_varying=3)
    assert rows.row(impl, data) == expected


def test_fields_after_an_unfinished_varying_area_read_from_where_it_stopped(impl: ModuleType) -> None:
    # The second length word does not fit, so fields 1 and 2 both start at byte 8;
    # a one-byte boolean still finds its byte there.
    data = bytes(4) + b"\x04\x00zz" + b"\x01"
    rows = Rows([16, 12, 12], offsets=[0, 1, 2], fixed=[0, 0, 0], nulls_allowed=0,
                fixed_fields_size=4, num_varying=3)
    assert rows.row(impl, data) == ["zz", True, True]


@pytest.mark.parametrize("fixed_fields_size", [-1, -2, -(2**31)])
def test_negative_varying_area_start_reads_nothing(impl: ModuleType, fixed_fields_size: int) -> None:
    rows = Rows([16, 12], offsets=[0, 1], fixed=[0, 0], nulls_allowed=0,
                fixed_fields_size=fixed_fields_size, num_varying=2)
    assert rows.row(impl, b"\x05\x00abc\x01") == [None, None]


@pytest.mark.parametrize("index", [-1, 2, 2**40, -(2**63)])
def test_varying_index_outside_the_table_is_none(impl: ModuleType, index: int) -> None:
    rows = Rows([16, 16], offsets=[index, 0], fixed=[0, 0], nulls_allowed=0, num_varying=2)
    assert rows.row(impl, b"\x05\x00abc") == [None, "abc"]


@pytest.mark.parametrize(
    ("index", "expected"),
    [(1, "c"), (2, None), (2**31 - 2, None)],  # past the last length word: where the walk stopped
)
def test_huge_varying_indexes_cost_only_what_the_row_holds(impl: ModuleType, index: int, expected: object) -> None:
    rows = Rows([16], offsets=[index], fixed=[0], nulls_allowed=0, num_varying=2**31 - 1)
    assert rows.row(impl, b"\x04\x00ab\x03\x00c") == [expected]


def test_zero_length_word_holds_every_later_varying_field_in_place(impl: ModuleType) -> None:
    # A length of 0 would never move the walk on: fields 1 and 9 both start at byte 3.
    rows = Rows([16, 12, 12], offsets=[0, 1, 9], fixed=[0, 0, 0], nulls_allowed=0,
                fixed_fields_size=3, num_varying=10)
    assert rows.row(impl, b"\x00\x00\x00\x00\x00\x01") == [None, False, False]
    assert rows.row(impl, b"\x00\x00\x00\x01\x00\x01") == [None, True, True]


def test_fields_past_every_metadata_list_are_none(impl: ModuleType) -> None:
    rows = Rows([3], offsets=[0], nulls_allowed=0, num_fields=100_000)
    assert rows.row(impl, b"\x2a\x00\x00\x00" + bytes(12_500)) == [42] + [None] * 99_999
    assert Rows([3], num_fields=2**31 - 1).batch(impl, b"") == ([], 0)


def test_varying_flag_without_a_table_uses_the_byte_offset(impl: ModuleType) -> None:
    rows = Rows([16], offsets=[2], fixed=[0], nulls_allowed=0, num_varying=0)
    assert rows.row(impl, b"\x00\x00\x03\x00x") == ["x"]


@pytest.mark.parametrize(
    ("offset", "expected"),
    [
        (5, None),             # beyond the end
        (4, False),            # at the end: a missing boolean byte is False
        (-1, None),
        (2**32 + 3, True),     # byte offsets are 32-bit: this is byte 3
        (2**31 + 3, None),     # ... and this one is negative
    ],
)
def test_fixed_offsets(impl: ModuleType, offset: int, expected: object) -> None:
    assert Rows([12], offsets=[offset], nulls_allowed=0).row(impl, b"\x00\x00\x00\x01") == [expected]


def test_short_metadata_lists_read_as_zero(impl: ModuleType) -> None:
    rows = Rows([3], sizes=[], true_sizes=[], offsets=[], fixed=[], phys=[], num_fields=3)
    assert rows.row(impl, b"\x2a\x00\x00\x00") == [42, None, None]


def test_metadata_items_are_read_through_index(impl: ModuleType) -> None:
    class Code:
        def __index__(self) -> int:
            return 3

    assert Rows([Code(), True], offsets=[0, 0], nulls_allowed=0).row(impl, b"\x2a\x00\x00\x00") == [42, None]


def test_metadata_item_that_shrinks_its_list_is_read_safely(impl: ModuleType) -> None:
    types: list[object] = []

    class Shrinking:
        def __index__(self) -> int:
            types.clear()
            return 3

    types.extend([Shrinking(), 3, 3])
    assert Rows(types, offsets=[0, 0, 0], nulls_allowed=0).row(impl, b"\x2a\x00\x00\x00") == [42, None, None]


@pytest.mark.parametrize(
    ("rows", "data", "error", "message"),
    [
        (Rows([3], sizes=(4,)), b"\x00" * 8, TypeError, "field metadata must be lists"),
        (Rows([3], phys={0: 0}), b"\x00" * 8, TypeError, "field metadata must be lists"),
        (Rows((3,)), b"\x00" * 8, TypeError, "field metadata must be lists"),
        (Rows([3] * 16), b"\x00", ValueError, "data too short for bitmap"),
        (Rows([3], num_fields=-1), b"\x00" * 8, ValueError, "numFields must not be negative, got -1"),
        (Rows(["3"]), b"\x00" * 8, TypeError, None),
        (Rows([3.0]), b"\x00" * 8, TypeError, None),
        (Rows([3], sizes=[None]), b"\x00" * 8, TypeError, None),
        (Rows([3], offsets=[2**63]), b"\x00" * 8, OverflowError, None),
        (Rows([3], phys=[-(2**63) - 1]), b"\x00" * 8, OverflowError, None),
    ],
)
def test_errors(
    impl: ModuleType, rows: Rows, data: bytes, error: type[Exception], message: str | None
) -> None:
    with pytest.raises(error) as raised:
        rows.row(impl, data)
    if message is not None:
        assert str(raised.value) == message


def test_list_subclasses_are_lists(impl: ModuleType) -> None:
    class Metadata(list):  # type: ignore[type-arg]
        pass

    assert Rows(Metadata([3]), offsets=Metadata([0]), nulls_allowed=0).row(impl, b"\x07\x00\x00\x00") == [7]


@pytest.mark.parametrize("succeed", [True, False])
def test_bytearray_can_be_resized_after_the_call(impl: ModuleType, succeed: bool) -> None:
    data = bytearray(WORKED_DATA if succeed else b"")
    rows = WORKED if succeed else Rows([3] * 16)
    if succeed:
        assert rows.row(impl, data) == [42, "abc", None]
        assert rows.batch(impl, data) == ([], 0)
    else:
        with pytest.raises(ValueError):
            rows.row(impl, data)
    data.extend(b"more")  # raises BufferError while a view is still held
    data.clear()


def test_a_failing_field_leaves_the_others_intact(impl: ModuleType) -> None:
    data = b"\x00\x00\x00" + b"\x2a\x00\x00\x00" + b"\x04\x00\xff\xfe" + b"\x05\x00ok!"
    rows = Rows([3, 16, 16], offsets=[3, 0, 1], fixed=[1, 0, 0], nulls_allowed=0,
                fixed_fields_size=7, num_varying=2)
    assert rows.row(impl, data) == [42, None, "ok!"]
