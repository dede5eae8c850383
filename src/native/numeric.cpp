// Scaled numerics: the exact Decimal of a coefficient and a scale, made from
// its decimal text, and the standalone function format_numeric.
#include "numeric.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace halvo {

namespace {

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
PyObject* exact_decimal(PyObject* decimal_type, const Coefficient& coefficient, int64_t scale) noexcept {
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
    return literal ? PyObject_CallOneArg(decimal_type, literal.get()) : nullptr;
}

// A negative scale multiplies by a power of ten under the current decimal
// context: Decimal(coefficient) * Decimal(10) ** -scale.
PyObject* decimal_times_power_of_ten(PyObject* decimal_type, const Coefficient& coefficient, int64_t scale) noexcept {
    OwnedRef integer(coefficient_int(coefficient));
    if (!integer) {
        return nullptr;
    }
    OwnedRef value(PyObject_CallOneArg(decimal_type, integer.get()));
    if (!value) {
        return nullptr;
    }
    OwnedRef ten(PyLong_FromLong(10));
    if (!ten) {
        return nullptr;
    }
    OwnedRef ten_dec(PyObject_CallOneArg(decimal_type, ten.get()));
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

}  // namespace

bool fits_38_digits(const Coefficient& coefficient) noexcept {
    uint32_t magnitude[4];
    std::memcpy(magnitude, coefficient.words, sizeof magnitude);
    if (coefficient.negative()) {
        uint64_t carry = 1;
        for (int i = 3; i >= 0; --i) {
            const uint64_t sum = static_cast<uint64_t>(~magnitude[i]) + carry;
            magnitude[i] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
    }
    // 10**38, most significant word first.
    constexpr uint32_t kTenTo38[4] = {0x4B3B4CA8, 0x5A86C47A, 0x098A2240, 0x00000000};
    for (int i = 0; i < 4; ++i) {
        if (magnitude[i] != kTenTo38[i]) {
            return magnitude[i] < kTenTo38[i];
        }
    }
    return false;
}

// Decimal's own text form: plain notation while the exponent is not positive
// and the adjusted exponent is -6 or more, scientific notation otherwise.
int decimal_text(const Coefficient& coefficient, int64_t scale, char* out) noexcept {
    char digits_buffer[48];
    const char* const digits_end = digits_buffer + sizeof digits_buffer;
    const char* digits = write_coefficient(coefficient, digits_buffer + sizeof digits_buffer);
    const bool negative = *digits == '-';
    digits += negative ? 1 : 0;
    const int64_t count = digits_end - digits;
    const int64_t exponent = -scale;
    const int64_t adjusted = count - 1 + exponent;
    char* cursor = out;
    if (negative) {
        *cursor++ = '-';
    }
    if (adjusted >= -6) {
        if (exponent == 0) {
            cursor = std::copy(digits, digits_end, cursor);
        } else if (count > -exponent) {
            const int64_t whole = count + exponent;
            cursor = std::copy(digits, digits + whole, cursor);
            *cursor++ = '.';
            cursor = std::copy(digits + whole, digits_end, cursor);
        } else {
            *cursor++ = '0';
            *cursor++ = '.';
            cursor = std::fill_n(cursor, -exponent - count, '0');
            cursor = std::copy(digits, digits_end, cursor);
        }
    } else {
        *cursor++ = digits[0];
        if (count > 1) {
            *cursor++ = '.';
            cursor = std::copy(digits + 1, digits_end, cursor);
        }
        cursor += std::snprintf(cursor, 24, "E%lld", static_cast<long long>(adjusted));
    }
    return static_cast<int>(cursor - out);
}

PyObject* numeric_value(const ModuleState& state, const uint8_t* bytes, int width, int64_t scale) noexcept {
    const Coefficient coefficient = read_coefficient(bytes, width);
    PyObject* decimal_type = state.decimal_type.get();
    if (decimal_type == nullptr) {
        return coefficient_int(coefficient);  // no decimal module: the unscaled integer
    }
    if (scale >= 0) {
        return exact_decimal(decimal_type, coefficient, scale);
    }
    return decimal_times_power_of_ten(decimal_type, coefficient, scale);
}

PyObject* c_format_numeric(PyObject* module, PyObject* args) noexcept {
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
    return numeric_value(module_state(module), bytes.data + offset, width, scale);
}

}  // namespace halvo
