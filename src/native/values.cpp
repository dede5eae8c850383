// Value conversions of the row format: text, calendar values, scaled
// numerics, intervals and times with zone, as row field conversions and as
// the module's standalone functions.
#include "values.h"

#include <datetime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace halvo {

namespace {

// Process-wide references, set at import and kept until the process ends.
PyObject* DecimalType = nullptr;  // decimal.Decimal, or nullptr when unavailable

// ---------------------------------------------------------------------------
// Text

bool is_ascii(const uint8_t* bytes, int64_t length) noexcept {
    uint64_t seen = 0;
    int64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        seen |= word;
    }
    for (; i < length; ++i) {
        seen |= bytes[i];
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

// ASCII bytes as a str: a copy into a new compact string, no decoding.
PyObject* ascii_text(const uint8_t* bytes, int64_t length) noexcept {
    PyObject* text = PyUnicode_New(length, 127);
    if (text != nullptr && length != 0) {  // the empty string is shared: never write to it
        std::memcpy(PyUnicode_1BYTE_DATA(text), bytes, static_cast<size_t>(length));
    }
    return text;
}

// ASCII bytes followed by spaces up to `width` characters, in one allocation.
PyObject* padded_ascii_text(const uint8_t* bytes, int64_t length, int64_t width) noexcept {
    const int64_t total = std::max(length, width);
    PyObject* text = PyUnicode_New(total, 127);
    if (text == nullptr || total == 0) {
        return text;  // the empty string is a shared object and must not be written to
    }
    Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
    std::memcpy(chars, bytes, static_cast<size_t>(length));
    std::memset(chars + length, ' ', static_cast<size_t>(total - length));
    return text;
}

// UTF-8 in two passes: the first checks that the bytes are well-formed and
// finds the length in characters and the widest character, the second writes
// the characters at the width of the string that holds them. Well-formed means
// what the interpreter's strict decoder accepts: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut-off sequence.

struct Utf8Scan {
    bool well_formed;
    int64_t length;
    Py_UCS4 max_char;
};

Utf8Scan scan_utf8(const uint8_t* bytes, int64_t size) noexcept {
    Utf8Scan scan{true, 0, 0};
    int64_t i = 0;
    while (i < size) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            scan.max_char = std::max<Py_UCS4>(scan.max_char, lead);
            ++scan.length;
            ++i;
            continue;
        }
        // The second byte's range depends on the lead byte; later ones are 80..BF.
        int64_t width;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        Py_UCS4 code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            code = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            code = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return {false, 0, 0};
        }
        if (width > size - i || bytes[i + 1] < low || bytes[i + 1] > high) {
            return {false, 0, 0};
        }
        for (int64_t k = 1; k < width; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return {false, 0, 0};
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        scan.max_char = std::max(scan.max_char, code);
        ++scan.length;
        i += width;
    }
    return scan;
}

// Writes the characters of well-formed UTF-8.
template <typename Char>
void write_utf8(const uint8_t* bytes, int64_t size, Char* out) noexcept {
    const uint8_t* const end = bytes + size;
    while (bytes < end) {
        const Py_UCS4 lead = *bytes;
        if (lead < 0x80) {
            *out++ = static_cast<Char>(lead);
            bytes += 1;
        } else if (lead < 0xE0) {
            *out++ = static_cast<Char>(((lead & 0x1F) << 6) | (bytes[1] & 0x3F));
            bytes += 2;
        } else if (lead < 0xF0) {
            *out++ = static_cast<Char>(((lead & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F));
            bytes += 3;
        } else {
            *out++ = static_cast<Char>(((lead & 0x07) << 18) | ((bytes[1] & 0x3FU) << 12) |
                                       ((bytes[2] & 0x3F) << 6) | (bytes[3] & 0x3F));
            bytes += 4;
        }
    }
}

// Strict UTF-8 decoding. Bytes that are not well-formed go to the
// interpreter's decoder, which raises its own UnicodeDecodeError.
PyObject* decode_utf8(const uint8_t* bytes, int64_t size) noexcept {
    const Utf8Scan scan = scan_utf8(bytes, size);
    if (!scan.well_formed) {
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), size, nullptr);
    }
    PyObject* text = PyUnicode_New(scan.length, scan.max_char);
    if (text == nullptr || scan.length == 0) {
        return text;  // the empty string is shared: never write to it
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            write_utf8(bytes, size, PyUnicode_1BYTE_DATA(text));
            break;
        case PyUnicode_2BYTE_KIND:
            write_utf8(bytes, size, PyUnicode_2BYTE_DATA(text));
            break;
        default:
            write_utf8(bytes, size, PyUnicode_4BYTE_DATA(text));
            break;
    }
    return text;
}

