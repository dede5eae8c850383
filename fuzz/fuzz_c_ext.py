"""Coverage-guided fuzz driver for the native row decoders: halvo_raderare.c_ext
and the compiled decoder of halvo_raderare.c_decoder (objects and Arrow
columns).

Each input picks one of c_ext's sixteen functions, or a CompiledDecoder built
from the same metadata, and builds its arguments from the fuzzer's bytes: byte strings with offsets and lengths, rows
described by the six metadata lists, and streams of row messages. Most inputs
are shaped like what the server sends, so that they get through the framing and
the layout into the value conversions; the rest bend the metadata, the framing
and the arguments out of shape.

A call may raise only the exceptions in ALLOWED. Any other exception, a result
that fails the checks below, a crash, a hang or a sanitizer report is a finding:
libFuzzer stops and writes the input to its artifact directory. Where the
module's behaviour is fixed for well-formed arguments the checks compare values
with what Python's own struct, datetime, decimal and codecs give; elsewhere they
check only types and shapes. The compiled decoder must give what c_ext gives
for the same metadata, and its Arrow columns, read back through the C data
interface (with ctypes: no Arrow library runs under the sanitizers), must hold
the same values, null exactly where the objects are None.

Run it through scripts/fuzz, which builds the module with AddressSanitizer,
UndefinedBehaviorSanitizer and coverage instrumentation and preloads the
runtimes. Arguments are libFuzzer's (a corpus directory, -runs=N, or the path of
a saved input to replay it).
"""

from __future__ import annotations

import codecs
import ctypes
import datetime
import decimal
import os
import struct
import sys
import warnings

import atheris

# The package's Python modules run inside the decoder (intervals, times with
# zone): instrument them too so that their branches count as coverage.
with atheris.instrument_imports(include=["halvo_raderare"]):
    import halvo_raderare.core
    import halvo_raderare.types
    from halvo_raderare import c_decoder, c_ext

# Exceptions that the module's functions may raise for bad arguments or data.
ALLOWED = (TypeError, ValueError, OverflowError, MemoryError, LookupError, decimal.DecimalException)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
INT32_EXTREMES = [0, 1, -1, 2, -2, 7, 8, 255, 256, 65535, 65536, 2**30, INT32_MAX, INT32_MAX - 7, INT32_MIN, INT32_MIN + 1]
INT64_EXTREMES = INT32_EXTREMES + [2**32, 2**32 + 3, -(2**32), INT64_MAX, INT64_MIN]

USECS_PER_DAY = 86_400_000_000
EPOCH_DATE = datetime.date(2000, 1, 1)
EPOCH = datetime.datetime(2000, 1, 1)
FIRST_DAY, LAST_DAY = -730119, 2921939  # 0001-01-01 and 9999-12-31 as day counts from 2000-01-01

# Type codes: fixed-width scalars and their struct formats, the other codes
# with a value, and codes that always give None.
SCALAR_FORMATS = {2: "<d", 3: "<i", 4: "<f", 13: "<b", 19: "<h", 20: "<q"}
FIXED_WIDTHS = {2: 8, 3: 4, 4: 4, 9: 8, 12: 1, 13: 1, 19: 2, 20: 8}
PREFIXED_TEXT_CODES = [16, 18, 21, 22, 23, 25, 26, 30, 31, 32, 33]
VALUE_CODES = sorted(set(FIXED_WIDTHS) | {6, 7, 8, 10, 11, 15} | set(PREFIXED_TEXT_CODES))
NONE_CODES = [0, 1, 5, 14, 17, 24, 27, 28, 29, 34]
ODD_CODES = [-1, 35, 64, 255, 256, 2**32 + 3, INT32_MAX, INT64_MIN, INT64_MAX]

# A test codec that maps bytes onto a mixed-width alphabet (zero characters,
# Latin-1, BMP and astral characters), rejects input starting with 0xfe and
# returns bytes instead of text for input starting with 0xff.
_ALPHABET = "\x00a \xe9\u20ac\U0001f600z\x00"


def _fuzz_codec_decode(data, errors="strict"):
    data = bytes(data)
    if data[:1] == b"\xfe":
        raise UnicodeDecodeError("halvo-fuzz", data, 0, 1, "rejected by the test codec")
    if data[:1] == b"\xff":
        return data, len(data)
    return "".join(_ALPHABET[b % len(_ALPHABET)] for b in data), len(data)


codecs.register(
    lambda name: codecs.CodecInfo(None, _fuzz_codec_decode, name="halvo-fuzz") if name == "halvo_fuzz" else None
)

COMMON_CODECS = ["utf-8", "latin-1", "cp1252", "ascii", "utf-16"]
CODEC_NAMES = COMMON_CODECS + [
    "UTF8", "utf_8", "U8", "Utf-8", "latin1", "ISO-8859-1", "iso8859_1", "l1", "windows-1252",
    "US-ASCII", "646", "utf-16-le", "utf-16-be", "utf-32", "utf-8-sig", "cp037", "koi8-r",
    "mac-roman", "cp437", "shift_jis", "gb18030", "big5", "euc-kr", "utf-7", "unicode_escape",
    "raw_unicode_escape", "idna", "punycode", "charmap", "undefined", "halvo-fuzz",
    "rot13", "hex", "base64", "zlib", "uu", "no-such-codec", "", "utf-8 ", "mbcs",
]
# Codec arguments that the argument parser itself rejects.
BAD_CODEC_ARGS = ["utf-8\x00", "utf-8\udc80", b"utf-8", None, 8]

warnings.simplefilter("ignore")  # e.g. invalid escapes seen by unicode_escape


class Finding(AssertionError):
    """A result that the module must not give."""


def fail(message, **details):
    raise Finding(message + "".join(f"\n  {key} = {value!r}" for key, value in details.items()))


def call(function, *args):
    """The function's result, or the exception if it is one of ALLOWED."""
    try:
        return function(*args)
    except ALLOWED as error:
        return error


def wrap32(value):
    return (value + 2**31) % 2**32 - 2**31


def trunc_div(a, b):
    """Division truncating toward zero, as C does."""
    quotient = abs(a) // abs(b)
    return quotient if (a >= 0) == (b > 0) else -quotient


def signed_le(raw):
    return int.from_bytes(raw, "little", signed=True)


def is_i32(*values):
    return all(type(v) is int and INT32_MIN <= v <= INT32_MAX for v in values)


