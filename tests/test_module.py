"""The module's surface: its sixteen functions and how they take arguments."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap
from types import ModuleType

import pytest

FUNCTIONS = {
    "hello", "decode_str", "decode_var_str", "parse_int8", "parse_int16", "parse_int32",
    "parse_int64", "parse_float32", "parse_float64", "parse_bool", "parse_date", "parse_time",
    "parse_timestamp", "format_numeric", "process_tavix_row", "process_tavix_batch",
}

ROW_ARGS = (b"\x00", [3], [4], [4], [0], [1], [0], 1, 0, 0, 0, "utf-8", "utf-8")


def test_exposes_exactly_the_sixteen_functions(impl: ModuleType) -> None:
    public = {name for name in dir(impl) if not name.startswith("_")}
    assert public == FUNCTIONS


def test_hello_ignores_positional_arguments(impl: ModuleType) -> None:
    assert impl.hello() == "Hello from C extension!"
    assert impl.hello(1, "two", None) == "Hello from C extension!"


@pytest.mark.parametrize(
    ("name", "args", "error"),
    [
        ("parse_int8", (), TypeError),
        ("parse_int8", (b"\x01",), TypeError),
        ("parse_int8", (b"\x01", 0, 0), TypeError),
        ("parse_int8", (bytearray(b"\x01"), 0), TypeError),
        ("parse_int8", (memoryview(b"\x01"), 0), TypeError),
        ("parse_int8", ("\x01", 0), TypeError),
        ("parse_int8", (b"\x01", 1.0), TypeError),
        ("parse_int8", (b"\x01", 2**31), OverflowError),
        ("parse_int8", (b"\x01", -(2**31) - 1), OverflowError),
        ("decode_str", (b"abc", 0, 1, 5), TypeError),
        ("decode_str", (b"abc", 0, 1, "utf\x008"), ValueError),
        ("decode_str", (b"abc", 0, 1, "\udc80"), UnicodeEncodeError),
        ("format_numeric", (b"\x00" * 8, 0, 8), TypeError),
        ("process_tavix_row", ROW_ARGS[:-1], TypeError),
        ("process_tavix_row", ("text", *ROW_ARGS[1:]), TypeError),
        ("process_tavix_row", (*ROW_ARGS[:7], 2**31, *ROW_ARGS[8:]), OverflowError),
        ("process_tavix_batch", (None, *ROW_ARGS[1:]), TypeError),
    ],
)
def test_bad_arguments_raise_the_parsers_exception(
    impl: ModuleType, name: str, args: tuple[object, ...], error: type[Exception]
) -> None:
    with pytest.raises(error):
        getattr(impl, name)(*args)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_keyword_arguments_are_refused(impl: ModuleType, name: str) -> None:
    with pytest.raises(TypeError):
        getattr(impl, name)(data=b"")


def test_buffers_of_any_kind_are_accepted_by_the_row_decoders(impl: ModuleType) -> None:
    data = b"\x00\x00\x00\x2a\x00\x00\x00"
    args = ([3], [4], [4], [3], [1], [0], 1, 0, 0, 0, "utf-8", "utf-8")
    for buffer in (data, bytearray(data), memoryview(data)):
        assert impl.process_tavix_row(buffer, *args) == [42]


def test_without_decimal_numerics_are_plain_integers(impl: ModuleType) -> None:
    # The decimal module is looked up once, at import: block it first.
    script = textwrap.dedent(
        f"""
        import sys
        sys.modules["decimal"] = None
        import importlib
        impl = importlib.import_module("{impl.__name__}")
        value = impl.format_numeric(bytes.fromhex("0000000039300000"), 0, 8, 2)
        assert type(value) is int and value == 12345, repr(value)
        row = impl.process_tavix_row(b"\\x00\\x00\\x00" + bytes.fromhex("ffffff7f" + "ff" * 12),
                                     [7], [2], [16], [3], [1], [0], 1, 0, 0, 0, "utf-8", "utf-8")
        assert row == [2**127 - 1], row
        """
    )
    subprocess.run([sys.executable, "-P", "-c", script], check=True)


def test_the_source_tree_never_shadows_the_built_package() -> None:
    # Code run from the repository root (``python -m halvo_raderare`` from a
    # checkout) must get the installed package with its native extension.
    root = pathlib.Path(__file__).resolve().parent.parent
    if not (root / "pyproject.toml").exists():
        pytest.skip("the tests do not run from a checkout")
    script = "import halvo_raderare, sys; print(halvo_raderare.IMPL, halvo_raderare.__file__)"
    env = {**os.environ, "HALVO_RADERARE_IMPL": "c"}
    done = subprocess.run([sys.executable, "-c", script], cwd=root, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    impl_name, location = done.stdout.split()
    assert impl_name == "c"
    assert not location.startswith(str(root / "src"))
