"""Type codes 10 and 11: the field is split into a time part and a trailing
word and handed to the package's own callables, which are looked up once per
process. Tests of that lookup run in a fresh interpreter each."""

from __future__ import annotations

import datetime
import subprocess
import sys
import textwrap
from types import ModuleType

import pytest
from support import Rows, field_value, le

from halvo_raderare.core import Interval


def run_fresh(impl: ModuleType, body: str) -> None:
    """Runs `body` in a new interpreter with `impl` imported as `impl` and a
    `decode(code, size, data)` helper that decodes one field at offset 1."""
    prelude = textwrap.dedent(
        f"""
        import importlib, sys
        impl = importlib.import_module("{impl.__name__}")

        def decode(code, size, data, fields=1):
            return impl.process_tavix_row(b"\\x00" + data, [code] * fields, [size] * fields, [0] * fields,
                                          [1] * fields, [1] * fields, [0] * fields, fields, 0, 0, 0,
                                          "utf-8", "utf-8")
        """
    )
    subprocess.run([sys.executable, "-P", "-c", prelude + textwrap.dedent(body)], check=True)


@pytest.mark.parametrize(
    ("code", "size", "field", "expected_args"),
    [
        (10, 12, bytes.fromhex("0000000000000080ffffffff"), (-(2**63), 0, -1)),
        (11, 12, bytes.fromhex("0100000000000000100e0000"), (1, 3600)),
        (10, 8, bytes.fromhex("ffffffff05000000"), (-1, 0, 5)),
        (10, 5, bytes.fromhex("80ffffff7f"), (-128, 0, 2**31 - 1)),
        (10, 16, le(7, 8) + b"\xee" * 4 + le(3, 4), (7, 0, 3)),
    ],
)
def test_callables_get_the_time_part_and_the_trailing_word(
    impl: ModuleType, code: int, size: int, field: bytes, expected_args: tuple[int, ...]
) -> None:
    run_fresh(impl, f"""
        import halvo_raderare.core, halvo_raderare.types
        halvo_raderare.core.Interval = lambda *args: ("interval", args)
        halvo_raderare.types.timetz_out_timetzadt = lambda *args: ("timetz", args)
        value = decode({code}, {size}, {field!r})[0]
        assert value == ({"'interval'" if code == 10 else "'timetz'"}, {expected_args!r}), value
    """)


def test_short_fields_give_none_without_any_lookup(impl: ModuleType) -> None:
    run_fresh(impl, """
        wanted = []

        class Recorder:
            def find_spec(self, name, path, target=None):
                wanted.append(name)
                return None

        sys.meta_path.insert(0, Recorder())
        assert decode(10, 12, bytes(11)) == [None]
        assert decode(11, 16, bytes(12)) == [None]
        assert decode(10, 4, bytes(8)) == [None]
        assert decode(11, -1, bytes(8)) == [None]
        assert "halvo_raderare.core" not in wanted and "halvo_raderare.types" not in wanted, wanted
    """)


def test_missing_module_gives_none_and_is_looked_up_again(impl: ModuleType) -> None:
    run_fresh(impl, """
        attempts = []

        class Blocker:
            def find_spec(self, name, path, target=None):
                if name == "halvo_raderare.core":
                    attempts.append(name)
                    raise ImportError("blocked for the test")
                return None

        blocker = Blocker()
        sys.meta_path.insert(0, blocker)
        assert decode(10, 12, bytes(12), fields=2) == [None, None]
        assert len(attempts) == 2, attempts
        sys.meta_path.remove(blocker)
        from halvo_raderare.core import Interval
        assert decode(10, 12, bytes(12)) == [Interval(0, 0, 0)]
    """)


def test_callable_is_cached_once_found(impl: ModuleType) -> None:
    run_fresh(impl, """
        import halvo_raderare.types as types
        calls = []
        types.timetz_out_timetzadt = lambda *args: calls.append(args) or "first"
        assert decode(11, 12, bytes(12)) == ["first"]
        types.timetz_out_timetzadt = lambda *args: "second"
        assert decode(11, 12, bytes(12)) == ["first"]
        assert calls == [(0, 0), (0, 0)]
    """)


def test_raising_callable_gives_none_and_spares_the_other_fields(impl: ModuleType) -> None:
    run_fresh(impl, """
        import halvo_raderare.core as core

        def refuse(*args):
            raise RuntimeError("no")

        core.Interval = refuse
        row = impl.process_tavix_row(bytes(3) + bytes(12) + b"\\x2a\\x00\\x00\\x00",
                                     [10, 3], [12, 4], [0, 0], [3, 15], [1, 1], [0, 1], 2, 0, 0, 0,
                                     "utf-8", "utf-8")
        assert row == [None, 42], row
    """)


def test_interruption_in_a_callable_ends_the_call(impl: ModuleType) -> None:
    run_fresh(impl, """
        import halvo_raderare.core as core

        def interrupt(*args):
            raise KeyboardInterrupt

        core.Interval = interrupt
        try:
            decode(10, 12, bytes(12))
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("KeyboardInterrupt was swallowed")
    """)


def test_callable_returning_none_gives_none(impl: ModuleType) -> None:
    run_fresh(impl, """
        import halvo_raderare.core as core
        core.Interval = lambda *args: None
        assert decode(10, 12, bytes(12)) == [None]
    """)


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        (le(14706000007, 8) + le(14, 4), Interval(14706000007, 0, 14)),
        (le(-1, 8) + le(-1, 4), Interval(-1, 0, -1)),
    ],
)
def test_interval_fields(impl: ModuleType, field: bytes, expected: Interval) -> None:
    assert field_value(impl, 10, b"\x00" + field, offset=1, size=12) == expected


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        (le(1, 8) + le(3600, 4), datetime.time(0, 0, 0, 1, tzinfo=datetime.timezone(-datetime.timedelta(hours=1)))),
        (le(45296000000, 8) + le(-19800, 4),
         datetime.time(12, 34, 56, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))),
        (le(86400000000, 8) + le(0, 4), None),
        (le(0, 8) + le(86400, 4), None),
    ],
)
def test_time_with_zone_fields(impl: ModuleType, field: bytes, expected: object) -> None:
    value = field_value(impl, 11, b"\x00" + field, offset=1, size=12)
    assert value == expected
    if expected is not None:
        assert value.utcoffset() == expected.utcoffset()  # type: ignore[union-attr]


def test_interval_in_the_middle_of_a_row(impl: ModuleType) -> None:
    rows = Rows([3, 10, 3], sizes=[4, 16, 4], offsets=[3, 7, 23], nulls_allowed=0)
    data = bytes(3) + le(1, 4) + le(5, 8) + bytes(4) + le(2, 4) + le(3, 4)
    assert rows.row(impl, data) == [1, Interval(5, 0, 2), 3]