def same_float(a, b):
    if a != a:
        return b != b
    return a == b and str(a) == str(b)  # str tells 0.0 from -0.0


# ---------------------------------------------------------------------------
# Generators


def pick_int(fdp, lo, hi, extremes=INT32_EXTREMES):
    """Mostly in [lo, hi], sometimes an extreme value."""
    if fdp.ConsumeIntInRange(0, 7):
        return fdp.ConsumeIntInRange(lo, hi)
    return fdp.PickValueInList(extremes)


def arg_int(fdp, lo, hi):
    """An `int` argument: pick_int, rarely outside 32 bits or not an int."""
    if fdp.ConsumeIntInRange(0, 31) == 0:
        return fdp.PickValueInList([2**31, INT32_MIN - 1, 2**64, 1.0, None, "1"])
    return pick_int(fdp, lo, hi)


def codec_name(fdp):
    r = fdp.ConsumeIntInRange(0, 63)
    if r < 40:
        return fdp.PickValueInList(COMMON_CODECS)
    if r < 60:
        return fdp.PickValueInList(CODEC_NAMES)
    if r < 62:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))
    return fdp.PickValueInList(BAD_CODEC_ARGS)


def encode_text(fdp, codec, max_chars):
    """Text in `codec` when it can encode, else raw bytes."""
    text = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, max_chars))
    if fdp.ConsumeIntInRange(0, 7) and isinstance(codec, str):
        try:
            encoded = text.encode(codec, "replace")
            if isinstance(encoded, bytes):
                return encoded
        except Exception:  # codecs without an encoder, or not text codecs
            pass
    return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, max_chars))


def scalar_bytes(fdp, max_len=24):
    return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, max_len))


def data_arg(fdp, data):
    """A `y#` argument: bytes, rarely a writable or non-bytes object."""
    if fdp.ConsumeIntInRange(0, 31):
        return data
    return fdp.PickValueInList([bytearray(data), memoryview(data), data.decode("latin-1"), None])


def exact_buffer(data):
    """A writable buffer whose allocation ends exactly where the data does
    (ctypes keeps arrays above 16 bytes in their own block), so that a read one
    byte past the end hits the sanitizer's red zone; bytes objects carry a
    trailing zero byte that hides such a read."""
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


def buffer_arg(fdp, data):
    """A `y*` argument: bytes, an exact buffer, a bytearray or a memoryview."""
    r = fdp.ConsumeIntInRange(0, 15)
    if r < 8:
        return data
    if r < 13:
        return exact_buffer(data)
    if r < 14:
        return bytearray(data)
    if r < 15:
        return memoryview(data)
    return fdp.PickValueInList([data.decode("latin-1"), None, [1, 2]])


def decimal_context(fdp):
    """The caller's decimal context: the default one, or an odd one."""
    if fdp.ConsumeIntInRange(0, 7):
        return decimal.localcontext()
    signals = [decimal.Inexact, decimal.Rounded, decimal.Overflow, decimal.Underflow,
               decimal.Clamped, decimal.InvalidOperation, decimal.Subnormal]
    context = decimal.Context(
        prec=fdp.ConsumeIntInRange(1, 40),
        rounding=fdp.PickValueInList([decimal.ROUND_HALF_EVEN, decimal.ROUND_DOWN, decimal.ROUND_CEILING]),
        Emin=fdp.PickValueInList([-9, -999999, decimal.MIN_EMIN]),
        Emax=fdp.PickValueInList([9, 999999, decimal.MAX_EMAX]),
        traps=[signal for signal in signals if fdp.ConsumeBool()],
    )
    return decimal.localcontext(context)


# ---------------------------------------------------------------------------
# Standalone functions


def fuzz_hello(fdp):
    args = [None, 1, b"x", "hello"][: fdp.ConsumeIntInRange(0, 4)]
    result = c_ext.hello(*args)
    if result != "Hello from C extension!":
        fail("hello() gave the wrong text", result=result)


SCALAR_PARSERS = [
    ("parse_int8", 1, "<b", 0),
    ("parse_int16", 2, "<h", 0),
    ("parse_int32", 4, "<i", 0),
    ("parse_int64", 8, "<q", 0),
    ("parse_float32", 4, "<f", 0.0),
    ("parse_float64", 8, "<d", 0.0),
    ("parse_bool", 1, None, False),
]


def fuzz_scalar(fdp):
    name, width, fmt, zero = fdp.PickValueInList(SCALAR_PARSERS)
    data = scalar_bytes(fdp)
    offset = arg_int(fdp, -3, len(data) + 2)
    data_in = data_arg(fdp, data)
    result = call(getattr(c_ext, name), data_in, offset)
    valid = data_in is data and is_i32(offset)
    if isinstance(result, BaseException):
        # A negative offset, or one whose end leaves 32 bits, may be refused.
        if valid and 0 <= offset and offset + width <= INT32_MAX:
            fail(f"{name} raised for valid arguments", data=data, offset=offset, error=result)
        return
    if not valid:
        fail(f"{name} accepted bad arguments", data=data_in, offset=offset, result=result)
    if type(result) is not type(zero):
        fail(f"{name} returned the wrong type", result=result)
    if 0 <= offset and offset + width <= len(data):
        raw = data[offset : offset + width]
        expected = raw[0] == 1 if fmt is None else struct.unpack(fmt, raw)[0]
    else:
        expected = zero  # short data, or a negative offset treated as short data
    if not (same_float(result, expected) if isinstance(zero, float) else result == expected):
        fail(f"{name} gave a wrong value", data=data, offset=offset, result=result, expected=expected)


def python_decode(raw, encoding):
    try:
        return raw.decode(encoding)
    except Exception as error:  # whatever the codec raises
        return error


def check_decoded(name, result, raw, codec, **details):
    expected = python_decode(raw, codec)
    if isinstance(expected, BaseException):
        if not isinstance(result, BaseException):
            fail(f"{name} decoded what the codec rejects", result=result, expected=expected, **details)
    elif result != expected or type(result) is not str:
        fail(f"{name} gave the wrong text", result=result, expected=expected, **details)