int64_t length_without_trailing_zero_bytes(const uint8_t* bytes, int64_t length) noexcept {
    while (length > 0 && bytes[length - 1] == 0) {
        --length;
    }
    return length;
}

// `text` without its trailing U+0000 characters. Never fails: when the
// shorter string cannot be made, `text` itself is returned.
PyObject* str_rstrip_null(PyObject* text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* chars = PyUnicode_DATA(text);
    Py_ssize_t new_length = length;
    while (new_length > 0 && PyUnicode_READ(kind, chars, new_length - 1) == 0) {
        --new_length;
    }
    if (new_length == length) {
        return Py_NewRef(text);
    }
    PyObject* trimmed = PyUnicode_Substring(text, 0, new_length);
    if (trimmed == nullptr) {
        PyErr_Clear();
        return Py_NewRef(text);
    }
    return trimmed;
}

// `text` followed by spaces up to `width` characters. Never fails: when the
// longer string cannot be made, `text` itself is returned.
PyObject* str_ljust_spaces(PyObject* text, Py_ssize_t width) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length >= width) {
        return Py_NewRef(text);
    }
    PyObject* result = PyUnicode_New(width, PyUnicode_MAX_CHAR_VALUE(text));
    if (result == nullptr || PyUnicode_CopyCharacters(result, 0, text, 0, length) < 0 ||
        PyUnicode_Fill(result, length, width - length, ' ') < 0) {
        Py_XDECREF(result);
        PyErr_Clear();
        return Py_NewRef(text);
    }
    return result;
}

// Decoded text without trailing U+0000 characters, filled to `width` characters.
PyObject* stripped_and_padded(PyObject* decoded, Py_ssize_t width) noexcept {
    OwnedRef trimmed(str_rstrip_null(decoded));
    return str_ljust_spaces(trimmed.get(), width);
}

// Decodes text to be stripped of trailing zero characters and filled to
// `width`. Bytes that are all ASCII need no codec when the codec maps ASCII
// to itself.
PyObject* padded_text(const uint8_t* bytes, int64_t length, int64_t width,
                      const TextCodec& codec) noexcept {
    if (codec.ascii_compatible() && is_ascii(bytes, length)) {
        return padded_ascii_text(bytes, length_without_trailing_zero_bytes(bytes, length), width);
    }
    OwnedRef decoded(codec.decode(bytes, length));
    if (!decoded) {
        return nullptr;
    }
    return stripped_and_padded(decoded.get(), width);
}

bool equals_normalized(const char* name, const char* canonical) noexcept {
    // Case and the separators '-', '_' and ' ' do not matter in codec names.
    for (;; ++name, ++canonical) {
        char c = *name;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '-' || c == ' ') {
            c = '_';
        }
        if (c != *canonical) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
}

// True when `object` is a str equal to the ASCII `expected`.
bool is_text_equal(PyObject* object, const char* expected) noexcept {
    return object != nullptr && PyUnicode_Check(object) &&
           PyUnicode_CompareWithASCIIString(object, expected) == 0;
}

// An attribute that may be missing: empty when it is (no exception set);
// `failed` when the lookup failed any other way (the exception is left set).
struct OptionalAttribute {
    OwnedRef value;
    bool failed;
};

OptionalAttribute optional_attribute(PyObject* object, const char* name) noexcept {
    PyObject* value = nullptr;
    const int found = PyObject_GetOptionalAttrString(object, name, &value);
    return {OwnedRef(value), found < 0};
}

// The outcome of a probe that makes several lookups: Failed means one of them
// failed for another reason than absence, and its exception is left set.
enum class Probe : uint8_t { Found, Absent, Failed };

// Finds the decoding table of a single-byte codec generated from a charmap,
// as the standard library's `encodings` modules are: its decoder is the
// `decode` method of the module's `Codec` class, which decodes through the
// module's 256-character `decoding_table`.
Probe probe_charmap_table(PyObject* decoder, OwnedRef& table) noexcept {
    if (!PyMethod_Check(decoder)) {
        return Probe::Absent;
    }
    PyObject* codec_type = reinterpret_cast<PyObject*>(Py_TYPE(PyMethod_GET_SELF(decoder)));
    const OptionalAttribute module_name = optional_attribute(codec_type, "__module__");
    if (module_name.failed) {
        return Probe::Failed;
    }
    if (!module_name.value || !PyUnicode_Check(module_name.value.get())) {
        return Probe::Absent;
    }
    const char* name = PyUnicode_AsUTF8(module_name.value.get());
    if (name == nullptr) {
        return Probe::Failed;
    }
    static constexpr char kStandardCodecs[] = "encodings.";
    if (std::strncmp(name, kStandardCodecs, sizeof kStandardCodecs - 1) != 0) {
        return Probe::Absent;
    }
    OwnedRef module(PyImport_GetModule(module_name.value.get()));
    if (!module) {
        return PyErr_Occurred() ? Probe::Failed : Probe::Absent;
    }
    const OptionalAttribute codec_class = optional_attribute(module.get(), "Codec");
    if (codec_class.failed || !codec_class.value) {
        return codec_class.failed ? Probe::Failed : Probe::Absent;
    }
    const OptionalAttribute codec_decode = optional_attribute(codec_class.value.get(), "decode");
    if (codec_decode.failed) {
        return Probe::Failed;
    }
    OptionalAttribute decoding_table = optional_attribute(module.get(), "decoding_table");
    if (decoding_table.failed) {
        return Probe::Failed;
    }
    PyObject* found = decoding_table.value.get();
    if (codec_decode.value.get() != PyMethod_GET_FUNCTION(decoder) || found == nullptr ||
        !PyUnicode_CheckExact(found) || PyUnicode_GET_LENGTH(found) != 256) {
        return Probe::Absent;
    }
    table = std::move(decoding_table.value);
    return Probe::Found;
}