def fuzz_decode_str(fdp):
    data = scalar_bytes(fdp, 64) if fdp.ConsumeBool() else encode_text(fdp, "utf-8", 32)
    offset = arg_int(fdp, -2, len(data) + 1)
    length = arg_int(fdp, -2, len(data) + 2)
    encoding = codec_name(fdp)
    result = call(c_ext.decode_str, data, offset, length, encoding)
    if not (is_i32(offset, length) and is_i32(offset + length)) or not codec_arg_ok(encoding):
        return
    if 0 <= offset and 0 <= length and offset + length <= len(data):
        check_decoded("decode_str", result, data[offset : offset + length], encoding,
                      data=data, offset=offset, length=length, encoding=encoding)
    elif 0 <= offset and 0 <= length and offset + length > len(data) and not isinstance(result, ValueError):
        fail("decode_str read past the data", data=data, offset=offset, length=length, result=result)


def fuzz_decode_var_str(fdp):
    body = encode_text(fdp, "utf-8", 32)
    total = len(body) + 2 if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeIntInRange(0, 70)
    data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4)) + struct.pack("<H", total) + body
    data = data[: pick_int(fdp, 0, len(data))] if fdp.ConsumeIntInRange(0, 7) == 0 else data
    offset = arg_int(fdp, -2, len(data) + 1)
    encoding = codec_name(fdp)
    result = call(c_ext.decode_var_str, data, offset, encoding)
    if not (is_i32(offset) and is_i32(offset + 2)) or offset < 0 or not codec_arg_ok(encoding):
        return
    details = {"data": data, "offset": offset, "encoding": encoding}
    if offset + 2 > len(data) or struct.unpack_from("<H", data, offset)[0] <= 2:
        if result != "":
            fail("decode_var_str: a missing or empty prefix must give ''", result=result, **details)
        return
    total = struct.unpack_from("<H", data, offset)[0]
    if offset + total > len(data):
        if not isinstance(result, ValueError):
            fail("decode_var_str read past the data", result=result, **details)
        return
    check_decoded("decode_var_str", result, data[offset + 2 : offset + total], encoding, **details)


def stored_count(data, offset, width):
    """The signed count stored at `offset` with declared width `width`, or None
    when it does not lie inside the data."""
    width = min(width, 8)
    if offset < 0 or offset + width > len(data):
        return None
    return signed_le(data[offset : offset + width])


def time_text(count):
    seconds, usec = trunc_div(count, 10**6), count - trunc_div(count, 10**6) * 10**6
    minutes, second = trunc_div(seconds, 60), seconds - trunc_div(seconds, 60) * 60
    hour, minute = trunc_div(minutes, 60), minutes - trunc_div(minutes, 60) * 60
    text = "%02d:%02d:%02d" % (hour, minute, second)
    return text + (".%06d" % usec if usec else "")


def calendar_count(fdp, kind):
    """A count that is mostly a valid value of its kind."""
    r = fdp.ConsumeIntInRange(0, 3)
    if r == 0:
        return fdp.ConsumeIntInRange(INT64_MIN, INT64_MAX)
    if kind == "date":
        return fdp.ConsumeIntInRange(FIRST_DAY - 10, LAST_DAY + 10)
    if kind == "time":
        return fdp.ConsumeIntInRange(-10, USECS_PER_DAY + 10)
    return fdp.ConsumeIntInRange(FIRST_DAY * USECS_PER_DAY - 10, (LAST_DAY + 1) * USECS_PER_DAY + 10)


def fuzz_calendar(fdp):
    name = fdp.PickValueInList(["parse_date", "parse_time", "parse_timestamp"])
    kind = name.split("_")[1]
    width = pick_int(fdp, 1, 9)
    count = calendar_count(fdp, kind)
    value = count.to_bytes(8, "little", signed=True)[: max(1, min(width, 8))]
    data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 3)) + value + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 3))
    offset = arg_int(fdp, -2, len(data))
    data_in = data_arg(fdp, data)
    result = call(getattr(c_ext, name), data_in, offset, width)
    if data_in is not data or not is_i32(offset):
        return
    details = {"data": data, "offset": offset, "fldlen": width, "result": result}
    # A negative offset, or one whose end leaves 32 bits, may be refused.
    in_model = 0 <= offset and offset + min(max(width, 1), 8) <= INT32_MAX
    if type(result) is not str and (in_model or not isinstance(result, BaseException)):
        fail(f"{name} must give text", **details)
    if width < 1 or not in_model:
        return  # no stored width, or outside the data model: any text
    stored = stored_count(data, offset, width)
    # Texts are compared where Python's datetime can make them (years 1 to
    # 9999); other dates are only checked to be text.
    if name == "parse_date":
        expected = "0001-01-01"
        if stored is not None:
            days = wrap32(stored)  # only the low 32 bits are a day count
            expected = None
            if FIRST_DAY <= days <= LAST_DAY:
                expected = (EPOCH_DATE + datetime.timedelta(days=days)).isoformat()
    elif name == "parse_time":
        expected = "00:00:00" if stored is None else time_text(stored)
    else:
        expected = "0001-01-01 00:00:00.000000"
        if width == 8 and stored is not None:
            day, usecs = divmod(stored, USECS_PER_DAY)
            if day + 2451545 >= 0:  # from Julian day 0 on
                expected = None
                if FIRST_DAY <= day <= LAST_DAY:
                    stamp = EPOCH + datetime.timedelta(days=day, microseconds=usecs)
                    expected = stamp.isoformat(" ", "microseconds")
    if expected is not None and result != expected:
        fail(f"{name} gave the wrong text", expected=expected, **details)


def coefficient_width(chunk_len):
    """Bytes of the coefficient read for a declared length (32-bit, C division)."""
    if chunk_len > 11:
        return 16
    return 4 if trunc_div(chunk_len, 4) == 1 else 8


def read_coefficient(raw, width):
    if width == 4:
        return signed_le(raw[:4])
    words = struct.unpack(f"<{width // 4}I", raw[:width])
    value = 0
    for word in words:
        value = value << 32 | word
    return value - (1 << 32 * len(words)) if words[0] >> 31 else value


def matches_scaled(result, coefficient, scale):
    """A scale of 0 or more gives exactly the coefficient's digits with the
    exponent -scale, whatever the current context (same value and exponent).
    A negative scale multiplies by a power of ten under the current context:
    Decimal(coefficient) * Decimal(10) ** -scale, or the exception it raises."""
    if scale >= 0:
        expected = decimal.Decimal(f"{coefficient}E-{scale}")
        return isinstance(result, decimal.Decimal) and result.as_tuple() == expected.as_tuple()
    try:
        expected = decimal.Decimal(coefficient) * decimal.Decimal(10) ** -scale
    except decimal.DecimalException as error:
        return isinstance(result, type(error))
    return isinstance(result, decimal.Decimal) and result.as_tuple() == expected.as_tuple()


def fuzz_format_numeric(fdp):
    chunk_len = fdp.PickValueInList([4, 8, 16]) if fdp.ConsumeIntInRange(0, 3) else pick_int(fdp, -4, 20)
    data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 24))
    offset = arg_int(fdp, -2, max(0, len(data) - 3))
    scale = arg_int(fdp, 0, 40) if fdp.ConsumeIntInRange(0, 3) else arg_int(fdp, -40, 300)
    with decimal_context(fdp):
        result = call(c_ext.format_numeric, data, offset, chunk_len, scale)
        if not (is_i32(offset, scale) and is_i32(offset + chunk_len)):
            return
        details = {"data": data, "offset": offset, "chunk_len": chunk_len, "scale": scale, "result": result}
        if offset >= 0 and chunk_len >= 0 and offset + chunk_len > len(data):
            if not isinstance(result, ValueError):
                fail("format_numeric read past the data", **details)
            return
        width = coefficient_width(chunk_len)
        if offset < 0 or chunk_len < 4 or offset + width > len(data):
            if not isinstance(result, (BaseException, decimal.Decimal)):
                fail("format_numeric gave a non-Decimal", **details)
            return
        coefficient = read_coefficient(data[offset:], width)
        if isinstance(result, BaseException) and not isinstance(result, decimal.DecimalException):
            fail("format_numeric raised for valid arguments", **details)
        if not matches_scaled(result, coefficient, scale):
            fail("format_numeric gave the wrong value", coefficient=coefficient, **details)


# ---------------------------------------------------------------------------
# Rows


class Field:
    def __init__(self, code, size, true_size, varying):
        self.code, self.size, self.true_size, self.varying = code, size, true_size, varying
        self.offset = 0  # byte offset of a fixed field, index of a varying one
        self.phys = 0

    def width(self):
        """Bytes the field takes in the fixed area."""
        code, size = self.code, self.size
        if code in FIXED_WIDTHS:
            return FIXED_WIDTHS[code]
        if code in (6, 8):
            return min(max(size, 0), 8)
        if code == 7:
            return coefficient_width(wrap32(self.true_size))
        if code in (10, 11, 15):
            return min(max(size, 0), 64)
        return 0


def make_field(fdp):
    r = fdp.ConsumeIntInRange(0, 19)
    code = fdp.PickValueInList(VALUE_CODES) if r < 16 else fdp.PickValueInList(NONE_CODES if r < 18 else ODD_CODES)
    size = true_size = FIXED_WIDTHS.get(code, 0)
    if code in (6, 8):
        size = fdp.PickValueInList([4, 8, 8, 3, 1, 2, 5, 6, 7]) if fdp.ConsumeIntInRange(0, 7) else pick_int(fdp, -1, 12)
    elif code == 7:
        true_size = fdp.PickValueInList([4, 8, 16]) if fdp.ConsumeIntInRange(0, 7) else pick_int(fdp, -4, 20, INT64_EXTREMES)
        size = fdp.ConsumeIntInRange(0, 40) if fdp.ConsumeIntInRange(0, 3) else pick_int(fdp, 0, 2**20, INT64_EXTREMES)
    elif code in (9, 10, 11):
        size = (8 if code == 9 else 12) if fdp.ConsumeIntInRange(0, 3) else pick_int(fdp, 0, 20)
    elif code in (15, 25):
        size = fdp.ConsumeIntInRange(1, 24) if fdp.ConsumeIntInRange(0, 7) else pick_int(fdp, -2, 40)
    elif fdp.ConsumeIntInRange(0, 15) == 0:
        size = true_size = pick_int(fdp, -2, 20, INT64_EXTREMES)
    if code == 25 and size > 1 << 16:
        size = 1 << 16  # a code-25 value is filled to `size` characters: keep it small
    varying = code in PREFIXED_TEXT_CODES
    if fdp.ConsumeIntInRange(0, 15) == 0:
        varying = not varying
    return Field(code, size, true_size, varying)