bool table_maps_ascii_to_itself(PyObject* table) noexcept {
    const int kind = PyUnicode_KIND(table);
    const void* chars = PyUnicode_DATA(table);
    for (Py_UCS4 byte = 0; byte < 128; ++byte) {
        if (PyUnicode_READ(kind, chars, byte) != byte) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Calendar

constexpr int32_t kJulianDayOf2000 = 2451545;
constexpr int64_t kUsecsPerDay = 86400000000LL;
constexpr int64_t kUsecsPerSecond = 1000000LL;

// Signed 32-bit arithmetic that wraps modulo 2^32: sums and products are
// formed on unsigned values and converted back (modular since C++20).
constexpr int32_t add32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t sub32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t mul32(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

struct CalendarDate {
    int32_t year;
    int32_t month;
    int32_t day;
};

// Julian day number to proleptic Gregorian date (Fliegel and Van Flandern).
// Outside the days -4900-03-01 to 1465002-10-17 the fields are not a date;
// they are passed on as the wrapping 32-bit formulas give them. Every divisor
// is positive, so the truncating divisions cannot overflow.
constexpr CalendarDate j2date_c(int32_t jd) noexcept {
    int32_t l = add32(jd, 68569);
    const int32_t n = mul32(4, l) / 146097;
    l = sub32(l, add32(mul32(146097, n), 3) / 4);
    const int32_t i = mul32(4000, add32(l, 1)) / 1461001;
    l = add32(sub32(l, mul32(1461, i) / 4), 31);
    const int32_t j = mul32(80, l) / 2447;
    const int32_t day = sub32(l, mul32(2447, j) / 80);
    l = j / 11;
    const int32_t month = sub32(add32(j, 2), mul32(12, l));
    const int32_t year = add32(add32(mul32(100, sub32(n, 49)), i), l);
    return {year, month, day};
}

// The day count is the low 32 bits of the value read.
constexpr CalendarDate date_of_day_count(int64_t days) noexcept {
    return j2date_c(add32(static_cast<int32_t>(days), kJulianDayOf2000));
}

struct TimeOfDay {
    int64_t hour;  // not reduced modulo 24
    int32_t minute;
    int32_t second;
    int32_t usec;
};

// Splits a microsecond count; divisions truncate, so for a negative count
// every non-zero component is negative.
constexpr TimeOfDay time2struct_c(int64_t time_us) noexcept {
    const int64_t total_seconds = time_us / kUsecsPerSecond;
    const int64_t total_minutes = total_seconds / 60;
    return {total_minutes / 60, static_cast<int32_t>(total_minutes % 60),
            static_cast<int32_t>(total_seconds % 60), static_cast<int32_t>(time_us % kUsecsPerSecond)};
}

struct TimestampParts {
    int64_t jd;       // Julian day number; always within 32 bits
    int64_t time_us;  // 0 <= time_us < one day
};

constexpr TimestampParts split_timestamp(int64_t timestamp) noexcept {
    int64_t date_part = timestamp / kUsecsPerDay;
    int64_t time_us = timestamp - date_part * kUsecsPerDay;
    if (time_us < 0) {
        time_us += kUsecsPerDay;
        date_part -= 1;
    }
    return {date_part + kJulianDayOf2000, time_us};
}

template <typename... Fields>
PyObject* formatted_text(const char* format, Fields... fields) noexcept {
    char text[96];
    const int length = std::snprintf(text, sizeof text, format, fields...);
    return PyUnicode_FromStringAndSize(text, length);
}

PyObject* date_text(CalendarDate date) noexcept {
    return formatted_text("%04d-%02d-%02d", date.year, date.month, date.day);
}

// ---------------------------------------------------------------------------
// Scaled numerics

// A coefficient as four 32-bit words, most significant first, two's complement.
struct Coefficient {
    uint32_t words[4];

    bool negative() const noexcept { return (words[0] >> 31) != 0; }
};

Coefficient read_coefficient(const uint8_t* bytes, int width) noexcept {
    if (width == 16) {
        return {{read_u32_le(bytes), read_u32_le(bytes + 4), read_u32_le(bytes + 8),
                 read_u32_le(bytes + 12)}};
    }
    // The 8-byte layout puts the high word first; the 4-byte one is a plain
    // little-endian value. Both are sign-extended to 128 bits.
    const uint64_t value = width == 4 ? static_cast<uint64_t>(static_cast<int64_t>(read_i32_le(bytes)))
                                      : (static_cast<uint64_t>(read_u32_le(bytes)) << 32) |
                                            read_u32_le(bytes + 4);
    const uint32_t sign_words = (value >> 63) != 0 ? 0xFFFFFFFFU : 0U;
    return {{sign_words, sign_words, static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)}};
}

// Writes the digits of `value` so that they end just before `end`; returns
// their start.
char* write_digits(uint64_t value, char* end) noexcept {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// Writes the coefficient's decimal text (with its sign) so that it ends just
// before `end`; returns its start. The magnitude is divided by 10^9 word by
// word until it fits in 64 bits.
char* write_coefficient(const Coefficient& coefficient, char* end) noexcept {
    uint32_t magnitude[4];
    std::memcpy(magnitude, coefficient.words, sizeof magnitude);
    const bool negative = coefficient.negative();
    if (negative) {  // two's complement negation; -2^127 has the magnitude 2^127
        uint64_t carry = 1;
        for (int i = 3; i >= 0; --i) {
            const uint64_t sum = static_cast<uint64_t>(~magnitude[i]) + carry;
            magnitude[i] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
    }
    char* start = end;
    while (magnitude[0] != 0 || magnitude[1] != 0) {
        uint64_t remainder = 0;
        for (uint32_t& word : magnitude) {
            const uint64_t current = (remainder << 32) | word;
            word = static_cast<uint32_t>(current / 1000000000U);
            remainder = current % 1000000000U;
        }
        for (int digit = 0; digit < 9; ++digit) {
            *--start = static_cast<char>('0' + remainder % 10);
            remainder /= 10;
        }
    }
    start = write_digits((static_cast<uint64_t>(magnitude[2]) << 32) | magnitude[3], start);
    if (negative) {
        *--start = '-';
    }
    return start;
}

// The coefficient as an interpreter integer.
PyObject* coefficient_int(const Coefficient& coefficient) noexcept {
    uint8_t little_endian[16];
    for (int word = 0; word < 4; ++word) {
        const uint32_t value = coefficient.words[3 - word];
        for (int byte = 0; byte < 4; ++byte) {
            little_endian[4 * word + byte] = static_cast<uint8_t>(value >> (8 * byte));
        }
    }
    return PyLong_FromNativeBytes(little_endian, sizeof little_endian, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
}

// The exact Decimal with the coefficient's digits and the exponent -scale,
// whatever the current decimal context: Decimal's constructor from text is
// exact and raises no flags.
PyObject* exact_decimal(const Coefficient& coefficient, int64_t scale) noexcept {
    // "<coefficient>E-<scale>", written backwards from the end of the buffer.
    char text[80];
    char* const end = text + sizeof text;
    char* start = end;
    if (scale != 0) {
        start = write_digits(static_cast<uint64_t>(scale), start);
        *--start = '-';
        *--start = 'E';
    }
    start = write_coefficient(coefficient, start);
    OwnedRef literal(ascii_text(reinterpret_cast<const uint8_t*>(start), end - start));
    return literal ? PyObject_CallOneArg(DecimalType, literal.get()) : nullptr;
}

// A negative scale multiplies by a power of ten under the current decimal
// context: Decimal(coefficient) * Decimal(10) ** -scale.
PyObject* decimal_times_power_of_ten(const Coefficient& coefficient, int64_t scale) noexcept {
    OwnedRef integer(coefficient_int(coefficient));
    if (!integer) {
        return nullptr;
    }
    OwnedRef value(PyObject_CallOneArg(DecimalType, integer.get()));
    if (!value) {
        return nullptr;
    }
    OwnedRef ten(PyLong_FromLong(10));
    if (!ten) {
        return nullptr;
    }
    OwnedRef ten_dec(PyObject_CallOneArg(DecimalType, ten.get()));
    if (!ten_dec) {
        return nullptr;
    }
    OwnedRef exponent(PyLong_FromLongLong(-scale));  // -scale formed in 64 bits
    if (!exponent) {
        return nullptr;
    }
    OwnedRef power(PyObject_CallMethod(ten_dec.get(), "__pow__", "(O)", exponent.get()));
    if (!power) {
        return nullptr;
    }
    return PyNumber_Multiply(value.get(), power.get());
}

// ---------------------------------------------------------------------------
// Intervals and times with zone

// A callable of the package's Python modules, looked up on first use and kept
// for the life of the process once found.
struct PackageCallable {
    const char* module_name;
    const char* attribute;
    PyObject* cached;
};

PackageCallable interval_class{"halvo_raderare.core", "Interval", nullptr};
PackageCallable timetz_function{"halvo_raderare.types", "timetz_out_timetzadt", nullptr};

// Borrowed reference, or nullptr with no exception set when the module or the
// attribute cannot be found (tried again on the next field).
PyObject* find_callable(PackageCallable& callable) noexcept {
    if (callable.cached != nullptr) {
        return callable.cached;
    }
    OwnedRef module(PyImport_ImportModule(callable.module_name));
    PyObject* found = module ? PyObject_GetAttrString(module.get(), callable.attribute) : nullptr;
    if (found == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (callable.cached != nullptr) {  // another thread got there while the import ran
        Py_DECREF(found);
    } else {
        callable.cached = found;
    }
    return callable.cached;
}

struct TimeAndWord {
    int64_t time;
    int32_t word;
};

// A time part and a trailing 32-bit word in a field of `fldsize` bytes: the
// time part is the first min(fldsize - 4, 8) bytes, the word the last four.
// False when the field has no room for both or does not lie inside the row.
bool read_time_and_word(RowBytes row, int64_t offset, int64_t fldsize, TimeAndWord& out) noexcept {
    if (fldsize < 5) {
        return false;
    }
    const uint8_t* field = row.fixed(offset, fldsize);
    if (field == nullptr) {
        return false;
    }
    out.time = read_signed_le(field, static_cast<int>(std::min<int64_t>(fldsize - 4, 8)));
    out.word = read_i32_le(field + fldsize - 4);
    return true;
}

PyObject* call_with_ints(PyObject* callable, std::initializer_list<int64_t> values) noexcept {
    OwnedRef boxed[3];
    PyObject* argv[3];
    size_t count = 0;
    for (int64_t value : values) {
        boxed[count].reset(PyLong_FromLongLong(value));
        if (!boxed[count]) {
            return nullptr;
        }
        argv[count] = boxed[count].get();
        ++count;
    }
    return PyObject_Vectorcall(callable, argv, count, nullptr);
}

// ---------------------------------------------------------------------------
// Argument parsing of the standalone functions

struct BytesArgument {
    const char* data = nullptr;
    Py_ssize_t size = 0;

    RowBytes bytes() const noexcept { return {reinterpret_cast<const uint8_t*>(data), size}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Interpreter facilities

bool import_datetime_api() noexcept {
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

void import_decimal_type() noexcept {
    OwnedRef decimal(PyImport_ImportModule("decimal"));
    DecimalType = decimal ? PyObject_GetAttrString(decimal.get(), "Decimal") : nullptr;
    if (DecimalType == nullptr) {
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// Text codecs and fields

void TextCodec::resolve(const char* name) noexcept {
    name_ = name;
    charmap_.reset();
    ascii_compatible_ = false;
    if (equals_normalized(name, "utf_8") || equals_normalized(name, "utf8")) {
        kind_ = Kind::Utf8;
    } else if (equals_normalized(name, "latin_1") || equals_normalized(name, "latin1") ||
               equals_normalized(name, "iso_8859_1") || equals_normalized(name, "iso8859_1")) {
        kind_ = Kind::Latin1;
    } else if (equals_normalized(name, "ascii") || equals_normalized(name, "us_ascii")) {
        kind_ = Kind::Ascii;
    } else {
        resolve_through_registry(name);
        PyErr_Clear();  // an unknown codec is not an error of the call
    }
    ascii_compatible_ = kind_ == Kind::Utf8 || kind_ == Kind::Latin1 || kind_ == Kind::Ascii ||
                        (kind_ == Kind::Charmap && table_maps_ascii_to_itself(charmap_.get()));
}

namespace {

// codecs.lookup, fetched on first use and kept for the life of the process.
PyObject* codec_lookup_function() noexcept {
    static PyObject* lookup = nullptr;
    if (lookup == nullptr) {
        OwnedRef codecs(PyImport_ImportModule("codecs"));
        lookup = codecs ? PyObject_GetAttrString(codecs.get(), "lookup") : nullptr;
    }
    return lookup;
}

// The registry's CodecInfo for `name`, or empty with the registry's exception set.
OwnedRef lookup_codec(const char* name) noexcept {
    PyObject* lookup = codec_lookup_function();
    OwnedRef text(lookup ? PyUnicode_FromString(name) : nullptr);
    return OwnedRef(text ? PyObject_CallOneArg(lookup, text.get()) : nullptr);
}

// Codecs already resolved through the registry, by the CodecInfo object it
// returned. The registry keeps one CodecInfo per codec until the codec is
// unregistered, so the same object always decodes the same way; a codec
// registered anew comes with a new object. Entries hold their references for
// the life of the process; the oldest gives way when the cache is full.
struct RegistryCodec {
    PyObject* info;
    TextCodec::Kind kind;
    PyObject* charmap;
};

class RegistryCodecCache {
public:
    const RegistryCodec* find(PyObject* info) const noexcept {
        for (const RegistryCodec& entry : entries_) {
            if (entry.info == info) {
                return &entry;
            }
        }
        return nullptr;
    }

    void remember(PyObject* info, TextCodec::Kind kind, PyObject* charmap) noexcept {
        RegistryCodec& entry = entries_[next_];
        next_ = (next_ + 1) % kCapacity;
        Py_XDECREF(entry.info);
        Py_XDECREF(entry.charmap);
        entry = {Py_NewRef(info), kind, Py_XNewRef(charmap)};
    }

private:
    static constexpr size_t kCapacity = 8;
    RegistryCodec entries_[kCapacity]{};
    size_t next_ = 0;
};

RegistryCodecCache registry_codecs;

}  // namespace

// Any other spelling is looked up in the codec registry. The standard UTF-8,
// Latin-1 and ASCII codecs under another alias take their direct decoders;
// a name that is unknown, or names a codec that is not a text encoding, makes
// the codec unusable, as decoding with it would fail.
void TextCodec::resolve_through_registry(const char* name) noexcept {
    OwnedRef info = lookup_codec(name);
    if (!info) {
        kind_ = Kind::Unusable;
        return;
    }
    if (const RegistryCodec* known = registry_codecs.find(info.get())) {
        kind_ = known->kind;
        charmap_ = OwnedRef::borrow(known->charmap);
        return;
    }
    if (classify_registry_codec(info.get())) {
        registry_codecs.remember(info.get(), kind_, charmap_.get());
        return;
    }
    // A lookup failed on the way (for lack of memory, say): this call decodes
    // through the interpreter's codec machinery, which is always exact, and
    // nothing is remembered.
    PyErr_Clear();
    charmap_.reset();
    kind_ = Kind::Generic;
}

// Sets the kind of a codec the registry knows. False, with the exception set,
// when a lookup failed for another reason than a missing attribute.
bool TextCodec::classify_registry_codec(PyObject* info) noexcept {
    // The interpreter refuses codecs marked as not text encodings.
    const OptionalAttribute is_text = optional_attribute(info, "_is_text_encoding");
    if (is_text.failed) {
        return false;
    }
    if (is_text.value) {
        const int truth = PyObject_IsTrue(is_text.value.get());
        if (truth < 0) {
            return false;
        }
        if (truth == 0) {
            kind_ = Kind::Unusable;
            return true;
        }
    }
    // The registry hands out (encode, decode, reader, writer) tuples.
    if (!PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) {
        kind_ = Kind::Generic;
        return true;
    }
    PyObject* decoder = PyTuple_GET_ITEM(info, 1);
    const OptionalAttribute canonical = optional_attribute(info, "name");
    if (canonical.failed) {
        return false;
    }
    static constexpr struct {
        const char* name;
        Kind kind;
    } direct_codecs[] = {{"utf-8", Kind::Utf8}, {"iso8859-1", Kind::Latin1}, {"ascii", Kind::Ascii}};
    for (const auto& direct : direct_codecs) {
        if (!is_text_equal(canonical.value.get(), direct.name)) {
            continue;
        }
        // Only the standard codec itself, not another registered under its name.
        OwnedRef standard = lookup_codec(direct.name);
        if (!standard) {
            return false;
        }
        if (PyTuple_Check(standard.get()) && PyTuple_GET_SIZE(standard.get()) >= 2 &&
            PyTuple_GET_ITEM(standard.get(), 1) == decoder) {
            kind_ = direct.kind;
            return true;
        }
    }
    switch (probe_charmap_table(decoder, charmap_)) {
        case Probe::Found:
            kind_ = Kind::Charmap;
            return true;
        case Probe::Absent:
            kind_ = Kind::Generic;
            return true;
        case Probe::Failed:
            break;
    }
    return false;
}

PyObject* TextCodec::decode(const uint8_t* bytes, int64_t length) const noexcept {
    if (ascii_compatible_ && is_ascii(bytes, length)) {
        return ascii_text(bytes, length);
    }
    const char* chars = reinterpret_cast<const char*>(bytes);
    switch (kind_) {
        case Kind::Utf8:
            return decode_utf8(bytes, length);
        case Kind::Latin1:
            return PyUnicode_DecodeLatin1(chars, length, nullptr);
        case Kind::Ascii:
            return PyUnicode_DecodeASCII(chars, length, nullptr);
        case Kind::Charmap:
            return PyUnicode_DecodeCharmap(chars, length, charmap_.get(), nullptr);
        case Kind::Generic:
            return PyUnicode_Decode(chars, length, name_, nullptr);
        case Kind::Unusable:
            break;
    }
    return Py_NewRef(Py_None);
}

PyObject* fixed_text_value(const uint8_t* bytes, int32_t width, const TextCodec& codec) noexcept {
    return padded_text(bytes, width, width, codec);
}

PyObject* prefixed_text_value(RowBytes row, int64_t offset, const TextCodec& codec) noexcept {
    const PrefixedBody field = read_prefixed(row, offset);
    if (field.status != PrefixedBody::Status::Present) {
        return Py_NewRef(Py_None);
    }
    return codec.decode(field.body, field.length);
}

PyObject* padded_prefixed_text_value(RowBytes row, int64_t offset, int32_t width,
                                     const TextCodec& codec) noexcept {
    const PrefixedBody field = read_prefixed(row, offset);
    if (field.status != PrefixedBody::Status::Present) {
        return Py_NewRef(Py_None);
    }
    return padded_text(field.body, field.length, width, codec);
}

// ---------------------------------------------------------------------------
// Calendar fields

PyObject* date_value(const uint8_t* bytes, int width) noexcept {
    const CalendarDate date = date_of_day_count(read_signed_le(bytes, width));
    // The constructor rejects what is not a date between years 1 and 9999.
    return PyDateTimeAPI->Date_FromDate(date.year, date.month, date.day, PyDateTimeAPI->DateType);
}

PyObject* time_value(const uint8_t* bytes, int width) noexcept {
    const int64_t time_us = read_signed_le(bytes, width);
    if (time_us < 0 || time_us >= kUsecsPerDay) {
        return Py_NewRef(Py_None);  // datetime.time would reject the components
    }
    const TimeOfDay time = time2struct_c(time_us);
    return PyDateTimeAPI->Time_FromTime(static_cast<int>(time.hour), time.minute, time.second,
                                        time.usec, Py_None, PyDateTimeAPI->TimeType);
}

PyObject* timestamp_value(const uint8_t* bytes) noexcept {
    const TimestampParts parts = split_timestamp(read_i64_le(bytes));
    if (parts.jd < 0) {
        return Py_NewRef(Py_None);
    }
    const CalendarDate date = j2date_c(static_cast<int32_t>(parts.jd));
    const TimeOfDay time = time2struct_c(parts.time_us);
    return PyDateTimeAPI->DateTime_FromDateAndTime(date.year, date.month, date.day,
                                                   static_cast<int>(time.hour), time.minute,
                                                   time.second, time.usec, Py_None,
                                                   PyDateTimeAPI->DateTimeType);
}

// ---------------------------------------------------------------------------
// Numeric fields

int numeric_coefficient_width(int32_t chunk_len) noexcept {
    if (chunk_len > 11) {
        return 16;
    }
    return chunk_len / 4 == 1 ? 4 : 8;
}

PyObject* numeric_value(const uint8_t* bytes, int width, int64_t scale) noexcept {
    const Coefficient coefficient = read_coefficient(bytes, width);
    if (DecimalType == nullptr) {
        return coefficient_int(coefficient);  // no decimal module: the unscaled integer
    }
    if (scale >= 0) {
        return exact_decimal(coefficient, scale);
    }
    return decimal_times_power_of_ten(coefficient, scale);
}

// ---------------------------------------------------------------------------
// Interval and time-with-zone fields

PyObject* interval_value(RowBytes row, int64_t offset, int64_t fldsize) noexcept {
    TimeAndWord field;
    if (!read_time_and_word(row, offset, fldsize, field)) {
        return Py_NewRef(Py_None);
    }
    PyObject* interval = find_callable(interval_class);
    if (interval == nullptr) {
        return Py_NewRef(Py_None);
    }
    return call_with_ints(interval, {field.time, 0, field.word});
}

PyObject* timetz_value(RowBytes row, int64_t offset, int64_t fldsize) noexcept {
    TimeAndWord field;
    if (!read_time_and_word(row, offset, fldsize, field)) {
        return Py_NewRef(Py_None);
    }
    PyObject* timetz = find_callable(timetz_function);
    if (timetz == nullptr) {
        return Py_NewRef(Py_None);
    }
    return call_with_ints(timetz, {field.time, field.word});
}

// ---------------------------------------------------------------------------
// Standalone functions

PyObject* c_decode_str(PyObject*, PyObject* args) noexcept {
    BytesArgument data;
    int offset;
    int length;
    const char* encoding;
    if (!PyArg_ParseTuple(args, "y#iis:decode_str", &data.data, &data.size, &offset, &length,
                          &encoding)) {
        return nullptr;
    }
    const uint8_t* bytes = data.bytes().fixed(offset, length);
    if (bytes == nullptr) {
        PyErr_SetString(PyExc_ValueError, "offset + length exceeds data");
        return nullptr;
    }
    return PyUnicode_Decode(reinterpret_cast<const char*>(bytes), length, encoding, nullptr);
}

PyObject* c_decode_var_str(PyObject*, PyObject* args) noexcept {
    BytesArgument data;
    int offset;
    const char* encoding;
    if (!PyArg_ParseTuple(args, "y#is:decode_var_str", &data.data, &data.size, &offset, &encoding)) {
        return nullptr;
    }
    const PrefixedBody field = offset < 0 ? PrefixedBody{PrefixedBody::Status::Overrun, nullptr, 0}
                                          : read_prefixed(data.bytes(), offset);
    switch (field.status) {
        case PrefixedBody::Status::NoPrefix:
        case PrefixedBody::Status::Empty:
            return PyUnicode_New(0, 0);
        case PrefixedBody::Status::Overrun:
            PyErr_SetString(PyExc_ValueError, "var str length exceeds data");
            return nullptr;
        case PrefixedBody::Status::Present:
            break;
    }
    return PyUnicode_Decode(reinterpret_cast<const char*>(field.body), field.length, encoding, nullptr);
}

namespace {

struct CalendarArgs {
    BytesArgument data;
    int offset;
    int fldlen;

    bool parse(PyObject* args, const char* format) noexcept {
        return PyArg_ParseTuple(args, format, &data.data, &data.size, &offset, &fldlen) != 0;
    }

    // The stored bytes of a day count or time of day, or nullptr when they
    // do not lie inside the data.
    const uint8_t* day_or_time_bytes() const noexcept {
        const int width = calendar_width(fldlen);
        return width == 0 ? nullptr : data.bytes().fixed(offset, width);
    }
};

}  // namespace

PyObject* c_parse_date(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_date")) {
        return nullptr;
    }
    const uint8_t* bytes = call.day_or_time_bytes();
    if (bytes == nullptr) {
        return PyUnicode_FromString("0001-01-01");
    }
    return date_text(date_of_day_count(read_signed_le(bytes, calendar_width(call.fldlen))));
}

PyObject* c_parse_time(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_time")) {
        return nullptr;
    }
    const uint8_t* bytes = call.day_or_time_bytes();
    if (bytes == nullptr) {
        return PyUnicode_FromString("00:00:00");
    }
    const TimeOfDay time = time2struct_c(read_signed_le(bytes, calendar_width(call.fldlen)));
    if (time.usec != 0) {
        return formatted_text("%02lld:%02d:%02d.%06d", static_cast<long long>(time.hour), time.minute,
                              time.second, time.usec);
    }
    return formatted_text("%02lld:%02d:%02d", static_cast<long long>(time.hour), time.minute, time.second);
}

PyObject* c_parse_timestamp(PyObject*, PyObject* args) noexcept {
    CalendarArgs call;
    if (!call.parse(args, "y#ii:parse_timestamp")) {
        return nullptr;
    }
    static constexpr char kFallback[] = "0001-01-01 00:00:00.000000";
    // Only a width of exactly 8 bytes is rendered.
    const uint8_t* bytes = call.fldlen == 8 ? call.data.bytes().fixed(call.offset, 8) : nullptr;
    if (bytes == nullptr) {
        return PyUnicode_FromString(kFallback);
    }
    const TimestampParts parts = split_timestamp(read_i64_le(bytes));
    if (parts.jd < 0) {
        return PyUnicode_FromString(kFallback);
    }
    const CalendarDate date = j2date_c(static_cast<int32_t>(parts.jd));
    const TimeOfDay time = time2struct_c(parts.time_us);
    return formatted_text("%04d-%02d-%02d %02d:%02d:%02d.%06d", date.year, date.month, date.day,
                          static_cast<int>(time.hour), time.minute, time.second, time.usec);
}

PyObject* c_format_numeric(PyObject*, PyObject* args) noexcept {
    BytesArgument data;
    int offset;
    int chunk_len;
    int scale;
    if (!PyArg_ParseTuple(args, "y#iii:format_numeric", &data.data, &data.size, &offset, &chunk_len,
                          &scale)) {
        return nullptr;
    }
    // The check covers both the declared length and the bytes actually read.
    const int width = numeric_coefficient_width(chunk_len);
    const RowBytes bytes = data.bytes();
    if (chunk_len < 0 || bytes.fixed(offset, std::max(chunk_len, width)) == nullptr) {
        PyErr_SetString(PyExc_ValueError, "offset + chunk_len exceeds data");
        return nullptr;
    }
    return numeric_value(bytes.data + offset, width, scale);
}

}  // namespace halvo