class Schema:
    """A result's field description, laid out as the server lays out rows."""

    def __init__(self, fdp, max_fields=300, max_num_fields=INT32_MAX):
        self.max_num_fields = max_num_fields
        count = fdp.ConsumeIntInRange(0, 12) if fdp.ConsumeIntInRange(0, 15) else fdp.ConsumeIntInRange(0, max_fields)
        self.fields = [make_field(fdp) for _ in range(count)]
        self.bitmap_len = (count + 7) // 8
        cursor = 2 + self.bitmap_len + (fdp.ConsumeIntInRange(0, 3) if fdp.ConsumeIntInRange(0, 7) == 0 else 0)
        varying = 0
        for index, field in enumerate(self.fields):
            field.phys = index if fdp.ConsumeIntInRange(0, 15) else pick_int(fdp, -1, count + 8)
            if field.varying:
                field.offset, varying = varying, varying + 1
            else:
                field.offset, cursor = cursor, cursor + field.width()
        self.fixed_size = cursor
        self.num_varying = varying
        self.nulls_allowed = 1 if fdp.ConsumeIntInRange(0, 3) else fdp.PickValueInList([0, 0, 2, -1])
        self.null_chance = fdp.ConsumeIntInRange(0, 4)  # in eighths
        self.char_enc = codec_name(fdp)
        self.client_enc = self.char_enc if fdp.ConsumeBool() else codec_name(fdp)
        self.metadata_lists()
        self.plain = True  # metadata lists of plain ints
        if fdp.ConsumeIntInRange(0, 3) == 0:
            self.bend_metadata(fdp)

    def metadata_lists(self):
        fields = self.fields
        self.lists = [
            [f.code for f in fields],
            [f.size for f in fields],
            [f.true_size for f in fields],
            [f.offset for f in fields],
            [0 if f.varying else max(f.width(), 1) for f in fields],
            [f.phys for f in fields],
        ]
        self.num_fields = len(fields)
        self.fixed_fields_size = self.fixed_size
        self.num_varying_fields = self.num_varying

    def bend_metadata(self, fdp):
        """Metadata that does not match the rows, or is not what the decoder
        expects at all."""
        for _ in range(fdp.ConsumeIntInRange(1, 4)):
            r = fdp.ConsumeIntInRange(0, 14)
            target = self.lists[fdp.ConsumeIntInRange(0, 5)]
            if r < 6 and target:
                target[fdp.ConsumeIntInRange(0, len(target) - 1)] = pick_int(fdp, -4, 70, INT64_EXTREMES)
            elif r < 8:
                del target[fdp.ConsumeIntInRange(0, len(target)) :]
            elif r < 9:
                target.extend(pick_int(fdp, -4, 40) for _ in range(fdp.ConsumeIntInRange(1, 4)))
            elif r < 10:
                self.num_fields = pick_int(fdp, max(0, self.num_fields - 3), max(0, self.num_fields + 3))
                if self.num_fields > self.max_num_fields:
                    self.num_fields = self.max_num_fields
            elif r < 11:
                # At most 2**16: a decoder may size its offset table by this count.
                self.num_varying_fields = fdp.PickValueInList(
                    [pick_int(fdp, -1, self.num_varying + 3, [0, -1, 1, INT32_MIN]), 1 << 16])
            elif r < 12:
                self.fixed_fields_size = pick_int(fdp, -4, self.fixed_size + 8)
            elif target:
                self.plain = False
                target[fdp.ConsumeIntInRange(0, len(target) - 1)] = self.odd_item(fdp)
        self.limit_padding()
        if fdp.ConsumeIntInRange(0, 7) == 0:
            self.plain = False
            index = fdp.ConsumeIntInRange(0, 5)
            self.lists[index] = fdp.PickValueInList([tuple, MetadataList, lambda items: None])(self.lists[index])

    def limit_padding(self):
        """A code-25 value is filled with spaces to its declared width: keep
        widths below 2**16 so that no call legitimately builds huge strings."""
        codes, sizes = self.lists[0], self.lists[1]
        if isinstance(codes, list) and isinstance(sizes, list):
            for i, (code, size) in enumerate(zip(codes, sizes)):
                if code == 25 and type(size) is int and wrap32(size) > 1 << 16:
                    sizes[i] = 1 << 16

    def odd_item(self, fdp):
        lists = self.lists
        kind = fdp.ConsumeIntInRange(0, 5)
        if kind == 0:
            return fdp.PickValueInList([2**64, -(2**64), 1.5, None, "3", b"\x03"])
        if kind == 1:
            return True
        if kind == 2:
            return Index(3, lambda: None)
        if kind == 3:
            return Index(3, lambda: [lst.clear() for lst in lists if isinstance(lst, list)])
        if kind == 4:
            return Index(None, lambda: None)  # __index__ returns a non-int
        return Index(ValueError, lambda: None)

    def args(self, data):
        return (data, *self.lists, self.num_fields, self.nulls_allowed, self.fixed_fields_size,
                self.num_varying_fields, self.char_enc, self.client_enc)

    def make_row(self, fdp):
        row = bytearray(fdp.ConsumeBytes(2).ljust(2, b"\0"))
        row += bytes(self.bitmap_len)
        if self.nulls_allowed:
            for field in self.fields:
                if 0 <= field.phys < 8 * self.bitmap_len and fdp.ConsumeIntInRange(0, 7) < self.null_chance:
                    row[2 + (field.phys >> 3)] |= 1 << (field.phys & 7)
        row += bytes(max(0, self.fixed_size - len(row)))
        varying = []
        for field in self.fields:
            if field.varying:
                varying.append(self.varying_value(fdp, field))
            else:
                value = self.fixed_value(fdp, field)
                row[field.offset : field.offset + len(value)] = value
        for value in varying:
            row += value
        r = fdp.ConsumeIntInRange(0, 15)
        if r == 0:
            del row[pick_int(fdp, 0, len(row)) :]
        elif r == 1 and row:
            for _ in range(fdp.ConsumeIntInRange(1, 4)):
                row[fdp.ConsumeIntInRange(0, len(row) - 1)] = fdp.ConsumeIntInRange(0, 255)
        elif r == 2:
            row += fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
        return bytes(row)

    def fixed_value(self, fdp, field):
        code, width = field.code, field.width()
        if code in (6, 8, 9):
            count = calendar_count(fdp, {6: "date", 8: "time", 9: "timestamp"}[code])
            return count.to_bytes(8, "little", signed=True)[:width]
        if code == 11 and width >= 5 and fdp.ConsumeIntInRange(0, 3):
            usecs = fdp.ConsumeIntInRange(0, USECS_PER_DAY - 1).to_bytes(8, "little")[: min(width - 4, 8)]
            zone = fdp.ConsumeIntInRange(-86399, 86399).to_bytes(4, "little", signed=True)
            return usecs.ljust(width - 4, b"\0") + zone
        if code == 15:
            return encode_text(fdp, self.char_enc, width)[:width].ljust(width, b"\0")
        if code == 12 and fdp.ConsumeIntInRange(0, 3):
            return bytes([fdp.ConsumeIntInRange(0, 1)])
        return fdp.ConsumeBytes(width).ljust(width, b"\0")

    def varying_value(self, fdp, field):
        if field.code in PREFIXED_TEXT_CODES:
            codec = self.client_enc if field.code in (25, 26) else self.char_enc
            body = encode_text(fdp, codec, 40)
        else:
            body = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
        total = len(body) + 2
        if fdp.ConsumeIntInRange(0, 15) == 0:
            total = fdp.PickValueInList([0, 1, 2, total + 1, total + 7, 65535])
        value = struct.pack("<H", total) + body
        return value + b"\0" if len(value) % 2 else value


class MetadataList(list):
    """A list subclass: accepted as metadata like a list."""


class Index:
    """A metadata item that is not an int but has __index__, which may run code
    (such as emptying the metadata lists) before giving its value."""

    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __index__(self):
        self.effect()
        if isinstance(self.value, type):
            raise self.value("refused by the test item")
        return self.value


def expected_fields(row, schema):
    """For each field of a row decoded with plain metadata: ("null",) for a
    null field, ("none",) for an offset outside the row, ("skip",) where the
    outcome is the decoder's choice, else ("value", data_off, descriptor)."""
    lists, n = schema.lists, schema.num_fields
    bitmap_len = (n + 7) // 8
    nulls, fixed_size, num_varying = schema.nulls_allowed, schema.fixed_fields_size, schema.num_varying_fields
    table = []

    def varying_offset(index):
        current = fixed_size if not table else table[-1][1]
        while len(table) <= index:
            start = current
            if current + 2 <= len(row) and len(table) < num_varying - 1:
                vlen = struct.unpack_from("<H", row, current)[0]
                current += vlen + (vlen & 1)
            table.append((start, current))
        return table[index][0]

    for i in range(n):
        phys, code, size, true_size, offset, fixed = (lst[i] if i < len(lst) else 0 for lst in
                                                      (lists[5], *lists[:5]))
        if nulls and (phys < 0 or 0 <= phys >> 3 < bitmap_len):
            if phys < 0 or 2 + (phys >> 3) >= len(row):
                yield ("skip",)  # no bitmap position, or a bitmap byte outside the row
                continue
            if row[2 + (phys >> 3)] >> (phys & 7) & 1:
                yield ("null",)
                continue
        if fixed == 0 and num_varying > 0:
            if not 0 <= offset < num_varying or fixed_size < 0:
                yield ("skip",)
                continue
            data_off = varying_offset(offset)
        else:
            data_off = wrap32(offset)
        if not 0 <= data_off <= len(row):
            yield ("none",)
        else:
            yield ("value", data_off, code, size, true_size)


def expected_value(row, data_off, code, size, true_size, schema):
    """What field conversion `code` gives for the bytes at `data_off`; SKIP
    where the decoder may choose, or a predicate for values it checks."""
    rest = row[data_off:]
    if code in SCALAR_FORMATS:
        fmt = SCALAR_FORMATS[code]
        return struct.unpack_from(fmt, rest)[0] if len(rest) >= struct.calcsize(fmt) else None
    if code == 12:
        return rest[:1] == b"\x01"
    if code in (6, 8):
        if size < 1:
            return SKIP
        count = stored_count(rest, 0, size)
        if count is None:
            return None
        if code == 8:
            if not 0 <= count < USECS_PER_DAY:
                return None
            return (datetime.datetime.min + datetime.timedelta(microseconds=count)).time()
        days = wrap32(count)
        if FIRST_DAY <= days <= LAST_DAY:
            return EPOCH_DATE + datetime.timedelta(days=days)
        return None if -2520114 <= days <= 534350797 else SKIP
    if code == 9:
        if size < 8 or len(rest) < 8:
            return None
        day, usecs = divmod(signed_le(rest[:8]), USECS_PER_DAY)
        if FIRST_DAY <= day <= LAST_DAY:
            return EPOCH + datetime.timedelta(days=day, microseconds=usecs)
        return None
    if code == 7:
        width = coefficient_width(wrap32(true_size))
        if len(rest) < width:
            return None
        coefficient = read_coefficient(rest, width)
        return lambda value: matches_scaled(value, coefficient, size & 0xFF)
    if code in (10, 11):
        if size < 5:
            return SKIP
        if len(rest) < size:
            return None
        time_part = signed_le(rest[: min(size - 4, 8)])
        word = signed_le(rest[size - 4 : size])
        if code == 10:
            return halvo_raderare.core.Interval(time_part, 0, word)
        try:
            return halvo_raderare.types.timetz_out_timetzadt(time_part, word)
        except ValueError:
            return None
    if code == 15:
        size = wrap32(size)  # text conversions take the width as a 32-bit int
        if size < 1 or len(rest) < size:
            return None
        text = python_decode(rest[:size], schema.char_enc)
        return None if isinstance(text, BaseException) else text.rstrip("\x00").ljust(size)
    if code in PREFIXED_TEXT_CODES:
        if len(rest) < 2:
            return None
        total = struct.unpack_from("<H", rest)[0]
        if total <= 2 or total > len(rest):
            return None
        text = python_decode(rest[2:total], schema.client_enc if code in (25, 26) else schema.char_enc)
        if isinstance(text, BaseException) or not isinstance(text, str):
            return None
        return text.rstrip("\x00").ljust(wrap32(size)) if code == 25 else text
    return None


SKIP = object()


def same_value(value, expected):
    if callable(expected) and not isinstance(expected, type):
        return expected(value)
    if type(value) is not type(expected):
        return False
    if isinstance(value, float):
        return same_float(value, expected)
    if isinstance(value, datetime.time):
        return value == expected and value.tzinfo == expected.tzinfo
    return value == expected


def check_row(values, row, schema, **details):
    """Checks a decoded row against the description it was decoded with."""
    if type(values) is not list or len(values) != schema.num_fields:
        fail("a row must be a list of numFields values", values=values, row=row, **details)
    if not schema.plain:
        return
    for index, (value, outcome) in enumerate(zip(values, expected_fields(row, schema))):
        if outcome[0] == "skip":
            continue
        expected = None if outcome[0] != "value" else expected_value(row, *outcome[1:], schema)
        if expected is not SKIP and not same_value(value, expected):
            fail(f"field {index} decoded wrongly", value=value, expected=expected, outcome=outcome,
                 row=row, **details)


def well_formed(schema):
    """True when the call has no reason to raise: plain int metadata within 64
    bits, numFields >= 0 and codec names the argument parser accepts."""
    ints = all(isinstance(lst, list) and all(type(x) is int and INT64_MIN <= x <= INT64_MAX for x in lst)
               for lst in schema.lists)
    return schema.plain and ints and schema.num_fields >= 0 and all(
        codec_arg_ok(name) for name in (schema.char_enc, schema.client_enc))


def codec_arg_ok(name):
    """True for a codec argument that the "s" format accepts."""
    if type(name) is not str or "\x00" in name:
        return False
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def is_buffer(data):
    return isinstance(data, (bytes, bytearray, memoryview, ctypes.Array))


def describe(schema):
    return {"metadata": schema.lists, "numFields": schema.num_fields, "nullsAllowed": schema.nulls_allowed,
            "fixedFieldsSize": schema.fixed_fields_size, "numVaryingFields": schema.num_varying_fields,
            "char_enc": schema.char_enc, "client_enc": schema.client_enc}


def fuzz_row(fdp):
    schema = Schema(fdp)
    row = schema.make_row(fdp)
    if fdp.ConsumeIntInRange(0, 31) == 0:
        schema.num_fields = fdp.PickValueInList([INT32_MAX, 8 * len(row) + 1, -1, INT32_MIN])
    data = buffer_arg(fdp, row)
    with decimal_context(fdp):
        result = call(c_ext.process_tavix_row, *schema.args(data))
        details = describe(schema)
        short = schema.num_fields >= 0 and len(row) < (schema.num_fields + 7) // 8
        checked = well_formed(schema) and is_buffer(data)
        if isinstance(result, BaseException):
            if checked and not short:
                fail("process_tavix_row raised for well-formed arguments", error=result, row=row, **details)
            if checked and short and not isinstance(result, ValueError):
                fail("a row shorter than its bitmap must raise ValueError", error=result, row=row, **details)
            return
        if schema.num_fields < 0 or short:
            fail("process_tavix_row decoded a row it cannot hold", values=result, row=row, **details)
        check_row(result, row, schema, **details)


def make_stream(fdp, schema):
    """Row messages, with now and then a message of another type, a length
    that lies, or garbage; and the framing a decoder must find in it."""
    stream = b""
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        row = schema.make_row(fdp)
        header = fdp.ConsumeBytes(8).ljust(8, b"\0")
        r = fdp.ConsumeIntInRange(0, 15)
        if r < 12:
            stream += b"Y" + header + len(row).to_bytes(4, "big") + row
        elif r < 14:
            length = fdp.PickValueInList([0, 1, len(row) - 1, len(row) + 1, 2**31, 2**32 - 1]) % 2**32
            stream += b"Y" + header + length.to_bytes(4, "big") + row
        elif r < 15:
            stream += bytes([fdp.PickValueInList(list(b"DCZEy\0"))]) + header + len(row).to_bytes(4, "big") + row
        else:
            stream += fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    if fdp.ConsumeIntInRange(0, 3) == 0:
        stream = stream[: fdp.ConsumeIntInRange(0, len(stream))]
    return stream


def framing(stream, bitmap_len):
    """(row data of each complete row message, bytes consumed, short) where
    short tells that a complete message is too short for the bitmap."""
    rows, end = [], 0
    while end + 13 <= len(stream) and stream[end] == ord("Y"):
        length = int.from_bytes(stream[end + 9 : end + 13], "big")
        if end + 13 + length > len(stream):
            break
        if length < bitmap_len:
            return rows, end, True
        rows.append(stream[end + 13 : end + 13 + length])
        end += 13 + length
    return rows, end, False


def fuzz_batch(fdp):
    # Unlike a single row, a batch allocates per field before it looks at any data.
    schema = Schema(fdp, max_num_fields=1000)
    stream = make_stream(fdp, schema)
    data = buffer_arg(fdp, stream)
    with decimal_context(fdp):
        result = call(c_ext.process_tavix_batch, *schema.args(data))
        details = describe(schema)
        rows, consumed, short = framing(stream, (max(schema.num_fields, 0) + 7) // 8)
        checked = well_formed(schema) and is_buffer(data)
        if isinstance(result, BaseException):
            if checked and not short:
                fail("process_tavix_batch raised for well-formed arguments", error=result, stream=stream, **details)
            if checked and short and not isinstance(result, ValueError):
                fail("a row message shorter than the bitmap must raise ValueError", error=result, stream=stream, **details)
            return
        if schema.num_fields < 0:
            fail("process_tavix_batch accepted a negative numFields", result=result, **details)
        if type(result) is not tuple or len(result) != 2 or type(result[0]) is not list or type(result[1]) is not int:
            fail("process_tavix_batch must give (list, int)", result=result, stream=stream, **details)
        decoded, decoded_consumed = result
        if not 0 <= decoded_consumed <= len(stream):
            fail("bytes_consumed outside the buffer", result=result, stream=stream, **details)
        if not schema.plain:
            return
        if short or decoded_consumed != consumed or len(decoded) != len(rows):
            fail("process_tavix_batch framed the stream wrongly", rows=len(decoded), consumed=decoded_consumed,
                 expected_rows=len(rows), expected_consumed=consumed, short=short, stream=stream, **details)
        for values, row in zip(decoded, rows):
            check_row(values, row, schema, **details)


# ---------------------------------------------------------------------------
# The compiled decoder and its Arrow columns


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.c_void_p),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

EPOCH_1970 = datetime.datetime(1970, 1, 1)


def _bytes_at(address, size):
    return ctypes.string_at(address, size) if size else b""


def _valid(array, index):
    validity = array.buffers[0] if array.n_buffers else None
    if array.n_buffers == 0:
        return False
    if not validity:
        return True
    return bool(_bytes_at(validity, index // 8 + 1)[index // 8] >> (index % 8) & 1)


def arrow_values(schema, array):
    """A column's values as Python objects, read from its Arrow buffers:
    None where the validity bitmap says null."""
    fmt = schema.format.decode()
    n = array.length
    if fmt == "+s":
        children = [arrow_values(schema.children[k].contents, array.children[k].contents)
                    for k in range(schema.n_children)]
        return [tuple(child[i] for child in children) if _valid(array, i) else None for i in range(n)]
    if fmt == "n":
        return [None] * n
    if fmt == "b":
        bits = _bytes_at(array.buffers[1], (n + 7) // 8)
        return [bool(bits[i // 8] >> (i % 8) & 1) if _valid(array, i) else None for i in range(n)]
    if fmt == "u":
        offsets = struct.unpack(f"<{n + 1}i", _bytes_at(array.buffers[1], 4 * (n + 1)))
        data = _bytes_at(array.buffers[2], offsets[-1])
        return [data[offsets[i]:offsets[i + 1]].decode("utf-8") if _valid(array, i) else None for i in range(n)]
    widths = {"c": "b", "s": "h", "i": "i", "l": "q", "f": "f", "g": "d", "tdD": "i", "ttu": "q", "tsu:": "q"}
    if fmt in widths:
        code = widths[fmt]
        raw = struct.unpack(f"<{n}{code}", _bytes_at(array.buffers[1], n * struct.calcsize(code)))
        convert = {"tdD": lambda v: datetime.date(1970, 1, 1) + datetime.timedelta(days=v),
                   "ttu": lambda v: (datetime.datetime.min + datetime.timedelta(microseconds=v)).time(),
                   "tsu:": lambda v: EPOCH_1970 + datetime.timedelta(microseconds=v)}.get(fmt, lambda v: v)
        return [convert(raw[i]) if _valid(array, i) else None for i in range(n)]
    raw = _bytes_at(array.buffers[1], 16 * n)
    if fmt == "tin":
        return [struct.unpack_from("<iiq", raw, 16 * i) if _valid(array, i) else None for i in range(n)]
    if fmt.startswith("d:38,"):
        scale = int(fmt[5:])
        return [decimal.Decimal(int.from_bytes(raw[16 * i:16 * i + 16], "little", signed=True)).scaleb(
            -scale, decimal.Context(prec=60)) if _valid(array, i) else None for i in range(n)]
    fail("an Arrow format the column path must not make", format=fmt)


def arrow_columns(batch):
    """Each column of an ArrowBatch, as (format, values), read through
    __arrow_c_array__; the capsules release everything when they go."""
    schema_capsule, array_capsule = batch.__arrow_c_array__()
    schema = ArrowSchema.from_address(_capsule_pointer(schema_capsule, b"arrow_schema"))
    array = ArrowArray.from_address(_capsule_pointer(array_capsule, b"arrow_array"))
    if schema.format != b"+s" or array.length != batch.num_rows or array.null_count != 0:
        fail("a batch must be a struct array of its rows", format=schema.format, length=array.length)
    columns = []
    for k in range(schema.n_children):
        child_schema, child_array = schema.children[k].contents, array.children[k].contents
        values = arrow_values(child_schema, child_array)
        nulls = sum(value is None for value in values)
        if child_array.null_count != nulls:
            fail("a column's null_count must count its nulls", null_count=child_array.null_count, nulls=nulls)
        columns.append((child_schema.format.decode(), values))
    return columns


def same_as_object(fmt, value, expected):
    """Whether an Arrow value is the object path's value under the column
    path's mapping."""
    if value is None or expected is None:
        return value is None and expected is None
    if fmt == "tin":
        return value == (expected.months, expected.days, expected.microseconds * 1000)
    if fmt == "+s":
        return value == (expected.replace(tzinfo=None), int(expected.utcoffset().total_seconds()))
    if fmt == "u" and isinstance(expected, decimal.Decimal):
        return value == str(expected)
    if fmt in ("f", "g"):
        return same_float(value, expected)
    if fmt.startswith("d:"):
        return value == expected
    return type(value) is type(expected) and value == expected


def fuzz_compiled(fdp):
    schema = Schema(fdp, max_num_fields=1000)
    with decimal_context(fdp):
        decoder = call(c_decoder.CompiledDecoder, *schema.args(b"")[1:])
        if isinstance(decoder, BaseException):
            return
        details = describe(schema)
        what = fdp.ConsumeIntInRange(0, 3)
        if what == 0:
            row = schema.make_row(fdp)
            data = buffer_arg(fdp, row)
            got = call(decoder.row, data)
            if schema.plain:
                want = call(c_ext.process_tavix_row, *schema.args(data))
                if type(got) is not type(want) or (not isinstance(got, BaseException) and not all(
                        same_value(a, b) for a, b in zip(got, want, strict=True))):
                    fail("CompiledDecoder.row differs from process_tavix_row", got=got, want=want, row=row, **details)
            return
        stream = make_stream(fdp, schema)
        data = buffer_arg(fdp, stream)
        rows, consumed, short = framing(stream, (max(schema.num_fields, 0) + 7) // 8)
        if what == 1:
            counted = call(decoder.frame, data)
            if is_buffer(data) and counted != (len(rows), consumed, counted[2]):
                fail("CompiledDecoder.frame framed the stream wrongly", got=counted, rows=len(rows),
                     consumed=consumed, stream=stream, **details)
            return
        if what == 2:
            got = call(decoder.batch, data)
            if isinstance(got, BaseException):
                if is_buffer(data):
                    fail("CompiledDecoder.batch raised for a buffer", error=got, stream=stream, **details)
                return
            if got[1] != consumed or len(got[0]) != len(rows) or (got[2] == "short_row") != short:
                fail("CompiledDecoder.batch framed the stream wrongly", rows=len(got[0]), consumed=got[1],
                     stop=got[2], expected_rows=len(rows), expected_consumed=consumed, stream=stream, **details)
            if schema.plain:
                for values, row in zip(got[0], rows):
                    check_row(values, row, schema, **details)
            return
        max_rows = fdp.PickValueInList([None, None, 1, 2, 5])
        got = call(decoder.arrow_batch, data, max_rows)
        if isinstance(got, BaseException):
            if is_buffer(data) and not isinstance(got, (ValueError, MemoryError)):
                fail("CompiledDecoder.arrow_batch raised for a buffer", error=got, stream=stream, **details)
            return
        batch, batch_consumed, stop = got
        objects, object_consumed, object_stop = decoder.batch(stream)
        taken = batch.num_rows
        if taken > len(objects) or (max_rows is None and stop != "full" and (
                batch_consumed != object_consumed or stop != object_stop)):
            fail("arrow_batch and batch frame the stream differently", arrow=(taken, batch_consumed, stop),
                 objects=(len(objects), object_consumed, object_stop), stream=stream, **details)
        for index, (fmt, values) in enumerate(arrow_columns(batch)):
            for row_index in range(taken):
                expected = objects[row_index][index]
                if not same_as_object(fmt, values[row_index], expected):
                    fail("an Arrow value differs from the object path's", column=index, row=row_index,
                         format=fmt, arrow=values[row_index], obj=expected, stream=stream, **details)


def fuzz_arity(fdp):
    """Wrong numbers of arguments and keyword arguments are refused."""
    name = fdp.PickValueInList(["decode_str", "decode_var_str", "parse_int32", "parse_date", "format_numeric",
                                "process_tavix_row", "process_tavix_batch"])
    args = (b"\0" * 16, 0, 4, 2, [], [], [], [], [], [], 0, 0, 0, 0, "utf-8", "utf-8")
    count = fdp.ConsumeIntInRange(0, len(args))
    kwargs = {"offset": 0} if fdp.ConsumeBool() else {}
    try:
        result = getattr(c_ext, name)(*args[:count], **kwargs)
    except TypeError:
        return
    if kwargs or count not in {"decode_str": (4,), "decode_var_str": (3,), "parse_int32": (2,), "parse_date": (3,),
                               "format_numeric": (4,)}.get(name, (13,)):
        fail(f"{name} accepted {count} arguments and {kwargs}", result=result)


TARGETS = (
    [fuzz_hello, fuzz_arity]
    + [fuzz_scalar] * 4
    + [fuzz_decode_str] * 2
    + [fuzz_decode_var_str] * 2
    + [fuzz_calendar] * 3
    + [fuzz_format_numeric] * 3
    + [fuzz_row] * 8
    + [fuzz_batch] * 8
    + [fuzz_compiled] * 8
)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    fdp.PickValueInList(TARGETS)(fdp)


def main():
    for module, variable in ((c_ext, "HALVO_FUZZ_EXTENSION"), (c_decoder, "HALVO_FUZZ_DECODER_EXTENSION")):
        expected = os.environ.get(variable)
        if expected and os.path.realpath(module.__file__) != os.path.realpath(expected):
            sys.exit(f"error: fuzzing {module.__file__}, not the instrumented build {expected}")
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
